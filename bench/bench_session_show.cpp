// `velmor session show --json` end to end on a generated 50 MiB Claude Code session log,
// against `ccusage session --json --offline` on the same log in the same run (page cache warm
// for both). Prints the best wall time of each and the ratio; the target is at least 3 times
// faster than ccusage. The two report different totals (every usage entry counts here, by
// design), so only times are compared.
//
//   bench_session_show [RUNS] [CCUSAGE]
//
// RUNS defaults to 5. CCUSAGE is ccusage's native binary; without it the bench installs
// ccusage@20.0.24 with npm into a temporary prefix and uses
// node_modules/@ccusage/ccusage-linux-x64/bin/ccusage (its run bit set here).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "velmor/agents/claude_link.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;

constexpr const char* kSession = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";
constexpr const char* kCcusageVersion = "ccusage@20.0.24";

// A session as Claude Code logs it: assistant entries with usage and tool calls, user entries
// with tool results of varied length, long answers with non-ASCII text and escapes.
class LogMaker {
 public:
  explicit LogMaker(std::string cwd) : cwd_(std::move(cwd)) {}

  std::string line(std::uint64_t n) {
    const std::string id = "toolu_" + std::to_string(n);
    const std::string head = R"({"parentUuid":"p)" + std::to_string(n) + R"(","isSidechain":false,"userType":"external","cwd":")" +
                             cwd_ + R"(","sessionId":")" + kSession + R"(","version":"1.0.0",)";
    const std::string stamp = R"("timestamp":"2025-05-01T10:)" + two(n / 60 % 60) + ":" + two(n % 60) + R"(.000Z")";
    switch (rng_() % 10) {
      case 0:
      case 1:
      case 2:
        return head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":")" + last_id_ +
               R"(","type":"tool_result","content":")" + text(20 + rng_() % 900) + R"(","is_error":)" +
               (rng_() % 8 == 0 ? "true" : "false") + R"(}]},"uuid":"u)" + std::to_string(n) + R"(",)" + stamp + "}";
      case 3:
      case 4:
      case 5:
        last_id_ = id;
        return head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n) +
               R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" + tool(id, n) +
               R"(],"stop_reason":"tool_use","usage":{"input_tokens":)" + std::to_string(rng_() % 50) +
               R"(,"cache_creation_input_tokens":)" + std::to_string(rng_() % 9000) + R"(,"cache_read_input_tokens":)" +
               std::to_string(rng_() % 150000) + R"(,"output_tokens":)" + std::to_string(rng_() % 900) +
               R"(}},"requestId":"req_)" + std::to_string(n) + R"(","uuid":"a)" + std::to_string(n) + R"(",)" + stamp + "}";
      case 6:
      case 7:
      case 8:
        return head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n) +
               R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":")" +
               text(50 + rng_() % 700) + R"("}],"usage":{"input_tokens":4,"cache_creation_input_tokens":0,)"
               R"("cache_read_input_tokens":)" + std::to_string(rng_() % 150000) + R"(,"output_tokens":)" +
               std::to_string(rng_() % 2000) + R"(}},"requestId":"req_)" + std::to_string(n) + R"(","uuid":"a)" +
               std::to_string(n) + R"(",)" + stamp + "}";
      default:
        return head + R"("type":"user","message":{"role":"user","content":")" + text(5 + rng_() % 60) +
               R"("},"uuid":"u)" + std::to_string(n) + R"(",)" + stamp + "}";
    }
  }

 private:
  static std::string two(std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  std::string text(std::size_t words) {
    static const char* const kWords[] = {"the", "function", "src/app/main.cpp", "returns", "tests", "caf\xC3\xA9",
                                         "\\n", "\\\"quoted\\\"", "\xE2\x9C\x93", "build", "ok", "42",
                                         "\xE6\x97\xA5\xE6\x9C\xAC", "\\t", "std::optional<int>", "{}", "error:",
                                         "\xF0\x9F\x9A\x80", "line"};
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i != 0) s += ' ';
      s += kWords[rng_() % (sizeof kWords / sizeof *kWords)];
    }
    return s;
  }
  std::string tool(const std::string& id, std::uint64_t n) {
    const std::string open = R"({"type":"tool_use","id":")" + id + R"(","name":")";
    switch (rng_() % 6) {
      case 0:
        return open + R"(Bash","input":{"command":"make test && ./run --case )" + std::to_string(n) + R"("}})";
      case 1:
        return open + R"(Edit","input":{"file_path":")" + cwd_ + "/src/file" + std::to_string(n % 300) +
               R"(.cpp","old_string":")" + text(30) + R"(","new_string":")" + text(40) + R"("}})";
      case 2:
        return open + R"(Write","input":{"file_path":")" + cwd_ + "/src/new" + std::to_string(n % 50) +
               R"(.cpp","content":")" + text(60) + R"("}})";
      case 3: return open + R"(Read","input":{"file_path":")" + cwd_ + "/src/file" + std::to_string(n % 300) + R"(.cpp"}})";
      case 4: return open + R"(Skill","input":{"skill":"velmor-review"}})";
      default: return open + R"(Grep","input":{"pattern":"TODO","path":"src"}})";
    }
  }

  std::string cwd_;
  std::mt19937 rng_{2025};
  std::string last_id_ = "toolu_0";
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("velmor-bench-session-" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  if (!run("git init -q '" + repo.string() + "'")) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }

  // The log: as close to the walk's 50 MiB cap as whole lines allow.
  const fs::path log = home / ".claude" / "projects" / ClaudeLinkAdapter::project_key(repo.string()) /
                       (std::string(kSession) + ".jsonl");
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    LogMaker maker(repo.string());
    std::uint64_t written = 0;
    for (std::uint64_t n = 0;; ++n) {
      const std::string line = maker.line(n) + "\n";
      if (written + line.size() > velmor::agents::claude_link::MAX_SESSION_BYTES) break;
      out << line;
      written += line.size();
    }
  }

  std::string ccusage = argc > 2 ? argv[2] : "";
  if (ccusage.empty()) {
    const fs::path prefix = root / "npm";
    if (!run("npm install --silent --no-audit --no-fund --prefix '" + prefix.string() + "' " + kCcusageVersion +
             " >/dev/null 2>&1")) {
      std::fprintf(stderr, "npm install %s failed\n", kCcusageVersion);
      return 1;
    }
    ccusage = (prefix / "node_modules/@ccusage/ccusage-linux-x64/bin/ccusage").string();
    ::chmod(ccusage.c_str(), 0755);
  }

  // Both run in the repository, with the generated home, inside the agent session.
  if (::chdir(repo.c_str()) != 0) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("VELMOR_SESSION_ID", kSession, 1);
  ::unsetenv("VELMOR_AGENT");

  // The view must really be built from the log, or the time means nothing.
  {
    std::string head;
    if (FILE* pipe = ::popen(VELMOR_BINARY " session show --json", "r")) {
      char buffer[256];
      const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe);
      head.assign(buffer, got);
      while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
      }
      ::pclose(pipe);
    }
    if (head.rfind(R"({"v":1,"data":{"available":true,)", 0) != 0) {
      std::fprintf(stderr, "velmor did not show the session: %s\n", head.c_str());
      return 1;
    }
  }

  const std::vector<std::string> velmor = {VELMOR_BINARY, "session", "show", "--json"};
  const std::vector<std::string> reference = {ccusage, "session", "--json", "--offline"};
  double best_velmor = 1e9;
  double best_reference = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double v = velmor::bench::spawn_seconds(velmor);
    const double r = velmor::bench::spawn_seconds(reference);
    if (v < 0 || r < 0) {
      std::fprintf(stderr, "%s failed\n", v < 0 ? "velmor session show --json" : "ccusage session --json --offline");
      return 1;
    }
    best_velmor = std::min(best_velmor, v);
    best_reference = std::min(best_reference, r);
  }
  const double mib = static_cast<double>(fs::file_size(log)) / (1024.0 * 1024.0);
  std::printf("session log: %.1f MiB, best of %d runs\n", mib, runs);
  std::printf("velmor session show --json      : %8.1f ms\n", best_velmor * 1e3);
  std::printf("ccusage session --json --offline: %8.1f ms\n", best_reference * 1e3);
  std::printf("ratio (ccusage / velmor): %.2fx  (target >= 3x)\n", best_reference / best_velmor);
  if (std::getenv("VELMOR_BENCH_KEEP") == nullptr) fs::remove_all(root);
  return 0;
}
