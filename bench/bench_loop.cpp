// The work-loop commands end to end, against a reference measured in the same run:
//   - `loop start` of a change already started, binding a session again, and `loop gate` for a
//     session bound to a change (one whose gate is met, one whose stop gate has given way), each
//     against `velmor --version` in median wall and median CPU time (user plus system); target
//     at most 1.2x for the start and the met gate, 1.3x for the gate given way;
//   - `loop report` over a ledger of 100,000 records against `ledger show --verify` of the same
//     ledger; target at most 2x.
//
//   bench_loop [RUNS] [RECORDS] [VELMOR]   (RUNS defaults to 100, RECORDS to 100000, VELMOR to
//                                            the binary of this build)
//
// Each run is one posix_spawn and wait4 with output to /dev/null, inside a temporary git
// repository; the cases take turns so that machine noise spreads evenly. The report cases run
// RUNS/10 times (at least 3). Peak resident memory is shown beside. Exits 2 when a target is
// missed.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_ledger_file.hpp"
#include "bench_util.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace ledger = velmor::services::ledger_engine;
using velmor::base::Json;
using velmor::bench::median;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

// Wall time of one run in microseconds, the payload file on standard input.
constexpr auto time_once = velmor::bench::spawn_micros;
using velmor::bench::ChildCost;
using velmor::bench::run_child;

using velmor::bench::write_file;
using velmor::bench::write_ledger;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string velmor = fs::absolute(argc > 3 ? argv[3] : VELMOR_BINARY).string();

  const fs::path root = fs::temp_directory_path() / ("bench_loop_" + std::to_string(::getpid()));
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  if (std::system(("git init -q " + repo.string()).c_str()) != 0) return 1;
  if (::chdir(repo.c_str()) != 0) return 1;
  // Two sessions bound to changes: feat-a in its implement loop with nothing unmet, feat-b in
  // spec without approval (its gate gives way after three blocks, as most Stop events see it).
  for (const char* line : {"loop start feat-a --agent claude-code --session sess-1",
                           "loop advance feat-a --to implement",
                           "loop start feat-b --agent claude-code --session sess-2"}) {
    if (std::system((velmor + " " + line + " >/dev/null 2>&1").c_str()) != 0) return 1;
  }
  write_file(root / "stop.json",
             R"({"session_id":"sess-1","hook_event_name":"Stop","stop_hook_active":false})");
  write_file(root / "stop2.json",
             R"({"session_id":"sess-2","hook_event_name":"Stop","stop_hook_active":false})");
  write_file(root / "empty", "");
  for (int i = 0; i < 4; ++i) {
    if (time_once({velmor, "loop", "gate", "--agent", "claude-code"},
                  (root / "stop2.json").string()) < 0)
      return 1;
  }
  write_ledger(velmor::paths::ledger_jsonl(repo, "big"), records);
  write_file(velmor::paths::loop_yaml(repo, "big"),
             "slug: big\nloop: commit\nwaves: []\nreview:\n  round: 0\n  clean: false\nupdated_at: "
             "'2030-01-01T00:00:00Z'\n");

  struct Case {
    const char* label;
    std::vector<std::string> argv;
    std::string input;
    int reference;  // index of the case it is measured against; -1 for a reference
    double target;
    bool heavy;
    std::vector<double> wall;  // microseconds
    std::vector<double> cpu;   // microseconds
    double rss_mib = 0;        // the largest peak seen
  };
  std::vector<Case> cases = {
      {"velmor --version", {velmor, "--version"}, "empty", -1, 0, false, {}, {}},
      {"loop start, bound change",
       {velmor, "loop", "start", "feat-a", "--agent", "claude-code", "--session", "sess-1"},
       "empty",
       0,
       1.2,
       false,
       {},
       {}},
      {"loop gate, met",
       {velmor, "loop", "gate", "--agent", "claude-code"},
       "stop.json",
       0,
       1.2,
       false,
       {},
       {}},
      {"loop gate, given way",
       {velmor, "loop", "gate", "--agent", "claude-code"},
       "stop2.json",
       0,
       1.3,
       false,
       {},
       {}},
      {"ledger show --verify",
       {velmor, "ledger", "show", "--slug", "big", "--verify"},
       "empty",
       -1,
       0,
       true,
       {},
       {}},
      {"loop report", {velmor, "loop", "report", "big"}, "empty", 4, 2.0, true, {}, {}},
  };
  const auto run = [&root](Case& c) {
    const ChildCost cost = run_child(c.argv, (root / c.input).string());
    if (cost.wall < 0) return false;
    c.wall.push_back(cost.wall * 1e6);
    c.cpu.push_back(cost.cpu * 1e6);
    c.rss_mib = std::max(c.rss_mib, cost.rss_mib);
    return true;
  };
  for (Case& c : cases) {
    if (!run(c)) {
      std::fprintf(stderr, "cannot run: %s\n", c.label);
      return 1;
    }
    c.wall.clear();
    c.cpu.clear();
  }
  const int heavy_runs = std::max(3, runs / 10);
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      if (c.heavy && i >= heavy_runs) continue;
      if (!run(c)) {
        std::fprintf(stderr, "failed: %s\n", c.label);
        return 1;
      }
    }
  }

  std::printf("%d runs each (%d of the %llu-record ledger cases), median wall and CPU time\n", runs,
              heavy_runs, static_cast<unsigned long long>(records));
  bool all_met = true;
  for (const Case& c : cases) {
    std::printf("  %-26s wall %8.0f us", c.label, median(c.wall));
    if (c.reference >= 0) {
      const Case& ref = cases[static_cast<std::size_t>(c.reference)];
      std::printf(" %5.2fx", median(c.wall) / median(ref.wall));
    } else {
      std::printf("       ");
    }
    std::printf("   cpu %8.0f us", median(c.cpu));
    if (c.reference >= 0) {
      const Case& ref = cases[static_cast<std::size_t>(c.reference)];
      const double wall = median(c.wall) / median(ref.wall);
      const double cpu = median(c.cpu) / median(ref.cpu);
      const bool met = wall <= c.target && cpu <= c.target;
      std::printf(" %5.2fx   peak %6.1f MiB   vs %s (target %.1fx: %s)", cpu, c.rss_mib, ref.label,
                  c.target, met ? "met" : "MISSED");
      all_met = all_met && met;
    } else {
      std::printf("         peak %6.1f MiB", c.rss_mib);
    }
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_met ? 0 : 2;
}
