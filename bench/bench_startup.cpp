// Start-up cost of `velmor --version` and `velmor --help` against `git --version`, measured in
// the same run. Agents run velmor around every tool call, so this is the price of each hook.
//
//   bench_startup [RUNS] [VELMOR]   (RUNS defaults to 300; VELMOR to the binary of this build)
//
// Each run is one posix_spawn and waitpid with output to /dev/null; the three commands take turns
// so that machine noise spreads evenly. Prints the median and the ratio to git. Target: both
// no slower than git (at most 1.0x). Exits 2 when one is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

// Wall time of one run in microseconds; negative when the command could not run cleanly.
double time_once(const std::vector<std::string>& argv) {
  const double seconds = velmor::bench::spawn_seconds(argv);
  return seconds < 0 ? -1 : seconds * 1e6;
}

using velmor::bench::median;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string velmor = argc > 2 ? argv[2] : VELMOR_BINARY;

  struct Case {
    const char* label;
    std::vector<std::string> argv;
    std::vector<double> times;
  };
  std::vector<Case> cases = {
      {"git --version", {"git", "--version"}, {}},
      {"velmor --version", {velmor, "--version"}, {}},
      {"velmor --help", {velmor, "--help"}, {}},
  };
  for (Case& c : cases) {
    if (time_once(c.argv) < 0) {
      std::fprintf(stderr, "cannot run: %s\n", c.label);
      return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      const double t = time_once(c.argv);
      if (t < 0) {
        std::fprintf(stderr, "failed: %s\n", c.label);
        return 1;
      }
      c.times.push_back(t);
    }
  }

  const double baseline = median(cases[0].times);
  std::printf("%d runs each, median wall time\n", runs);
  bool all_met = true;
  for (const Case& c : cases) {
    const double m = median(c.times);
    std::printf("  %-18s %8.0f us   %5.2fx git --version", c.label, m, m / baseline);
    if (&c != &cases[0]) {
      const bool met = m / baseline <= 1.0;
      std::printf("   (target 1.0x: %s)", met ? "met" : "MISSED");
      all_met = all_met && met;
    }
    std::printf("\n");
  }
  return all_met ? 0 : 2;
}
