// `velmor session show --json` end to end on two Claude Code session logs of the walk's 50 MiB
// cap, against `ccusage session --json --offline` on the same logs in the same run (page cache
// warm for both), the commands taking turns:
//   - the bench's own log: messages split over several entries as Claude Code writes them (one
//     entry per content block, each with the message's whole usage), short texts;
//   - a log shaped like real sessions, from gen_claude_logs.py (seed 1): long tool results,
//     split messages, thinking, MCP and Skill calls, junk lines.
// Each log's token totals must be one count per message, in velmor's view and in ccusage's
// (the generator's manifest has them for its log), or the times mean nothing.
// Targets, on each log:
//   - CPU time (user and system, of the process and what it waited for): velmor / ccusage at
//     most 0.3 (the least of each);
//   - wall time with both pinned to one core: ccusage / velmor at least 5 on the own log, 3 on
//     the real-looking one (best run of each);
//   - velmor's peak resident memory under 64 MiB;
//   - on the own log also the wall time as the machine is: ccusage / velmor at least 6 (on an
//     idle machine).
// Exits 2 when a target is missed.
//
//   bench_session_show [RUNS] [CCUSAGE] [VELMOR]
//
// RUNS defaults to 5. CCUSAGE is ccusage's native binary (or its npm command); without it,
// `ccusage` is looked up on PATH, and its native binary used when the package has one beside
// it. Without ccusage the bench says so and exits 0 (README.md in this folder says how to
// install it). The generator is $VELMOR_BENCH_GEN, else shared/bench-data/gen_claude_logs.py
// in a folder above the source tree.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

#include "bench_child.hpp"
#include "bench_reference.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::base::Json;
using velmor::bench::ChildCost;
using velmor::bench::find_ccusage;
using velmor::bench::output_of;
using velmor::bench::run;
using velmor::bench::run_child;

constexpr const char* kSession = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";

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

// One log, the folders both commands run in and what each must count.
struct Case {
  std::string name;
  fs::path home;
  fs::path repo;
  fs::path log;
  std::string session;
  Tokens expected;
  std::int64_t messages = 0;
  double min_free = 0;  // ccusage / velmor in wall time as the machine is; 0: no target
  double min_pinned = 0;
};

// The environment of a command inside the case's agent session.
void enter(const Case& c) {
  ::setenv("HOME", c.home.c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (c.home / ".claude").c_str(), 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("VELMOR_SESSION_ID", c.session.c_str(), 1);
  ::unsetenv("VELMOR_AGENT");
}

std::int64_t number_at(const Json& value, const char* key) {
  const Json* found = velmor::base::find_member(value, key);
  return found != nullptr && found->is_number_integer() ? found->get<std::int64_t>() : -1;
}

// Both tools count each message of the case's log once; false (with the reason) otherwise.
bool counts_match(const Case& c, const std::vector<std::string>& velmor,
                  const std::vector<std::string>& reference) {
  enter(c);
  const auto shown = output_of(velmor, c.repo);
  const auto counted = output_of(reference, c.repo);
  if (!shown || !counted) {
    std::fprintf(stderr, "%s: a first run failed\n", c.name.c_str());
    return false;
  }
  const auto envelope = velmor::base::parse_json(*shown);
  const Json* data = envelope ? velmor::base::find_member(*envelope, "data") : nullptr;
  const Json* facts = data != nullptr ? velmor::base::find_member(*data, "facts") : nullptr;
  const Json* tokens = facts != nullptr ? velmor::base::find_member(*facts, "tokens") : nullptr;
  if (tokens == nullptr) {
    std::fprintf(stderr, "%s: velmor did not show the session: %.300s\n", c.name.c_str(),
                 shown->c_str());
    return false;
  }
  const Tokens& expected = c.expected;
  if (number_at(*tokens, "input_uncached") != expected.input ||
      number_at(*tokens, "cache_creation") != expected.creation ||
      number_at(*tokens, "cache_read") != expected.read ||
      number_at(*tokens, "output") != expected.output) {
    std::fprintf(stderr, "%s: velmor's token totals are not one count per message: %s\n",
                 c.name.c_str(), velmor::base::dump_json(*tokens).c_str());
    return false;
  }
  const auto report = velmor::base::parse_json(*counted);
  const Json* totals = report ? velmor::base::find_member(*report, "totals") : nullptr;
  if (totals == nullptr || number_at(*totals, "inputTokens") != expected.input ||
      number_at(*totals, "cacheCreationTokens") != expected.creation ||
      number_at(*totals, "cacheReadTokens") != expected.read ||
      number_at(*totals, "outputTokens") != expected.output) {
    std::fprintf(stderr, "%s: ccusage counted otherwise: %.300s\n", c.name.c_str(),
                 counted->c_str());
    return false;
  }
  return true;
}

// The bench's own log, as close to the walk's 50 MiB cap as whole turns allow.
std::optional<Case> own_case(const fs::path& root) {
  Case c;
  c.name = "own log";
  c.home = root / "home";
  c.repo = root / "repo";
  c.session = kSession;
  c.min_free = 6;
  c.min_pinned = 5;
  fs::create_directories(c.repo);
  if (!run("git init -q '" + c.repo.string() + "'")) {
    std::fprintf(stderr, "git init failed\n");
    return std::nullopt;
  }
  c.log = c.home / ".claude" / "projects" / ClaudeLinkAdapter::project_key(c.repo.string()) /
          (std::string(kSession) + ".jsonl");
  fs::create_directories(c.log.parent_path());
  LogMaker maker(c.repo.string());
  std::ofstream out(c.log, std::ios::binary);
  std::uint64_t written = 0;
  while (true) {
    const Tokens before = maker.expected;
    const std::int64_t messages_before = maker.messages;
    std::string text;
    for (const std::string& line : maker.turn()) text += line + "\n";
    if (written + text.size() > velmor::agents::claude_link::MAX_SESSION_BYTES) {
      maker.expected = before;
      maker.messages = messages_before;
      break;
    }
    out << text;
    written += text.size();
  }
  c.expected = maker.expected;
  c.messages = maker.messages;
  return c;
}

// A log shaped like real sessions (gen_claude_logs.py, 50 MiB, seed 1) and its manifest's totals.
std::optional<Case> generated_case(const fs::path& root, const fs::path& generator) {
  Case c;
  c.name = "real-looking log";
  c.home = root / "home";
  c.repo = root / "repo";
  c.min_pinned = 3;
  if (!run("python3 '" + generator.string() + "' --size-mib 50 --seed 1 --home '" +
           c.home.string() + "' --repo '" + c.repo.string() + "' >/dev/null")) {
    std::fprintf(stderr, "%s failed\n", generator.c_str());
    return std::nullopt;
  }
  std::ifstream in(c.home / "gen-manifest.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto manifest = velmor::base::parse_json(text);
  const Json* sessions = manifest ? velmor::base::find_member(*manifest, "sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array() || sessions->empty()) {
    std::fprintf(stderr, "the generator wrote no manifest of its sessions\n");
    return std::nullopt;
  }
  const Json& session = sessions->front();
  const Json* dedup = velmor::base::find_member(session, "tokens_dedup_message_request");
  const Json* id = velmor::base::find_member(session, "session_id");
  const Json* path = velmor::base::find_member(session, "path");
  if (dedup == nullptr || id == nullptr || !id->is_string() || path == nullptr ||
      !path->is_string()) {
    std::fprintf(stderr, "the generator's manifest lacks the session's totals\n");
    return std::nullopt;
  }
  c.session = id->get<std::string>();
  c.log = path->get<std::string>();
  c.expected =
      Tokens{number_at(*dedup, "input_tokens"), number_at(*dedup, "cache_creation_input_tokens"),
             number_at(*dedup, "cache_read_input_tokens"), number_at(*dedup, "output_tokens")};
  c.messages = number_at(*dedup, "api_calls");
  return c;
}

// The best of each figure over the runs.
struct Best {
  double wall = 1e9;
  double cpu = 1e9;
  double rss_mib = 0;  // the highest peak seen
  void add(const ChildCost& cost) {
    wall = std::min(wall, cost.wall);
    cpu = std::min(cpu, cost.cpu);
    rss_mib = std::max(rss_mib, cost.rss_mib);
  }
};

struct Figures {
  Best velmor, reference;  // as the machine is
  Best pinned_velmor, pinned_reference;
};

// Every case `runs` times for each command, all taking turns; false when one failed.
bool measure(int runs, const std::vector<Case>& cases, const std::vector<std::string>& velmor,
             const std::vector<std::string>& reference, std::vector<Figures>& figures,
             bool pinned) {
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      enter(cases[k]);
      const ChildCost v = run_child(velmor, "/dev/null", cases[k].repo.string());
      const ChildCost r = run_child(reference, "/dev/null", cases[k].repo.string());
      if (v.wall < 0 || r.wall < 0) {
        std::fprintf(
            stderr, "%s: %s failed\n", cases[k].name.c_str(),
            v.wall < 0 ? "velmor session show --json" : "ccusage session --json --offline");
        return false;
      }
      (pinned ? figures[k].pinned_velmor : figures[k].velmor).add(v);
      (pinned ? figures[k].pinned_reference : figures[k].reference).add(r);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const auto ccusage = find_ccusage(argc > 2 ? argv[2] : nullptr);
  if (!ccusage) {
    std::printf("bench_session_show: skipped, ccusage is not installed (see bench/README.md)\n");
    return 0;
  }
  const std::string binary = argc > 3 ? argv[3] : VELMOR_BINARY;
  const auto generator = velmor::bench::generator_or_say(VELMOR_SOURCE_DIR);
  if (!generator) return 1;
  const velmor::bench::ScratchFolder scratch("velmor-bench-session");
  const fs::path& root = scratch.path();

  std::vector<Case> cases;
  for (auto made : {own_case(root / "own"), generated_case(root / "generated", *generator)}) {
    if (!made) return 1;
    cases.push_back(std::move(*made));
  }

  const std::vector<std::string> velmor = {binary, "session", "show", "--json"};
  const std::vector<std::string> reference = {*ccusage, "session", "--json", "--offline"};
  for (const Case& c : cases) {
    if (!counts_match(c, velmor, reference)) return 1;
  }

  std::vector<Figures> figures(cases.size());
  if (!measure(runs, cases, velmor, reference, figures, false)) return 1;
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
  const bool pinned_ok = measure(runs, cases, velmor, reference, figures, true);
  ::sched_setaffinity(0, sizeof all, &all);
  if (!pinned_ok) return 1;

  std::printf("velmor: %s\nccusage: %s\nbest of %d runs each\n", binary.c_str(), ccusage->c_str(),
              runs);
  bool all_met = true;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const Figures& f = figures[k];
    const double mib = static_cast<double>(fs::file_size(c.log)) / (1024.0 * 1024.0);
    std::printf(
        "\n%s: %.1f MiB, %lld messages; tokens (each message once): input %lld, cache creation "
        "%lld, "
        "cache read %lld, output %lld\n",
        c.name.c_str(), mib, static_cast<long long>(c.messages),
        static_cast<long long>(c.expected.input + c.expected.creation + c.expected.read),
        static_cast<long long>(c.expected.creation), static_cast<long long>(c.expected.read),
        static_cast<long long>(c.expected.output));
    std::printf("%-34s %10s %10s %14s %10s\n", "", "wall ms", "CPU ms", "pinned wall ms",
                "peak MiB");
    std::printf("%-34s %10.1f %10.1f %14.1f %10.1f\n", "velmor session show --json",
                f.velmor.wall * 1e3, f.velmor.cpu * 1e3, f.pinned_velmor.wall * 1e3,
                std::max(f.velmor.rss_mib, f.pinned_velmor.rss_mib));
    std::printf("%-34s %10.1f %10.1f %14.1f %10.1f\n", "ccusage session --json --offline",
                f.reference.wall * 1e3, f.reference.cpu * 1e3, f.pinned_reference.wall * 1e3,
                std::max(f.reference.rss_mib, f.pinned_reference.rss_mib));
    const auto target = [&](const char* what, double value, const char* unit, bool met,
                            const std::string& goal) {
      std::printf("%-44s %6.2f%s  (target %s: %s)\n", what, value, unit, goal.c_str(),
                  met ? "met" : "MISSED");
      all_met = all_met && met;
    };
    const double cpu_ratio = std::min(f.velmor.cpu, f.pinned_velmor.cpu) /
                             std::min(f.reference.cpu, f.pinned_reference.cpu);
    const double pinned_ratio = f.pinned_reference.wall / f.pinned_velmor.wall;
    const double peak = std::max(f.velmor.rss_mib, f.pinned_velmor.rss_mib);
    if (c.min_free > 0) {
      const double free_ratio = f.reference.wall / f.velmor.wall;
      target("wall, ccusage / velmor", free_ratio, "x", free_ratio >= c.min_free,
             ">= " + std::to_string(static_cast<int>(c.min_free)) + "x on an idle machine");
    }
    target("CPU, velmor / ccusage", cpu_ratio, "x", cpu_ratio <= 0.3, "<= 0.3x");
    target("wall on one core, ccusage / velmor", pinned_ratio, "x", pinned_ratio >= c.min_pinned,
           ">= " + std::to_string(static_cast<int>(c.min_pinned)) + "x");
    target("peak memory of velmor", peak, " MiB", peak < 64, "< 64 MiB");
  }
  return all_met ? 0 : 2;
}
