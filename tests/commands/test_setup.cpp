// `velmor setup`, `init` and the bare set-up end to end in a temporary repository with a
// temporary HOME. The commands run in process; the PATH warnings, which look up `velmor`
// and compare it with the running program, run the real binary.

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

// Runs setup three times in one sandbox that has a .claude folder. The first run must report each
// item as created, and the second must report every item as unchanged. After the upload script is
// rewritten and the pre-commit hook loses its execute bit, the third run must report only those
// two as updated.
TEST_F(Setup, YesTwiceSaysWhatItLeftAsItWas) {
  fs::create_directories(box_.repo() / ".claude");
  // The .claude folder made above is the only agent folder here, and the agents check below
  // expects exactly claude-code in the local configuration.
  const RunResult first = run({"setup", "--yes"});
  ASSERT_EQ(first.status, 0) << all(first);
  const std::string created =
      "Created .velmor/.platform/example-attestation.yaml\n"
      "✓ Created scripts/velmor-attestation-check.sh\n"
      "✓ Created scripts/velmor-post-commit-upload.sh\n";
  // The three created paths are matched as one block, so they must be reported one after another,
  // in this order, each on its own line.
  EXPECT_NE(all(first).find(created), std::string::npos) << all(first);
  EXPECT_NE(all(first).find("Added to .gitignore: .velmor/.platform/, .velmor/changes/"), std::string::npos);
  EXPECT_NE(all(first).find("Agent registered: Claude Code → CLAUDE.md"), std::string::npos);
  EXPECT_NE(all(first).find("Pre-commit hook: installed at .git/hooks/pre-commit"), std::string::npos);
  EXPECT_NE(all(first).find("Post-commit hook: installed at .git/hooks/post-commit\n"
                            "✓ Pre-merge-commit hook: installed at .git/hooks/pre-merge-commit\n"),
            std::string::npos)
      << all(first);
  EXPECT_NE(all(first).find(
                "✓ MCP server registered for configured agents\n✓ MCP server: wrote .mcp.json\n"),
            std::string::npos)
      << all(first);
  EXPECT_NE(
      all(first).find(
          "! Claude Code asks before it starts velmor's MCP server from .mcp.json: approve velmor "
          "when claude asks at its next start, or add \"enabledMcpjsonServers\": [\"velmor\"] to "
          "~/.claude/settings.json\n"),
      std::string::npos)
      << all(first);
  // No line of a full setup's report may contain the phrase "not installed".
  EXPECT_EQ(all(first).find("not installed"), std::string::npos);
  EXPECT_EQ(local_config()["agents"], Json::array({"claude-code"}));
  EXPECT_TRUE(fs::status(box_.repo() / "scripts/velmor-attestation-check.sh").permissions() >= fs::perms::owner_exec);

  // These three files are captured now and compared after the third run. That shows rewriting the
  // upload script and changing the hook's mode leave .gitignore, the agent settings and the hook's
  // bytes exactly as they were.
  const std::string gitignore = box_.read(".gitignore");
  const std::string settings = box_.read(".claude/settings.json");
  const std::string pre_commit = hook("pre-commit");
  const RunResult second = run({"setup", "--yes"});
  ASSERT_EQ(second.status, 0) << all(second);
  const std::string unchanged =
      ".velmor/.platform/example-attestation.yaml unchanged\n"
      "✓ scripts/velmor-attestation-check.sh unchanged\n"
      "✓ scripts/velmor-post-commit-upload.sh unchanged\n";
  EXPECT_NE(all(second).find(unchanged), std::string::npos) << all(second);
  // The search is for the bare word plus a space, so any "Created" line at all would fail the
  // second run.
  EXPECT_EQ(all(second).find("Created "), std::string::npos) << all(second);
  EXPECT_EQ(all(second).find("Added to .gitignore"), std::string::npos);
  EXPECT_NE(all(second).find("Agent guidance unchanged: CLAUDE.md\n"), std::string::npos)
      << all(second);
  EXPECT_EQ(all(second).find("Agent guidance installed"), std::string::npos) << all(second);
  EXPECT_NE(all(second).find("Pre-commit hook: .git/hooks/pre-commit unchanged\n"),
            std::string::npos);
  EXPECT_NE(all(second).find("Post-commit hook: .git/hooks/post-commit unchanged\n"),
            std::string::npos);
  EXPECT_NE(all(second).find("✓ MCP server: .mcp.json unchanged\n"), std::string::npos)
      << all(second);
  // The search is case-sensitive, so this catches the lowercase "updated <path>" wording of the
  // hook lines, not the capitalised "Updated" script lines.
  EXPECT_EQ(all(second).find("updated"), std::string::npos) << all(second);

  // What did change is said as such.
  box_.write("scripts/velmor-post-commit-upload.sh", "#!/bin/sh\n");
  // The hook's content stays the same and only its mode drops to read and write. The third run's
  // report therefore shows that a lost execute bit alone counts as a change to set right.
  fs::permissions(box_.repo() / ".git/hooks/pre-commit",
                  fs::perms::owner_read | fs::perms::owner_write);
  const RunResult third = run({"setup", "--yes"});
  ASSERT_EQ(third.status, 0) << all(third);
  EXPECT_NE(all(third).find("✓ scripts/velmor-attestation-check.sh unchanged\n"), std::string::npos)
      << all(third);
  EXPECT_NE(all(third).find("✓ Updated scripts/velmor-post-commit-upload.sh\n"), std::string::npos)
      << all(third);
  EXPECT_NE(all(third).find("Pre-commit hook: updated .git/hooks/pre-commit\n"), std::string::npos)
      << all(third);
  // Masking with owner_exec and comparing with none checks that this one bit is set again after
  // the third run.
  EXPECT_NE(fs::status(box_.repo() / ".git/hooks/pre-commit").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(box_.read(".gitignore"), gitignore);
  EXPECT_EQ(box_.read(".claude/settings.json"), settings);
  EXPECT_EQ(hook("pre-commit"), pre_commit);
  // Nine velmorPhase keys matches the claude-code row count in the SetupTwice table. The gate
  // command appearing exactly once shows that repeated runs add no duplicate row.
  EXPECT_EQ(count(settings, "velmorPhase"), 9U);
  EXPECT_EQ(count(settings, "\"velmor loop gate --agent claude-code\""), 1U);
}

// Every file below the repository (git's own files but its hooks left out) with its bytes.
std::map<std::string, std::string> snapshot(const Sandbox& box) {
  // Keys are generic, forward-slash paths relative to the repository, so two snapshots compare
  // equal whatever order the walk visits entries in.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(box.repo()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), box.repo()).generic_string();
    // Stopping recursion at .git keeps everything git stores there out of the walk. The .git entry
    // is a directory, so nothing is recorded for it either.
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Only regular files get an entry, so folders, and links that do not resolve to a regular
    // file, add nothing to the map.
    if (it->is_regular_file()) files[rel] = box.read(rel);
  }
  // The three hook files are added back by hand after the walk, so a change to any hook still
  // shows up in the comparison.
  for (const char* hook : {"pre-commit", "post-commit", "pre-merge-commit"})
    files[std::string(".git/hooks/") + hook] = box.read(std::string(".git/hooks/") + hook);
  return files;
}

// For each agents folder, and for none, a second setup must leave every file as the first one
// wrote it. After .velmor is deleted, a third run must detect the same agents from what is left.
TEST(SetupTwice, ASecondRunChangesNoFileWhateverTheAgentsFolder) {
  struct Case {
    const char* folder;  // "" for none: every agent is taken
    std::vector<std::string> agents;
    const char* hook_file;  // "" when the agent has no hook file
    // The number shown in the "(N velmor rows)" part of the hook report for this agent.
    std::size_t rows;
  };
  const Case cases[] = {
      {".claude", {"claude-code"}, ".claude/settings.json", 9},
      {".codex", {"codex"}, ".codex/hooks.json", 6},
      {".gemini", {"gemini-cli"}, ".gemini/settings.json", 2},
      {".opencode", {"opencode"}, "", 0},
      {".cursor", {"cursor"}, ".cursor/hooks.json", 2},
      {"", {"claude-code", "gemini-cli", "cursor", "codex", "opencode", "windsurf", "copilot"}, "", 0},
  };
  for (const Case& c : cases) {
    // Dereferencing the string tests its first character, so the empty folder case reads as false
    // and is traced as "no folder".
    SCOPED_TRACE(*c.folder ? c.folder : "no folder");
    Sandbox box;
    if (*c.folder) fs::create_directories(box.repo() / c.folder);
    const RunResult first = call(box, {"setup", "--yes"}, "", {{"NO_COLOR", "1"}});
    ASSERT_EQ(first.status, 0) << first.out + first.err;
    // For the Claude Code case this builds ".claude/settings.json (9 velmor rows)\n". It is only
    // checked when the case names a hook file.
    const std::string hook_line = std::string(c.hook_file) + " (" + std::to_string(c.rows) + " velmor rows)\n";
    if (*c.hook_file) {
      EXPECT_NE(first.out.find("Agent hooks: wrote " + hook_line), std::string::npos) << first.out;
    }
    // The snapshot is taken after the first run, so it holds everything setup created, hooks
    // included.
    const auto before = snapshot(box);

    const RunResult second = call(box, {"setup", "--yes"}, "", {{"NO_COLOR", "1"}});
    ASSERT_EQ(second.status, 0) << second.out + second.err;
    EXPECT_NE(second.out.find(".velmor/.platform/example-attestation.yaml unchanged\n"),
              std::string::npos);
    EXPECT_NE(second.out.find("scripts/velmor-attestation-check.sh unchanged\n"),
              std::string::npos);
    EXPECT_EQ(second.out.find("Created "), std::string::npos) << second.out;
    if (*c.hook_file) {
      EXPECT_NE(second.out.find("Agent hooks: " + std::string(c.hook_file) + " unchanged ("),
                std::string::npos)
          << second.out;
    }
    // Comparing whole maps catches a changed byte, and also a file the second run added or
    // removed.
    EXPECT_EQ(snapshot(box), before);
    const auto config = velmor::base::load_yaml(box.read(".velmor/.platform/config.yaml")).value;
    EXPECT_EQ(config["agents"], Json(c.agents));

    // A teammate's clone has the committed files and no .velmor/: the same agents are found.
    fs::remove_all(box.repo() / ".velmor");
    // With .velmor gone, this run must write config.yaml again from scratch. Its agents list must
    // match the one recorded while .velmor was present.
    ASSERT_EQ(call(box, {"setup", "--yes"}, "", {{"NO_COLOR", "1"}}).status, 0);
    const auto found = velmor::base::load_yaml(box.read(".velmor/.platform/config.yaml")).value;
    EXPECT_EQ(found["agents"], Json(c.agents));
  }
}

// Run again after an upgrade, set-up makes the records an earlier version left readable by others
// the user's alone, as they are written now; a link among them or in a record folder's place is
// not followed, and what it cannot change fails nothing.
TEST_F(Setup, MakesTheRecordsAnEarlierVersionLeftOpenPrivate) {
  // Every record path below is relative to this prefix.
  const std::string platform = ".velmor/.platform/";
  const std::vector<std::string> files = {
      "ledger/kk.jsonl",          "ledger/kk.jsonl.lock",  "loop/kk.yaml",      "loop/.active-x",
      "sealed/kk/1/ledger.jsonl", "attestations/abc.yaml", "commits/judge.lock"};
  for (const std::string& file : files) box_.write(platform + file, "x\n");
  box_.write("elsewhere.jsonl", "x\n");
  // ledger/out.jsonl is a link pointing outside .velmor, at a file whose 0644 mode must survive
  // the run.
  fs::create_symlink(box_.repo() / "elsewhere.jsonl", box_.repo() / platform / "ledger/out.jsonl");
  fs::create_directories(box_.home() / "sessions");
  // sessions takes a record folder's place as a link into HOME. The real folder it points to must
  // keep 0755.
  fs::create_directory_symlink(box_.home() / "sessions", box_.repo() / platform / "sessions");
  // lstat, not stat, so a link's own entry is examined rather than its target. Masking with 07777
  // drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
  const auto mode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((box_.repo() / rel).c_str(), &st), 0) << rel;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  const std::vector<std::string> folders = {"ledger",      "loop",    "sealed",      "sealed/kk",
                                            "sealed/kk/1", "commits", "attestations"};
  // Modes are set explicitly, so the starting state does not depend on the umask the files above
  // were written with.
  for (const std::string& folder : folders)
    fs::permissions(box_.repo() / platform / folder, fs::perms(0755));
  for (const std::string& file : files)
    fs::permissions(box_.repo() / platform / file, fs::perms(0644));
  fs::permissions(box_.repo() / "elsewhere.jsonl", fs::perms(0644));
  fs::permissions(box_.home() / "sessions", fs::perms(0755));

  // Only the seven folders and seven files are expected to change. The two links and their targets
  // are expected to stay as they are.
  const RunResult r = run({"setup", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  // Fourteen is the seven folders plus the seven files listed above. Neither link is counted.
  EXPECT_NE(r.out.find("Made 14 record files and folders under .velmor/.platform private (0600, "
                       "folders 0700)\n"),
            std::string::npos)
      << r.out;
  for (const std::string& folder : folders) EXPECT_EQ(mode(platform + folder), 0700u) << folder;
  for (const std::string& file : files) EXPECT_EQ(mode(platform + file), 0600u) << file;
  // Still 0644 here shows the chmod did not go through the ledger link to its target.
  EXPECT_EQ(mode("elsewhere.jsonl"), 0644u);
  EXPECT_EQ(fs::status(box_.home() / "sessions").permissions(), fs::perms(0755));
  // A repeat run finds nothing left to tighten, so its report has no such line at all.
  EXPECT_EQ(run({"setup", "--yes"}).out.find("record files and folders"), std::string::npos);
}

// The hooks run `velmor` by name; set-up ends with one warning when that is not this binary.
TEST_F(Setup, EndsWithAWarningWhenPathFindsNoVelmorOrAnotherOne) {
  // other holds a second, unrelated velmor script. It is made executable so a PATH search can pick
  // it.
  TempDir other;
  const fs::path elsewhere = other.write("bin/velmor", "#!/bin/sh\n");
  fs::permissions(elsewhere, fs::perms::owner_all);
  // Every case's PATH ends with these system folders, so only the first entry changes from case to
  // case.
  const std::string system_path = ":/usr/bin:/bin";
  struct Case {
    const char* name;
    std::string path;
    std::string last_line;  // "" when the set-up's own last line stays last
  };
  // In the "none" case the first PATH entry is a folder that is never created.
  const Case cases[] = {
      {"this binary on PATH", (box_.home() / "bin").string() + system_path, ""},
      {"none", (other.path() / "nothing").string() + system_path,
       "! velmor is not on PATH, so the git hooks and agent hook rows cannot run it: install it with bash "
       "scripts/install.sh in velmor's source"},
      {"another file", (other.path() / "bin").string() + system_path,
       "! velmor on PATH (" + elsewhere.string() + ") is another file than this one ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With --no-hooks, the last line on standard output is the fixed skip message, whatever PATH
    // holds.
    const RunResult r = run_binary({"setup", "--yes", "--no-hooks"}, {{"PATH", c.path}});
    ASSERT_EQ(r.status, 0) << all(r);
    // The report ends on standard output; a warning about PATH is the one diagnostic.
    EXPECT_NE(lines_of(r.out).back().find("Skipping hook installation (--no-hooks)"),
              std::string::npos)
        << r.out;
    // When this binary is the one found, nothing at all may go to standard error.
    if (c.last_line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      ASSERT_FALSE(lines_of(r.err).empty());
      // rfind with position 0 returns 0 only when the line starts with the given text. The
      // "another file" message is matched only up to its opening parenthesis, because this
      // program's path follows it.
      EXPECT_EQ(lines_of(r.err).back().rfind(c.last_line, 0), 0u) << r.err;
      // Adding the two phrasings counts PATH warnings of either kind, and exactly one may appear.
      EXPECT_EQ(count(r.err, "velmor on PATH") + count(r.err, "not on PATH"), 1u) << r.err;
    }
  }
}

// scripts/install.sh puts a binary (with its manual page and completions) where the hooks find it
// and says what a shell, and a login shell as Codex CLI starts one, still needs; run again with
// nothing to do, it says nothing.
TEST(InstallScript, InstallsWithoutRootAndSaysWhatThePathNeeds) {
  // The script is taken from the source tree, not from any installed copy.
  const fs::path script = velmor::testing::source_root() / "scripts" / "install.sh";
  ASSERT_TRUE(fs::exists(script)) << script;
  struct Case {
    const char* name;
    const char* profile;     // ~/.profile; nullptr for none
    bool on_path;            // ~/.local/bin on this shell's PATH
    std::vector<std::string> said;
  };
  const char* const kDocs = "Manual page (man velmor) and bash, zsh and fish completions installed";
  const Case cases[] = {
      {"nothing set up",
       nullptr,
       false,
       {"velmor installed at ", kDocs, "This shell does not find it yet: export PATH=",
        "Login shells (bash -lc, as Codex CLI runs commands) do not find it: add this line to "
        "~/.profile"}},
      {"both shells find it",
       "export PATH=\"$HOME/.local/bin:$PATH\"\n",
       true,
       {"velmor installed at ", kDocs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    if (c.profile != nullptr) dir.write("home/.profile", c.profile);
    // The "binary" is a two-line shell script. The install is judged by its bytes being copied
    // unchanged into ~/.local/bin.
    const fs::path binary = dir.write("velmor-built", "#!/bin/sh\necho built\n");
    velmor::testing::RunOptions options;
    // VELMOR_BIN_DIR, SHELL and both XDG folders are given as nullopt. Only HOME, and a PATH built
    // from the case, are set to values here.
    options.env = {{"HOME", home.string()},
                   {"VELMOR_BIN_DIR", std::nullopt},
                   {"SHELL", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"PATH", (c.on_path ? (home / ".local/bin").string() + ":" : std::string()) +
                                "/usr/bin:/bin"}};
    // The script is run with bash and given the built file's path as its one argument.
    const RunResult first = velmor::testing::run_program({"bash", script.string(), binary.string()}, options);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path installed = home / ".local/bin/velmor";
    EXPECT_EQ(dir.read("home/.local/bin/velmor"), dir.read("velmor-built"));
    EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none);
    for (const std::string& line : c.said) EXPECT_NE(first.err.find(line), std::string::npos) << first.err;
    // The login shell's advice takes two lines more.
    EXPECT_EQ(lines_of(first.err).size(), c.said.size() + (c.said.size() > 2 ? 2 : 0)) << first.err;
    EXPECT_TRUE(fs::exists(home / ".local/share/man/man1/velmor.1"));
    EXPECT_TRUE(fs::exists(home / ".local/share/bash-completion/completions/velmor"));
    // The second run uses the same HOME, PATH and binary, so the installed copy already matches.
    const RunResult again = velmor::testing::run_program({"bash", script.string(), binary.string()}, options);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err.find("installed at"), std::string::npos) << again.err;
    // Only the fully set-up case must be completely silent on a rerun. In the other case the PATH
    // advice may be given again.
    if (c.said.size() == 2) {
      EXPECT_EQ(again.err, "");
    }
  }
}

// Set-up hides no one's work: a folder of that name with a tracked file, or with an untracked
// one, keeps its entry out of .gitignore, and the one line says so.
TEST(SetupGitignore, LeavesOutWhatWouldHideWork) {
  // Each pass uses a fresh sandbox, one with agent/tool.py staged in git and one with it left
  // untracked.
  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    Sandbox box;
    box.write("agent/tool.py", "print(1)\n");
    if (tracked) box.git({"add", "agent/tool.py"});
    auto env = with_velmor_on_path(box);
    const RunResult r = call(box, {"setup", "--yes", "--no-hooks"}, "", env);
    ASSERT_EQ(r.status, 0) << r.out + r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(
        all.find(
            "Added to .gitignore: .velmor/.platform/, .velmor/changes/, .velmor/.loop-override, "
            "/velmor/, /.entire/, /.agents/, /skills-lock.json\n"),
        std::string::npos)
        << all;
    EXPECT_NE(
        all.find("Not added to .gitignore: /agent/ (it would hide files velmor did not create)\n"),
        std::string::npos)
        << all;
    // The whole line "agent/" must not appear in .gitignore, in either case.
    EXPECT_EQ(box.read(".gitignore").find("agent/\n"), std::string::npos);
    // A file added after setup must still show in git status, so no entry that setup wrote hides
    // the agent folder.
    box.write("agent/new.py", "x\n");
    const std::string status = box.git({"status", "--porcelain", "--untracked-files=all"});
    EXPECT_NE(status.find("agent/new.py"), std::string::npos) << status;
    // Only when the file was never staged must it still be listed as untracked.
    if (!tracked) {
      EXPECT_NE(status.find("?? agent/tool.py"), std::string::npos) << status;
    }
  }
}

// The commit attestation never enters history: set-up keeps it out through the repository's own
// exclude file, once, and leaves the .gitignore entries as they are.
TEST_F(Setup, KeepsTheAttestationOutOfGitWithoutAGitignoreLine) {
  // A first run on a fresh repository writes the exclude entry and reports it in this exact line.
  const RunResult first = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(first.status, 0) << all(first);
  EXPECT_NE(all(first).find("Added to .git/info/exclude: /.commit-attestation.yaml\n"),
            std::string::npos)
      << all(first);
  EXPECT_EQ(box_.read(".gitignore").find("commit-attestation"), std::string::npos);
  box_.write(".commit-attestation.yaml", "summary: s\n");
  // Staging everything with -A would pick up the attestation file if nothing excluded it. The
  // staged names must not include it.
  box_.git({"add", "-A"});
  EXPECT_EQ(box_.git({"diff", "--cached", "--name-only"}).find(".commit-attestation.yaml"),
            std::string::npos);

  // Saved so the second run can be shown to leave the exclude file byte for byte the same.
  const std::string exclude = box_.read(".git/info/exclude");
  const RunResult second = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(second.status, 0) << all(second);
  // A second run says nothing about the exclude file, because its entry is already there.
  EXPECT_EQ(all(second).find("info/exclude"), std::string::npos) << all(second);
  EXPECT_EQ(box_.read(".git/info/exclude"), exclude);
}

// Set-up asks first and writes after the answer. With no one to ask (no terminal, and nothing on
// standard input) it prints no menu: one line names --yes, status 1, and nothing is written, in
// the repository or in git's folder.
TEST_F(Setup, WithoutATerminalItNamesYesAndWritesNothing) {
  // Captured first, so the end of the test can show that the refused runs left git's exclude file
  // as it was.
  const std::string exclude = box_.read(".git/info/exclude");
  // Both commands run with standard input as an empty file and as closed, four runs in all. Each
  // must fail the same way, and init's message also names velmor setup.
  for (const bool closed : {false, true}) {
    for (const char* command : {"setup", "init"}) {
      SCOPED_TRACE(std::string(command) + (closed ? " < /dev/null" : " < empty file"));
      velmor::testing::RunOptions options = box_.run_options("", with_velmor_on_path(box_));
      // stdin_closed selects a closed standard input. Otherwise the run gets the empty input that
      // the options carry.
      options.stdin_closed = closed;
      const RunResult r = velmor::testing::call_velmor({command}, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, velmor::testing::error_line(
                           "velmor setup needs a terminal to ask which agents you use; run velmor "
                           "setup --yes to set up with the agents found here and the defaults"));
    }
  }
  // No repository file and no setup record inside .git may exist after the four runs.
  for (const char* made : {".velmor", "scripts", ".gitignore", ".git/velmor-setup-record.json"}) {
    EXPECT_FALSE(exists(made)) << made;
  }
  EXPECT_EQ(box_.read(".git/info/exclude"), exclude);
}

// On a terminal set-up asks which agents, then (Claude Code chosen) whether its model may call
// velmor's tools, and writes nothing before the last answer: Ctrl-C (status 130) or Ctrl-D
// (status 1) at either question leaves the repository, git's folder and HOME as they were.
TEST(SetupOnATerminal, AsksEveryQuestionBeforeItWritesAnything) {
  // Both questions are matched as exact substrings, and the permission one is only the tail of its
  // question.
  const std::string agents = "Which agents? (comma-separated numbers, or 'none' to skip) [1]: ";
  const std::string permission = "to permissions.allow in .claude/settings.json [Y/n]: ";
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // typed at each question in turn
    int status;
    std::optional<bool> allowed;  // after a whole set-up: whether the rule is there
  };
  // Each answer string is sent as typed: a bare newline takes the default, "\x03" is Ctrl-C and
  // "\x04" is Ctrl-D. Interrupt cases end with status 130, and end-of-input cases end with status
  // 1.
  const std::vector<Case> cases = {
      {"Ctrl-C at the agents", {"\x03"}, 130, std::nullopt},
      {"Ctrl-D at the agents", {"\x04"}, 1, std::nullopt},
      {"Ctrl-C at the permission", {"\n", "\x03"}, 130, std::nullopt},
      {"Ctrl-D at the permission", {"\n", "\x04"}, 1, std::nullopt},
      {"refused", {"\n", "n\n"}, 0, false},
      {"answered", {"1\n", "\n"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::create_directories(box.repo() / ".claude");
    // The binary given here is the one the live run starts below.
    const auto env = with_velmor_on_path(box, velmor::testing::velmor_binary());
    // Repository and HOME are both snapshotted, and compared again each time a question appears
    // and after every abort.
    const auto before = std::make_pair(state_below(box.repo()), state_below(box.home()));
    velmor::testing::LiveRun setup({velmor::testing::velmor_binary().string(), "setup"},
                                   box.run_options("", env), true);
    const std::vector<std::string> questions = {agents, permission};
    // Each answer is typed only once its question has appeared exactly once. The state check
    // therefore falls after the question and before the answer.
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      ASSERT_TRUE(setup.read_until([&](const std::string& out) {
        return count(out, questions[i]) == 1;
      })) << setup.out();
      EXPECT_EQ(std::make_pair(state_below(box.repo()), state_below(box.home())), before)
          << questions[i];
      setup.type(c.answers[i]);
    }
    ASSERT_EQ(setup.wait(), c.status) << setup.out() << setup.err();
    // Only the aborted cases leave allowed empty, so an empty value selects the abort checks.
    if (!c.allowed) {
      EXPECT_EQ(setup.err(), "Aborted!\n");
      EXPECT_EQ(std::make_pair(state_below(box.repo()), state_below(box.home())), before);
      continue;
    }
    // Even after a whole set-up, the permission question must have been asked exactly once.
    EXPECT_EQ(count(setup.out(), permission), 1u) << setup.out();
    const Json settings = Json::parse(box.read(".claude/settings.json"));
    // "refused" must leave no permissions key, and "answered" must add one.
    EXPECT_EQ(settings.contains("permissions"), *c.allowed) << settings.dump(2);
    EXPECT_NE(setup.out().find("MCP server: wrote .mcp.json"), std::string::npos) << setup.out();
  }
}

// A fresh fixture repository with an old-layout example file. The first init must remove it and
// say so exactly once, and a second init has nothing left to remove.
TEST_F(Setup, WorksInARepositoryWithoutCommitsAndRemovesTheObsoleteExample) {
  box_.write(".velmor/example-attestation.md", "old");
  const RunResult r = run({"init", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(count(all(r), "Removed obsolete .velmor/example-attestation.md"), 1U);
  EXPECT_FALSE(exists(".velmor/example-attestation.md"));
  EXPECT_EQ(all(run({"init", "--yes"})).find("Removed obsolete"), std::string::npos);
}

// A configuration that cannot be parsed makes setup exit with 1 and leaves the file exactly as
// written.
TEST_F(Setup, UnreadableConfigurationIsNeverOverwritten) {
  box_.write(".velmor/.platform/config.yaml", "agents: [unclosed\n");
  const RunResult r = run({"setup", "--yes", "--no-hooks"});
  // Status 1 is the failure, and the read below confirms the file's bytes were not replaced.
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_EQ(box_.read(".velmor/.platform/config.yaml"), "agents: [unclosed\n");
}

}  // namespace
