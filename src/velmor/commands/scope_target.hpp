#pragma once
// The scope a context verb (`memory`, `skills`) reads or writes, from its --scope, --team-id and
// --system-id options.

#include <string>
#include <string_view>
#include <vector>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/memory/context_scope.hpp"

namespace velmor::commands::scope_target {

// The values --scope takes.
std::vector<std::string> scope_choices();

// The target of `scope` (personal with `local`); a scope that cannot be resolved ends the
// command with its message.
services::context_scope::ContextTarget resolve_target(cli::Context& ctx, std::string_view scope, bool local);

// A hosted write to the project scope needs the project's id: ends the command without one.
void require_project_id(cli::Context& ctx, const services::context_scope::ContextTarget& target);

}  // namespace velmor::commands::scope_target
