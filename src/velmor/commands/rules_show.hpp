#pragma once
// `velmor rules show`: the cached project rules (or the local rule documents configured in
// their place), and, where none are cached, what to do in local and in connected mode.

#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::rules_show {

// Declares `show` on the rules group.
void add_show_command(cli::Command& group);

}  // namespace velmor::commands::rules_show
