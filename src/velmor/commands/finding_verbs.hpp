#pragma once
// The `findings` command group: `list` prints the linked project's check findings, filtered and
// sorted, as a table or as the platform's raw JSON; `show` prints one finding in full. A pure
// client of the platform's findings endpoint: no state, no files.

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::commands::finding_verbs {

inline constexpr std::array<std::string_view, 7> VALID_CATEGORIES = {
    "rules", "security", "architecture", "capabilities", "impact", "quality", "operations"};
// The categories `--category` accepts: the platform still takes "drift" and maps it itself.
inline constexpr std::array<std::string_view, 8> ACCEPTED_CATEGORIES_CLI = {
    "rules", "security", "architecture", "capabilities", "impact", "quality", "operations", "drift"};
inline constexpr std::array<std::string_view, 3> VALID_SEVERITIES = {"error", "warning", "info"};

// Sort ranks of the table; any other severity, and none, ranks 99 (exact: "Error" is 99).
inline constexpr std::array<std::pair<std::string_view, int>, 3> SEVERITY_RANK = {
    {{"error", 0}, {"warning", 1}, {"info", 2}}};
int severity_rank(const base::Json& severity);

// The table of findings on the shared console: sorted by severity, category and creation time,
// a header with the count (and the synthetic drift count when non-zero), one line per finding
// and one with its id. An empty list prints the success line "No findings." alone.
void render_table(const std::vector<base::Json>& rows, const base::Json& synthetic_drift_count);

// One finding in full on the shared console.
void render_detail(const base::Json& f);

// Declares the group, registered on the root group as "findings".
cli::Command findings();

}  // namespace velmor::commands::finding_verbs
