// Diff content checks: the added lines of a unified diff, per file or whole, searched for
// forbidden and required patterns; and the wildcard match the checks share.

#include <charconv>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "velmor/base/log.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/wildcard.hpp"
#include "velmor/services/rules/guard_check.hpp"
#include "velmor/services/rules/guard_check_internal.hpp"

namespace velmor::services::guard_check::detail {

namespace {
using velmor::base::join;

const std::vector<std::string> kNoFiles;

// Reads a decimal number at the front of `text` and moves past it.
bool take_number(std::string_view& text, std::int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "-start[,count]" or "+start[,count]"; the count defaults to 1.
bool take_range(std::string_view& text, char sign, std::int64_t& count) {
  if (text.empty() || text.front() != sign) return false;
  text.remove_prefix(1);
  std::int64_t start = 0;
  if (!take_number(text, start)) return false;
  count = 1;
  if (!text.empty() && text.front() == ',') {
    text.remove_prefix(1);
    if (!take_number(text, count)) return false;
  }
  return count >= 0;
}

// "@@ -a[,b] +c[,d] @@ ..." -> the old and new line counts.
bool parse_hunk_header(std::string_view line, std::int64_t& old_count, std::int64_t& new_count) {
  if (!line.starts_with("@@ ")) return false;
  line.remove_prefix(3);
  if (!take_range(line, '-', old_count)) return false;
  if (!line.starts_with(" ")) return false;
  line.remove_prefix(1);
  if (!take_range(line, '+', new_count)) return false;
  return line.starts_with(" @@");
}

// A path as git writes unusual names: in double quotes with C escapes and octal bytes.
std::optional<std::string> unquote_c(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    c = text[i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        if (c < '0' || c > '3' || i + 2 >= text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        out += static_cast<char>(value);
        i += 2;
      }
    }
  }
  return std::nullopt;  // no closing quote
}

// The file a new-side header ("+++ " already removed) names, if any.
std::optional<std::string> new_side_file(std::string_view rest) {
  if (rest.starts_with("\"")) {
    auto unquoted = unquote_c(rest);
    if (unquoted && unquoted->starts_with("b/")) return unquoted->substr(2);
    return std::nullopt;
  }
  if (!rest.starts_with("b/")) return std::nullopt;  // /dev/null, or a form we cannot place
  std::string_view path = rest.substr(2);
  // git ends the header of a name with a blank in it with a tab.
  if (path.find(' ') != std::string_view::npos && path.ends_with('\t')) path.remove_suffix(1);
  return std::string(path);
}

std::string join_lines(const std::vector<DiffSection>& sections,
                       const std::unordered_set<std::string>* only) {
  std::string out;
  bool first = true;
  for (const auto& section : sections) {
    if (only != nullptr && (!section.file || only->count(*section.file) == 0)) continue;
    for (std::string_view line : section.lines) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
  }
  return out;
}

std::string unevaluated_message(const std::vector<std::size_t>& too_long,
                                const std::vector<std::string>& limited) {
  std::vector<std::string> reasons;
  if (!too_long.empty()) {
    std::string reason = "forbidden pattern longer than " + std::to_string(MAX_PATTERN_LEN) +
                         " characters (pattern" + (too_long.size() > 1 ? "s " : " ");
    for (std::size_t i = 0; i < too_long.size(); ++i) {
      if (i != 0) reason += ", ";
      reason += std::to_string(too_long[i]);
    }
    reasons.push_back(reason + ")");
  }
  if (!limited.empty()) {
    std::string reason = "stopped by the regular-expression limits:";
    for (std::size_t i = 0; i < limited.size(); ++i) {
      reason += (i != 0 ? ", '" : " '") + limited[i] + "'";
    }
    reasons.push_back(reason);
  }
  return join(reasons, "; ") + " — this constraint is not checked";
}

// The added text a diff check looks at: of the matching files when file patterns are set,
// else of the whole diff. `whole` tells which.
std::string_view checked_text(Context& ctx, const Json& config, std::string& storage, bool& whole) {
  const Json* file_patterns = find_member(config, "file_patterns");
  whole = file_patterns == nullptr || !base::truthy(*file_patterns);
  if (whole) return ctx.all_added();
  storage = ctx.added_for(text_list(*file_patterns, "file_patterns"));
  return storage;
}

std::vector<std::string> patterns_of(const Json& config) {
  const Json* patterns = find_member(config, "patterns");
  if (patterns == nullptr) return {};
  return text_list(*patterns, "patterns");
}

}  // namespace

std::vector<DiffSection> parse_diff(std::string_view diff_text) {
  std::vector<DiffSection> sections(1);
  bool in_hunk = false;
  std::int64_t old_left = 0;
  std::int64_t new_left = 0;
  // The same lines twice: without and with their breaks, to tell which break ended each.
  const auto lines = base::split_lines(diff_text);
  const auto with_ends = base::split_lines(diff_text, base::LineEnds::keep);
  bool continues = false;  // the line before ended at a break git keeps inside a line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool continuation = continues;
    const std::string_view end = with_ends[i].substr(line.size());
    continues = !end.empty() && end != "\n" && end != "\r\n" && end != "\r";
    if (in_hunk && continuation) {
      // The rest of a hunk line after a form feed or the like: git counted the whole line
      // once, so it must not move the counts; only a "+" rest is added text.
      if (line.starts_with("+") && !line.starts_with("+++")) sections.back().lines.push_back(line.substr(1));
      continue;
    }
    if (in_hunk) {
      if (line.starts_with("diff ") || line.starts_with("@@")) {
        in_hunk = false;  // the counts were wrong; this line starts something new
      } else {
        switch (line.empty() ? ' ' : line.front()) {
          case '+':
            sections.back().lines.push_back(line.substr(1));
            --new_left;
            break;
          case '-':
            --old_left;
            break;
          case ' ':  // a context line (tools may strip its blank from an empty one)
            --old_left;
            --new_left;
            break;
          default:  // "\ No newline at end of file", or the rest of a line cut at a rare break
            break;
        }
        if (old_left <= 0 && new_left <= 0) in_hunk = false;
        continue;
      }
    }
    if (line.starts_with("diff ")) {
      sections.push_back({});
    } else if (line.starts_with("@@")) {
      std::int64_t old_count = 0;
      std::int64_t new_count = 0;
      if (parse_hunk_header(line, old_count, new_count) && (old_count > 0 || new_count > 0)) {
        in_hunk = true;
        old_left = old_count;
        new_left = new_count;
      }
    } else if (line.starts_with("+++")) {
      if (line.starts_with("+++ ")) sections.push_back({new_side_file(line.substr(4)), {}});
    } else if (line.starts_with("+")) {
      sections.back().lines.push_back(line.substr(1));
    }
  }
  return sections;
}

const std::vector<DiffSection>& Context::sections() {
  if (!sections_) sections_ = parse_diff(diff_text_);
  return *sections_;
}

const std::string& Context::all_added() {
  if (!all_added_) all_added_ = join_lines(sections(), nullptr);
  return *all_added_;
}

std::string Context::added_for(std::span<const std::string> file_patterns) {
  std::vector<const Wildcard*> compiled;
  compiled.reserve(file_patterns.size());
  for (const auto& pattern : file_patterns) compiled.push_back(&wildcard(pattern));
  std::unordered_set<std::string> matching;
  for (const auto& file : changed_files_) {
    for (const Wildcard* pattern : compiled) {
      if (pattern->matches(file)) {
        matching.insert(file);
        break;
      }
    }
  }
  if (matching.empty()) return {};
  return join_lines(sections(), &matching);
}

Search Context::search(const std::string& pattern, std::string_view text, bool whole_diff) {
  if (whole_diff) {
    auto known = whole_diff_answers_.find(pattern);
    if (known != whole_diff_answers_.end()) return known->second;
  }
  auto it = regexes_.find(pattern);
  if (it == regexes_.end()) {
    base::RegexOptions options;
    options.multiline = true;
    options.python_syntax = true;  // rule authors write for Python's re
    it = regexes_.emplace(pattern, base::Regex(pattern, options)).first;
  }
  const base::Regex& regex = it->second;
  Search answer = Search::not_found;
  if (!regex.ok()) {
    // Not a valid expression: the rule author most likely meant the text itself.
    answer = text.find(pattern) != std::string_view::npos ? Search::found : Search::not_found;
  } else {
    switch (regex.search(text).outcome) {
      case base::MatchOutcome::match:
        answer = Search::found;
        break;
      case base::MatchOutcome::no_match:
        answer = Search::not_found;
        break;
      case base::MatchOutcome::limit_hit:
      case base::MatchOutcome::error:
        base::log<"velmor_precommit.services.guard_check">().debug(
            "pattern stopped by the match limits: {}", pattern);
        answer = Search::limit_hit;
        break;
    }
  }
  if (whole_diff) whole_diff_answers_.emplace(pattern, answer);
  return answer;
}

Wildcard::Wildcard(const std::string& text) : pattern(text) {
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || static_cast<unsigned char>(c) >= 0x80) break;
    head += c;
  }
}

const Wildcard& Context::wildcard(const std::string& pattern) {
  auto it = wildcards_.find(pattern);
  if (it == wildcards_.end()) it = wildcards_.emplace(pattern, Wildcard(pattern)).first;
  return it->second;
}

CheckOutcome diff_must_not_contain(Context& ctx, const Json& config) {
  std::string storage;
  bool whole = true;
  std::string_view added = checked_text(ctx, config, storage, whole);
  if (base::is_blank(added)) return {true, "No added lines"};

  std::vector<std::string> violations;
  std::vector<std::size_t> too_long;
  std::vector<std::string> limited;
  const auto patterns = patterns_of(config);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto& pattern = patterns[i];
    if (base::cp_length(pattern) > MAX_PATTERN_LEN) {
      too_long.push_back(i + 1);
      continue;
    }
    switch (ctx.search(pattern, added, whole)) {
      case Search::found:
        violations.push_back(pattern);
        break;
      case Search::limit_hit:
        limited.push_back(pattern);
        break;
      case Search::not_found:
        break;
    }
  }
  // A pattern found is a failure whatever else could not be checked.
  if (!violations.empty()) return {false, "Found forbidden patterns: " + join(violations, ", ")};
  if (!too_long.empty() || !limited.empty()) {
    return {false, unevaluated_message(too_long, limited), true};
  }
  return {true, "No forbidden patterns found"};
}

CheckOutcome diff_must_contain(Context& ctx, const Json& config) {
  std::string storage;
  bool whole = true;
  std::string_view added = checked_text(ctx, config, storage, whole);

  std::vector<std::string> missing;
  std::vector<std::string> limited;
  for (const auto& pattern : patterns_of(config)) {
    switch (ctx.search(pattern, added, whole)) {
      case Search::not_found:
        missing.push_back(pattern);
        break;
      case Search::limit_hit:
        limited.push_back(pattern);
        break;
      case Search::found:
        break;
    }
  }
  if (!missing.empty()) return {false, "Missing required patterns: " + join(missing, ", ")};
  if (!limited.empty()) return {false, unevaluated_message({}, limited), true};
  return {true, "All required patterns found"};
}

std::string added_lines(std::string_view diff_text) {
  Context ctx(diff_text, kNoFiles, {});
  return ctx.all_added();
}

std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  std::span<const std::string> file_patterns) {
  Context ctx(diff_text, changed_files, {});
  return ctx.added_for(file_patterns);
}

bool file_matches_patterns(std::string_view filepath, std::span<const std::string> patterns) {
  for (const auto& pattern : patterns) {
    if (base::wildcard_match(filepath, pattern)) return true;
  }
  return false;
}

CheckOutcome check_diff_must_not_contain(const Json& config, std::string_view diff_text,
                                         const std::vector<std::string>& changed_files) {
  Context ctx(diff_text, changed_files, {});
  return diff_must_not_contain(ctx, config);
}

CheckOutcome check_diff_must_contain(const Json& config, std::string_view diff_text,
                                     const std::vector<std::string>& changed_files) {
  Context ctx(diff_text, changed_files, {});
  return diff_must_contain(ctx, config);
}

}  // namespace velmor::services::guard_check::detail
