#include "velmor/services/rules/rules_patterns.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/regex_plain.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/base/yaml_lines.hpp"
#include "velmor/services/rules/rules_internal.hpp"

namespace velmor::services::rules {

using base::find_member;
using base::Json;

namespace {

// Hands `run_ends` each run of literal characters every match of `pattern` must contain, for
// a pattern of plain forms only: ASCII literals, escaped punctuation, ".", "^", "$", \s \S \d
// \D \w \W \b \B, and ?, * and + (lazy or possessive too) after a character or class. Any
// other form (groups, alternation, classes in brackets, counted repeats, other escapes, inline
// options, characters outside ASCII) gives false, maybe after some runs: the pattern must be
// compiled to tell. A run is handed as it stands in the pattern where it can be, else built in
// `run`. `run_ends` returns whether to go on; when it stops the reading, the answer is true.
// The reading starts at `start`, a place `between_runs` was handed for a pattern with the same
// characters up to and including that place: how the reading goes up to a place depends on no
// later character. `between_runs` is handed each place the reading reaches with no run open.
template <typename RunEnds, typename BetweenRuns>
bool each_required_literal(std::string_view pattern, std::size_t start, std::string& run,
                           RunEnds&& run_ends, BetweenRuns&& between_runs) {
  // The run so far: pattern[from, to) while it stands there as it reads, else `run`.
  std::size_t from = 0;
  std::size_t to = 0;
  bool built = false;
  const auto add = [&](std::size_t at, std::size_t end) {  // pattern[at, end) as it reads
    if (from == to && !built) {
      from = at;
      to = end;
    } else if (!built && at == to) {
      to = end;
    } else {
      if (!built) run.assign(pattern.substr(from, to - from));
      built = true;
      run.append(pattern.substr(at, end - at));
    }
  };
  const auto end_run = [&] {  // whether to go on
    bool go_on = true;
    if (built) {
      go_on = run_ends(std::string_view(run));
    } else if (from != to) {
      go_on = run_ends(std::string_view(pattern.data() + from, to - from));
    }
    from = to = 0;
    built = false;
    return go_on;
  };
  const auto is_quantifier = [](char c) { return c == '?' || c == '*' || c == '+'; };
  std::size_t i = start;
  while (i < pattern.size()) {
    if (from == to && !built) between_runs(i);
    // A stretch of characters that stand for themselves, all a run's but one repeated at its end.
    std::size_t plain = i;
    while (plain < pattern.size() && base::regex_plain::stands_for_itself(pattern[plain])) ++plain;
    if (plain > i) {
      if (plain < pattern.size() && is_quantifier(pattern[plain])) --plain;
      if (plain > i) add(i, plain);
      i = plain;
      if (i == pattern.size()) break;
    }
    const std::optional<base::regex_plain::Form> form = base::regex_plain::read_form(pattern, i);
    if (!form) return false;
    i = form->end;
    const bool literal =
        form->kind == base::regex_plain::Form::Kind::literal;  // else a class or an anchor
    const char quantifier = form->repeat;
    const std::size_t literal_at = form->literal_at;
    if (literal && (quantifier == 0 || quantifier == '+')) {
      add(literal_at, literal_at + 1);
      if (quantifier == '+' && !end_run()) return true;  // more of it may follow
    } else if (!end_run()) {
      return true;
    }
  }
  end_run();
  return true;
}

std::size_t indent_of(std::string_view line) { return base::byte_scan::blanks_end(line); }

// A one-line scalar as written: its characters within its quotes, if any.
struct Scalar {
  std::string_view text;
  bool doubled_quotes = false;  // single-quoted with a quote inside, which is written twice

  // The value as YAML reads it, built in `out`.
  const std::string& read_into(std::string& out) const {
    if (!doubled_quotes) return out.assign(text);
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == '\'') ++i;  // the second of the pair
    }
    return out;
  }
};

// A one-line scalar of printable ASCII (of whose characters only the space is white), or
// nullopt when the text alone cannot tell its value (a block scalar, an escape, a flow
// collection, an alias or tag, a value going on below).
std::optional<Scalar> one_line_scalar(std::string_view value) {
  value = base::yaml_lines::strip_spaces(value);
  if (value.empty()) return std::nullopt;
  const char first = value.front();
  if (first == '\'') {
    bool doubled = false;
    for (std::size_t i = value.find('\'', 1); i != std::string_view::npos;
         i = value.find('\'', i + 1)) {
      if (i + 1 < value.size() && value[i + 1] == '\'') {
        doubled = true;
        ++i;
        continue;
      }
      const std::string_view rest = base::yaml_lines::strip_spaces(value.substr(i + 1));
      if (!rest.empty() && rest.front() != '#') return std::nullopt;
      return Scalar{value.substr(1, i - 1), doubled};
    }
    return std::nullopt;
  }
  if (first == '"') {
    const std::size_t close = value.find('"', 1);
    if (close == std::string_view::npos ||
        value.substr(1, close - 1).find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = base::yaml_lines::strip_spaces(value.substr(close + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return Scalar{value.substr(1, close - 1)};
  }
  if (std::string_view("|>[{&*!%@`").find(first) != std::string_view::npos) return std::nullopt;
  if (const std::size_t comment = value.find(" #"); comment != std::string_view::npos) {
    value = base::yaml_lines::strip_spaces(value.substr(0, comment));
  }
  return Scalar{value};
}

struct PatternLine {
  std::size_t line = 0;  // the offset its line starts at
  Scalar pattern;
};

bool is_comment_or_blank(std::string_view line) {
  // Past the indent, a visible ASCII character settles it without decoding.
  const std::size_t indent = indent_of(line);
  if (indent < line.size()) {
    const auto c = static_cast<unsigned char>(line[indent]);
    if (c > 0x20 && c < 0x7F) return c == '#';
  }
  const std::string_view text = base::strip(line);
  return text.empty() || text.front() == '#';
}

bool is_break(char c) { return c == '\n' || c == '\r'; }

// The line starting at `from`, without its break.
std::string_view line_at(std::string_view text, std::size_t from) {
  const std::string_view rest = text.substr(from);
  return rest.substr(0, base::byte_scan::line_end(rest, 0));
}

// Where the next line starts after a line ending (before its break) at `end`: text.size() at
// the end, lines ending at LF, CR or CR LF as `split_lines_basic` has them.
std::size_t past_break(std::string_view text, std::size_t end) {
  if (end < text.size() && text[end] == '\r')
    ++end;
  else if (end < text.size())
    return end + 1;
  if (end < text.size() && text[end] == '\n') ++end;
  return end;
}

// Where the line after the one starting at `from` starts.
std::size_t next_line(std::string_view text, std::size_t from) {
  return past_break(text, from + line_at(text, from).size());
}

// Where the line holding the byte at `at` starts.
std::size_t line_start(std::string_view text, std::size_t at) {
  while (at > 0 && !is_break(text[at - 1])) --at;
  return at;
}

// Where the line before the one starting at `from` (> 0) starts.
std::size_t previous_line(std::string_view text, std::size_t from) {
  std::size_t end = from - 1;  // its break
  if (text[end] == '\n' && end > 0 && text[end - 1] == '\r') --end;
  return line_start(text, end);
}

// The value after a `commandPattern:` key (empty when none), or nullopt when the line is not
// just such a key: `^( *)(?:- +)?(["']?)(commandPattern|command_pattern)\2 *:(?: (.*))?$`.
// The caller sees to it that the line holds no control character and nothing outside ASCII.
std::optional<std::string_view> pattern_key_value(std::string_view line) {
  std::size_t i = indent_of(line);
  if (i < line.size() && line[i] == '-' && i + 1 < line.size() && line[i + 1] == ' ') {
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  char quote = 0;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) quote = line[i++];
  const std::string_view rest = line.substr(i);
  std::size_t key = 0;
  if (rest.starts_with("commandPattern")) {
    key = 14;
  } else if (rest.starts_with("command_pattern")) {
    key = 15;
  } else {
    return std::nullopt;
  }
  i += key;
  if (quote != 0) {
    if (i >= line.size() || line[i] != quote) return std::nullopt;
    ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  ++i;
  if (i == line.size()) return std::string_view{};
  if (line[i] != ' ') return std::nullopt;
  return line.substr(i + 1);
}

constexpr std::string_view kCamelKey = "commandPattern";
constexpr std::string_view kSnakeKey = "command_pattern";

bool is_key_at(std::string_view text, std::size_t at) {
  if (text[at] != 'c') return false;
  const std::string_view rest = text.substr(at);
  return rest.starts_with(kCamelKey) || rest.starts_with(kSnakeKey);
}

// Where the next "commandPattern" or "command_pattern" at or after `from` starts, or npos.
std::size_t find_pattern_key(std::string_view text, std::size_t from) {
  for (std::size_t at = from;
       (at = base::byte_scan::find(text, "command", at)) != std::string_view::npos; ++at) {
    if (is_key_at(text, at)) return at;
  }
  return std::string_view::npos;
}

// Every line of the text that holds "commandPattern" or "command_pattern", with its value;
// nullopt when one is not a plain `commandPattern:` line or its value is in a form the text
// alone does not settle.
std::optional<std::vector<PatternLine>> pattern_lines(std::string_view text) {
  std::vector<PatternLine> found;
  std::size_t from = 0;
  for (std::size_t key; (key = find_pattern_key(text, from)) != std::string_view::npos;) {
    // From the key on, only printable ASCII up to the break: a tab, another control character
    // or one outside ASCII is a form left to the YAML.
    const std::size_t end = base::byte_scan::printable_end(text, key);
    if (end < text.size() && !is_break(text[end])) return std::nullopt;
    const std::size_t start = line_start(text, key);
    const std::string_view line = text.substr(start, end - start);
    from = past_break(text, end);
    const std::optional<std::string_view> key_value = pattern_key_value(line);
    if (!key_value) return std::nullopt;
    const std::optional<Scalar> value = one_line_scalar(*key_value);
    if (!value) return std::nullopt;
    // A plain value may go on in more deeply indented lines.
    const std::size_t indent = indent_of(line);
    for (std::size_t next = from; next < text.size(); next = next_line(text, next)) {
      std::size_t first = next;  // past the indent
      while (first < text.size() && text[first] == ' ') ++first;
      const auto c = first < text.size() ? static_cast<unsigned char>(text[first]) : 0;
      if (c > 0x20 && c < 0x7F && c != '#') {
        if (first - next > indent) return std::nullopt;
        break;
      }
      const std::string_view below = line_at(text, next);
      if (is_comment_or_blank(below)) continue;
      if (indent_of(below) > indent) return std::nullopt;
      break;
    }
    found.push_back({start, *value});
  }
  return found;
}

// The start of the nearest line above the one starting at `from` that is indented less than
// `indent`.
std::optional<std::size_t> parent_line(std::string_view text, std::size_t from,
                                       std::size_t indent) {
  while (from > 0) {
    from = previous_line(text, from);
    const std::string_view line = line_at(text, from);
    if (is_comment_or_blank(line)) continue;
    if (indent_of(line) < indent) return from;
  }
  return std::nullopt;
}

// "  <slug>:", indented, a slug of letters, digits, '_', '.' and '-' that starts with no '.' or
// '-', and nothing after the colon: a rule under its category.
bool is_rule_header(std::string_view line) {
  const std::size_t indent = indent_of(line);
  if (indent == 0 || line.size() < indent + 2 || line.back() != ':') return false;
  const std::string_view slug = line.substr(indent, line.size() - indent - 1);
  const auto ascii_word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!ascii_word(slug.front())) return false;
  return std::all_of(slug.begin(), slug.end(),
                     [&](char c) { return ascii_word(c) || c == '.' || c == '-'; });
}

}  // namespace

PatternMatcher::PatternMatcher(std::string_view command) : command_(command) {
  options_.jit = false;
  limits_.match_limit = 1'000'000;
  limits_.depth_limit = 100'000;
  limits_.heap_limit_kib = 16 * 1024;
  for (const char c : command_) {
    const auto byte = static_cast<unsigned char>(c);
    in_command_[byte / 64] |= std::uint64_t{1} << (byte % 64);
  }
}

bool PatternMatcher::matches(const std::string& pattern) {
  // Told without compiling, and so without remembering.
  if (cannot_match(pattern)) return false;
  auto [it, fresh] = seen_.try_emplace(pattern, false);
  if (fresh) {
    // The simplest forms are searched as they stand: compiling costs more than one search.
    if (const std::optional<bool> found = base::regex_plain::search(pattern, command_)) {
      it->second = *found;
      return *found;
    }
    const base::Regex regex(pattern, options_, limits_);
    if (!regex.ok())
      log().debug("command pattern {} does not compile: {}", base::quoted_form(pattern),
                  regex.error());
    it->second = regex.ok() && regex.search(command_).matched();
  }
  return it->second;
}

// Whether the command holds the run; a byte the command lacks settles it without a search.
bool PatternMatcher::holds(std::string_view run) const {
  for (const char c : run) {
    const auto byte = static_cast<unsigned char>(c);
    if ((in_command_[byte / 64] >> (byte % 64) & 1) == 0) return false;
  }
  return command_.find(run) != std::string_view::npos;
}

// Most patterns name words a command lacks: those need no compiling. Without alternation
// every run read so far is needed whatever follows, so the first one lacking settles it.
// Patterns often begin alike ("git\s+push\s+..."): the reading goes on from the furthest
// place an earlier pattern with the same characters up to it reached, every run held.
bool PatternMatcher::cannot_match(std::string_view pattern) {
  const bool settles_early = pattern.find('|') == std::string_view::npos;
  std::size_t start = 0;
  while (!held_up_to_.empty()) {
    const std::size_t at = held_up_to_.back();
    if (at < pattern.size() && std::memcmp(pattern.data(), held_text_.data(), at + 1) == 0) {
      start = at;
      break;
    }
    held_up_to_.pop_back();
  }
  bool lacking = false;
  const bool plain = each_required_literal(
      pattern, start, run_,
      [&](std::string_view run) {
        lacking = lacking || !holds(run);
        return !(lacking && settles_early);
      },
      [&](std::size_t at) {
        if (!lacking && at > start) held_up_to_.push_back(at);
      });
  // The characters up to the furthest place, for the next pattern to compare.
  if (!held_up_to_.empty() && held_up_to_.back() > start)
    held_text_.assign(pattern.substr(0, held_up_to_.back() + 1));
  return plain && lacking;
}

std::vector<RuleRef> enforced_rules(const std::vector<RuleRef>& rules, PatternMatcher& matcher) {
  std::vector<RuleRef> out;
  for (const RuleRef& ref : rules) {
    const Json* enforcement = find_member(*ref.rule, "enforcement");
    if (enforcement == nullptr || !enforcement->is_string() ||
        base::is_blank(enforcement->get_ref<const std::string&>()))
      continue;
    const Json* pattern = rule_member(*ref.rule, "commandPattern", "command_pattern");
    if (pattern == nullptr || !pattern->is_string() ||
        pattern->get_ref<const std::string&>().empty())
      continue;
    if (matcher.matches(pattern->get_ref<const std::string&>())) out.push_back(ref);
  }
  return out;
}

std::vector<RuleRef> rules_for_command(const std::vector<RuleRef>& rules,
                                       std::string_view command) {
  PatternMatcher matcher(command);
  return enforced_rules(rules, matcher);
}

std::optional<std::vector<std::string>> command_patterns_in(std::string_view cache_text) {
  const std::optional<std::vector<PatternLine>> found = pattern_lines(cache_text);
  if (!found) return std::nullopt;
  std::vector<std::string> patterns;
  for (const PatternLine& line : *found) line.pattern.read_into(patterns.emplace_back());
  return patterns;
}

std::optional<Json> rules_holding_patterns(std::string_view cache_text,
                                           const std::function<bool(const std::string&)>& wanted) {
  const std::string_view text = cache_text;
  const std::optional<std::vector<PatternLine>> found = pattern_lines(text);
  if (!found) return std::nullopt;

  Json rules = Json::object();
  std::size_t last_block = text.size();  // a rule naming two patterns is taken once
  std::string pattern;                   // each in turn
  for (const PatternLine& entry : *found) {
    if (!wanted(entry.pattern.read_into(pattern))) continue;
    const std::optional<std::size_t> header =
        parent_line(text, entry.line, indent_of(line_at(text, entry.line)));
    if (!header || !is_rule_header(base::rstrip(line_at(text, *header)))) return std::nullopt;
    if (*header == last_block) continue;
    const std::size_t rule_indent = indent_of(line_at(text, *header));
    const std::optional<std::size_t> category_line = parent_line(text, *header, rule_indent);
    if (!category_line || indent_of(line_at(text, *category_line)) != 0) return std::nullopt;
    const std::string_view category = base::rstrip(line_at(text, *category_line));
    if (category != "constraints:" && category != "guardrails:") {
      if (category.find_first_of("&*!{[|>'\"#") != std::string_view::npos || category.back() != ':')
        return std::nullopt;
      continue;  // a category whose rules are never picked
    }
    std::string block(category);
    block += '\n';
    for (std::size_t at = *header; at < text.size(); at = next_line(text, at)) {
      const std::string_view line = line_at(text, at);
      if (at != *header && !is_comment_or_blank(line) && indent_of(line) <= rule_indent) break;
      block.append(line);
      block += '\n';
    }
    const base::YamlLoad load = base::load_yaml(block);
    if (!load.ok() || !load.value.is_object()) return std::nullopt;
    const std::string name(category.substr(0, category.size() - 1));
    for (const auto& [slug, rule] : load.value[name].items()) rules[name][slug] = rule;
    last_block = *header;
  }
  return rules;
}

}  // namespace velmor::services::rules
