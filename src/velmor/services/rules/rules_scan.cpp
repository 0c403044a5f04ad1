#include "velmor/services/rules/rules_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/base/yaml_lines.hpp"

namespace velmor::services::rules_scan {

using base::Json;

namespace {

using namespace base::yaml_lines;

Json::object_t::Container& members_of(Json& object) {
  return static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
}

// Thrown where the text leaves the forms the scan settles; caught in rules_at_phase.
struct Unsure {};

[[noreturn]] void unsure() { throw Unsure{}; }

// The YAML reader takes a simple key of at most 1024 characters.
constexpr std::size_t kMaxKeyBytes = 1000;

// What may follow a value on its line: blanks, then nothing or a comment after a blank.
void expect_line_end(std::string_view rest) {
  if (!is_line_end(rest)) unsure();
}

// True when a plain scalar reads as text whatever it says: it does not begin like a number, a
// date or null, and is none of the words that read as true, false or null.
bool is_word(std::string_view plain) {
  static constexpr std::string_view kWords[] = {
      "null", "Null", "NULL", "yes", "Yes",   "YES",   "no",    "No",  "NO",  "true", "True",
      "TRUE", "on",   "On",   "ON",  "false", "False", "FALSE", "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), plain) != std::end(kWords);
}

inline bool surely_text(std::string_view plain) {
  if (plain.empty()) return false;
  const char first = plain.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.' ||
      first == '~')
    return false;
  return plain.size() > 5 || !is_word(plain);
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
  // The sizes are equal here: a comparison of known size, which the compiler writes in line.
  const auto is = [&](const auto& name, Field field) {
    return std::memcmp(key.data(), name, sizeof name - 1) == 0 ? field : kOther;
  };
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
  std::vector<std::uint64_t> slugs;  // hashed, to find one given twice
  std::vector<Shown> shown;
  std::size_t applying = 0;
};

class Scan {
 public:
  Scan(std::string_view text, std::string_view phase, std::size_t from = 0)
      : text_(text), phase_(phase), pos_(from) {}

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
    for (Category& category : categories) expect_distinct(category.slugs);
  }

  // The fields of the rule whose lines follow, kept in `rule`: those its line shows.
  void build(std::size_t rule_indent, Json& rule) { read_rule(rule_indent, &rule); }

 private:
  // The next line with content, blank and comment lines passed over; null at the end.
  const Line* peek() {
    if (peeked_) return at_end_ ? nullptr : &line_;
    peeked_ = true;
    while (pos_ < text_.size()) {
      const std::size_t line_start = pos_;
      const base::byte_scan::Line scanned = base::byte_scan::printable_line(text_, pos_);
      const std::size_t break_at = scanned.end;
      const std::size_t length = break_at - line_start;
      const std::string_view raw(text_.data() + line_start, length);
      pos_ = break_at + (break_at < text_.size() ? 1 : 0);
      if (!scanned.printable && !printable(raw)) unsure();
      const std::size_t indent = base::byte_scan::blanks_end(raw);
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

  // `s` (a view into the text) with at least a block's worth of the text after its start, where
  // the text has it: a short key or value is then scanned in one vector step, not byte by byte.
  std::string_view widened(std::string_view s) const {
    const std::size_t left = static_cast<std::size_t>(text_.data() + text_.size() - s.data());
    return {s.data(), std::max(s.size(), std::min<std::size_t>(left, 16))};
  }

  // Whether a '#' or ':' lies in `s`.
  bool marked(std::string_view s) const {
    return base::byte_scan::first_of(widened(s), 0, '#', ':') < s.size();
  }

  // A line's simple key (letters, digits, '_', '-' and '.', read as text) and what follows its
  // ':'.
  std::pair<std::string_view, std::string_view> key_and_rest(std::string_view content) const {
    const std::size_t colon =
        std::min(base::byte_scan::name_end(widened(content), 0), content.size());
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
      category.slugs.push_back(hash(slug));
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
    std::string_view key;
    Value value;
    // The fields mostly stand where the rule before had them: a line read quickly there is the
    // rule's first field line.
    std::size_t indent = field_indent_;
    bool read = indent > rule_indent && quick_field(indent, 0, key, value);
    const Line* line = nullptr;
    if (!read) {
      line = peek();
      if (line == nullptr || line->indent <= rule_indent) return false;  // null: no rule
      indent = field_indent_ = line->indent;
      unpeek();
    }
    unsigned seen = 0;
    bool active = true;
    bool rule_type = true;
    std::optional<bool> listed;        // appliesAt
    std::optional<bool> listed_snake;  // applies_at
    for (std::size_t slot = 0;; ++slot, read = false) {
      // A line the quick reader declines is read by the general one, which says what is wrong
      // with it or reads its value on the lines below. A quick line's value ends on it: a line
      // below indented further fails in the general reader as it would have after the value.
      if (!read && !quick_field(indent, slot, key, value)) {
        line = peek();
        if (line == nullptr || line->indent <= rule_indent) break;
        if (line->indent != indent || is_entry(line->content)) unsure();
        std::string_view rest;
        std::tie(key, rest) = key_and_rest(line->content);
        take();
        value = read_value(rest, indent, true);
        unpeek();
      }
      const Field field = field_of(key);
      if ((seen & field) != 0) unsure();
      seen |= field;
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
      auto& members = members_of(*build);
      if (field == kName) {
        if (value.kind == Value::Kind::null) {
          members.emplace_back("name", nullptr);
        } else if (text) {
          members.emplace_back("name", value.scalar.text_value());
        } else {
          unsure();
        }
      } else if (field == kDescription || field == kTitle || field == kSeverity) {
        // Only text shows; a value of another kind is as good as none.
        if (text) members.emplace_back(std::string(key), value.scalar.text_value());
      }
    }
    const bool applies = active && rule_type && (listed ? *listed : listed_snake.value_or(false));
    if (build != nullptr) {
      Json phases = Json::array();
      phases.get_ref<Json::array_t&>().emplace_back(std::string(phase_));
      members_of(*build).emplace_back("appliesAt", std::move(phases));
    }
    return applies;
  }

  // The field line at pos_, when it stands at column `indent` and holds a simple key and a value
  // of the common one-line forms (see one_line_scalar, and flow sequences): its key and value,
  // read as the general path reads them, and the line taken. False, with nothing taken, for any
  // other line.
  // Rules mostly repeat the lines of the rule before, field by field (`slot`: the field's place
  // in its rule): a line as read before is taken as it was read then, a key as read before
  // without its characters tested again.
  bool quick_field(std::size_t indent, std::size_t slot, std::string_view& key, Value& value) {
    if (peeked_ || pos_ >= text_.size() || indent > 8) return false;
    const char* const line = text_.data() + pos_;
    if (text_.size() - pos_ <= indent || !blanks_then_text(line, indent)) return false;
    Recalled* const recalled = slot < recalled_.size() ? &recalled_[slot] : nullptr;
    if (recalled != nullptr && recalled->indent == indent && recalled->size != 0 &&
        recalled->size <= text_.size() - pos_ && same_line(line, recalled->line, recalled->size)) {
      key = recalled->key;
      value = recalled->value;
      pos_ += recalled->size;
      return true;
    }
    const base::byte_scan::Line scanned = base::byte_scan::printable_line(text_, pos_);
    const std::size_t end_at = scanned.end;
    if (end_at - pos_ <= indent ||
        (!scanned.printable && !printable(text_.substr(pos_, end_at - pos_))))
      return false;
    const char* const end = text_.data() + end_at;
    const char* const start = line + indent;
    const char* colon = nullptr;
    if (recalled != nullptr && recalled->size != 0 &&
        recalled->key.size() < static_cast<std::size_t>(end - start) &&
        std::memcmp(start, recalled->key.data(), recalled->key.size() + 1) == 0) {
      // The same key and its ':'.
      colon = start + recalled->key.size();
      key = std::string_view(start, recalled->key.size());
    } else {
      colon =
          start +
          std::min(base::byte_scan::name_end(
                       widened(std::string_view(start, static_cast<std::size_t>(end - start))), 0),
                   static_cast<std::size_t>(end - start));
      if (colon == start || colon == end || *colon != ':' ||
          static_cast<std::size_t>(colon - start) > kMaxKeyBytes)
        return false;
      key = std::string_view(start, static_cast<std::size_t>(colon - start));
      if (!surely_text(key)) return false;
    }
    const std::string_view rest(colon + 1, static_cast<std::size_t>(end - colon - 1));
    if (rest.size() >= 2 && rest[0] == ' ' && rest[1] == '[') {
      value = flow_sequence(rest.substr(1));
    } else if (!one_line_scalar(rest, value)) {
      return false;
    }
    pos_ = end_at + (end_at < text_.size() ? 1 : 0);
    // Only a line that ends in a break is recalled: one equal to it ends there too.
    if (recalled != nullptr && end_at < text_.size())
      *recalled = {line, end_at + 1 - (line - text_.data()), indent, key, value};
    return true;
  }

  // Whether the text at `line` starts with `indent` blanks and then a byte that is not one.
  // At most eight blanks: a byte at a time, which the compiler keeps in line.
  static bool blanks_then_text(const char* line, std::size_t indent) {
    return line[indent] != ' ' &&
           base::byte_scan::scalar::blanks_end(std::string_view(line, indent), 0) == indent;
  }

  // Whether the n bytes at `line` and at `before` are the same: the last eight first, where
  // lines that differ mostly do (a number or a name near their end).
  static bool same_line(const char* line, const char* before, std::size_t n) {
    if (n >= 8) {
      std::uint64_t now;
      std::uint64_t then;
      std::memcpy(&now, line + n - 8, sizeof now);
      std::memcpy(&then, before + n - 8, sizeof then);
      if (now != then) return false;
      n -= 8;
    }
    return std::memcmp(line, before, n) == 0;
  }

  // Back to the start of the line peeked, so that it is read again.
  void unpeek() {
    if (peeked_ && !at_end_) pos_ = line_.start;
    peeked_ = false;
    at_end_ = false;
  }

  // The common forms of a key's value, read as read_value reads them with fewer steps: after one
  // blank, a quoted scalar closing at the line's end with no quote or escape inside, or a plain
  // scalar with no '#' or ':' and no blank at its end. False for any other form.
  bool one_line_scalar(std::string_view rest, Value& value) const {
    if (rest.size() < 2 || rest[0] != ' ') return false;
    const char* const at = rest.data() + 1;
    const std::size_t size = rest.size() - 1;
    const char c = at[0];
    if (c == '\'' || c == '"') {
      if (std::memchr(at + 1, c, size - 1) != at + size - 1) return false;
      const std::string_view raw(at + 1, size - 2);
      if (c == '"' && raw.find('\\') != std::string_view::npos) return false;
      value.kind = Value::Kind::scalar;
      value.scalar = {c == '\'' ? Scalar::Form::single : Scalar::Form::double_, raw};
      return true;
    }
    if (c == ' ' || (is_indicator(c) && !(c == '-' && size > 1 && at[1] != ' '))) return false;
    const std::string_view plain(at, size);
    if (plain.back() == ' ' || marked(plain)) return false;
    expect_no_date(plain);
    value.kind = Value::Kind::scalar;
    value.scalar = {Scalar::Form::plain, plain};
    return true;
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
      if (marked(plain)) {
        if (const std::size_t comment = comment_at(plain); comment != std::string_view::npos)
          plain = plain.substr(0, comment);
        plain = rstrip_spaces(plain);
        if (plain.find(": ") != std::string_view::npos || plain.back() == ':') unsure();
      } else {
        plain = rstrip_spaces(plain);
      }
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
    const bool read = read_flow_sequence(
        s,
        [&](std::string_view rest) {
          std::size_t end = 0;
          if (quoted(rest, end).is(phase_)) list.lists_phase = true;
          return end;
        },
        [&](std::string_view text) {
          expect_no_date(text);
          if (Scalar{Scalar::Form::plain, text}.is(phase_)) list.lists_phase = true;
        });
    if (!read) unsure();
    return list;
  }

  // A slug given twice is left to the reader; so is, harmlessly, one whose hash another shares.
  static void expect_distinct(std::vector<std::uint64_t>& slugs) {
    std::sort(slugs.begin(), slugs.end());
    if (std::adjacent_find(slugs.begin(), slugs.end()) != slugs.end()) unsure();
  }

  // Eight bytes at a time, each round multiplied and folded.
  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
    const auto mix = [&](std::uint64_t word) {
      h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      mix(word);
    }
    std::uint64_t last = 0;
    std::memcpy(&last, s.data() + i, s.size() - i);
    mix(last);
    return h;
  }

  // A field line read quickly, with its break.
  struct Recalled {
    const char* line = nullptr;
    std::size_t size = 0;
    std::size_t indent = 0;
    std::string_view key;
    Value value;
  };

  std::string_view text_;
  std::string_view phase_;

  std::array<Recalled, 8> recalled_{};
  std::size_t field_indent_ = 0;  // the last rule's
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
    Scan(cache_text, phase).document(categories, shown);
    PhaseRules result;
    result.cache = Json::object();
    std::size_t built = 0;
    for (const Category& category : categories) {
      // Slugs and field names are each given once (the scan made sure), so members go in
      // without a lookup.
      Json rules = Json::object();
      auto& members = members_of(rules);
      for (const Shown& rule : category.shown) {
        if (built == shown) break;
        Json fields = Json::object();
        members_of(fields).reserve(5);
        Scan(cache_text, phase, rule.fields).build(rule.rule_indent, fields);
        members.emplace_back(std::string(rule.slug), std::move(fields));
        ++built;
      }
      if (!members.empty())
        members_of(result.cache).emplace_back(std::string(category.name), std::move(rules));
      result.more += category.applying;
    }
    result.more -= built;
    return result;
  } catch (const Unsure&) {
    return std::nullopt;
  }
}

}  // namespace velmor::services::rules_scan
