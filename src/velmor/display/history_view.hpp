#pragma once
// The text of `velmor log` and of the MCP server's history: one entry a few lines, then one
// line of totals.
//
//   89678ac  2025-06-02 09:14  Ada Lovelace      feat: login form with validation
//            checked · claude-code · claude-opus-4-5 · session 7c1f09d2
//            (then, where they are: "· another record disagrees: unchecked", "· carried from
//            3f2a1b0 (checked)")
//            change login-form: milestones 3/3 · 2 review rounds · 4 test runs · 0 bypassed · 1h
//            12m tokens 120,400 in, 8,200 out, 3,100 cache write, 90,000 cache read · $1.23
//
// Pure presentation: every line is one markup line for the console, outside values escaped.
// Given a width, each line fits it (the author and the subject give way, cut with "…");
// without one, lines print whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/display/json_shape.hpp"

namespace velmor::display::history_view {

using json_shape::HistoryEntry;
using json_shape::HistoryTokens;
using json_shape::HistoryTotals;

// The markup lines of one entry.
std::vector<std::string> entry_lines(const HistoryEntry& entry,
                                     std::optional<std::size_t> width = std::nullopt);

// The last line: commits (the clean merges among them apart), changes, the share checked of
// the commits that need a record, tokens and cost.
std::string totals_line(const HistoryTotals& totals);

// "45s", "12m", "1h 12m", "3d 4h".
std::string span_text(std::int64_t seconds);
// "$1.23", "<$0.01", "$0.00", or "cost unknown".
std::string cost_text(std::optional<double> usd);
// "120,400 in, 8,200 out, 3,100 cache write, 90,000 cache read".
std::string tokens_text(const HistoryTokens& tokens);
// "of the lines read (1 log line not readable)": what a change's tokens and cost are of, where
// lines of its sessions' logs could not be read.
std::string skipped_text(std::int64_t lines);

}  // namespace velmor::display::history_view
