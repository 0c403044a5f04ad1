#pragma once
// The rules of a repository's rules cache that apply at a phase or are enforced on a shell
// command, read the quickest way the cache's text allows, and the guardrails' verdicts over the
// staged changes. Records only: the hooks and the MCP server word them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/rules/guard_check.hpp"
#include "velmor/services/rules/rules_picking.hpp"

namespace velmor::services::rules {

// Rules that apply, with the cache they point into.
struct Applying {
  std::shared_ptr<const base::Json> cache;  // what the references point into; null: no cache
  std::vector<RuleRef> picked;              // every rule picked from what was read
  std::vector<RuleRef> rules;               // those that apply, in the cache's order
  std::size_t unbuilt = 0;                  // more that apply, counted but not read
};

// The rules that apply at `phase` (one of PHASES). At session start only the first `shown` of
// them are read when the cache's text settles which apply, the others counted in `unbuilt`;
// `picked` then holds only those read.
Applying applying_at_phase(const std::filesystem::path& repo_root, std::string_view phase,
                           std::size_t shown);

// The rules enforced on a shell command (see enforced_rules). When the cache's text shows every
// command pattern, only the rules whose pattern matches are parsed; `picked` holds what was.
Applying enforced_on_command(const std::filesystem::path& repo_root, std::string_view command);

// The guardrails among `rules` evaluated over the staged changes; none when nothing is staged,
// git cannot tell, or the rules cannot be evaluated.
std::vector<guard_check::GuardResult> staged_guardrails(const std::filesystem::path& repo_root,
                                                        const std::vector<RuleRef>& rules);

}  // namespace velmor::services::rules
