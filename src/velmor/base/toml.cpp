#include "velmor/base/toml.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::base::toml {

namespace {

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-';
}
// Control characters no string or comment may hold (a tab may stand anywhere).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Digits with single underscores between them, each one passing `digit`.
bool digits_with_underscores(std::string_view s, bool (*digit)(char)) {
  if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!digit(s[i + 1])) return false;
    } else if (!digit(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }

bool is_decimal_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s == "0") return true;
  return !s.empty() && s.front() != '0' && digits_with_underscores(s, is_ascii_digit);
}

bool is_integer(std::string_view s) {
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x') return digits_with_underscores(s.substr(2), is_ascii_hex);
    if (s[1] == 'o') return digits_with_underscores(s.substr(2), is_octal);
    if (s[1] == 'b') return digits_with_underscores(s.substr(2), is_binary);
  }
  return is_decimal_integer(s);
}

bool is_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "nan") return true;
  const std::size_t exp = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exp);
  const std::size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos && exp == std::string_view::npos) return false;
  if (!is_decimal_integer(mantissa.substr(0, dot))) return false;
  if (dot != std::string_view::npos && !digits_with_underscores(mantissa.substr(dot + 1), is_ascii_digit))
    return false;
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    if (!digits_with_underscores(e, is_ascii_digit)) return false;
  }
  return true;
}

bool fixed_digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + count), is_ascii_digit);
}

// HH:MM[:SS[.fraction]] from `at`; where it ends in `end`.
bool time_at(std::string_view s, std::size_t at, std::size_t& end) {
  if (!fixed_digits(s, at, 2) || at + 2 >= s.size() || s[at + 2] != ':' ||
      !fixed_digits(s, at + 3, 2))
    return false;
  end = at + 5;
  if (end < s.size() && s[end] == ':') {
    if (!fixed_digits(s, end + 1, 2)) return false;
    end += 3;
    if (end < s.size() && s[end] == '.') {
      std::size_t k = end + 1;
      while (k < s.size() && is_ascii_digit(s[k])) ++k;
      if (k == end + 1) return false;
      end = k;
    }
  }
  return true;
}

bool is_date_time(std::string_view s) {
  std::size_t end = 0;
  if (time_at(s, 0, end)) return end == s.size();  // a local time
  if (!(fixed_digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && fixed_digits(s, 5, 2) &&
        s[7] == '-' && fixed_digits(s, 8, 2))) {
    return false;
  }
  if (s.size() == 10) return true;  // a local date
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!time_at(s, 11, end)) return false;
  if (end == s.size()) return true;
  if ((s[end] == 'Z' || s[end] == 'z') && end + 1 == s.size()) return true;
  return (s[end] == '+' || s[end] == '-') && s.size() == end + 6 && fixed_digits(s, end + 1, 2) &&
         s[end + 3] == ':' && fixed_digits(s, end + 4, 2);
}

bool is_scalar_token(std::string_view s) {
  return s == "true" || s == "false" || is_integer(s) || is_float(s) || is_date_time(s);
}

// How a key path is defined so far.
enum class Def { implicit_table, explicit_table, dotted_table, array_table, value };

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  Parsed run() {
    Parsed out;
    if (!base::is_valid_utf8(t_)) {
      out.error = "the file is not UTF-8";
      return out;
    }
    Document document;
    KeyPath table;
    while (i_ < t_.size()) {
      const std::size_t begin = i_;
      skip_blanks();
      if (i_ == t_.size()) break;
      if (t_[i_] == '#') {
        if (!comment() || !line_end()) return failed(out);
        continue;
      }
      if (at_line_break()) {
        line_break();
        continue;
      }
      Statement statement;
      statement.begin = begin;
      if (t_[i_] == '[') {
        const bool array = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        if (!key(statement.key)) return failed(out);
        skip_blanks();
        if (!expect(array ? "]]" : "]")) return failed(out);
        if (!define_table(statement.key, array) || !line_end()) return failed(out);
        statement.kind = array ? Statement::Kind::array_table : Statement::Kind::table;
        table = statement.key;
      } else {
        if (!key(statement.key)) return failed(out);
        skip_blanks();
        if (!expect("=")) return failed(out);
        skip_blanks();
        const std::size_t value_begin = i_;
        if (!value(statement.string_value, &statement.inline_strings)) return failed(out);
        statement.value = t_.substr(value_begin, i_ - value_begin);
        statement.table = table;
        KeyPath full = table;
        full.insert(full.end(), statement.key.begin(), statement.key.end());
        if (!define_value(full, table.size()) || !line_end()) return failed(out);
      }
      statement.end = i_;
      document.statements.push_back(std::move(statement));
    }
    out.document = std::move(document);
    return out;
  }

 private:
  Parsed failed(Parsed& out) {
    out.error = error_.empty() ? "line " + std::to_string(line_) + ": not TOML" : error_;
    return out;
  }

  bool fail(const std::string& why) {
    if (error_.empty()) error_ = "line " + std::to_string(line_) + ": " + why;
    return false;
  }

  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }

  bool at_line_break() const {
    return i_ < t_.size() &&
           (t_[i_] == '\n' || (t_[i_] == '\r' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n'));
  }

  void line_break() {
    i_ += t_[i_] == '\r' ? 2 : 1;
    ++line_;
  }

  bool expect(std::string_view what) {
    if (t_.substr(i_, what.size()) != what) return fail("expected " + std::string(what));
    i_ += what.size();
    return true;
  }

  bool comment() {
    ++i_;  // '#'
    while (i_ < t_.size() && !at_line_break()) {
      if (is_forbidden_control(static_cast<unsigned char>(t_[i_])))
        return fail("a control character in a comment");
      ++i_;
    }
    return true;
  }

  // Blanks, a comment, then the end of the line or of the text.
  bool line_end() {
    skip_blanks();
    if (i_ < t_.size() && t_[i_] == '#' && !comment()) return false;
    if (i_ == t_.size()) return true;
    if (!at_line_break()) return fail("unexpected text after the value");
    line_break();
    return true;
  }

  // Blanks, comments and line breaks (inside an array).
  bool skip_space_in_array() {
    while (true) {
      skip_blanks();
      if (i_ < t_.size() && t_[i_] == '#') {
        if (!comment()) return false;
      } else if (at_line_break()) {
        line_break();
      } else {
        return true;
      }
    }
  }

  bool key(KeyPath& out) {
    while (true) {
      skip_blanks();
      if (i_ >= t_.size()) return fail("expected a key");
      std::string part;
      if (t_[i_] == '"') {
        if (t_.substr(i_, 3) == "\"\"\"") return fail("a key cannot be a multi-line string");
        if (!basic_string(part)) return false;
      } else if (t_[i_] == '\'') {
        if (t_.substr(i_, 3) == "'''") return fail("a key cannot be a multi-line string");
        if (!literal_string(part)) return false;
      } else {
        const std::size_t start = i_;
        while (i_ < t_.size() && is_bare(t_[i_])) ++i_;
        if (i_ == start) return fail("expected a key");
        part = std::string(t_.substr(start, i_ - start));
      }
      out.push_back(std::move(part));
      skip_blanks();
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        continue;
      }
      return true;
    }
  }

  bool escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= t_.size()) return fail("an escape at the end");
    const char c = t_[i_++];
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case 'e': out += '\x1b'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t count = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        if (i_ + count > t_.size()) return fail("a short \\" + std::string(1, c) + " escape");
        char32_t code = 0;
        for (std::size_t k = 0; k < count; ++k) {
          const char h = t_[i_ + k];
          if (!is_ascii_hex(h)) return fail("a bad \\" + std::string(1, c) + " escape");
          code = code * 16 + static_cast<char32_t>(is_ascii_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        i_ += count;
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return fail("an escape that is no character");
        out += base::encode_utf8(code);
        return true;
      }
      default: return fail("an unknown escape \\" + std::string(1, c));
    }
  }

  bool basic_string(std::string& out) {
    ++i_;  // '"'
    while (true) {
      if (i_ >= t_.size() || at_line_break() || t_[i_] == '\n' || t_[i_] == '\r')
        return fail("an unterminated string");
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        return fail("a control character in a string");
      out += c;
      ++i_;
    }
  }

  bool literal_string(std::string& out) {
    ++i_;  // '\''
    while (true) {
      if (i_ >= t_.size() || t_[i_] == '\n' || t_[i_] == '\r')
        return fail("an unterminated string");
      const char c = t_[i_];
      if (c == '\'') {
        ++i_;
        return true;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        return fail("a control character in a string");
      out += c;
      ++i_;
    }
  }

  // A multi-line string opened by three `quote`s; up to two more quotes may end its content.
  bool multiline_string(char quote) {
    i_ += 3;
    if (at_line_break()) line_break();
    while (true) {
      if (i_ >= t_.size()) return fail("an unterminated multi-line string");
      const char c = t_[i_];
      if (c == quote) {
        std::size_t run = 0;
        while (i_ + run < t_.size() && t_[i_ + run] == quote) ++run;
        if (run >= 3) {
          if (run > 5) return fail("too many quotes closing a multi-line string");
          i_ += run;
          return true;
        }
        i_ += run;
        continue;
      }
      if (at_line_break()) {
        line_break();
        continue;
      }
      if (quote == '"' && c == '\\') {
        // A backslash at a line's end joins the next line; else an escape.
        std::size_t k = i_ + 1;
        while (k < t_.size() && (t_[k] == ' ' || t_[k] == '\t')) ++k;
        if (k < t_.size() && (t_[k] == '\n' || t_[k] == '\r')) {
          i_ = k;
          continue;
        }
        std::string ignored;
        if (!escape(ignored)) return false;
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        return fail("a control character in a string");
      ++i_;
    }
  }

  bool array() {
    ++i_;  // '['
    if (!skip_space_in_array()) return false;
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      std::optional<std::string> ignored;
      if (!value(ignored, nullptr)) return false;
      if (!skip_space_in_array()) return false;
      if (i_ >= t_.size()) return fail("an unterminated array");
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return fail("expected , or ] in an array");
      ++i_;
      if (!skip_space_in_array()) return false;
      if (i_ < t_.size() && t_[i_] == ']') {
        ++i_;
        return true;
      }
    }
  }

  bool inline_table(std::vector<std::pair<KeyPath, std::string>>* strings) {
    ++i_;  // '{'
    std::map<KeyPath, Def> defined;
    skip_blanks();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if (i_ >= t_.size() || at_line_break()) return fail("an inline table must end on its line");
      KeyPath k;
      if (!key(k)) return false;
      skip_blanks();
      if (!expect("=")) return false;
      skip_blanks();
      std::optional<std::string> text;
      if (!value(text, nullptr)) return false;
      if (!define(defined, k, 0)) return false;
      if (text && strings != nullptr) strings->emplace_back(k, std::move(*text));
      skip_blanks();
      if (i_ >= t_.size() || at_line_break()) return fail("an inline table must end on its line");
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return fail("expected , or } in an inline table");
      ++i_;
      skip_blanks();
    }
  }

  bool value(std::optional<std::string>& string_value,
             std::vector<std::pair<KeyPath, std::string>>* inline_strings) {
    if (i_ >= t_.size()) return fail("expected a value");
    const char c = t_[i_];
    if (c == '"' || c == '\'') {
      if (t_.substr(i_, 3) == std::string(3, c)) return multiline_string(c);
      std::string text;
      if (!(c == '"' ? basic_string(text) : literal_string(text))) return false;
      string_value = std::move(text);
      return true;
    }
    if (c == '[') return array();
    if (c == '{') return inline_table(inline_strings);
    const std::size_t start = i_;
    while (i_ < t_.size() && std::string_view(" \t\r\n,]}#").find(t_[i_]) == std::string_view::npos)
      ++i_;
    // A date and a time may be parted by one blank.
    if (i_ - start == 10 && i_ + 3 < t_.size() && t_[i_] == ' ' && is_ascii_digit(t_[i_ + 1]) &&
        is_ascii_digit(t_[i_ + 2]) && t_[i_ + 3] == ':') {
      ++i_;
      while (i_ < t_.size() &&
             std::string_view(" \t\r\n,]}#").find(t_[i_]) == std::string_view::npos)
        ++i_;
    }
    const std::string_view token = t_.substr(start, i_ - start);
    if (token.empty()) return fail("expected a value");
    if (!is_scalar_token(token)) return fail("a value TOML does not have: " + std::string(token));
    return true;
  }

  // Defines `path` as a value in `defined`; the parts after the first `fixed` are tables
  // made by its dots.
  bool define(std::map<KeyPath, Def>& defined, const KeyPath& path, std::size_t fixed) {
    for (std::size_t n = fixed + 1; n < path.size(); ++n) {
      const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
      const auto it = defined.find(prefix);
      if (it == defined.end()) {
        defined[prefix] = Def::dotted_table;
      } else if (it->second != Def::dotted_table) {
        return fail("the key " + shown(prefix) + " is already defined");
      }
    }
    if (!defined.emplace(path, Def::value).second)
      return fail("the key " + shown(path) + " is defined twice");
    return true;
  }

  bool define_value(const KeyPath& path, std::size_t table_depth) {
    return define(defined_, path, table_depth);
  }

  bool define_table(const KeyPath& path, bool array) {
    for (std::size_t n = 1; n < path.size(); ++n) {
      const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
      const auto it = defined_.find(prefix);
      if (it == defined_.end()) {
        defined_[prefix] = Def::implicit_table;
      } else if (it->second == Def::value) {
        return fail("the key " + shown(prefix) + " is a value, not a table");
      }
    }
    const auto it = defined_.find(path);
    if (array) {
      if (it != defined_.end() && it->second != Def::array_table)
        return fail("the table " + shown(path) + " is already defined");
      // A new element: what the previous one held is forgotten.
      for (auto below = defined_.upper_bound(path);
           below != defined_.end() && below->first.size() > path.size() &&
           std::equal(path.begin(), path.end(), below->first.begin());) {
        below = defined_.erase(below);
      }
      defined_[path] = Def::array_table;
      return true;
    }
    if (it == defined_.end() || it->second == Def::implicit_table) {
      defined_[path] = Def::explicit_table;
      return true;
    }
    return fail("the table " + shown(path) + " is defined twice");
  }

  static std::string shown(const KeyPath& path) {
    std::string out;
    for (const std::string& part : path) out += (out.empty() ? "" : ".") + key_part(part);
    return out;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::string error_;
  std::map<KeyPath, Def> defined_;
};

}  // namespace

KeyPath Statement::path() const {
  if (kind != Kind::key_value) return key;
  KeyPath full = table;
  full.insert(full.end(), key.begin(), key.end());
  return full;
}

Parsed parse(std::string_view text) { return Reader(text).run(); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", byte);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string key_part(std::string_view part) {
  if (!part.empty() && std::all_of(part.begin(), part.end(), is_bare)) return std::string(part);
  return quoted(part);
}

}  // namespace velmor::base::toml
