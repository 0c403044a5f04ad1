#include "velmor/commands/hook/rules_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "velmor/base/yaml.hpp"

namespace velmor::commands::rules_scan {

using base::Json;

namespace {

// Thrown where the text leaves the forms the scan settles; caught in rules_at_phase.
struct Unsure {};

[[noreturn]] void unsure() { throw Unsure{}; }

// The YAML reader takes a simple key of at most 1024 characters.
constexpr std::size_t kMaxKeyBytes = 1000;

// True when every byte is printable ASCII (0x20 to 0x7E) or a line feed.
bool ascii_lines(std::string_view s) {
  std::size_t i = 0;
#ifdef __SSE2__
  // Sixteen at a time: as signed bytes, those below 0x20 are the controls and every byte of
  // 0x80 and above.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i low = _mm_andnot_si128(_mm_cmpeq_epi8(v, line_feed), _mm_cmplt_epi8(v, space));
    if (_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del))) != 0) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c > 0x7E) return false;
  }
  return true;
}

// True when the line is UTF-8 of characters the YAML reader takes as printable and no line
// break: no control character, no NEL, line or paragraph separator, byte order mark or
// non-character.
bool printable(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c > 0x7E) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    i += length;
  }
  return true;
}

bool is_entry(std::string_view content) {
  return content[0] == '-' && (content.size() == 1 || content[1] == ' ');
}

// Characters that may not begin a plain scalar.
bool is_indicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`': return true;
    default: return false;
  }
}

std::string_view lstrip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::string_view rstrip_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Where a comment begins (" #"), or npos.
std::size_t comment_at(std::string_view s) {
  for (std::size_t p = s.find('#', 1); p != std::string_view::npos; p = s.find('#', p + 1)) {
    if (s[p - 1] == ' ') return p - 1;
  }
  return std::string_view::npos;
}

// What may follow a value on its line: blanks, then nothing or a comment after a blank.
void expect_line_end(std::string_view rest) {
  const std::string_view left = lstrip_spaces(rest);
  if (left.empty() || (left.front() == '#' && left.size() < rest.size())) return;
  unsure();
}

// The characters of a simple key: letters, digits, '_', '-' and '.'.
constexpr std::array<bool, 256> kKeyChars = [] {
  std::array<bool, 256> chars{};
  for (unsigned c = 0; c < 256; ++c) {
    chars[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
  }
  return chars;
}();

bool is_key_char(char c) { return kKeyChars[static_cast<unsigned char>(c)]; }

// Past the run of key characters that begins at `at`.
const char* skip_key_chars(const char* at, const char* end) {
#ifdef __SSE2__
  // Sixteen at a time while sixteen are left: letters, digits, '_', '-' and '.'; as signed
  // bytes, every byte of 0x80 and above falls outside the ranges.
  const auto in = [](__m128i v, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i key =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(in(v, 'a', 'z'), in(v, 'A', 'Z')), in(v, '-', '9')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    // '/' lies between '-' and '9'.
    const __m128i other = _mm_or_si128(_mm_andnot_si128(key, _mm_set1_epi8(-1)),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    const int mask = _mm_movemask_epi8(other);
    if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
    at += 16;
  }
#endif
  while (at != end && is_key_char(*at)) ++at;
  return at;
}

// What ends a plain item of a flow sequence: 1 for ',' and ']', 2 for what the scan leaves
// to the reader there.
constexpr std::array<unsigned char, 256> kFlowStops = [] {
  std::array<unsigned char, 256> stops{};
  stops[static_cast<unsigned char>(',')] = stops[static_cast<unsigned char>(']')] = 1;
  for (const char c : std::string_view("[{}#:")) stops[static_cast<unsigned char>(c)] = 2;
  return stops;
}();

// True when a plain scalar reads as text whatever it says: it does not begin like a number, a
// date or null, and is none of the words that read as true, false or null.
bool surely_text(std::string_view plain) {
  static constexpr std::string_view kWords[] = {
      "null", "Null", "NULL", "yes", "Yes",   "YES",   "no",    "No",  "NO",  "true", "True",
      "TRUE", "on",   "On",   "ON",  "false", "False", "FALSE", "off", "Off", "OFF"};
  if (plain.empty()) return false;
  const char first = plain.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.' ||
      first == '~')
    return false;
  return plain.size() > 5 ||
         std::find(std::begin(kWords), std::end(kWords), plain) == std::end(kWords);
}

// A plain scalar of the date form may name a day that does not exist, which fails the whole
// document; the scan leaves every such scalar to the reader.
void expect_no_date(std::string_view plain) {
  if (plain.size() >= 5 && plain[4] == '-' &&
      std::all_of(plain.begin(), plain.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    unsure();
}

// A one-line scalar: its text as written between the quotes (a single-quoted one still with its
// doubled quotes) or plain.
struct Scalar {
  enum class Form { plain, single, double_ } form = Form::plain;
  std::string_view raw;

  std::string text() const {
    if (form != Form::single) return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      out += raw[i];
      if (raw[i] == '\'') ++i;  // a doubled quote is one quote
    }
    return out;
  }

  bool is(std::string_view word) const {
    if (form == Form::single && raw.find('\'') != std::string_view::npos) return text() == word;
    return raw == word;
  }

  // Its value when it is surely text; otherwise the scan cannot tell.
  Json text_value() const {
    if (form == Form::plain && !surely_text(raw)) unsure();
    return text();
  }
};

// A quoted scalar opening at s[0] and closing on the same line; `end` is set past its closing
// quote. A double-quoted one with an escape is left to the reader.
Scalar quoted(std::string_view s, std::size_t& end) {
  if (s[0] == '\'') {
    for (std::size_t i = 1;;) {
      const std::size_t quote = s.find('\'', i);
      if (quote == std::string_view::npos) unsure();
      if (quote + 1 < s.size() && s[quote + 1] == '\'') {
        i = quote + 2;
        continue;
      }
      end = quote + 1;
      return {Scalar::Form::single, s.substr(1, quote - 1)};
    }
  }
  const std::size_t stop = s.find('"', 1);
  if (stop == std::string_view::npos || s.substr(1, stop - 1).find('\\') != std::string_view::npos)
    unsure();
  end = stop + 1;
  return {Scalar::Form::double_, s.substr(1, stop - 1)};
}

// A value as far as the answer needs it.
struct Value {
  enum class Kind { null, scalar, list, mapping } kind = Kind::null;
  Scalar scalar;             // a scalar's
  bool lists_phase = false;  // a list's: one of its items is the phase's name
};

// The rule fields the answer reads, one bit each.
enum Field : unsigned {
  kOther = 0,
  kStatus = 1,
  kRuleType = 2,
  kAppliesAt = 4,
  kAppliesAtSnake = 8,
  kName = 16,
  kDescription = 32,
  kTitle = 64,
  kSeverity = 128,
};

Field field_of(std::string_view key) {
  const auto is = [&](std::string_view name, Field field) { return key == name ? field : kOther; };
  switch (key.size()) {
    case 4: return is("name", kName);
    case 5: return is("title", kTitle);
    case 6: return is("status", kStatus);
    case 8: return is("ruleType", kRuleType);
    case 9: return is("appliesAt", kAppliesAt);
    case 10: return is("applies_at", kAppliesAtSnake);
    case 11: return is("description", kDescription);
    case 15: return is("defaultSeverity", kSeverity);
    default: return kOther;
  }
}

struct Line {
  std::size_t start = 0;     // the offset the line starts at
  std::size_t indent = 0;    // leading blanks
  std::string_view content;  // the rest of the line, never empty, never a comment
};

// A rule to show: where its fields begin.
struct Shown {
  std::string_view slug;
  std::size_t rule_indent = 0;
  std::size_t fields = 0;
};

struct Category {
  std::string_view name;
  std::vector<std::pair<std::uint64_t, std::string_view>> slugs;  // hashed, to find one given twice
  std::vector<Shown> shown;
  std::size_t applying = 0;
};

class Scan {
 public:
  // `ascii`: the text is known to hold only printable ASCII and line feeds.
  Scan(std::string_view text, std::string_view phase, bool ascii, std::size_t from = 0)
      : text_(text), phase_(phase), ascii_(ascii), pos_(from) {}

  // The whole text: every top-level key once, the categories read rule by rule, any other
  // member parsed alone.
  void document(std::array<Category, 2>& categories, std::size_t shown) {
    std::vector<std::string_view> keys;
    while (const Line* line = peek()) {
      if (line->indent != 0) unsure();
      const std::size_t start = line->start;
      const auto [key, rest] = key_and_rest(line->content);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) unsure();
      keys.push_back(key);
      take();
      Category* category = nullptr;
      for (Category& each : categories) {
        if (each.name == key) category = &each;
      }
      if (category == nullptr) {
        other_member(start);
        continue;
      }
      expect_line_end(rest);
      rules(*category, shown);
    }
    for (Category& category : categories) {
      std::sort(category.slugs.begin(), category.slugs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 1; i < category.slugs.size(); ++i) {
        for (std::size_t j = i; j-- > 0 && category.slugs[j].first == category.slugs[i].first;) {
          if (category.slugs[j].second == category.slugs[i].second) unsure();
        }
      }
    }
  }

  // The fields of the rule whose lines follow, kept in `rule`: those its line shows.
  void build(std::size_t rule_indent, Json& rule) { read_rule(rule_indent, &rule); }

 private:
  // The next line with content, blank and comment lines passed over; null at the end.
  const Line* peek() {
    if (peeked_) return at_end_ ? nullptr : &line_;
    peeked_ = true;
    while (pos_ < text_.size()) {
      const char* start = text_.data() + pos_;
      const auto* break_at =
          static_cast<const char*>(std::memchr(start, '\n', text_.size() - pos_));
      const std::size_t length =
          break_at != nullptr ? static_cast<std::size_t>(break_at - start) : text_.size() - pos_;
      const std::string_view raw(start, length);
      const std::size_t line_start = pos_;
      pos_ += length + (break_at != nullptr ? 1 : 0);
      if (!ascii_ && !printable(raw)) unsure();
      std::size_t indent = 0;
      while (indent < length && raw[indent] == ' ') ++indent;
      if (indent == length || raw[indent] == '#') continue;
      // Document markers and directives.
      if (indent == 0 && (raw.starts_with("---") || raw.starts_with("...") || raw[0] == '%'))
        unsure();
      line_ = {line_start, indent, raw.substr(indent)};
      return &line_;
    }
    at_end_ = true;
    return nullptr;
  }

  void take() { peeked_ = false; }

  // A line's simple key (letters, digits, '_', '-' and '.', read as text) and what follows its
  // ':'.
  static std::pair<std::string_view, std::string_view> key_and_rest(std::string_view content) {
    const char* const begin = content.data();
    const char* const end = begin + content.size();
    const char* const at = skip_key_chars(begin, end);
    const auto colon = static_cast<std::size_t>(at - begin);
    if (colon == 0 || colon > kMaxKeyBytes || colon == content.size() || content[colon] != ':')
      unsure();
    const std::string_view key = content.substr(0, colon);
    if (colon + 1 < content.size() && content[colon + 1] != ' ') unsure();
    if (!surely_text(key)) unsure();
    return {key, content.substr(colon + 1)};
  }

  // A top-level member the answer does not read, up to the next top-level line: it must parse
  // alone, and without anchors, so that it parses so within the whole.
  void other_member(std::size_t start) {
    while (const Line* line = peek()) {
      if (line->indent == 0) break;
      take();
    }
    const std::size_t end = at_end_ ? text_.size() : line_.start;
    const std::string_view member = text_.substr(start, end - start);
    if (member.find('&') != std::string_view::npos || !base::load_yaml(member).ok()) unsure();
  }

  // The rules of a category: a block mapping of slugs to rules (or nothing).
  void rules(Category& category, std::size_t shown) {
    const Line* line = peek();
    if (line == nullptr || line->indent == 0) return;
    const std::size_t rule_indent = line->indent;
    while ((line = peek()) != nullptr && line->indent != 0) {
      if (line->indent != rule_indent || is_entry(line->content)) unsure();
      const auto [slug, rest] = key_and_rest(line->content);
      expect_line_end(rest);
      take();
      category.slugs.emplace_back(hash(slug), slug);
      const std::size_t fields = peeked_end();
      if (!read_rule(rule_indent, nullptr)) continue;
      if (category.shown.size() < shown) category.shown.push_back({slug, rule_indent, fields});
      ++category.applying;
    }
  }

  // Where the next line starts.
  std::size_t peeked_end() const { return pos_; }

  // The rule whose field lines follow, more indented than its key; whether it is picked and
  // applies at the phase. With `build`, the fields its line shows are kept there.
  bool read_rule(std::size_t rule_indent, Json* build) {
    const Line* line = peek();
    if (line == nullptr || line->indent <= rule_indent) return false;  // null: no rule
    const std::size_t indent = line->indent;
    unsigned seen = 0;
    bool active = true;
    bool rule_type = true;
    std::optional<bool> listed;        // appliesAt
    std::optional<bool> listed_snake;  // applies_at
    while ((line = peek()) != nullptr && line->indent > rule_indent) {
      if (line->indent != indent || is_entry(line->content)) unsure();
      const auto [key, rest] = key_and_rest(line->content);
      take();
      const Field field = field_of(key);
      if ((seen & field) != 0) unsure();
      seen |= field;
      const Value value = read_value(rest, indent, true);
      const bool text = value.kind == Value::Kind::scalar;
      switch (field) {
        case kStatus:
          active = text && (value.scalar.is("active") || value.scalar.is("accepted"));
          break;
        case kRuleType:
          rule_type = text && (value.scalar.is("constraint") || value.scalar.is("guardrail"));
          break;
        case kAppliesAt: listed = value.kind == Value::Kind::list && value.lists_phase; break;
        case kAppliesAtSnake:
          listed_snake = value.kind == Value::Kind::list && value.lists_phase;
          break;
        default: break;
      }
      if (build == nullptr) continue;
      if (field == kName) {
        if (value.kind == Value::Kind::null) {
          (*build)["name"] = nullptr;
        } else if (text) {
          (*build)["name"] = value.scalar.text_value();
        } else {
          unsure();
        }
      } else if (field == kDescription || field == kTitle || field == kSeverity) {
        // Only text shows; a value of another kind is as good as none.
        if (text) (*build)[std::string(key)] = value.scalar.text_value();
      }
    }
    const bool applies = active && rule_type && (listed ? *listed : listed_snake.value_or(false));
    if (build != nullptr) (*build)["appliesAt"] = Json::array({phase_});
    return applies;
  }

  // The value after a key's ':' or an entry's '-' on its line (`rest`), owned by the key or
  // entry at column `owner`.
  Value read_value(std::string_view rest, std::size_t owner, bool of_key) {
    rest = lstrip_spaces(rest);
    Value value;
    if (rest.empty() || rest.front() == '#') {
      const Line* next = peek();
      if (next != nullptr && next->indent > owner) {
        if (!is_entry(next->content)) unsure();
        return sequence(next->indent, false);
      }
      if (next != nullptr && of_key && next->indent == owner && is_entry(next->content))
        return sequence(owner, true);
      return value;
    }
    const char c = rest.front();
    if (c == '[') {
      value = flow_sequence(rest);
    } else if (c == '{') {
      const std::string_view inner = lstrip_spaces(rest.substr(1));
      if (inner.empty() || inner.front() != '}') unsure();
      expect_line_end(inner.substr(1));
      value.kind = Value::Kind::mapping;
    } else if (c == '\'' || c == '"') {
      std::size_t end = 0;
      value.kind = Value::Kind::scalar;
      value.scalar = quoted(rest, end);
      expect_line_end(rest.substr(end));
    } else {
      if (is_indicator(c) && !(c == '-' && rest.size() > 1 && rest[1] != ' ')) unsure();
      std::string_view plain = rest;
      if (const std::size_t comment = comment_at(plain); comment != std::string_view::npos)
        plain = plain.substr(0, comment);
      plain = rstrip_spaces(plain);
      if (plain.find(": ") != std::string_view::npos || plain.back() == ':') unsure();
      expect_no_date(plain);
      value.kind = Value::Kind::scalar;
      value.scalar = {Scalar::Form::plain, plain};
    }
    // Nothing of the value goes on below: no more lines of a plain scalar, no nested node.
    const Line* next = peek();
    if (next != nullptr && next->indent > owner) unsure();
    return value;
  }

  // The block sequence whose entries stand at column `indent`, each a one-line value; an
  // indentless one (entries at their key's column) ends at the next key.
  Value sequence(std::size_t indent, bool indentless) {
    Value list;
    list.kind = Value::Kind::list;
    while (const Line* line = peek()) {
      if (line->indent < indent) break;
      if (line->indent > indent) unsure();
      if (!is_entry(line->content)) {
        if (indentless) break;
        unsure();
      }
      const std::string_view rest = lstrip_spaces(line->content.substr(1));
      take();
      // A nested node, an empty entry or a mapping begun on the entry's line.
      if (rest.empty() || rest.front() == '#' || rest.find(':') != std::string_view::npos) unsure();
      const Value item = read_value(rest, indent, false);
      if (item.kind == Value::Kind::scalar && item.scalar.is(phase_)) list.lists_phase = true;
    }
    return list;
  }

  // A flow sequence of one-line scalars that opens at s[0] and closes on the same line.
  Value flow_sequence(std::string_view s) const {
    Value list;
    list.kind = Value::Kind::list;
    std::size_t i = 1;
    const auto skip_blanks = [&] {
      while (i < s.size() && s[i] == ' ') ++i;
    };
    skip_blanks();
    if (i < s.size() && s[i] == ']') {
      expect_line_end(s.substr(i + 1));
      return list;
    }
    for (;;) {
      skip_blanks();
      if (i == s.size()) unsure();
      Scalar item;
      if (s[i] == '\'' || s[i] == '"') {
        std::size_t end = 0;
        item = quoted(s.substr(i), end);
        i += end;
      } else {
        const char c = s[i];
        if (is_indicator(c) && !(c == '-' && i + 1 < s.size() && s[i + 1] != ' ')) unsure();
        // Up to the ',' or ']' after it; a bracket, brace, '#' or ':' on the way is left to the
        // reader.
        std::size_t end = i;
        while (end < s.size() && kFlowStops[static_cast<unsigned char>(s[end])] == 0) ++end;
        if (end == s.size() || kFlowStops[static_cast<unsigned char>(s[end])] == 2) unsure();
        const std::string_view text = rstrip_spaces(s.substr(i, end - i));
        expect_no_date(text);
        item = {Scalar::Form::plain, text};
        i = end;
      }
      if (item.is(phase_)) list.lists_phase = true;
      skip_blanks();
      if (i == s.size()) unsure();
      if (s[i] == ']') {
        expect_line_end(s.substr(i + 1));
        return list;
      }
      if (s[i] != ',') unsure();
      ++i;
      skip_blanks();
      if (i < s.size() && s[i] == ']') unsure();  // a trailing comma
    }
  }

  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
  }

  std::string_view text_;
  std::string_view phase_;
  bool ascii_ = false;
  std::size_t pos_ = 0;
  Line line_;
  bool peeked_ = false;
  bool at_end_ = false;
};

}  // namespace

const std::vector<std::string_view>& phase_fields() {
  static const std::vector<std::string_view> fields = {
      "status",     "ruleType",        "name",        "appliesAt",
      "applies_at", "defaultSeverity", "description", "title"};
  return fields;
}

std::optional<PhaseRules> rules_at_phase(std::string_view cache_text, std::string_view phase,
                                         std::size_t shown) {
  try {
    std::array<Category, 2> categories{Category{"constraints", {}, {}, 0},
                                       Category{"guardrails", {}, {}, 0}};
    const bool ascii = ascii_lines(cache_text);
    Scan(cache_text, phase, ascii).document(categories, shown);
    PhaseRules result;
    result.cache = Json::object();
    std::size_t built = 0;
    for (const Category& category : categories) {
      for (const Shown& rule : category.shown) {
        if (built == shown) break;
        Json fields = Json::object();
        Scan(cache_text, phase, ascii, rule.fields).build(rule.rule_indent, fields);
        result.cache[std::string(category.name)][std::string(rule.slug)] = std::move(fields);
        ++built;
      }
      result.more += category.applying;
    }
    result.more -= built;
    return result;
  } catch (const Unsure&) {
    return std::nullopt;
  }
}

}  // namespace velmor::commands::rules_scan
