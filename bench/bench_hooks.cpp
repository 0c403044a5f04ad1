// The hook commands end to end, as an agent runs them around every tool call, against
// `velmor --version` measured in the same run: the rows of hook_rows.hpp.
//
//   bench_hooks [RUNS] [VELMOR]   (RUNS defaults to 300; VELMOR to the binary of this build)
//
// Each run is one posix_spawn and wait4 with the payload on standard input and output to
// /dev/null, inside a temporary git repository; the cases take turns so that machine noise
// spreads evenly. Each case's median wall time and median CPU time (user plus system) are
// compared with those of `--version`; its peak resident memory is shown beside. Targets, in
// wall and in CPU time: at most 1.3x for the enforcement row with the 300-rule cache, the
// session-start row with it and the gate of the commit loop with milestones missing; at most
// 1.2x for every other row. Exits 2 when one is missed.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_util.hpp"
#include "hook_rows.hpp"

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

namespace fs = std::filesystem;
using velmor::bench::ChildCost;
using velmor::bench::median;
using velmor::bench::run_child;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string velmor = fs::absolute(argc > 2 ? argv[2] : VELMOR_BINARY).string();

  const fs::path root = fs::temp_directory_path() / ("bench_hooks_" + std::to_string(::getpid()));
  struct Case {
    velmor::bench::hook_rows::Row row;
    std::vector<double> wall;  // microseconds
    std::vector<double> cpu;   // microseconds
    double rss_mib = 0;        // the largest peak seen
  };
  std::vector<Case> cases;
  for (auto& row : velmor::bench::hook_rows::make_rows(root, velmor))
    cases.push_back({std::move(row), {}, {}});
  if (cases.empty()) {
    std::fprintf(stderr, "cannot set up the repositories in %s\n", root.c_str());
    return 1;
  }
  const auto run = [](Case& c) {
    const ChildCost cost = run_child(c.row.argv, c.row.input.string(), c.row.cwd.string());
    if (cost.wall < 0) return false;
    c.wall.push_back(cost.wall * 1e6);
    c.cpu.push_back(cost.cpu * 1e6);
    c.rss_mib = std::max(c.rss_mib, cost.rss_mib);
    return true;
  };
  for (Case& c : cases) {
    if (!run(c)) {
      std::fprintf(stderr, "cannot run: %s\n", c.row.label);
      return 1;
    }
    c.wall.clear();
    c.cpu.clear();
  }
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      if (!run(c)) {
        std::fprintf(stderr, "failed: %s\n", c.row.label);
        return 1;
      }
    }
  }

  const double wall_base = median(cases[0].wall);
  const double cpu_base = median(cases[0].cpu);
  std::printf("%d runs each, median wall and CPU time (user+system), against --version\n", runs);
  bool all_met = true;
  for (const Case& c : cases) {
    const double wall = median(c.wall) / wall_base;
    const double cpu = median(c.cpu) / cpu_base;
    std::printf("  %-30s wall %6.0f us %5.2fx   cpu %6.0f us %5.2fx   peak %5.1f MiB", c.row.label,
                median(c.wall), wall, median(c.cpu), cpu, c.rss_mib);
    if (c.row.target > 0) {
      const bool met = wall <= c.row.target && cpu <= c.row.target;
      std::printf("   (target %.1fx: %s)", c.row.target, met ? "met" : "MISSED");
      all_met = all_met && met;
    }
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_met ? 0 : 2;
}
