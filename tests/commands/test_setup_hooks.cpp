// The hooks set-up installs (git's, the agents' rows, the MCP server) and `velmor setup hooks`.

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

TEST_F(Setup, NoHooksStopsAfterTheChoice) {
  for (const char* command : {"setup", "init"}) {
    SCOPED_TRACE(command);
    const RunResult r = run({command, "--yes", "--no-hooks"});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_NE(lines_of(r.out).back().find("Skipping hook installation (--no-hooks)"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(exists(".git/hooks/pre-commit"));
    EXPECT_FALSE(exists(".claude/settings.json"));
    EXPECT_EQ(all(r).find("MCP"), std::string::npos);
    // Nothing detected anywhere: every agent is taken (and then found in the configuration).
    EXPECT_EQ(local_config()["agents"].size(), 7U);
  }
}

TEST_F(Setup, ForeignHooksAreKeptOrRefused) {
  box_.write(".git/hooks/pre-commit", "#!/bin/bash\necho foreign-check\nexit 0\n");
  box_.write(".git/hooks/post-commit", "#!/usr/bin/env python3\nprint('mine')\n");
  const RunResult r = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(r.status, 0);
  const RunResult hooks = run({"setup", "hooks"}, "y\n");
  ASSERT_EQ(hooks.status, 0) << all(hooks);
  EXPECT_NE(all(hooks).find("✓ Pre-commit hook: added to the existing .git/hooks/pre-commit"),
            std::string::npos)
      << all(hooks);
  EXPECT_NE(all(hooks).find("Post-commit hook: .git/hooks/post-commit is not a shell script"),
            std::string::npos);
  const std::string pre = hook("pre-commit");
  EXPECT_EQ(pre.rfind("#!/bin/bash\necho foreign-check\n", 0), 0U) << pre;
  // Our lines come before the final exit, which would otherwise skip them.
  EXPECT_LT(pre.find("# >>> velmor pre-commit hook >>>"), pre.find("exit 0\n"));
  EXPECT_EQ(hook("post-commit"), "#!/usr/bin/env python3\nprint('mine')\n");

  const RunResult again = run({"setup", "hooks"});
  EXPECT_NE(all(again).find("Pre-commit hook: .git/hooks/pre-commit unchanged"), std::string::npos)
      << all(again);
  EXPECT_EQ(count(hook("pre-commit"), "velmor-attestation-check.sh"),
            2U);  // the guard and the call
  EXPECT_EQ(count(hook("pre-commit"), "foreign-check"), 1U);
}

// A repository whose pre-commit hook the pre-commit framework generated: velmor's hooks go into
// its configuration and the doctor finds them there; a configuration that is not YAML is never
// rewritten and fails the set-up.
TEST_F(Setup, ThePreCommitFrameworksConfigurationCarriesVelmorsHooks) {
  box_.write(".git/hooks/pre-commit", velmor::testing::framework_hook("pre-commit"));
  const std::string config =
      "repos:\n- repo: local\n  hooks:\n  - id: lint\n    entry: make lint\n    language: system\n";
  box_.write(".pre-commit-config.yaml", config);
  const RunResult r = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(r.status, 0) << all(r);
  const RunResult hooks = run({"setup", "hooks"}, "y\n");
  ASSERT_EQ(hooks.status, 0) << all(hooks);
  EXPECT_NE(
      all(hooks).find(
          "✓ Pre-commit hook: added velmor's hooks to .pre-commit-config.yaml (the pre-commit "
          "framework runs .git/hooks/pre-commit); stage it (git add .pre-commit-config.yaml)"),
      std::string::npos)
      << all(hooks);
  EXPECT_EQ(hook("pre-commit"), velmor::testing::framework_hook("pre-commit"));
  EXPECT_EQ(box_.read(".pre-commit-config.yaml").rfind(config, 0), 0U);
  EXPECT_EQ(doctor_row("git_hooks")["status"], "pass") << doctor_row("git_hooks");

  // Without velmor's item the hook passes commits unchecked, and the doctor says so.
  box_.write(".pre-commit-config.yaml", config);
  EXPECT_EQ(doctor_row("git_hooks")["status"], "fail");
  EXPECT_NE(doctor_row("git_hooks")["detail"].get<std::string>().find(
                "pre-commit: the pre-commit framework runs it, and .pre-commit-config.yaml runs no "
                "velmor hook at "
                "its stage"),
            std::string::npos);

  const std::string broken = "repos: [\n";
  box_.write(".pre-commit-config.yaml", broken);
  const RunResult refused = run({"setup", "hooks"});
  EXPECT_EQ(refused.status, 1) << all(refused);
  EXPECT_NE(all(refused).find(
                "Git hooks not installed: the pre-commit framework runs .git/hooks/pre-commit, but "
                ".pre-commit-config.yaml is not valid YAML ("),
            std::string::npos)
      << all(refused);
  EXPECT_EQ(box_.read(".pre-commit-config.yaml"), broken);

  // Where the item cannot be placed, set-up changes nothing and prints the lines to add, once.
  box_.write(".git/hooks/post-commit", velmor::testing::framework_hook("post-commit"));
  box_.write(".pre-commit-config.yaml", "repos: []\n");
  const RunResult manual = run({"setup", "hooks"});
  EXPECT_EQ(manual.status, 0) << all(manual);
  EXPECT_NE(
      all(manual).find(
          "! Pre-commit hook: the pre-commit framework runs .git/hooks/pre-commit, but velmor's "
          "hooks cannot be placed in .pre-commit-config.yaml safely"),
      std::string::npos)
      << all(manual);
  EXPECT_NE(
      all(manual).find("add these lines to its repos list yourself\n# >>> velmor hooks >>>\n"),
      std::string::npos)
      << all(manual);
  EXPECT_EQ(count(all(manual), "# >>> velmor hooks >>>\n"), 1U) << all(manual);
  EXPECT_EQ(box_.read(".pre-commit-config.yaml"), "repos: []\n");
}

// A configuration that names velmor's own hook repository (its .pre-commit-hooks.yaml) runs
// velmor's hooks: set-up leaves it as it is, and the doctor counts each hook at the stages the
// repository declares, or at those the configuration gives it instead.
TEST_F(Setup, AConfigurationNamingVelmorsHookRepositoryRunsItsHooks) {
  for (const char* type :
       {"pre-commit", "post-commit", "pre-merge-commit", "post-merge", "pre-push", "commit-msg"}) {
    box_.write(std::string(".git/hooks/") + type, velmor::testing::framework_hook(type));
  }
  const std::string head =
      "repos:\n- repo: https://example.invalid/velmor\n  rev: v1.0.0\n  hooks:\n";
  const std::string all_hooks =
      head +
      "  - id: velmor-attestation-check\n  - id: velmor-post-commit-upload\n  - id: "
      "velmor-pre-push\n  - id: velmor-commit-msg\n";
  box_.write(".pre-commit-config.yaml", all_hooks);
  const RunResult r = run({"setup", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("Pre-commit hook: .pre-commit-config.yaml runs velmor's hooks already; "
                        "left as it is"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(box_.read(".pre-commit-config.yaml"), all_hooks);
  EXPECT_EQ(doctor_row("git_hooks")["status"], "pass") << doctor_row("git_hooks");
  struct Case {
    std::string hooks;
    std::string missing;  // the hook the doctor then names
  };
  const Case cases[] = {
      {"  - id: velmor-attestation-check\n  - id: velmor-post-commit-upload\n  - id: "
       "velmor-pre-push\n",
       "commit-msg: the pre-commit framework runs it"},
      {"  - id: velmor-attestation-check\n  - id: velmor-post-commit-upload\n  - id: "
       "velmor-pre-push\n    stages: [commit]\n  - id: velmor-commit-msg\n",
       "pre-push: the pre-commit framework runs it"},
  };
  for (const Case& c : cases) {
    box_.write(".pre-commit-config.yaml", head + c.hooks);
    const Json row = doctor_row("git_hooks");
    EXPECT_EQ(row["status"], "fail") << c.hooks;
    EXPECT_NE(row["detail"].get<std::string>().find(c.missing), std::string::npos) << row;
  }
}

TEST_F(Setup, AHookThatIsALinkIsRefused) {
  TempDir outside;
  const fs::path target = outside.write("shared-pre-commit", "#!/bin/sh\n");
  fs::create_directories(box_.repo() / ".git/hooks");
  fs::create_symlink(target, box_.repo() / ".git/hooks/pre-commit");
  const RunResult r = run({"setup", "--yes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(all(r).find("Pre-commit hook: .git/hooks/pre-commit is a symbolic link"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(outside.read("shared-pre-commit"), "#!/bin/sh\n");
  EXPECT_NE(all(r).find("✓ Post-commit hook: installed"), std::string::npos);
}

// A hooks folder of the repository's own is shared by the next commit of it: set-up and the
// doctor's row say so; one git ignores, or git's own, is each clone's and nothing is said.
TEST(SetupHooksPath, AFolderTheRepositorySharesIsSaidToBeShared) {
  const std::string shares = ": a commit of it shares velmor's lines in its hooks with every clone";
  struct Case {
    const char* name;
    const char* hooks_path;  // "" for git's own folder
    const char* gitignore;   // "" for none
    bool tracked;            // a hook of the team's is committed there first
    std::string said;        // "" for nothing
  };
  const Case cases[] = {
      {"tracked", ".husky", "", true, ".husky (core.hooksPath) is tracked in this repository"},
      {"new, not ignored", ".githooks", "", false,
       ".githooks (core.hooksPath) is in the work tree, and git does not ignore it"},
      {"ignored", ".githooks", "/.githooks/\n", false, ""},
      {"git's own", "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string folder = *c.hooks_path ? c.hooks_path : ".git/hooks";
    if (*c.gitignore) box.write(".gitignore", c.gitignore);
    if (c.tracked) {
      box.write(folder + "/pre-commit", "#!/bin/sh\nnpx lint-staged\n");
      box.git({"add", folder});
      box.git({"commit", "-q", "--no-verify", "-m", "team hooks"});
    }
    if (*c.hooks_path) box.git({"config", "core.hooksPath", c.hooks_path});
    const RunResult r = call(box, {"setup", "--yes"}, "", with_velmor_on_path(box));
    ASSERT_EQ(r.status, 0) << r.out + r.err;
    EXPECT_NE(box.read(folder + "/pre-commit").find("velmor"), std::string::npos);
    const std::string line =
        "! " + c.said + shares + ", so commit them only once every teammate has velmor\n";
    EXPECT_EQ(count(r.err, shares), c.said.empty() ? 0u : 1u) << r.err;
    if (!c.said.empty()) {
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
    const Json checks =
        Json::parse(call(box, {"setup", "doctor", "--json"}, "", with_velmor_on_path(box))
                        .out)["data"]["checks"];
    const auto row = std::find_if(checks.begin(), checks.end(),
                                  [](const Json& check) { return check["id"] == "git_hooks"; });
    ASSERT_NE(row, checks.end()) << checks.dump();
    EXPECT_EQ((*row)["status"], "pass") << row->dump();
    const std::string detail = (*row)["detail"];
    EXPECT_EQ(detail.find(shares) != std::string::npos, !c.said.empty()) << detail;
  }
}

TEST_F(Setup, HooksPathIsRespectedInsideAndRefusedOutside) {
  box_.git({"config", "core.hooksPath", ".githooks"});
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  EXPECT_TRUE(exists(".githooks/pre-commit"));
  EXPECT_FALSE(exists(".git/hooks/pre-commit"));

  TempDir shared;
  box_.git({"config", "core.hooksPath", shared.path().string()});
  const RunResult r = run({"setup", "hooks"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(all(r).find("lies outside the repository"), std::string::npos) << all(r);
  EXPECT_TRUE(fs::is_empty(shared.path()));
}

TEST_F(Setup, AgentRowsReplaceOursWhereTheyStandAndKeepTheUsers) {
  box_.write(".claude/settings.json", R"J({
  "permissions": {"allow": ["Bash(ls)"]},
  "hooks": {
    "SessionStart": [
      {"hooks": [{"type": "command", "command": "echo user-start"}]},
      {"hooks": [{"type": "command", "command": "velmor loop status --brief"}]}
    ],
    "Stop": [{"hooks": [{"type": "command", "command": "velmor loop gate", "velmorPhase": "stop_gate", "timeout": 30}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "user-guard.sh"}]}],
    "PostToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "velmor ledger mark tests-run", "velmorPhase": "auto_mark_tests_run"}]}]
  }
})J");
  const RunResult r = run({"setup", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  const Json settings = *velmor::base::parse_json(box_.read(".claude/settings.json"));
  // The user's permissions stay; --yes adds the rule for velmor's MCP tools after them.
  EXPECT_EQ(settings["permissions"], Json::parse(R"J({"allow": ["Bash(ls)", "mcp__velmor"]})J"));
  const Json& start = settings["hooks"]["SessionStart"];
  EXPECT_EQ(start[0]["hooks"][0]["command"], "echo user-start");
  EXPECT_EQ(start[1]["hooks"][0]["command"],
            "velmor loop status --brief --from-hook --agent claude-code");
  EXPECT_EQ(start[1]["hooks"][0]["velmorPhase"], "loop_status");
  const Json& stop = settings["hooks"]["Stop"];
  ASSERT_EQ(stop.size(), 1U);
  EXPECT_EQ(stop[0]["hooks"][0]["command"], "velmor loop gate --agent claude-code");
  EXPECT_EQ(stop[0]["hooks"][0]["timeout"], 30);
  EXPECT_EQ(settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "user-guard.sh");
  const std::string text = box_.read(".claude/settings.json");
  EXPECT_EQ(text.find("tests-run"), std::string::npos);
  EXPECT_EQ(text.find("\"velmor loop status --brief\""), std::string::npos);
  EXPECT_EQ(count(text, "velmorPhase"), 9U);
  EXPECT_NE(
      all(r).find(
          "Agent hooks: updated .claude/settings.json (9 velmor rows; 2 own rows of yours kept)\n"),
      std::string::npos)
      << all(r);
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  EXPECT_EQ(box_.read(".claude/settings.json"), text);
}

TEST_F(Setup, AgentHookFilesThatCannotBeParsedAreLeftAndFailTheSetUp) {
  const char* cases[] = {"{not json", "[1, 2]", R"({"hooks": []})", R"({"hooks": {"Stop": {}}})",
                         R"({"hooks": {"Stop": [{"hooks": "x"}]}})"};
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    box_.write(".claude/settings.json", content);
    const RunResult r = run({"setup", "--yes"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(all(r).find("Agent hooks not installed: .claude/settings.json"), std::string::npos)
        << all(r);
    EXPECT_NE(all(r).find("Pre-commit hook:"), std::string::npos);
    EXPECT_EQ(box_.read(".claude/settings.json"), content);
  }
}

// An agent file velmor's server cannot be merged into is named and left as it was; the set-up
// registers the server for the other agents, then fails.
TEST_F(Setup, McpFilesThatCannotBeReadAreLeftAndFailTheSetUp) {
  fs::create_directories(box_.repo() / ".claude");
  fs::create_directories(box_.repo() / ".gemini");
  const char* cases[] = {"{\"mcpServers\": {\"mine\": {}}, // a comment\n}", "[1]",
                         R"({"mcpServers": []})"};
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    box_.write(".mcp.json", content);
    const RunResult r = run({"setup", "--yes"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(all(r).find("✓ MCP server registered for configured agents"), std::string::npos)
        << all(r);
    EXPECT_NE(box_.read(".gemini/settings.json").find("\"--agent\",\n        \"gemini-cli\""),
              std::string::npos);
    EXPECT_NE(all(r).find("\u2717 MCP server not registered: .mcp.json"), std::string::npos)
        << all(r);
    EXPECT_NE(all(r).find("; left unchanged. Fix the file, then run velmor setup."),
              std::string::npos)
        << all(r);
    EXPECT_EQ(box_.read(".mcp.json"), content);
  }
}

// `setup hooks` installs what --no-hooks left out, the MCP server and Claude Code's permission
// to call it included: the doctor's MCP row then passes as after a whole set-up.
TEST_F(Setup, HooksLaterBringTheMcpServerToo) {
  fs::create_directories(box_.repo() / ".claude");
  ASSERT_EQ(run({"setup", "--yes", "--no-hooks"}).status, 0);
  EXPECT_FALSE(exists(".mcp.json"));
  const RunResult hooks = run({"setup", "hooks"}, "y\n");
  ASSERT_EQ(hooks.status, 0) << all(hooks);
  EXPECT_NE(hooks.out.find("MCP server registered for configured agents\n"
                           "\u2713 MCP server: wrote .mcp.json\n"),
            std::string::npos)
      << all(hooks);
  velmor::testing::trust_like_the_agents(box_.home(), box_.repo(), box_.home() / "bin");
  const Json checks = Json::parse(run({"setup", "doctor", "--json"}).out)["data"]["checks"];
  const auto mcp = std::find_if(checks.begin(), checks.end(),
                                [](const Json& check) { return check["id"] == "mcp_server"; });
  ASSERT_NE(mcp, checks.end()) << checks.dump();
  EXPECT_EQ((*mcp)["status"], "pass") << mcp->dump();
}

// `setup hooks` is the doctor's fix for missing hooks, so a script can run it: a no to Claude
// Code's permission, given once, is not asked again; --yes says yes; and no answer (no terminal)
// leaves the rule out, never the hooks.
TEST(SetupHooks, PutsTheHooksBackWhateverBecameOfThePermission) {
  const std::string question = "This adds \"mcp__velmor\" to permissions.allow";
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* setup_input;
    std::vector<std::string> hooks;
    const char* hooks_input;
    bool asked;       // by `setup hooks`
    bool allowed;     // the rule is there after it
    bool remembered;  // a no is kept for the next `setup hooks`
  };
  const Case cases[] = {
      {"declined at set-up, no terminal",
       {"setup"},
       "1\nn\n",
       {"setup", "hooks"},
       "",
       false,
       false,
       true},
      {"declined at set-up, --yes",
       {"setup"},
       "1\nn\n",
       {"setup", "hooks", "--yes"},
       "",
       false,
       true,
       false},
      {"never asked, no terminal",
       {"setup", "--yes", "--no-hooks"},
       "",
       {"setup", "hooks"},
       "",
       true,
       false,
       false},
      {"never asked, declined",
       {"setup", "--yes", "--no-hooks"},
       "",
       {"setup", "hooks"},
       "n\n",
       true,
       false,
       true},
      {"never asked, yes",
       {"setup", "--yes", "--no-hooks"},
       "",
       {"setup", "hooks"},
       "y\n",
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::create_directories(box.repo() / ".claude");
    ASSERT_EQ(call(box, c.setup, c.setup_input, with_velmor_on_path(box)).status, 0);
    fs::remove(box.repo() / ".git/hooks/pre-commit");
    const RunResult hooks = call(box, c.hooks, c.hooks_input, with_velmor_on_path(box));
    ASSERT_EQ(hooks.status, 0) << hooks.out + hooks.err;
    EXPECT_EQ(count(hooks.out, question), c.asked ? 1u : 0u) << hooks.out;
    EXPECT_TRUE(fs::exists(box.repo() / ".git/hooks/pre-commit"));
    EXPECT_TRUE(fs::exists(box.repo() / ".mcp.json"));
    EXPECT_EQ(box.read(".claude/settings.json").find("mcp__velmor") != std::string::npos,
              c.allowed);
    // Asked once more only where no answer came.
    const RunResult again = call(box, {"setup", "hooks"}, "", with_velmor_on_path(box));
    ASSERT_EQ(again.status, 0) << again.out + again.err;
    EXPECT_EQ(count(again.out, question), !c.allowed && !c.remembered ? 1u : 0u) << again.out;
  }
}

// Set-up ends with what keeps the agents it wrote rows for from running them, each with its
// fix; trusted, approved and found as the README says, there is nothing to say and the doctor
// passes.
TEST_F(Setup, SaysWhatKeepsCodexFromRunningTheRowsAfterTheMcpLine) {
  fs::create_directories(box_.repo() / ".codex");
  // A login shell reads ~/.bash_profile first; this one leaves velmor's folder out.
  std::ofstream(box_.home() / ".bash_profile") << "export PATH=/usr/bin:/bin\n";
  const RunResult r = run({"setup", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("MCP server registered for configured agents\n✓ MCP server: wrote "
                       ".codex/config.toml\n"),
            std::string::npos)
      << r.out;
  const std::string notes =
      "\n! Codex CLI has not trusted this project yet, so it runs none of velmor's rows: run codex "
      "exec --trust here "
      "once, or trust the project when codex asks\n"
      "! 6 of velmor's 6 Codex CLI hooks not approved, so Codex skips them: start codex here and "
      "choose \"Trust all "
      "and continue\" when it says the hooks need review\n"
      "! login shells (bash -lc, as Codex CLI runs commands) find no velmor, so commits made there "
      "skip the "
      "attestation check: add export PATH=\"$HOME/bin:$PATH\" to ~/.profile\n";
  EXPECT_NE(r.err.find(notes), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--dangerously-bypass-hook-trust"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(".codex/hooks.json"));
  const RunResult doctor = run({"setup", "doctor"}, "", {{"COLUMNS", "600"}});
  EXPECT_NE(doctor.out.find("Codex CLI has not trusted this project yet"), std::string::npos)
      << doctor.out;
  // A path in a command to copy stays one the shell expands.
  EXPECT_NE(doctor.out.find("export PATH=\"$HOME/bin:$PATH\""), std::string::npos) << doctor.out;

  fs::remove(box_.home() / ".bash_profile");
  velmor::testing::trust_like_the_agents(box_.home(), box_.repo(), box_.home() / "bin");
  const RunResult again = run({"setup", "--yes"});
  ASSERT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(again.err.find("Codex CLI"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("login shells"), std::string::npos) << again.err;
  const RunResult passed = run({"setup", "doctor"}, "", {{"COLUMNS", "600"}});
  EXPECT_NE(passed.out.find("verified for codex"), std::string::npos) << passed.out;

  // Codex approved the rows as they were: rows set-up rewrites are asked for again.
  const std::string rows = box_.read(".codex/hooks.json");
  const std::string gate = "velmor loop gate --agent codex-cli";
  box_.write(".codex/hooks.json", rows.substr(0, rows.find(gate)) + "velmor loop gate" +
                                      rows.substr(rows.find(gate) + gate.size()));
  const RunResult rewritten = run({"setup", "--yes"});
  ASSERT_EQ(rewritten.status, 0) << all(rewritten);
  EXPECT_NE(rewritten.out.find("Agent hooks: updated .codex/hooks.json"), std::string::npos)
      << rewritten.out;
  EXPECT_NE(rewritten.err.find(
                "\n! Codex CLI asks to approve velmor's changed hooks at its next start: choose "
                "\"Trust all and continue\"\n"),
            std::string::npos)
      << rewritten.err;
}

// Trusted as the agents trust, every agent's rows pass the doctor; Gemini CLI's only with the
// word that its shell runs git without hooks, which set-up says as well.
// Claude Code runs velmor's tools only where a permission rule allows them: set-up offers the
// rule after the server's registration and writes it only on a yes (Enter, or --yes); without
// it the warnings name the rule and where it goes. Claude Code takes a project's rule once it
// trusts the workspace: the doctor tells refused, waiting for that trust, and allowed apart.
// Removal takes the rule out with velmor's rows.
TEST_F(Setup, OffersClaudeCodeThePermissionToCallTheTools) {
  const std::string question =
      "Let Claude Code's model call velmor's MCP tools (they only read) without asking each time? "
      "This adds \"mcp__velmor\" to permissions.allow in .claude/settings.json [Y/n]: ";
  const std::string added =
      "✓ Claude Code may call velmor's MCP tools: added mcp__velmor to permissions.allow in "
      ".claude/settings.json\n";
  const std::string refused =
      "! velmor's MCP server is registered, but Claude Code refuses its model's calls of velmor's "
      "MCP tools unless a "
      "person approves each (no permission rule mcp__velmor): add \"mcp__velmor\" to "
      "permissions.allow in .claude/settings.json (velmor setup offers it), or start claude with "
      "--allowedTools mcp__velmor\n";
  const std::string untrusted =
      "! velmor's MCP server is registered, but Claude Code ignores the project's permission rule "
      "mcp__velmor until it "
      "trusts this workspace, and refuses its model's calls of velmor's MCP tools: run claude "
      "here once and accept the trust dialog\n";
  struct Case {
    std::vector<std::string> args;
    const char* input;
    bool allowed;
  };
  const Case cases[] = {
      {{"setup"}, "1\nn\n", false},
      {{"setup"}, "1\n\n", true},
      {{"setup", "--yes"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args.back()) + " " + c.input);
    Sandbox box;
    fs::create_directories(box.repo() / ".claude");
    const RunResult r = call(box, c.args, c.input, with_velmor_on_path(box));
    ASSERT_EQ(r.status, 0) << r.out + r.err;
    EXPECT_EQ(count(r.out, question), c.args.size() == 1 ? 1u : 0u) << r.out;
    EXPECT_EQ(count(r.out, added), c.allowed ? 1u : 0u) << r.out;
    EXPECT_EQ(count(r.err, refused), c.allowed ? 0u : 1u) << r.err;
    EXPECT_EQ(count(r.err, untrusted), c.allowed ? 1u : 0u) << r.err;
    const Json settings = Json::parse(box.read(".claude/settings.json"));
    EXPECT_EQ(settings.contains("permissions"), c.allowed) << settings.dump(2);
    if (c.allowed) {
      EXPECT_EQ(settings["permissions"]["allow"], Json::array({"mcp__velmor"}));
      // The rule there, in a workspace Claude Code does not trust yet, is not asked for again.
      const RunResult hooks = call(box, {"setup", "hooks"}, "", with_velmor_on_path(box));
      EXPECT_EQ(hooks.status, 0) << hooks.out + hooks.err;
      EXPECT_EQ(count(hooks.out, question), 0u) << hooks.out;
    }

    auto wide = with_velmor_on_path(box);
    wide["COLUMNS"] = "600";
    velmor::testing::trust_like_the_agents(box.home(), box.repo(), box.home() / "bin");
    const RunResult doctor = call(box, {"setup", "doctor"}, "", wide);
    EXPECT_EQ(count(doctor.out, "claude-code: starts it, its tools allowed"), c.allowed ? 1u : 0u)
        << doctor.out;
    EXPECT_EQ(count(doctor.out, "unless a person approves each"), c.allowed ? 0u : 1u)
        << doctor.out;

    // A second yes changes nothing; removal takes the rule out with the rows, the user's own
    // settings staying.
    const RunResult again = call(box, {"setup", "--yes"}, "", with_velmor_on_path(box));
    EXPECT_EQ(count(again.out, added), c.allowed ? 0u : 1u) << again.out;
    Json own = Json::parse(box.read(".claude/settings.json"));
    own["env"] = Json::object({{"MINE", "1"}});
    box.write(".claude/settings.json", own.dump());
    ASSERT_EQ(call(box, {"setup", "remove", "--yes"}).status, 0);
    EXPECT_EQ(Json::parse(box.read(".claude/settings.json")),
              Json::parse(R"({"env": {"MINE": "1"}})"));
  }
}

// The commits' records: set-up writes the pre-push hook, has git carry the notes through amend
// and rebase beside the user's own notes.rewriteRef, and says in one line where the records go;
// --no-share keeps them home. Removal takes its part of git's configuration back out.
TEST_F(Setup, RecordsGoWithPushesUnlessKeptHome) {
  box_.git({"config", "--add", "notes.rewriteRef", "refs/notes/commits"});
  const RunResult first = run({"setup", "--yes"});
  ASSERT_EQ(first.status, 0) << all(first);
  EXPECT_NE(all(first).find("✓ Created scripts/velmor-pre-push.sh\n"), std::string::npos);
  EXPECT_NE(all(first).find("✓ Pre-push hook: installed at .git/hooks/pre-push\n"),
            std::string::npos)
      << all(first);
  EXPECT_NE(all(first).find("✓ Commit records: git carries them through amend and rebase "
                            "(notes.rewriteRef)\n"
                            "• Commit records (refs/notes/velmor) go with each git push, and to "
                            "the platform when a project is linked; velmor setup --no-share keeps "
                            "them home\n"),
            std::string::npos)
      << all(first);
  EXPECT_EQ(box_.git({"config", "--get-all", "notes.rewriteRef"}),
            "refs/notes/commits\nrefs/notes/velmor\n");

  const RunResult home = run({"setup", "--yes", "--no-share"});
  ASSERT_EQ(home.status, 0) << all(home);
  EXPECT_EQ(local_config()["share"], Json(false));
  EXPECT_NE(all(home).find("• Commit records stay on this machine (share: false in "
                           ".velmor/.platform/config.yaml)\n"),
            std::string::npos)
      << all(home);
  EXPECT_EQ(all(home).find("notes.rewriteRef"), std::string::npos) << all(home);
  EXPECT_EQ(box_.git({"config", "--get-all", "notes.rewriteRef"}),
            "refs/notes/commits\nrefs/notes/velmor\n");

  const RunResult removed = run({"setup", "remove", "--yes"});
  ASSERT_EQ(removed.status, 0) << all(removed);
  EXPECT_FALSE(exists(".git/hooks/pre-push"));
  EXPECT_FALSE(exists("scripts/velmor-pre-push.sh"));
  EXPECT_EQ(box_.git({"config", "--get-all", "notes.rewriteRef"}), "refs/notes/commits\n");
}

}  // namespace
