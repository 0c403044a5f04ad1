// `velmor loop watch` idle: its processor time and wake-ups over a few seconds in which nothing
// changes, against a `sleep` of the same seconds measured at the same time.
//
//   bench_loop_watch [SECONDS] [VELMOR]   (SECONDS defaults to 5; VELMOR to this build's binary)
//
// A temporary repository holds one change in flight; the watch runs without a terminal, its
// first line read before the idle time begins. Both processes are measured from the kernel's
// account of each of their threads (/proc/<pid>/task/*/schedstat: time on a processor in
// nanoseconds, and how many times it was given one). Targets: the watch's processor time at
// most 2 times the sleep's, each counted with 1 ms added (a ratio of two near-zero times), and
// at most 2 wake-ups more than the sleep's. A mark made afterwards must reach it as a new line:
// a watch that took no time because it no longer watched would pass otherwise. Exits 2 when a
// target is missed, 1 when the run itself fails.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

extern char** environ;

namespace {

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

namespace fs = std::filesystem;

struct Account {
  double cpu_ms = 0;
  long long slices = 0;
};

// What the kernel counted for every thread of `pid` so far.
Account account_of(pid_t pid) {
  Account total;
  std::error_code ec;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run_ns = 0;
    unsigned long long wait_ns = 0;
    long long slices = 0;
    if (in >> run_ns >> wait_ns >> slices) {
      total.cpu_ms += static_cast<double>(run_ns) / 1e6;
      total.slices += slices;
    }
  }
  return total;
}

// A child with standard output on `out_fd` (or /dev/null), the rest on /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int out_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads from `fd` until `lines` line ends came in all, or `seconds` passed; the count seen.
int read_lines(int fd, int lines, double seconds, std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto count = [&text] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
  while (count() < lines && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string velmor = argc > 2 ? argv[2] : VELMOR_BINARY;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_loop_watch [SECONDS] [VELMOR]\n");
    return 1;
  }
  const fs::path repo =
      fs::temp_directory_path() / ("velmor-bench-watch-" + std::to_string(::getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo);
  int status = 1;
  pid_t watch = -1;
  pid_t sleeper = -1;
  int pipe_fds[2] = {-1, -1};
  do {
    using velmor::bench::run_child;
    if (run_child({"git", "init", "-q"}, "/dev/null", repo.string()).wall < 0 ||
        run_child({velmor, "loop", "start", "feat-a"}, "/dev/null", repo.string()).wall < 0) {
      std::fprintf(stderr, "the repository could not be set up\n");
      break;
    }
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) break;
    watch = spawn({velmor, "loop", "watch"}, repo.string(), pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string said;
    if (watch < 0 || read_lines(pipe_fds[0], 1, 30, said) < 1) {
      std::fprintf(stderr, "loop watch did not start\n");
      break;
    }
    sleeper = spawn({"sleep", std::to_string(seconds + 5)}, "", -1);
    if (sleeper < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both settled

    const Account watch_before = account_of(watch);
    const Account sleep_before = account_of(sleeper);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Account watch_after = account_of(watch);
    const Account sleep_after = account_of(sleeper);
    const double watch_ms = watch_after.cpu_ms - watch_before.cpu_ms;
    const double sleep_ms = sleep_after.cpu_ms - sleep_before.cpu_ms;
    const long long watch_wakes = watch_after.slices - watch_before.slices;
    const long long sleep_wakes = sleep_after.slices - sleep_before.slices;

    // Still watching: a mark is a new line.
    const bool alive = run_child({velmor, "ledger", "mark", "tests-run", "--slug", "feat-a"},
                                 "/dev/null", repo.string())
                               .wall >= 0 &&
                       read_lines(pipe_fds[0], 2, 30, said) >= 2;

    const double ratio = (watch_ms + 1.0) / (sleep_ms + 1.0);
    std::printf("idle over %.1f s:\n", seconds);
    std::printf("  loop watch  %8.3f ms on a processor, %lld wake-ups\n", watch_ms, watch_wakes);
    std::printf("  sleep       %8.3f ms on a processor, %lld wake-ups\n", sleep_ms, sleep_wakes);
    std::printf("  ratio (time + 1 ms) %.2f (target <= 2), wake-ups %+lld (target <= +2)\n", ratio,
                watch_wakes - sleep_wakes);
    std::printf("  a mark afterwards: %s\n", alive ? "seen" : "NOT SEEN");
    if (!alive) break;
    status = ratio <= 2.0 && watch_wakes - sleep_wakes <= 2 ? 0 : 2;
  } while (false);

  for (pid_t pid : {watch, sleeper}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  fs::remove_all(repo);
  if (status == 2) std::printf("target missed\n");
  return status;
}
