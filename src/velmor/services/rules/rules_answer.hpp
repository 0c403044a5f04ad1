#pragma once
// How the rules that apply are told to an agent, in the hooks' answers and by the MCP server's
// tools alike: a heading, a line per rule, the guardrails' verdicts, and the repository's own
// rule documents.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/rules/guard_check.hpp"
#include "velmor/services/rules/rules_local.hpp"
#include "velmor/services/rules/rules_picking.hpp"

namespace velmor::services::rules_answer {

// Rules named in one answer; the rest are counted.
inline constexpr std::size_t MAX_RULES_SHOWN = 15;
// A rule's description is cut to this many characters.
inline constexpr std::size_t MAX_RULE_TEXT = 160;
// The repository's own rule documents take the room cached rules take: as many documents as
// rules are named, and as many characters as the names and texts of that many rules.
inline constexpr services::rules_local::Caps LOCAL_RULES_CAPS{MAX_RULES_SHOWN,
                                                              2 * MAX_RULES_SHOWN* MAX_RULE_TEXT};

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

// Whether the answer at a phase (nullopt: the enforcement answer) gives the local rule
// documents: at session start and before a commit; the enforcement answer only beside the
// rules it enforces.
bool gives_local_rules(std::optional<std::string_view> phase);

// The local rule documents as an answer gives them: each document after a line naming it, then
// a line for what the caps cut and one naming what was skipped; or the one line saying why
// none can be given.
std::vector<std::string> local_rules_lines(const services::rules_local::LocalRules& rules);

// The same as the MCP tools' structured answer carries it.
base::Json local_rules_json(const services::rules_local::LocalRules& rules);

// What an answer says when no rules are cached and no local rule documents are configured.
std::string_view no_rules_advice();

// What `rules show` tells when no rules are cached and no local documents are configured, as
// plain text: `connected` says whether the repository has a linked project and a key;
// `linked` and `key_set` say which of the two a local repository lacks.
std::string no_rules_hint(bool connected, bool linked, bool key_set);

}  // namespace velmor::services::rules_answer
