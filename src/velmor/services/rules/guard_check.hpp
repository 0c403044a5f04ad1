#pragma once
// Guardrail evaluation: which of a project's active constraint rules hold for one change,
// judged from its unified diff, its list of changed files and the working tree.
//
// Every picked rule gets exactly one result, in rule order. A rule that cannot be checked
// (no usable configuration, no or an unknown check type, a forbidden pattern too long to
// run, a regular expression stopped by its match limits) is reported "unevaluated" with
// the reason in its message and is never counted as passed.
//
// Nothing here prints, writes or touches the network; the only outside input is what the
// working-tree checks read under the root. No state outlives a call. Malformed input (a
// rule that is not a mapping, a configuration value of the wrong kind) is not repaired:
// the evaluation stops with a TypeError and returns nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::guard_check {

using Json = velmor::base::Json;

// Input of the wrong kind; ends the whole evaluation.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The longest forbidden pattern, in characters, that is run; a longer one makes its rule
// unevaluated. Required patterns have no such limit.
inline constexpr std::size_t MAX_PATTERN_LEN = 1000;

// The six check types, in dispatch order.
inline constexpr std::string_view CHECK_TYPES[] = {
    "diff_must_not_contain", "diff_must_contain",  "paths_must_exist",
    "sibling_file_required", "max_file_lines",     "file_must_exist_when"};

// What one check returns.
struct CheckOutcome {
  bool passed = false;
  std::string message;
  bool unevaluated = false;
  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

// One picked rule's verdict. `slug` and `severity` are copied from the rule as they are
// (any kind of value, null included).
struct GuardResult {
  Json slug;
  bool passed = false;
  bool unevaluated = false;
  Json severity;
  std::string message;

  // {"slug", "passed", "unevaluated", "severity", "message"} in this order.
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const GuardResult&, const GuardResult&) = default;
};

// Evaluates the active constraint rules ("constraint" or "guardrail" rules whose status is
// "active" or "accepted", or absent) of `rules` (a list of rule records as the platform
// serves them) against `diff_text` (unified diff), `changed_files` (repository-relative,
// "/" separated) and the working tree at `codebase_path`. Throws TypeError on malformed
// input; everything a rule cannot check is in its result.
std::vector<GuardResult> evaluate_guardrails(const Json& rules, std::string_view diff_text,
                                             const std::vector<std::string>& changed_files,
                                             const std::filesystem::path& codebase_path);

// The pieces below are the evaluation's own steps, open for tests; each stands alone.
namespace detail {

// The rule's check configuration: `checkCondition` (else `invariantCondition`) as a mapping
// or the JSON text of one, else `defaultConfig`, else {}. nullopt when the condition is
// text that is not JSON (the default is then not consulted).
std::optional<Json> parse_config(const Json& rule);

// Runs the check named by `check_type`; an unknown type gives an unevaluated outcome.
CheckOutcome evaluate_check(const Json& check_type, const Json& config, std::string_view diff_text,
                            const std::vector<std::string>& changed_files,
                            const std::filesystem::path& codebase_path);

// The added text of the whole diff: the added lines without their "+", joined by LF.
std::string added_lines(std::string_view diff_text);
// The added text of those changed files that one of `file_patterns` matches.
std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  std::span<const std::string> file_patterns);
// True when one of the wildcard patterns matches the whole path.
bool file_matches_patterns(std::string_view filepath, std::span<const std::string> patterns);

CheckOutcome check_diff_must_not_contain(const Json& config, std::string_view diff_text,
                                         const std::vector<std::string>& changed_files);
CheckOutcome check_diff_must_contain(const Json& config, std::string_view diff_text,
                                     const std::vector<std::string>& changed_files);
CheckOutcome check_paths_must_exist(const Json& config, const std::filesystem::path& codebase_path);
CheckOutcome check_sibling_file_required(const Json& config,
                                         const std::vector<std::string>& changed_files,
                                         const std::filesystem::path& codebase_path);
CheckOutcome check_max_file_lines(const Json& config, const std::vector<std::string>& changed_files,
                                  const std::filesystem::path& codebase_path);
CheckOutcome check_file_must_exist_when(const Json& config,
                                        const std::vector<std::string>& changed_files,
                                        const std::filesystem::path& codebase_path);

// Lines of a text file as the line limit counts them: LF, CR LF and a lone CR each end a
// line, a last line without a break counts, an empty file has none. nullopt when the file
// cannot be opened or read as a regular file, or is not valid UTF-8.
std::optional<std::size_t> count_file_lines(const std::filesystem::path& path);

}  // namespace detail

}  // namespace velmor::services::guard_check
