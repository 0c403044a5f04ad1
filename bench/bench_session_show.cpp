// `velmor session show --json` end to end on a generated 50 MiB Claude Code session log,
// against `ccusage session --json --offline` on the same log in the same run (page cache warm
// for both). Three comparisons, each run RUNS times per command, the two commands taking
// turns:
//   - wall time as the machine is: ccusage / velmor at least 6 (best run of each);
//   - CPU time (user and system, of the process and what it waited for): velmor / ccusage
//     at most 0.3 (the least of each);
//   - wall time with both pinned to one core: ccusage / velmor at least 5 (best run of each).
// The log holds messages split over several entries as Claude Code writes them (one entry per
// content block, each with the message's whole usage); velmor's token totals must count each
// message once, and so must ccusage's. Exits 2 when a target is missed.
//
//   bench_session_show [RUNS] [CCUSAGE]
//
// RUNS defaults to 5. CCUSAGE is ccusage's native binary; without it the bench installs
// ccusage@20.0.24 with npm into a temporary prefix and uses
// node_modules/@ccusage/ccusage-linux-x64/bin/ccusage (its run bit set here).

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "velmor/agents/claude_link.hpp"
#include "velmor/base/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::base::Json;

constexpr const char* kSession = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";
constexpr const char* kCcusageVersion = "ccusage@20.0.24";

struct Tokens {
  std::int64_t input = 0;  // uncached
  std::int64_t creation = 0;
  std::int64_t read = 0;
  std::int64_t output = 0;
};

// A session as Claude Code logs it: prompts, assistant messages written as one entry per
// content block (thinking, text, tool calls) that all carry the message's id, request id and
// whole usage, and tool results of varied length; long texts with non-ASCII and escapes.
class LogMaker {
 public:
  explicit LogMaker(std::string cwd) : cwd_(std::move(cwd)) {}

  // The entries of the next turn, each a line without its line end.
  std::vector<std::string> turn() {
    std::vector<std::string> lines;
    ++turn_;
    if (rng_() % 4 == 0)
      lines.push_back(
          entry("user", R"({"role":"user","content":")" + text(5 + rng_() % 60) + "\"}"));
    // One message of one to four blocks: all its entries repeat its usage.
    const std::string message = "msg_" + std::to_string(turn_);
    Tokens usage;
    usage.input = static_cast<std::int64_t>(rng_() % 50);
    usage.creation = static_cast<std::int64_t>(rng_() % 9000);
    usage.read = static_cast<std::int64_t>(rng_() % 150000);
    usage.output = static_cast<std::int64_t>(rng_() % 2000);
    expected.input += usage.input;
    expected.creation += usage.creation;
    expected.read += usage.read;
    expected.output += usage.output;
    ++messages;
    const std::string usage_text =
        R"({"input_tokens":)" + std::to_string(usage.input) + R"(,"cache_creation_input_tokens":)" +
        std::to_string(usage.creation) + R"(,"cache_read_input_tokens":)" +
        std::to_string(usage.read) + R"(,"output_tokens":)" + std::to_string(usage.output) +
        R"(,"service_tier":"standard"})";
    std::vector<std::string> blocks;
    if (rng_() % 3 == 0)
      blocks.push_back(R"({"type":"thinking","thinking":")" + text(20 + rng_() % 200) +
                       R"(","signature":"sig"})");
    if (rng_() % 4 != 0)
      blocks.push_back(R"({"type":"text","text":")" + text(30 + rng_() % 600) + "\"}");
    std::vector<std::string> ids;
    const std::size_t calls = rng_() % 3;
    for (std::size_t i = 0; i < calls; ++i) {
      ids.push_back("toolu_" + std::to_string(turn_) + "_" + std::to_string(i));
      blocks.push_back(tool(ids.back()));
    }
    if (blocks.empty()) blocks.push_back(R"({"type":"text","text":"ok"})");
    for (const std::string& block : blocks) {
      lines.push_back(entry(
          "assistant",
          R"({"id":")" + message +
              R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" +
              block + R"(],"stop_reason":null,"usage":)" + usage_text + "}",
          R"("requestId":"req_)" + std::to_string(turn_) + R"(",)"));
    }
    for (const std::string& id : ids) {
      lines.push_back(entry("user", R"({"role":"user","content":[{"tool_use_id":")" + id +
                                        R"(","type":"tool_result","content":")" +
                                        text(20 + rng_() % 900) + R"(","is_error":)" +
                                        (rng_() % 8 == 0 ? "true" : "false") + "}]}"));
    }
    return lines;
  }

  Tokens expected;
  std::int64_t messages = 0;

 private:
  std::string entry(const char* type, const std::string& message, const std::string& extra = "") {
    ++n_;
    return R"({"parentUuid":"p)" + std::to_string(n_) +
           R"(","isSidechain":false,"userType":"external","cwd":")" + cwd_ + R"(","sessionId":")" +
           kSession + R"(","version":"1.0.0","gitBranch":"main","type":")" + type +
           R"(","message":)" + message + "," + extra + R"("uuid":"u)" + std::to_string(n_) +
           R"(","timestamp":"2025-05-01T10:)" + two(n_ / 60 % 60) + ":" + two(n_ % 60) +
           R"(.000Z"})";
  }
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
  std::string tool(const std::string& id) {
    const std::string open = R"({"type":"tool_use","id":")" + id + R"(","name":")";
    const std::string n = std::to_string(turn_);
    switch (rng_() % 6) {
      case 0:
        return open + R"(Bash","input":{"command":"make test && ./run --case )" + n +
               R"(","description":"Run the tests"}})";
      case 1:
        return open + R"(Edit","input":{"file_path":")" + cwd_ + "/src/file" +
               std::to_string(turn_ % 300) + R"(.cpp","old_string":")" + text(30) +
               R"(","new_string":")" + text(40) + R"("}})";
      case 2:
        return open + R"(Write","input":{"file_path":")" + cwd_ + "/src/new" +
               std::to_string(turn_ % 50) + R"(.cpp","content":")" + text(60) + R"("}})";
      case 3:
        return open + R"(Read","input":{"file_path":")" + cwd_ + "/src/file" +
               std::to_string(turn_ % 300) + R"(.cpp"}})";
      case 4: return open + R"(Skill","input":{"skill":"velmor-review"}})";
      default: return open + R"(Grep","input":{"pattern":"TODO","path":"src"}})";
    }
  }

  std::string cwd_;
  std::mt19937 rng_{2025};
  std::uint64_t n_ = 0;
  std::uint64_t turn_ = 0;
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Usage {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds of the process and its waited-for children
};

// Runs `argv` with output and error on /dev/null (or its output into `out`); nullopt when it
// could not start or did not exit with status 0.
std::optional<Usage> spawn_usage(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const fs::path capture =
      fs::temp_directory_path() / ("velmor-bench-out-" + std::to_string(::getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   out != nullptr ? capture.c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const auto end = std::chrono::steady_clock::now();
  if (out != nullptr) {
    std::ifstream in(capture, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(capture);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return Usage{std::chrono::duration<double>(end - start).count(),
               seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

struct Best {
  double wall = 1e9;
  double cpu = 1e9;
  void add(const Usage& u) {
    wall = std::min(wall, u.wall);
    cpu = std::min(cpu, u.cpu);
  }
};

// Both commands `runs` times each, taking turns; false when one failed.
bool measure(int runs, const std::vector<std::string>& velmor,
             const std::vector<std::string>& reference, Best& best_velmor, Best& best_reference) {
  for (int i = 0; i < runs; ++i) {
    const auto v = spawn_usage(velmor);
    const auto r = spawn_usage(reference);
    if (!v || !r) {
      std::fprintf(stderr, "%s failed\n",
                   !v ? "velmor session show --json" : "ccusage session --json --offline");
      return false;
    }
    best_velmor.add(*v);
    best_reference.add(*r);
  }
  return true;
}

std::int64_t number_at(const Json& value, const char* key) {
  const Json* found = velmor::base::find_member(value, key);
  return found != nullptr && found->is_number_integer() ? found->get<std::int64_t>() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("velmor-bench-session-" + std::to_string(::getpid()));
  // Gone at the end, whatever the outcome, unless VELMOR_BENCH_KEEP asks to keep it.
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      if (std::getenv("VELMOR_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
    }
  } cleanup{root};
  const fs::path home = root / "home";
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  if (!run("git init -q '" + repo.string() + "'")) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }

  // The log: as close to the walk's 50 MiB cap as whole turns allow.
  const fs::path log = home / ".claude" / "projects" / ClaudeLinkAdapter::project_key(repo.string()) /
                       (std::string(kSession) + ".jsonl");
  fs::create_directories(log.parent_path());
  LogMaker maker(repo.string());
  std::uint64_t entries = 0;
  {
    std::ofstream out(log, std::ios::binary);
    std::uint64_t written = 0;
    while (true) {
      const Tokens before = maker.expected;
      const std::int64_t messages_before = maker.messages;
      std::string text;
      const std::vector<std::string> lines = maker.turn();
      for (const std::string& line : lines) text += line + "\n";
      if (written + text.size() > velmor::agents::claude_link::MAX_SESSION_BYTES) {
        maker.expected = before;
        maker.messages = messages_before;
        break;
      }
      out << text;
      written += text.size();
      entries += lines.size();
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

  const std::vector<std::string> velmor = {VELMOR_BINARY, "session", "show", "--json"};
  const std::vector<std::string> reference = {ccusage, "session", "--json", "--offline"};

  // The view must really be built from the log, with each message counted once, or the times
  // mean nothing.
  const Tokens& expected = maker.expected;
  {
    std::string shown;
    std::string counted;
    if (!spawn_usage(velmor, &shown) || !spawn_usage(reference, &counted)) {
      std::fprintf(stderr, "a first run failed\n");
      return 1;
    }
    const auto envelope = velmor::base::parse_json(shown);
    const Json* data = envelope ? velmor::base::find_member(*envelope, "data") : nullptr;
    const Json* facts = data != nullptr ? velmor::base::find_member(*data, "facts") : nullptr;
    const Json* tokens = facts != nullptr ? velmor::base::find_member(*facts, "tokens") : nullptr;
    if (tokens == nullptr) {
      std::fprintf(stderr, "velmor did not show the session: %.300s\n", shown.c_str());
      return 1;
    }
    if (number_at(*tokens, "input_uncached") != expected.input ||
        number_at(*tokens, "cache_creation") != expected.creation ||
        number_at(*tokens, "cache_read") != expected.read ||
        number_at(*tokens, "output") != expected.output) {
      std::fprintf(stderr, "velmor's token totals are not one count per message: %s\n",
                   velmor::base::dump_json(*tokens).c_str());
      return 1;
    }
    const auto report = velmor::base::parse_json(counted);
    const Json* totals = report ? velmor::base::find_member(*report, "totals") : nullptr;
    if (totals == nullptr || number_at(*totals, "inputTokens") != expected.input ||
        number_at(*totals, "cacheCreationTokens") != expected.creation ||
        number_at(*totals, "cacheReadTokens") != expected.read ||
        number_at(*totals, "outputTokens") != expected.output) {
      std::fprintf(stderr, "ccusage counted otherwise: %.300s\n", counted.c_str());
      return 1;
    }
  }

  // As the machine is.
  Best free_velmor, free_reference;
  if (!measure(runs, velmor, reference, free_velmor, free_reference)) return 1;

  // Both on one core: the last one this process may use.
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return 1;
  int core = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) core = c;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return 1;
  Best pinned_velmor, pinned_reference;
  const bool pinned_ok = measure(runs, velmor, reference, pinned_velmor, pinned_reference);
  ::sched_setaffinity(0, sizeof all, &all);
  if (!pinned_ok) return 1;

  const double mib = static_cast<double>(fs::file_size(log)) / (1024.0 * 1024.0);
  std::printf("session log: %.1f MiB, %llu entries, %lld messages; best of %d runs each\n", mib,
              static_cast<unsigned long long>(entries), static_cast<long long>(maker.messages),
              runs);
  std::printf(
      "tokens (each message once): input %lld, cache creation %lld, cache read %lld, output %lld\n",
      static_cast<long long>(expected.input + expected.creation + expected.read),
      static_cast<long long>(expected.creation), static_cast<long long>(expected.read),
      static_cast<long long>(expected.output));
  std::printf("%-34s %10s %10s %14s\n", "", "wall ms", "CPU ms", "pinned wall ms");
  std::printf("%-34s %10.1f %10.1f %14.1f\n", "velmor session show --json", free_velmor.wall * 1e3,
              free_velmor.cpu * 1e3, pinned_velmor.wall * 1e3);
  std::printf("%-34s %10.1f %10.1f %14.1f\n", "ccusage session --json --offline",
              free_reference.wall * 1e3, free_reference.cpu * 1e3, pinned_reference.wall * 1e3);

  bool all_met = true;
  const auto target = [&](const char* what, double value, bool met, const char* goal) {
    std::printf("%-44s %6.2fx  (target %s: %s)\n", what, value, goal, met ? "met" : "MISSED");
    all_met = all_met && met;
  };
  const double wall_ratio = free_reference.wall / free_velmor.wall;
  const double cpu_ratio = free_velmor.cpu / free_reference.cpu;
  const double pinned_ratio = pinned_reference.wall / pinned_velmor.wall;
  target("wall, ccusage / velmor", wall_ratio, wall_ratio >= 6, ">= 6x on an idle machine");
  target("CPU, velmor / ccusage", cpu_ratio, cpu_ratio <= 0.3, "<= 0.3x");
  target("wall on one core, ccusage / velmor", pinned_ratio, pinned_ratio >= 5, ">= 5x");

  return all_met ? 0 : 2;
}
