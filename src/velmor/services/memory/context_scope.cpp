/*
 * Turns a scope name into a ContextTarget by reading local configuration only: the repository
 * root, its configured project id and the API context. The automatic scope goes through AutoScope:
 * find_auto_scope runs first, then resolve_auto_api adds the key and URL, and connected() chooses
 * project or personal. Explicit scopes resolve no API context for the personal store. Other scopes
 * copy its key and URL, and take their scope id from configuration, from the given team or system
 * id, or leave it null.
 */
#include "velmor/services/memory/context_scope.hpp"

#include <algorithm>
#include <utility>

#include "velmor/repo/context.hpp"
#include "velmor/repo/local_config.hpp"

namespace velmor::services::context_scope {

namespace {

// The configured project id of a repository, as the configuration holds it (text or
// integer); null when there is none, it is empty or zero.
Json configured_project_id(const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root) return nullptr;
  const Json config = repo::load_local_config(*repo_root);
  const Json* id = base::find_member(config, "project_id");
  // A value of any other type, such as a boolean or a float, also gives null.
  if (id == nullptr || !base::truthy(*id) || !(id->is_string() || id->is_number_integer())) return nullptr;
  return *id;
}

}  // namespace

bool is_automatic(std::string_view scope, bool local) { return scope == "auto" && !local; }

AutoScope find_auto_scope() {
  AutoScope found;
  found.repo_root = repo::find_repo_root();
  found.project_id = configured_project_id(found.repo_root);
  return found;
}

void resolve_auto_api(AutoScope& auto_scope) {
  repo::ApiContext api = repo::resolve_api_context(auto_scope.repo_root);
  auto_scope.api_key = std::move(api.api_key);
  auto_scope.api_url = std::move(api.api_url);
}

ContextTarget resolve_context_target(std::string_view scope, bool local, std::optional<std::int64_t> team_id,
                                     std::optional<std::int64_t> system_id) {
  // The name is checked before anything is read, so an unknown scope throws ScopeError even when
  // local is set.
  if (std::find(CONTEXT_SCOPES.begin(), CONTEXT_SCOPES.end(), scope) == CONTEXT_SCOPES.end()) {
    throw ScopeError("unknown scope '" + std::string(scope) + "'");
  }
  ContextTarget target;
  if (is_automatic(scope, local)) {
    AutoScope auto_scope = find_auto_scope();
    resolve_auto_api(auto_scope);
    target.repo_root = std::move(auto_scope.repo_root);
    target.api_url = std::move(auto_scope.api_url);
    if (auto_scope.connected()) {
      target.scope = "project";
      target.scope_id = std::move(auto_scope.project_id);
      target.api_key = std::move(auto_scope.api_key);
    } else {
      target.scope = "personal";
      // Set only when a project id is configured but no key resolved; an unlinked repository falls
      // back without the flag.
      target.fell_back_to_local = !auto_scope.project_id.is_null();
    }
    return target;
  }
  target.repo_root = repo::find_repo_root();
  // The personal store sends nothing anywhere: no key or URL is resolved (nor checked) for it.
  if (local || scope == "personal") {
    target.scope = "personal";
    return target;
  }
  const repo::ApiContext api = repo::resolve_api_context(target.repo_root);
  target.api_url = api.api_url;
  target.scope = std::string(scope);
  target.api_key = api.api_key;
  // For team or system without a given id, scope_id stays null.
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
