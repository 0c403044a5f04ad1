#include "velmor/utils/state_diff.hpp"

#include <stdexcept>
#include <string>

namespace velmor::utils::state_diff {

namespace {

struct Sections {
  base::JsonObjectBuilder added;
  base::JsonObjectBuilder removed;
  base::JsonObjectBuilder changed;
  bool any_added = false;
  bool any_removed = false;
  bool any_changed = false;
};

std::string join_path(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

void walk(const Json& old_map, const Json& new_map, const std::string& prefix, bool top, Sections& out) {
  for (const auto& [key, old_value] : old_map.items()) {
    if (top && key == "metadata") continue;
    const std::string path = join_path(prefix, key);
    const auto found = new_map.find(key);
    if (found == new_map.end()) {
      out.removed.add(path, old_value);
      out.any_removed = true;
    } else if (old_value.is_object() && found->is_object()) {
      walk(old_value, *found, path, false, out);
    } else if (old_value != *found) {
      Json pair = Json::object();
      pair["old"] = old_value;
      pair["new"] = *found;
      out.changed.add(path, std::move(pair));
      out.any_changed = true;
    }
  }
  for (const auto& [key, new_value] : new_map.items()) {
    if (top && key == "metadata") continue;
    if (old_map.contains(key)) continue;
    out.added.add(join_path(prefix, key), new_value);
    out.any_added = true;
  }
}

}  // namespace

Json compute_state_diff(const Json& old_state, const Json& new_state) {
  if (!old_state.is_object() || !new_state.is_object()) {
    throw std::invalid_argument("compute_state_diff: both states must be mappings");
  }
  Sections sections;
  walk(old_state, new_state, "", true, sections);
  Json result = Json::object();
  if (sections.any_added) result["added"] = sections.added.take();
  if (sections.any_removed) result["removed"] = sections.removed.take();
  if (sections.any_changed) result["changed"] = sections.changed.take();
  return result;
}

}  // namespace velmor::utils::state_diff
