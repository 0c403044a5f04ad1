// A command run as a child process and what it cost: wall time, CPU time (user and system,
// from wait4's resource usage of that child and the children it waited for) and its peak
// resident memory.
//
// The kernel gives a program it starts the peak resident memory of the process that started it
// (exec keeps the larger of the old and the new one), so a child of this process would show at
// least this process's own: the children are started by a runner instead, this same program
// executed again before it grows, which serves one request at a time over a pair of pipes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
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

namespace child_detail {

constexpr const char* kRunnerVariable = "VELMOR_BENCH_CHILD_RUNNER";
constexpr int kRequests = 3;  // the runner's descriptors
constexpr int kAnswers = 4;

// A request: argv, the environment, standard input, the folder and the highest exit status
// that counts as success, as strings each ended by a NUL.
inline void put(std::string& out, const std::string& s) {
  out += s;
  out += '\0';
}

// Moves `size` bytes through `io` (read or write), however many calls it takes.
template <typename Io, typename Byte>
bool transfer(Io io, int fd, Byte* p, std::size_t size) {
  while (size > 0) {
    const ssize_t n = io(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const void* data, std::size_t size) {
  return transfer(::write, fd, static_cast<const char*>(data), size);
}

inline bool read_all(int fd, void* data, std::size_t size) {
  return transfer(::read, fd, static_cast<char*>(data), size);
}

// Starts the request's command and waits for it.
inline ChildCost run_here(const std::vector<std::string>& argv, std::vector<std::string> env,
                          const std::string& stdin_file, const std::string& cwd, int max_status) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) {
    // posix_spawnp looks the program up on this process's PATH: the caller's.
    if (e.rfind("PATH=", 0) == 0) ::setenv("PATH", e.c_str() + 5, 1);
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  ChildCost cost;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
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

// In the runner (before main): serves requests until the program that started it is gone.
inline bool serve_if_runner() {
  if (std::getenv(kRunnerVariable) == nullptr) return false;
  for (;;) {
    std::uint64_t size = 0;
    if (!read_all(kRequests, &size, sizeof size)) ::_exit(0);
    std::string request(size, '\0');
    if (!read_all(kRequests, request.data(), size)) ::_exit(0);
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < request.size();) {
      const std::size_t end = request.find('\0', at);
      fields.push_back(request.substr(at, end - at));
      at = end + 1;
    }
    // argc, argv..., envc, env..., stdin, cwd, max_status
    std::size_t i = 0;
    const std::size_t argc = std::stoul(fields[i++]);
    const std::vector<std::string> argv(fields.begin() + 1, fields.begin() + 1 + argc);
    i += argc;
    const std::size_t envc = std::stoul(fields[i++]);
    std::vector<std::string> env(fields.begin() + static_cast<std::ptrdiff_t>(i),
                                 fields.begin() + static_cast<std::ptrdiff_t>(i + envc));
    i += envc;
    const ChildCost cost =
        run_here(argv, std::move(env), fields[i], fields[i + 1], std::stoi(fields[i + 2]));
    if (!write_all(kAnswers, &cost, sizeof cost)) ::_exit(0);
  }
}

inline const bool is_runner = serve_if_runner();

// The runner of this process, started on first use; its pipes' ends, or -1 when it cannot run.
struct Runner {
  int requests = -1;
  int answers = -1;
  std::mutex mutex;

  Runner() {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return;
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], kRequests);
    posix_spawn_file_actions_adddup2(&actions, from[1], kAnswers);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRunnerVariable) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    if (rc != 0) {
      ::close(to[1]);
      ::close(from[0]);
      return;
    }
    requests = to[1];
    answers = from[0];
  }
};

}  // namespace child_detail

// Runs `argv` (its program looked up on PATH) in the folder `cwd` (empty: this process's),
// with standard input from `stdin_file`, output and error to /dev/null, and this process's
// environment as it is now. A run that cannot start or exits above `max_status` has wall < 0.
inline ChildCost run_child(const std::vector<std::string>& argv,
                           const std::string& stdin_file = "/dev/null", const std::string& cwd = {},
                           int max_status = 0) {
  using namespace child_detail;
  static Runner runner;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (runner.requests < 0) {
    // No runner: started from here, its peak memory at least this process's.
    return run_here(argv, std::move(env), stdin_file, cwd, max_status);
  }
  std::string request;
  put(request, std::to_string(argv.size()));
  for (const std::string& a : argv) put(request, a);
  put(request, std::to_string(env.size()));
  for (const std::string& e : env) put(request, e);
  // The runner stays in the folder it started in.
  put(request, std::filesystem::absolute(stdin_file).string());
  put(request, cwd.empty() ? std::filesystem::current_path().string()
                           : std::filesystem::absolute(cwd).string());
  put(request, std::to_string(max_status));
  const std::uint64_t size = request.size();
  std::lock_guard<std::mutex> lock(runner.mutex);
  ChildCost cost;
  if (!write_all(runner.requests, &size, sizeof size) ||
      !write_all(runner.requests, request.data(), request.size()) ||
      !read_all(runner.answers, &cost, sizeof cost)) {
    return ChildCost{};
  }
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
