// The `context` group end to end: the cached guidance, the context mode with the personal
// counts, and the one-time import of the personal store into the personal team.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::Reply;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;

constexpr const char* kContextKey = "sk-context-key";

class Context : public velmor::testing::PlatformCommand {
 protected:
  Context() : PlatformCommand({"context"}, kContextKey) {}

  RunResult run(std::vector<std::string> args, bool signed_in = true) const {
    return run_binary(std::move(args), signed_in);
  }

  // The same outside any repository.
  RunResult run_outside(std::vector<std::string> args, bool signed_in) const {
    RunOptions options;
    options.cwd = box_.home();
    options.env = {{"HOME", box_.home().string()}, {"VELMOR_API_URL", fake_.url()}, {"TERM", "dumb"},
                   {"VELMOR_API_KEY", std::nullopt}};
    if (signed_in) options.env["VELMOR_API_KEY"] = kContextKey;
    args.insert(args.begin(), "context");
    return velmor::testing::run_velmor(args, options);
  }

  void write_home(const std::string& rel, const std::string& content) const {
    const fs::path path = box_.home() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
};

TEST_F(Context, ShowPrintsTheCachedGuidanceTrimmed) {
  RunResult none = run({"show"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "No agent instructions cached: .velmor/.platform/agent-guidance.md is not there, and "
            "this velmor "
            "does not fetch it from the platform. The guidance set-up writes for your agents is in "
            "their own "
            "files (CLAUDE.md, AGENTS.md, GEMINI.md, ...).\n");
  box_.write(".velmor/.platform/agent-guidance.md", "  \n \n");
  EXPECT_EQ(run({"show"}).out, "Agent context is empty.\n");
  box_.write(".velmor/.platform/agent-guidance.md", "\n\n# Rules\n\n[bold]Be kind[/bold]\x1b[31m\n\n");
  RunResult shown = run({"show"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "# Rules\n\n[bold]Be kind[/bold] [31m\n");
  EXPECT_EQ(run({"show", "extra"}).status, 2);
}

TEST_F(Context, StatusReportsTheModeAndThePersonalCounts) {
  RunResult local = run({"status"}, false);
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.out, "mode: local\npersonal: 0 rules \u00b7 0 memories \u00b7 0 skills\n");
  write_home(".velmor/user/rules.yaml", "- name: A\n- name: B\n");
  write_home(".velmor/user/skills/s/SKILL.md", "body");
  ASSERT_EQ(box_.run({"memory", "add", "x", "-n", "M", "--local"}).status, 0);
  EXPECT_EQ(run({"status", "--json"}, false).out,
            "{\"v\":1,\"data\":{\"mode\":\"local\",\"personal_counts\":{\"rules\":2,\"memories\":1,\"skills\":1},"
            "\"connected\":null}}\n");

  box_.write(".velmor/.platform/config.yaml", "project_id: 42\n");
  EXPECT_EQ(run({"status", "--json"}).out,
            "{\"v\":1,\"data\":{\"mode\":\"connected\",\"personal_counts\":{\"rules\":2,\"memories\":1,\"skills\":1},"
            "\"connected\":{\"team\":null,\"tier\":null}}}\n");
  EXPECT_EQ(run({"status"}).out, "mode: connected\npersonal: 2 rules \u00b7 1 memories \u00b7 1 skills\n");
  EXPECT_EQ(run({"status", "--bogus"}).status, 2);
  EXPECT_TRUE(fake_.requests().empty()) << "status never calls the platform";
}

TEST_F(Context, AnImportedMetaCountsAsConnectedOnlyWithAKey) {
  write_home(".velmor/user/meta.yaml", "mode: connected\nimported_at: '2026-03-01T09:30:15+00:00'\n");
  RunResult keyed = run_outside({"status"}, true);
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_EQ(keyed.out, "mode: connected\npersonal: 0 rules \u00b7 0 memories \u00b7 0 skills\n");
  EXPECT_EQ(run_outside({"status"}, false).out, "mode: local\npersonal: 0 rules \u00b7 0 memories \u00b7 0 skills\n");
}

TEST_F(Context, ImportPersonalUploadsWhatTheTeamLacksOnce) {
  write_home(".velmor/user/rules.yaml",
             "- {ruleType: constraint, name: ' No SECRETS ', status: active}\n"
             "- {ruleType: convention, name: Fresh, description: '', rationale: null, appliesAt: [pre_commit]}\n"
             "- {name: Archived, status: archived}\n"
             "- {name: Nulled, status: null}\n"
             "- {name: Untyped}\n");
  ASSERT_EQ(box_.run({"memory", "add", "k", "-n", "Known", "--local"}).status, 0);
  ASSERT_EQ(box_.run({"memory", "add", "f", "-n", "Fresh memory", "--local"}).status, 0);
  write_home(".velmor/user/skills/known-skill/SKILL.md", "known");
  write_home(".velmor/user/skills/new-skill/SKILL.md",
             "---\nname: New skill\ncategory: ops\npersonas: [dev]\ntriggers: null\n---\nnew body");

  const std::string base = "/api/agent/scopes/{scope}/{scope_id}/";
  fake_.on("GET", base + "rules", Reply::json(200, Json::parse(R"({"rules": [
      {"type": "constraint", "name": "no secrets"}, {"name": "untyped"}]})")));
  fake_.on("GET", base + "memories", Reply::json(200, Json::parse(R"({"memories": [{"key": "known"}], "facets": {}})")));
  fake_.on("GET", base + "skills", Reply::json(200, Json::parse(R"([{"contextType": "skill:known-skill"}])")));
  fake_.on("POST", base + "rules", [](const velmor::testing::Request&) { return Reply::json(201, Json::object()); });
  fake_.on("POST", base + "memories", [](const velmor::testing::Request&) { return Reply::json(201, Json::object()); });
  fake_.on("POST", base + "skills", [](const velmor::testing::Request&) { return Reply::json(201, Json::object()); });

  RunResult first = run({"import-personal", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  Json data = Json::parse(first.out)["data"];
  EXPECT_EQ(data["primitive"], "personal-context");
  EXPECT_EQ(data["operation"], "imported");
  EXPECT_EQ(data["item"]["status"], "imported");
  EXPECT_EQ(data["item"]["rules"], 1);
  EXPECT_EQ(data["item"]["memories"], 1);
  EXPECT_EQ(data["item"]["skills"], 1);
  const std::string imported_at = data["item"]["imported_at"];
  EXPECT_NE(imported_at.find("+00:00"), std::string::npos);

  std::vector<std::string> sent;
  for (const auto& r : fake_.requests()) {
    sent.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    EXPECT_EQ(r.header("x-api-key"), kContextKey);
  }
  const std::vector<std::string> expected = {
      "GET /api/agent/scopes/team/me/rules",
      "GET /api/agent/scopes/team/me/memories",
      "GET /api/agent/scopes/team/me/skills",
      R"(POST /api/agent/scopes/team/me/rules {"ruleType":"convention","name":"Fresh","description":"","appliesAt":["pre_commit"]})",
      R"(POST /api/agent/scopes/team/me/memories {"key":"fresh-memory","content":"f","metadata":{"name":"Fresh memory","category":"project","description":null,"tags":[],"source_agent":null,"source_tool":"cli"}})",
      R"(POST /api/agent/scopes/team/me/skills {"slug":"new-skill","name":"New skill","description":"","content":"new body","category":"ops","personas":["dev"]})",
  };
  EXPECT_EQ(sent, expected);

  RunResult again = run({"import-personal"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Personal context was already imported.\n");
  RunResult json = run({"import-personal", "--json"});
  EXPECT_EQ(Json::parse(json.out)["data"], Json::parse(R"({"primitive":"personal-context","operation":"skipped",
      "item":{"status":"already-imported","imported_at":")" + imported_at + R"(","rules":0,"memories":0,"skills":0}})"));
  EXPECT_EQ(fake_.requests().size(), expected.size()) << "nothing is asked once imported";
  EXPECT_EQ(run({"status"}, true).out.rfind("mode: connected", 0), 0u);
}

TEST_F(Context, AFailedImportLeavesTheMetaUnwritten) {
  const std::string base = "/api/agent/scopes/{scope}/{scope_id}/";
  fake_.on("GET", base + "rules", Reply::json(502, Json{{"message", "bad gateway"}}));
  RunResult r = run({"import-personal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HTTP 502: bad gateway"), std::string::npos);
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor" / "user" / "meta.yaml"));
  const std::size_t asked = fake_.requests().size();
  const RunResult keyless = run({"import-personal"}, false);
  EXPECT_EQ(keyless.status, 1) << "no key: nothing is sent, nothing is recorded";
  EXPECT_NE(keyless.err.find("No API key configured. Run 'velmor auth login' or set VELMOR_API_KEY."), std::string::npos)
      << keyless.err;
  EXPECT_EQ(keyless.err.find("401"), std::string::npos) << keyless.err;
  EXPECT_EQ(fake_.requests().size(), asked);
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor" / "user" / "meta.yaml"));

  write_home(".velmor/user/meta.yaml", "mode: [broken\n");
  RunResult broken = run({"import-personal"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("the personal meta cannot be read"), std::string::npos) << broken.err;
  std::ifstream kept(box_.home() / ".velmor" / "user" / "meta.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mode: [broken\n");
}

}  // namespace
