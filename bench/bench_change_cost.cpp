// What a change costs, two ways:
//   - agreement: velmor's cost of a Claude Code session (gen_claude_logs.py, 50 MiB, seed 1, two
//     subagents) and of a Codex CLI rollout written here (two models, counts Codex repeats
//     unchanged) beside ccusage's `claude session --offline --json` and `codex session --offline
//     --json` of the same logs, each priced by the built-in table; target: within 1% of ccusage
//     (skipped, said so, without ccusage);
//   - the seal's time: `git commit` of a change in a repository with velmor's git hooks (the
//     check before the commit, the seal after it), the change bound to a Claude Code session
//     whose log is 50 MiB (read whole at the seal), against the same commit whose session has no
//     log; the commits of both kinds taking turns, median of RUNS each; target: the log adds at
//     most 0.3x to the commit's wall time and to its CPU time (user and system, hooks included).
// Exits 2 when a target is missed.
//
//   bench_change_cost [RUNS] [CCUSAGE] [VELMOR]
//
// RUNS defaults to 9. CCUSAGE and the generator are found as bench_session_show finds them.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_reference.hpp"
#include "bench_util.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/services/end/change_cost.hpp"
#include "velmor/services/end/price_table.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::bench::ChildCost;
using velmor::bench::output_of;
using velmor::bench::run;
using velmor::bench::run_child;

constexpr const char* kCodexSession = "019a2b3c-4d5e-6f70-8a9b-0000000000aa";
constexpr const char* kNoLogSession = "0b6e2a0e-3c1d-4c5e-9f1a-00000000dead";

// A path as one word of a shell line (the bench's own paths hold no quote).
std::string shell_word(const fs::path& path) { return "'" + path.string() + "'"; }

// A Codex CLI rollout of forty turns, the last fifteen on another model; two in five counts
// repeated unchanged, as Codex CLI writes them when it refreshes its limits.
void write_rollout(const fs::path& home, const fs::path& repo) {
  const fs::path dir = home / ".codex" / "sessions" / "2026" / "12" / "01";
  fs::create_directories(dir);
  std::ofstream out(dir / ("rollout-2026-12-01T10-00-00-" + std::string(kCodexSession) + ".jsonl"),
                    std::ios::binary);
  std::mt19937 rng(5);
  const auto between = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
  };
  std::int64_t at_ms = 1796119200000;  // 2026-12-01T10:00:00Z
  const auto stamp = [&] {
    at_ms += between(500, 20000);
    const std::string whole = velmor::base::format_utc_seconds(at_ms / 1000);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(at_ms % 1000));
    return whole.substr(0, whole.size() - 1) + millis;
  };
  const auto line = [&](Json value) { out << velmor::base::dump_json(value) << '\n'; };
  line({{"timestamp", stamp()},
        {"type", "session_meta"},
        {"payload", {{"id", kCodexSession}, {"cwd", repo.string()}, {"cli_version", "0.172.0"}}}});
  Json total = {{"input_tokens", 0},
                {"cached_input_tokens", 0},
                {"output_tokens", 0},
                {"reasoning_output_tokens", 0},
                {"total_tokens", 0}};
  for (int turn = 0; turn < 40; ++turn) {
    line({{"timestamp", stamp()},
          {"type", "turn_context"},
          {"payload", {{"cwd", repo.string()}, {"model", turn < 25 ? "gpt-5-codex" : "gpt-5"}}}});
    for (int call = between(1, 6); call > 0; --call) {
      const int input = between(2000, 60000);
      const int output = between(10, 3000);
      const Json last = {{"input_tokens", input},
                         {"cached_input_tokens", between(0, input)},
                         {"output_tokens", output},
                         {"reasoning_output_tokens", between(0, output)},
                         {"total_tokens", input + output}};
      for (const auto& [key, value] : last.items())
        total[key] = total[key].get<int>() + value.get<int>();
      Json count = {{"timestamp", stamp()},
                    {"type", "event_msg"},
                    {"payload",
                     {{"type", "token_count"},
                      {"info", {{"total_token_usage", total}, {"last_token_usage", last}}}}}};
      line(count);
      if (between(0, 4) < 2) {
        count["timestamp"] = stamp();
        line(count);
      }
    }
  }
}

// What velmor's table makes of a session's calls: the sum of its models' costs (what was read
// of a log that ends in a line being written), and whether a model had no price.
struct Priced {
  double cost = 0;
  bool every_model_priced = true;
};
std::optional<Priced> velmor_cost(const velmor::agents::base::AgentAdapter& adapter,
                                  const fs::path& repo, const std::string& session) {
  static const velmor::services::price_table::Loaded table =
      velmor::services::price_table::load(std::nullopt);
  const Json cost = velmor::services::change_cost::session_cost(
      adapter.get_session_usage(repo, session), table.table);
  if (!cost.is_object()) return std::nullopt;
  Priced priced;
  for (const Json& model : cost["models"]) {
    if (model["cost_usd"].is_number()) {
      priced.cost += model["cost_usd"].get<double>();
    } else {
      priced.every_model_priced = false;
    }
  }
  return priced;
}

// One session's cost in ccusage's report: the member `cost_key` of the session whose `id_key`
// holds `session`.
std::optional<double> reference_cost(const std::string& report, const char* id_key,
                                     const char* cost_key, const std::string& session) {
  const auto parsed = velmor::base::parse_json(report);
  const Json* sessions = parsed ? velmor::base::find_member(*parsed, "sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  for (const Json& entry : *sessions) {
    const Json* id = velmor::base::find_member(entry, id_key);
    const Json* cost = velmor::base::find_member(entry, cost_key);
    if (id != nullptr && id->is_string() &&
        id->get_ref<const std::string&>().find(session) != std::string::npos && cost != nullptr &&
        cost->is_number()) {
      return cost->get<double>();
    }
  }
  return std::nullopt;
}

// A session of an agent in its home folder and repository.
struct Session {
  const velmor::agents::base::AgentAdapter& adapter;
  fs::path home;
  fs::path repo;
  std::string id;
};

// Its cost as velmor and as ccusage (`ccusage <agent> session --offline --json`) see it.
struct Side {
  std::optional<Priced> velmor;
  std::optional<double> reference;
};
Side both_sides(const Session& session, const std::string& ccusage, const char* agent,
                const char* id_key, const char* cost_key) {
  ::setenv("HOME", session.home.c_str(), 1);
  Side side;
  side.velmor = velmor_cost(session.adapter, session.repo, session.id);
  const auto report = output_of({ccusage, agent, "session", "--offline", "--json"}, session.repo);
  if (report) side.reference = reference_cost(*report, id_key, cost_key, session.id);
  return side;
}

// Both costs side by side; false when they differ by more than 1% (or one is missing).
bool agree(const char* name, const std::optional<Priced>& velmor,
           const std::optional<double>& reference) {
  if (!velmor || !reference || *reference <= 0) {
    std::fprintf(stderr, "%s: %s gave no cost\n", name, !velmor ? "velmor" : "ccusage");
    return false;
  }
  const double diff = (velmor->cost - *reference) / *reference;
  const bool ok = std::fabs(diff) <= 0.01 && velmor->every_model_priced;
  std::printf("%-22s velmor $%.4f  ccusage $%.4f  diff %+.3f%%  (target within 1%%)%s\n", name,
              velmor->cost, *reference, diff * 100,
              ok                           ? ""
              : velmor->every_model_priced ? "  MISSED"
                                           : "  MISSED: a model has no price");
  return ok;
}

int agreement(const fs::path& root, const std::string& ccusage, const fs::path& generator) {
  // Claude Code: the generator's log with two subagents.
  const fs::path claude_home = root / "claude" / "home";
  const fs::path claude_repo = root / "claude" / "repo";
  if (!run("python3 " + shell_word(generator) +
           " --size-mib 50 --seed 1 --subagents 2 --subagent-mib 4 --home " +
           shell_word(claude_home) + " --repo " + shell_word(claude_repo) + " >/dev/null")) {
    std::fprintf(stderr, "%s failed\n", generator.c_str());
    return 1;
  }
  std::ifstream in(claude_home / "gen-manifest.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto manifest = velmor::base::parse_json(text);
  const Json* sessions = manifest ? velmor::base::find_member(*manifest, "sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array() || sessions->empty() ||
      !(*sessions)[0]["session_id"].is_string()) {
    std::fprintf(stderr, "the generator wrote no manifest of its sessions\n");
    return 1;
  }
  const std::string claude_session = (*sessions)[0]["session_id"].get<std::string>();
  ::setenv("CLAUDE_CONFIG_DIR", (claude_home / ".claude").c_str(), 1);
  const velmor::agents::claude_link::ClaudeLinkAdapter claude;
  const Side claude_side = both_sides({claude, claude_home, claude_repo, claude_session}, ccusage,
                                      "claude", "sessionId", "totalCost");

  // Codex CLI: the rollout written here.
  const fs::path codex_home = root / "codex" / "home";
  const fs::path codex_repo = root / "codex" / "repo";
  fs::create_directories(codex_repo);
  write_rollout(codex_home, codex_repo);
  ::setenv("CODEX_HOME", (codex_home / ".codex").c_str(), 1);
  const velmor::agents::codex_link::CodexLinkAdapter codex;
  const Side codex_side = both_sides({codex, codex_home, codex_repo, kCodexSession}, ccusage,
                                     "codex", "sessionFile", "costUSD");

  const bool claude_ok = agree("Claude Code session", claude_side.velmor, claude_side.reference);
  const bool codex_ok = agree("Codex CLI session", codex_side.velmor, codex_side.reference);
  return claude_ok && codex_ok ? 0 : 2;
}

// ---- the seal's time ------------------------------------------------------------------------

struct SealRepo {
  fs::path home;
  fs::path repo;
  std::string session;  // the Claude Code session whose log is 50 MiB
  fs::path log;
  std::string velmor;
};

// A repository with velmor's git hooks, beside a Claude Code session log of 50 MiB.
std::optional<SealRepo> seal_repo(const fs::path& root, const fs::path& generator,
                                  const std::string& velmor) {
  SealRepo r{root / "seal" / "home", root / "seal" / "repo", "", "", velmor};
  if (!run("python3 " + shell_word(generator) + " --size-mib 50 --seed 2 --home " +
           shell_word(r.home) + " --repo " + shell_word(r.repo) + " >/dev/null")) {
    std::fprintf(stderr, "%s failed\n", generator.c_str());
    return std::nullopt;
  }
  std::ifstream in(r.home / "gen-manifest.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto manifest = velmor::base::parse_json(text);
  if (!manifest || !(*manifest)["sessions"].is_array() || (*manifest)["sessions"].empty())
    return std::nullopt;
  r.session = (*manifest)["sessions"][0]["session_id"].get<std::string>();
  r.log = (*manifest)["sessions"][0]["path"].get<std::string>();
  ::setenv("HOME", r.home.c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (r.home / ".claude").c_str(), 1);
  ::setenv("PATH", (fs::path(velmor).parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("GIT_EDITOR", "true", 1);
  ::setenv("VELMOR_AGENT", "claude-code", 1);
  const std::string in_repo = "cd " + shell_word(r.repo) + " && ";
  if (!run(in_repo + "git config user.email bench@example.com && git config user.name bench && " +
           "git config commit.gpgsign false && " + shell_word(velmor) +
           " setup --yes >/dev/null 2>&1 && " +
           "git add -A && git commit -q --no-verify -m 'set up' >/dev/null")) {
    std::fprintf(stderr, "the repository could not be set up\n");
    return std::nullopt;
  }
  return r;
}

// One change begun, marked and attested by `session`, then the commit that seals it, timed.
std::optional<ChildCost> sealing_commit(const SealRepo& r, int n, const std::string& session) {
  const std::string slug = "change-" + std::to_string(n);
  const std::string velmor = shell_word(r.velmor);
  ::setenv("VELMOR_SESSION_ID", session.c_str(), 1);
  const std::string steps = "cd " + shell_word(r.repo) + " && " + velmor + " loop start " + slug +
                            " --agent claude-code --session " + session + " && " + velmor +
                            " ledger mark tests-run --slug " + slug +
                            " --evidence 'cmd=make test' --evidence exit=0 && " + velmor +
                            " ledger mark review-clean --slug " + slug + " && " + velmor +
                            " ledger mark dod-checked --slug " + slug + " && echo " + slug + " > " +
                            slug + ".txt && git add " + slug + ".txt && " + velmor +
                            " attest --summary 'work " + slug +
                            "' --type feature --rules-checked --slug " + slug;
  if (!run("{ " + steps + "; } >/dev/null 2>&1")) return std::nullopt;
  const ChildCost cost =
      run_child({"git", "commit", "-q", "-m", "work " + slug}, "/dev/null", r.repo.string());
  const fs::path kept = r.repo / ".velmor" / ".platform" / "sealed" / slug / "1" / "telemetry.json";
  if (cost.wall < 0 || !fs::exists(kept)) return std::nullopt;
  return cost;
}

int seal_time(const fs::path& root, const fs::path& generator, const std::string& velmor,
              int runs) {
  const std::optional<SealRepo> r = seal_repo(root, generator, velmor);
  if (!r) return 1;
  // What the seal adds: one read of the log for its calls, shown on its own.
  const double read = velmor::bench::best_seconds(
      [&] { (void)velmor::agents::claude_link::ClaudeLinkAdapter::walk_usage(r->log); }, 5);
  std::printf("the log read for its calls  %.1f ms (%.0f MB/s), best of 5\n", read * 1e3,
              static_cast<double>(fs::file_size(r->log)) / read / 1e6);
  std::vector<double> with_wall, with_cpu, without_wall, without_cpu;
  for (int i = 0; i < runs; ++i) {
    const auto with = sealing_commit(*r, 2 * i, r->session);
    const auto without = sealing_commit(*r, 2 * i + 1, kNoLogSession);
    if (!with || !without) {
      std::fprintf(stderr, "a commit did not seal its change\n");
      return 1;
    }
    with_wall.push_back(with->wall);
    with_cpu.push_back(with->cpu);
    without_wall.push_back(without->wall);
    without_cpu.push_back(without->cpu);
  }
  const double wall = velmor::bench::median(with_wall) / velmor::bench::median(without_wall) - 1;
  const double cpu = velmor::bench::median(with_cpu) / velmor::bench::median(without_cpu) - 1;
  std::printf("seal, no log           git commit %.1f ms wall, %.1f ms CPU\n",
              velmor::bench::median(without_wall) * 1e3, velmor::bench::median(without_cpu) * 1e3);
  std::printf("seal, 50 MiB log       git commit %.1f ms wall, %.1f ms CPU\n",
              velmor::bench::median(with_wall) * 1e3, velmor::bench::median(with_cpu) * 1e3);
  const bool ok = wall <= 0.3 && cpu <= 0.3;
  std::printf(
      "the log's telemetry adds %.2fx wall, %.2fx CPU to the seal (target at most 0.3x)%s\n", wall,
      cpu, ok ? "" : "  MISSED");
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 9);
  const auto ccusage = velmor::bench::find_ccusage(argc > 2 ? argv[2] : nullptr);
  const std::string velmor = argc > 3 ? argv[3] : VELMOR_BINARY;
  const auto generator = velmor::bench::generator_or_say(VELMOR_SOURCE_DIR);
  if (!generator) return 1;
  const velmor::bench::ScratchFolder scratch("velmor-bench-cost");
  const fs::path& root = scratch.path();

  int status = 0;
  if (ccusage) {
    status = agreement(root, *ccusage, *generator);
  } else {
    std::printf(
        "agreement with ccusage: skipped, ccusage is not installed (see bench/README.md)\n");
  }
  if (status == 1) return 1;
  const int timed = seal_time(root, *generator, velmor, runs);
  if (timed == 1) return 1;
  return status == 2 || timed == 2 ? 2 : 0;
}
