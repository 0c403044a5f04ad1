#pragma once
// Shell completion scripts for bash, zsh and fish, written from a command tree: the groups and
// commands, their options, and the values an option or argument is known to take (its choices,
// or the values it `offers`). The scripts hold the tree itself, so completing never runs the
// program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/cli/command_line.hpp"

namespace velmor::cli::completion {

enum class Shell { bash, zsh, fish };

// "bash", "zsh", "fish": the shells a script can be written for, in this order.
std::vector<std::string> shell_names();
std::optional<Shell> shell_named(std::string_view name);

// The script for `shell` that completes `program` (the root's name as typed) from `root`.
// Hidden commands and options are left out.
std::string script(const Command& root, std::string_view program, Shell shell);

}  // namespace velmor::cli::completion
