#pragma once
// The `rules` command group. `rules context` is the read-only emitter that agents' hook rows
// run at session start, before a git commit or push, and (the enforcement row) before every
// shell call: it answers with the cached rules that apply, and for a commit the guardrail
// results over the staged changes and the session's loop status, as the agent's injection
// JSON. It never blocks, and it stays silent (status 0, no output) when it has nothing to say
// or anything goes wrong.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::commands::rules_cmd {

// Rules named in one answer; the rest are counted.
inline constexpr std::size_t MAX_RULES_SHOWN = 15;
// A rule's description is cut to this many characters.
inline constexpr std::size_t MAX_RULE_TEXT = 160;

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

// Those of `rules` with a non-empty `enforcement` whose `commandPattern` matches the shell
// command somewhere (a pattern that does not compile, or hits its limits, matches nothing).
std::vector<RuleRef> rules_for_command(const std::vector<RuleRef>& rules, std::string_view command);

// Every command pattern the text of a rules cache holds, read from the text alone (one-line
// `commandPattern:` or `command_pattern:` values of block mappings); nullopt when the text
// does not tell for sure (any other form), and the YAML must decide.
std::optional<std::vector<std::string>> command_patterns_in(std::string_view cache_text);

// The rules of the cache's text whose command pattern `wanted` accepts, parsed alone, as a
// cache of their own ({"constraints": {slug: rule}, "guardrails": {...}}); nullopt when the
// text does not settle it (a pattern in another form, a rule that is not a plain block under
// its category, a block that does not parse alone), and the whole cache must be parsed.
std::optional<base::Json> rules_holding_patterns(
    std::string_view cache_text, const std::function<bool(const std::string&)>& wanted);

// The phases `rules context --phase` answers for, as a rule's `appliesAt` names them.
inline constexpr std::array<std::string_view, 3> PHASES = {"session_start", "pre_commit",
                                                           "pre_push"};

// The lines an answer names rules with, as the hook rows inject them: "- name [badge]: text"
// (the badge is the rule's `badge_key` member) for the first MAX_RULES_SHOWN, then a count of
// the rest.
std::vector<std::string> rule_lines(const std::vector<RuleRef>& rules, std::string_view badge_key);

// What the pre-commit answer says of the guardrails over the staged changes: a count of those
// that passed, then a line per failed or unchecked rule; nothing when nothing is staged or git
// cannot tell.
std::vector<std::string> guardrail_lines(const std::filesystem::path& repo_root,
                                         const std::vector<RuleRef>& rules);

// The first line of the answer at a phase of PHASES, or (nullopt) of the enforcement answer.
std::string_view answer_heading(std::optional<std::string_view> phase);

// Declares the group, registered on the root group as "rules".
cli::Command rules();

}  // namespace velmor::commands::rules_cmd
