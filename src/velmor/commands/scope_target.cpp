#include "velmor/commands/scope_target.hpp"

namespace velmor::commands::scope_target {

namespace context_scope = services::context_scope;

std::vector<std::string> scope_choices() {
  return {context_scope::CONTEXT_SCOPES.begin(), context_scope::CONTEXT_SCOPES.end()};
}

context_scope::ContextTarget resolve_target(cli::Context& ctx, std::string_view scope, bool local) {
  // An unknown scope throws ScopeError, which the command line answers as a usage error.
  return context_scope::resolve_context_target(scope, local, ctx.integer("team_id"),
                                               ctx.integer("system_id"));
}

void require_project_id(cli::Context& ctx, const context_scope::ContextTarget& target) {
  if (target.scope == "project" && target.scope_id.is_null()) ctx.fail("--scope project requires a connected project");
}

}  // namespace velmor::commands::scope_target
