#pragma once
// Pieces shared by the guardrail evaluation's source files; not part of its interface.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/wildcard.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/services/rules/guard_check.hpp"

namespace velmor::services::guard_check::detail {

using velmor::base::find_member;

// The word for a value's kind in messages ("int", "str", "list", "NoneType", "date", ...).
inline std::string kind_name(const Json& value) { return velmor::base::yaml_kind_name(value); }

using velmor::base::text_form;

// A configuration list of texts (`patterns`, `paths`, `trigger`, ...). A single text is one
// entry. Anything else that is not a list, or a list member that is not text, is a
// TypeError naming `key`.
std::vector<std::string> text_list(const Json& value, std::string_view key);

// A configuration value that must be text when it is used.
const std::string& require_text(const Json& value, std::string_view what);

// One new-side file of a diff with the added lines found under it (views into the diff).
// `file` is unset before the first file header and after one that names no file.
struct DiffSection {
  std::optional<std::string> file;
  std::vector<std::string_view> lines;
};

// Cuts a unified diff into sections. Inside a hunk (after "@@ -a,b +c,d @@", for as many
// lines as the header counts) every "+" line is an added line, whatever follows the "+".
// Outside hunks a "+" line that does not begin with "+++" is an added line, and "+++ "
// lines are new-side headers: "b/<path>" (also quoted, as git quotes unusual names) names
// a file, "/dev/null" and any other form name none.
std::vector<DiffSection> parse_diff(std::string_view diff_text);

enum class Search { found, not_found, limit_hit };

// A wildcard compiled once for an evaluation. Only "*", "?" and "[" mean anything in a
// pattern, so the plain ASCII text before the first of them begins every path it matches: a
// path that does not begin with it is refused without walking the pattern.
struct Wildcard {
  explicit Wildcard(const std::string& pattern);
  bool matches(std::string_view path) const {
    return path.starts_with(head) && pattern.matches(path);
  }

  base::WildcardPattern pattern;
  std::string head;
};

// The caches of one evaluation: the parsed diff, compiled expressions and wildcards, and
// what was learnt of the working tree. Lives for one call only.
class Context {
 public:
  Context(std::string_view diff_text, const std::vector<std::string>& changed_files,
          const std::filesystem::path& codebase_path);

  std::string_view diff_text() const { return diff_text_; }
  const std::vector<std::string>& changed_files() const { return changed_files_; }
  const std::filesystem::path& root() const { return root_; }

  // Added text of the whole diff.
  const std::string& all_added();
  // Added text of the changed files that match one of the patterns.
  std::string added_for(std::span<const std::string> file_patterns);

  // Looks for `pattern` in `text` (multi-line mode); a pattern that does not compile is
  // looked for as literal text. `whole_diff` marks the whole-diff text, whose answers are
  // kept for rules that repeat a pattern.
  Search search(const std::string& pattern, std::string_view text, bool whole_diff);

  // The pattern compiled, kept for the evaluation: a check that tries one pattern on every
  // changed file looks it up once.
  const Wildcard& wildcard(const std::string& pattern);

  // Whether a path exists under the root (links followed; absolute paths and ".." are
  // taken as given; the empty text names the root).
  bool exists_under(std::string_view path);
  // Line count of a changed file under the root, nullopt when it is skipped.
  std::optional<std::size_t> line_count(const std::string& changed_file);

 private:
  const std::vector<DiffSection>& sections();

  std::string_view diff_text_;
  const std::vector<std::string>& changed_files_;
  std::filesystem::path root_;
  std::optional<std::vector<DiffSection>> sections_;
  std::optional<std::string> all_added_;
  std::unordered_map<std::string, base::Regex> regexes_;
  std::unordered_map<std::string, Search> whole_diff_answers_;
  std::unordered_map<std::string, Wildcard> wildcards_;
  std::unordered_map<std::string, bool> exists_;
  std::unordered_map<std::string, std::optional<std::size_t>> line_counts_;
  std::string read_buffer_;  // one for every file whose lines are counted
};

// count_file_lines reading through `buffer`, which it sizes as it needs.
std::optional<std::size_t> count_file_lines(const std::filesystem::path& path, std::string& buffer);

// The checks, on a shared context.
CheckOutcome run_check(Context& ctx, const Json& check_type, const Json& config);
CheckOutcome diff_must_not_contain(Context& ctx, const Json& config);
CheckOutcome diff_must_contain(Context& ctx, const Json& config);
CheckOutcome paths_must_exist(Context& ctx, const Json& config);
CheckOutcome sibling_file_required(Context& ctx, const Json& config);
CheckOutcome max_file_lines(Context& ctx, const Json& config);
CheckOutcome file_must_exist_when(Context& ctx, const Json& config);

// The last component of a "/" separated path as a path library names it ("src/" -> "src").
std::string_view path_name(std::string_view path);

}  // namespace velmor::services::guard_check::detail
