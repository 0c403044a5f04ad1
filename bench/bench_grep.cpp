// The bootstrap's grep_search over a generated source tree, against `rg -i -j1` (ripgrep on one
// thread, case-insensitive) over the same files in the same run.
//
//   bench_grep [FILES] [MIB] [RUNS] [DIR]   (defaults: 20000 files, 200 MiB, 5 runs)
//
// The tree (folders of code-like text, a few non-ASCII lines, a word that a few thousand lines
// hold) is written under the system's temporary folder and removed at the end; with DIR it is
// written to DIR/repo once and kept, so later runs reuse it. Each pattern is
// searched once to warm the page cache, then the two take turns; the medians and their ratio
// are printed. grep_search gets a cap above the number of matches, so both read every file.
// Target: a ratio of at most 1 on each pattern. Exits 2 when one is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "velmor/bootstrap/tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::bootstrap::tool_runner::ToolRunner;

const char* const kWords[] = {
    "return", "const", "auto", "value", "result", "index", "buffer", "config", "handler",
    "request", "response", "client", "server", "session", "token", "parse", "render", "update",
    "user", "item", "list", "map", "string", "error", "status", "count", "offset", "length",
    "options", "context", "state", "event", "queue", "stream", "reader", "writer", "cache"};

// Writes FILES files of about TOTAL bytes in all below `root`.
void generate(const fs::path& root, int files, std::size_t total) {
  std::mt19937 rng(12345);
  const std::size_t per_file = total / static_cast<std::size_t>(files);
  std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
  std::uniform_int_distribution<int> words_per_line(2, 10);
  std::uniform_int_distribution<int> indent(0, 4);
  std::uniform_int_distribution<int> rare(0, 999);
  std::string text;
  for (int f = 0; f < files; ++f) {
    const fs::path dir = root / ("pkg" + std::to_string(f % 50)) / ("mod" + std::to_string(f % 400));
    fs::create_directories(dir);
    text.clear();
    while (text.size() < per_file) {
      text.append(static_cast<std::size_t>(indent(rng)) * 2, ' ');
      const int n = words_per_line(rng);
      for (int w = 0; w < n; ++w) {
        if (w != 0) text += w % 3 == 0 ? "(" : " ";
        text += kWords[word(rng)];
      }
      const int r = rare(rng);
      if (r == 0) text += " // NeedleMarker here";
      if (r == 1) text += " // caf\xc3\xa9 na\xc3\xafve \xce\xa9";
      text += r == 2 ? ";\r\n" : ";\n";
    }
    std::ofstream(dir / ("file" + std::to_string(f) + ".cc"), std::ios::binary) << text;
  }
}

double run_rg(const std::string& pattern, const fs::path& root) {
  const double seconds = velmor::bench::spawn_seconds({"rg", "-i", "-j1", pattern, root.string()}, 1);  // 1: no match
  return seconds < 0 ? -1 : seconds * 1e3;
}

double run_grep_search(const ToolRunner& runner, const std::string& pattern, std::size_t* size) {
  const auto start = std::chrono::steady_clock::now();
  const std::string out = runner.grep_search(pattern, "*", 1'000'000'000);
  const auto end = std::chrono::steady_clock::now();
  *size = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  return std::chrono::duration<double, std::milli>(end - start).count();
}

using velmor::bench::median;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 200;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  const bool keep = argc > 4;
  std::string tmpl = keep ? std::string(argv[4])
                          : (fs::temp_directory_path() / "velmor-bench-grep-XXXXXX").string();
  if (!keep && ::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = fs::path(tmpl) / "repo";
  if (!fs::exists(root)) {
    std::printf("generating %d files, %zu MiB in %s ...\n", files, mib, root.c_str());
    generate(root, files, mib * 1024 * 1024);
  }
  const ToolRunner runner(root);

  int status = 0;
  for (const std::string pattern : {"needlemarker", "caf\xc3\xa9", "request\\s*\\(\\w+ error"}) {
    std::size_t lines = 0;
    run_grep_search(runner, pattern, &lines);  // warm the page cache
    if (run_rg(pattern, root) < 0) {
      std::fprintf(stderr, "cannot run rg (install ripgrep)\n");
      status = 1;
      break;
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(run_grep_search(runner, pattern, &lines));
      theirs.push_back(run_rg(pattern, root));
    }
    const double a = median(ours), b = median(theirs);
    const bool met = a / b <= 1.0;
    std::printf(
        "%-28s grep_search %8.1f ms (%zu lines)   rg -i -j1 %8.1f ms   ratio %.2f (target 1: %s)\n",
        ("'" + pattern + "'").c_str(), a, lines, b, a / b, met ? "met" : "MISSED");
    if (!met) status = 2;
  }
  std::error_code ec;
  if (!keep) fs::remove_all(tmpl, ec);
  return status;
}
