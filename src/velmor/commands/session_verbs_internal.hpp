#pragma once
// Between the files of the session group: the command bodies of `show` and `status`.

#include <optional>
#include <string>

namespace velmor::commands::session_verbs {

// `session show [--json]`; exit status 0.
int show_cmd(bool as_json);
// `session status STATUS [--note TEXT]`; 1 for an invalid status. A failed write throws, placed
// in "could not record status".
int status_cmd(const std::string& status_value, const std::optional<std::string>& note);

}  // namespace velmor::commands::session_verbs
