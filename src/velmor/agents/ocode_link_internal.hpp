#pragma once
// Shared by the source files of the OpenCode adapter only.

#include <spdlog/logger.h>

#include <filesystem>
#include <vector>

namespace velmor::agents::ocode_link::detail {

// The module's logger; every best-effort failure goes here at debug level.
spdlog::logger& log();

// The store files of a `.opencode/` folder: every "*.db" entry in listing order, then
// every "*.sqlite" entry in listing order. Throws when the folder cannot be listed.
std::vector<std::filesystem::path> store_candidates(const std::filesystem::path& folder);

}  // namespace velmor::agents::ocode_link::detail
