#pragma once
// Shell completion scripts for bash, zsh and fish, written from a command tree: the groups and
// commands, their options, and the values an option or argument is known to take (its choices,
// or the values it `offers`). The scripts hold the tree itself, so completing runs the program
// only for the values that change as it is used (`offers_live`: the changes in flight).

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
// Hidden commands and options are left out. Values offered live are asked of the program at
// completion time: `<program> __complete "<command path>|<option>"` (or `|<n>` for the n-th
// argument, from 1), silenced, one value a line.
std::string script(const Command& root, std::string_view program, Shell shell);

// What `__complete` answers for such a key: the live values of the option or argument it names,
// plain words only; empty for any other key.
std::vector<std::string> live_values(const Command& root, std::string_view key);

}  // namespace velmor::cli::completion
