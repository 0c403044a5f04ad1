#pragma once
// The merge of personal and project items that `memory show` and `skills show` print in their
// automatic mode: the personal items first, in their order, then the project items that do not
// share a key (memories) or slug (skills) with a personal one. A personal item is the user's own
// copy on this machine, so it wins over the project's item of the same key.

#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::context_resolution {

std::vector<base::Json> merge_memories(const std::vector<base::Json>& personal, const std::vector<base::Json>& project);
std::vector<base::Json> merge_skills(const std::vector<base::Json>& personal, const std::vector<base::Json>& project);

}  // namespace velmor::services::context_resolution
