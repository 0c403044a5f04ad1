#pragma once
// `velmor completion bash|zsh|fish`: the shell completion script of the whole command tree;
// and `velmor manual` (hidden; the build runs it): the manual page velmor.1.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::completion_cmd {

// Declares the command, registered on the root group as "completion".
cli::Command completion();
// Declares the hidden command, registered on the root group as "manual".
cli::Command manual();

}  // namespace velmor::commands::completion_cmd
