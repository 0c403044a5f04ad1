// `velmor setup`, `init` and the setup group end to end in a temporary repository with a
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

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The program that runs the commands: this test program when they run in process.
fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

// The environment of a run with the program under test on PATH as `velmor`, as the hooks need
// it; set-up warns when PATH finds another file.
std::map<std::string, std::optional<std::string>> with_velmor_on_path(
    const Sandbox& box, const fs::path& program = this_program()) {
  const fs::path bin = box.home() / "bin";
  if (!fs::exists(fs::symlink_status(bin / "velmor"))) {
    fs::create_directories(bin);
    fs::create_symlink(program, bin / "velmor");
  }
  return {{"NO_COLOR", "1"}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
}

class Setup : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const std::string& input = "",
                std::map<std::string, std::optional<std::string>> env = {}) const {
    env.merge(with_velmor_on_path(box_));
    return call(box_, args, input, env);
  }
  // The same with the binary on PATH: a test runs either this or `run`, not both.
  RunResult run_binary(std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env) const {
    env.merge(with_velmor_on_path(box_, velmor::testing::velmor_binary()));
    return box_.run(args, "", env);
  }
  // Standard output and error together, in the order each wrote them.
  static std::string all(const RunResult& r) { return r.out + r.err; }

  Json local_config() const {
    const auto load = velmor::base::load_yaml(box_.read(".velmor/.platform/config.yaml"));
    return load.value;
  }
  std::string hook(const std::string& name) const { return box_.read(".git/hooks/" + name); }
  // The doctor's row of the check `id`, from its JSON record.
  Json doctor_row(const std::string& id) const {
    const Json doctor = Json::parse(run({"setup", "doctor", "--json"}).out);
    for (const Json& row : doctor["data"]["checks"]) {
      if (row["id"] == id) return row;
    }
    return Json();
  }
  bool exists(const std::string& rel) const { return fs::exists(box_.repo() / rel); }

  Sandbox box_;
};

TEST_F(Setup, YesTwiceSaysWhatItLeftAsItWas) {
  fs::create_directories(box_.repo() / ".claude");
  const RunResult first = run({"setup", "--yes"});
  ASSERT_EQ(first.status, 0) << all(first);
  const std::string created =
      "Created .velmor/.platform/example-attestation.yaml\n"
      "✓ Created scripts/velmor-attestation-check.sh\n"
      "✓ Created scripts/velmor-post-commit-upload.sh\n";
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
  EXPECT_EQ(all(first).find("not installed"), std::string::npos);
  EXPECT_EQ(local_config()["agents"], Json::array({"claude-code"}));
  EXPECT_TRUE(fs::status(box_.repo() / "scripts/velmor-attestation-check.sh").permissions() >= fs::perms::owner_exec);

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
  EXPECT_EQ(all(second).find("updated"), std::string::npos) << all(second);

  // What did change is said as such.
  box_.write("scripts/velmor-post-commit-upload.sh", "#!/bin/sh\n");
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
  EXPECT_NE(fs::status(box_.repo() / ".git/hooks/pre-commit").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(box_.read(".gitignore"), gitignore);
  EXPECT_EQ(box_.read(".claude/settings.json"), settings);
  EXPECT_EQ(hook("pre-commit"), pre_commit);
  EXPECT_EQ(count(settings, "velmorPhase"), 9U);
  EXPECT_EQ(count(settings, "\"velmor loop gate --agent claude-code\""), 1U);
}

// Every file below the repository (git's own files but its hooks left out) with its bytes.
std::map<std::string, std::string> snapshot(const Sandbox& box) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(box.repo()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), box.repo()).generic_string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = box.read(rel);
  }
  for (const char* hook : {"pre-commit", "post-commit", "pre-merge-commit"})
    files[std::string(".git/hooks/") + hook] = box.read(std::string(".git/hooks/") + hook);
  return files;
}

TEST(SetupTwice, ASecondRunChangesNoFileWhateverTheAgentsFolder) {
  struct Case {
    const char* folder;  // "" for none: every agent is taken
    std::vector<std::string> agents;
    const char* hook_file;  // "" when the agent has no hook file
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
    SCOPED_TRACE(*c.folder ? c.folder : "no folder");
    Sandbox box;
    if (*c.folder) fs::create_directories(box.repo() / c.folder);
    const RunResult first = call(box, {"setup", "--yes"}, "", {{"NO_COLOR", "1"}});
    ASSERT_EQ(first.status, 0) << first.out + first.err;
    const std::string hook_line = std::string(c.hook_file) + " (" + std::to_string(c.rows) + " velmor rows)\n";
    if (*c.hook_file) {
      EXPECT_NE(first.out.find("Agent hooks: wrote " + hook_line), std::string::npos) << first.out;
    }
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
    EXPECT_EQ(snapshot(box), before);
    const auto config = velmor::base::load_yaml(box.read(".velmor/.platform/config.yaml")).value;
    EXPECT_EQ(config["agents"], Json(c.agents));

    // A teammate's clone has the committed files and no .velmor/: the same agents are found.
    fs::remove_all(box.repo() / ".velmor");
    ASSERT_EQ(call(box, {"setup", "--yes"}, "", {{"NO_COLOR", "1"}}).status, 0);
    const auto found = velmor::base::load_yaml(box.read(".velmor/.platform/config.yaml")).value;
    EXPECT_EQ(found["agents"], Json(c.agents));
  }
}

// Run again after an upgrade, set-up makes the records an earlier version left readable by others
// the user's alone, as they are written now; a link among them or in a record folder's place is
// not followed, and what it cannot change fails nothing.
TEST_F(Setup, MakesTheRecordsAnEarlierVersionLeftOpenPrivate) {
  const std::string platform = ".velmor/.platform/";
  const std::vector<std::string> files = {
      "ledger/kk.jsonl",          "ledger/kk.jsonl.lock",  "loop/kk.yaml",      "loop/.active-x",
      "sealed/kk/1/ledger.jsonl", "attestations/abc.yaml", "commits/judge.lock"};
  for (const std::string& file : files) box_.write(platform + file, "x\n");
  box_.write("elsewhere.jsonl", "x\n");
  fs::create_symlink(box_.repo() / "elsewhere.jsonl", box_.repo() / platform / "ledger/out.jsonl");
  fs::create_directories(box_.home() / "sessions");
  fs::create_directory_symlink(box_.home() / "sessions", box_.repo() / platform / "sessions");
  const auto mode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((box_.repo() / rel).c_str(), &st), 0) << rel;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  const std::vector<std::string> folders = {"ledger",      "loop",    "sealed",      "sealed/kk",
                                            "sealed/kk/1", "commits", "attestations"};
  for (const std::string& folder : folders)
    fs::permissions(box_.repo() / platform / folder, fs::perms(0755));
  for (const std::string& file : files)
    fs::permissions(box_.repo() / platform / file, fs::perms(0644));
  fs::permissions(box_.repo() / "elsewhere.jsonl", fs::perms(0644));
  fs::permissions(box_.home() / "sessions", fs::perms(0755));

  const RunResult r = run({"setup", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("Made 14 record files and folders under .velmor/.platform private (0600, "
                       "folders 0700)\n"),
            std::string::npos)
      << r.out;
  for (const std::string& folder : folders) EXPECT_EQ(mode(platform + folder), 0700u) << folder;
  for (const std::string& file : files) EXPECT_EQ(mode(platform + file), 0600u) << file;
  EXPECT_EQ(mode("elsewhere.jsonl"), 0644u);
  EXPECT_EQ(fs::status(box_.home() / "sessions").permissions(), fs::perms(0755));
  EXPECT_EQ(run({"setup", "--yes"}).out.find("record files and folders"), std::string::npos);
}

// In a file or a pipe the doctor's table fits 80 columns, drawn in ASCII where the terminal
// cannot draw boxes (TERM=dumb here), with no absolute path; --json gives its rows in the
// envelope, and only --strict turns a failed row into a failed run.
TEST_F(Setup, DoctorFitsAFileAndTellsProgramsAndStrictRuns) {
  fs::create_directories(box_.repo() / ".claude");
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  const RunResult table = run({"setup", "doctor"});
  ASSERT_EQ(table.status, 0) << all(table);
  for (const std::string& line : lines_of(table.out)) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    })) << line;
  }
  EXPECT_EQ(table.out.find(box_.repo().string()), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(box_.home().string()), std::string::npos) << table.out;

  struct Case {
    std::vector<std::string> options;
    int status;
    bool json;
  };
  const Case cases[] = {{{}, 0, false},
                        {{"--strict"}, 1, false},
                        {{"--json"}, 0, true},
                        {{"--json", "--strict"}, 1, true}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"setup", "doctor"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(args.size() > 2 ? args[2] : "plain");
    const RunResult r = run(args);
    EXPECT_EQ(r.status, c.status) << all(r);  // the rules cache fails here
    if (!c.json) continue;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const std::optional<Json> envelope = velmor::base::parse_json(r.out);
    ASSERT_TRUE(envelope) << r.out;
    EXPECT_EQ((*envelope)["v"], 1);
    const Json& data = (*envelope)["data"];
    EXPECT_EQ(data["failed"], true);
    ASSERT_EQ(data["checks"].size(), 8u) << r.out;
    EXPECT_EQ(data["checks"][0]["check"], "git config");
    EXPECT_EQ(data["checks"][3]["status"], "fail");
    EXPECT_TRUE(data["checks"][3]["fix"].is_string());
  }
}

TEST_F(Setup, DoctorPassesAfterSetupButForTheRulesCacheAndFailsWithoutAHook) {
  fs::create_directories(box_.repo() / ".claude");
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  const RunResult doctor = run({"setup", "doctor"});
  ASSERT_EQ(doctor.status, 0) << all(doctor);
  std::map<std::string, std::string> status;
  for (const std::string& line : lines_of(doctor.out)) {
    for (const char* label : {"git config", "git hooks", "project config", "rules cache",
                              "agent hooks", "velmor home"}) {
      if (line.find(label) != std::string::npos) {
        status[label] = line.find("PASS") != std::string::npos ? "PASS"
                        : line.find("FAIL") != std::string::npos ? "FAIL"
                                                                 : "WARN";
      }
    }
  }
  const std::map<std::string, std::string> expected = {
      {"git config", "PASS"},  {"git hooks", "PASS"},   {"project config", "PASS"},
      {"rules cache", "FAIL"}, {"agent hooks", "PASS"}, {"velmor home", "PASS"}};
  EXPECT_EQ(status, expected) << doctor.out;

  fs::remove(box_.repo() / ".git/hooks/post-commit");
  const RunResult after = run({"setup", "doctor"}, "", {{"COLUMNS", "400"}});
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.out.find("post-commit hook missing"), std::string::npos) << after.out;
  bool hooks_fail = false;
  for (const std::string& line : lines_of(after.out)) {
    if (line.find("git hooks") != std::string::npos && line.find("FAIL") != std::string::npos) hooks_fail = true;
  }
  EXPECT_TRUE(hooks_fail) << after.out;

  // `setup hooks` mends it.
  ASSERT_EQ(run({"setup", "hooks"}).status, 0);
  for (const std::string& line : lines_of(run({"setup", "doctor"}).out)) {
    if (line.find("git hooks") != std::string::npos) {
      EXPECT_EQ(line.find("FAIL"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(exists(".git/hooks/post-commit"));
}

// The hooks run `velmor` by name; set-up ends with one warning when that is not this binary.
TEST_F(Setup, EndsWithAWarningWhenPathFindsNoVelmorOrAnotherOne) {
  TempDir other;
  const fs::path elsewhere = other.write("bin/velmor", "#!/bin/sh\n");
  fs::permissions(elsewhere, fs::perms::owner_all);
  const std::string system_path = ":/usr/bin:/bin";
  struct Case {
    const char* name;
    std::string path;
    std::string last_line;  // "" when the set-up's own last line stays last
  };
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
    const RunResult r = run_binary({"setup", "--yes", "--no-hooks"}, {{"PATH", c.path}});
    ASSERT_EQ(r.status, 0) << all(r);
    // The report ends on standard output; a warning about PATH is the one diagnostic.
    EXPECT_NE(lines_of(r.out).back().find("Skipping hook installation (--no-hooks)"),
              std::string::npos)
        << r.out;
    if (c.last_line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      ASSERT_FALSE(lines_of(r.err).empty());
      EXPECT_EQ(lines_of(r.err).back().rfind(c.last_line, 0), 0u) << r.err;
      EXPECT_EQ(count(r.err, "velmor on PATH") + count(r.err, "not on PATH"), 1u) << r.err;
    }
  }
}

// scripts/install.sh puts a binary (with its manual page and completions) where the hooks find it
// and says what a shell, and a login shell as Codex CLI starts one, still needs; run again with
// nothing to do, it says nothing.
TEST(InstallScript, InstallsWithoutRootAndSaysWhatThePathNeeds) {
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
    const fs::path binary = dir.write("velmor-built", "#!/bin/sh\necho built\n");
    velmor::testing::RunOptions options;
    options.env = {{"HOME", home.string()},
                   {"VELMOR_BIN_DIR", std::nullopt},
                   {"SHELL", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"PATH", (c.on_path ? (home / ".local/bin").string() + ":" : std::string()) +
                                "/usr/bin:/bin"}};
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
    const RunResult again = velmor::testing::run_program({"bash", script.string(), binary.string()}, options);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err.find("installed at"), std::string::npos) << again.err;
    if (c.said.size() == 2) {
      EXPECT_EQ(again.err, "");
    }
  }
}

TEST_F(Setup, DoctorInLocalModeNamesTheWaysToRulesAndPassesLocalRules) {
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  const RunResult doctor = run({"setup", "doctor"}, "", {{"COLUMNS", "400"}});
  EXPECT_NE(
      doctor.out.find(
          "set local_rules_path in .velmor/.platform/config.yaml, or velmor auth login and velmor "
          "setup project <id>, then velmor state bootstrap"),
      std::string::npos)
      << doctor.out;

  // As the README shows it: the documents `rules show` prints are the rules the doctor sees.
  box_.write("docs/rules.md", "# Rules\n\n- Handlers validate request input before use.\n");
  box_.write(".velmor/.platform/config.yaml",
             box_.read(".velmor/.platform/config.yaml") + "local_rules_path: docs/rules.md\n");
  ASSERT_NE(run({"rules", "show"}).out.find("Handlers validate request input"), std::string::npos);
  const RunResult after = run({"setup", "doctor"}, "", {{"COLUMNS", "400"}});
  bool passes = false;
  for (const std::string& line : lines_of(after.out)) {
    if (line.find("rules cache") != std::string::npos)
      passes = line.find("PASS") != std::string::npos;
  }
  EXPECT_TRUE(passes) << after.out;
  EXPECT_NE(after.out.find("local rules: docs/rules.md"), std::string::npos) << after.out;
}

// Set-up hides no one's work: a folder of that name with a tracked file, or with an untracked
// one, keeps its entry out of .gitignore, and the one line says so.
TEST(SetupGitignore, LeavesOutWhatWouldHideWork) {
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
    EXPECT_EQ(box.read(".gitignore").find("agent/\n"), std::string::npos);
    box.write("agent/new.py", "x\n");
    const std::string status = box.git({"status", "--porcelain", "--untracked-files=all"});
    EXPECT_NE(status.find("agent/new.py"), std::string::npos) << status;
    if (!tracked) {
      EXPECT_NE(status.find("?? agent/tool.py"), std::string::npos) << status;
    }
  }
}

// The commit attestation never enters history: set-up keeps it out through the repository's own
// exclude file, once, and leaves the .gitignore entries as they are.
TEST_F(Setup, KeepsTheAttestationOutOfGitWithoutAGitignoreLine) {
  const RunResult first = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(first.status, 0) << all(first);
  EXPECT_NE(all(first).find("Added to .git/info/exclude: /.commit-attestation.yaml\n"),
            std::string::npos)
      << all(first);
  EXPECT_EQ(box_.read(".gitignore").find("commit-attestation"), std::string::npos);
  box_.write(".commit-attestation.yaml", "summary: s\n");
  box_.git({"add", "-A"});
  EXPECT_EQ(box_.git({"diff", "--cached", "--name-only"}).find(".commit-attestation.yaml"),
            std::string::npos);

  const std::string exclude = box_.read(".git/info/exclude");
  const RunResult second = run({"setup", "--yes", "--no-hooks"});
  ASSERT_EQ(second.status, 0) << all(second);
  EXPECT_EQ(all(second).find("info/exclude"), std::string::npos) << all(second);
  EXPECT_EQ(box_.read(".git/info/exclude"), exclude);
}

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
  EXPECT_NE(all(hooks).find("✓ Pre-commit hook: added to the existing .git/hooks/pre-commit"), std::string::npos)
      << all(hooks);
  EXPECT_NE(all(hooks).find("Post-commit hook: .git/hooks/post-commit is not a shell script"), std::string::npos);
  const std::string pre = hook("pre-commit");
  EXPECT_EQ(pre.rfind("#!/bin/bash\necho foreign-check\n", 0), 0U) << pre;
  // Our lines come before the final exit, which would otherwise skip them.
  EXPECT_LT(pre.find("# >>> velmor pre-commit hook >>>"), pre.find("exit 0\n"));
  EXPECT_EQ(hook("post-commit"), "#!/usr/bin/env python3\nprint('mine')\n");

  const RunResult again = run({"setup", "hooks"});
  EXPECT_NE(all(again).find("Pre-commit hook: .git/hooks/pre-commit unchanged"), std::string::npos)
      << all(again);
  EXPECT_EQ(count(hook("pre-commit"), "velmor-attestation-check.sh"), 2U);  // the guard and the call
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
  EXPECT_NE(all(r).find("Pre-commit hook: .git/hooks/pre-commit is a symbolic link"), std::string::npos) << all(r);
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
  EXPECT_EQ(start[1]["hooks"][0]["command"], "velmor loop status --brief --from-hook --agent claude-code");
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
  EXPECT_NE(all(r).find("Agent hooks: updated .claude/settings.json (9 velmor rows; 2 own rows of yours kept)\n"),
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
    EXPECT_NE(all(r).find("Agent hooks not installed: .claude/settings.json"), std::string::npos) << all(r);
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
      {"1,1\n", Json::array({"claude-code", "claude-code"}), "Agent registered: Claude Code → CLAUDE.md"},
      {"4,1\n", Json::array({"codex", "claude-code"}), "Agent registered: Codex/OpenAI → AGENTS.md"},
      {"\n", Json::array({"claude-code", "cursor"}), "Agent registered: Cursor → .cursor/rules/velmor.mdc"},
      {" NoNe \n", std::nullopt, "No agents selected — you can add them later in .velmor/.platform/config.yaml"},
      {"none,2\n", Json::array({"gemini-cli"}), "Agent registered: Gemini CLI → GEMINI.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    box_.write(".velmor/.platform/config.yaml", "agents:\n- opencode\n");
    // Guidance an earlier case seeded would count as detection.
    for (const char* seeded : {"AGENTS.md", "GEMINI.md"}) fs::remove(box_.repo() / seeded);
    const RunResult r = run({"setup", "--no-hooks"}, c.input);
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_NE(all(r).find("  1. Claude Code (detected)  →  CLAUDE.md"), std::string::npos) << all(r);
    EXPECT_NE(all(r).find("  2. Gemini CLI  →  GEMINI.md"), std::string::npos);
    EXPECT_NE(all(r).find("Which agents? (comma-separated numbers, or 'none' to skip) [1,3]: "), std::string::npos);
    EXPECT_NE(all(r).find(c.line), std::string::npos) << all(r);
    EXPECT_EQ(local_config()["agents"], c.agents.value_or(Json::array({"opencode"})));
  }
  // Ctrl-D at the prompt ends the set-up; the configuration is untouched.
  box_.write(".velmor/.platform/config.yaml", "agents:\n- opencode\n");
  const RunResult eof = run({"setup", "--no-hooks"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_NE(eof.err.find("Aborted!"), std::string::npos);
  EXPECT_EQ(local_config()["agents"], Json::array({"opencode"}));
}

// Set-up asks first and writes after the answer: without one (no terminal, Ctrl-D) it ends
// with nothing written, in the repository or in git's folder. The menu says what the answer does.
TEST_F(Setup, AsksBeforeItWritesAnything) {
  const std::string exclude = box_.read(".git/info/exclude");
  const RunResult r = run({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("Select which coding agents you use \u2014 velmor writes its guidance "
                       "into the file shown for each.\n"),
            std::string::npos)
      << r.out;
  for (const char* made : {".velmor", "scripts", ".gitignore", ".git/velmor-setup-record.json"}) {
    EXPECT_FALSE(exists(made)) << made;
  }
  EXPECT_EQ(box_.read(".git/info/exclude"), exclude);
}

// Every entry below `root`, git's folder included: its kind and mode, and a file's bytes or a
// link's target.
std::map<std::string, std::string> state_below(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      what += std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries[fs::relative(it->path(), root).generic_string()] = std::move(what);
  }
  return entries;
}

// On a terminal set-up asks which agents, then (Claude Code chosen) whether its model may call
// velmor's tools, and writes nothing before the last answer: Ctrl-C (status 130) or Ctrl-D
// (status 1) at either question leaves the repository, git's folder and HOME as they were.
TEST(SetupOnATerminal, AsksEveryQuestionBeforeItWritesAnything) {
  const std::string agents = "Which agents? (comma-separated numbers, or 'none' to skip) [1]: ";
  const std::string permission = "to permissions.allow in .claude/settings.json [Y/n]: ";
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // typed at each question in turn
    int status;
    std::optional<bool> allowed;  // after a whole set-up: whether the rule is there
  };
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
    const auto env = with_velmor_on_path(box, velmor::testing::velmor_binary());
    const auto before = std::make_pair(state_below(box.repo()), state_below(box.home()));
    velmor::testing::LiveRun setup({velmor::testing::velmor_binary().string(), "setup"},
                                   box.run_options("", env), true);
    const std::vector<std::string> questions = {agents, permission};
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      ASSERT_TRUE(setup.read_until([&](const std::string& out) {
        return count(out, questions[i]) == 1;
      })) << setup.out();
      EXPECT_EQ(std::make_pair(state_below(box.repo()), state_below(box.home())), before)
          << questions[i];
      setup.type(c.answers[i]);
    }
    ASSERT_EQ(setup.wait(), c.status) << setup.out() << setup.err();
    if (!c.allowed) {
      EXPECT_EQ(setup.err(), "Aborted!\n");
      EXPECT_EQ(std::make_pair(state_below(box.repo()), state_below(box.home())), before);
      continue;
    }
    EXPECT_EQ(count(setup.out(), permission), 1u) << setup.out();
    const Json settings = Json::parse(box.read(".claude/settings.json"));
    EXPECT_EQ(settings.contains("permissions"), *c.allowed) << settings.dump(2);
    EXPECT_NE(setup.out().find("MCP server: wrote .mcp.json"), std::string::npos) << setup.out();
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

TEST_F(Setup, WorksInARepositoryWithoutCommitsAndRemovesTheObsoleteExample) {
  box_.write(".velmor/example-attestation.md", "old");
  const RunResult r = run({"init", "--yes"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(count(all(r), "Removed obsolete .velmor/example-attestation.md"), 1U);
  EXPECT_FALSE(exists(".velmor/example-attestation.md"));
  EXPECT_EQ(all(run({"init", "--yes"})).find("Removed obsolete"), std::string::npos);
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

TEST_F(Setup, UnreadableConfigurationIsNeverOverwritten) {
  box_.write(".velmor/.platform/config.yaml", "agents: [unclosed\n");
  const RunResult r = run({"setup", "--yes", "--no-hooks"});
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_EQ(box_.read(".velmor/.platform/config.yaml"), "agents: [unclosed\n");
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

// ---- setup project / setup auth -----------------------------------------------------------------

class SetupPlatform : public Setup {
 protected:
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> key = "sk-test") const {
    return platform_env(fake_, certs_, key);
  }
  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
};

TEST_F(SetupPlatform, ProjectLinksTheRepository) {
  box_.write(".velmor/.platform/config.yaml", "agents:\n- cursor\napi_key_env: MY_KEY\n");
  const RunResult r = run({"setup", "project", "42"}, "", env());
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("Updated .velmor/.platform/config.yaml"), std::string::npos);
  const Json local = local_config();
  EXPECT_EQ(local["project_id"], 42);
  EXPECT_EQ(local["api_url"], fake_.url());
  EXPECT_EQ(local["api_key_env"], "MY_KEY");
  EXPECT_EQ(local["agents"], Json::array({"cursor"}));
  const Json global = velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value;
  EXPECT_EQ(global["projects"][box_.repo().string()], "42");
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
    const RunResult r = run(args, "", env(c.key));
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_NE(all(r).find(c.said), std::string::npos) << all(r);
    const Json local = local_config();
    EXPECT_EQ(
        local.contains("project_id") ? std::optional<Json>(local["project_id"]) : std::nullopt,
        c.project_id);
    EXPECT_EQ(local["agents"], Json::array({"cursor"}));
    const Json global =
        exists("../home/.velmor/config.yaml")
            ? velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value
            : Json::object();
    EXPECT_EQ(global.contains("projects") && global["projects"].contains(box_.repo().string()),
              c.project_id.has_value());
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SetupPlatform, AuthStoresAndVerifiesTheKeyWithoutPrintingIt) {
  fake_.require_api_key("sk-new");
  fake_.on("GET", "/api/agent/auth/verify", Reply::json(200, Json::object()));
  const RunResult r = run({"setup", "auth", "sk-new"}, "", env(std::nullopt));
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("API key verified."), std::string::npos) << all(r);
  EXPECT_EQ(all(r).find("sk-new"), std::string::npos);
  const fs::path file = box_.home() / ".velmor" / "config.yaml";
  EXPECT_EQ(velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value["api_key"], "sk-new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(fake_.requests().size(), 1U);
  EXPECT_EQ(fake_.requests()[0].header("x-api-key"), "sk-new");

  const RunResult rejected = run({"setup", "auth", "sk-wrong"}, "", env(std::nullopt));
  EXPECT_EQ(rejected.status, 0);
  EXPECT_NE(all(rejected).find("Saved the key, but verification failed: HTTP 401: Invalid API key"), std::string::npos)
      << all(rejected);
}

// The key on standard input (--with-token) stays out of the shell's history and the process
// list; "-", an empty key and both forms at once are refused, and the stored key stays.
TEST_F(SetupPlatform, AuthReadsTheKeyFromStandardInput) {
  fake_.require_api_key("sk-piped");
  fake_.on("GET", "/api/agent/auth/verify", Reply::json(200, Json::object()));
  const RunResult piped = run({"setup", "auth", "--with-token"}, "  sk-piped\n", env(std::nullopt));
  ASSERT_EQ(piped.status, 0) << all(piped);
  EXPECT_NE(all(piped).find("API key verified."), std::string::npos) << all(piped);
  EXPECT_EQ(all(piped).find("sk-piped"), std::string::npos) << all(piped);
  const auto stored = [&] {
    return velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value["api_key"];
  };
  EXPECT_EQ(stored(), "sk-piped");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"-"}, "", "KEY must not be \"-\": to give the key on standard input, use --with-token."},
      {{"--with-token"}, "-\n", "KEY must not be \"-\""},
      {{"  "}, "", "KEY must not be empty."},
      {{"--with-token"}, " \n\n", "No key on standard input."},
      {{"--with-token", "sk-other"}, "sk-piped\n", "Cannot use --with-token with KEY."},
      {{}, "sk-piped\n", "Missing argument 'KEY'. Or give the key on standard input"},
      // Only a bounded first line is read, and a key is printable ASCII without blanks.
      {{"--with-token"},
       "sk-bad" + std::string(5000, 'k') + "\n",
       "The key on standard input is longer than 4096 bytes"},
      {{"--with-token"}, "sk-bad" + std::string(8 << 20, '\xff'), "longer than 4096 bytes"},
      {{"--with-token"}, std::string("sk-bad\0x\n", 9), "not printable ASCII"},
      {{"--with-token"}, "sk-bad\x1b[31mx\n", "a control character"},
      {{"--with-token"}, "sk-bad\xc3\xa9\n", "not printable ASCII"},
      {{"--with-token"}, "sk-bad key\n", "a space"},
      {{"sk-bad\tkey"}, "", "a space"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"setup", "auth"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args, c.input, env(std::nullopt));
    SCOPED_TRACE(velmor::base::join(args, " ").substr(0, 80));
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(all(r).find("sk-bad"), std::string::npos) << all(r);
    EXPECT_EQ(stored(), "sk-piped");
  }
  EXPECT_EQ(fake_.requests().size(), 1U);
  // What follows the first line is not read; a CR LF line end is a line end.
  ASSERT_EQ(
      run({"setup", "auth", "--with-token"}, "sk-next\r\nsk-other\n", env(std::nullopt)).status, 0);
  EXPECT_EQ(stored(), "sk-next");
}

}  // namespace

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
