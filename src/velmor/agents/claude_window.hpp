#pragma once
// The context-window size Claude Code itself reports for a session. Its hook payloads carry
// `context_window.context_window_size`; the session logs do not, and a model's name does not
// always tell its window. A hook command keeps the figure, per session, in
// `~/.velmor/user/session-status/claude-code-<session>.window.json` (folder 0700, file 0600,
// replaced whole, holding the figure alone), and the session facts read it back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::agents::claude_window {

// The file of one session; none for a session id that is not slug-like (lower-case letters,
// digits, "-" and "_", at most 128 characters) or when the home folder is unknown.
std::optional<std::filesystem::path> figure_file(std::string_view session_id);

// Keeps the figure of a hook payload that names a session and carries a positive
// whole-number window size; the file is only written when the figure changed.
// Never throws: a failure is logged at debug level.
void remember(const base::Json& payload) noexcept;

// The figure kept for a session, or none (no file, unreadable, not a positive number).
std::optional<std::int64_t> remembered(std::string_view session_id) noexcept;

}  // namespace velmor::agents::claude_window
