/*
 * Tests the tool tally, which counts an agent's tool calls into a capped histogram and also tracks
 * velmor skill use and reads of governed memories. Histogram keys are the tool name, a velmor MCP
 * tool, or a velmor CLI subcommand. Shell-call keys depend on a subcommand allowlist computed once
 * from a command-tree source. The fixture swaps in a small sample tree and restores the default
 * afterwards, because that computed set is shared process state. Calls enter through observe, a
 * subagent's tally can be merged in, and results are optionals that stay empty when nothing was
 * counted.
 */
#include "velmor/agents/tool_tally.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/harness.hpp"

namespace tt = velmor::agents::tool_tally;
using tt::Counter;
using tt::ToolTally;

namespace {

// The command tree of the tests: a few groups with subcommands, one of them deep.
std::vector<tt::CommandNode> sample_tree() {
  // The allowlist built from this tree holds every path prefix, such as "loop", "loop wave" and
  // "loop wave verify"; "sync" and "setup" are leaves.
  return {{"sync", {}},
          {"rules", {{"context", {}}, {"list", {}}}},
          {"loop", {{"status", {}}, {"gate", {}}, {"wave", {{"verify", {}}}}}},
          {"setup", {}}};
}

class ToolTallyTest : public ::testing::Test {
 protected:
  void SetUp() override { tt::set_command_tree_source(sample_tree); }
  // Restoring the default source keeps the sample tree out of tests that expect the default or the
  // fallback set.
  void TearDown() override { tt::reset_command_tree_source(); }
};

// The "mcp" prefix matches in any case, and must start the name. The server must be velmor,
// optionally followed by "-" and a non-empty suffix, and the separator may be a double or single
// underscore. The tool keeps its own case, and a trailing newline is dropped while an embedded one
// rejects the name. An empty tool, or one starting with "_", gives nullopt.
TEST(ToolTallyKeys, McpToolNames) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string> tool;
  };
  const Case cases[] = {
      {"mcp__velmor__get_context", "get_context"},
      {"MCP__Velmor__get_context", "get_context"},
      {"mcp__velmor-x1__get_context", "get_context"},
      {"mcp_velmor_get_context", "get_context"},
      {"MCP__Velmor-x1_get\n", "get"},
      {"mcp__velmor__Get_Memories", "Get_Memories"},
      {"mcp__velmor__", std::nullopt},
      {"mcp__velmor___x", std::nullopt},
      {"mcp__velmor-__x", std::nullopt},
      {"mcp__other__get_context", std::nullopt},
      {"mcp__velmor__a\nb", std::nullopt},
      {"xmcp__velmor__a", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")));
    EXPECT_EQ(tt::velmor_mcp_tool(c.name), c.tool);
  }
}

// A velmor MCP call becomes "velmor:mcp:<tool>", while a velmor-shaped name without a tool gets no
// key. A shell call gets "velmor:cli:<path>" only when the command starts exactly with "velmor "
// and is followed by a known subcommand. Its key is taken from the first command, at most two
// words deep, so "loop wave verify" gives "loop wave". Anything else keeps the tool name, and
// non-shell tools ignore the command.
TEST_F(ToolTallyTest, HistogramKeys) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> command;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"Skill", "velmor sync", "Skill"},
      {"mcp__velmor__get_context", std::nullopt, "velmor:mcp:get_context"},
      {"MCP__Velmor-x1_get\n", std::nullopt, "velmor:mcp:get"},
      {"mcp__velmor__", std::nullopt, std::nullopt},
      {"mcp__velmor-dev__", std::nullopt, std::nullopt},
      {"mcp__velmor", std::nullopt, "mcp__velmor"},
      {"mcp__", std::nullopt, "mcp__"},
      {"mcp__github__create_issue", std::nullopt, "mcp__github__create_issue"},
      {"Bash", "velmor sync --session-start", "velmor:cli:sync"},
      {"Bash",
       "velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start "
       "--agent cursor",
       "velmor:cli:sync"},
      {"Bash", "velmor rules context --phase pre_commit --event PreToolUse", "velmor:cli:rules context"},
      {"Bash", "velmor loop status --brief", "velmor:cli:loop status"},
      {"Bash", "velmor loop wave verify", "velmor:cli:loop wave"},
      {"Bash", "velmor setup /private/path", "velmor:cli:setup"},
      {"Bash", "velmor rules; rm -rf x", "Bash"},  // "rules;" is an ordinary, unknown piece
      {"Bash", "velmor unknown thing", "Bash"},
      {"Bash", " velmor sync", "Bash"},
      {"Bash", "/usr/bin/velmor sync", "Bash"},
      {"Bash", "FOO=1 velmor sync", "Bash"},
      {"Bash", "VELMOR sync", "Bash"},
      {"Bash", "velmor", "Bash"},
      {"Bash", std::nullopt, "Bash"},
      {"Read", "velmor sync", "Read"},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")) + " / " +
                 std::string(c.command.value_or("<none>")));
    EXPECT_EQ(tt::histogram_key_for_tool_call(c.name, c.command), c.key);
  }
  // A caller's own shell tools are examined instead; "Bash" is then an ordinary name.
  constexpr std::string_view codex_shells[] = {"shell"};
  // Passing a set of shell tool names replaces the default one, so "Bash" is then keyed by its
  // name alone.
  EXPECT_EQ(tt::histogram_key_for_tool_call("shell", "velmor sync", codex_shells), "velmor:cli:sync");
  EXPECT_EQ(tt::histogram_key_for_tool_call("Bash", "velmor sync", codex_shells), "Bash");
}

// Without a tree source the 16-entry static fallback is used; it holds "rules" but not "loop". A
// source that throws, or returns an empty tree, falls back to the same STATIC_SUBCOMMAND_FALLBACK.
TEST(ToolTallyAllowlist, FallbackWhenNoTreeOrItFails) {
  tt::reset_command_tree_source();
  EXPECT_EQ(tt::histogram_key_for_tool_call("Bash", "velmor rules context --phase x"),
            "velmor:cli:rules");
  EXPECT_EQ(tt::histogram_key_for_tool_call("Bash", "velmor loop status --brief"), "Bash");
  EXPECT_EQ(tt::known_velmor_subcommands()->size(), 16u);

  tt::set_command_tree_source([]() -> std::vector<tt::CommandNode> { throw std::runtime_error("x"); });
  EXPECT_EQ(*tt::known_velmor_subcommands(),
            tt::KeySet(tt::STATIC_SUBCOMMAND_FALLBACK.begin(), tt::STATIC_SUBCOMMAND_FALLBACK.end()));
  tt::set_command_tree_source([] { return std::vector<tt::CommandNode>{}; });
  EXPECT_EQ(tt::known_velmor_subcommands()->size(), 16u);
  tt::reset_command_tree_source();
}

// The source is called once; later calls return the same shared pointer, so a tree change only
// shows after resetting the source.
TEST(ToolTallyAllowlist, ComputedOnceFromTheTree) {
  int calls = 0;
  tt::set_command_tree_source([&calls] {
    ++calls;
    return sample_tree();
  });
  const auto first = tt::known_velmor_subcommands();
  const auto second = tt::known_velmor_subcommands();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, (tt::KeySet{"loop", "loop gate", "loop status", "loop wave", "loop wave verify",
                                "rules", "rules context", "rules list", "setup", "sync"}));
  tt::reset_command_tree_source();
}

// After 49 distinct keys the 50th slot goes to "other". That bucket absorbs tool50, tool51 and a
// tool literally named "other", for a count of 3, while existing keys such as tool0 go on
// counting. The bucket sits last.
TEST(ToolTallyObserve, BreakdownCapsWhileCounting) {
  ToolTally tally;
  for (int i = 0; i < 49; ++i) tally.observe("tool" + std::to_string(i));
  EXPECT_EQ(tally.breakdown().size(), 49u);
  tally.observe("tool50");
  tally.observe("tool51");
  tally.observe("tool0");
  tally.observe("other");  // a tool literally named "other" shares the bucket
  EXPECT_EQ(tally.breakdown().size(), 50u);
  EXPECT_EQ(tally.breakdown().get("other"), 3);
  EXPECT_EQ(tally.breakdown().get("tool0"), 2);
  EXPECT_FALSE(tally.breakdown().contains("tool50"));
  EXPECT_EQ(tally.breakdown().entries().back().first, "other");
}

// Calls with no histogram key add nothing to the breakdown, yet their allowlisted memory keys
// still count; "personal" is not allowlisted. With an empty breakdown, result().first is nullopt.
TEST(ToolTallyObserve, UnkeyedCallsStillCountSkillsAndMemories) {
  ToolTally tally(tt::KeySet{"style"});
  tally.observe(std::nullopt, {.memory_key = "style"});
  tally.observe("", {.memory_key = "style"});
  tally.observe("mcp__velmor__", {.memory_key = "personal"});
  EXPECT_TRUE(tally.breakdown().empty());
  EXPECT_EQ(tally.memory_reads(), (Counter{{"style", 2}}));
  EXPECT_EQ(tally.result().first, std::nullopt);
}

// Only the "Skill" tool records skills. All 54 Skill calls are counted, the one with an empty
// skill name included. The listed skills stop at the first 50 in first-seen order, while per-skill
// counts keep every skill. skill_calls keeps the top 30 by count, with ties in first-call order,
// so velmor-s0 with two calls leads.
TEST(ToolTallyObserve, SkillsAndTheirCaps) {
  ToolTally tally;
  tally.observe("Read", {.skill = "velmor-ignored"});  // a skill with another tool is ignored
  tally.observe("Skill", {.skill = ""});
  for (int i = 0; i < 51; ++i) tally.observe("Skill", {.skill = "velmor-s" + std::to_string(i)});
  tally.observe("Skill", {.skill = "velmor-s0"});
  tally.observe("Skill", {.skill = "plain"});
  const auto [breakdown, usage] = tally.result();
  ASSERT_TRUE(breakdown && usage);
  EXPECT_EQ(breakdown->get("Skill"), 54);
  EXPECT_EQ(usage->skills.size(), 50u);
  EXPECT_EQ(usage->skills.front(), "velmor-s0");
  EXPECT_EQ(usage->skills.back(), "velmor-s49");
  EXPECT_EQ(tally.skill_call_counts().get("velmor-s50"), 1);  // counted though not listed

  const auto calls = tally.skill_calls();
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->size(), 30u);
  EXPECT_EQ(calls->entries()[0], (std::pair<std::string, std::int64_t>{"velmor-s0", 2}));
  EXPECT_EQ(calls->entries()[1].first, "velmor-s1");  // ties keep first-call order
  EXPECT_EQ(calls->entries()[29].first, "velmor-s29");
}

// Without an allowlist, memory_reads is nullopt. With one, only allowlisted keys count, while the
// breakdown counts all four calls.
TEST(ToolTallyObserve, MemoryReadsOnlyForTheAllowlist) {
  ToolTally without;
  without.observe("mcp__velmor__get_memories", {.memory_key = "style"});
  EXPECT_EQ(without.memory_reads(), std::nullopt);

  ToolTally tally(tt::KeySet{"style", "arch"});
  tally.observe("mcp__velmor__get_memories", {.memory_key = "style"});
  tally.observe("mcp__velmor__get_memories", {.memory_key = "someone-personal"});
  tally.observe("mcp__velmor__get_memories", {.memory_key = "style"});
  tally.observe("mcp__velmor__get_memories", {.memory_key = "arch"});
  EXPECT_EQ(tally.memory_reads(), (Counter{{"style", 2}, {"arch", 1}}));
  EXPECT_EQ(tally.breakdown().get("velmor:mcp:get_memories"), 4);
}

// A histogram of up to 50 keys comes back unchanged. With 51 keys, k0 at 11 leads, the 50 highest
// are kept, and "late", the last tie at 1, folds into an appended "other" with 1. The total is
// always preserved.
TEST(ToolTallyCap, CapHistogram) {
  Counter fifty;
  for (int i = 0; i < 50; ++i) fifty.add("k" + std::to_string(i), i % 3 + 1);
  EXPECT_EQ(tt::cap_histogram(fifty), fifty);

  Counter many = fifty;
  many.add("k0", 10);  // k0 most common
  many.add("late", 1);  // one of the ties at 1 that falls off
  const Counter capped = tt::cap_histogram(many);
  EXPECT_EQ(capped.size(), 51u);
  EXPECT_EQ(capped.entries().front().first, "k0");
  EXPECT_FALSE(capped.contains("late"));
  EXPECT_EQ(capped.entries().back(), (std::pair<std::string, std::int64_t>{"other", 1}));
  EXPECT_EQ(capped.total(), many.total());

  // An "other" that is kept keeps its place and takes the rest.
  Counter with_other{{"other", 100}};
  for (int i = 0; i < 51; ++i) with_other.add("k" + std::to_string(i), 1);
  const Counter capped_other = tt::cap_histogram(with_other);
  EXPECT_EQ(capped_other.entries().front(), (std::pair<std::string, std::int64_t>{"other", 102}));
  EXPECT_EQ(capped_other.size(), 50u);
  EXPECT_EQ(capped_other.total(), with_other.total());
}

// A tally that never observed anything reports every result as nullopt rather than as empty
// containers.
TEST(ToolTallyResult, EmptyTally) {
  ToolTally tally;
  EXPECT_EQ(tally.result().first, std::nullopt);
  EXPECT_EQ(tally.result().second, std::nullopt);
  EXPECT_EQ(tally.skill_calls(), std::nullopt);
  EXPECT_EQ(tally.memory_reads(), std::nullopt);
}

// Merging adds the subagent's breakdown, skill counts and memory counts into the parent's. Skills
// are deduplicated in first-seen order, and keys new to the parent follow its own keys in the
// subagent's order.
TEST(ToolTallyResult, MergeSubagent) {
  ToolTally parent(tt::KeySet{"m"});
  parent.observe("Read");
  parent.observe("Skill", {.skill = "velmor-a"});
  ToolTally sub(tt::KeySet{"m"});
  sub.observe("Read");
  sub.observe("Grep");
  sub.observe("Skill", {.skill = "velmor-a"});
  sub.observe("Skill", {.skill = "velmor-b"});
  sub.observe("x", {.memory_key = "m"});
  parent.merge_subagent(sub);
  EXPECT_EQ(parent.breakdown(), (Counter{{"Read", 2}, {"Skill", 3}, {"Grep", 1}, {"x", 1}}));
  EXPECT_EQ(parent.velmor_skills(), (std::vector<std::string>{"velmor-a", "velmor-b"}));
  EXPECT_EQ(parent.skill_call_counts().get("velmor-a"), 2);
  EXPECT_EQ(parent.memory_read_counts().get("m"), 1);
  EXPECT_EQ(parent.result().second->to_json().dump(), R"({"skills":["velmor-a","velmor-b"]})");
}

// A missing file, unparsable content, or a list with no usable key gives nullopt. Entries that are
// not objects, or whose key is empty or not a string, are skipped.
TEST(ToolTallyMemory, GovernedMemoryKeysFromTheCache) {
  velmor::testing::TempDir repo;
  EXPECT_EQ(tt::governed_memory_keys(repo.path()), std::nullopt);
  repo.write(".velmor/.platform/memories.json",
             R"([{"key":"style"},{"key":""},{"key":7},"junk",{"name":"x"},{"key":"arch"}])");
  EXPECT_EQ(tt::governed_memory_keys(repo.path()), (tt::KeySet{"arch", "style"}));
  repo.write(".velmor/.platform/memories.json", R"([{"key":3},{"nokey":"x"}])");
  EXPECT_EQ(tt::governed_memory_keys(repo.path()), std::nullopt);
  repo.write(".velmor/.platform/memories.json", "not json");
  EXPECT_EQ(tt::governed_memory_keys(repo.path()), std::nullopt);
}

// Names match as in velmor_mcp_tool, but the tool part must be exactly "get_memories", case
// included.
TEST(ToolTallyMemory, MemoryReadTool) {
  EXPECT_TRUE(tt::is_velmor_memory_tool("mcp__velmor__get_memories"));
  EXPECT_TRUE(tt::is_velmor_memory_tool("MCP__Velmor-x__get_memories"));
  EXPECT_FALSE(tt::is_velmor_memory_tool("mcp__velmor__Get_Memories"));
  EXPECT_FALSE(tt::is_velmor_memory_tool("mcp__velmor__get_context"));
  EXPECT_FALSE(tt::is_velmor_memory_tool("mcp__other__get_memories"));
  EXPECT_FALSE(tt::is_velmor_memory_tool(std::nullopt));
}

}  // namespace
