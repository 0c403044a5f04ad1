#pragma once
// The local-only facts of one agent session and the helpers that build them: the trace
// accumulator, tool and write classification, milestone classification of shell
// commands and the activity steps. Nothing here is uploaded; the records reach the JSON
// of `session context` and `session show` through to_json().
//
// Every record is a plain struct; std::optional is "none" and prints as null.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/agents/tool_tally.hpp"
#include "velmor/base/json.hpp"

namespace velmor::agents::session_facts {

using Json = velmor::base::Json;

// The most written files one session's facts list.
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;
// Bounds of the trace: distinct kinds (later new kinds fold into "Other"), distinct
// details kept per kind, and code points kept of one detail.
inline constexpr std::size_t MAX_TRACE_KINDS = 64;
inline constexpr std::size_t MAX_TRACE_DETAILS = 5;
inline constexpr std::size_t MAX_DETAIL_CHARS = 60;

// ---- records ------------------------------------------------------------------------------

// Token counts of one session; `input` is the sum of the last three.
struct TokenTotals {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_creation = 0;
  std::int64_t input_uncached = 0;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const TokenTotals&, const TokenTotals&) = default;
};

// One file the session changed: change is "added", "modified" or "deleted".
struct WrittenFile {
  std::string path;
  std::string change;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const WrittenFile&, const WrittenFile&) = default;
};

// One shell command of the session; `failed` stays none until its outcome is known.
struct CommandRecord {
  std::string command;
  std::optional<bool> failed;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const CommandRecord&, const CommandRecord&) = default;
};

// One row of the trace: a kind of tool call, how often it ran, and a few examples.
struct TraceRow {
  std::string tool;
  std::int64_t count = 0;
  std::vector<std::string> details;  // distinct, first-seen order, at most MAX_TRACE_DETAILS
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const TraceRow&, const TraceRow&) = default;
};

// One part of the current context window.
struct ContextSegment {
  std::string kind;
  std::string label;
  std::int64_t tokens = 0;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const ContextSegment&, const ContextSegment&) = default;
};

// {"used", "window", "segments"}; every member may be none.
struct ContextWindow {
  std::optional<std::int64_t> used;
  std::optional<std::int64_t> window;
  std::optional<std::vector<ContextSegment>> segments;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
};

// One category of the static prompt prefix (the session pane's makeup table).
struct MakeupRow {
  std::string kind;
  std::string label;
  std::optional<std::int64_t> count;  // number of items, when countable
  std::int64_t tokens = 0;
  std::string confidence;  // "measured", "derived" or "approx"
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const MakeupRow&, const MakeupRow&) = default;
};

// What the static prefix is made of: {"anchor_tokens", "rows"}.
struct ContextMakeup {
  std::int64_t anchor_tokens = 0;  // the measured size of the stable prefix
  std::vector<MakeupRow> rows;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const ContextMakeup&, const ContextMakeup&) = default;
};

// One row of an agent's context sources (instructions, skills menu).
struct ContextSourceRow {
  std::string kind;
  std::string label;
  std::int64_t tokens = 0;
  std::string confidence;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const ContextSourceRow&, const ContextSourceRow&) = default;
};

// {"rows": [...]}.
struct ContextSources {
  std::vector<ContextSourceRow> rows;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const ContextSources&, const ContextSources&) = default;
};

// A classified shell call whose outcome is not known yet.
struct PendingMilestone {
  std::string category;
  std::int64_t sequence = 0;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const PendingMilestone&, const PendingMilestone&) = default;
};

// Per milestone category: how often it ran and how its latest run ended.
struct MilestoneSummaryEntry {
  std::int64_t count = 0;
  std::optional<bool> last_failed;
  std::int64_t first_sequence = 0;
  std::int64_t last_sequence = 0;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const MilestoneSummaryEntry&, const MilestoneSummaryEntry&) = default;
};

// Category -> entry, in first-seen order.
using MilestoneSummary = std::vector<std::pair<std::string, MilestoneSummaryEntry>>;

// The entry of `category`, created (count 0, first_sequence = sequence) when missing.
MilestoneSummaryEntry& summary_entry(MilestoneSummary& summary, std::string_view category,
                                     std::int64_t sequence);

// One line of what the session did, for people: {"kind", "text", "count", "failed"}.
// `text` is plain text (no markup).
struct ActivityStep {
  std::string kind;
  std::string text;
  std::optional<std::int64_t> count;
  std::optional<bool> failed;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const ActivityStep&, const ActivityStep&) = default;
};

// The tokens of one API call in the kinds a price applies to: input neither read from nor
// written to the prompt cache, output with the model's reasoning, cache writes, cache reads.
struct UsageCounts {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_write = 0;
  std::int64_t cache_read = 0;
  // Adds every count, saturating instead of wrapping.
  void add(const UsageCounts& other);
  // The prompt the call sent: input, cache writes and cache reads together.
  [[nodiscard]] std::int64_t prompt() const;
  [[nodiscard]] bool empty() const {
    return input == 0 && output == 0 && cache_write == 0 && cache_read == 0;
  }
  friend bool operator==(const UsageCounts&, const UsageCounts&) = default;
};

// One API call of a session, counted once: when it was answered and by which model.
struct MessageUsage {
  std::optional<std::int64_t> at_ms;  // UTC milliseconds; none when the log gives no time
  std::uint32_t model = 0;            // its place in SessionUsage::models
  UsageCounts tokens;
  friend bool operator==(const MessageUsage&, const MessageUsage&) = default;
};

// The API calls of a session as the agent's own logs record them, in the order they were
// read. A call that used no tokens is left out: it costs nothing, whatever its model.
struct SessionUsage {
  std::vector<std::string> models;
  std::vector<MessageUsage> messages;
  // False when part of the session has no log that can be read (over its size cap, missing):
  // what it spent is not known.
  bool complete = true;
  // The lines of its logs that could not be read (no JSON, a line cut short by a crash) and may
  // have held a call: what they held is not counted.
  std::int64_t skipped_lines = 0;
  // The calls still being answered as the log was read, each at the time it will be dated by:
  // an agent that writes a call's tokens only once the tools its answer asked for have run
  // (OpenCode) has not written theirs yet.
  std::vector<std::optional<std::int64_t>> unfinished;

  // The place of a model's name in `models`, added when new.
  std::uint32_t model_id(std::string_view name);
  // Adds one call; one that used no tokens is not kept.
  void add(std::optional<std::int64_t> at_ms, std::string_view model, const UsageCounts& tokens);
  // Every call of `other` after those here, finished or not, and its skipped lines; complete
  // only when both are.
  void append(const SessionUsage& other);
};

// The local facts of one session. Fields not set keep these defaults.
struct SessionFacts {
  std::optional<std::string> session_id;
  ContextWindow context_window;
  std::vector<TraceRow> trace;
  bool trace_supported = false;
  std::vector<WrittenFile> written_files;
  bool writes_in_trace = false;
  std::optional<std::int64_t> first_stable_tokens;
  std::vector<ActivityStep> steps;
  std::optional<TokenTotals> tokens;
  std::optional<tool_tally::VelmorToolUsage> velmor_usage;
  std::optional<ContextMakeup> context_makeup;
  std::optional<ContextSources> context_sources;
  // The model the session last answered with, where the agent's records name it. Not part of
  // the mapping form, which the session commands print as it is specified.
  std::optional<std::string> model;
  // The session's API calls, each counted once, where the agent's records give their tokens.
  // Not part of the mapping form either.
  std::optional<SessionUsage> usage;

  // The mapping form: every field above `model` under its own name, in declaration order.
  [[nodiscard]] Json to_json() const;
  [[nodiscard]] Json to_dict() const { return to_json(); }
};

// ---- the trace ----------------------------------------------------------------------------

// Aggregates one walk's tool calls by kind. Bounded however long the session is.
class TraceAgg {
 public:
  // Records one call of `kind`; a non-empty `detail` is kept as an example.
  void add(std::string_view kind, std::string_view detail = {});
  // Takes back one call of `kind` (a call refused after it was logged); a kind left with no
  // call is dropped.
  void take_back(std::string_view kind);
  // The rows in first-seen order of their kind. Does not change the accumulator.
  [[nodiscard]] std::vector<TraceRow> finalize() const;

 private:
  std::vector<TraceRow> rows_;
};

// Records one tool call with its input mapping (a value that is not an object counts
// as empty). Returns the kind it was recorded under.
std::string classify_tool(std::string_view name, const Json& input, TraceAgg& agg);
// The same with the input read through `input_text`: the text of a member, empty when it
// is missing or not text (walks that keep only the members they read).
std::string classify_tool_with(std::string_view name,
                               const std::function<std::string_view(std::string_view key)>& input_text,
                               TraceAgg& agg);
// The same from the name alone (stores that keep no inputs).
std::string classify_generic_tool(std::string_view name, TraceAgg& agg);

// The change kind of a file tool's write: "added" for "Write", else "modified".
std::string classify_write(std::string_view tool_name, std::string_view path);

// The leading words that name a shell command ("git commit", "npm test", "pytest"),
// for trace details. Empty for a blank command.
std::string bash_first_tokens(std::string_view command);

// Milestone categories of shell commands.
inline constexpr std::string_view CATEGORY_TESTS = "tests-run";
inline constexpr std::string_view CATEGORY_BUILD = "build";
inline constexpr std::string_view CATEGORY_LINT = "lint";
inline constexpr std::string_view CATEGORY_COMMIT = "git-commit";
inline constexpr std::string_view CATEGORY_PUSH = "git-push";

// The category of a shell command, judged from the program and its first arguments of
// each command in the line (never from a pattern anywhere in the text), or nullopt.
std::optional<std::string> classify_milestone_command(std::string_view command);

// True when a shell command runs velmor: the program of one of its simple commands is velmor
// (after variable assignments, prefix commands such as env, and a `sh -c` wrapper), so
// `cd app && velmor status` counts as well as `velmor status`.
bool runs_velmor(std::string_view command);

// ---- activity steps -----------------------------------------------------------------------

// From the trace, the written files and the shell commands in order. The commit attestation
// is no file of the change and is left out of the files changed; the shell step says how many
// of its commands ran velmor.
std::vector<ActivityStep> derive_activity_steps(const std::vector<TraceRow>& trace,
                                                const std::vector<WrittenFile>& written,
                                                const std::vector<CommandRecord>& commands);
// From the trace, the written files, a milestone summary and the number of shell commands that
// ran velmor.
std::vector<ActivityStep> derive_activity_steps(const std::vector<TraceRow>& trace,
                                                const std::vector<WrittenFile>& written,
                                                const MilestoneSummary& milestone_summary,
                                                std::int64_t velmor_shell = 0);
// From the trace and the written files alone.
std::vector<ActivityStep> derive_activity_steps(const std::vector<TraceRow>& trace,
                                                const std::vector<WrittenFile>& written);

// The context-window size of a Claude model name (none for an unknown or missing model).
std::optional<std::int64_t> claude_window_for(std::optional<std::string_view> model);

}  // namespace velmor::agents::session_facts
