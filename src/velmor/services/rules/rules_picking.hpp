#pragma once
// Which rules of a rules cache count, and when they apply: the picking guardrail evaluation,
// the hooks' answers and the MCP server's rules tool share.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::rules {

// The phases a rule's `appliesAt` names.
inline constexpr std::array<std::string_view, 3> PHASES = {"session_start", "pre_commit",
                                                           "pre_push"};

// A rule of the rules cache as guardrail evaluation would pick it: every rule mapping under
// `constraints` and `guardrails` (slug -> rule, or a list of rules) whose `ruleType` (default:
// the category's singular) is "constraint" or "guardrail" and whose status is absent,
// "active" or "accepted". `name` is the rule's name, else its slug. Points into the cache.
struct RuleRef {
  const base::Json* rule = nullptr;
  std::string name;
  std::string type;
};
std::vector<RuleRef> picked_rules(const base::Json& rules_cache);

// The picked rules as full records for guardrail evaluation (`name` and `ruleType` filled in).
base::Json rule_records(const std::vector<RuleRef>& rules);

// Those of `rules` whose `appliesAt` lists the phase.
std::vector<RuleRef> rules_for_phase(const std::vector<RuleRef>& rules, std::string_view phase);

// A rule's member under its JSON name or its snake-case name; null when it has neither.
const base::Json* rule_member(const base::Json& rule, std::string_view camel,
                              std::string_view snake);

}  // namespace velmor::services::rules
