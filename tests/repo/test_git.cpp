#include "velmor/repo/git.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"

namespace velmor::repo {
namespace {

using base::ProcessRequest;
using base::ProcessResult;
using testing::ScopedCwd;
using ScopedEnv = testing::EnvGuard;

ProcessResult ran() {
  ProcessResult result;
  result.started = true;
  result.exit_code = 0;
  return result;
}

// The runner keeps what git prints up to its limit, whether it arrives in pieces or (from a
// swapped-in runner) whole, and says when it dropped the rest.
TEST(RunGit, KeepsOutputUpToTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // streamed; one piece with `whole` is handed back whole
    bool whole;
    std::size_t limit;
    std::string kept;
    bool cut;
  };
  const Case cases[] = {
      {"under the limit", {"ab", "c"}, false, 4, "abc", false},
      {"exactly the limit", {"ab", "cd"}, false, 4, "abcd", false},
      {"a piece across the limit", {"ab", "cdef", "gh"}, false, 4, "abcd", true},
      {"handed back whole", {"abcdef"}, true, 4, "abcd", true},
      {"nothing printed", {}, false, 4, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ProcessRequest> seen;
    base::ScopedProcessRunner runner([&](const ProcessRequest& request) {
      seen.push_back(request);
      ProcessResult result = ran();
      if (c.whole) {
        result.out = c.pieces.at(0);
      } else {
        for (const std::string& piece : c.pieces) request.on_out(piece);
      }
      return result;
    });
    const GitResult result = run_git({.args = {"log", "-z"},
                                      .cwd = "/repo",
                                      .timeout = std::chrono::seconds(3),
                                      .limit = c.limit});
    EXPECT_EQ(result.out, c.kept);
    EXPECT_EQ(result.cut, c.cut);
    EXPECT_TRUE(result.ok());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].argv,
              (std::vector<std::string>{"git", "-c", "core.quotepath=off", "log", "-z"}));
    EXPECT_EQ(seen[0].cwd, "/repo");
    EXPECT_EQ(seen[0].timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(seen[0].err_mode, base::StreamMode::discard);
  }
}

// With real git: names come back as their bytes, and what git says on standard error never
// reaches the data.
TEST(RunGit, RealGitRawNamesNoErrorText) {
  testing::Sandbox sandbox;
  ScopedEnv env;
  env.set("HOME", sandbox.home().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  sandbox.write("caf\xc3\xa9.txt", "x\n");
  sandbox.git({"add", "-A"});
  const GitResult listed =
      run_git({.args = {"diff", "--cached", "--name-only"}, .cwd = sandbox.repo()});
  EXPECT_TRUE(listed.ok());
  EXPECT_EQ(listed.out, "caf\xc3\xa9.txt\n");
  const GitResult missing = run_git({.args = {"show", "HEAD:nothing"}, .cwd = sandbox.repo()});
  EXPECT_TRUE(missing.started);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

// The staged-diff hash is of the diff a user's own git prints: the runner's raw names must not
// leak into it, or a name outside ASCII would make it differ from the command users are given.
TEST(RunGit, HashAgreesWithTheGivenCommandForNonAsciiNames) {
  testing::Sandbox sandbox;
  ScopedEnv env;
  env.set("HOME", sandbox.home().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  sandbox.write("caf\xc3\xa9.txt", "x\n");
  sandbox.git({"add", "-A"});
  ScopedCwd cwd(sandbox.repo());
  ProcessRequest request;
  request.argv = {"sh", "-c", std::string(STAGED_DIFF_HASH_COMMAND)};
  const ProcessResult typed = base::run_process(request);
  EXPECT_EQ(typed.out, get_staged_diff_hash() + "\n") << typed.err;
}

// A question's answer, git's answer that there is none, and a git that could not answer are three
// outcomes: a failure is never read as "none".
TEST(AskGit, TellsAFailedGitFromANegativeAnswer) {
  struct Case {
    const char* what;
    ProcessResult result;
    std::optional<std::string> value;
    std::string failure;
  };
  const auto exited = [](int status, std::string out, std::string err) {
    ProcessResult result = ran();
    result.exit_code = status;
    result.out = std::move(out);
    result.err = std::move(err);
    return result;
  };
  ProcessResult killed = exited(-9, "", "");
  killed.signal = 9;
  ProcessResult late = exited(-9, "", "");
  late.timed_out = true;
  ProcessResult absent;
  absent.start_error = "No such file or directory";
  const Case cases[] = {
      {"an answer", exited(0, "abc\n", ""), "abc", ""},
      {"no such revision", exited(1, "", ""), std::nullopt, ""},
      {"a fatal error", exited(128, "", "fatal: bad object\nmore\n"), std::nullopt,
       "git rev-parse failed (exit status 128): fatal: bad object"},
      {"killed", killed, std::nullopt, "git rev-parse was killed by signal 9"},
      {"out of time", late, std::nullopt, "git rev-parse ran out of time"},
      {"not started", absent, std::nullopt, "cannot run git: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ScopedProcessRunner runner([&](const ProcessRequest& request) {
      EXPECT_EQ(request.err_mode, base::StreamMode::capture);
      return c.result;
    });
    const GitAnswer answer = ask_git({.args = {"rev-parse", "-q", "--verify", "x"}}, {1});
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(answer.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(answer.checked(), c.value);
    } else {
      EXPECT_THROW(answer.checked(), GitFailedError);
    }
  }
}

}  // namespace
}  // namespace velmor::repo
