#pragma once
// Shared between the files of the state group. Each command file declares its command on
// the group through one function listed here and in the group's command table.

#include <filesystem>
#include <optional>
#include <string>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/state_verbs.hpp"

namespace velmor::commands::state_verbs {

// One per command, in the group's declaration order.
void declare_show(cli::Command& group);
void declare_lookup(cli::Command& group);
void declare_context(cli::Command& group);
void declare_impact(cli::Command& group);

// ---- impact -------------------------------------------------------------------------------------

// The newest plan file: repository and project plan folders pooled, the global one only when
// both hold none. A usage error (exit 2) naming the places looked at when there is none.
std::string resolve_latest_plan(const std::optional<std::filesystem::path>& repo_root);

// Largest cache file the group reads; larger ones count as unusable.
inline constexpr std::uintmax_t MAX_CACHE_FILE_BYTES = services::cache_reader::MAX_CACHE_FILE_BYTES;

}  // namespace velmor::commands::state_verbs
