#pragma once
// The repository's local memory cache, `memories.json` in the platform folder (the platform's;
// nothing here fetches it). Reads the local file only, never the network.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::repo::memory_cache {

// The cache file of a repository.
std::filesystem::path memory_cache_file(const std::filesystem::path& repo_root);
// The largest cache read.
inline constexpr std::uintmax_t MAX_MEMORY_CACHE_BYTES = 16 * 1024 * 1024;

// The cached memories of a repository, as stored: the array of the file, or the array
// under "memories" or "items" of an object. Empty when the file is missing, unreadable,
// too large or not such JSON.
std::vector<base::Json> read_cache(const std::filesystem::path& repo_root);

}  // namespace velmor::repo::memory_cache
