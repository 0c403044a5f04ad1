// What the benchmarks share: the best time of a function, the median of timings, and the wall
// time of a command run without a shell, its output thrown away.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench_child.hpp"

namespace velmor::bench {

// The shortest wall time of `repeats` runs, in seconds.
inline double best_seconds(const std::function<void()>& run, int repeats) {
  double best = 1e9;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The median of the values (the mean of the middle two for an even count); not for an empty list.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `argv` (its program looked up on PATH) with standard input read from `stdin_file`,
// output and error on /dev/null. Its wall time in seconds, or a negative value when it could
// not start or exited with a status above `max_status`.
inline double spawn_seconds(const std::vector<std::string>& argv, int max_status = 0,
                            const std::string& stdin_file = "/dev/null") {
  return run_child(argv, stdin_file, {}, max_status).wall;
}

// The same run in microseconds; negative when it failed.
inline double spawn_micros(const std::vector<std::string>& argv, const std::string& stdin_file) {
  const double seconds = spawn_seconds(argv, 0, stdin_file);
  return seconds < 0 ? -1 : seconds * 1e6;
}

}  // namespace velmor::bench
