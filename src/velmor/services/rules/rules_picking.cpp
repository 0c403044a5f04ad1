/*
 * Picks the active constraint and guardrail rules out of a parsed rules cache as RuleRefs, then
 * copies them into full records or filters them by phase. Each RuleRef holds a pointer into the
 * cache, so the cache must outlive what picked_rules returns and what rules_for_phase filters from
 * it.
 */
#include "velmor/services/rules/rules_picking.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::rules {

using base::find_member;
using base::Json;

namespace {

// A missing status counts as active; a present one must be the string "active" or "accepted", so a
// null or number status drops the rule.
bool is_active_status(const Json& rule) {
  const Json* status = find_member(rule, "status");
  if (status == nullptr) return true;
  return status->is_string() && (*status == "active" || *status == "accepted");
}

}  // namespace

// The camel-case member wins when both are present, even if its value is unusable.
const Json* rule_member(const Json& rule, std::string_view camel, std::string_view snake) {
  const Json* value = find_member(rule, camel);
  return value != nullptr ? value : find_member(rule, snake);
}

std::vector<RuleRef> picked_rules(const Json& rules_cache) {
  std::vector<RuleRef> picked;
  if (!rules_cache.is_object()) return picked;
  for (std::string_view category : {"constraints", "guardrails"}) {
    const Json* rules = find_member(rules_cache, category);
    if (rules == nullptr) continue;
    // The category's name without its last letter, e.g. "constraints" gives "constraint", used
    // when a rule has no ruleType.
    const std::string singular(category.substr(0, category.size() - 1));
    auto take = [&](const Json& rule, const std::string* slug) {
      if (!rule.is_object() || !is_active_status(rule)) return;
      const Json* type = find_member(rule, "ruleType");
      if (type != nullptr && *type != "constraint" && *type != "guardrail") return;
      const Json* name = find_member(rule, "name");
      std::string shown;
      if (name != nullptr) {
        // A non-string name, such as 42, is shown in its display form rather than dropped.
        shown = name->is_string() ? name->get<std::string>() : base::display_form(*name);
      } else {
        // Rules given as a list have no slug, so an unnamed one shows as "unknown".
        shown = slug != nullptr ? *slug : "unknown";
      }
      picked.push_back(
          {&rule, std::move(shown), type != nullptr ? type->get<std::string>() : singular});
    };
    if (rules->is_object()) {
      for (const auto& [slug, rule] : rules->items()) take(rule, &slug);
    } else if (rules->is_array()) {
      for (const Json& rule : *rules) take(rule, nullptr);
    }
  }
  return picked;
}

Json rule_records(const std::vector<RuleRef>& rules) {
  Json records = Json::array();
  for (const RuleRef& ref : rules) {
    Json record = *ref.rule;
    // Only missing members are filled in; a rule's own name or ruleType is kept.
    if (!record.contains("name")) record["name"] = ref.name;
    if (!record.contains("ruleType")) record["ruleType"] = ref.type;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<RuleRef> rules_for_phase(const std::vector<RuleRef>& rules, std::string_view phase) {
  std::vector<RuleRef> out;
  for (const RuleRef& ref : rules) {
    // Because rule_member prefers appliesAt, a rule whose appliesAt is not an array is skipped
    // even when its applies_at lists the phase.
    const Json* applies = rule_member(*ref.rule, "appliesAt", "applies_at");
    if (applies == nullptr || !applies->is_array()) continue;
    const bool listed = std::any_of(applies->begin(), applies->end(), [&](const Json& stage) {
      return stage.is_string() && stage == phase;
    });
    if (listed) out.push_back(ref);
  }
  return out;
}

}  // namespace velmor::services::rules
