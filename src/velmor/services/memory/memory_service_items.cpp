// Memory lists, keys, facets and the hosted save.

#include <algorithm>
#include <set>
#include <system_error>

#include "velmor/base/text.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/memory/memory_service.hpp"

namespace velmor::services::memory_service {

using velmor::base::Json;
namespace http_client = velmor::protocol::http_client;

namespace {

// Missing metadata or tags, or tags that are not an array, give an empty list. Null entries are
// skipped; other entries are kept as text_or_empty renders them.
std::vector<std::string> tags_of(const Json& memory) {
  std::vector<std::string> out;
  const Json* tags =
      velmor::base::find_member(velmor::base::object_member(memory, "metadata"), "tags");
  if (tags == nullptr || !tags->is_array()) return out;
  for (const Json& tag : *tags) {
    if (!tag.is_null()) out.push_back(velmor::base::text_or_empty(&tag));
  }
  return out;
}

// The needle must already be lowercased; only the haystack is folded here, so filter_memories
// lowercases the search once per call.
bool contains_folded(const std::string& haystack, const std::string& folded_needle) {
  return velmor::base::lower(haystack).find(folded_needle) != std::string::npos;
}

}  // namespace

std::string metadata_text(const Json& memory, std::string_view key) {
  return velmor::base::text_or_empty(
      velmor::base::find_member(velmor::base::object_member(memory, "metadata"), key));
}

std::string slugify_memory_key(std::string_view name) { return config::personal_context::slugify(name); }

// An explicit non-empty key wins. A memory with no key but the name "Build Cache" gets slugify's
// form of that name, the same key the personal store derives.
std::string memory_key(const Json& memory) {
  const std::string key = velmor::base::text_or_empty(velmor::base::find_member(memory, "key"));
  if (!key.empty()) return key;
  const std::string name = metadata_text(memory, "name");
  return name.empty() ? std::string() : slugify_memory_key(name);
}

MemoryLoad load_memories(const std::optional<std::filesystem::path>& repo_root,
                         const std::optional<std::string>& project_id, const std::optional<std::string>& api_key,
                         const std::string& api_url) {
  MemoryLoad out;
  // A cache hit returns without contacting the platform. Non-object entries are dropped, so a
  // cache holding only those counts as a miss.
  if (repo_root) {
    for (Json& entry : read_cache(*repo_root)) {
      if (entry.is_object()) out.items.push_back(std::move(entry));
    }
    if (!out.items.empty()) {
      out.source = "cache";
      return out;
    }
  }
  // Without both a project id and a key, the result is empty with no source, which callers read as
  // no project memories.
  if (!project_id || project_id->empty() || !api_key || api_key->empty()) return out;
  http_client::MemoryQuery query;
  query.status = "active";
  // Only active memories are requested; the platform's facets in the answer are not kept, because
  // callers compute their own.
  Json answer = http_client::fetch_scoped_memories_with_facets("project", Json(*project_id), *api_key, api_url, query);
  for (Json& entry : answer["memories"]) out.items.push_back(std::move(entry));
  out.source = "api";
  return out;
}

// The sets give sorted, distinct texts; empty texts are skipped, so a memory without a category
// adds nothing.
Json compute_facets(const std::vector<Json>& memories) {
  std::set<std::string> categories;
  std::set<std::string> tags;
  std::set<std::string> agents;
  for (const Json& memory : memories) {
    if (std::string c = metadata_text(memory, "category"); !c.empty()) categories.insert(c);
    for (std::string& tag : tags_of(memory)) {
      if (!tag.empty()) tags.insert(std::move(tag));
    }
    if (std::string a = metadata_text(memory, "source_agent"); !a.empty()) agents.insert(a);
  }
  Json facets = Json::object();
  facets["categories"] = std::vector<std::string>(categories.begin(), categories.end());
  facets["tags"] = std::vector<std::string>(tags.begin(), tags.end());
  facets["sourceAgents"] = std::vector<std::string>(agents.begin(), agents.end());
  return facets;
}

std::vector<Json> filter_memories(const std::vector<Json>& memories, const MemoryFilters& filters) {
  // Empty filter text counts as not given, so an empty category matches every memory.
  const auto given = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  const std::string needle = given(filters.search) ? velmor::base::lower(*filters.search) : std::string();
  std::vector<Json> out;
  for (const Json& memory : memories) {
    // A memory passes the search if its name, description or content contains the lowercased
    // needle: search "Cache" matches content "clear the cache".
    if (given(filters.search) && !contains_folded(metadata_text(memory, "name"), needle) &&
        !contains_folded(metadata_text(memory, "description"), needle) &&
        !contains_folded(velmor::base::text_or_empty(velmor::base::find_member(memory, "content")), needle)) {
      continue;
    }
    // Category, source agent and tag are compared exactly, case included.
    if (given(filters.category) && metadata_text(memory, "category") != *filters.category) continue;
    if (given(filters.source_agent) && metadata_text(memory, "source_agent") != *filters.source_agent) continue;
    if (given(filters.tag)) {
      const std::vector<std::string> tags = tags_of(memory);
      if (std::find(tags.begin(), tags.end(), *filters.tag) == tags.end()) continue;
    }
    out.push_back(memory);
  }
  return out;
}

// An empty key matches every memory: those with empty keys exactly, the rest by prefix.
std::pair<std::vector<Json>, std::string> resolve_key(const std::vector<Json>& memories, std::string_view key) {
  std::vector<Json> exact;
  std::vector<Json> prefix;
  std::vector<Json> inner;
  for (const Json& memory : memories) {
    const std::string k = memory_key(memory);
    // Each memory lands in at most one bucket: exact, else prefix, else inner substring.
    if (k == key) {
      exact.push_back(memory);
    } else if (k.rfind(key, 0) == 0) {
      prefix.push_back(memory);
    } else if (k.find(key) != std::string::npos) {
      inner.push_back(memory);
    }
  }
  // Exact matches win outright. Otherwise prefix matches are tried before inner ones, so for key
  // "db" a single "db-pool" is "fuzzy" even when "old-db" also contains it.
  if (!exact.empty()) return {std::move(exact), "exact"};
  for (std::vector<Json>* matches : {&prefix, &inner}) {
    if (matches->size() == 1) return {std::move(*matches), "fuzzy"};
    if (matches->size() > 1) return {std::move(*matches), "candidates"};
  }
  return {{}, "none"};
}

Json public_memory(const Json& memory, std::string_view default_scope, const Json& default_scope_id) {
  (void)default_scope;
  (void)default_scope_id;
  // A non-object input starts from an empty object.
  Json out = memory.is_object() ? memory : Json::object();
  // owningScope is copied to scope only when it is truthy and the memory has no scope member at
  // all, not even a null one.
  if (const Json* owner = velmor::base::find_member(out, "owningScope");
      owner != nullptr && velmor::base::truthy(*owner) && velmor::base::find_member(out, "scope") == nullptr) {
    out["scope"] = *owner;
  }
  out.erase("id");
  out.erase("owningScope");
  // The key is computed from the input memory, so one that has only a metadata name still gets its
  // derived key.
  out["key"] = memory_key(memory);
  return out;
}

Json save_memory(const Json& scope_id, std::string_view api_key, std::string_view api_url, const HostedMemory& memory) {
  Json payload = Json::object();
  // An empty or missing key is left out of the payload; description is sent only when present, and
  // force only when set.
  if (memory.key && !memory.key->empty()) payload["key"] = *memory.key;
  payload["content"] = memory.content;
  Json metadata = Json::object();
  metadata["name"] = memory.name;
  metadata["category"] = memory.category;
  if (memory.description) metadata["description"] = *memory.description;
  metadata["tags"] = memory.tags;
  metadata["source_tool"] = memory.source_tool;
  payload["metadata"] = std::move(metadata);
  if (memory.force) payload["force"] = true;
  return http_client::save_memory(memory.scope, scope_id, api_key, api_url, payload);
}

SavedMemory save_personal(const config::personal_context::MemoryInput& memory) {
  namespace pc = config::personal_context;
  namespace fs = std::filesystem;
  // A memory's key is its file's name, so the one file tells whether the key is taken, active
  // or archived alike; the store's writer refuses a taken key without replace, under its lock.
  const std::string candidate =
      memory.key && !memory.key->empty() ? *memory.key : slugify_memory_key(memory.name);
  std::error_code ec;
  // Whether the key existed is judged before the save, by the file's presence without following
  // links. A candidate with a name problem counts as new. So does a failed status check, since its
  // error status is unknown and exists() reports false for it.
  const bool existed = !pc::name_problem(candidate) &&
                       fs::exists(fs::symlink_status(pc::memory_dir() / (candidate + ".md"), ec));
  SavedMemory saved;
  // Both the reported key and the path use the key the store returns, not the candidate.
  saved.key = pc::save_personal_memory(memory);
  saved.path = pc::memory_dir() / (saved.key + ".md");
  saved.operation = existed ? "updated" : "created";
  // The reported memory is built from the input in the store's form rather than read back from the
  // file; a missing description or source agent goes through optional_json.
  Json metadata = Json::object();
  metadata["name"] = memory.name;
  metadata["category"] = memory.category;
  metadata["description"] = velmor::base::optional_json(memory.description);
  metadata["tags"] = memory.tags;
  metadata["source_agent"] = velmor::base::optional_json(memory.source_agent);
  metadata["source_tool"] = memory.source_tool;
  saved.memory = Json::object();
  saved.memory["key"] = saved.key;
  saved.memory["scope"] = "personal";
  saved.memory["status"] = "active";
  saved.memory["content"] = memory.content;
  saved.memory["metadata"] = std::move(metadata);
  return saved;
}

SavedMemory save_hosted(const Json& scope_id, std::string_view api_key, std::string_view api_url,
                        const HostedMemory& memory) {
  Json result = save_memory(scope_id, api_key, api_url, memory);
  SavedMemory saved;
  // A missing "memory" member leaves a null memory and an empty key.
  saved.memory = result["memory"];
  saved.key = velmor::base::text_or_empty(velmor::base::find_member(saved.memory, "key"));
  const Json* op = velmor::base::find_member(result, "operation");
  saved.operation = op != nullptr && !op->is_null() ? velmor::base::text_or_empty(op) : "updated";
  return saved;
}

}  // namespace velmor::services::memory_service
