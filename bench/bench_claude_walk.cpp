// The Claude Code session walk over a generated 50 MiB session log (the walk's own size
// cap), against `cat FILE > /dev/null` in the same run (page cache warm for both).
// Prints MB/s and the ratio to cat. Target: the walk in at most 4.5 times cat's time (1 GB/s
// where cat reads 4.5 GB/s). Exits 2 when missed.
//
//   bench_claude_walk [MiB]     (default 50, at most 50)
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
#include "velmor/agents/claude_link.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::bench::best_seconds;

// A session as Claude Code logs it: assistant entries with usage and tool calls (shell,
// edits, reads, skills, MCP tools), user entries with tool results of varied length, and
// long assistant texts with non-ASCII and escapes.
class LogMaker {
 public:
  // Builds log line `n` without its newline, picking its kind from rng_() % 10: values 0 to 2 give
  // a tool result, 3 to 5 a tool call, 6 to 8 a long answer and 9 a prompt, so roughly three in
  // ten of each and one in ten prompts. Every kind starts with `head`, whose parentUuid is "p"
  // followed by n.
  std::string line(std::uint64_t n) {
    const std::string id = "toolu_" + std::to_string(n);
    const std::string head = R"({"parentUuid":"p)" + std::to_string(n) +
                             R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project",)"
                             R"("sessionId":"0b6e2a0e-3c1d-4c5e-9f1a-000000000001","version":"1.0.0",)";
    switch (rng_() % 10) {
      case 0:
      case 1:
      // The result answers last_id_, the most recent tool call's id, or "toolu_0" when no call has
      // been made yet. About one result in eight is marked as an error.
      case 2: {  // a tool result, often long
        const std::string err = rng_() % 8 == 0 ? "true" : "false";
        return head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":")" + last_id_ +
               R"(","type":"tool_result","content":")" + text(20 + rng_() % 900) + R"(","is_error":)" + err +
               R"(}]},"uuid":"u)" + std::to_string(n) + R"(","timestamp":"2025-05-01T10:00:00.000Z"})";
      }
      case 3:
      case 4:
      case 5: {  // a tool call with usage
        // Recorded so that the next tool result refers to this call.
        last_id_ = id;
        return head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n / 2) +
               R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" +
               tool_block(id, n) + R"(],"stop_reason":"tool_use","usage":{"input_tokens":)" +
               std::to_string(rng_() % 50) + R"(,"cache_creation_input_tokens":)" + std::to_string(rng_() % 9000) +
               R"(,"cache_read_input_tokens":)" + std::to_string(rng_() % 150000) + R"(,"output_tokens":)" +
               std::to_string(rng_() % 900) + R"(,"service_tier":"standard"}},"requestId":"req_)" +
               std::to_string(n) + R"(","uuid":"a)" + std::to_string(n) + R"(","timestamp":"2025-05-01T10:00:01.000Z"})";
      }
      case 6:
      case 7:
      case 8:  // a long answer
        return head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n / 2) +
               R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":")" +
               text(50 + rng_() % 700) + R"("}],"usage":{"input_tokens":4,"cache_creation_input_tokens":0,)"
               R"("cache_read_input_tokens":)" + std::to_string(rng_() % 150000) +
               R"(,"output_tokens":)" + std::to_string(rng_() % 2000) + R"(}},"uuid":"a)" + std::to_string(n) +
               R"(","timestamp":"2025-05-01T10:00:02.000Z"})";
      default:  // a prompt
        return head + R"("type":"user","message":{"role":"user","content":")" + text(5 + rng_() % 60) +
               R"("},"uuid":"u)" + std::to_string(n) + R"(","timestamp":"2025-05-01T10:00:03.000Z"})";
    }
  }

 private:
  // Joins `words` entries of kWords with single spaces. The entries already hold JSON escapes
  // written out as backslash sequences, so the result can be placed inside a JSON string as it is.
  std::string text(std::size_t words) {
    static const char* const kWords[] = {
        "the",  "function", "src/velmor/agents/claude_link.cpp", "returns", "tests", "caf\xC3\xA9",
        "\\n",  "\\\"quoted\\\"", "\xE2\x9C\x93", "build", "ok", "42", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC",
        "\\t", "std::optional<int>", "{}", "error:", "\xF0\x9F\x9A\x80", "line"};
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      // Element count of the table, 20, so each word is drawn with roughly equal odds.
      s += kWords[rng_() % (sizeof kWords / sizeof *kWords)];
    }
    return s;
  }

  std::string tool_block(const std::string& id, std::uint64_t n) {
    const std::string open = R"({"type":"tool_use","id":")" + id + R"(","name":")";
    // rng_() % 7: values 0 and 1 give Bash, so shell calls come up about twice as often as each of
    // Edit, Read, Skill, the MCP tool and Grep, which takes the remaining value 6.
    switch (rng_() % 7) {
      case 0:
      case 1:
        return open + R"(Bash","input":{"command":"make test && ./run --case )" + std::to_string(n) +
               R"(","description":"Run the tests"}})";
      case 2:
        // n % 300 keeps paths within file0 to file299, so edits and reads return to the same
        // files.
        return open + R"(Edit","input":{"file_path":"/home/dev/project/src/file)" + std::to_string(n % 300) +
               R"(.cpp","old_string":")" + text(30) + R"(","new_string":")" + text(40) + R"("}})";
      case 3:
        return open + R"(Read","input":{"file_path":"/home/dev/project/src/file)" + std::to_string(n % 300) +
               R"(.cpp"}})";
      case 4: return open + R"(Skill","input":{"skill":"velmor-review"}})";
      case 5: return open + R"(mcp__velmor__get_context","input":{"path":"src"}})";
      default: return open + R"(Grep","input":{"pattern":"TODO","path":"src"}})";
    }
  }

  // Fixed seed: every run writes the same log for the same size.
  std::mt19937 rng_{2025};
  std::string last_id_ = "toolu_0";
};

}  // namespace

int main(int argc, char** argv) {
  // strtoull turns a non-numeric argument into 0; any value above 50 is cut to 50.
  const std::uint64_t mib = std::min<std::uint64_t>(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50, 50);
  // 50 MiB becomes 52428800 bytes, further capped by the walk's own limit so that the file never
  // exceeds what the walk reads.
  const std::uint64_t target = std::min<std::uint64_t>(mib << 20, velmor::agents::claude_link::MAX_SESSION_BYTES);
  // The process id in the name keeps parallel runs from writing the same file.
  const fs::path path = fs::temp_directory_path() / ("velmor-bench-claude-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    LogMaker maker;
    std::uint64_t written = 0;
    for (std::uint64_t n = 0;; ++n) {
      const std::string line = maker.line(n) + "\n";
      // Stops before the first line that would cross the target, so the file never exceeds it; a
      // size of 0 leaves it empty.
      if (written + line.size() > target) break;
      out << line;
      written += line.size();
    }
  }
  const double bytes = static_cast<double>(fs::file_size(path));
  const std::vector<std::string> cat = {"cat", path.string()};

  // Holds only the last timed walk's result, which is checked and reported after timing.
  std::optional<velmor::agents::claude_link::ClaudeSessionWalk> walk;
  const auto run_walk = [&] { walk = ClaudeLinkAdapter::walk_session(path); };

  const int repeats = 5;
  // This first, untimed run checks that cat can start and loads the file into the page cache for
  // both timings.
  if (velmor::bench::spawn_seconds(cat) < 0) {  // also warms the page cache
    std::fprintf(stderr, "cannot run cat\n");
    return 1;
  }
  const double t_cat = best_seconds([&] { velmor::bench::spawn_seconds(cat); }, repeats);
  const double t_walk = best_seconds(run_walk, repeats);
  // Removed before the result check, so a failed walk leaves no file behind.
  fs::remove(path);
  if (!walk) {
    std::fprintf(stderr, "the walk gave nothing\n");
    return 1;
  }

  // The counts come from the last walk, which read the same file as every other run.
  std::printf("file: %.1f MiB, %lld entries, %lld API calls, %zu commands, %zu written files; best of %d\n",
              bytes / (1 << 20), static_cast<long long>(walk->valid_entries),
              static_cast<long long>(walk->totals.api_calls), walk->commands_by_id.size(), walk->written.size(),
              repeats);
  const auto report = [&](const char* what, double t) {
    // MB/s uses decimal megabytes, and the last column is this time divided by cat's best time.
    std::printf("%-24s %8.3f s %9.0f MB/s  %5.2fx cat time\n", what, t, bytes / t / 1e6, t / t_cat);
  };
  report("cat FILE > /dev/null", t_cat);
  report("session walk", t_walk);
  // For example, cat at 0.010 s allows the walk at most 0.045 s.
  const bool met = t_walk / t_cat <= 4.5;
  std::printf("target: the walk at most 4.5x cat time: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 2;
}
