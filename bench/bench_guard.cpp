// The guardrail evaluation over a change of realistic size: 200 rules of all six check types
// against a 10,000-line diff touching 500 files, in a working tree of 5,000 files.
//
//   bench_guard [RUNS]   (default: 30 runs)
//
// The baseline, measured in the same run, is the least any evaluation must do: split the diff
// into lines once and read the 500 changed files once. Prints the medians of wall and CPU time
// (of the thread) and their ratios. Targets: a median under 16 ms, and CPU time at most 6
// times the baseline's, which a busy machine moves less than the wall time. Exits 2 when one
// is missed.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "velmor/services/rules/guard_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace gc = velmor::services::guard_check;
using velmor::base::Json;

// The tree has 50 modules of 100 file slots each; even slots hold sources and odd slots hold their
// test companions. Each module also has an index.ts, and there are three files at the top, so 50 ×
// 101 + 3 = 5,053 files, the count printed in main.
constexpr int kModules = 50;
constexpr int kFilesPerModule = 100;  // 5,000 files
constexpr int kChangedPerModule = 10; // 500 changed files
constexpr int kDiffLinesPerFile = 20; // 10,000 diff lines

// Relative path with forward slashes. The same string is the file written under root, the name in
// the changed list and the path in the diff headers, so the three agree.
std::string file_path(int module, int file) {
  return "src/mod" + std::to_string(module) + "/file" + std::to_string(file) + ".ts";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The fixed seed gives the same tree on every run. Line counts of 20 to 700 put some files above
// and some below the max_file_lines limits of 400 to 424.
void generate_tree(const fs::path& root, std::vector<std::string>& changed) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> lines(20, 700);
  write(root / "README.md", "# Project\n");
  write(root / "package.json", "{}\n");
  write(root / "yarn.lock", "\n");
  for (int m = 0; m < kModules; ++m) {
    write(root / ("src/mod" + std::to_string(m) + "/index.ts"), "export {};\n");
    for (int f = 0; f < kFilesPerModule; ++f) {
      std::string text;
      const int n = lines(rng);
      for (int l = 0; l < n; ++l) text += "export const value" + std::to_string(l) + " = compute(" + std::to_string(l) + ");\n";
      const std::string rel = file_path(m, f);
      // Odd f never writes its own path. It writes the companion of the even file before it: f = 7
      // writes file6.test.ts, so file7.ts never exists.
      if (f % 2 == 0) {
        write(root / rel, text);
      } else {
        // Odd files are tests, so every even source file has its companion.
        write(root / ("src/mod" + std::to_string(m) + "/file" + std::to_string(f - 1) + ".test.ts"), text);
      }
      // Only even f below 20 counts (0, 2, …, 18): 10 per module, 500 in all, and each one was
      // written just above.
      if (f < kChangedPerModule * 2 && f % 2 == 0) changed.push_back(rel);
    }
  }
}

// Each changed file gets 4 header lines and 16 hunk lines, so 500 files give the 10,000 diff
// lines. The hunk header agrees with the body: the old side is 3 context + 2 removed = 5, and the
// new side is 3 context + 11 added = 14.
std::string generate_diff(const std::vector<std::string>& changed) {
  std::string diff;
  int counter = 0;
  for (const auto& file : changed) {
    diff += "diff --git a/" + file + " b/" + file + "\n";
    diff += "--- a/" + file + "\n";
    diff += "+++ b/" + file + "\n";
    diff += "@@ -10,5 +10,14 @@ export function main() {\n";
    // 4 header lines + 16 hunk lines: 3 context, 11 added, 2 removed.
    diff += " const a = 1;\n const b = 2;\n";
    diff += "-const c = 3;\n-const d = 4;\n";
    for (int i = 0; i < 11; ++i) {
      // counter runs across all files, so each of the 5,500 added lines is distinct. Each added
      // line holds "fetchValue(config", the second pattern of the diff_must_contain rules.
      diff += "+export const added" + std::to_string(counter++) + " = fetchValue(config, \"item-" +
              std::to_string(i) + "\");\n";
    }
    diff += " return a + b;\n";
  }
  return diff;
}

// The check's configuration is stored as a serialized JSON string under checkCondition, not as a
// nested object.
Json rule(const std::string& name, Json config) {
  return {{"ruleType", "constraint"}, {"status", "active"}, {"name", name},
          {"defaultSeverity", "error"}, {"checkCondition", config.dump()}};
}

// Seven loops give 60 + 30 + 20 + 20 + 25 + 25 + 20 = 200 rules. diff_must_not_contain fills two
// of the loops, so there are six check types.
Json generate_rules() {
  Json rules = Json::array();
  // Maps a rule index onto a module that exists: i = 37 gives "37", and in the diff_must_contain
  // loop i = 19 gives modules 38 and 39.
  auto mod = [](int i) { return std::to_string(i % kModules); };
  for (int i = 0; i < 60; ++i) {
    rules.push_back(rule("no-secret-" + std::to_string(i),
                         {{"check_type", "diff_must_not_contain"},
                          {"patterns", {"console\\.log\\(", "password\\s*=\\s*['\"]", "forbidden_token_" + std::to_string(i),
                                        "debugger" + std::to_string(i) + ";"}}}));
  }
  for (int i = 0; i < 30; ++i) {
    rules.push_back(rule("mod-no-any-" + std::to_string(i),
                         {{"check_type", "diff_must_not_contain"},
                          {"patterns", {":\\s*any\\b", "@ts-ignore"}},
                          {"file_patterns", {"src/mod" + mod(i) + "/*.ts"}}}));
  }
  for (int i = 0; i < 20; ++i) {
    rules.push_back(rule("mod-exports-" + std::to_string(i),
                         {{"check_type", "diff_must_contain"},
                          {"patterns", {"^export ", "fetchValue\\(config"}},
                          {"file_patterns", {"src/mod" + mod(i * 2) + "/*.ts", "src/mod" + mod(i * 2 + 1) + "/*.ts"}}}));
  }
  for (int i = 0; i < 20; ++i) {
    rules.push_back(rule("layout-" + std::to_string(i),
                         {{"check_type", "paths_must_exist"},
                          {"paths", {"README.md|readme.md", "src/mod" + mod(i) + "/index.ts", "package.json"}}}));
  }
  for (int i = 0; i < 25; ++i) {
    rules.push_back(rule("tests-beside-" + std::to_string(i),
                         {{"check_type", "sibling_file_required"},
                          {"source_pattern", "src/mod" + mod(i) + "/file*[02468].ts"},
                          {"sibling_pattern", "{name}.test.{ext}"}}));
  }
  for (int i = 0; i < 25; ++i) {
    Json config = {{"check_type", "max_file_lines"}, {"max_lines", 400 + i}};
    // Even i leaves file_patterns unset, while odd i limits the rule to one module's files.
    if (i % 2 == 1) config["file_patterns"] = {"src/mod" + mod(i) + "/*"};
    rules.push_back(rule("size-" + std::to_string(i), config));
  }
  for (int i = 0; i < 20; ++i) {
    rules.push_back(rule("lockfile-" + std::to_string(i),
                         {{"check_type", "file_must_exist_when"},
                          {"trigger", {"package.json", "src/mod" + mod(i) + "/*.sql", "file1" + std::to_string(i) + ".ts"}},
                          {"required", {"package-lock.json|yarn.lock", "migrations/README.md", "README.md"}}}));
  }
  return rules;
}

// Takes the vector by value, so sorting leaves the caller's samples in run order. With an even
// count it picks the upper middle: 4 values give index 2. runs is at least 1, so no vector passed
// here is empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  // CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU time, not that of other threads
  // or processes.
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // 1 s and 500,000,000 ns become 1,500 ms.
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // The process id in the name keeps two benchmarks running at once out of each other's trees.
  const fs::path root = fs::temp_directory_path() / ("velmor-bench-guard-" + std::to_string(::getpid()));
  std::vector<std::string> changed;
  generate_tree(root, changed);
  const std::string diff = generate_diff(changed);
  const Json rules = generate_rules();
  std::printf("rules %zu, diff lines %zu, changed files %zu, tree files %d\n", rules.size(),
              static_cast<std::size_t>(std::count(diff.begin(), diff.end(), '\n')), changed.size(),
              kModules * (kFilesPerModule + 1) + 3);

  // Warm the page cache and check the evaluation does what it should.
  const auto results = gc::evaluate_guardrails(rules, diff, changed, root);
  std::size_t passed = 0, failed = 0, unevaluated = 0;
  // Each result lands in exactly one count, and unevaluated wins over passed.
  for (const auto& r : results) (r.unevaluated ? unevaluated : r.passed ? passed : failed) += 1;
  std::printf("results: %zu passed, %zu failed, %zu unevaluated\n", passed, failed, unevaluated);

  std::vector<double> evaluation, baseline, evaluation_cpu, baseline_cpu, cpu_ratios;
  // The bytes read and the result sizes are summed here and checked at the end, so neither the
  // baseline's work nor the evaluation's result goes unused.
  std::size_t sink = 0;
  // Within each run the baseline comes first and the evaluation second, so each pair meets the
  // same machine load.
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    double cpu = thread_cpu_ms();
    sink += std::count(diff.begin(), diff.end(), '\n');
    for (const auto& file : changed) {
      std::FILE* in = std::fopen((root / file).c_str(), "rb");
      // A file that cannot be opened is skipped, and its read cost drops out of the baseline.
      if (in == nullptr) continue;
      char buf[65536];
      std::size_t got = 0;
      while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) sink += got;
      std::fclose(in);
    }
    baseline.push_back(ms_since(start));
    baseline_cpu.push_back(thread_cpu_ms() - cpu);

    start = std::chrono::steady_clock::now();
    cpu = thread_cpu_ms();
    sink += gc::evaluate_guardrails(rules, diff, changed, root).size();
    evaluation.push_back(ms_since(start));
    evaluation_cpu.push_back(thread_cpu_ms() - cpu);
    cpu_ratios.push_back(evaluation_cpu.back() / baseline_cpu.back());
  }
  const double eval_ms = median(evaluation);
  const double base_ms = median(baseline);
  const double eval_cpu = median(evaluation_cpu);
  const double base_cpu = median(baseline_cpu);
  std::printf("medians over %d runs                      wall ms    CPU ms\n", runs);
  std::printf("evaluate_guardrails                      %8.2f  %8.2f\n", eval_ms, eval_cpu);
  std::printf("baseline (split diff, read changed files) %7.2f  %8.2f\n", base_ms, base_cpu);
  // An absolute limit, unlike the CPU target, which is relative to the baseline.
  const bool wall_met = eval_ms < 16;
  // Each evaluation against the baseline run just before it: a machine that gets busier or
  // quieter during the runs moves both.
  const double cpu_ratio = median(cpu_ratios);
  const bool cpu_met = cpu_ratio <= 6;
  std::printf(
      "evaluation wall %.2f ms (target < 16 ms: %s); ratio to the baseline %.1f wall, %.1f CPU "
      "(target <= 6 CPU: %s)\n",
      eval_ms, wall_met ? "met" : "MISSED", eval_ms / base_ms, cpu_ratio,
      cpu_met ? "met" : "MISSED");
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing, so the exit status
  // still reflects the targets.
  fs::remove_all(root, ec);
  // Zero would mean neither the diff nor any file was seen.
  if (sink == 0) return 1;
  return wall_met && cpu_met ? 0 : 2;
}
