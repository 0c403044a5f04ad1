#pragma once
// `state diff`: the project state as committed at two git revisions, compared. Reads
// `.velmorstate` (else `.velmor/cache/state.yaml`) at each revision straight from git, in the
// working directory's repository; the working tree is neither read nor changed.

#include <cstdint>
#include <string>

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::state_verbs {

// The largest committed state read from one revision.
inline constexpr std::uintmax_t MAX_STATE_BYTES = 64ull * 1024 * 1024;

// Declares "diff" (--from, --to, --format) on the `state` group.
void add_diff_command(cli::Command& group);

// The command body: prints the difference (YAML with sorted keys, or JSON indented by two) or
// "No differences found."; returns the exit status (1 when a revision has no usable state).
int diff_cmd(const std::string& from_ref, const std::string& to_ref, const std::string& fmt);

}  // namespace velmor::commands::state_verbs
