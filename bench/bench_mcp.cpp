// velmor's MCP server as an agent runs it, against `velmor --version` measured in the same run:
//   - its start: `velmor mcp serve` launched until its answer to `initialize` is read;
//   - one `tools/call` of `get_context` for two files, answered by a running server over the
//     300-rule cache of bench_hooks with a map and a state of 300 elements (the first call,
//     which reads the cache, shown apart);
//   - its memory over 10,000 calls: the server's peak resident memory, read from /proc.
//
//   bench_mcp [RUNS] [CALLS] [VELMOR]   (RUNS defaults to 200, CALLS to 10000; VELMOR to the
//                                        binary of this build)
//
// Targets: the median start at most 1.2x `velmor --version`, the median call at most 2x of it,
// and a peak resident memory under 64 MiB. Exits 2 when one is missed.

#include <fcntl.h>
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
#include <vector>

#include "bench_child.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

using velmor::bench::median;
using velmor::bench::run_child;

constexpr int kRules = 300;
constexpr double kStartTarget = 1.2;
constexpr double kCallTarget = 2.0;
constexpr double kMemoryTargetMiB = 64;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string element(int i) { return "architecture.component-" + std::to_string(i); }
std::string file_of(int i, int j) {
  return "src/part" + std::to_string(i) + "/file" + std::to_string(j) + ".py";
}

// The rules of bench_hooks, each scoped to one element of the map.
void generate(const fs::path& repo) {
  std::string rules = "constraints:\n";
  for (int i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    rules += "  rule-" + n + ":\n";
    rules += "    description: Rule number " + n +
             " keeps the codebase within its agreed architecture.\n";
    rules +=
        "    defaultSeverity: warning\n    status: active\n    appliesAt: [pre_commit, "
        "session_start]\n";
    rules += "    enforcement: warn\n    commandPattern: 'git\\s+push\\s+.*--force-" + n + "\\b'\n";
    rules += "    scope: [" + element(i) + "]\n";
  }
  std::string map = "metadata: {version: 1}\n";
  std::string state = "metadata: {version: 3}\narchitecture:\n";
  for (int i = 0; i < kRules; ++i) {
    map += element(i) + ":\n";
    for (int j = 0; j < 3; ++j) {
      map += "  - {file: " + file_of(i, j) + ", methods: [handle, validate], role: handler}\n";
    }
    state += "  component-" + std::to_string(i) + ":\n    description: Part " + std::to_string(i) +
             "\n    facts: [Validates request input before use, Writes audit records]\n";
  }
  const fs::path platform = repo / ".velmor/.platform";
  write(platform / "ruzizorezed.yaml", rules);
  write(platform / "zozidazez.yaml", map);
  write(platform / "velmorstate.yaml", state);
  write(repo / ".gitignore", ".velmor/\n");
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

// A server kept running, spoken to over two pipes.
class Server {
 public:
  Server(const std::string& velmor, const fs::path& repo) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    std::vector<std::string> argv = {velmor, "mcp", "serve", "--agent", "claude-code"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_ >= 0) ::close(from_);
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends one line and reads the answer's line; empty when the server is gone.
  std::string ask(const std::string& line) {
    const std::string sent = line + "\n";
    if (::write(to_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return {};
    while (true) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      char buffer[65536];
      const ssize_t got = ::read(from_, buffer, sizeof buffer);
      if (got <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// The peak resident memory of a process, in MiB (VmHWM); negative when unknown.
double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  const std::string velmor = argc > 3 ? argv[3] : VELMOR_BINARY;
  const fs::path repo =
      fs::temp_directory_path() / ("velmor-bench-mcp-" + std::to_string(::getpid()));
  generate(repo);
  if (velmor::bench::spawn_seconds({"git", "-C", repo.string(), "init", "-q"}) < 0) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }

  // Starts: `--version`, and a server from its launch to its answer to `initialize` (what an
  // agent waits for), take turns.
  std::vector<double> version_times;
  std::vector<double> start_times;
  for (int i = 0; i < runs; ++i) {
    const double version = run_child({velmor, "--version"}, "/dev/null", repo.string()).wall;
    const auto launched = std::chrono::steady_clock::now();
    Server started(velmor, repo);
    const bool answered =
        started.ok() && started.ask(kInitialize).find("\"result\"") != std::string::npos;
    const double start = micros_since(launched);
    if (version < 0 || !answered) {
      std::fprintf(stderr, "velmor did not run\n");
      return 1;
    }
    version_times.push_back(version * 1e6);
    start_times.push_back(start);
  }

  Server server(velmor, repo);
  if (!server.ok() || server.ask(kInitialize).find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string request_head = R"({"jsonrpc":"2.0","id":)";
  const std::string request_tail =
      R"(,"method":"tools/call","params":{"name":"get_context","arguments":{"files":[")" +
      file_of(7, 1) + R"(",")" + file_of(250, 2) + R"("]}}})";
  std::vector<double> call_times;
  double first_call = 0;
  for (int i = 1; i <= calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = server.ask(request_head + std::to_string(i) + request_tail);
    const double took = micros_since(start);
    if (answer.find("\"isError\":false") == std::string::npos ||
        answer.find("rule-250") == std::string::npos) {
      std::fprintf(stderr, "call %d failed: %.300s\n", i, answer.c_str());
      return 1;
    }
    if (i == 1) {
      first_call = took;
    } else {
      call_times.push_back(took);
    }
  }
  const double peak = peak_rss_mib(server.pid());
  fs::remove_all(repo);

  const double version = median(version_times);
  const double start = median(start_times);
  const double call = call_times.empty() ? first_call : median(call_times);
  std::printf("%d runs of each start, %d calls; medians against velmor --version (%.0f us)\n", runs,
              calls, version);
  bool met = true;
  const auto report = [&](const char* label, double value, double target) {
    const double ratio = value / version;
    const bool ok = ratio <= target;
    met = met && ok;
    std::printf("  %-36s %8.0f us   %5.2fx (target <= %.1f)%s\n", label, value, ratio, target,
                ok ? "" : "  MISSED");
  };
  report("server start (to its initialize answer)", start, kStartTarget);
  report("tools/call get_context", call, kCallTarget);
  // The first call reads the cache, as `velmor state context` does on every call.
  std::printf("  %-36s %8.0f us   %5.2fx (reads the cache)\n", "tools/call get_context, the first",
              first_call, first_call / version);
  const bool memory_ok = peak > 0 && peak < kMemoryTargetMiB;
  met = met && memory_ok;
  std::printf("  %-36s %8.1f MiB (target < %.0f)%s\n", "peak resident memory of the server", peak,
              kMemoryTargetMiB, memory_ok ? "" : "  MISSED");
  return met ? 0 : 2;
}
