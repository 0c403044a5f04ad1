// A command run as a child process and what it cost: wall time, CPU time (user and system,
// from wait4's resource usage of that child alone) and its peak resident memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace velmor::bench {

struct ChildCost {
  double wall = -1;    // seconds; negative when the run failed
  double cpu = 0;      // seconds, user + system
  double rss_mib = 0;  // peak resident set
};

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs `argv` (its program looked up on PATH) in the folder `cwd` (empty: this process's),
// with standard input from `stdin_file`, output and error to /dev/null. A run that cannot
// start or exits above `max_status` has wall < 0.
inline ChildCost run_child(const std::vector<std::string>& argv,
                           const std::string& stdin_file = "/dev/null", const std::string& cwd = {},
                           int max_status = 0) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  ChildCost cost;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return cost;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return cost;
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) > max_status) return cost;
  cost.wall = std::chrono::duration<double>(end - start).count();
  cost.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  cost.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
  return cost;
}

// One command's costs over the runs of a benchmark.
struct Costs {
  std::vector<double> wall;  // microseconds
  std::vector<double> cpu;   // microseconds
  double rss_mib = 0;        // the largest peak seen

  // Adds one run; false when it failed.
  bool add(const ChildCost& cost) {
    if (cost.wall < 0) return false;
    wall.push_back(cost.wall * 1e6);
    cpu.push_back(cost.cpu * 1e6);
    rss_mib = std::max(rss_mib, cost.rss_mib);
    return true;
  }
};

}  // namespace velmor::bench
