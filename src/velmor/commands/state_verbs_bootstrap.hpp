#pragma once
// `state bootstrap`: the frame around one server-driven bootstrap session. Checks the
// repository, project id and key; stops when a state exists (unless --refresh); keeps the
// three cache files in memory with --refresh; runs the session; then records the completed
// bootstrap in the project-local configuration, or puts the cache back exactly as it was
// backed up (also after Ctrl-C, which ends with status 130).

#include <array>
#include <string_view>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/cache/cache_reader.hpp"

namespace velmor::commands::state_verbs {

// The cache files a session writes, in the order every backup, restore and removal walks.
inline constexpr std::array<std::string_view, 3> STATE_FILES = {services::cache_reader::STATE_FILE,
                                                                services::cache_reader::MAP_FILE,
                                                                services::cache_reader::RULES_FILE};

// Declares "bootstrap" (--refresh) on the `state` group.
void add_bootstrap_command(cli::Command& group);

// The command body; returns the exit status.
int bootstrap_cmd(bool refresh);

}  // namespace velmor::commands::state_verbs
