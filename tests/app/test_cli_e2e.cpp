// The velmor command line: version, help, usage errors and the registered groups. The cases
// run in process; the version runs the binary too, as end-to-end smoke.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/app/groups.hpp"
#include "velmor/base/text.hpp"
#include "velmor/build_info.hpp"
#include "velmor/version.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

using velmor::testing::RunOptions;
using velmor::testing::RunResult;

// Help pages follow the terminal width; off a terminal and without COLUMNS they use 80.
RunOptions plain_options() {
  RunOptions options;
  options.env["COLUMNS"] = std::nullopt;
  options.stdin_closed = true;
  return options;
}

RunResult velmor(const std::vector<std::string>& args) {
  return velmor::testing::call_velmor(args, plain_options());
}
RunResult velmor_by_binary(const std::vector<std::string>& args) {
  return velmor::testing::run_velmor(args, plain_options());
}

std::string usage_error(const std::string& usage, const std::string& path, const std::string& message) {
  return usage + "\nTry '" + path + " --help' for help.\n\nError: " + message + "\n";
}

// The shipped program (scripts/test.sh runs this against it too) is a Release build with OpenSSL
// linked in; this build's says its own type, and "built in" where it links OpenSSL in.
TEST(CliE2E, VersionPrintsThePackageVersionCommitBuildTypeAndOpenSSL) {
  const auto expect_version = [](const RunResult& r, const std::string& type,
                                 const std::string& built_in) {
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("velmor, version " + std::string(VERSION) + " \\(commit " +
                          velmor::build_info::commit() + ", " + type +
                          " build, OpenSSL [0-9]+\\.[0-9]+\\.[0-9]+" + built_in + "\\)\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
  };
  expect_version(velmor({"--version"}), VELMOR_EXPECTED_BUILD_TYPE, VELMOR_EXPECTED_OPENSSL);
  if (velmor::testing::testing_this_build()) {
    expect_version(velmor_by_binary({"--version"}), VELMOR_EXPECTED_BUILD_TYPE,
                   VELMOR_EXPECTED_OPENSSL);
  } else {
    expect_version(velmor_by_binary({"--version"}), "Release", " built in");
  }
  // A checkout names its commit (abbreviated hash, maybe after a tag, maybe "-dirty").
  if (std::filesystem::exists(velmor::testing::source_root() / ".git")) {
    EXPECT_TRUE(
        std::regex_search(velmor::build_info::commit(), std::regex("(^|-g)[0-9a-f]{12}(-dirty)?$")))
        << velmor::build_info::commit();
  }
}

// A file grown past the size limit fails its write instead of killing velmor half-way: every
// command ignores SIGXFSZ from its start, not only those that settle a change first.
TEST(CliE2E, AFileSizeLimitFailsAWriteAndKillsNoCommand) {
  velmor::testing::TempDir dir;
  const RunResult r = velmor::testing::run_program(
      {"sh", "-c", "ulimit -f 0; exec \"$0\" completion bash > \"$1\"",
       velmor::testing::velmor_binary().string(), (dir.path() / "completion").string()},
      plain_options());
  EXPECT_LT(r.status, 128) << r.err;
}

TEST(CliE2E, HelpListsOptionsAndEveryRegisteredGroup) {
  const RunResult r = velmor({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string head =
      "Usage: velmor [OPTIONS] COMMAND [ARGS]...\n"
      "\n"
      "  Velmor keeps coding agents in step with your project: its architecture\n"
      "  state, rules, change loop and process ledger.\n"
      "\n"
      "Options:\n"
      "  --version   Show the version and exit.\n"
      "  -h, --help  Show this message and exit.\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);

  const std::string rest = r.out.substr(std::min(head.size(), r.out.size()));
  if (registered_groups().empty()) {
    EXPECT_EQ(rest, "");
  } else {
    EXPECT_EQ(rest.rfind("\nCommands:\n", 0), 0u) << rest;
  }
  for (const GroupEntry& group : registered_groups()) {
    EXPECT_NE(rest.find("\n  " + std::string(group.name) + " "), std::string::npos) << group.name;
  }
}

TEST(CliE2E, BareVelmorAndDashHPrintTheHelp) {
  const RunResult bare = velmor({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, velmor({"--help"}).out);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"ledger", "mark", "-h"}}) {
    std::vector<std::string> long_form = args;
    long_form.back() = "--help";
    const RunResult short_form = velmor(args);
    EXPECT_EQ(short_form.status, 0) << short_form.err;
    EXPECT_EQ(short_form.out, velmor(long_form).out);
  }
}

TEST(CliE2E, UsageErrorsAreThreeLinesOnStandardErrorWithStatus2) {
  const std::string top = "Usage: velmor [OPTIONS] COMMAND [ARGS]...";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "No such option: --bogus."},
      {{"bogus"}, "No such command 'bogus'."},
      {{"--version=1"}, "Option '--version' does not take a value."},
      {{"-x"}, "No such option: -x."},
      // A word that is one of the root's options means that option, not a command like it.
      {{"version"}, "No such command 'version'. Did you mean --version?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = velmor(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_error(top, "velmor", c.message));
  }
}

TEST(CliE2E, EveryRegisteredGroupHasItsOwnHelpAndUsageErrors) {
  for (const GroupEntry& group : registered_groups()) {
    const std::string name(group.name);
    SCOPED_TRACE(name);
    const RunResult help = velmor({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: velmor " + name + " [OPTIONS] COMMAND [ARGS]...\n", 0), 0u) << help.out;

    const RunResult bad = velmor({name, "no-such-command"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, usage_error("Usage: velmor " + name + " [OPTIONS] COMMAND [ARGS]...", "velmor " + name,
                                   "No such command 'no-such-command'."));
  }
}

// `velmor help <command>` is `velmor <command> --help`, as git and gh have it, at any depth.
TEST(CliE2E, HelpNamesACommandAsHelpAfterItDoes) {
  const std::vector<std::vector<std::string>> commands = {
      {}, {"ledger"}, {"ledger", "mark"}, {"setup", "auth"}, {"help"}};
  for (const std::vector<std::string>& words : commands) {
    std::vector<std::string> asked = {"help"};
    asked.insert(asked.end(), words.begin(), words.end());
    std::vector<std::string> after = words;
    after.emplace_back("--help");
    const RunResult r = velmor(asked);
    SCOPED_TRACE(base::join(asked, " "));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, velmor(after).out);
  }
  const RunResult unknown = velmor({"help", "ledger", "bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("Error: No such command 'bogus'."), std::string::npos) << unknown.err;
}

// What velmor writes into a repository never set up (records, the pending attestation) stays out
// of `git add -A`: each place a command makes gets a line in the repository's own exclude file,
// shared by its worktrees. A user's own files beside them stay visible, and a repository whose
// .gitignore already ignores a place gets no line.
TEST(CliE2E, WhatACommandWritesStaysOutOfGitAddAll) {
  velmor::testing::Sandbox box;
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.git({"commit", "-qm", "a"});
  box.write(".velmor/rules.md", "mine\n");
  const std::string exclude = box.read(".git/info/exclude");
  ASSERT_EQ(box.run({"ledger", "mark", "tests-run"}).status, 0);
  box.git({"add", "-A"});
  EXPECT_EQ(box.git({"status", "--porcelain"}), "A  .velmor/rules.md\n");
  EXPECT_EQ(box.read(".git/info/exclude"), exclude + "/.velmor/.platform/\n");

  box.write("b.txt", "b\n");
  box.git({"add", "b.txt"});
  ASSERT_EQ(box.run({"attest", "--summary", "Add b", "--type", "docs", "--no-change"}).status, 0);
  ASSERT_TRUE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  box.git({"add", "-A"});
  EXPECT_EQ(box.git({"status", "--porcelain"}), "A  .velmor/rules.md\nA  b.txt\n");
  EXPECT_EQ(box.read(".git/info/exclude"),
            exclude + "/.velmor/.platform/\n/.commit-attestation.yaml\n");

  // A linked worktree keeps its records in the main checkout, and shares its exclude file.
  velmor::testing::Sandbox trees;
  trees.write("a.txt", "a\n");
  trees.git({"add", "a.txt"});
  trees.git({"commit", "-qm", "a"});
  trees.git({"worktree", "add", "-q", "../tree"});
  velmor::testing::RunOptions there = trees.run_options();
  there.cwd = trees.repo().parent_path() / "tree";
  ASSERT_EQ(velmor::testing::run_velmor({"loop", "start", "feat-a"}, there).status, 0);
  ASSERT_TRUE(fs::exists(trees.repo() / ".velmor" / ".platform" / "loop" / "feat-a.yaml"));
  for (const fs::path& checkout : {trees.repo(), there.cwd}) {
    trees.git({"-C", checkout.string(), "add", "-A"});
    EXPECT_EQ(trees.git({"-C", checkout.string(), "status", "--porcelain"}), "") << checkout;
  }
  EXPECT_EQ(trees.read(".git/info/exclude"), exclude + "/.velmor/.platform/\n");

  // Ignored already by the repository's own lines: nothing is added.
  velmor::testing::Sandbox ignoring;
  ignoring.write(".gitignore", ".velmor/.platform/\n");
  const std::string untouched = ignoring.read(".git/info/exclude");
  ASSERT_EQ(ignoring.run({"ledger", "mark", "tests-run"}).status, 0);
  EXPECT_EQ(ignoring.read(".git/info/exclude"), untouched);
}

}  // namespace
}  // namespace velmor::app
