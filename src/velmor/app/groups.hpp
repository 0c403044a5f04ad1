#pragma once
// The root command group and the table of command groups registered under it.

#include <span>
#include <string_view>

#include "velmor/cli/command_line.hpp"

namespace velmor::app {

struct GroupEntry {
  std::string_view name;      // as typed after "velmor"
  cli::Command (*declare)();  // declares the group; called only when the group is needed
};

// Every registered command group, in table order.
std::span<const GroupEntry> registered_groups();

// Every command registered directly under the root (not a group), in table order.
std::span<const GroupEntry> registered_commands();

// The root command group `main`: --version, --help, the registered groups and commands. Built on first
// use; a group is declared only when it is run or listed.
const cli::Command& main();

}  // namespace velmor::app
