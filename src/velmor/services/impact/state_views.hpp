#pragma once
// What the project cache says of single files: the cached map, rules and state read together,
// and for one file the elements it belongs to (with their facts and the map's methods and role
// for exactly that file) and the rules the map assigns to it. `state lookup`, `state context`
// and the MCP server's tools show these views; each renders them its own way.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/cache/project_cache.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::state_views {

using base::Json;

// What lookup, context and impact work on, read afresh from the three cache files.
struct MapCache {
  Json map_data;  // the map as read, a mapping
  impact::FileToElements file_to_elements;
  impact::FileToRules file_to_rules;  // empty without a non-empty rules mapping
  std::optional<Json> state_data;     // nullopt when the state file is missing or unusable
  bool has_rules = false;             // the rules file read as a mapping (an empty one too)
};

enum class MapStatus { ok, missing, unusable };

struct MapLoad {
  MapStatus status = MapStatus::missing;
  std::filesystem::path map_path;
  MapCache cache;  // when ok
};

// Reads the map (required), the rules and the state of `cache_dir`. A map that is missing, or
// cannot be read as a mapping (a list, a folder, a FIFO, bad YAML, too large), leaves the cache
// empty. With `map_only` (a caller that needs the file index alone) the rules and the state are
// neither read nor indexed.
MapLoad load_map_cache(const std::filesystem::path& cache_dir, bool map_only = false);

// A loaded cache kept between calls of a long-running reader (the MCP server): loaded again
// only when one of the three cache files changed (its inode, size or modification time).
class MapCacheMemo {
 public:
  const MapLoad& load(const std::filesystem::path& cache_dir);

 private:
  std::filesystem::path dir_;
  std::vector<std::string> stamps_;
  std::optional<MapLoad> loaded_;
};

// The two lines that say why the map could not be loaded and what fills it, for a repository
// that stands with the platform as `link` says.
std::string map_problem(const MapLoad& load, const project_cache::PlatformLink& link);

// One entry of the map under an element that names exactly this file.
struct MapEntry {
  std::vector<std::string> methods;
  std::string role;  // empty: none
  bool operator==(const MapEntry&) const = default;
};

struct ElementView {
  std::string dot_path;
  std::string name;                // the display name
  std::vector<std::string> facts;  // a list's items, or a mapping's "key: value" lines
  std::vector<MapEntry> entries;
};

struct FileView {
  std::string rel;                        // the path as the map writes it
  std::vector<ElementView> elements;      // sorted by dot path
  std::vector<impact::RuleRecord> rules;  // the file's own key only, sorted by slug
};

// Which parts a view fills in beyond the elements' dot paths and names.
struct ViewParts {
  bool facts = false;
  bool entries = false;
  bool rules = false;
};

// The view of the file `rel` (already in the map's form).
FileView file_view(const MapCache& cache, std::string rel, ViewParts parts);

// The impact of `files` (in the map's form) over a loaded cache, as impact_for_files gives it
// over the cache it reads.
impact::ImpactResult files_impact(const MapCache& cache, const std::vector<std::string>& files);

}  // namespace velmor::services::state_views
