/*
 * Loads the project cache's map, rules and state files into one MapCache and builds per-file views
 * and impact results from it. load_map_cache reads the map first and stops with an empty cache
 * when it is not a usable mapping. MapCacheMemo keeps one load and reloads only when the folder or
 * any of the three files' stat stamps changes. file_view and files_impact only read a loaded
 * cache, and map_problem turns a failed load into error text with advice.
 */
#include "velmor/services/impact/state_views.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "velmor/base/yaml.hpp"
#include "velmor/services/cache/cache_reader.hpp"

namespace velmor::services::state_views {

namespace fs = std::filesystem;
namespace cache_files = services::cache_reader;
using base::find_member;

MapLoad load_map_cache(const fs::path& cache_dir, bool map_only) {
  MapLoad load;
  load.map_path = cache_dir / cache_files::MAP_FILE;
  std::optional<Json> map = cache_files::load_cache_mapping(load.map_path);
  // A map that exists but cannot be read as a mapping is reported as unusable; one that is not
  // there at all is missing.
  if (!map) {
    load.status =
        cache_files::cache_file_present(load.map_path) ? MapStatus::unusable : MapStatus::missing;
    return load;
  }
  MapCache& cache = load.cache;
  std::optional<Json> rules;
  if (!map_only) {
    rules = cache_files::load_cache_mapping(cache_dir / cache_files::RULES_FILE);
    // has_rules is true even for an empty rules mapping, while the rules index below is built only
    // from a non-empty one.
    cache.has_rules = rules.has_value();
    cache.state_data = cache_files::load_cache_mapping(cache_dir / cache_files::STATE_FILE);
  }
  // The element index must exist first, because the rules index is built from it.
  cache.file_to_elements = impact::build_file_to_elements(*map);
  if (rules && !rules->empty())
    cache.file_to_rules = impact::build_file_to_rules(*rules, cache.file_to_elements);
  cache.map_data = std::move(*map);
  load.status = MapStatus::ok;
  return load;
}

namespace {

// What tells a cache file's version apart: its inode, size and modification time ("-" when it
// is not there).
std::string stamp_of(const fs::path& file) {
  // The stamp joins device, inode, size, and the modification and status-change times with
  // nanoseconds, so a rewrite within the same second can still change it.
  struct stat st {};
  // A missing file still gets a stamp, so a cache file that appears or disappears also forces a
  // reload.
  if (::stat(file.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

const MapLoad& MapCacheMemo::load(const fs::path& cache_dir) {
  std::vector<std::string> stamps;
  for (const char* name : {cache_files::MAP_FILE, cache_files::RULES_FILE, cache_files::STATE_FILE})
    stamps.push_back(stamp_of(cache_dir / name));
  // Reloads on the first call, for a different folder, or when any stamp differs. Otherwise the
  // same object is returned, and the reference stays valid until the next reload.
  if (!loaded_ || cache_dir != dir_ || stamps != stamps_) {
    loaded_.reset();  // the old cache goes before the new one is read
    loaded_ = load_map_cache(cache_dir);
    dir_ = cache_dir;
    stamps_ = std::move(stamps);
  }
  return *loaded_;
}

std::string map_problem(const MapLoad& load, const project_cache::PlatformLink& link) {
  const std::string path = load.map_path.string();
  const std::string advice =
      project_cache::cache_fill_advice(load.map_path.filename().string(), link);
  // Only the unusable status gets the corrupt-file text; every other status is reported as not
  // found.
  if (load.status == MapStatus::unusable) {
    return "Error: the project map " + path + " is corrupt or unparseable.\n" + advice;
  }
  return "Error: no project map cached (" + path + " not found).\n" + advice;
}

namespace {

std::vector<std::string> fact_lines(const Json* state, const std::string& dot_path) {
  std::vector<std::string> lines;
  // Gives no lines when there is no state, no object at the dot path, or no facts. A facts value
  // that is neither a list nor a mapping also gives none.
  if (state == nullptr || state->empty()) return lines;
  const Json* entry = impact::resolve_dot_path(*state, dot_path);
  if (entry == nullptr || !entry->is_object()) return lines;
  const Json* facts = find_member(*entry, "facts");
  if (facts == nullptr) return lines;
  if (facts->is_array()) {
    for (const Json& fact : *facts) lines.push_back(base::yaml_text_form(fact));
  } else if (facts->is_object()) {
    for (const auto& [key, value] : facts->items())
      lines.push_back(key + ": " + base::yaml_text_form(value));
  }
  return lines;
}

// The map's entries under `dot_path` whose `file` is exactly `rel`.
std::vector<MapEntry> entries_for(const Json& map_data, const std::string& dot_path,
                                  const std::string& rel) {
  std::vector<MapEntry> out;
  // Unlike fact_lines, the dot path is used here as a single member name of the map rather than
  // resolved through nesting.
  const Json* entries = find_member(map_data, dot_path);
  if (entries == nullptr || !entries->is_array()) return out;
  for (const Json& entry : *entries) {
    const Json* file = find_member(entry, "file");
    if (file == nullptr || !file->is_string() || file->get_ref<const std::string&>() != rel)
      continue;
    MapEntry found;
    if (const Json* methods = find_member(entry, "methods");
        methods != nullptr && methods->is_array()) {
      for (const Json& name : *methods) found.methods.push_back(base::yaml_text_form(name));
    }
    const Json* role = find_member(entry, "role");
    // A role that is absent or null leaves the role empty.
    if (role != nullptr && !role->is_null()) found.role = base::yaml_text_form(*role);
    out.push_back(std::move(found));
  }
  return out;
}

}  // namespace

FileView file_view(const MapCache& cache, std::string rel, ViewParts parts) {
  FileView view;
  std::vector<std::string> dot_paths = impact::lookup_elements(rel, cache.file_to_elements);
  // Sorting here gives the FileView its dot-path order.
  std::sort(dot_paths.begin(), dot_paths.end());
  // Without state, fact_lines returns nothing for every element.
  const Json* state = cache.state_data ? &*cache.state_data : nullptr;
  for (std::string& dot_path : dot_paths) {
    ElementView element;
    element.name = impact::get_element_display_name(dot_path, state);
    if (parts.facts) element.facts = fact_lines(state, dot_path);
    if (parts.entries) element.entries = entries_for(cache.map_data, dot_path, rel);
    element.dot_path = std::move(dot_path);
    view.elements.push_back(std::move(element));
  }
  // A file with no mapped element gets no rules, even when the rules index lists it.
  if (parts.rules && !view.elements.empty()) {
    if (const auto* rules = cache.file_to_rules.find(rel)) {
      view.rules = *rules;
      // A stable sort keeps the index's order among rules that share a slug.
      std::stable_sort(view.rules.begin(), view.rules.end(),
                       [](const auto& a, const auto& b) { return a.slug < b.slug; });
    }
  }
  view.rel = std::move(rel);
  return view;
}

impact::ImpactResult files_impact(const MapCache& cache, const std::vector<std::string>& files) {
  impact::ImpactResult result;
  // No files, or a falsy map, gives an empty result with has_map left false.
  if (files.empty() || !base::truthy(cache.map_data)) return result;
  impact::PlanImpact found =
      impact::analyze_plan_impact(files, cache.file_to_elements, cache.file_to_rules);
  result.affected_elements = std::move(found.touched);
  result.applicable_rules = std::move(found.triggered_rules);
  result.unmapped_files.assign(found.unmapped.begin(), found.unmapped.end());  // sorted
  result.has_map = true;
  return result;
}

}  // namespace velmor::services::state_views
