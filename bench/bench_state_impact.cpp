// `velmor state impact --json` end to end against loading the three cache files with the YAML
// reader alone, measured in the same run.
//
//   bench_state_impact [RUNS] [VELMOR]   (RUNS defaults to 10; VELMOR to the binary of this build)
//
// The cache is generated in a temporary repository: a map of 20,000 elements with 60,000 file
// entries, 300 rules (scoped to elements, some by file pattern), a state of 20,000 entries, and
// 500 changed (untracked) files, most of them in the map. Prints the best times, the ratio of
// the command to the bare load (target: at most 2) and the reader's speed on the map (target:
// at least 40 MB/s).

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "velmor/base/yaml.hpp"

namespace {

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

namespace fs = std::filesystem;

constexpr int kElements = 20000;
constexpr int kFilesPerElement = 3;
constexpr int kRules = 300;
constexpr int kChanged = 500;

// Processor time of this process, in seconds: on a busy machine it shows what the reader costs
// without the time spent waiting for a processor.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string element(int i) { return "architecture.component-" + std::to_string(i); }
std::string file_of(int i, int j) {
  return "src/module" + std::to_string(i % 400) + "/part" + std::to_string(i) + "_" + std::to_string(j) + ".py";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void generate(const fs::path& repo) {
  std::string map = "metadata: {version: 1, serial: 7}\n";
  for (int i = 0; i < kElements; ++i) {
    map += element(i) + ":\n";
    for (int j = 0; j < kFilesPerElement; ++j) {
      if (j == 2) {
        map += "  - " + file_of(i, j) + "\n";
      } else {
        map += "  - file: " + file_of(i, j) + "\n    methods: [handle_request, validate_input]\n    role: request handler\n";
      }
    }
  }
  std::string rules = "invariants:\n";
  for (int r = 0; r < kRules; ++r) {
    rules += "  rule-" + std::to_string(r) + ":\n    description: Handlers of this part validate their input " +
             std::to_string(r) + "\n";
    if (r % 30 == 0) {
      rules += "    applicable_files: [\"src/module" + std::to_string(r) + "/*\"]\n";
    } else {
      rules += "    scope: [" + element(r * 61 % kElements) + ", " + element(r * 67 % kElements) + "]\n";
    }
  }
  std::string state = "metadata: {version: 3, serial: 7, commit_sha: 0123456789abcdef}\narchitecture:\n";
  for (int i = 0; i < kElements; ++i) {
    state += "  component-" + std::to_string(i) + ":\n    type: service\n    description: Serves part " +
             std::to_string(i) + " of the request pipeline\n    facts:\n      - Validates request input before use\n"
             "      - Writes audit records for every change\n";
  }
  const fs::path platform = repo / ".velmor/.platform";
  write(platform / "zozidazez.yaml", map);
  write(platform / "ruzizorezed.yaml", rules);
  write(platform / "velmorstate.yaml", state);
  write(repo / ".gitignore", ".velmor/\n");
  for (int c = 0; c < kChanged; ++c) {
    const int i = c * 37 % kElements;
    write(repo / (c % 10 == 9 ? "unmapped/file" + std::to_string(c) + ".py" : file_of(i, c % kFilesPerElement)),
          "def handle_request(): validate input and write audit record\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string velmor = argc > 2 ? argv[2] : VELMOR_BINARY;
  const fs::path repo = fs::temp_directory_path() / ("velmor-bench-impact-" + std::to_string(::getpid()));
  fs::create_directories(repo);
  generate(repo);
  if (velmor::bench::spawn_seconds({"git", "-C", repo.string(), "init", "-q"}) < 0) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }
  fs::current_path(repo);
  const fs::path platform = repo / ".velmor/.platform";
  const double map_mb = static_cast<double>(fs::file_size(platform / "zozidazez.yaml")) / 1e6;

  bool loaded = true;
  const double load = velmor::bench::best_seconds(
      [&] {
        for (const char* name : {"zozidazez.yaml", "ruzizorezed.yaml", "velmorstate.yaml"}) {
          loaded = loaded && velmor::base::load_yaml_mapping_file(platform / name).has_value();
        }
      },
      runs);
  // The reader alone: the value is freed outside the timed part.
  double map_only = 1e9;
  double map_cpu = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::optional<velmor::base::Json> map = velmor::base::load_yaml_mapping_file(platform / "zozidazez.yaml");
    map_cpu = std::min(map_cpu, cpu_seconds() - cpu_start);
    map_only = std::min(map_only, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    loaded = loaded && map.has_value();
  }
  double command = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double t = velmor::bench::spawn_seconds({velmor, "state", "impact", "--json"});
    if (t < 0) {
      std::fprintf(stderr, "velmor state impact --json failed\n");
      return 1;
    }
    command = std::min(command, t);
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(repo);
  if (!loaded) {
    std::fprintf(stderr, "a cache file did not load\n");
    return 1;
  }
  std::printf("map %.1f MB, %d elements, %d file entries, %d rules, %d changed files; best of %d\n", map_mb,
              kElements, kElements * kFilesPerElement, kRules, kChanged, runs);
  std::printf("bare load of the three files   %8.1f ms\n", load * 1e3);
  std::printf("velmor state impact --json     %8.1f ms   ratio %.2f (target <= 2)\n", command * 1e3, command / load);
  std::printf("YAML reader on the map         %8.1f MB/s (target >= 40); %.1f MB/s of processor time\n",
              map_mb / map_only, map_mb / map_cpu);
  return 0;
}
