#pragma once
// The `state` command group: read-only views of the project state, map and rules that a sync
// or a bootstrap stored in the repository's cache folder (`show`, `lookup`, `context`), and
// the architectural impact of a change (`impact`, also live while files change).

#include <filesystem>
#include <optional>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/impact/impact.hpp"
#include "velmor/services/impact/state_views.hpp"

namespace velmor::commands::state_verbs {

using base::Json;

// The cache files the group reads, directly in the cache folder.
inline constexpr const char* MAP_FILE = services::cache_reader::MAP_FILE;
inline constexpr const char* RULES_FILE = services::cache_reader::RULES_FILE;
inline constexpr const char* STATE_FILE = services::cache_reader::STATE_FILE;
inline constexpr const char* SYSTEM_CONTEXT_FILE = "system-context.md";
inline constexpr const char* SYSTEM_MAPPINGS_FILE = "system-mappings.yaml";

// What lookup, context and impact work on, read afresh from the three cache files.
using MapCache = services::state_views::MapCache;

// Reads the map (required), the rules and the state of `cache_dir`. A missing map, or one
// that cannot be read as a mapping (a list, a folder, a FIFO, bad YAML, too large), prints its
// two-line message on standard error and ends the command with exit status 1. With
// `map_only` (a caller that needs the file index alone, such as a hook) the rules and the
// state are neither read nor indexed.
MapCache load_map_or_exit(const std::filesystem::path& cache_dir, bool map_only = false);

// Declares the group, registered on the root group as "state".
cli::Command state();

}  // namespace velmor::commands::state_verbs
