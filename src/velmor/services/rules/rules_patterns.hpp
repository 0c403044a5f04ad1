#pragma once
// The rules enforced on a shell command: whether a rule's command pattern matches it, and the
// command patterns read from a rules cache's text, so that only the rules whose pattern
// matches need parsing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/services/rules/rules_picking.hpp"

namespace velmor::services::rules {

// Whether each command pattern matches the shell command, each pattern compiled once per run.
// Patterns run once: on the interpreter, not as machine code, and bounded like every pattern
// from outside. One that does not compile, or hits its limits, matches nothing.
class PatternMatcher {
 public:
  explicit PatternMatcher(std::string_view command);

  bool matches(const std::string& pattern);

 private:
  // Whether the command holds the run; a byte the command lacks settles it without a search.
  bool holds(std::string_view run) const;

  // Whether the pattern's literal runs show without compiling it that it cannot match.
  bool cannot_match(std::string_view pattern);

  std::string_view command_;
  std::array<std::uint64_t, 4> in_command_{};  // the bytes the command holds
  base::RegexOptions options_;
  base::RegexLimits limits_;
  std::unordered_map<std::string, bool> seen_;
  std::string run_;
  // Places the reading reached with no run open and every run held, rising, and the pattern's
  // characters up to the last of them and the one there.
  std::vector<std::size_t> held_up_to_;
  std::string held_text_;
};

// Those of `rules` with a non-empty `enforcement` whose `commandPattern` matches in `matcher`'s
// command.
std::vector<RuleRef> enforced_rules(const std::vector<RuleRef>& rules, PatternMatcher& matcher);

// The same for a command matched once.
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

}  // namespace velmor::services::rules
