/*
 * Checks the test harness itself: TempDir's files and clean-up, how run_program reports status and
 * output, and the Sandbox's repository, environment and choice of binary. Tests that touch the
 * process environment set variables directly or through EnvGuard and undo them before the checks
 * that depend on it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, WritesReadsAndRemovesEverything) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    // The content holds a NUL byte, so write and read must treat the data as bytes, not as C
    // strings.
    auto file = dir.write("a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(file, dir.path() / "a/b/c.txt");
    EXPECT_EQ(dir.read("a/b/c.txt"), std::string("x\0y", 3));
    ::chmod((dir.path() / "a").c_str(), 0500);  // a test may leave a folder read-only
  }
  // The folder is gone once the TempDir ends, even with a read-only subfolder inside it.
  EXPECT_FALSE(fs::exists(kept));
}

TEST(RunProgram, StatusOutputAndInput) {
  struct Case {
    std::vector<std::string> argv;
    std::string stdin_data;
    int status;
    std::string out;
  };
  // Expected results: exit 4 gives 4 with only the piped input as output, since "err" goes to
  // standard error; SIGTERM gives 128+15; a missing program gives 127.
  const Case cases[] = {
      {{"sh", "-c", "cat; echo err >&2; exit 4"}, "in", 4, "in"},
      {{"sh", "-c", "kill -TERM $$"}, "", 128 + 15, ""},
      {{"velmor-no-such-program"}, "", 127, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    RunOptions options;
    options.stdin_data = c.stdin_data;
    RunResult r = run_program(c.argv, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(r.timed_out);
  }
  RunOptions closed;
  closed.stdin_closed = true;
  // With standard input closed, cat reads end of file at once and prints nothing.
  EXPECT_EQ(run_program({"cat"}, closed).out, "");
}

TEST(Sandbox, RepositoryWithItsOwnIdentityAndHome) {
  ::setenv("GIT_AUTHOR_NAME", "Outer Name", 1);
  Sandbox box;
  EXPECT_TRUE(fs::is_directory(box.repo() / ".git"));
  // There is no .gitconfig in the sandbox home, yet git reports the test identity, so that
  // identity is set somewhere other than the home file.
  EXPECT_FALSE(fs::exists(box.home() / ".gitconfig"));
  EXPECT_EQ(box.git({"config", "user.name"}), "Test User\n");
  EXPECT_EQ(box.git({"config", "user.email"}), "test@example.com\n");
  EXPECT_EQ(box.git({"config", "commit.gpgsign"}), "false\n");
  EXPECT_EQ(box.git({"var", "GIT_AUTHOR_IDENT"}).rfind("Test User <test@example.com> ", 0), 0u);
  ::unsetenv("GIT_AUTHOR_NAME");
  box.write("f.txt", "content\n");
  box.git({"add", "f.txt"});
  box.git({"commit", "-q", "-m", "first"});
  EXPECT_EQ(box.git({"log", "--format=%an|%s"}), "Test User|first\n");
  EXPECT_EQ(box.read("f.txt"), "content\n");
}

TEST(Sandbox, RunGivesACleanEnvironment) {
  Sandbox box;
  RunResult r;
  {
    // A shell in place of velmor shows what the binary would see. The guard puts back the
    // VELMOR_BINARY a run against another program set.
    EnvGuard outer;
    // With VELMOR_BINARY set to a shell, the sandbox runs sh with the given arguments in place of
    // velmor.
    outer.set("VELMOR_BINARY", "/bin/sh");
    outer.set("VELMOR_API_KEY", "outer-key");
    outer.set("NO_COLOR", "1");
    outer.set("CLAUDECODE", "1");
    r = box.run({"-c", "pwd; cat; env | sort"}, "from stdin\n", {{"VELMOR_AGENT", "codex"}});
  }
  EXPECT_EQ(r.status, 0);
  // The output starts with the working folder, which is the repository, followed by the piped
  // input.
  EXPECT_EQ(r.out.rfind(box.repo().string() + "\nfrom stdin\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nHOME=" + box.home().string() + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nTERM=dumb\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nVELMOR_AGENT=codex\n"), std::string::npos);
  // Putting a newline before each name matches whole lines only, so a name found as the tail of
  // another variable does not count.
  for (const char* absent : {"VELMOR_API_KEY=", "VELMOR_BINARY=", "NO_COLOR=", "CLAUDECODE="}) {
    EXPECT_EQ(r.out.find(std::string("\n") + absent), std::string::npos) << absent;
  }
}

// The end-to-end tests also run against another program (scripts/test.sh: the shipped one); only
// this build's own has the test build's kill points.
TEST(Sandbox, TellsWhetherTheProgramUnderTestIsThisBuilds) {
  // With VELMOR_BINARY unset the built binary is used, so this counts as this build.
  EnvGuard env("VELMOR_BINARY", std::nullopt);
  const fs::path own = velmor_binary();
  EXPECT_TRUE(testing_this_build());
  env.set("VELMOR_BINARY", own.string());
  EXPECT_TRUE(testing_this_build());
  TempDir dir;
  // Another name for the same file is the same program.
  fs::create_symlink(own, dir.path() / "velmor");
  env.set("VELMOR_BINARY", (dir.path() / "velmor").string());
  EXPECT_TRUE(testing_this_build());
  // An empty file elsewhere is a different program.
  env.set("VELMOR_BINARY", dir.write("other", "").string());
  EXPECT_FALSE(testing_this_build());
}

TEST(Sandbox, RunsTheBuiltBinary) {
  // The path is checked before it is used, so a missing build fails here.
  ASSERT_FALSE(velmor_binary().empty());
  EXPECT_TRUE(fs::exists(velmor_binary()));
  Sandbox box;
  RunResult r = box.run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("velmor, version ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace velmor::testing
