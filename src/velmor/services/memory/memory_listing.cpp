/*
 * Serves a listing request on one of two paths, after check_request has refused combinations that
 * cannot be served. The hosted path lets the platform filter and facet team, system, and archived
 * or owned project memories. The local path loads personal memories and project memories (cache,
 * else platform) and merges them, with personal entries winning. It computes facets on the merged
 * set, then filters and optionally narrows by key. A MemoryListing collects the items, a source
 * marker, skipped personal files and any project read failure, which goes into project_error
 * instead of being thrown.
 */
#include "velmor/services/memory/memory_listing.hpp"

#include <utility>

#include "velmor/protocol/http_client.hpp"
#include "velmor/services/memory/context_resolution.hpp"

namespace velmor::services::memory_listing {

namespace pc = config::personal_context;
namespace http_client = protocol::http_client;

namespace {

// A key that is present but empty counts as not signed in.
bool signed_in(const ListingScope& where) { return where.api_key && !where.api_key->empty(); }

// An archived listing or one without inheritance names its scope; a hosted scope needs a key.
void check_request(const ListingRequest& request) {
  const ListingScope& where = request.where;
  const std::string& scope = where.scope;
  if (scope == "auto" && request.status == "archived") {
    throw ListingError("--status archived requires an explicit --scope");
  }
  if (request.owned && scope != "auto" && scope != "project") {
    throw ListingError("--owned is only valid for project scope");
  }
  if ((scope == "team" || scope == "system") && !signed_in(where)) {
    throw ListingError("--scope " + scope + " requires a signed-in, user-scoped credential");
  }
  // A project listing needs either a repository, for its cache, or a configured project id.
  if (scope == "project" && !where.repo_root && where.scope_id.is_null()) {
    throw ListingError("--scope project requires a connected project");
  }
  if (scope == "project" && (request.status == "archived" || request.owned) &&
      (!signed_in(where) || where.scope_id.is_null())) {
    throw ListingError("owned or archived project memory requires a signed-in credential");
  }
}

// Team and system memories, and the project's own (archived or without inheritance), come from
// the platform already filtered, with its facets; the key goes along.
bool asks_the_platform(const ListingRequest& request) {
  const std::string& scope = request.where.scope;
  return scope == "team" || scope == "system" ||
         (scope == "project" && (request.status == "archived" || request.owned));
}

MemoryListing hosted_listing(const ListingRequest& request) {
  const ListingScope& where = request.where;
  const memory_service::MemoryFilters& filters = request.filters;
  http_client::MemoryQuery query{.category = filters.category,
                                 .source_agent = filters.source_agent,
                                 .tag = filters.tag,
                                 .key = request.key,
                                 .search = filters.search,
                                 .resolved = std::nullopt,
                                 .status = request.status};
  // Project listings from the platform ask for unresolved memories only; other hosted scopes send
  // no resolved filter.
  if (where.scope == "project") query.resolved = false;
  // Dereferencing api_key holds because check_request already required signed_in for every case
  // asks_the_platform accepts.
  Json answer = http_client::fetch_scoped_memories_with_facets(
      where.scope, where.scope_id, *where.api_key, where.api_url, query);
  MemoryListing out;
  for (Json& memory : answer["memories"]) out.memories.push_back(std::move(memory));
  out.facets = std::move(answer["facets"]);
  out.source = where.scope;
  return out;
}

std::vector<Json> personal_memories(const ListingRequest& request, pc::Problems& problems) {
  const std::string& scope = request.where.scope;
  // In the automatic scope, a JSON listing for a linked repository (project id set) leaves the
  // personal store out. Scopes other than auto and personal never get personal items.
  const bool linked_json = scope == "auto" && request.for_json && !request.where.scope_id.is_null();
  if ((scope != "auto" && scope != "personal") || linked_json) return {};
  return pc::load_personal_memories(request.status == "archived", &problems);
}

std::optional<std::string> project_id_text(const Json& id) {
  if (id.is_null()) return std::nullopt;
  // Integer ids go through json_key_text, so load_memories always receives text.
  return id.is_string() ? id.get<std::string>() : base::json_key_text(id);
}

// The repository's project memories (its cache, else the platform); `source` says which.
std::vector<Json> project_memories(const ListingRequest& request, MemoryListing& out) {
  const ListingScope& where = request.where;
  if ((where.scope != "auto" && where.scope != "project") ||
      (!where.repo_root && where.scope_id.is_null())) {
    return {};
  }
  try {
    memory_service::MemoryLoad load = memory_service::load_memories(
        where.repo_root, project_id_text(where.scope_id), where.api_key, where.api_url);
    out.source = std::move(load.source);
    return std::move(load.items);
  } catch (const http_client::PlatformError& e) {
    // The error is kept only when a project id is configured; either way the listing continues
    // without project items.
    if (!where.scope_id.is_null()) out.project_error = e.what();
    return {};
  }
}

void look_up_key(const std::string& key, MemoryListing& out) {
  auto [matches, kind] = memory_service::resolve_key(out.memories, key);
  out.memories = std::move(matches);
  out.key_match = std::move(kind);
}

}  // namespace

MemoryListing list_memories(const ListingRequest& request) {
  check_request(request);
  if (asks_the_platform(request)) return hosted_listing(request);

  MemoryListing out;
  const std::vector<Json> personal = personal_memories(request, out.problems);
  const std::vector<Json> project = project_memories(request, out);
  const std::vector<Json> items = context_resolution::merge_memories(personal, project);
  // "merged" only when both sides gave items. An explicit project scope with no project items
  // reads "project". Otherwise source is what project_memories stored (its load's marker, possibly
  // none) or, when that load did not run, the default "personal".
  if (!personal.empty() && !project.empty()) {
    out.source = "merged";
  } else if (request.where.scope == "project") {
    out.source =
        project.empty() ? std::optional<std::string>("project") : out.source.value_or("project");
  }
  // Facets are taken from the merged set before filtering, so the offered categories, tags and
  // agents do not shrink as filters are applied.
  out.facets = memory_service::compute_facets(items);
  out.memories = memory_service::filter_memories(items, request.filters);
  // Lookup runs on the filtered list and replaces it with the matches: for example, key "build"
  // against keys "build-cache" and "build-tools" keeps both as "candidates".
  if (request.key && !request.key->empty()) look_up_key(*request.key, out);
  return out;
}

std::optional<std::string> display_scope(const std::optional<std::string>& marker) {
  if (marker && (*marker == "cache" || *marker == "api" || *marker == "merged"))
    return std::string("project");
  return marker;
}

}  // namespace velmor::services::memory_listing
