#pragma once
// The declarative caches of a repository (state and diagram) as the commands read them, and
// the one fetch that fills a missing one from the platform.
//
// Readers never touch the network and never throw for a missing or broken file: a file that
// is missing, not a regular file, unreadable, not UTF-8, not one YAML document or not a
// mapping reads as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::services::project_cache {

using base::Json;

// The two kinds the platform serves, each stored as "<kind>.yaml" in the cache folder.
inline constexpr std::string_view STATE_KIND = "velmorstate";
inline constexpr std::string_view DIAGRAM_KIND = "velmordiagram";

// One category of the cached state.
struct StateCategory {
  std::optional<Json> value;  // the category's value; nullopt when absent or null
  bool present = false;       // a usable state cache (a mapping) exists at all
};

StateCategory read_state_category(const std::filesystem::path& repo_root,
                                  std::string_view category);

// The cached diagram (velmordiagram.yaml), or nullopt when none is usable.
std::optional<Json> read_diagram(const std::filesystem::path& repo_root);

// Fetches one cache kind (GET <project>/cache/<kind>) and stores its `content` as
// "<kind>.yaml" in the cache folder. Sends nothing without a project id or an API key. The
// file is written (atomically) only when `content` is text holding a YAML mapping, and never
// through a symbolic link or into a folder that leads out of the repository. Returns true when
// written; every failure (network, status, answer, write) is false and logged at debug level.
// Throws only the command errors of resolving the API context (a non-https URL, a repository
// URL that would receive a foreign key).
bool hydrate_declarative_cache(const std::filesystem::path& repo_root, std::string_view kind);

// The same fetch with the project id and the API key and URL already resolved (sync resolves
// them once for both kinds). Sends nothing without a key.
bool hydrate_declarative_cache(const std::filesystem::path& repo_root, std::string_view kind,
                               const Json& project_id, std::string_view api_key,
                               std::string_view api_url);

// How one fetch ended, for a caller that tells the user why.
struct Hydration {
  bool stored = false;
  bool absent = false;  // the platform has none yet (404)
  std::string reason;   // why nothing was stored, one line without key
};
Hydration fetch_declarative_cache(const std::filesystem::path& repo_root, std::string_view kind,
                                  const Json& project_id, std::string_view api_key,
                                  std::string_view api_url);

// Where a repository stands with the platform: linked to a project, and with a usable key.
struct PlatformLink {
  bool linked = false;
  bool key_set = false;
  bool connected() const { return linked && key_set; }
};

// The link of `repo_root` (none: outside a repository, never linked), read without writing
// anything; what cannot be read counts as not there.
PlatformLink platform_link(const std::optional<std::filesystem::path>& repo_root);

// What fills the cache file `name` of .velmor/.platform/ (as plain text, with `backticks` around
// commands): `velmor state bootstrap` writes the state, the map and the rules, `velmor sync`
// refreshes the state and the diagram when connected; otherwise the steps still missing (sign
// in, link a project) come first. Files this velmor never fetches are said to be so.
std::string cache_fill_advice(std::string_view name, const PlatformLink& link);

}  // namespace velmor::services::project_cache
