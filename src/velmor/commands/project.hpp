#pragma once
// The `project` command group: create a platform project (and connect this repository to it),
// list the key's projects, show the repository's link and fetch the linked project's metadata.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::project {

// Declares the group, registered on the root group as "project".
cli::Command project();

}  // namespace velmor::commands::project
