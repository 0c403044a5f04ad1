#pragma once
// The deprecated `show` group: read-only views of the cached project context (rules,
// architecture overview, declarative state, code map) and the example attestation. Kept for
// old scripts; `velmor state show` and `velmor rules show` replace it.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::show {

// Declares the group, registered on the root group as "show".
cli::Command show();

}  // namespace velmor::commands::show
