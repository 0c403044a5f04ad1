#pragma once
// The `rules` command group. `rules context` is the read-only emitter that agents' hook rows
// run at session start, before a git commit or push, and (the enforcement row) before every
// shell call: it answers with the cached rules that apply, and for a commit the guardrail
// results over the staged changes and the session's loop status, as the agent's injection
// JSON. It never blocks, and it stays silent (status 0, no output) when it has nothing to say
// or anything goes wrong.

#include <cstddef>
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

// Declares the group, registered on the root group as "rules".
cli::Command rules();

}  // namespace velmor::commands::rules_cmd
