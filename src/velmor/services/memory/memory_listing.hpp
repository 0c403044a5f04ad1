#pragma once
// The memories `memory show` lists: read from the personal store, the repository's project
// (its cache, else the platform) or a hosted scope, merged, faceted, filtered and looked up by
// key. Prints nothing: the caller renders the listing and its notes.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/services/memory/memory_service.hpp"

namespace velmor::services::memory_listing {

using base::Json;

// Where a listing reads: "auto" (the personal store merged with the repository's project),
// "personal", "project", "team" or "system", with what it takes to reach it.
struct ListingScope {
  std::string scope;
  Json scope_id = nullptr;  // the project id (also for "auto"), the team or system id, or null
  std::optional<std::filesystem::path> repo_root;
  std::optional<std::string> api_key;
  std::string api_url;
};

struct ListingRequest {
  ListingScope where;
  std::string status = "active";  // or "archived"
  bool owned = false;             // project memories without inheritance
  // The JSON listing of a linked repository in the automatic scope leaves the personal store out.
  bool for_json = false;
  std::optional<std::string> key;  // looked up here, or sent along to a hosted scope
  memory_service::MemoryFilters filters;
};

struct MemoryListing {
  std::vector<Json> memories;
  Json facets = Json::object();  // computed here, or as a hosted scope answered
  // "personal", "cache", "api", "merged", "project", the hosted scope, or none.
  std::optional<std::string> source = "personal";
  std::string key_match;      // resolve_key's kind; empty when no key was looked up here
  std::string project_error;  // why the project's memories could not be read; empty when they were
  config::personal_context::Problems problems;  // personal store files skipped
};

// A request that cannot be served as asked (a usage error to the caller), said before anything
// is read.
class ListingError : public base::Failure {
 public:
  explicit ListingError(const std::string& text) : base::Failure(text, Kind::usage) {}
};

// A hosted scope's failure throws protocol::http_client::PlatformError; a failure to read the
// project's memories in the automatic or project scope is reported in project_error instead.
MemoryListing list_memories(const ListingRequest& request);

// The most memories an index shows.
inline constexpr std::size_t BROWSE_CAP = 50;

// The public scope label of a source marker: "cache", "api" and "merged" are "project", any
// other marker itself.
std::optional<std::string> display_scope(const std::optional<std::string>& marker);

}  // namespace velmor::services::memory_listing
