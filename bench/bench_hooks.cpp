// The hook commands end to end, as an agent runs them around every tool call, against
// `velmor --version` measured in the same run: the rows of hook_rows.hpp.
//
//   bench_hooks [RUNS] [VELMOR [OTHER]]
//
// RUNS defaults to 300; VELMOR to the binary of this build. OTHER is another build of velmor
// (another commit's, or linked otherwise) to hold this one against.
//
// Each run is one posix_spawn and wait4 with the payload on standard input and output to
// /dev/null, inside a temporary git repository; the cases take turns so that machine noise
// spreads evenly. Each case's median wall time and median CPU time (user plus system) are
// compared with those of `--version`; its peak resident memory is shown beside. Targets, in
// wall and in CPU time: at most 1.3x for the enforcement row with the 300-rule cache, the
// session-start row with it or with a 10 MB local rules document, and the gate of the commit
// loop with milestones missing; at most 1.2x for every other row. With OTHER, each row runs
// with both programs in turn, and this one's CPU time and peak memory are shown against the
// other's. Exits 2 when a target is missed.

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
using velmor::bench::Costs;
using velmor::bench::median;
using velmor::bench::run_child;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string velmor = fs::absolute(argc > 2 ? argv[2] : VELMOR_BINARY).string();
  const std::string other = argc > 3 ? fs::absolute(argv[3]).string() : std::string();

  const fs::path root = fs::temp_directory_path() / ("bench_hooks_" + std::to_string(::getpid()));
  struct Case {
    velmor::bench::hook_rows::Row row;
    Costs costs;
    Costs other;
  };
  std::vector<Case> cases;
  for (auto& row : velmor::bench::hook_rows::make_rows(root, velmor))
    cases.push_back({std::move(row), {}, {}});
  if (cases.empty()) {
    std::fprintf(stderr, "cannot set up the repositories in %s\n", root.c_str());
    return 1;
  }
  const auto run = [&other](Case& c) {
    const auto cost = [&c](const std::string& program) {
      std::vector<std::string> command = c.row.argv;
      command[0] = program;
      return run_child(command, c.row.input.string(), c.row.cwd.string());
    };
    if (!c.costs.add(cost(c.row.argv[0]))) return false;
    return other.empty() || c.other.add(cost(other));
  };
  // Once each untimed: the rows that write find what they wrote, as they do from then on.
  for (Case& c : cases) {
    if (!run(c)) {
      std::fprintf(stderr, "cannot run: %s\n", c.row.label);
      return 1;
    }
    c.costs = {};
    c.other = {};
  }
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      if (!run(c)) {
        std::fprintf(stderr, "failed: %s\n", c.row.label);
        return 1;
      }
    }
  }

  const double wall_base = median(cases[0].costs.wall);
  const double cpu_base = median(cases[0].costs.cpu);
  std::printf("%d runs each, median wall and CPU time (user+system), against --version\n", runs);
  bool all_met = true;
  for (const Case& c : cases) {
    const double wall = median(c.costs.wall) / wall_base;
    const double cpu = median(c.costs.cpu) / cpu_base;
    std::printf("  %-30s wall %6.0f us %5.2fx   cpu %6.0f us %5.2fx   peak %5.1f MiB", c.row.label,
                median(c.costs.wall), wall, median(c.costs.cpu), cpu, c.costs.rss_mib);
    if (c.row.target > 0) {
      const bool met = wall <= c.row.target && cpu <= c.row.target;
      std::printf("   (target %.1fx: %s)", c.row.target, met ? "met" : "MISSED");
      all_met = all_met && met;
    }
    std::printf("\n");
  }

  if (!other.empty()) {
    std::printf("against %s, median CPU time and peak memory\n", other.c_str());
    double cpu = 0, cpu_other = 0, rss = 0, rss_other = 0;
    for (const Case& c : cases) {
      const double a = median(c.costs.cpu), b = median(c.other.cpu);
      std::printf(
          "  %-30s cpu %6.0f us against %6.0f us %5.2fx   peak %5.1f MiB against %5.1f MiB "
          "%5.2fx\n",
          c.row.label, a, b, a / b, c.costs.rss_mib, c.other.rss_mib,
          c.costs.rss_mib / c.other.rss_mib);
      cpu += a;
      cpu_other += b;
      rss += c.costs.rss_mib;
      rss_other += c.other.rss_mib;
    }
    std::printf("  %-30s cpu %5.2fx   peak %5.2fx\n", "all rows", cpu / cpu_other, rss / rss_other);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_met ? 0 : 2;
}
