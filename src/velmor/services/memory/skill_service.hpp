#pragma once
// Skills: the reader of a repository's skill cache, a skill's slug and owner,
// and the listing `skills show` prints (the personal store, the repository's project or a
// hosted scope, merged and filtered). Prints nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/services/memory/context_scope.hpp"

namespace velmor::services::skill_service {

using base::Json;

// The largest skill text read: a cached skill file or the source of `skills add`.
inline constexpr std::uintmax_t MAX_SKILL_BYTES = 4 * 1024 * 1024;

// (front matter, body) of a cached skill file: a text starting with "---" is cut at the first
// two "---" into front matter and body (trimmed). A text without that, a front matter that is
// not YAML or not a mapping, gives an empty mapping and the whole text.
std::pair<Json, std::string> parse_skill_md(std::string_view text);

// The cached skills of a repository's platform folder: the `skills/*.md` files (sorted by name;
// none gives nullopt), else the value of `skills.json`; nullopt without either, or when the
// JSON file is unusable. Files that are not regular, too large or unreadable are skipped.
std::optional<Json> read_skills_from_cache(const std::filesystem::path& cache_dir);

// A skill's slug: its "slug", else its "contextType" without the "skill:" prefix.
std::string skill_slug(const Json& raw);
// The scope owning a skill: its "owningScope", else its "source", else the default; nullptr
// from owner_member when the skill names neither.
const Json* owner_member(const Json& raw);
std::string owning_scope(const Json& raw, std::string_view default_scope);

// The texts of a skill's metadata "personas" list; empty when there is none.
std::vector<std::string> skill_personas(const Json& skill);

struct SkillQuery {
  std::optional<std::string> slug;
  std::optional<std::string> category;
  std::optional<std::string> persona;
  // The JSON listing of a linked repository leaves the personal skills out.
  bool for_json = false;
};

struct SkillListing {
  std::vector<Json> skills;   // mappings, in order
  std::string default_scope;  // the scope of a skill that names none
  Json default_scope_id = nullptr;
  config::personal_context::Problems problems;  // personal store files skipped
};

// The automatic scope: the personal skills merged with the project skills of the repository
// `auto_scope` names: its cache, else the platform's when the project is connected (the key is
// resolved only then).
SkillListing list_automatic_skills(context_scope::AutoScope auto_scope, const SkillQuery& query);
// The personal store or a hosted scope. A platform failure throws
// protocol::http_client::PlatformError.
SkillListing list_scope_skills(const context_scope::ContextTarget& target, const SkillQuery& query);

}  // namespace velmor::services::skill_service
