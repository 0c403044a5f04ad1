#pragma once
// How the rules that apply are told to an agent, in the hooks' answers and by the MCP server's
// rules tool alike: a heading, a line per rule, and the guardrails' verdicts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/services/guard_check.hpp"
#include "velmor/services/rules_picking.hpp"

namespace velmor::commands::rules_answer {

// Rules named in one answer; the rest are counted.
inline constexpr std::size_t MAX_RULES_SHOWN = 15;
// A rule's description is cut to this many characters.
inline constexpr std::size_t MAX_RULE_TEXT = 160;

// The first line of the answer at a phase of services::rules::PHASES, or (nullopt) of the
// enforcement answer.
std::string_view answer_heading(std::optional<std::string_view> phase);

// "- name [badge]: text" (the badge is the rule's `badge_key` member) for the first
// MAX_RULES_SHOWN, then a count of the rest and of `unbuilt` more.
std::vector<std::string> rule_lines(const std::vector<services::rules::RuleRef>& rules,
                                    std::string_view badge_key, std::size_t unbuilt = 0);

// What the pre-commit answer says of the guardrails over the staged changes: a count of those
// that passed, then a line per failed or unchecked rule; nothing without verdicts.
std::vector<std::string> guardrail_lines(
    const std::vector<services::guard_check::GuardResult>& results);

}  // namespace velmor::commands::rules_answer
