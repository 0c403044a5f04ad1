#pragma once
// Shared by the source files of the Claude Code adapter only.

#include <filesystem>
#include <optional>

#include "velmor/base/log.hpp"

namespace velmor::agents::claude_link::detail {

// The module's logger; every best-effort failure goes here at debug level.
inline constexpr auto& log = velmor::base::log<"velmor_precommit.agents.claude_link">;

}  // namespace velmor::agents::claude_link::detail
