#include "velmor/services/context_scope.hpp"

#include <algorithm>

#include "velmor/repo/context.hpp"
#include "velmor/repo/local_config.hpp"

namespace velmor::services::context_scope {

Json configured_project_id(const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root) return nullptr;
  const Json config = repo::load_local_config(*repo_root);
  const Json* id = base::find_member(config, "project_id");
  if (id == nullptr || !base::truthy(*id) || !(id->is_string() || id->is_number_integer())) return nullptr;
  return *id;
}

ContextTarget resolve_context_target(std::string_view scope, bool local, std::optional<std::int64_t> team_id,
                                     std::optional<std::int64_t> system_id) {
  if (std::find(CONTEXT_SCOPES.begin(), CONTEXT_SCOPES.end(), scope) == CONTEXT_SCOPES.end()) {
    throw ScopeError("unknown scope '" + std::string(scope) + "'");
  }
  ContextTarget target;
  target.repo_root = repo::find_repo_root();
  // The personal store sends nothing anywhere: no key or URL is resolved (nor checked) for it.
  if (local || scope == "personal") {
    target.scope = "personal";
    return target;
  }
  const repo::ApiContext api = repo::resolve_api_context(target.repo_root);
  target.api_url = api.api_url;
  if (scope == "auto") {
    const Json project_id = configured_project_id(target.repo_root);
    if (!project_id.is_null() && !api.api_key.empty()) {
      target.scope = "project";
      target.scope_id = project_id;
      target.api_key = api.api_key;
    } else {
      target.scope = "personal";
      target.fell_back_to_local = !project_id.is_null();
    }
    return target;
  }
  target.scope = std::string(scope);
  target.api_key = api.api_key;
  if (scope == "project") {
    target.scope_id = configured_project_id(target.repo_root);
  } else if (scope == "team" && team_id) {
    target.scope_id = *team_id;
  } else if (scope == "system" && system_id) {
    target.scope_id = *system_id;
  }
  return target;
}

}  // namespace velmor::services::context_scope
