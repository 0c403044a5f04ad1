#pragma once
// The structural difference between two project states, as `state diff` prints it.
//
// A state is a mapping of categories (architecture, rules, ...) plus `metadata`. The
// comparison walks both mappings together and reports, by dot path
// ("architecture.api-server.description"):
//   "added"    paths only the new state has, with their new value;
//   "removed"  paths only the old state has, with their old value;
//   "changed"  paths both have with different values, as {"old": ..., "new": ...}.
// Mappings present on both sides are walked into; any other value (a list included) is
// compared whole. The top-level `metadata` member is bookkeeping of the sync (times, commit
// ids) and is left out, so two states that differ only there have no difference.
// Paths appear in walk order: the old state's keys first, then keys new in the new state.
// Members without entries are left out: equal states give an empty mapping.

#include "velmor/base/json.hpp"

namespace velmor::utils::state_diff {

using base::Json;

// Both arguments must be mappings (std::invalid_argument otherwise).
Json compute_state_diff(const Json& old_state, const Json& new_state);

}  // namespace velmor::utils::state_diff
