// The JSON-lines reader on a generated session log, against `cat FILE > /dev/null` in
// the same run (page cache warm for both). Prints MB/s and the ratio to cat. Target: the full
// parse in at most 3 times cat's time (1.5 GB/s where cat reads 4.5 GB/s). Exits 2 when missed.
//
//   bench_jsonl [MiB]     (default 50)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "velmor/base/jsonl.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmor::bench::best_seconds;

// Lines shaped like an agent's session log: assistant entries with usage and tool calls,
// user entries with tool results of varied length, some non-ASCII text and escapes.
std::string make_line(std::mt19937& rng, std::uint64_t n) {
  // The entries include JSON escape sequences (backslash-n, escaped quotes) and multi-byte UTF-8,
  // so the reader's string handling is exercised as well as its plain-ASCII path.
  static const char* const words[] = {"the", "file", "src/main.cpp", "returns", "tests", "caf\xC3\xA9",
                                      "\\n", "\\\"quoted\\\"", "\xE2\x9C\x93", "build", "ok", "42"};
  // Joins count words, picked with rng, with single spaces. Tool results use 20 to 619 words, text
  // entries 10 to 209 and summaries 5 to 24.
  const auto text = [&](std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s += ' ';
      s += words[rng() % (sizeof words / sizeof *words)];
    }
    return s;
  };
  const std::string id = "toolu_" + std::to_string(n);
  // Four shapes: a user tool result, an assistant tool call with full usage, an assistant text
  // entry and a summary.
  switch (rng() % 4) {
    case 0:
      return R"({"type":"user","uuid":")" + std::to_string(n) +
             R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
             R"(","is_error":false,"content":")" + text(20 + rng() % 600) + R"("}]},"timestamp":"2024-05-01T10:00:00.000Z"})";
    case 1:
      return R"({"type":"assistant","uuid":")" + std::to_string(n) +
             R"(","message":{"id":"msg_1","model":"claude-x","role":"assistant","usage":{"input_tokens":)" +
             std::to_string(rng() % 5000) + R"(,"cache_creation_input_tokens":)" + std::to_string(rng() % 9000) +
             R"(,"cache_read_input_tokens":)" + std::to_string(rng() % 90000) + R"(,"output_tokens":)" +
             std::to_string(rng() % 900) + R"(},"content":[{"type":"tool_use","id":")" + id +
             R"(","name":"Bash","input":{"command":"make test && ./run --flag )" + std::to_string(n) +
             R"("}}]},"timestamp":"2024-05-01T10:00:01.000Z"})";
    case 2:
      // This shape puts usage after content, gives output_tokens as a non-integer 12.5 and has no
      // uuid.
      return R"({"type":"assistant","message":{"model":"claude-x","content":[{"type":"text","text":")" +
             text(10 + rng() % 200) + R"("}],"usage":{"input_tokens":3,"output_tokens":12.5}},"cwd":"/r"})";
    default:
      return R"({"type":"summary","summary":")" + text(5 + rng() % 20) + R"(","leafUuid":"x"})";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes strtoull return 0, so no line is written and the file is empty.
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  // 50 MiB becomes 52,428,800 bytes.
  const std::uint64_t target = mib << 20;
  const fs::path path = fs::temp_directory_path() / ("velmor-bench-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(2024);
    std::uint64_t written = 0;
    // The loop stops only after the line that reaches the target, so the file ends slightly past
    // it.
    for (std::uint64_t n = 0; written < target; ++n) {
      const std::string line = make_line(rng, n) + "\n";
      out << line;
      written += line.size();
    }
  }
  // The size on disk, not target, is used for MB/s.
  const double bytes = static_cast<double>(fs::file_size(path));
  const std::vector<std::string> cat = {"cat", path.string()};

  std::uint64_t objects = 0;
  std::uint64_t assistant = 0;
  velmor::base::JsonlReader reader;
  const auto parse_all = [&] {
    // Reset on every call because the lambda runs on each repeat; the printed counts come from its
    // last pass.
    objects = assistant = 0;
    reader.read_file(path, [&](velmor::base::JsonlLine& line) {
      if (!line.is_object()) return true;
      ++objects;
      // An assistant entry counts only when the usage lookup's result tests true.
      if (line.get_string({"type"}) == "assistant" && line.get_int({"message", "usage", "input_tokens"})) ++assistant;
      return true;
    });
  };
  velmor::base::JsonlReader splitter;
  const auto split_only = [&] {
    splitter.read_file(path, [](velmor::base::JsonlLine&) { return true; });
  };

  const int repeats = 5;
  // A negative result means cat could not be run.
  if (velmor::bench::spawn_seconds(cat) < 0) {  // also warms the page cache
    std::fprintf(stderr, "cannot run cat\n");
    return 1;
  }
  const double t_cat = best_seconds([&] { velmor::bench::spawn_seconds(cat); }, repeats);
  const double t_split = best_seconds(split_only, repeats);
  const double t_parse = best_seconds(parse_all, repeats);
  // Removed before reporting; the size was already saved in bytes.
  fs::remove(path);

  const auto report = [&](const char* what, double t) {
    // MB/s uses 1e6 while the size line uses MiB: 52,428,800 bytes in 0.02 s prints 2621 MB/s.
    std::printf("%-34s %8.3f s %9.0f MB/s  %5.2fx cat time\n", what, t, bytes / t / 1e6, t / t_cat);
  };
  std::printf("file: %.1f MiB, %llu objects, %llu assistant entries with usage; best of %d\n",
              bytes / (1 << 20), static_cast<unsigned long long>(objects),
              static_cast<unsigned long long>(assistant), repeats);
  report("cat FILE > /dev/null", t_cat);
  report("reader, lines only", t_split);
  report("reader, full parse + 2 lookups", t_parse);
  // The target applies to the full parse only; the lines-only row is printed for comparison.
  const bool met = t_parse / t_cat <= 3.0;
  std::printf("target: full parse at most 3.0x cat time: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 2;
}
