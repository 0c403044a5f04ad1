/*
 * Reads a repository's memories.json, capped at MAX_MEMORY_CACHE_BYTES, and returns its entries as
 * stored: the top-level array, or the first array found under "memories" then "items" of an
 * object. A file that is missing, unreadable, too large or not JSON gives an empty list.
 */
#include "velmor/repo/memory_cache.hpp"

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/paths.hpp"

namespace velmor::repo::memory_cache {

using velmor::base::Json;

namespace {

constexpr auto& log = velmor::base::log<"velmor_precommit.services.memory_service">;

}  // namespace

std::filesystem::path memory_cache_file(const std::filesystem::path& repo_root) {
  return velmor::paths::resolve(repo_root, "memories.json");
}

std::vector<Json> read_cache(const std::filesystem::path& repo_root) {
  const auto file = memory_cache_file(repo_root);
  auto text = velmor::base::read_file_capped(file, MAX_MEMORY_CACHE_BYTES);
  if (!text) return {};
  auto value = velmor::base::parse_json(*text);
  if (!value) {
    log().debug("memory cache is not JSON: {}", file.string());
    return {};
  }
  const Json* list = &*value;
  if (value->is_object()) {
    // An object holding both arrays yields the "memories" one.
    for (const char* member : {"memories", "items"}) {
      auto it = value->find(member);
      if (it != value->end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  // An object with neither array, or a scalar, ends here empty.
  if (!list->is_array()) return {};
  return std::vector<Json>(list->begin(), list->end());
}

}  // namespace velmor::repo::memory_cache
