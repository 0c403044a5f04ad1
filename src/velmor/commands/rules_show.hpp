#pragma once
// `velmor rules show`: the cached project rules (or the local rule documents configured in
// their place), and, where none are cached, what to do in local and in connected mode.

#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::rules_show {

// What the command tells when no rules are cached and no local documents are configured, as
// plain text: `connected` says whether the repository has a linked project and a key;
// `linked` and `key_set` say which of the two a local repository lacks.
std::string no_rules_hint(bool connected, bool linked, bool key_set);

// Declares `show` on the rules group.
void add_show_command(cli::Command& group);

}  // namespace velmor::commands::rules_show
