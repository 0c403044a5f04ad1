// The ledger at scale: the commands that read a whole ledger, end to end, against `sha256sum`
// of the same ledger file in the same run:
//   - the Stop gate (`loop gate` for a session bound to the change), `loop status`,
//     `loop report`, `ledger process` and `ledger show --verify`;
//   - on a valid ledger of RECORDS records (100,000 by default, about 33 MB) and on one of ten
//     times as many, each change in its commit loop with a milestone missing.
// Targets: at RECORDS, each command at most 3x sha256sum in wall time and in CPU time (user +
// system, of that child alone); at both sizes a peak resident set of at most 64 MiB; ten
// times the records at most 11x the wall and CPU time, growth counted against sha256sum's own
// over the same two files (its growth counts as ten). Exits 2 when a target is missed.
//
//   bench_ledger_scale [RUNS] [RECORDS] [VELMOR]   (RUNS defaults to 9, RECORDS to 100000,
//                                                    VELMOR to the binary of this build)
//
// Each run is one posix_spawn and wait4, output to /dev/null, inside a temporary git
// repository per size; the cases of both sizes take turns so that machine noise spreads
// evenly over what is compared. The figures are the best of the runs (the least time, in wall
// and in CPU, each of its own run: other work on the machine only ever adds to them) and the
// largest peak memory seen.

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
using velmor::bench::ChildCost;
using velmor::bench::run_child;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

constexpr double kRatioTarget = 3.0;
constexpr double kRssTargetMib = 64.0;
constexpr double kGrowthTarget = 11.0;

using velmor::bench::write_ledger;
constexpr auto write = velmor::bench::write_file;

struct Case {
  const char* label;
  std::vector<std::string> argv;
  std::string input;
  std::vector<double> wall, cpu;
  double rss = 0;

  double wall_s() const { return *std::min_element(wall.begin(), wall.end()); }
  double cpu_s() const { return *std::min_element(cpu.begin(), cpu.end()); }
};

struct Size {
  std::uint64_t records = 0;
  std::string repo;
  double mib = 0;
  std::vector<Case> cases;  // the reference first
};

bool prepare(Size& size, const std::string& velmor, const fs::path& root) {
  const fs::path repo = root / ("repo-" + std::to_string(size.records));
  fs::create_directories(repo);
  if (std::system(("git init -q " + repo.string()).c_str()) != 0) return false;
  size.repo = repo.string();
  if (run_child({velmor, "loop", "start", "big", "--agent", "claude-code", "--session", "s1"},
                "/dev/null", size.repo)
          .wall < 0) {
    return false;
  }
  const fs::path file = velmor::paths::ledger_jsonl(repo, "big");
  write_ledger(file, size.records);
  size.mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  write(velmor::paths::loop_yaml(repo, "big"),
        "slug: big\nloop: commit\nwaves: []\nreview:\n  round: 0\n  clean: false\nupdated_at: "
        "'2030-01-01T00:00:00Z'\n");
  const std::string stop = (root / "stop.json").string();
  write(stop, R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":false})");

  size.cases = {
      {"sha256sum FILE", {"sha256sum", file.string()}, "/dev/null", {}, {}, 0},
      {"Stop gate (loop gate)",
       {velmor, "loop", "gate", "--agent", "claude-code"},
       stop,
       {},
       {},
       0},
      {"loop status", {velmor, "loop", "status"}, "/dev/null", {}, {}, 0},
      {"loop report", {velmor, "loop", "report", "big"}, "/dev/null", {}, {}, 0},
      {"ledger process", {velmor, "ledger", "process", "--slug", "big"}, "/dev/null", {}, {}, 0},
      {"ledger show --verify",
       {velmor, "ledger", "show", "--slug", "big", "--verify"},
       "/dev/null",
       {},
       {},
       0},
  };
  // One run each first: the file in the page cache, the gate's counter at its cap.
  for (int warm = 0; warm < 4; ++warm) {
    for (Case& c : size.cases) {
      if (run_child(c.argv, c.input, size.repo).wall < 0) {
        std::fprintf(stderr, "cannot run: %s\n", c.label);
        return false;
      }
    }
  }
  return true;
}

bool run_once(Size& size) {
  for (Case& c : size.cases) {
    const ChildCost cost = run_child(c.argv, c.input, size.repo);
    if (cost.wall < 0) return false;
    c.wall.push_back(cost.wall);
    c.cpu.push_back(cost.cpu);
    c.rss = std::max(c.rss, cost.rss_mib);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::uint64_t records =
      argc > 2 ? std::max<std::uint64_t>(1, std::strtoull(argv[2], nullptr, 10)) : 100000;
  const std::string velmor = fs::absolute(argc > 3 ? argv[3] : VELMOR_BINARY).string();
  const fs::path root =
      fs::temp_directory_path() / ("bench_ledger_scale_" + std::to_string(::getpid()));

  std::vector<Size> sizes(2);
  sizes[0].records = records;
  sizes[1].records = records * 10;
  bool ran = true;
  for (Size& size : sizes) ran = ran && prepare(size, velmor, root);
  for (int i = 0; ran && i < runs; ++i) {
    for (Size& size : sizes) ran = ran && run_once(size);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ran) return 1;

  bool all_met = true;
  const auto verdict = [&all_met](bool met) {
    all_met = all_met && met;
    return met ? "met" : "MISSED";
  };
  std::printf("%d runs each, best of them; ratios against sha256sum of the same file\n", runs);
  for (const Size& size : sizes) {
    const Case& sha = size.cases.front();
    const bool base = &size == &sizes.front();
    std::printf("\nledger of %llu records, %.1f MiB\n",
                static_cast<unsigned long long>(size.records), size.mib);
    std::printf("  %-24s %9s %9s %9s %7s %7s\n", "", "wall ms", "cpu ms", "peak MiB", "wall x",
                "cpu x");
    for (const Case& c : size.cases) {
      const double wall_ratio = c.wall_s() / sha.wall_s();
      const double cpu_ratio = c.cpu_s() / sha.cpu_s();
      std::printf("  %-24s %9.1f %9.1f %9.1f", c.label, c.wall_s() * 1e3, c.cpu_s() * 1e3, c.rss);
      if (&c == &sha) {
        std::printf("\n");
        continue;
      }
      std::printf(" %7.2f %7.2f", wall_ratio, cpu_ratio);
      if (base) {
        std::printf("   (<= %.0fx: %s, %s)", kRatioTarget, verdict(wall_ratio <= kRatioTarget),
                    verdict(cpu_ratio <= kRatioTarget));
      }
      std::printf("   (<= %.0f MiB: %s)\n", kRssTargetMib, verdict(c.rss <= kRssTargetMib));
    }
  }
  // The growth is taken against the reference's own: sha256sum reads ten times the bytes in
  // ten times the time, and what the machine does meanwhile shows in both alike.
  const Case& sha_small = sizes[0].cases.front();
  const Case& sha_large = sizes[1].cases.front();
  const double sha_wall = sha_large.wall_s() / sha_small.wall_s();
  const double sha_cpu = sha_large.cpu_s() / sha_small.cpu_s();
  std::printf(
      "\nten times the records, as sha256sum's own growth (%.2fx wall, %.2fx cpu) counts ten\n",
      sha_wall, sha_cpu);
  std::printf("(target at most %.0fx the time)\n", kGrowthTarget);
  for (std::size_t i = 1; i < sizes[0].cases.size(); ++i) {
    const Case& small = sizes[0].cases[i];
    const Case& large = sizes[1].cases[i];
    const double wall_growth = large.wall_s() / small.wall_s() / sha_wall * 10;
    const double cpu_growth = large.cpu_s() / small.cpu_s() / sha_cpu * 10;
    std::printf("  %-24s wall %6.2fx (%s)   cpu %6.2fx (%s)\n", small.label, wall_growth,
                verdict(wall_growth <= kGrowthTarget), cpu_growth,
                verdict(cpu_growth <= kGrowthTarget));
  }
  return all_met ? 0 : 2;
}
