#pragma once
// What is written from the command tree: `velmor completion bash|zsh|fish`, the shell
// completion script, with `velmor __complete` (hidden) answering it the values that change;
// `velmor manual` (hidden; the build runs it), the manual page velmor.1; and `velmor help
// <command>`, a command's help page.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::completion_cmd {

// Declares the command, registered on the root group as "completion".
cli::Command completion();
// Declares the hidden command, registered on the root group as "manual".
cli::Command manual();
// Declares the hidden command, registered on the root group as "__complete".
cli::Command complete();
// Declares the command, registered on the root group as "help".
cli::Command help();

}  // namespace velmor::commands::completion_cmd
