#pragma once
// The memory service: the repository's local memory cache (the platform's, read only here) as
// `memories.json` in the platform folder, and the work on memory lists (keys, facets, filters,
// the public form) with the hosted save.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/repo/memory_cache.hpp"

namespace velmor::services::memory_service {

// The repository's memory cache, read below the services (the tool tally reads it too).
using repo::memory_cache::MAX_MEMORY_CACHE_BYTES;
using repo::memory_cache::memory_cache_file;
using repo::memory_cache::read_cache;

// ---- memory lists, keys and the hosted save (memory_service_items.cpp) ------------------------
//
// A memory is a mapping: key, content, scope?, status?, metadata {name, description, category,
// tags, source_agent, source_tool}; hosted ones may carry id, owningScope, scopeId and more.

inline constexpr std::array<std::string_view, 7> VALID_MEMORY_CATEGORIES = {
    "project", "convention", "decision", "gotcha", "workflow", "preference", "reference"};

// A member of the memory's metadata as text: "" when the metadata or the member is missing or null.
std::string metadata_text(const velmor::base::Json& memory, std::string_view key);

// The memory's key: its "key" text, else the slug of its metadata name, else "".
std::string memory_key(const velmor::base::Json& memory);
// The key a name gets (the personal store derives the same).
std::string slugify_memory_key(std::string_view name);

// The project memories: the repository's cache first ("cache"); on a miss, with a project id
// and a key, the platform's active project memories ("api"). Without either, none and no
// source. A platform failure throws protocol::http_client::PlatformError.
struct MemoryLoad {
  std::vector<velmor::base::Json> items;
  std::optional<std::string> source;
};
MemoryLoad load_memories(const std::optional<std::filesystem::path>& repo_root,
                         const std::optional<std::string>& project_id, const std::optional<std::string>& api_key,
                         const std::string& api_url);

// {"categories", "tags", "sourceAgents"}: the distinct texts of the list, sorted.
velmor::base::Json compute_facets(const std::vector<velmor::base::Json>& memories);

// The memories passing every given filter: `search` a case-insensitive substring of name,
// description or content; category, source agent and tag exact.
struct MemoryFilters {
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::string> source_agent;
  std::optional<std::string> tag;
};
std::vector<velmor::base::Json> filter_memories(const std::vector<velmor::base::Json>& memories,
                                                const MemoryFilters& filters);

// The memories a key names and how: "exact" (every memory of that key), "fuzzy" (exactly one
// memory whose key starts with, else contains, the key), "candidates" (several of those), or
// "none" (an empty list).
std::pair<std::vector<velmor::base::Json>, std::string> resolve_key(const std::vector<velmor::base::Json>& memories,
                                                                    std::string_view key);

// The public form: a copy without "id" and "owningScope" (a hosted "owningScope" becomes
// "scope" when the memory names none), with "key" set to memory_key().
velmor::base::Json public_memory(const velmor::base::Json& memory, std::string_view default_scope,
                                 const velmor::base::Json& default_scope_id);

// Saves a memory to a hosted scope: POST S/memories with {key?, content, metadata {name,
// category, description?, tags, source_tool}, force?}. Returns the platform's answer (its
// "memory" holds "key"). PlatformRejected (a value error) for a refused memory, PlatformError
// for a network or HTTP failure.
struct HostedMemory : config::personal_context::MemoryFields {
  std::optional<std::filesystem::path> repo_root;
  std::string scope;
  bool force = false;
};
velmor::base::Json save_memory(const velmor::base::Json& scope_id, std::string_view api_key,
                               std::string_view api_url, const HostedMemory& memory);

// A saved memory as `memory add` reports it.
struct SavedMemory {
  std::string key;
  std::string operation;      // "created" or "updated", or the platform's word
  velmor::base::Json memory;  // as stored: the platform's answer, or the personal store's form
  std::optional<std::filesystem::path> path;  // the personal store's file
};
// Saves to the personal store; a taken key (active or archived) is refused unless `replace`.
// Throws config::personal_context::PersonalContextError.
SavedMemory save_personal(const config::personal_context::MemoryInput& memory);
// save_memory, read: the answer's "memory", its key, and the operation ("updated" when the
// platform names none).
SavedMemory save_hosted(const velmor::base::Json& scope_id, std::string_view api_key,
                        std::string_view api_url, const HostedMemory& memory);

}  // namespace velmor::services::memory_service
