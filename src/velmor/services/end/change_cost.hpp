#pragma once
// What a change cost: the tokens the agents' sessions bound to it spent between its `loop start`
// and its end (a seal, an abandon), by each model call's own time, per model, priced by the
// price table. Computed when the change ends (and once more where a call of its window was still
// being answered then), and kept beside its sealed ledger as `telemetry.json`, in the form the
// commit record carries (services/record/commit_record.hpp):
//
//   {"sessions": [{"agent", "session_id"}], "from": UTC, "to": UTC (to the millisecond),
//    "tokens": {"input", "output", "cache_write", "cache_read"} | null,
//    "cost_usd": number | null,
//    "models": [{"model", "input", "output", "cache_write", "cache_read",
//                "cost_usd": number | null, "price_date": "YYYY-MM-DD" | null}],
//    "complete": bool, "skipped_lines": n (only when a log had lines that could not be read)}
//
// A session with no log that can be read makes the tokens unknown (null, `complete` false),
// never zero; lines of a log that cannot be read (a crash cut one short) are skipped and
// counted, and the rest is counted as read; a model the table lacks makes the cost unknown. A
// session that carried two changes is split between them by the times of its calls, each call
// dated by when its answer came; a change carried by two sessions adds them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/end/price_table.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::change_cost {

using agents::session_facts::SessionUsage;
using agents::session_facts::UsageCounts;
using base::Json;

// The file of an ended change's folder that holds its telemetry.
inline constexpr std::string_view TELEMETRY_FILE = "telemetry.json";

// A session of an agent: the agent's canonical id and its own session id.
struct SessionRef {
  std::string agent;
  std::string session_id;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// The sessions a change names: the agent and session of each ledger record that names both (in
// the order they first appear), then the sessions bound to `slug` now (the session that ran
// `loop start`, and any bound since). Agents are named canonically; each session once.
std::vector<SessionRef> change_sessions(const std::filesystem::path& repo_root,
                                        const std::vector<ledger_engine::LedgerRecord>& records,
                                        std::optional<std::string_view> slug = std::nullopt);

// When the change began, in UTC milliseconds: its `loop start`, as its loop state keeps it
// (`state`: the change's loop state; none: read from the change in flight); for a state that
// does not keep it, or none, the earliest of the time a session was bound to it and the time of
// its first record. nullopt when none is known.
std::optional<std::int64_t> change_started_ms(
    const std::filesystem::path& repo_root, std::string_view slug,
    const std::vector<ledger_engine::LedgerRecord>& records,
    const std::optional<Json>& state = std::nullopt);

// Model calls summed per model and priced, each by the row in force when it was answered.
class CostTally {
 public:
  explicit CostTally(const price_table::PriceTable& table) : table_(table) {}
  // One call of `model`.
  void add(std::string_view model, std::optional<std::int64_t> at_ms, const UsageCounts& tokens);
  // Every call of a session's usage; its completeness and skipped lines count too.
  void add_all(const SessionUsage& usage);
  // Part of what was spent is not known (a log missing).
  void mark_incomplete() { complete_ = false; }
  [[nodiscard]] bool complete() const { return complete_; }
  // Lines of a log that could not be read, the calls they held not counted.
  void add_skipped(std::int64_t lines) { skipped_ += lines; }

  // {"tokens", "cost_usd", "models", "complete"} and, when lines were skipped, "skipped_lines":
  // tokens and cost null when incomplete, the cost null too when a model has no price; the
  // models in name order, as far as they were read.
  [[nodiscard]] Json to_json() const;

 private:
  struct ModelSum {
    std::vector<price_table::PriceTable::DatedRow> rows;  // the model's rows, looked up once
    UsageCounts tokens;
    double cost = 0;
    const price_table::PriceRow* row = nullptr;  // of the latest call
    std::int64_t latest_ms = 0;
  };
  const price_table::PriceTable& table_;
  std::map<std::string, ModelSum, std::less<>> models_;
  bool complete_ = true;
  std::int64_t skipped_ = 0;
};

// Looks up the adapter of an agent id; the registry's by default (tests give their own).
using AdapterLookup = const agents::base::AgentAdapter* (*)(std::string_view agent);

struct TelemetryOptions {
  // Also the sessions bound to this change now.
  std::optional<std::string> slug{};
  // Also these sessions: those an earlier costing of the change named.
  std::vector<SessionRef> sessions{};
  // The prices; the user's table (built-in rows and the user's file) when none.
  const price_table::PriceTable* prices = nullptr;
  AdapterLookup adapter = nullptr;
  // When given, set to whether a call of the window was still being answered: its tokens are
  // not written yet, and a later costing of the same window counts them.
  bool* unfinished = nullptr;
};

// The change's telemetry (the form above) for the calls of its sessions answered from `from_ms`
// through `to_ms` (UTC milliseconds, both taken in). Each session's log is read once. Never
// throws for what the logs hold. The tokens are unknown when the start is not known, a session
// has no log that can be read, a call has no time, a call of the window is still being answered
// (its tokens not written yet), or a record names an agent but not its session; a change no
// agent worked on cost nothing.
Json change_telemetry(const std::filesystem::path& repo_root,
                      const std::vector<ledger_engine::LedgerRecord>& records,
                      std::optional<std::int64_t> from_ms, std::int64_t to_ms,
                      const TelemetryOptions& options = {});

// Writes the telemetry as `telemetry.json` into an ended change's folder (below the repository
// root, reached without following a link): one line, atomically, readable by the user alone.
// Throws std::filesystem::filesystem_error (or base::UnsafePathError) when it cannot.
void write_telemetry(const std::filesystem::path& repo_root, const std::filesystem::path& folder,
                     const Json& telemetry);

// The cost of one whole session, priced as a change's: {"tokens", "cost_usd", "models",
// "complete"}; null when the adapter gives no usage for it.
Json session_cost(const std::optional<SessionUsage>& usage, const price_table::PriceTable& table);

}  // namespace velmor::services::change_cost
