#pragma once
// The text of the session-start file, shared by session_resolution.cpp and its tests; not part
// of its interface.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::agents::session_resolution::detail {

// What the file holds after `agent` (an agent velmor knows) started `session_id` at `now`
// ("%Y-%m-%dT%H:%M:%SZ"), when it held `starts`: the entry replaced or added, the entries of
// agents velmor does not know left out.
std::string starts_after(base::Json starts, std::string_view agent, std::string_view session_id,
                         const std::string& now);

// The same from the file's bytes alone, without reading them as JSON, when they hold exactly
// the one entry a write of this agent and session leaves ({"<agent>":{"session_id":"<id>",
// "started_at":"<time>"}} and a line break, nothing escaped); nullopt otherwise, and then
// starts_after() answers.
std::optional<std::string> restamped(std::string_view stored, std::string_view agent,
                                     std::string_view session_id, std::string_view now);

}  // namespace velmor::agents::session_resolution::detail
