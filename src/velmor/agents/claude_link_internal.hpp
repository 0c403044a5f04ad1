#pragma once
// Shared by the source files of the Claude Code adapter only.

#include <spdlog/logger.h>

#include <filesystem>
#include <optional>

namespace velmor::agents::claude_link::detail {

// The module's logger; every best-effort failure goes here at debug level.
spdlog::logger& log();

}  // namespace velmor::agents::claude_link::detail
