/*
 * Builds the merged memory and skill lists by running one generic merge with a different identity
 * function for each kind: memory_key for memories, and the slug or stripped context type for
 * skills. The merge copies the personal list whole, then appends each project item whose identity
 * is empty or not held by any personal item.
 */
#include "velmor/services/memory/context_resolution.hpp"

#include <set>
#include <string>

#include "velmor/services/memory/memory_service.hpp"

namespace velmor::services::context_resolution {

using base::Json;

namespace {

// A non-empty string slug wins. Otherwise a leading "skill:" is cut from contextType, so
// {"contextType":"skill:lint"} yields "lint". A skill with neither gives "".
std::string skill_identity(const Json& skill) {
  const Json* slug = base::find_member(skill, "slug");
  if (slug != nullptr && slug->is_string() && !slug->get_ref<const std::string&>().empty()) {
    return slug->get<std::string>();
  }
  const Json* type = base::find_member(skill, "contextType");
  std::string text = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
  if (text.rfind("skill:", 0) == 0) text.erase(0, 6);
  return text;
}

template <class Identity>
std::vector<Json> merge(const std::vector<Json>& personal, const std::vector<Json>& project, Identity identity) {
  std::vector<Json> out = personal;
  std::set<std::string> seen;
  for (const Json& item : personal) seen.insert(identity(item));
  for (const Json& item : project) {
    const std::string id = identity(item);
    // An empty identity never counts as taken, so project items without one are always appended.
    // Duplicates within the personal list are kept, since only project items are checked.
    if (!id.empty() && seen.count(id) != 0) continue;
    out.push_back(item);
  }
  return out;
}

}  // namespace

std::vector<Json> merge_memories(const std::vector<Json>& personal, const std::vector<Json>& project) {
  return merge(personal, project, [](const Json& m) { return memory_service::memory_key(m); });
}

std::vector<Json> merge_skills(const std::vector<Json>& personal, const std::vector<Json>& project) {
  return merge(personal, project, skill_identity);
}

}  // namespace velmor::services::context_resolution
