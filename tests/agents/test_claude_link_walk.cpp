// One pass over a Claude Code session log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::agents::claude_link::ClaudeSessionWalk;
using velmor::agents::claude_link::MAX_ENTRY_BYTES;
using velmor::agents::claude_link::MAX_SESSION_BYTES;
using velmor::agents::claude_link::WalkTotals;
using velmor::agents::session_facts::CommandRecord;
using velmor::agents::session_facts::WrittenFile;
using velmor::base::dump_json;
using velmor::base::Json;

// Exercises ClaudeLinkAdapter::walk_session, the single pass that reads a session log line by line
// into a ClaudeSessionWalk: valid and invalid entry counts, token totals and API calls, the latest
// usage and model, the first stable prefix, written files, shell commands by id, the trace and the
// tool histogram. The helpers build assistant entries, tool_use blocks and user tool_result
// entries as JSON text, leaving out any field passed as empty. The ClaudeWalk fixture writes each
// text to its own file in a temporary folder and walks it, optionally with the memory keys that
// decide which get_memories reads count. Later tests hold the walk to the size caps, every line
// ending, bad bytes and parse_json's reading of each line, and require walk_session_read, the
// chunked reader, to give the same walk.
std::string assistant(const std::string& content, const std::string& usage = "",
                      const std::string& model = "") {
  std::string message = R"({"role":"assistant")";
  if (!model.empty()) message += R"(,"model":")" + model + "\"";
  if (!usage.empty()) message += R"(,"usage":)" + usage;
  if (!content.empty()) message += R"(,"content":)" + content;
  return R"({"type":"assistant","message":)" + message + "}}";
}

// id is added only when given; a call built without one is left out of commands_by_id, as
// ShellCommandsAndTheirOutcome shows.
std::string tool_use(const std::string& name, const std::string& input, const std::string& id = "") {
  std::string block = R"({"type":"tool_use","name":")" + name + R"(","input":)" + input;
  if (!id.empty()) block += R"(,"id":")" + id + "\"";
  return block + "}";
}

// is_error is spliced in as raw JSON: "true" gives a boolean, "\"true\"" a string, and an empty
// argument leaves the field out.
std::string tool_result(const std::string& id, const std::string& is_error) {
  std::string block = R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":"out")";
  if (!is_error.empty()) block += R"(,"is_error":)" + is_error;
  return R"({"type":"user","message":{"role":"user","content":[)" + block + "}]}}";
}

class ClaudeWalk : public ::testing::Test {
 protected:
  std::optional<ClaudeSessionWalk> walk_text(const std::string& text,
                                             const std::optional<velmor::agents::tool_tally::KeySet>& keys = {}) {
    // n_ gives each call its own file name, so no walk reads text written for an earlier one.
    const fs::path file = tmp_.write("log" + std::to_string(n_++) + ".jsonl", text);
    return ClaudeLinkAdapter::walk_session(file, keys);
  }
  std::optional<ClaudeSessionWalk> walk_lines(const std::vector<std::string>& lines,
                                              const std::optional<velmor::agents::tool_tally::KeySet>& keys = {}) {
    std::string text;
    // Every line, the last included, ends with a newline.
    for (const std::string& line : lines) text += line + "\n";
    return walk_text(text, keys);
  }
  velmor::testing::TempDir tmp_;
  int n_ = 0;
};

TEST_F(ClaudeWalk, EmptyLogGivesDefaults) {
  // The second text holds only whitespace and line ends of every kind; such lines count as neither
  // valid nor invalid entries.
  for (const std::string& text : {std::string(), std::string("\n  \n\t\r\n\r")}) {
    SCOPED_TRACE(text.size());
    const auto walk = walk_text(text);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->totals, WalkTotals{});
    EXPECT_EQ(dump_json(walk->totals.to_json()),
              R"({"input_uncached":0,"cache_creation":0,"cache_read":0,"output":0,"api_calls":0})");
    EXPECT_EQ(walk->valid_entries, 0);
    EXPECT_EQ(walk->invalid_entries, 0);
    EXPECT_FALSE(walk->latest_usage.has_value());
    EXPECT_FALSE(walk->latest_model.has_value());
    EXPECT_FALSE(walk->first_stable_tokens.has_value());
    EXPECT_TRUE(walk->written.empty());
    EXPECT_TRUE(walk->commands_by_id.empty());
    EXPECT_TRUE(walk->trace_agg.finalize().empty());
    EXPECT_EQ(walk->histogram.result().first, std::nullopt);
  }
}

TEST_F(ClaudeWalk, SizeCapIsInclusive) {
  const std::string first = assistant("", R"({"input_tokens":3,"output_tokens":4})");
  const std::string pad_head = R"({"type":"pad","pad":")";
  const std::string pad_tail = "\"}\n";
  const std::size_t pads = 4;
  // room is what the cap leaves after the first line and its newline; the four pad lines share it,
  // the first taking the remainder, so the text is exactly MAX_SESSION_BYTES long.
  const std::size_t room = MAX_SESSION_BYTES - first.size() - 1;
  std::string text = first + "\n";
  for (std::size_t i = 0; i < pads; ++i) {
    const std::size_t line = room / pads + (i == 0 ? room % pads : 0);
    // The run of p is sized so head, run and tail, whose newline ends the line, take exactly line
    // bytes; this needs room / pads to exceed head and tail together.
    text += pad_head + std::string(line - pad_head.size() - pad_tail.size(), 'p') + pad_tail;
  }
  ASSERT_EQ(text.size(), MAX_SESSION_BYTES);
  const auto at_cap = walk_text(text);
  ASSERT_TRUE(at_cap.has_value());
  // Five entries: the usage line and four pad lines, of which only the first is an API call.
  EXPECT_EQ(at_cap->valid_entries, 5);
  EXPECT_EQ(at_cap->totals.api_calls, 1);
  // One byte past the cap and the walk gives nothing at all, not a partial walk.
  text += " ";
  EXPECT_FALSE(walk_text(text).has_value());
}

// A line too long to be an entry (a pasted blob of 200 MB) is skipped like any bad line, and
// does not count toward the cap: the rest of the session is read. So is one within the cap.
TEST_F(ClaudeWalk, ALineTooLongIsSkippedNotTheSession) {
  const std::string entry = assistant("", R"({"input_tokens":3,"output_tokens":4})");
  // The first size alone exceeds the whole-session cap, so the walk succeeding shows a skipped
  // line does not count toward it.
  for (const std::uintmax_t blob : {MAX_SESSION_BYTES + 1, MAX_ENTRY_BYTES + 1}) {
    SCOPED_TRACE(blob);
    const fs::path log = tmp_.path() / "blob.jsonl";
    {
      // The inner scope closes the stream, so its bytes are in the file before file_size measures
      // it.
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out << entry << "\n{\"type\":\"user\",\"blob\":\"";
    }
    // A sparse run of zero bytes: one long line, taking no room on disk.
    fs::resize_file(log, fs::file_size(log) + blob);
    // The blob line closes its string and object after the zeros, and a second usage entry follows
    // that still has to be read: two valid entries, one invalid, two API calls.
    std::ofstream(log, std::ios::binary | std::ios::app) << "\"}\n" << entry << "\n";
    const auto walk = ClaudeLinkAdapter::walk_session(log);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->valid_entries, 2);
    EXPECT_EQ(walk->invalid_entries, 1);
    EXPECT_EQ(walk->totals.api_calls, 2);
    EXPECT_TRUE(ClaudeLinkAdapter::walk_session_read(log).has_value());
  }
}

TEST_F(ClaudeWalk, UnreadableGivesNone) {
  EXPECT_FALSE(ClaudeLinkAdapter::walk_session(tmp_.path() / "missing.jsonl").has_value());
  // A directory gives no walk, just as a missing file does.
  EXPECT_FALSE(ClaudeLinkAdapter::walk_session(tmp_.path()).has_value());
}

TEST_F(ClaudeWalk, LineEndsAndInvalidLines) {
  const std::string a = assistant("", R"({"input_tokens":1,"output_tokens":2})");
  const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
  for (const std::string& end : ends) {
    SCOPED_TRACE(end.size());
    // Eight lines: the two usage entries and the plain user object are valid; the array, the bare
    // string, the broken object and the trailing 42 are invalid; the blank line counts as neither.
    // The last line has no end and is still read.
    const std::string text = a + end + "[1,2]" + end + "\"text\"" + end + "{not json" + end + "    " + end + a +
                             end + "{\"type\":\"user\"}" + end + "42";
    const auto walk = walk_text(text);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->valid_entries, 3);
    EXPECT_EQ(walk->invalid_entries, 4);
    EXPECT_EQ(walk->totals.api_calls, 2);
    // Output 4 = 2 + 2 from the two usage entries.
    EXPECT_EQ(walk->totals.output, 4);
  }
}

TEST_F(ClaudeWalk, NonUtf8BytesAreReplaced) {
  // \xFF and the pair \xC3\x28 are not UTF-8; each line stays a valid entry, and the bad byte
  // comes back as U+FFFD, the bytes EF BF BD.
  const auto walk = walk_lines({assistant("", R"({"output_tokens":1})", "claude-\xFF"),
                                "{\"type\":\"x\",\"t\":\"\xC3\x28\"}"});
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->valid_entries, 2);
  EXPECT_EQ(walk->latest_model, "claude-\xEF\xBF\xBD");

  // A lone surrogate escape spoils neither the line nor its usage.
  const auto lone = walk_lines({assistant("", R"({"output_tokens":2})", "claude-\\ud800x")});
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->valid_entries, 1);
  EXPECT_EQ(lone->totals.output, 2);
  EXPECT_EQ(lone->latest_model, "claude-\xEF\xBF\xBDx");
}

TEST_F(ClaudeWalk, UsageCountsAsSafeIntReadsThem) {
  const std::string usage =
      R"({"input_tokens":10,"cache_creation_input_tokens":100,"cache_read_input_tokens":1000,"output_tokens":5})";
  // No message id: each entry counts.
  const std::string plain = assistant("", usage, "claude-a");
  const auto walk = walk_lines(
      {plain, plain, assistant("", "{}", "claude-b"),
       assistant("", R"({"input_tokens":"7","output_tokens":true,"cache_read_input_tokens":2.9})"),
       assistant(
           "",
           R"({"input_tokens":9223372036854775808,"output_tokens":-2,"cache_read_input_tokens":1e30})"),
       R"({"type":"assistant","message":{"usage":[1,2]}})",
       R"({"type":"assistant","message":"text"})"});
  ASSERT_TRUE(walk.has_value());
  // Five API calls: the two plain entries, the empty usage and the two with odd values; a usage
  // that is a list and a message that is text give none.
  EXPECT_EQ(walk->totals.api_calls, 5);
  EXPECT_EQ(walk->totals.input_uncached, 27);  // text "7" reads as a number; beyond 64 bits as none
  EXPECT_EQ(walk->totals.cache_creation, 200);
  // cache_read 2002 = 1000 + 1000 + 2, the 2.9 cut toward zero and 1e30 read as none.
  EXPECT_EQ(walk->totals.cache_read, 2002);
  // output 8 = 5 + 5 - 2: true adds nothing and -2 is taken as given.
  EXPECT_EQ(walk->totals.output, 8);
  // The later entries carry no model, so the last one seen, claude-b, stays.
  EXPECT_EQ(walk->latest_model, "claude-b");
  ASSERT_TRUE(walk->latest_usage.has_value());
  // latest_usage keeps the last usage object as parsed, not the counts the walk read from it.
  EXPECT_EQ(
      dump_json(*walk->latest_usage),
      R"({"input_tokens":9223372036854775808,"output_tokens":-2,"cache_read_input_tokens":1e+30})");
  // 100 is the cache creation of the first plain entry, the first usage with a non-zero count.
  EXPECT_EQ(walk->first_stable_tokens, 100);
}

// Claude Code writes one entry per content block, each with the whole message's usage: a
// message counts once, with the usage of its last entry.
TEST_F(ClaudeWalk, EachMessageCountsOnce) {
  // id and request are raw JSON, so "7" gives a numeric id; either is left out when empty.
  const auto entry = [](const std::string& id, const std::string& request, const std::string& usage,
                        const std::string& block) {
    std::string line = R"({"type":"assistant",)";
    if (!request.empty()) line += R"("requestId":)" + request + ",";
    line += R"("message":{)";
    if (!id.empty()) line += R"("id":)" + id + ",";
    return line + R"("model":"claude-a","usage":)" + usage + R"(,"content":[)" + block + "]}}";
  };
  const auto usage = [](int input, int creation, int output) {
    return R"({"input_tokens":)" + std::to_string(input) + R"(,"cache_creation_input_tokens":)" +
           std::to_string(creation) + R"(,"cache_read_input_tokens":0,"output_tokens":)" +
           std::to_string(output) + "}";
  };
  // split is the usage every entry of one message repeats.
  const std::string split = usage(11, 1000, 21);
  const std::string text = R"({"type":"text","text":"Running the tests."})";
  const std::string bash = tool_use("Bash", R"({"command":"make test"})", "t1");
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    WalkTotals expected;
  };
  // Expected totals read as input_uncached, cache_creation, cache_read, output, api_calls. An
  // entry folds into an earlier one only when both message id and request id match, a request id
  // missing on both counting as a match; the later usage then replaces the earlier one instead of
  // adding to it.
  const Case cases[] = {
      {"text then tool use of one message",
       {entry(R"("msg_1")", R"("req_1")", split, text),
        entry(R"("msg_1")", R"("req_1")", split, bash)},
       {11, 1000, 0, 21, 1}},
      {"one message without a request id",
       {entry(R"("msg_1")", "", split, text), entry(R"("msg_1")", "", split, bash)},
       {11, 1000, 0, 21, 1}},
      {"another request of the same message id",
       {entry(R"("msg_1")", R"("req_1")", split, text),
        entry(R"("msg_1")", R"("req_2")", split, bash)},
       {22, 2000, 0, 42, 2}},
      {"a request id beside one without",
       {entry(R"("msg_1")", R"("req_1")", split, text), entry(R"("msg_1")", "", split, bash)},
       {22, 2000, 0, 42, 2}},
      {"without an id, each entry",
       {entry("", R"("req_1")", split, text), entry("", R"("req_1")", split, bash)},
       {22, 2000, 0, 42, 2}},
      {"an id that is no text is no id",
       {entry("7", "", split, text), entry("7", "", split, bash)},
       {22, 2000, 0, 42, 2}},
      {"the last entry's usage",
       {entry(R"("msg_1")", "", usage(11, 1000, 3), text),
        entry(R"("msg_1")", "", usage(11, 1000, 21), bash)},
       {11, 1000, 0, 21, 1}},
      {"a message coming back after another",
       {entry(R"("msg_1")", "", usage(1, 0, 1), text),
        entry(R"("msg_2")", "", usage(2, 0, 2), text),
        entry(R"("msg_1")", "", usage(5, 0, 5), bash),
        entry(R"("msg_2")", "", usage(2, 0, 2), bash)},
       {7, 0, 0, 7, 2}},
      {"ids spelled with escapes are the same id",
       {entry(R"("msg_\u0031")", R"("req")", split, text),
        entry(R"("msg_1")", R"("r\u0065q")", split, bash)},
       {11, 1000, 0, 21, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the returning case, msg_1 keeps its last usage of 5 and msg_2 its 2: input 5 + 2 = 7 over
    // 2 calls.
    const auto walk = walk_lines(c.lines);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->totals, c.expected);
    // Every block of every entry still counts as what it is.
    EXPECT_EQ(walk->valid_entries, static_cast<std::int64_t>(c.lines.size()));
    // Cases without cache creation still give 0, not none, since their first usage has a non-zero
    // count.
    EXPECT_EQ(walk->first_stable_tokens, c.expected.cache_creation == 0 ? 0 : 1000);
  }
  // Folding merges usage only: the Bash block still reaches the histogram and the commands, and
  // latest_usage keeps the repeated usage text.
  const auto split_walk = walk_lines(cases[0].lines);
  EXPECT_EQ(split_walk->histogram.result().first->get("Bash"), 1);
  EXPECT_EQ(split_walk->commands_by_id.size(), 1u);
  EXPECT_EQ(dump_json(*split_walk->latest_usage), split);
}

TEST_F(ClaudeWalk, FirstStableTokens) {
  struct Case {
    const char* what;
    std::vector<std::string> usages;
    std::optional<std::int64_t> expected;
  };
  // A usage decides first_stable_tokens once any count in it reads non-zero; its
  // cache_creation_input_tokens then gives the value, cut toward zero, or none when missing,
  // boolean, text or beyond 64 bits. Empty or all-zero usages leave the choice to the next one.
  const Case cases[] = {
      {"plain", {R"({"input_tokens":3,"cache_creation_input_tokens":1500})"}, 1500},
      {"fraction cut toward zero", {R"({"input_tokens":3,"cache_creation_input_tokens":1234.9})"}, 1234},
      {"boolean is no number", {R"({"output_tokens":3,"cache_creation_input_tokens":true})"}, std::nullopt},
      {"text is no number", {R"({"input_tokens":3,"cache_creation_input_tokens":"40"})"}, std::nullopt},
      {"beyond 64 bits is no number", {R"({"input_tokens":3,"cache_creation_input_tokens":1e30})"}, std::nullopt},
      {"zero counts as a number", {R"({"input_tokens":3,"cache_creation_input_tokens":0})"}, 0},
      {"first non-zero usage decides for good",
       {R"({"input_tokens":5})", R"({"input_tokens":1,"cache_creation_input_tokens":100})"},
       std::nullopt},
      {"empty and all-zero usages leave it open",
       {"{}", R"({"input_tokens":0,"cache_creation_input_tokens":0,"output_tokens":0})",
        R"({"output_tokens":1,"cache_creation_input_tokens":77})"},
       77},
      {"a count given as text decides too",
       {R"({"input_tokens":"12"})", R"({"input_tokens":1,"cache_creation_input_tokens":9})"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    for (const std::string& usage : c.usages) lines.push_back(assistant("", usage));
    const auto walk = walk_lines(lines);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->first_stable_tokens, c.expected);
    // Each usage is an API call, whatever it decided.
    EXPECT_EQ(walk->totals.api_calls, static_cast<std::int64_t>(c.usages.size()));
  }
}

TEST_F(ClaudeWalk, EmptyUsageIsAnApiCall) {
  const auto walk = walk_lines({assistant("", "{}")});
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->totals.api_calls, 1);
  // An empty usage object still counts as a call and becomes latest_usage, but decides no stable
  // prefix.
  EXPECT_EQ(walk->totals.input_uncached + walk->totals.output, 0);
  ASSERT_TRUE(walk->latest_usage.has_value());
  EXPECT_EQ(dump_json(*walk->latest_usage), "{}");
  EXPECT_FALSE(walk->first_stable_tokens.has_value());
}

TEST_F(ClaudeWalk, WrittenFiles) {
  // A path comes from file_path when that is a string and from notebook_path when it is not; an
  // empty file_path gives no file, and an input that is a list gives none.
  const auto walk = walk_lines({assistant("[" +
                                          tool_use("Edit", R"({"file_path":"","notebook_path":"n.ipynb"})") + "," +
                                          tool_use("NotebookEdit", R"({"notebook_path":"book.ipynb"})") + "," +
                                          tool_use("Write", R"({"file_path":"new.txt"})") + "," +
                                          tool_use("Edit", R"({"file_path":"new.txt"})") + "," +
                                          tool_use("Edit", R"({"file_path":7,"notebook_path":"seven.ipynb"})") + "," +
                                          tool_use("Read", R"({"file_path":"read.txt"})") + "," +
                                          tool_use("Edit", R"(["file_path","x"])") + "]")});
  ASSERT_TRUE(walk.has_value());
  const std::vector<WrittenFile> expected = {
      {"book.ipynb", "modified"}, {"new.txt", "added"}, {"seven.ipynb", "modified"}};
  // The Write of new.txt is added and the later Edit keeps that change; the notebook paths are
  // modified; Read writes nothing. Order is first appearance.
  EXPECT_EQ(walk->written, expected);
  // Every call still reaches the tally, even one whose input is a list.
  const auto breakdown = walk->histogram.result().first;
  ASSERT_TRUE(breakdown.has_value());
  EXPECT_EQ(breakdown->get("Edit"), 4);
  EXPECT_EQ(breakdown->get("Read"), 1);
}

TEST_F(ClaudeWalk, WrittenFilesStopAtTwoHundred) {
  std::string content = "[";
  for (int i = 0; i < 205; ++i) {
    if (i) content += ",";
    content += tool_use("Edit", R"({"file_path":"f)" + std::to_string(i) + R"(.txt"})");
  }
  content += "," + tool_use("Edit", R"({"file_path":"f0.txt"})") + "]";
  const auto walk = walk_lines({assistant(content)});
  ASSERT_TRUE(walk.has_value());
  // 205 distinct paths and then f0.txt again: the list keeps the first 200, while the histogram
  // and the trace count all 206 calls.
  ASSERT_EQ(walk->written.size(), 200u);
  EXPECT_EQ(walk->written.front().path, "f0.txt");
  EXPECT_EQ(walk->written.back().path, "f199.txt");
  EXPECT_EQ(walk->histogram.result().first->get("Edit"), 206);
  std::int64_t traced = 0;
  for (const auto& row : walk->trace_agg.finalize()) traced += row.count;
  EXPECT_EQ(traced, 206);
}

TEST_F(ClaudeWalk, ShellCommandsAndTheirOutcome) {
  const auto walk = walk_lines({
      tool_result("t0", "true"),  // before its command: matched against nothing
      assistant("[" + tool_use("Bash", R"({"command":"  make test  "})", "t0") + "," +
                tool_use("Bash", R"({"command":"  velmor loop status"})", "t1") + "," +
                tool_use("Bash", R"({"command":"velmor"})", "t2") + "," +
                tool_use("Bash", R"({"command":"git status"})") + "," +
                tool_use("Bash", R"({"command":["ls"]})", "t3") + "," +
                tool_use("Bash", R"({"command":"ls -la"})", "t4") + "," +
                tool_use("Bash", R"({"command":"npm run build"})", "t5") + "," +
                tool_use("Bash", R"({"command":"velmor sync --session-start"})", "t6") + "]"),
      tool_result("t0", "true"),
      tool_result("t2", "\"true\""),
      tool_result("t4", ""),
      tool_result("nope", "false"),
      assistant("[" + tool_use("Bash", R"({"command":"cargo test"})", "t5") + "]"),  // replaces in place
      tool_result("t5", "false"),
  });
  ASSERT_TRUE(walk.has_value());
  // Commands are trimmed and kept by id in order of first appearance; calls without an id or with
  // a non-string command are left out. The outcome is taken from is_error only when it is a
  // boolean: t0's later result gives true, while t2's string and t4's missing flag give none. The
  // second t5 replaces the first in its place and takes false from the result after it.
  const std::vector<std::pair<std::string, CommandRecord>> expected = {
      {"t0", {"make test", true}},      {"t1", {"velmor loop status", std::nullopt}},
      {"t2", {"velmor", std::nullopt}}, {"t4", {"ls -la", std::nullopt}},
      {"t5", {"cargo test", false}},    {"t6", {"velmor sync --session-start", std::nullopt}},
  };
  EXPECT_EQ(walk->commands_by_id, expected);
  ASSERT_NE(walk->command("t5"), nullptr);
  // velmor run by the agent is a command like the others, and reaches the tally under its key.
  const auto breakdown = walk->histogram.result().first;
  // Nine Bash calls were made; the tally shows eight under Bash and one under velmor:cli:sync.
  EXPECT_EQ(breakdown->get("Bash"), 8);
  EXPECT_EQ(breakdown->get("velmor:cli:sync"), 1);
}

TEST_F(ClaudeWalk, SkillsAndGovernedMemories) {
  const velmor::agents::tool_tally::KeySet keys = {"team-style"};
  const std::string content =
      "[" + tool_use("Skill", R"({"skill":"velmor-review"})") + "," + tool_use("Skill", R"({"skill":"velmor-review"})") +
      "," + tool_use("Skill", R"({"skill":7})") + "," + tool_use("mcp__velmor__get_memories", R"({"key":"team-style"})") +
      "," + tool_use("mcp__velmor__get_memories", R"({"key":"someone-private"})") + "," +
      tool_use("mcp__other__get_memories", R"({"key":"team-style"})") + "," + R"({"type":"tool_use","name":5})" +
      "," + R"({"type":"text","text":"Skill"})" + "]";
  // The keys decide which memory reads count: team-style is in the set and someone-private is not,
  // and the call through mcp__other__ is no velmor memory read.
  const auto walk = walk_lines({assistant(content)}, keys);
  ASSERT_TRUE(walk.has_value());
  // The skill given as 7 is counted as a Skill call but names no skill; the tool_use with a
  // numeric name and the text block saying Skill count as nothing.
  EXPECT_EQ(dump_json(walk->histogram.skill_calls()->to_json()), R"({"velmor-review":2})");
  EXPECT_EQ(dump_json(walk->histogram.memory_reads()->to_json()), R"({"team-style":1})");
  EXPECT_EQ(dump_json(walk->histogram.result().first->to_json()),
            R"({"Skill":3,"velmor:mcp:get_memories":2,"mcp__other__get_memories":1})");
  // skills lists each skill once, however often it was called.
  EXPECT_EQ(walk->histogram.result().second->skills, std::vector<std::string>{"velmor-review"});
  // Without memory keys nothing is read.
  const auto plain = walk_lines({assistant(content)});
  EXPECT_FALSE(plain->histogram.memory_reads().has_value());
}

TEST_F(ClaudeWalk, EntriesOfOtherShapes) {
  const auto walk = walk_lines({
      R"({"message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})",  // no type
      R"({"type":"summary","message":{"usage":{"input_tokens":9}}})",
      R"({"type":"user","message":{"usage":{"input_tokens":9},"content":"text"}})",
      R"({"type":"user","message":"text"})",
      R"({"type":"assistant","message":{"model":7,"content":"plain text"}})",
      R"({"type":"assistant","message":{"content":{"type":"tool_use","name":"Bash"}}})",
  });
  ASSERT_TRUE(walk.has_value());
  // Every line parses as an object, yet none adds anything: no type, a summary or user type, a
  // numeric model, and content that is an object rather than a list.
  EXPECT_EQ(walk->valid_entries, 6);
  EXPECT_EQ(walk->totals, WalkTotals{});
  EXPECT_FALSE(walk->latest_model.has_value());
  EXPECT_FALSE(walk->histogram.result().first.has_value());
}

// A log that cannot be mapped is read in chunks instead; both readings give one walk, with
// what a line means hanging on lines far before it (a command's outcome, the first usage,
// the cap on written files, the latest model).
TEST_F(ClaudeWalk, TheLineReaderGivesTheSameWalk) {
  std::vector<std::string> lines = {
      "{not json", assistant("", R"({"input_tokens":0,"output_tokens":0})"),
      assistant("", R"({"input_tokens":0,"cache_creation_input_tokens":12.9,"output_tokens":1})", "claude-a")};
  for (int i = 0; i < 400; ++i) {
    const std::string id = "t" + std::to_string(i % 150);  // ids come back: replaced in place
    const std::string file = "\"/r/f" + std::to_string(i) + ".cpp\"";
    const std::string blocks = "[" + tool_use("Bash", R"({"command":"make test )" + std::to_string(i) + "\"}", id) + "," +
                               tool_use(i % 2 ? "Edit" : "Write", R"({"file_path":)" + file + "}") + "," +
                               tool_use("Skill", R"({"skill":"velmor-s)" + std::to_string(i % 3) + "\"}") + "," +
                               tool_use("mcp__velmor__get_memories", R"({"key":"k)" + std::to_string(i % 4) + "\"}") + "," +
                               tool_use("Tool" + std::to_string(i % 90), "{}") + "]";
    lines.push_back(assistant(blocks, R"({"input_tokens":)" + std::to_string(i) + R"(,"output_tokens":2})",
                              i % 7 == 0 ? "claude-" + std::to_string(i) : ""));
    // Every third entry is followed by a result for id (i * 7) % 150, with is_error true for odd i
    // and false for even.
    if (i % 3 == 0) lines.push_back(tool_result("t" + std::to_string((i * 7) % 150), i % 2 ? "true" : "false"));
    if (i % 50 == 0) lines.push_back("[1,2]");
    // A leading tab and a trailing no-break space around these lines do not stop them counting as
    // API calls.
    if (i % 60 == 0)
      lines.push_back("  \t" + assistant("", R"({"output_tokens":1})") + " \xC2\xA0");
    // Longer than the walk reads at once.
    if (i == 200)
      lines.push_back(assistant(R"([{"type":"text","text":")" + std::string(300000, 'x') + "\"}]",
                                R"({"output_tokens":5})"));
  }
  // Each way of ending lines, over a log read in several pieces.
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(end.size());
    std::string text;
    for (const std::string& line : lines) text += line + end;
    text += assistant("", R"({"output_tokens":1})").substr(0, 30);  // still being written
    const fs::path file = tmp_.write("both.jsonl", text);
    // Only k1 and k3 are memory keys, so half of the get_memories reads count.
    const velmor::agents::tool_tally::KeySet keys = {"k1", "k3"};

    const auto walked = ClaudeLinkAdapter::walk_session(file, keys);
    const auto read = ClaudeLinkAdapter::walk_session_read(file, keys);
    ASSERT_TRUE(walked.has_value());
    ASSERT_TRUE(read.has_value());
    // 400 distinct paths were written, so the list stops at MAX_WRITTEN_FILES.
    EXPECT_EQ(walked->written.size(), velmor::agents::session_facts::MAX_WRITTEN_FILES);
    // The first usage is all zeros and leaves the choice open; the next gives 12.9, cut to 12.
    EXPECT_EQ(walked->first_stable_tokens, 12);
    // The broken first line, eight [1,2] lines at i = 0, 50, ..., 350, and the unfinished last
    // line: ten in all.
    EXPECT_EQ(walked->invalid_entries, 10);
    // Two opening usages, 400 loop entries, seven padded ones at i = 0, 60, ..., 360 and the long
    // one at i = 200: 410 in all.
    EXPECT_EQ(walked->totals.api_calls, 410);
    EXPECT_EQ(read->totals, walked->totals);
    EXPECT_EQ(read->valid_entries, walked->valid_entries);
    EXPECT_EQ(read->invalid_entries, walked->invalid_entries);
    EXPECT_EQ(read->latest_usage, walked->latest_usage);
    EXPECT_EQ(read->latest_model, walked->latest_model);
    EXPECT_EQ(read->first_stable_tokens, walked->first_stable_tokens);
    EXPECT_EQ(read->written, walked->written);
    EXPECT_EQ(read->commands_by_id, walked->commands_by_id);
    EXPECT_EQ(read->trace_agg.finalize(), walked->trace_agg.finalize());
    EXPECT_EQ(read->histogram.result(), walked->histogram.result());
    EXPECT_EQ(read->histogram.skill_calls(), walked->histogram.skill_calls());
    EXPECT_EQ(read->histogram.memory_reads(), walked->histogram.memory_reads());
  }
}

// A line is an entry exactly when parse_json reads it as an object, and the texts the walk
// takes from it are the ones parse_json gives.
TEST_F(ClaudeWalk, LinesReadAsParseJsonReadsThem) {
  // The two nestings differ by one level, and the walk has to agree with parse_json on both.
  const std::string nested_ok = std::string(1023, '[') + std::string(1023, ']');
  const std::string nested_deep = std::string(1024, '[') + std::string(1024, ']');
  const std::vector<std::string> lines = {
      R"({})",
      R"({"type":"assistant","message":{"model":"m"}})",
      R"({ "type" : "assistant" , "message" : { "model" : "m" } })",
      "{\t\"type\":\"assistant\",\"message\":{\"model\":\"m\"}\t}",
      R"({"a":[1,-0,0.5,-1.5e+3,2E-2,1e400,123456789012345678901234567890,true,false,null,NaN,Infinity,-Infinity]})",
      R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE80\ud800\udc00x\udc00\ud800"})",
      "{\"a\":\"caf\xC3\xA9 \xFF\xFE bad bytes\"}",
      R"({"a":{"b":{"c":[{"d":[]}]}}})",
      "{\"a\":" + nested_ok + "}",
      R"({"type":"assistant","message":{"model":"first"},"message":{"model":"last"}})",
      R"({"typ\u0065":"assistant","mess\u0061ge":{"mod\u0065l":"escaped \"keys\""}})",
      R"({"type":"assistant","message":{"model":"a\\"}})",
      // Not entries, or not JSON.
      R"([{"type":"assistant"}])",
      R"("text")",
      "{\"a\":" + nested_deep + "}",
      R"({"a":1,})",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"({"a"})",
      R"({"a":})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":-Inf})",
      R"({"a":nan})",
      R"({"a":tru})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800\u12"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"nul\x01\"}",
      R"({"a":"unclosed})",
      R"({"a":"ends in a backslash\")",
      "{\"a\":1,\xC2\xA0\"b\":2}",
      R"({"type":"assistant","message":{"model":"m"})",
  };
  // Expected counts and model come from parse_json itself, so a line's place in the list above
  // asserts nothing; the walk has to match it, duplicate and escaped keys included.
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.size() > 200 ? line.substr(0, 40) : line);
    const auto walk = walk_lines({line});
    ASSERT_TRUE(walk.has_value());
    const auto parsed = velmor::base::parse_json(line);
    const bool entry = parsed && parsed->is_object();
    EXPECT_EQ(walk->valid_entries, entry ? 1 : 0);
    EXPECT_EQ(walk->invalid_entries, entry ? 0 : 1);
    std::optional<std::string> model;
    const Json* type = entry ? velmor::base::find_member(*parsed, "type") : nullptr;
    const Json* message = entry ? velmor::base::find_member(*parsed, "message") : nullptr;
    const Json* named = message != nullptr ? velmor::base::find_member(*message, "model") : nullptr;
    // The model counts only for a type of assistant and a string model, the same rule the walk
    // applies.
    if (type != nullptr && *type == "assistant" && named != nullptr && named->is_string()) {
      model = named->get<std::string>();
    }
    EXPECT_EQ(walk->latest_model, model);
  }
}

// Strings are looked through sixteen and sixty-four bytes at a time: escapes, quotes and
// bad bytes at every place around those edges.
TEST_F(ClaudeWalk, StringsAcrossEveryEdge) {
  // The pieces mix valid escapes and characters with ones that break a JSON string: a lone
  // backslash, a raw quote, a raw tab, \x and an odd run of backslashes.
  const std::vector<std::string> pieces = {
      "\\\\", "\\\"", "\\\\\\\"", "\\u00e9", "\\ud83d\\ude80", "\xC3\xA9", "\xFF",
      "\\",   "\"",   "\t",       "\\x",     "\\\\\\"};
  // Offsets 0 to 139 put each piece at every position around the 16- and 64-byte edges, and the 0
  // to 6 letters after it shift the closing quote too.
  for (std::size_t offset = 0; offset < 140; ++offset) {
    for (const std::string& piece : pieces) {
      const std::string model = std::string(offset, 'm') + piece + std::string(offset % 7, 'n');
      const std::string line = R"({"type":"assistant","message":{"model":")" + model + R"("}})";
      const auto walk = walk_lines({line});
      ASSERT_TRUE(walk.has_value());
      const auto parsed = velmor::base::parse_json(line);
      SCOPED_TRACE(std::to_string(offset) + " " + piece);
      ASSERT_EQ(walk->valid_entries, parsed ? 1 : 0);
      if (parsed) {
        // When parse_json accepts the line, the walk's model has to be the same decoded text.
        EXPECT_EQ(walk->latest_model, parsed->at("message").at("model").get<std::string>());
      }
    }
  }
}

}  // namespace
