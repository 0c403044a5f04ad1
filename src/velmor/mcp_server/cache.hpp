#pragma once
// The project cache as one load: the state, the map and the rules files of a repository's
// cache folder, read afresh on every call.

#include <filesystem>
#include <optional>

#include "velmor/base/json.hpp"

namespace velmor::mcp_server::cache {

using base::Json;

// The parsed cache files, each a mapping (empty for an empty file) or nullopt when the file
// is missing or cannot be read as a YAML mapping.
struct CacheTriple {
  std::optional<Json> state;  // velmorstate.yaml
  std::optional<Json> map;    // zozidazez.yaml
  std::optional<Json> rules;  // ruzizorezed.yaml
};

// Reads the three cache files of `repo_root`. Never throws for a missing or broken file.
CacheTriple load_cache(const std::filesystem::path& repo_root);

}  // namespace velmor::mcp_server::cache
