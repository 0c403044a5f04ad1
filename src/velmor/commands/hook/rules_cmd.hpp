#pragma once
// The `rules` command group. `rules context` is the read-only emitter that agents' hook rows
// run at session start, before a git commit or push, and (the enforcement row) before every
// shell call: it answers with the cached rules that apply, and for a commit the guardrail
// results over the staged changes and the session's loop status, as the agent's injection
// JSON. It never blocks, and it stays silent (status 0, no output) when it has nothing to say
// or anything goes wrong.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

// Declares the group, registered on the root group as "rules".
cli::Command rules();

}  // namespace velmor::commands::rules_cmd
