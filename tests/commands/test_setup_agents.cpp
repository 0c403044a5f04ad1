// The agents set-up serves: the menu, and the guidance it writes for them.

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
using velmor::testing::setup::state_below;
using velmor::testing::setup::this_program;
using velmor::testing::setup::with_velmor_on_path;

TEST_F(Setup, MenuAnswers) {
  fs::create_directories(box_.repo() / ".claude");
  fs::create_directories(box_.repo() / ".cursor");
  struct Case {
    const char* input;
    std::optional<Json> agents;  // nullopt: the earlier value stays
    const char* line;
  };
  const Case cases[] = {
      {"0\n", std::nullopt, "No valid agents selected"},
      {"99\n", std::nullopt, "No valid agents selected"},
      {"-1,x, ,\n", std::nullopt, "No valid agents selected"},
      {"1,1\n", Json::array({"claude-code", "claude-code"}),
       "Agent registered: Claude Code → CLAUDE.md"},
      {"4,1\n", Json::array({"codex", "claude-code"}),
       "Agent registered: Codex/OpenAI → AGENTS.md"},
      {"\n", Json::array({"claude-code", "cursor"}),
       "Agent registered: Cursor → .cursor/rules/velmor.mdc"},
      {" NoNe \n", std::nullopt,
       "No agents selected — you can add them later in .velmor/.platform/config.yaml"},
      {"none,2\n", Json::array({"gemini-cli"}), "Agent registered: Gemini CLI → GEMINI.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    box_.write(".velmor/.platform/config.yaml", "agents:\n- opencode\n");
    // Guidance an earlier case seeded would count as detection.
    for (const char* seeded : {"AGENTS.md", "GEMINI.md"}) fs::remove(box_.repo() / seeded);
    const RunResult r = run({"setup", "--no-hooks"}, c.input);
    ASSERT_EQ(r.status, 0) << all(r);
    // The menu says what the answer does.
    EXPECT_NE(r.out.find("Select which coding agents you use \u2014 velmor writes its guidance "
                         "into the file shown for each.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(all(r).find("  1. Claude Code (detected)  →  CLAUDE.md"), std::string::npos)
        << all(r);
    EXPECT_NE(all(r).find("  2. Gemini CLI  →  GEMINI.md"), std::string::npos);
    EXPECT_NE(all(r).find("Which agents? (comma-separated numbers, or 'none' to skip) [1,3]: "),
              std::string::npos);
    EXPECT_NE(all(r).find(c.line), std::string::npos) << all(r);
    EXPECT_EQ(local_config()["agents"], c.agents.value_or(Json::array({"opencode"})));
  }
  // No answer on standard input ends the set-up before the menu; the configuration is untouched.
  box_.write(".velmor/.platform/config.yaml", "agents:\n- opencode\n");
  const RunResult eof = run({"setup", "--no-hooks"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_NE(eof.err.find("needs a terminal"), std::string::npos) << all(eof);
  EXPECT_EQ(eof.out.find("Which agents?"), std::string::npos) << eof.out;
  EXPECT_EQ(local_config()["agents"], Json::array({"opencode"}));
}

// Nothing fetches guidance from the platform: a linked repository gets velmor's own section too,
// and set-up sends nobody to a sync that would not bring any.
TEST_F(Setup, LinkedRepositoryGetsTheLocalGuidanceToo) {
  fs::create_directories(box_.repo() / ".claude");
  box_.write(".velmor/.platform/config.yaml", "project_id: 7\n");
  const RunResult r = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(all(r).find("velmor sync"), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("Agent guidance installed: CLAUDE.md"), std::string::npos) << all(r);
  EXPECT_TRUE(exists("CLAUDE.md"));
  EXPECT_EQ(local_config()["project_id"], 7);
}

// Every agent `setup --yes` can register, alone or all seven where none is found: the doctor's
// row verifies those with rows and names those served with guidance alone; none of it fails, and
// `setup hooks`, its fix, changes nothing.
TEST_F(Setup, EveryAgentSetUpRegistersPassesTheDoctor) {
  struct Case {
    const char* trace;  // a folder, or a file where it ends in ".md"; "" for none
    const char* agent;
    const char* file;  // empty: the agent has no hook rows
    std::string said;  // in the doctor's row
    bool warned;       // the row warns, and set-up too, that Gemini CLI's shell runs no hooks
  };
  const std::string gemini_git =
      "Gemini CLI's shell runs git without hooks, so commits made in Gemini are not checked at "
      "commit time and are sealed at the next velmor loop start or session start, and a push made "
      "there leaves without their records until the next velmor sync or session start here";
  const std::string guidance = ": guidance only, no hook rows to check";
  const Case cases[] = {
      {".claude", "claude-code", ".claude/settings.json", "verified for claude-code", false},
      {".codex", "codex", ".codex/hooks.json", "verified for codex", false},
      {".gemini", "gemini-cli", ".gemini/settings.json", gemini_git, true},
      {".cursor", "cursor", ".cursor/hooks.json", "verified for cursor", false},
      {".opencode", "opencode", "", "verified for opencode", false},
      {".windsurf", "windsurf", "", "windsurf" + guidance, false},
      {".github/copilot-instructions.md", "copilot", "", "copilot" + guidance, false},
      {"", "every agent", "", "windsurf, copilot" + guidance, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Sandbox box;
    const std::string trace = c.trace;
    if (trace.ends_with(".md")) {
      box.write(trace, "Be brief.\n");
    } else if (!trace.empty()) {
      fs::create_directories(box.repo() / trace);
    }
    // The agents' own folders in HOME would count as found where the repository shows none.
    if (!trace.empty())
      velmor::testing::trust_like_the_agents(box.home(), box.repo(), box.home() / "bin");
    const RunResult r = call(box, {"setup", "--yes"}, "", with_velmor_on_path(box));
    ASSERT_EQ(r.status, 0) << r.out + r.err;
    if (*c.file) {
      ASSERT_TRUE(fs::exists(box.repo() / c.file));
    }
    velmor::testing::trust_like_the_agents(box.home(), box.repo(), box.home() / "bin");
    const Json checks =
        Json::parse(call(box, {"setup", "doctor", "--json"}, "", with_velmor_on_path(box))
                        .out)["data"]["checks"];
    const auto row = std::find_if(checks.begin(), checks.end(),
                                  [](const Json& check) { return check["id"] == "agent_hooks"; });
    ASSERT_NE(row, checks.end()) << checks.dump();
    EXPECT_EQ((*row)["status"], c.warned ? "warn" : "pass") << row->dump();
    EXPECT_NE((*row)["detail"].get<std::string>().find(c.said), std::string::npos) << row->dump();
    if (c.warned) {
      EXPECT_NE((*row)["detail"].get<std::string>().find(gemini_git), std::string::npos);
      EXPECT_NE(r.err.find("! " + gemini_git +
                           ": run velmor check before committing and velmor sync after pushing, "
                           "or commit and push from your own shell\n"),
                std::string::npos)
          << r.err;
    }
    const auto before = state_below(box.repo());
    ASSERT_EQ(call(box, {"setup", "hooks"}, "", {{"NO_COLOR", "1"}}).status, 0);
    EXPECT_EQ(state_below(box.repo()), before);
  }
}

TEST_F(Setup, LocalGuidanceKeepsTheUsersTextAndIsWrittenOnce) {
  box_.write("CLAUDE.md", "# My notes\nKeep this.\n");
  fs::create_directories(box_.repo() / ".claude");
  ASSERT_EQ(run({"setup", "--yes", "--no-hooks"}).status, 0);
  ASSERT_EQ(run({"setup", "--yes", "--no-hooks"}).status, 0);
  const std::string text = box_.read("CLAUDE.md");
  EXPECT_EQ(text.rfind("# My notes\nKeep this.\n", 0), 0U) << text;
  EXPECT_EQ(count(text, "velmor guidance >>>"), 1U) << text;
}

TEST_F(Setup, AGuidanceFileThatIsALinkIsSkipped) {
  box_.write("AGENTS.md", "shared\n");
  fs::create_symlink("AGENTS.md", box_.repo() / "CLAUDE.md");
  fs::create_directories(box_.repo() / ".claude");
  const RunResult r = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(fs::is_symlink(box_.repo() / "CLAUDE.md"));
  EXPECT_EQ(box_.read("AGENTS.md").rfind("shared\n", 0), 0U);
}

}  // namespace
