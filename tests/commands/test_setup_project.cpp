// `velmor setup project` against a fake platform.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/setup_fixture.hpp"
#include "support/agent_trust.hpp"
#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/framework_hook.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/live_run.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"

namespace {

using velmor::testing::lines_of;

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::FakePlatform;
using velmor::testing::platform_env;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;
using velmor::testing::setup::count;
using velmor::testing::setup::Setup;
using velmor::testing::setup::SetupPlatform;
using velmor::testing::setup::this_program;
using velmor::testing::setup::with_velmor_on_path;

// Linking succeeds from the local config alone: project_id and api_url are added, the existing
// agents and api_key_env stay, and the global config maps the repository path to the id, stored
// there as the string "42" while the local file holds the integer 42.
TEST_F(SetupPlatform, ProjectLinksTheRepository) {
  // These preset values must come back unchanged after the update, so any rewrite of the file has
  // to merge rather than replace.
  box_.write(".velmor/.platform/config.yaml", "agents:\n- cursor\napi_key_env: MY_KEY\n");
  const RunResult r = run({"setup", "project", "42"}, "", env());
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("Updated .velmor/.platform/config.yaml"), std::string::npos);
  const Json local = local_config();
  EXPECT_EQ(local["project_id"], 42);
  EXPECT_EQ(local["api_url"], fake_.url());
  EXPECT_EQ(local["api_key_env"], "MY_KEY");
  EXPECT_EQ(local["agents"], Json::array({"cursor"}));
  // The global config sits beside the repository under ../home, not inside it, so linking writes
  // outside the repository too.
  const Json global = velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value;
  EXPECT_EQ(global["projects"][box_.repo().string()], "42");
  // No request reaches the fake platform: linking does not check with the server that project 42
  // exists.
  EXPECT_TRUE(fake_.requests().empty());
}

// A link is made only with a key to reach the project with, and taken out with --unlink: the
// project id and the global mapping go, the rest of the configuration stays.
TEST_F(SetupPlatform, ProjectNeedsAKeyAndUnlinkTakesTheLinkOut) {
  box_.write(".velmor/.platform/config.yaml", "agents:\n- cursor\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> key;
    int status;
    std::string said;
    std::optional<Json> project_id;  // afterwards; nullopt: none
  };
  // The cases run in order on one shared sandbox, so each depends on the state the previous one
  // left: "unlinked" removes the link that "linked" made, and "nothing left to unlink" relies on
  // that removal. Reordering them changes the outcomes.
  const std::vector<Case> cases = {
      {"no key: said as creating a project says it",
       {"42"},
       std::nullopt,
       1,
       "No API key found. Set VELMOR_API_KEY or run velmor auth login first (with a key: "
       "velmor setup auth --with-token < key.txt).",
       std::nullopt},
      {"linked", {"42"}, "sk-test", 0, "Saved project mapping to global config", Json(42)},
      {"unlinked",
       {"--unlink"},
       std::nullopt,
       0,
       "\u2713 Removed the project mapping from global config\n"
       "\u2713 Unlinked this repository from project 42: velmor works in local mode here\n",
       std::nullopt},
      {"nothing left to unlink",
       {"--unlink"},
       std::nullopt,
       0,
       "No project linked here: nothing to unlink",
       std::nullopt},
      {"both at once",
       {"42", "--unlink"},
       "sk-test",
       2,
       "Cannot use --unlink with PROJECT_ID.",
       std::nullopt},
      {"neither", {}, "sk-test", 2, "Missing argument 'PROJECT_ID'.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"setup", "project"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case's optional key is handed to env(), so only the "linked" case among the
    // exit-status-0 cases carries a key.
    const RunResult r = run(args, "", env(c.key));
    EXPECT_EQ(r.status, c.status) << all(r);
    // A substring check on the combined output, so surrounding text from the command does not fail
    // the case.
    EXPECT_NE(all(r).find(c.said), std::string::npos) << all(r);
    const Json local = local_config();
    // Absence of project_id maps to nullopt, so "no link" and "link with some other value" are
    // told apart.
    EXPECT_EQ(
        local.contains("project_id") ? std::optional<Json>(local["project_id"]) : std::nullopt,
        c.project_id);
    // No case, including a refused one, may touch the agents entry.
    EXPECT_EQ(local["agents"], Json::array({"cursor"}));
    // Before any successful link the global config may not exist, so a missing file counts as an
    // empty object rather than a failure.
    const Json global =
        exists("../home/.velmor/config.yaml")
            ? velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value
            : Json::object();
    // The global mapping must be present exactly when the local project_id is, keeping the two
    // configs in step.
    EXPECT_EQ(global.contains("projects") && global["projects"].contains(box_.repo().string()),
              c.project_id.has_value());
  }
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
