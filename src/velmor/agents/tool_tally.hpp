#pragma once
// The tool tally: turns the tool calls of one agent session into the uploaded fields
// `tool_breakdown` (a capped histogram of keys) and `velmor_tool_usage` (velmor's own
// skills used), plus per-skill call counts and per-memory read counts. Every adapter
// that uploads a histogram uses it, so all agents produce the same shape.
//
// Privacy: a key is made only from a tool name, from an allowlisted velmor subcommand
// (the command text itself is never kept), or, for skill counts, from a skill name.
// Memory keys count only when they belong to the repository's synced memory set.
//
// The subcommand allowlist comes from the command tree of the application, handed over
// through set_command_tree_source() (this layer must not know the command line); without
// it, a fixed list of the sixteen top-level names is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::agents::tool_tally {

inline constexpr std::string_view VELMOR_KEY_PREFIX = "velmor:";
inline constexpr std::string_view VELMOR_MCP_PREFIX = "velmor:mcp:";
inline constexpr std::string_view VELMOR_CLI_PREFIX = "velmor:cli:";

inline constexpr std::size_t HISTOGRAM_KEY_CAP = 50;
inline constexpr std::size_t VELMOR_SKILL_CAP = 50;
inline constexpr std::size_t SKILL_CALL_CAP = 30;
inline constexpr std::size_t MEMORY_READ_CAP = 40;

// Tokens that end a subcommand path.
inline constexpr std::array<std::string_view, 5> SHELL_STOPS = {"-", "|", ";", "&&", "||"};
// The allowlist when the command tree cannot be read.
inline constexpr std::array<std::string_view, 16> STATIC_SUBCOMMAND_FALLBACK = {
    "sync", "attest", "status", "check",  "project", "log",  "state", "rules",
    "context", "spec", "skills", "memory", "auth",   "findings", "setup", "mcp"};
// The pattern of velmor's own MCP tool names, matched without regard to case.
inline constexpr std::string_view VELMOR_MCP_RE = "^mcp__?(velmor(?:-[a-z0-9]+)*)__?(?!_)(.+)$";
// Tool names whose command text is examined for a velmor subcommand.
inline constexpr std::array<std::string_view, 1> DEFAULT_SHELL_TOOLS = {"Bash"};
// velmor's MCP tools whose `key` argument names one memory.
inline constexpr std::array<std::string_view, 1> MEMORY_READ_TOOLS = {"get_memories"};

using KeySet = std::set<std::string, std::less<>>;
using ShellTools = std::span<const std::string_view>;

// A mapping from text key to count that keeps first-insertion order.
class Counter {
 public:
  Counter() = default;
  Counter(std::initializer_list<std::pair<std::string, std::int64_t>> entries);

  // Adds `n` to `key`, appending the key when new.
  void add(std::string_view key, std::int64_t n = 1);
  // Adds every count of `other`, key by key.
  void add_all(const Counter& other);
  // Takes one from `key`; a key that falls to 0 is dropped. Nothing for an absent key.
  void take_one(std::string_view key);
  [[nodiscard]] std::int64_t get(std::string_view key) const;  // 0 when absent
  [[nodiscard]] bool contains(std::string_view key) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::int64_t total() const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::int64_t>>& entries() const {
    return entries_;
  }
  // The n most common entries, count descending, ties in first-seen order.
  [[nodiscard]] Counter most_common(std::size_t n) const;
  // A JSON object in entry order.
  [[nodiscard]] velmor::base::Json to_json() const;

  friend bool operator==(const Counter& a, const Counter& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The second element of ToolTally::result(): {"skills": [...]}.
struct VelmorToolUsage {
  std::vector<std::string> skills;  // velmor-* skill names in first-call order
  [[nodiscard]] velmor::base::Json to_json() const;
  friend bool operator==(const VelmorToolUsage&, const VelmorToolUsage&) = default;
};

// ---- the command tree ---------------------------------------------------------------------

// One registered command and its subcommands, in the group's order.
struct CommandNode {
  std::string name;
  std::vector<CommandNode> children;
};
// Gives the subcommands of the root group. May throw: the tally then falls back.
using CommandTreeSource = std::function<std::vector<CommandNode>()>;

// Set by the application at start-up (cheap: nothing is walked until first needed).
// Setting it drops any allowlist computed before.
void set_command_tree_source(CommandTreeSource source);
// Forgets the source and the computed allowlist (tests).
void reset_command_tree_source();

// Every path of the tree, at every depth, words joined by single blanks.
KeySet subcommand_paths(const std::vector<CommandNode>& roots);
// The process-wide allowlist: computed at the first call from the source, kept for the
// rest of the process; the fallback when there is no source, it fails, or it is empty.
std::shared_ptr<const KeySet> known_velmor_subcommands();

// ---- keys ---------------------------------------------------------------------------------

// The bare tool of one of velmor's own MCP tool names ("mcp__velmor__get_context" ->
// "get_context"); nullopt otherwise. For a value found in a log, pass text_of(value).
std::optional<std::string> velmor_mcp_tool(std::optional<std::string_view> name);

// The allowlisted 1- or 2-word subcommand path of a shell command that starts with
// "velmor ", or nullopt. The second form uses the given allowlist (tests, callers
// holding one already).
std::optional<std::string> extract_velmor_subcommand(std::optional<std::string_view> command);
std::optional<std::string> extract_velmor_subcommand(std::optional<std::string_view> command,
                                                     const KeySet& allowlist);

// The histogram key of one tool call, or nullopt when the call is not keyed. The skill
// is not part of the key ("Skill" calls all share the key "Skill").
std::optional<std::string> histogram_key_for_tool_call(
    std::optional<std::string_view> name, std::optional<std::string_view> command = std::nullopt,
    ShellTools shell_tools = DEFAULT_SHELL_TOOLS);

// True for velmor's MCP memory-read tool.
bool is_velmor_memory_tool(std::optional<std::string_view> name);

// The memory keys of the repository's synced memory cache; nullopt when there are none
// or anything fails. Reads the local cache only, never the network.
std::optional<KeySet> governed_memory_keys(const std::filesystem::path& repo_root);

// At most 50 keys besides "other"; the values still add up to the counter's total.
Counter cap_histogram(const Counter& counter);

// A text view of a JSON value that is text; nullopt for anything else. Lets a caller pass
// a value "as found" in a log: a value that is not text counts as absent everywhere here.
inline std::optional<std::string_view> text_of(const velmor::base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

// ---- the tally ----------------------------------------------------------------------------

struct ObserveArgs {
  std::optional<std::string_view> command = std::nullopt;     // shell command of a shell tool call
  std::optional<std::string_view> skill = std::nullopt;       // skill name of a "Skill" call
  std::optional<std::string_view> memory_key = std::nullopt;  // `key` of velmor's memory-read tool
  ShellTools shell_tools = DEFAULT_SHELL_TOOLS;
};

class ToolTally {
 public:
  explicit ToolTally(std::optional<KeySet> memory_keys = std::nullopt);

  // Records one tool call:  tally.observe("Bash", {.command = cmd});
  void observe(std::optional<std::string_view> name, const ObserveArgs& args = {});
  void observe_memory_read(std::string_view memory_key);
  // Takes back the histogram count of one call of `name` observed before (a call the agent
  // refused after it was logged).
  void unobserve(std::string_view name);

  // (tool_breakdown, velmor_tool_usage); (nullopt, nullopt) for an empty tally.
  [[nodiscard]] std::pair<std::optional<Counter>, std::optional<VelmorToolUsage>> result() const;
  // The 30 most common skills, or nullopt when none was called.
  [[nodiscard]] std::optional<Counter> skill_calls() const;
  // The 40 most read governed memories, or nullopt when none was read.
  [[nodiscard]] std::optional<Counter> memory_reads() const;

  // Folds a subagent's tally into this one: its capped breakdown, skill calls and memory
  // reads add up key by key (past the per-observation caps; result() caps again), and
  // its velmor skills are appended when new (without the 50-name cap).
  void merge_subagent(const ToolTally& sub);

  // The four counters, open to callers that merge tallies themselves.
  Counter& breakdown() { return breakdown_; }
  std::vector<std::string>& velmor_skills() { return velmor_skills_; }
  Counter& skill_call_counts() { return skill_calls_; }
  Counter& memory_read_counts() { return memory_reads_; }
  [[nodiscard]] const Counter& breakdown() const { return breakdown_; }
  [[nodiscard]] const std::vector<std::string>& velmor_skills() const { return velmor_skills_; }
  [[nodiscard]] const Counter& skill_call_counts() const { return skill_calls_; }
  [[nodiscard]] const Counter& memory_read_counts() const { return memory_reads_; }
  [[nodiscard]] const std::optional<KeySet>& memory_keys() const { return memory_keys_; }

 private:
  Counter breakdown_;
  std::vector<std::string> velmor_skills_;
  Counter skill_calls_;
  Counter memory_reads_;
  std::optional<KeySet> memory_keys_;
};

}  // namespace velmor::agents::tool_tally
