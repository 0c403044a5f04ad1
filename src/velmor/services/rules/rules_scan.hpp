#pragma once
// The rules of a rules cache that apply at a phase, read from the cache's text without parsing
// all of it: a session-start answer names only the first few of them and counts the rest, so
// only those few are built. The scan keeps to the block form caches are written in (top-level
// `constraints:` and `guardrails:` mappings of rules, each rule a block mapping of one-line
// scalars and lists of them); wherever the text leaves that form, or holds anything the scan
// cannot be sure the YAML reader takes the same way, it gives nullopt and the whole text must
// be parsed.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::rules_scan {

// The rule fields a phase's answer reads: whether a rule is picked and applies, and its line.
const std::vector<std::string_view>& phase_fields();

struct PhaseRules {
  // A rules cache ({"constraints": {slug: rule}, "guardrails": {...}}) holding the first
  // `shown` rules that are picked and apply at the phase, in the order the whole cache gives
  // them, each with the fields its line shows (and `appliesAt` naming the phase).
  base::Json cache;
  // How many more rules apply.
  std::size_t more = 0;
};

// The rules of the cache's text that are picked and apply at `phase`, as picked_rules and
// rules_for_phase give them over the whole cache; nullopt when the text alone does not settle
// it.
std::optional<PhaseRules> rules_at_phase(std::string_view cache_text, std::string_view phase,
                                         std::size_t shown);

}  // namespace velmor::services::rules_scan
