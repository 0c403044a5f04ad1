#pragma once
// The terminal view of one agent session, as `velmor session show` prints it: a header, then
// the sections Context, Tools, Files written, Shipped, Staged impact and Process, in that
// order. A section with nothing to show prints nothing, not even its title.
//
// Pure presentation: reads no file, runs no process, keeps no state, throws nothing of its
// own. Every value taken from the record (agent stores, the ledger, attestations) is escaped
// and has its control characters blanked before it is placed in a markup line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"

namespace velmor::display::session_pane {

using base::Json;
using display::json_shape::SessionShowData;

// Display limits.
inline constexpr std::size_t MAX_MILESTONES_SHOWN = 12;
inline constexpr std::size_t MAX_EVIDENCE_VALUE = 40;
inline constexpr std::size_t MAX_FILES_SHOWN = 5;
inline constexpr std::size_t MAX_COMMITS_SHOWN = 8;
inline constexpr std::size_t MAX_ELEMENTS_SHOWN = 6;
inline constexpr std::size_t MAX_SUMMARY = 72;

// Prints the view of `data` on the shared console.
void render_session_pane(const SessionShowData& data);
// The same on any console (tests).
void render_session_pane(const SessionShowData& data, output::Console& console);

// ---- shared pieces, exposed for tests ----------------------------------------------------

struct ColumnSpec {
  std::string header;
  output::Justify justify = output::Justify::left;
  std::string style;
};
// An empty table in the house style: header shown in "bold cyan", padding (0, 1).
output::Table new_table(const std::vector<ColumnSpec>& columns);

// 100 * value / total as a whole percentage, ties to even ("12%"); "—" for a zero total.
std::string share(double value, double total);

// The first line of the trimmed text, cut to `limit` code points plus "…" when longer.
std::string clip(std::string_view text, std::size_t limit);

// "cmd=make test · exit=0"; empty for anything but a non-empty mapping.
std::string format_evidence(const Json& evidence);

// One marked-up line per shown milestone (the newest twelve, oldest of them first).
std::vector<std::string> milestone_lines(const Json& milestones);

// The makeup table of `context_makeup`, or none when it has no rows. With `used` (the context
// the line above the table gives) at least the static prefix, a row for the rest of the
// conversation follows, and the shares and the total are of `used`: the table adds up to the
// line above it. Else the shares are of the static prefix.
std::optional<output::Table> makeup_table(const Json& makeup, std::int64_t used = 0);
// The tools table of a trace, busiest first, or none for an empty trace.
std::optional<output::Table> tools_table(const Json& trace);
// The cost table of a session's cost (change_cost's form): one row per model, its tokens of
// each kind and its cost with the day of its price; none without models.
std::optional<output::Table> cost_table(const Json& cost);

}  // namespace velmor::display::session_pane
