#pragma once
// Where a memory or skill command works: the personal store, or a hosted project, team or
// system scope with the credentials to reach it.
//
//   "auto"      the project when the repository is linked and a key resolves; else personal
//               (fell_back_to_local when the repository is linked but no key resolves); the
//               listings keep it as the merge of both (see AutoScope)
//   "personal"  the store on this machine (also for `local`)
//   "project"   the repository's linked project (its id may be absent; callers check)
//   "team"      the team id given, else the signed-in user's personal team (id null: "me")
//   "system"    the system id given, else null
// Resolution reads configuration only; it never calls the platform.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"

namespace velmor::services::context_scope {

using base::Json;

inline constexpr std::array<std::string_view, 5> CONTEXT_SCOPES = {"auto", "personal", "project", "team", "system"};

struct ContextTarget {
  std::string scope;        // "personal", "project", "team" or "system"
  Json scope_id = nullptr;  // the project id as configured, the team or system id, or null
  std::string api_key;      // empty when none resolves
  std::string api_url;
  std::optional<std::filesystem::path> repo_root;
  bool fell_back_to_local = false;
};

// A scope this module does not know (a usage error to the caller).
class ScopeError : public base::Failure {
 public:
  explicit ScopeError(const std::string& text) : base::Failure(text, Kind::usage) {}
};

// The automatic scope: "auto" unless `local` asks for the personal store.
bool is_automatic(std::string_view scope, bool local);

// What the automatic scope stands on: the repository, its linked project and the key. A write
// goes to the project when connected (linked, with a key), else to the personal store; a read
// merges the repository's project items (its cache, else the platform's when connected) into
// the personal ones.
struct AutoScope {
  std::optional<std::filesystem::path> repo_root;
  Json project_id = nullptr;  // the linked project as configured (text or integer), or null
  std::string api_key;        // empty when none resolves, or before resolve_auto_api
  std::string api_url;
  bool connected() const { return !project_id.is_null() && !api_key.empty(); }
};

// The repository and its linked project; reads configuration only.
AutoScope find_auto_scope();
// Adds the key and URL; an unusable API URL stops the command as resolve_api_context does.
void resolve_auto_api(AutoScope& auto_scope);

// Outside the personal store, the API URL check of the API context (not https, an untrusted
// repository URL) stops the command as resolve_api_context does.
ContextTarget resolve_context_target(std::string_view scope, bool local = false,
                                     std::optional<std::int64_t> team_id = std::nullopt,
                                     std::optional<std::int64_t> system_id = std::nullopt);

}  // namespace velmor::services::context_scope
