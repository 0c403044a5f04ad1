#pragma once
// The `context` command group: `show` prints the agent guidance the platform cached for
// the repository, `status` the context mode (local or connected) with the personal store's
// counts, `import-personal` uploads the personal context once into the user's personal team.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::context_verbs {

// Declares the group, registered on the root group as "context".
cli::Command context();

}  // namespace velmor::commands::context_verbs
