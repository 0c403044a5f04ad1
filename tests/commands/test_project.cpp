// The `project` group end to end with a temporary HOME and the fake platform: called in process;
// the HTTPS check keeps the binary as smoke.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::Reply;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::TempDir;

constexpr const char* kProjects = "/api/agent/projects";
constexpr const char* kMetadata = "/api/agent/projects/{project_id}/metadata";
constexpr const char* kProjectKey = "sk-test";

class Project : public velmor::testing::PlatformCommand {
 protected:
  Project() : PlatformCommand({"project"}, kProjectKey) {}

  velmor::testing::Env env(std::optional<std::string> key = kProjectKey) const {
    return env_with(std::move(key), {{"NO_COLOR", "1"}, {"COLUMNS", "200"}});
  }
  RunResult run(std::vector<std::string> args, std::optional<std::string> key = kProjectKey) const {
    return run_with(std::move(args), env(std::move(key)));
  }
  // Runs outside any repository, with the sandbox's HOME.
  RunResult run_outside(const std::vector<std::string>& args,
                        std::optional<std::string> key = kProjectKey) const {
    RunOptions options;
    options.cwd = outside_.path();
    options.env = env(key);
    options.env["HOME"] = box_.home().string();
    std::vector<std::string> full{"project"};
    full.insert(full.end(), args.begin(), args.end());
    return velmor::testing::call_velmor(full, options);
  }
  Json local_config() const { return velmor::base::load_yaml(box_.read(".velmor/.platform/config.yaml")).value; }
  Json global_config() const {
    return velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value;
  }
  static std::string all(const RunResult& r) { return r.out + r.err; }

  TempDir outside_;
};

// ---- create -------------------------------------------------------------------------------------

TEST_F(Project, CreateConnectsTheRepository) {
  fake_.on("POST", kProjects, Reply::json(201, Json{{"projectId", 42}, {"title", "My Service (2)"}}));
  box_.write(".velmor/.platform/config.yaml", "agents:\n- cursor\napi_key: sk-local\nlocal_arch_path: docs\n");
  box_.write("../home/.velmor/config.yaml", "projects:\n  /elsewhere: '7'\n");
  const RunResult r = run({"create", "-t", "My Service", "-d", "Backend API"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Creating project: My Service\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Created project: My Service (2) (ID: 42)"), std::string::npos);
  EXPECT_NE(r.out.find("Updated .velmor/.platform/config.yaml"), std::string::npos);
  EXPECT_NE(r.out.find("Saved project mapping to global config"), std::string::npos);
  EXPECT_NE(r.out.find("Project created: My Service (2) (ID: 42)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("This repo is now connected. Run velmor state bootstrap to cache the"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Done!"), std::string::npos);

  const Json local = local_config();
  EXPECT_EQ(local["project_id"], 42);
  EXPECT_EQ(local["api_url"], fake_.url());
  EXPECT_EQ(local["api_key_env"], "VELMOR_API_KEY");
  EXPECT_EQ(local["agents"], Json::array({"cursor"}));
  EXPECT_EQ(local["api_key"], "sk-local");
  EXPECT_EQ(local["local_arch_path"], "docs");
  const Json global = global_config();
  EXPECT_EQ(global["projects"]["/elsewhere"], "7");
  EXPECT_EQ(global["projects"][box_.repo().string()], "42");

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("x-api-key"), kProjectKey);
  EXPECT_EQ(*requests[0].json, (Json{{"title", "My Service"}, {"description", "Backend API"}}));
}

TEST_F(Project, CreateTakesTextAndFloatIds) {
  struct Case {
    Json id;
    Json stored;
    const char* shown;
  };
  const Case cases[] = {{Json(42.0), Json(42), "42"}, {Json("p-9"), Json("p-9"), "p-9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    fake_.on("POST", kProjects, Reply::json(200, Json{{"projectId", c.id}, {"title", "T"}}));
    const RunResult r = run({"create", "-t", "T"});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_NE(r.out.find(std::string("Created project: T (ID: ") + c.shown + ")"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(local_config()["project_id"], c.stored);
    EXPECT_EQ(global_config()["projects"][box_.repo().string()], c.shown);
  }
}

TEST_F(Project, CreateOutsideARepository) {
  fake_.on("POST", kProjects, Reply::json(200, Json{{"projectId", 5}, {"title", "T"}}));
  fake_.on("POST", kProjects, Reply::json(200, Json{{"projectId", 6}, {"title", "T"}}));
  const RunResult kept = run_outside({"create", "-t", "T", "--no-connect"});
  ASSERT_EQ(kept.status, 0) << all(kept);
  EXPECT_NE(kept.out.find("To connect this repo: velmor setup project 5"), std::string::npos) << kept.out;
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor" / "config.yaml"));

  const RunResult connect = run_outside({"create", "-t", "T"});
  EXPECT_EQ(connect.status, 1);
  EXPECT_NE(connect.out.find("Created project: T (ID: 6)"), std::string::npos);
  EXPECT_NE(connect.err.find("Not in a git repository — cannot connect. Run from a git repo or use --no-connect."),
            std::string::npos)
      << connect.err;
}

TEST_F(Project, CreateFailures) {
  fake_.on("POST", kProjects, Reply::json(500, Json{{"message", "quota reached"}}));
  const RunResult refused = run({"create", "-t", "T"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Creating project: T"), std::string::npos);
  EXPECT_NE(refused.err.find("Failed to create project: HTTP 500: quota reached"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(box_.repo() / ".velmor"));

  const RunResult no_key = run({"create", "-t", "T"}, std::nullopt);
  EXPECT_EQ(no_key.status, 1);
  EXPECT_NE(no_key.err.find(
                "No API key found. Set VELMOR_API_KEY or run velmor auth login first (with a key: "
                "velmor setup auth --with-token < key.txt)."),
            std::string::npos)
      << no_key.err;

  EXPECT_EQ(run({"create"}).status, 2);
  EXPECT_EQ(fake_.requests().size(), 1U);
}

// ---- list ---------------------------------------------------------------------------------------

TEST_F(Project, ListTableAndJson) {
  const std::string sixty(60, 'd');
  const std::string sixty_one = std::string(57, 'e') + "éeee";
  const Json answer = {{"projects", Json::array({
                                        {{"id", 3}, {"title", "Zeta"}, {"description", sixty}},
                                        {{"id", "12"}, {"title", nullptr}, {"description", sixty_one},
                                         {"active", false}, {"githubRepoOwner", "acme"},
                                         {"githubRepoName", "api"}, {"githubBranch", "main"}},
                                        {{"title", "no id"}},
                                    })}};
  fake_.on("GET", kProjects, Reply::json(200, answer));
  fake_.on("GET", kProjects, Reply::json(200, answer));
  const RunResult table = run({"list"});
  ASSERT_EQ(table.status, 0) << all(table);
  EXPECT_NE(table.out.find("Projects"), std::string::npos);
  EXPECT_NE(table.out.find(sixty + " "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(std::string(57, 'e') + "..."), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("no id"), std::string::npos);
  EXPECT_LT(table.out.find("Zeta"), table.out.find("12"));

  const RunResult json = run({"list", "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\"v\":1,\"data\":{\"projects\":[{\"id\":3,\"title\":\"Zeta\",\"description\":\"" + sixty +
                "\",\"active\":true,\"github_owner\":null,\"github_repo\":null,\"github_branch\":null},"
                "{\"id\":12,\"title\":\"\",\"description\":\"" + std::string(57, 'e') +
                "\\u00e9eee\",\"active\":false,\"github_owner\":\"acme\",\"github_repo\":\"api\",\"github_branch\":\"main\"}]}}\n");
}

TEST_F(Project, ListFailures) {
  const std::string empty = "{\"v\":1,\"data\":{\"projects\":[]}}\n";
  struct Case {
    std::optional<Reply> reply;
    std::optional<std::string> key;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       "No API key found. Set VELMOR_API_KEY or run velmor auth login (with a key: velmor "
       "setup auth --with-token < key.txt)."},
      {Reply::json(503, Json{{"error", "down"}}), kProjectKey,
       "Could not fetch projects. Check your API key and network."},
      {Reply::text(200, "not json"), kProjectKey,
       "Could not fetch projects. Check your API key and network."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.reply) {
      fake_.on("GET", kProjects, *c.reply);
      fake_.on("GET", kProjects, *c.reply);
    }
    const RunResult plain = run({"list"}, c.key);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find(c.error), std::string::npos) << plain.err;
    // --json fails as the text form does: no list stands for one that could not be had.
    const RunResult json = run({"list", "--json"}, c.key);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "");
    EXPECT_NE(json.err.find(c.error), std::string::npos) << json.err;
  }
  fake_.on("GET", kProjects, Reply::json(200, Json::array()));
  const RunResult none = run({"list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("No projects found for this API key."), std::string::npos);
  fake_.on("GET", kProjects, Reply::json(200, Json::array()));
  EXPECT_EQ(run({"list", "--json"}).out, empty);
  EXPECT_TRUE(fake_.unscripted().empty());
}

// ---- show ---------------------------------------------------------------------------------------

// The project's id, its local documents, and the API URL in force when it is not the built-in
// one: VELMOR_API_URL wins over the file, and no user or password is shown.
TEST_F(Project, Show) {
  struct Case {
    std::optional<std::string> config;   // nullopt: no configuration file
    std::optional<std::string> env_url;  // VELMOR_API_URL; nullopt: unset
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1, {"No project config found. Run velmor setup first."}, {}},
      {"{}\n", std::nullopt, 1, {"Invalid project config. Run velmor setup to recreate."}, {}},
      {"agents: [cursor]\n",
       std::nullopt,
       0,
       {"No project linked. Run velmor setup project <pid> to link one."},
       {}},
      {"project_id: 42\napi_url: https://platform.invalid\nlocal_arch_path: ''\nlocal_rules_path: "
       "rules/\napi_key: sk-secret\n",
       std::nullopt,
       0,
       {"velmor Project Config", "Project ID: 42", "Rules docs: rules/"},
       {"API URL", "Arch docs", "sk-secret"}},
      {"project_id: '7'\napi_url: https://platform.invalid/\n",
       std::nullopt,
       0,
       {"Project ID: 7", "API URL: https://platform.invalid/"},
       {}},
      {"project_id: 7\napi_url: https://files.example\n",
       "https://env.example",
       0,
       {"API URL: https://env.example"},
       {"files.example"}},
      {"project_id: 7\n", "https://me:pw@env.example", 0, {"API URL: https://env.example"}, {"pw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.value_or("(none)"));
    fs::remove_all(box_.repo() / ".velmor");
    if (c.config) box_.write(".velmor/.platform/config.yaml", *c.config);
    velmor::testing::Env with_url = env();
    with_url["VELMOR_API_URL"] = c.env_url;
    const RunResult r = run_with({"show"}, with_url);
    EXPECT_EQ(r.status, c.status) << all(r);
    for (const auto& text : c.present) EXPECT_NE(all(r).find(text), std::string::npos) << text << "\n" << all(r);
    for (const auto& text : c.absent) EXPECT_EQ(all(r).find(text), std::string::npos) << text;
  }
  const RunResult outside = run_outside({"show"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("Not in a git repository."), std::string::npos);
  EXPECT_TRUE(fake_.requests().empty());
}

// ---- metadata -----------------------------------------------------------------------------------

TEST_F(Project, MetadataPanelAndJson) {
  box_.write(".velmor/.platform/config.yaml", "project_id: '42'\n");
  const Json answer = {{"title", "Shop"},
                       {"github_connected", false},
                       {"team", {{"name", "Core"}}},
                       {"subscription", {{"plan", "x"}}},
                       {"automations", {{"github_connected", true}, {"nightly", true}}}};
  fake_.on("GET", kMetadata, Reply::json(200, answer));
  fake_.on("GET", kMetadata, Reply::json(200, answer));
  const RunResult panel = run({"metadata"});
  ASSERT_EQ(panel.status, 0) << all(panel);
  for (const char* text : {"velmor Project Metadata", "Project: Shop (ID: 42)", "GitHub connected: yes",
                           "Tier: unknown", "Team: Core"}) {
    EXPECT_NE(panel.out.find(text), std::string::npos) << text << "\n" << panel.out;
  }
  const RunResult json = run({"metadata", "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\"v\":1,\"data\":{\"project_id\":42,\"title\":\"Shop\",\"active\":true,\"github_connected\":true,"
            "\"team\":{\"name\":\"Core\"},\"subscription\":{\"plan\":\"x\"},"
            "\"automations\":{\"github_connected\":true,\"nightly\":true}}}\n");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/api/agent/projects/42/metadata");

  // The answer's own id wins; an empty team prints no Team line.
  fake_.on("GET", kMetadata, Reply::json(200, Json{{"project_id", 9.0}, {"team", Json::object()}}));
  const RunResult own = run({"metadata"});
  EXPECT_NE(own.out.find("(ID: 9)"), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find("Team"), std::string::npos);
  EXPECT_NE(own.out.find("GitHub connected: no"), std::string::npos);
}

// --json fails exactly when the text form fails, with its status, and prints no record it
// does not have.
TEST_F(Project, MetadataFailures) {
  struct Case {
    const char* name;
    std::string config;  // "" for none; outside a repository when `outside`
    bool outside;
    std::optional<std::string> key;
    std::optional<Reply> reply;
    const char* error;
  };
  const Case cases[] = {
      {"outside a repository", "", true, kProjectKey, std::nullopt,
       "No project linked. Run velmor setup project <pid> first."},
      {"no project linked", "", false, kProjectKey, std::nullopt,
       "No project linked. Run velmor setup project <pid> first."},
      {"no key", "project_id: 42\n", false, std::nullopt, std::nullopt,
       "No API key found. Set VELMOR_API_KEY or run velmor auth login (with a key: velmor "
       "setup auth --with-token < key.txt)."},
      {"the platform refuses", "project_id: 42\n", false, kProjectKey,
       Reply::json(404, Json{{"error", "not found"}}),
       "Could not fetch project metadata. Check your API key and network."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.empty()) box_.write(".velmor/.platform/config.yaml", c.config);
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(as_json ? "--json" : "text");
      if (c.reply) fake_.on("GET", kMetadata, *c.reply);
      std::vector<std::string> args = {"metadata"};
      if (as_json) args.push_back("--json");
      const RunResult r = c.outside ? run_outside(args) : run(args, c.key);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
  }
}

TEST_F(Project, NonHttpsUrlStopsEvenWithJson) {
  std::map<std::string, std::optional<std::string>> vars = env();
  vars["VELMOR_API_URL"] = "http://example.com";
  const RunResult r = box_.run({"project", "list", "--json"}, "", vars);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("API URL must use HTTPS: http://example.com"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
