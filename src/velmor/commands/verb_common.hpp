#pragma once
// Small steps many commands share: lines on standard error, outside text made safe for markup,
// and the notes a save into the personal store gives (`memory`, `skill`, `context`).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"

namespace velmor::commands::verb_common {

// Said when a save meant for the project lands in the personal store for want of an API key.
inline constexpr std::string_view kFellBack =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";

// One diagnostic line on standard error, never read as markup (control characters blanked).
void diag(std::string_view message);

// A fresh clone reads "no record" for every commit until the records are fetched: where this
// clone holds no refs/notes/velmor at all and has a remote to fetch them from, one dim line on
// standard error says how (`log`, `verify`; --json output stays clean). The ref is read from
// git's files, so a clone that holds records starts no git for it.
void note_records_never_fetched(const std::filesystem::path& repo_root);

// Outside text made safe for a markup line: control characters blanked, brackets escaped.
std::string safe_text(std::string_view text);

// A stored text printed as it is: control characters blanked within each line, the line
// feeds kept.
std::string blank_controls_by_line(std::string_view text);

// One diagnostic line per personal store file a read skipped.
void report_problems(const std::vector<std::string>& problems);

// A failed verb: its message as a diagnostic line under --json, else as the error status
// line. Returns exit status 1.
int fail_with(bool as_json, const std::string& message);

// Runs a verb's body: a failure one of its steps placed (base::in_context) ends the verb as
// `report` answers it; any other failure goes on to the command line.
int answering_placed(const std::function<int()>& body,
                     const std::function<int(const base::Failure&)>& report);
// The same, a placed failure answered by fail_with() with its message.
int answering_placed(bool as_json, const std::function<int()>& body);

// Tells that a save fell back to the personal store: a diagnostic line under --json (standard
// output holds only the JSON), else a warning.
void note_fell_back(bool as_json);

}  // namespace velmor::commands::verb_common
