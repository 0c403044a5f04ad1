#pragma once
// The `auth` command group: `login` signs the user in through the browser by device code,
// stores the minted key in the global configuration and checks that the platform takes it.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::login_verbs {

// Declares the group, registered on the root group as "auth".
cli::Command auth();

}  // namespace velmor::commands::login_verbs
