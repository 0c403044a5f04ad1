/*
 * Exercises the process helpers. spawn_process runs an argv with optional input, working folder,
 * environment changes, time limit, output callbacks and stop test, and reports whether it started,
 * how it ended and what it wrote. run_process goes through a runner that a ScopedProcessRunner
 * replaces for as long as it lives. start_in_background, env_value and find_program are checked
 * separately. Local helpers run scripts through sh -c, read a pid that a script wrote to a file,
 * and poll /proc until a leftover process has ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "support/harness.hpp"
#include "velmor/base/process.hpp"

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

// Overwrites any argv already in the request, so callers set only the other fields; the script
// runs with the request's folder, environment and limits.
ProcessResult run_sh(const std::string& script, ProcessRequest request = {}) {
  request.argv = {"sh", "-c", script};
  return spawn_process(request);
}

// Reads the first number from a pid file that a test script wrote; a missing or empty file leaves
// 0, which callers reject with ASSERT_GT before using it.
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// True once `pid` is gone or a zombie (its parent may be a process that never reaps).
bool ends(pid_t pid) {
  // Tries 500 times with 10 ms sleeps, about five seconds, then gives up and returns false.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone has no /proc entry, so a stat file that cannot be read counts as
    // ended.
    if (!std::getline(stat, line)) return true;
    // The state letter comes after the command name in parentheses, and that name may itself hold
    // ')' or spaces, so the last ')' is found and the letter two places after it is read; for "123
    // (sleep) Z ...", ')' is at 10 and 'Z' at 12.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
    bool ok;
  };
  // A shell killed by a signal reports exit_code as the negated signal number along with signal
  // itself, e.g. -SIGTERM with SIGTERM; only exit 0 makes ok() true, and exit 255 must come back
  // as a plain exit code.
  const Case cases[] = {
      {"exit 0", 0, 0, true},
      {"exit 3", 3, 0, false},
      {"exit 255", 255, 0, false},
      {"kill -TERM $$", -SIGTERM, SIGTERM, false},
      {"kill -KILL $$", -SIGKILL, SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = run_sh(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.ok(), c.ok);
  }
}

TEST(RunProcess, SeparatesOutputAndErrorAsBytes) {
  // printf writes a NUL and a CR LF, so the expected string is built with an explicit length of 5:
  // output must come back byte for byte, not cut at the NUL or with line ends changed.
  ProcessResult r = run_sh("printf 'a\\000b\\r\\n'; printf 'oops' >&2");
  EXPECT_EQ(r.out, std::string("a\0b\r\n", 5));
  EXPECT_EQ(r.err, "oops");
}

TEST(RunProcess, MissingProgramIsNotStartedRatherThanFailed) {
  testing::TempDir dir;
  auto not_executable = dir.write("script", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    int error;
  };
  // A bare name is looked up on PATH and an absolute path is used as given; both missing give
  // ENOENT, and an existing file without execute permission gives EACCES. Each one is reported as
  // not started, with start_errno and a message, and not as a run that exited.
  const Case cases[] = {
      {"velmor-no-such-program", ENOENT},
      {(dir.path() / "absent").string(), ENOENT},
      {not_executable.string(), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessRequest request;
    request.argv = {c.program};
    ProcessResult r = spawn_process(request);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_errno, c.error);
    EXPECT_FALSE(r.start_error.empty());
    EXPECT_FALSE(r.ok());
  }
  // By contrast, false does start and exits 1: a program that runs and fails counts as started and
  // has an exit code.
  ProcessRequest failing;
  failing.argv = {"false"};
  ProcessResult r = spawn_process(failing);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(RunProcess, MissingWorkingDirectoryIsNotStarted) {
  ProcessRequest request;
  request.argv = {"true"};
  // A working folder that does not exist also prevents the start, with ENOENT in start_errno.
  request.cwd = "/nonexistent/velmor/folder";
  ProcessResult r = spawn_process(request);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_errno, ENOENT);
}

TEST(RunProcess, PipesStandardInput) {
  // Larger than any pipe buffer both ways: writing and reading must interleave.
  std::string big(3 * 1024 * 1024, 'x');
  // The 3 MiB input has a newline every 4099 bytes, so it is many lines rather than one.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  // Cases: input holding a NUL, empty input, the large input, and no input at all; cat must echo
  // each exactly, and nullopt gives empty output, as value_or("") expects.
  const std::optional<std::string> cases[] = {std::string("line\0two\n", 9), std::string(),
                                              big, std::nullopt};
  for (const auto& input : cases) {
    SCOPED_TRACE(input ? input->size() : 0);
    ProcessRequest request;
    request.argv = {"cat"};
    request.stdin_data = input;
    ProcessResult r = spawn_process(request);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, input.value_or(""));
  }
}

TEST(RunProcess, ChildThatStopsReadingEarlyDoesNotHurtUs) {
  ProcessRequest request;
  // head reads one byte and exits, leaving most of the 4 MiB input unwritten; the run must still
  // end ok with the shell's output, and the writer must not fail or end this process when the
  // pipe's reader goes away.
  request.argv = {"sh", "-c", "head -c 1 >/dev/null; echo done"};
  request.stdin_data = std::string(4 * 1024 * 1024, 'y');
  ProcessResult r = spawn_process(request);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  ::setenv("VELMOR_TEST_REMOVED", "outer", 1);
  ProcessRequest request;
  request.cwd = dir.path();
  // An entry with a value sets the variable in the child; an entry with nullopt removes it even
  // though this process has it set, and ${VAR-unset} prints unset only when the variable is
  // absent.
  request.env = {{"VELMOR_TEST_SET", "set value"}, {"VELMOR_TEST_REMOVED", std::nullopt}};
  ProcessResult r = run_sh("pwd; printf '%s|%s' \"$VELMOR_TEST_SET\" \"${VELMOR_TEST_REMOVED-unset}\"",
                           request);
  ::unsetenv("VELMOR_TEST_REMOVED");
  // pwd prints the working folder and a newline, then printf prints the two values joined by |.
  EXPECT_EQ(r.out, dir.path().string() + "\nset value|unset");
}

TEST(RunProcess, LooksProgramUpOnTheChildsPath) {
  testing::TempDir dir;
  auto tool = dir.write("bin/velmor-test-tool", "#!/bin/sh\necho found \"$@\"\n");
  ::chmod(tool.c_str(), 0755);
  ProcessRequest request;
  request.argv = {"velmor-test-tool", "a b"};
  // PATH is changed only in the child's environment, so the tool can be found only if the lookup
  // uses the child's PATH and not this process's.
  request.env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
  ProcessResult r = spawn_process(request);
  EXPECT_TRUE(r.ok()) << r.start_error;
  EXPECT_EQ(r.out, "found a b\n");
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
  // The grandchild holds the output pipe open as well; both must die at the time-out.
  testing::TempDir dir;
  // The script starts a background sleep, records its pid, prints started, then sleeps in the
  // foreground; after 300 ms the run must report timed_out with SIGKILL and keep the output
  // already written, and ends() must see that the background sleep ended too.
  auto pid_file = dir.path() / "grandchild";
  ProcessRequest request;
  request.timeout = 300ms;
  ProcessResult r = run_sh("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; sleep 60",
                           request);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends(grandchild));
}

TEST(RunProcess, ChildExitReturnsThoughAnOrphanKeepsThePipe) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "orphan";
  // The background sleep inherits the output pipe and keeps it open after the shell exits; the
  // call must still return once the shell exits, with its output. The orphan is killed afterwards
  // so it does not stay for 60 seconds.
  ProcessResult r = run_sh("sleep 60 & echo $! > '" + pid_file.string() + "'; echo hi");
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "hi\n");
  pid_t orphan = read_pid(pid_file);
  ASSERT_GT(orphan, 0);
  ::kill(orphan, SIGKILL);
}

TEST(RunProcess, StreamsOutputToCallback) {
  std::string seen;
  int pieces = 0;
  ProcessRequest request;
  // With on_out set, standard output goes to the callback in pieces and r.out stays empty; all
  // 300000 NUL bytes must arrive in order.
  request.on_out = [&](std::string_view piece) {
    seen.append(piece);
    ++pieces;
  };
  ProcessResult r = run_sh("head -c 300000 /dev/zero", request);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(seen, std::string(300000, '\0'));
  EXPECT_GT(pieces, 0);
}

TEST(RunProcess, StopEndsTheChildOnceTheCallerHasEnough) {
  std::string seen;
  ProcessRequest request;
  request.on_out = [&](std::string_view piece) { seen.append(piece); };
  // Once stop returns true, here after ready has been seen, the child is killed with SIGKILL and
  // the result is marked stopped and not timed_out; exec makes the sleep replace the shell, so the
  // killed process is the sleeper itself.
  request.stop = [&] { return seen.find("ready") != std::string::npos; };
  ProcessResult r = run_sh("echo ready; exec sleep 60", request);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(seen, "ready\n");
}

TEST(RunProcess, DiscardedStreamsStayEmpty) {
  ProcessRequest request;
  // Discarded streams are not kept, so both strings stay empty even though the script writes to
  // each.
  request.out_mode = StreamMode::discard;
  request.err_mode = StreamMode::discard;
  ProcessResult r = run_sh("echo out; echo err >&2", request);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, TestsCanSwapTheRunner) {
  std::vector<std::string> seen;
  {
    // While fake is alive, run_process passes requests to this lambda and starts no program; the
    // lambda records the argv it received.
    ScopedProcessRunner fake([&](const ProcessRequest& request) {
      seen = request.argv;
      ProcessResult r;
      r.started = true;
      r.exit_code = 0;
      r.out = "scripted";
      return r;
    });
    ProcessRequest request;
    request.argv = {"git", "diff", "--staged"};
    EXPECT_EQ(run_process(request).out, "scripted");
  }
  // Once the scope has closed the real runner is back, so printf actually runs.
  EXPECT_EQ(seen, (std::vector<std::string>{"git", "diff", "--staged"}));
  ProcessRequest request;
  request.argv = {"sh", "-c", "printf real"};
  EXPECT_EQ(run_process(request).out, "real");
}

// The program starts in the folder given, reading nothing, and the call returns while it still
// waits for what the test does after it.
TEST(StartInBackground, ReturnsWhileTheProgramRunsOn) {
  testing::TempDir dir;
  // The script waits for a file named go in its folder, so the call must return before the program
  // can continue; cat copies the program's standard input into input, and writing where.tmp and
  // then renaming it means where only appears once it is complete.
  ASSERT_TRUE(
      start_in_background({"/bin/sh", "-c",
                           "while [ ! -e go ]; do sleep 0.01; done; cat > input; pwd > where.tmp; "
                           "mv where.tmp where"},
                          dir.path()));
  dir.write("go", "");
  const std::filesystem::path where = dir.path() / "where";
  // Waits up to 6000 times 10 ms, one minute, for the program to finish.
  for (int i = 0; i < 6000 && !std::filesystem::exists(where); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(where));
  std::ifstream in(where);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(std::filesystem::path(line), std::filesystem::canonical(dir.path()));
  // An empty input file shows that the program's standard input gave nothing.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "input"), 0u);
  // An empty argv cannot start, so the call returns false.
  EXPECT_FALSE(start_in_background({}, dir.path()));
}

TEST(EnvValue, SetAndNotEmpty) {
  ::setenv("VELMOR_TEST_ENV_VALUE", "x", 1);
  // env_value treats a variable set to the empty string the same as an unset one: both give
  // nullopt.
  EXPECT_EQ(env_value("VELMOR_TEST_ENV_VALUE"), "x");
  ::setenv("VELMOR_TEST_ENV_VALUE", "", 1);
  EXPECT_EQ(env_value("VELMOR_TEST_ENV_VALUE"), std::nullopt);
  ::unsetenv("VELMOR_TEST_ENV_VALUE");
  EXPECT_EQ(env_value("VELMOR_TEST_ENV_VALUE"), std::nullopt);
}

TEST(FindProgram, SearchesEachFolderInTurn) {
  testing::TempDir dir;
  auto first = dir.write("one/tool", "");
  auto second = dir.write("two/tool", "");
  ::chmod(second.c_str(), 0755);  // the first is not executable and is passed over
  // The folder list is separated by colons, like PATH.
  const std::string path_list = (dir.path() / "one").string() + ":" + (dir.path() / "two").string();
  EXPECT_EQ(find_program("tool", path_list), second.string());
  EXPECT_EQ(find_program("absent", path_list), std::nullopt);
  // A name containing a slash is returned as given, without searching the list; an empty name
  // finds nothing.
  EXPECT_EQ(find_program("./rel/tool", path_list), "./rel/tool");
  EXPECT_EQ(find_program("", path_list), std::nullopt);
}

}  // namespace
}  // namespace velmor::base
