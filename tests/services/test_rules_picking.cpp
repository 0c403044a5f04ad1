// Which rules of a rules cache count, and at which phase they apply.

#include "velmor/services/rules/rules_picking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/rules_fixture.hpp"

namespace velmor::services::rules {
namespace {

using base::Json;

// Only the constraints and guardrails categories are read; within them a missing or accepted
// status keeps a rule, while a deprecated or null status, a principle ruleType or a non-mapping
// entry drops it.
TEST(RulesPicking, PicksActiveConstraintsAndGuardrailsOnly) {
  const Json cache = yaml(R"(
principles: {p: {appliesAt: [pre_commit]}}
constraints:
  a: {appliesAt: [pre_commit]}
  b: {status: accepted, appliesAt: [pre_push]}
  c: {status: deprecated, appliesAt: [pre_commit]}
  d: {ruleType: principle, appliesAt: [pre_commit]}
  e: {name: named-e, status: null}
  f: not a rule
guardrails:
  - {name: g, applies_at: [pre_commit]}
  - {ruleType: constraint, name: h}
)");
  const std::vector<RuleRef> picked = picked_rules(cache);
  // Constraints come first in cache order, then guardrails; h stays although its ruleType says
  // constraint.
  EXPECT_EQ(names(picked), (std::vector<std::string>{"a", "b", "g", "h"}));
  // g matches through the snake-case applies_at key, while h has no phase list and so matches no
  // phase.
  EXPECT_EQ(names(rules_for_phase(picked, "pre_commit")), (std::vector<std::string>{"a", "g"}));
  EXPECT_EQ(names(rules_for_phase(picked, "pre_push")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(rules_for_phase(picked, "session_start")), std::vector<std::string>{});
  const Json records = rule_records(picked);
  EXPECT_EQ(records[0]["name"], "a");
  EXPECT_EQ(records[0]["ruleType"], "constraint");
  EXPECT_EQ(records[2]["ruleType"], "guardrail");
  EXPECT_TRUE(picked_rules(Json::array()).empty());
}

}  // namespace
}  // namespace velmor::services::rules
