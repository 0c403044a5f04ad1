// The API calls of a Claude Code session: each message once, at its own time, by its model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "agents/usage_calls.hpp"
#include "velmor/agents/claude_link.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::agents::session_facts::SessionUsage;
using velmor::testing::calls_of;
using velmor::testing::ClaudeStore;
using velmor::testing::cwd_line;
using velmor::testing::kUuidA;

// One entry of an assistant message; `id` and `request` empty leave them out.
std::string reply(const std::string& at, const std::string& model, const std::string& id,
                  const std::string& request, int input, int creation, int read, int output) {
  std::string line = R"({"type":"assistant","timestamp":")" + at + "\"";
  if (!request.empty()) line += R"(,"requestId":")" + request + "\"";
  line += R"(,"message":{"role":"assistant","model":")" + model + "\"";
  if (!id.empty()) line += R"(,"id":")" + id + "\"";
  line += R"(,"content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":)" +
          std::to_string(input) + R"(,"cache_creation_input_tokens":)" + std::to_string(creation) +
          R"(,"cache_read_input_tokens":)" + std::to_string(read) + R"(,"output_tokens":)" +
          std::to_string(output) + "}}}";
  return line;
}

constexpr std::int64_t kAt = 1767225600000;  // 2026-01-01T00:00:00Z

class ClaudeUsage : public ClaudeStore {
 protected:
  fs::path log_of(const std::vector<std::string>& lines, const std::string& tail = "") {
    std::vector<std::string> all = {cwd_line(repo_)};
    all.insert(all.end(), lines.begin(), lines.end());
    const fs::path log = write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), all);
    if (!tail.empty()) std::ofstream(log, std::ios::binary | std::ios::app) << tail;
    return log;
  }
};

// A message written as one entry per content block, each repeating its usage, counts once with
// its last entry's usage and time; entries without an id count each; a call of no tokens (a
// synthetic answer) costs nothing and is left out.
TEST_F(ClaudeUsage, EachMessageOnceAtItsOwnTimeAndModel) {
  const fs::path log = log_of({
      reply("2026-01-01T00:00:00.000Z", "claude-sonnet-4-5", "m1", "r1", 3, 100, 0, 5),
      reply("2026-01-01T00:00:01.500Z", "claude-sonnet-4-5", "m1", "r1", 3, 100, 0, 40),
      reply("2026-01-01T00:00:02.000Z", "claude-haiku-4-5", "m2", "r2", 1, 0, 50, 7),
      reply("2026-01-01T00:00:03.000Z", "claude-haiku-4-5", "", "", 2, 0, 0, 1),
      reply("2026-01-01T00:00:04.000Z", "claude-haiku-4-5", "", "", 2, 0, 0, 1),
      reply("2026-01-01T00:00:05.000Z", "<synthetic>", "m3", "r3", 0, 0, 0, 0),
      // The same message id under another request is another call.
      reply("not a time", "claude-sonnet-4-5", "m1", "r9", 1, 0, 0, 1),
  });
  const std::optional<SessionUsage> usage = ClaudeLinkAdapter::walk_usage(log);
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->complete);
  EXPECT_EQ(calls_of(*usage), (std::vector<velmor::testing::UsageCall>{
                                  {"claude-sonnet-4-5", kAt + 1500, {3, 40, 100, 0}},
                                  {"claude-haiku-4-5", kAt + 2000, {1, 7, 0, 50}},
                                  {"claude-haiku-4-5", kAt + 3000, {2, 1, 0, 0}},
                                  {"claude-haiku-4-5", kAt + 4000, {2, 1, 0, 0}},
                                  {"claude-sonnet-4-5", std::nullopt, {1, 1, 0, 0}}}));
  // The walk of the facts gathers the same calls in its one read.
  const auto walk = ClaudeLinkAdapter::walk_session(log, std::nullopt, true);
  ASSERT_TRUE(walk && walk->usage);
  EXPECT_EQ(calls_of(*walk->usage), calls_of(*usage));
}

// A line that is no JSON (a log cut short while it was written, a damaged line) may have held a
// message: it is skipped and counted, and what the other lines hold is the usage read. JSON that
// is no entry is no loss, nor is a damaged line that is a whole object naming no usage, nor a
// blank line. The walk for the calls alone, which passes over the lines that cannot hold one,
// finds what the whole walk finds.
TEST_F(ClaudeUsage, ALineThatIsNoJsonIsSkippedAndCounted) {
  const std::string call =
      reply("2026-01-01T00:00:00Z", "claude-sonnet-4-5", "m1", "r1", 1, 2, 3, 4);
  const std::string later =
      reply("2026-01-01T00:00:05Z", "claude-sonnet-4-5", "m3", "r3", 10, 20, 30, 40);
  const std::string escaped =
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:01Z","message":{"id":"m2","model":"m",)"
      R"("usage":{"input_tokens":5,"output_tokens":6}}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string tail;
    std::int64_t skipped;
    std::size_t calls;
  };
  const Case cases[] = {
      {"whole", {call, "[1,2,3]", "42", R"({"type":"user","text":"[1m"})"}, "", 0, 1},
      {"a usage named through an escape", {call, escaped}, "", 0, 2},
      {"cut short at its end", {call}, R"({"type":"assistant","message":{"id":"m2)", 1, 1},
      {"damaged inside", {R"({"type":"assistant",)", call}, "", 1, 1},
      {"damaged, naming a usage", {R"({"type":"assistant","usage":})", call}, "", 1, 1},
      {"damaged, but no call", {R"({"type":"user","text":})", call}, "", 0, 1},
      {"a crash mid-write, a blank line, and on",
       {call, R"({"type":"assistant","timestamp":"2026-01-01T00:00:02Z","message":{"id":"m2",)", "",
        later},
       "",
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = log_of(c.lines, c.tail);
    const std::optional<SessionUsage> usage = ClaudeLinkAdapter::walk_usage(log);
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->complete);
    EXPECT_EQ(usage->skipped_lines, c.skipped);
    EXPECT_EQ(usage->messages.size(), c.calls);
    const auto walk = ClaudeLinkAdapter::walk_session(log, std::nullopt, true);
    ASSERT_TRUE(walk && walk->usage);
    EXPECT_EQ(walk->usage->skipped_lines, c.skipped);
    EXPECT_EQ(calls_of(*walk->usage), calls_of(*usage));
  }
}

// The session's usage takes in its subagents' logs; the facts carry the same calls.
TEST_F(ClaudeUsage, TheSessionsUsageTakesInItsSubagents) {
  log_of({reply("2026-01-01T00:00:00Z", "claude-opus-4-1", "m1", "r1", 10, 20, 30, 40)});
  const fs::path subagents = exact_project() / kUuidA / "subagents";
  write_log(subagents / "agent-a.jsonl",
            {reply("2026-01-01T00:00:09Z", "claude-haiku-4-5", "s1", "q1", 1, 2, 3, 4)});
  const std::optional<SessionUsage> usage = adapter_.get_session_usage(repo_, std::string(kUuidA));
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->complete);
  EXPECT_EQ(calls_of(*usage), (std::vector<velmor::testing::UsageCall>{
                                  {"claude-opus-4-1", kAt, {10, 40, 20, 30}},
                                  {"claude-haiku-4-5", kAt + 9000, {1, 4, 2, 3}}}));
  const auto facts = adapter_.get_session_facts(repo_, std::string(kUuidA));
  ASSERT_TRUE(facts && facts->usage);
  EXPECT_EQ(calls_of(*facts->usage), calls_of(*usage));

  // A subagent's log cut short: its lines read count, the one cut short is skipped.
  std::ofstream(subagents / "agent-a.jsonl", std::ios::app) << R"({"type":"assis)";
  const std::optional<SessionUsage> cut = adapter_.get_session_usage(repo_, std::string(kUuidA));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->complete);
  EXPECT_EQ(cut->skipped_lines, 1);
  EXPECT_EQ(calls_of(*cut), calls_of(*usage));

  // No log of the session: no usage at all, which is not a usage of nothing.
  EXPECT_FALSE(adapter_.get_session_usage(repo_, velmor::testing::uuid_n(9)));
}

}  // namespace
