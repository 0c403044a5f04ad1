/*
 * Builds skill listings from three sources: a repository's cache folder (Markdown files with YAML
 * front matter, or a cached JSON list), the platform when no cache exists, and the personal store.
 * Each source is reduced to a vector of JSON skills. list_automatic_skills merges personal and
 * project skills, and list_scope_skills reads a single scope. Both pass their result through
 * filtered, which applies the query's category, persona, slug and JSON-listing rules using
 * skill_personas, skill_slug and owning_scope. The listing's default scope and id are set before
 * filtering because wanted reads them when deciding on personal skills.
 */
#include "velmor/services/memory/skill_service.hpp"

#include <algorithm>
#include <system_error>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/memory/context_resolution.hpp"

namespace velmor::services::skill_service {

namespace fs = std::filesystem;
namespace pc = config::personal_context;
namespace http_client = protocol::http_client;
using base::truthy_member;

namespace {

// The platform answers a list, or an object holding it under "skills".
Json skills_list(Json result) {
  // An object without an array under "skills" yields an empty list. Any non-object is returned
  // unchanged and left for as_vector to judge.
  if (result.is_object()) {
    const Json* skills = base::find_member(result, "skills");
    return skills != nullptr && skills->is_array() ? *skills : Json::array();
  }
  return result;
}

std::vector<Json> as_vector(const Json& list) {
  // Anything that is not an array, such as a skills.json holding an object, gives no skills.
  if (!list.is_array()) return {};
  return std::vector<Json>(list.begin(), list.end());
}

// The project's skills: the repository's cache, else (connected) the platform's.
std::vector<Json> project_skills(context_scope::AutoScope& auto_scope, const SkillQuery& query) {
  // Without a repository root there is neither a cache nor a project to ask.
  if (!auto_scope.repo_root) return {};
  // A usable cache wins even for a connected project; the platform is asked only when
  // read_skills_from_cache gives nullopt.
  if (std::optional<Json> cached =
          read_skills_from_cache(paths::platform_dir(*auto_scope.repo_root))) {
    return as_vector(*cached);
  }
  if (auto_scope.project_id.is_null()) return {};
  // The API key and URL are resolved only here, after the cache missed and a project id exists, so
  // an unconnected repository never triggers that resolution.
  context_scope::resolve_auto_api(auto_scope);
  if (auto_scope.api_key.empty()) return {};
  return as_vector(
      skills_list(http_client::fetch_skills(auto_scope.project_id, auto_scope.api_key,
                                            auto_scope.api_url, query.category, query.persona)));
}

// A skill is kept only when every set filter matches. An empty category or persona text counts as
// no filter, but a slug filter compares even when it is empty.
bool wanted(const Json& skill, const SkillQuery& query, const SkillListing& listing) {
  if (!skill.is_object()) return false;
  const Json& metadata = base::object_member(skill, "metadata");
  if (query.category && !query.category->empty() &&
      base::text_or_empty(base::find_member(metadata, "category")) != *query.category)
    return false;
  if (query.persona && !query.persona->empty()) {
    const std::vector<std::string> personas = skill_personas(skill);
    if (std::find(personas.begin(), personas.end(), *query.persona) == personas.end()) return false;
  }
  // For the JSON listing of a linked repository (a project id is known), personal skills are
  // dropped. A skill that names no owner takes the listing's default scope, so it is dropped too
  // when that default is "personal".
  if (query.for_json && !listing.default_scope_id.is_null() &&
      owning_scope(skill, listing.default_scope) == "personal")
    return false;
  return !query.slug || skill_slug(skill) == *query.slug;
}

// Kept skills are moved into the listing in their incoming order.
SkillListing filtered(std::vector<Json> skills, const SkillQuery& query, SkillListing listing) {
  for (Json& skill : skills) {
    if (wanted(skill, query, listing)) listing.skills.push_back(std::move(skill));
  }
  return listing;
}

}  // namespace

// Example: "---\ncategory: x\n---\n body \n" gives {category: x} and "body". The opening marker
// must sit at offset 0, and the closing one is searched from offset 3.
std::pair<Json, std::string> parse_skill_md(std::string_view text) {
  const auto whole = [&] {
    return std::pair<Json, std::string>(Json::object(), std::string(text));
  };
  if (text.rfind("---", 0) != 0) return whole();
  const std::size_t second = text.find("---", 3);
  if (second == std::string_view::npos) return whole();
  base::YamlLoad load = base::load_yaml(text.substr(3, second - 3));
  if (!load.ok()) return whole();
  // A value base::truthy rejects, such as an empty front matter, becomes an empty mapping, so the
  // body is still split off.
  Json meta = base::truthy(load.value) ? std::move(load.value) : Json::object();
  // A front matter that is no mapping cannot say anything about the skill: the file is read as
  // having none.
  if (!meta.is_object()) return whole();
  return {std::move(meta), std::string(base::strip(text.substr(second + 3)))};
}

std::optional<Json> read_skills_from_cache(const fs::path& cache_dir) {
  std::error_code ec;
  const fs::path folder = cache_dir / "skills";
  if (fs::is_directory(folder, ec)) {
    std::vector<fs::path> files;
    // Iteration stops at the first error, keeping the files found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".md") files.push_back(it->path());
    }
    // Sorting by path gives an order independent of the directory listing.
    std::sort(files.begin(), files.end());
    Json out = Json::array();
    for (const fs::path& file : files) {
      base::FileRead read = base::read_regular_file(file, MAX_SKILL_BYTES);
      if (!read) continue;
      // Invalid UTF-8 is decoded lossily instead of dropping the file.
      auto [meta, body] = parse_skill_md(base::decode_utf8_lossy(read.data));
      Json skill = Json::object();
      // The file name without ".md" becomes the slug behind the "skill:" prefix, which skill_slug
      // strips again.
      skill["contextType"] = "skill:" + file.stem().string();
      skill["content"] = body;
      // The scope is looked up before meta is moved into the skill. It becomes the source that
      // owner_member falls back to.
      const Json* scope = base::find_member(meta, "scope");
      Json source = scope != nullptr ? *scope : Json();
      skill["metadata"] = std::move(meta);
      skill["enabled"] = true;
      skill["source"] = std::move(source);
      out.push_back(std::move(skill));
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  const fs::path list = cache_dir / "skills.json";
  if (!fs::exists(list, ec)) return std::nullopt;
  // skills.json is capped at the HTTP client's response limit, the same bound a platform answer
  // has.
  std::optional<std::string> text = base::read_file_capped(list, http_client::MAX_RESPONSE_BYTES);
  if (!text) return std::nullopt;
  return base::parse_json(*text);
}

// Example: {"contextType": "skill:review"} with no truthy slug gives "review". A contextType
// without the prefix is returned whole.
std::string skill_slug(const Json& raw) {
  if (const Json* own = truthy_member(raw, "slug")) return base::text_or_empty(own);
  const std::string context_type = base::text_or_empty(truthy_member(raw, "contextType"));
  return context_type.rfind("skill:", 0) == 0 ? context_type.substr(6) : context_type;
}

// owningScope wins over source, and a falsy value of either counts as absent.
const Json* owner_member(const Json& raw) {
  const Json* owner = truthy_member(raw, "owningScope");
  return owner != nullptr ? owner : truthy_member(raw, "source");
}

std::string owning_scope(const Json& raw, std::string_view default_scope) {
  const Json* owner = owner_member(raw);
  return owner != nullptr ? base::text_or_empty(owner) : std::string(default_scope);
}

std::vector<std::string> skill_personas(const Json& skill) {
  std::vector<std::string> out;
  const Json* list = base::find_member(base::object_member(skill, "metadata"), "personas");
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& value : *list) out.push_back(base::text_or_empty(&value));
  return out;
}

// auto_scope is taken by value because project_skills fills in its API fields.
SkillListing list_automatic_skills(context_scope::AutoScope auto_scope, const SkillQuery& query) {
  SkillListing listing;
  std::vector<Json> personal = pc::load_personal_skills(&listing.problems);
  std::vector<Json> project = project_skills(auto_scope, query);
  // Non-mapping entries are dropped before the default scope is chosen, so a list holding only
  // such entries leaves "personal" as the default.
  std::erase_if(project, [](const Json& skill) { return !skill.is_object(); });
  listing.default_scope = project.empty() ? "personal" : "project";
  listing.default_scope_id = auto_scope.project_id;
  // Filters apply after merge_skills, so they see the merged list.
  return filtered(context_resolution::merge_skills(personal, project), query, std::move(listing));
}

SkillListing list_scope_skills(const context_scope::ContextTarget& target,
                               const SkillQuery& query) {
  SkillListing listing;
  listing.default_scope = target.scope;
  listing.default_scope_id = target.scope_id;
  // The personal scope is read locally. Every other scope goes to the platform with the target's
  // key and URL.
  if (target.scope == "personal") {
    std::vector<Json> skills = pc::load_personal_skills(&listing.problems);
    return filtered(std::move(skills), query, std::move(listing));
  }
  const Json skills =
      skills_list(http_client::fetch_scoped_skills(target.scope, target.scope_id, target.api_key,
                                                   target.api_url, query.category, query.persona));
  return filtered(as_vector(skills), query, std::move(listing));
}

}  // namespace velmor::services::skill_service
