// YAML writing: block style laid out as other tools lay it out, every text quoted whenever
// reading it back would give anything but that text.

#include "velmor/base/yaml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml_internal.hpp"

namespace velmor::base {

using namespace yaml_detail;

namespace {

// ---------------------------------------------------------------------------------------
// Writing.

// Python's repr of a finite float with the ".0" that keeps an exponent form a float:
// 1.0, 0.0001, 1.0e+20, 1.5e-05.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = json_float_text(d);
  for (char& c : s) {
    if (c == 'E') c = 'e';
  }
  if (s.find('.') == std::string::npos) {
    const std::size_t e = s.find('e');
    if (e != std::string::npos) s.insert(e, ".0");
  }
  return s;
}

// Two digits of a field already checked to lie in 0..99.
std::string two(int v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// The form other writers give a date or datetime (ISO with a blank between date and time).
std::string canonical_stamp(const Stamp& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", t.year);
  std::string out = std::string(buf) + "-" + two(t.month) + "-" + two(t.day);
  if (!t.has_time) return out;
  out += " " + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", t.micro);
    out += buf;
  }
  if (t.has_tz) {
    const int m = std::abs(t.tz_minutes);
    out += (t.tz_minutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
  }
  return out;
}

// The block-style writer. It follows, step for step, the layout rules of the emitter that
// other tools write these files with (indent 2, width 80, simple keys below 128 characters
// counting the "!!str" tag, folding of long quoted texts at their own points), so the bytes
// agree with theirs; libyaml's emitter folds double-quoted texts and measures keys
// differently.
constexpr int kBestIndent = 2;
// Columns where a plain or quoted text may fold onto a new line once it has passed them;
// kBestIndent is the step added per nesting level.
constexpr int kBestWidth = 80;

// CR is not a break here, so a text holding only CR is not multiline; is_blank_or_break still
// counts CR and NUL as separators next to an indicator.
bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_break(char32_t c) {
  return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}

// The result of one scan of a text: whether it may be written plain or in single quotes. Double
// quotes are always possible, so there is no flag for them.
struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// The empty text returns with both styles still allowed; scalar then decides, refusing plain for
// an empty simple key.
Analysis analyze(const std::u32string& s) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false,
       trailing_break = false, break_space = false, space_break = false;
  const std::u32string_view v(s);
  // A text opening with a document marker such as "---x" would be misread at a line start, so it
  // cannot be plain.
  if (v.substr(0, 3) == U"---" || v.substr(0, 3) == U"...") block_indicators = true;
  // The start of the text counts as preceded by whitespace. A one-character text counts as
  // followed by it, so "-" alone and ":" alone both become indicators.
  bool preceded_by_ws = true;
  bool followed_by_ws = s.size() == 1 || is_blank_or_break(s[1]);
  bool previous_space = false, previous_break = false;
  const std::u32string_view leading_indicators = U"#,[]{}&*!|>'\"%@`";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    if (i == 0) {
      if (leading_indicators.find(ch) != std::u32string_view::npos) block_indicators = true;
      // "?", ":" and "-" open an indicator only before a blank: "-1" may stay plain, "- a" may
      // not.
      if ((ch == U'?' || ch == U':') && followed_by_ws) block_indicators = true;
      if (ch == U'-' && followed_by_ws) block_indicators = true;
    } else {
      // Inside the text, ": " would start a mapping value and " #" a comment.
      if (ch == U':' && followed_by_ws) block_indicators = true;
      if (ch == U'#' && preceded_by_ws) block_indicators = true;
    }
    if (is_break(ch)) line_breaks = true;
    // Tab and CR are special too, which rules out plain and single quotes and forces double quotes
    // with escapes.
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) special = true;  // non-ASCII is escaped
    // Spaces and breaks are tracked in pairs. A space right after a break, or right before one,
    // would be dropped by folding on reading back.
    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_ws = is_blank_or_break(ch);
    // The character read next is s[i + 1], so its follower is s[i + 2]; past the end counts as
    // whitespace.
    followed_by_ws = i + 2 >= s.size() || is_blank_or_break(s[i + 2]);
  }
  // Leading or trailing blanks and breaks are stripped from a plain text, so they need quotes.
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.allow_block_plain = false;
  }
  // Single quotes lose the space around a break in the same way, which leaves only double quotes.
  if (break_space) a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks) a.allow_block_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  // scalar uses this to keep multiline texts out of simple keys.
  a.multiline = line_breaks;
  return a;
}

// Keeps the output, the current column and a stack of indents, plus three flags for what the last
// output was. A document is built by the recursion of node down to scalar and the low-level
// writers. run moves the output away, so each instance serves a single run.
class YamlWriter {
 public:
  explicit YamlWriter(YamlKeyOrder order) : order_(order) {}

  // write_indent ends the last line. After a plain root scalar, "..." closes the document: a root
  // text "abc" gives "abc\n...\n". Any later indicator clears open_ended_, so mapping and sequence
  // roots get no marker.
  std::string run(const Json& value) {
    node(value, Ctx{.root = true});
    write_indent();  // document end
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
    return std::move(out_);
  }

 private:
  // Where the node being written sits: at the root, under a mapping, or as a simple key that must
  // stay on one line.
  struct Ctx {
    bool root = false;
    bool mapping = false;
    bool simple_key = false;
  };

  // ---- low-level output (columns count code points) ----

  void put(std::u32string_view data) {
    for (char32_t c : data) append_utf8(out_, c);
    column_ += static_cast<int>(data.size());
  }

  // A blank is put first only when the indicator needs one and the last output was not already
  // whitespace. `whitespace` says whether the indicator itself counts as a blank. `indention`
  // keeps the line counted as indentation only if it already was, as with "-".
  void write_indicator(std::u32string_view indicator, bool need_whitespace,
                       bool whitespace = false, bool indention = false) {
    if (!whitespace_ && need_whitespace) put(U" ");
    put(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  // `br` lets a NEL, LS or PS inside a text be written as itself rather than as LF.
  void write_line_break(char32_t br = U'\n') {
    whitespace_ = true;
    indention_ = true;
    append_utf8(out_, br);
    column_ = 0;
  }

  // A new line starts unless the line so far is only indentation up to the indent. Reaching the
  // indent column without trailing whitespace also breaks. A negative indent counts as 0.
  void write_indent() {
    const int indent = std::max(indent_, 0);
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) {
      write_line_break();
    }
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  // The first level gets 2 for a scalar and 0 for a block, so top-level keys start at column 0.
  // `indentless` keeps a sequence under a mapping key at the key's column: "key:\n- a".
  void increase_indent(bool flow, bool indentless = false) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }

  // Must pair with an earlier increase_indent; the stack is never checked for empty.
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // ---- scalars ----

  // The line breaks text[start, end) of a flow scalar, then the indent of the next line. A
  // leading LF takes one more break: folding reads a single break as a space.
  void write_break_run(const std::u32string& text, std::size_t start, std::size_t end) {
    if (text[start] == U'\n') write_line_break();
    // Each break is written as itself, so NEL, LS and PS survive.
    for (std::size_t i = start; i < end; ++i) write_line_break(text[i]);
    write_indent();
  }

  void write_plain(const std::u32string& text, bool split, bool root) {
    // The flag is set even for an empty text, so a root plain scalar always ends with "...".
    if (root) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) put(U" ");
    whitespace_ = false;
    indention_ = false;
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const bool at_end = end == text.size();
      const char32_t ch = at_end ? 0 : text[end];
      // A lone space past column 80 becomes a break plus indent, which reads back as one space. A
      // run of two or more is written verbatim, since a fold would shrink it to one.
      if (spaces) {
        if (at_end || ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split) {
            write_indent();
            whitespace_ = false;
            indention_ = false;
          } else {
            put(std::u32string_view(text).substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          write_break_run(text, start, end);
          whitespace_ = false;
          indention_ = false;
          start = end;
        }
      } else if (at_end || ch == U' ' || is_break(ch)) {
        put(std::u32string_view(text).substr(start, end - start));
        start = end;
      }
      // The sentinel 0 at the end must not change the state seen by the final flush.
      if (!at_end) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
    }
  }

  void write_single_quoted(const std::u32string& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const bool at_end = end == text.size();
      const char32_t ch = at_end ? 0 : text[end];
      if (spaces) {
        if (at_end || ch != U' ') {
          // A space that opens or ends the text is never folded: after the quote it would be lost
          // on reading back.
          if (start + 1 == end && column_ > kBestWidth && split && start != 0 && !at_end) {
            write_indent();
          } else {
            put(std::u32string_view(text).substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          write_break_run(text, start, end);
          start = end;
        }
      } else if (at_end || ch == U' ' || is_break(ch) || ch == U'\'') {
        if (start < end) {
          put(std::u32string_view(text).substr(start, end - start));
          start = end;
        }
      }
      if (ch == U'\'' && !at_end) {
        put(U"''");
        start = end + 1;
      }
      if (!at_end) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
    }
    // The closing quote follows with no blank.
    write_indicator(U"'", false);
  }

  static std::u32string escape(char32_t ch) {
    char32_t short_form = 0;
    switch (ch) {
      case 0x00: short_form = U'0'; break;
      case 0x07: short_form = U'a'; break;
      case 0x08: short_form = U'b'; break;
      case 0x09: short_form = U't'; break;
      case 0x0A: short_form = U'n'; break;
      case 0x0B: short_form = U'v'; break;
      case 0x0C: short_form = U'f'; break;
      case 0x0D: short_form = U'r'; break;
      case 0x1B: short_form = U'e'; break;
      case U'"': short_form = U'"'; break;
      case U'\\': short_form = U'\\'; break;
      case 0x85: short_form = U'N'; break;
      case 0xA0: short_form = U'_'; break;
      case 0x2028: short_form = U'L'; break;
      case 0x2029: short_form = U'P'; break;
      default: break;
    }
    if (short_form) return std::u32string{U'\\', short_form};
    char buf[16];
    if (ch <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
    } else if (ch <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
    }
    // The ASCII bytes in buf are widened one by one into code points.
    return std::u32string(buf, buf + std::char_traits<char>::length(buf));
  }

  void write_double_quoted(const std::u32string& text, bool split) {
    write_indicator(U"\"", true);
    std::size_t start = 0;
    // The column just after a fold. Folding again before anything of the text follows would
    // part a "\" from the blank it escapes (at an indent past the width, every point is
    // past it), and the reader would take back a different text.
    int folded_at = -1;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const bool at_end = end == text.size();
      const char32_t ch = at_end ? 0 : text[end];
      // Everything outside printable ASCII is escaped, BOM included, along with the quote and the
      // backslash. The pending chunk is flushed first so the order stays intact.
      if (at_end || ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 ||
          ch == 0xFEFF || !(ch >= 0x20 && ch <= 0x7E)) {
        if (start < end) {
          put(std::u32string_view(text).substr(start, end - start));
          start = end;
        }
        if (!at_end) {
          put(escape(ch));
          start = end + 1;
        }
      }
      // A fold may happen at a space, or right after an escape, once the pending chunk would pass
      // column 80. The first and last characters never fold. The trailing "\" joins the lines with
      // nothing between them.
      if (end > 0 && end + 1 < text.size() && (ch == U' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > kBestWidth && split &&
          !(column_ == folded_at && start >= end)) {
        // The chunk is empty when the fold comes straight after an escape.
        std::u32string data(std::u32string_view(text).substr(start, end > start ? end - start : 0));
        data += U'\\';
        if (start < end) start = end;
        put(data);
        write_indent();
        whitespace_ = false;
        indention_ = false;
        if (text[start] == U' ') put(U"\\");
        folded_at = column_;
      }
    }
    write_indicator(U"\"", false);
  }

  // One scalar: plain when `plain_implicit` allows it and the text can stand unquoted,
  // else single quotes, else double quotes.
  void scalar(const std::u32string& text, bool plain_implicit, Ctx ctx) {
    // The scalar's own indent level makes broken or folded lines continue one step deeper than the
    // node.
    const Analysis a = analyze(text);
    increase_indent(true);
    // Simple keys never fold, so a key stays on its line before ":".
    const bool split = !ctx.simple_key;
    // An empty or multiline text cannot be a plain simple key; a multiline key also skips single
    // quotes and ends in double quotes.
    if (plain_implicit && !(ctx.simple_key && (a.empty || a.multiline)) && a.allow_block_plain) {
      write_plain(text, split, ctx.root);
    } else if (a.allow_single_quoted && !(ctx.simple_key && a.multiline)) {
      write_single_quoted(text, split);
    } else {
      write_double_quoted(text, split);
    }
    pop_indent();
  }

  void text(std::string_view raw, Ctx ctx) {
    const std::u32string s = to_code_points(raw);
    // Plain only when reading it back gives text again.
    const std::string utf8 = from_code_points(s);
    // A text that would read back as another type, such as "true", "123" or "null", is quoted. The
    // check runs on the same code points that are written.
    scalar(s, resolve_plain(utf8) == Plain::str, ctx);
  }

  void typed(std::string_view s, Ctx ctx) {
    // Each byte is widened to one code point, so this suits ASCII texts. Plain is allowed because
    // the text is meant to read back as its typed value.
    scalar(std::u32string(s.begin(), s.end()), true, ctx);
  }

  bool simple_key(std::string_view key) const {
    const std::u32string s = to_code_points(key);
    // A key of 122 code points counts 127 and stays simple; 123 counts 128 and takes the "? key"
    // form.
    if (s.empty() || s.size() + 5 >= 128) return false;  // 5: the "!!str" tag counts
    for (char32_t c : s) {
      if (is_break(c)) return false;
    }
    return true;
  }

  // The scalars the JSON reader keeps as tagged bytes: numbers beyond 64 bits and timestamps.
  void tagged_scalar(const Json& v, Ctx ctx) {
    // The integer check comes before the number check, so only non-integer numbers are treated as
    // out of range.
    if (is_json_integer_text(v)) {
      // An integer beyond 64 bits: its digits, which read back as the same integer.
      typed(json_number_text(v), ctx);
      return;
    }
    if (is_json_number_text(v)) {
      // A JSON number beyond the double range: the infinity it reads as elsewhere.
      typed(json_number_text(v).starts_with("-") ? "-.inf" : ".inf", ctx);
      return;
    }
    // Bytes that are neither a number nor a timestamp are written as null.
    if (!is_yaml_timestamp(v)) {
      typed("null", ctx);
      return;
    }
    const std::string raw = yaml_timestamp_text(v);
    auto t = parse_stamp(raw, StampForm::explicit_);
    // A stamp that parses and passes check_stamp is rewritten in canonical form. Otherwise the raw
    // text goes out as a string, quoted if it would read as another type.
    if (t && check_stamp(*t)) {
      typed(canonical_stamp(*t), ctx);
    } else {
      text(raw, ctx);
    }
  }

  void node(const Json& v, Ctx ctx) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        typed("null", ctx);
        return;
      case Json::value_t::boolean:
        typed(v.get<bool>() ? "true" : "false", ctx);
        return;
      case Json::value_t::number_integer:
        typed(std::to_string(v.get<std::int64_t>()), ctx);
        return;
      case Json::value_t::number_unsigned:
        typed(std::to_string(v.get<std::uint64_t>()), ctx);
        return;
      case Json::value_t::number_float:
        typed(float_text(v.get<double>()), ctx);
        return;
      case Json::value_t::string:
        text(v.get_ref<const std::string&>(), ctx);
        return;
      case Json::value_t::binary: tagged_scalar(v, ctx); return;
      case Json::value_t::array:
        if (v.empty()) {
          empty_flow(U"[", U"]");
          return;
        }
        // The indentless case is a sequence that is a mapping value, since ":" leaves indention_
        // false.
        increase_indent(false, ctx.mapping && !indention_);
        for (const Json& item : v) {
          write_indent();
          // The "-" counts as indentation, so a nested mapping or sequence begins on the dash's
          // line: "- a: 1".
          write_indicator(U"-", true, false, true);
          node(item, Ctx{});
        }
        pop_indent();
        return;
      case Json::value_t::object: {
        if (v.empty()) {
          empty_flow(U"{", U"}");
          return;
        }
        // Pointers avoid copying keys and values. Without sorting, the order is that of the
        // object's own iteration; sorting compares keys bytewise.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (order_ == YamlKeyOrder::sorted) {
          std::sort(members.begin(), members.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        increase_indent(false);
        for (const auto& [key, value] : members) {
          write_indent();
          // Simple: "key:" with the value's own leading blank after it. Otherwise "? key", then ":
          // value" on a new line at the same indent.
          if (simple_key(*key)) {
            text(*key, Ctx{.mapping = true, .simple_key = true});
            write_indicator(U":", false);
          } else {
            write_indicator(U"?", true, false, true);
            text(*key, Ctx{.mapping = true});
            write_indent();
            write_indicator(U":", true, false, true);
          }
          node(*value, Ctx{.mapping = true});
        }
        pop_indent();
        return;
      }
    }
  }

  void empty_flow(std::u32string_view open, std::u32string_view close) {
    // The opener leaves whitespace set, so the closer follows directly: "key: []".
    write_indicator(open, true, true);
    increase_indent(true);
    pop_indent();
    write_indicator(close, false);
  }

  YamlKeyOrder order_;
  std::string out_;
  int column_ = 0;
  // -1 until the first increase_indent; pop_indent restores it from indents_.
  int indent_ = -1;  // none yet
  std::vector<int> indents_;
  // whitespace_: the last output was a blank or a line start. indention_: the line so far holds
  // only indentation. open_ended_: a root plain scalar still needs "...".
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
};

}  // namespace

std::string dump_yaml(const Json& value, YamlKeyOrder order) {
  YamlWriter writer(order);
  return writer.run(value);
}

}  // namespace velmor::base
