/*
 * Writes Json values as JSON text and reads JSON text back into Json values, and also gives a
 * Python-like display form and small lookup helpers. The dump functions fill a Writer over one
 * string; it recurses from write into write_array and write_object and ends in append_json_string.
 * parse_json runs a Parser, which builds objects through JsonObjectBuilder::add, so a repeated key
 * keeps its first place but takes the last value. Parser and Writer share one convention: a number
 * too large for a double is kept as its digits in a binary value of subtype
 * kJsonNumberTextSubtype, and the writer puts those digits back bare.
 */
#include "velmor/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::base {

namespace {

// Binary values only ever carry text (the YAML reader keeps dates and times that way): they
// are written as that text.
std::string binary_text(const Json& value) {
  // The bytes are copied unchanged; no UTF-8 check is made here.
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(esc, sizeof esc);
}

// True for the bytes a JSON string carries unchanged: printable ASCII but " and \.
constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  const std::size_t size = text.size();
  while (pos < size) {
    std::size_t run = pos;
    while (run < size && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= size) break;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_u_escape(out, c); break;
      }
      continue;
    }
    const char32_t cp = next_code_point(text, pos);
    // Code points above the BMP become a surrogate pair. For U+1F600, v = 0xF600, the high unit is
    // 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

// The fields are given by aggregate order (out, style, sorted, strict), which is how the dump
// functions build it; `strict` defaults to off.
struct Writer {
  std::string& out;
  JsonStyle style;
  bool sorted;
  bool strict = false;

  void append_float(double d) {
    // In strict mode a non-finite double still becomes valid JSON: NaN becomes null, and the
    // infinities become number text beyond the double range. Otherwise json_float_text writes the
    // bare words NaN, Infinity and -Infinity, which only this parser and a few others accept.
    if (strict && !std::isfinite(d)) {
      out += std::isnan(d) ? "null" : d > 0 ? "1e400" : "-1e400";
      return;
    }
    out += json_float_text(d);
  }

  // Indentation is two spaces for each level of depth.
  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // Separator between items: "," (compact, and indented before the line break) or ", ".
  void item_separator(int depth) {
    out.push_back(',');
    if (style == JsonStyle::spaced) out.push_back(' ');
    if (style == JsonStyle::indented) newline(depth);
  }

  void key_separator() { out += style == JsonStyle::compact ? ":" : ": "; }

  // Number-text binaries are written bare as the number they hold, and other binaries as a string
  // of their bytes. A discarded value has no form and throws.
  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: append_int(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: append_int(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: append_float(value.get<double>()); return;
      case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
      case Json::value_t::array: write_array(value, depth); return;
      case Json::value_t::object: write_object(value, depth); return;
      case Json::value_t::binary:
        if (is_json_number_text(value)) {
          out += binary_text(value);
        } else {
          append_json_string(out, binary_text(value));
        }
        return;
      case Json::value_t::discarded: break;
    }
    throw std::invalid_argument("value has no JSON form");
  }

  template <typename Int>
  void append_int(Int v) {
    // 24 bytes hold the longest 64-bit integer text: 20 characters for INT64_MIN with its sign, or
    // 20 digits for UINT64_MAX.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }

  // An empty array is "[]" in every style. In the indented style, [1,2] at depth 0 becomes "[\n
  // 1,\n  2\n]": each item sits at depth+1 and the closing bracket goes back to depth.
  void write_array(const Json& value, int depth) {
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    if (style == JsonStyle::indented) newline(depth + 1);
    bool first = true;
    for (const Json& item : items) {
      if (!first) item_separator(depth + 1);
      first = false;
      write(item, depth + 1);
    }
    if (style == JsonStyle::indented) newline(depth);
    out.push_back(']');
  }

  void write_member(const std::string& key, const Json& item, int depth) {
    append_json_string(out, key);
    key_separator();
    write(item, depth);
  }

  void write_object(const Json& value, int depth) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    if (style == JsonStyle::indented) newline(depth + 1);
    // Sorting pointers orders the output without copying any member or nested value.
    if (sorted) {
      std::vector<const Json::object_t::value_type*> order;
      order.reserve(members.size());
      for (const auto& member : members) order.push_back(&member);
      // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* member : order) {
        if (!first) item_separator(depth + 1);
        first = false;
        write_member(member->first, member->second, depth + 1);
      }
    } else {
      bool first = true;
      for (const auto& member : members) {
        if (!first) item_separator(depth + 1);
        first = false;
        write_member(member.first, member.second, depth + 1);
      }
    }
    if (style == JsonStyle::indented) newline(depth);
    out.push_back('}');
  }
};

// ---- parsing ------------------------------------------------------------------------------

double parse_double(std::string_view number) {
  // Precondition: `number` is text that parse_number has already checked against the JSON grammar.
  // When from_chars reports out of range, the value is decided from the power of ten of its first
  // significant digit (lead) plus the written exponent. For "1e400", lead 0 + 400 > 0 gives
  // infinity. For "0.001e-400", lead -3 + -400 gives zero, and the sign is kept as -0.0 for
  // negative text.
  double value = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec == std::errc{}) return value;
  // Out of range: the text is valid JSON, so it is either too large (infinite) or too
  // small (zero). Tell them apart by the decimal exponent of the first significant digit.
  const bool negative = !number.empty() && number.front() == '-';
  std::size_t i = negative ? 1 : 0;
  long long lead = 0;  // exponent of the first non-zero digit, before the explicit exponent
  bool found = false;
  long long int_digits = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
    if (found) ++int_digits;
    else if (number[i] != '0') {
      found = true;
      int_digits = 1;
    }
  }
  if (found) lead = int_digits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      if (!found) {
        if (number[i] == '0') ++zeros;
        else {
          found = true;
          lead = -(zeros + 1);
        }
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) exp_negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // The exponent is capped at one billion, so a very long run of exponent digits cannot
      // overflow; any capped value still decides the same way.
      exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    }
    if (exp_negative) exponent = -exponent;
  }
  const double magnitude =
      found && lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}


class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // White space may surround the single value; any other text after it makes the whole parse fail.
  std::optional<Json> parse() {
    skip_space();
    Json value;
    if (!parse_value(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Callers check at_end before peeking.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // substr clamps at the end of the text, so a word cut short by the end simply fails to match.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Depth grows only when a container is entered. NaN, Infinity and -Infinity are accepted beyond
  // standard JSON so that the non-strict writer's output reads back.
  bool parse_value(Json& out, int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      case 'N':
        if (!literal("NaN")) return false;
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      case 'I':
        if (!literal("Infinity")) return false;
        out = std::numeric_limits<double>::infinity();
        return true;
      case '-':
        if (literal("-Infinity")) {
          out = -std::numeric_limits<double>::infinity();
          return true;
        }
        return parse_number(out);
      default:
        if (peek() >= '0' && peek() <= '9') return parse_number(out);
        return false;
    }
  }

  bool parse_object(Json& out, int depth) {
    // The depth limit is checked before anything is consumed, which bounds the recursion on deeply
    // nested input.
    if (depth > kJsonMaxDepth) return false;
    ++pos_;  // {
    JsonObjectBuilder builder;
    // closes_at_once handles "{}", and after_item decides whether another member follows. A
    // trailing comma, as in {"a":1,}, fails because a key string is then required.
    for (bool more = !closes_at_once('}'); more;) {
      if (at_end() || peek() != '"') return false;
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_space();
      Json value;
      if (!parse_value(value, depth)) return false;
      // A repeated key replaces the earlier value through the builder; it does not fail.
      builder.add(std::move(key), std::move(value));
      if (!after_item('}', more)) return false;
    }
    out = builder.take();
    return true;
  }

  bool parse_array(Json& out, int depth) {
    if (depth > kJsonMaxDepth) return false;
    ++pos_;  // [
    Json::array_t items;
    for (bool more = !closes_at_once(']'); more;) {
      Json value;
      if (!parse_value(value, depth)) return false;
      items.push_back(std::move(value));
      if (!after_item(']', more)) return false;
    }
    out = std::move(items);
    return true;
  }

  // An empty container: `close` right after the opening (and its white space), taken.
  bool closes_at_once(char close) {
    skip_space();
    if (at_end() || peek() != close) return false;
    ++pos_;
    return true;
  }

  // After a member or an item: a comma (`more` set) or `close` (`more` clear), taken with the
  // white space after a comma; false on anything else.
  bool after_item(char close, bool& more) {
    skip_space();
    if (at_end()) return false;
    more = peek() == ',';
    if (!more && peek() != close) return false;
    ++pos_;
    if (more) skip_space();
    return true;
  }

  // Exactly four hex digits of either case are read, and the position moves only on success. pos_
  // never exceeds the size, so the subtraction cannot wrap.
  bool hex4(unsigned& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      unit = unit * 16 + d;
    }
    pos_ += 4;
    return true;
  }

  // Precondition: pos_ is on the opening quote. Plain ASCII is copied in runs. Non-ASCII bytes are
  // decoded and encoded again as UTF-8, and a raw control byte fails the string.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;  // raw control characters are not allowed in strings
      if (c >= 0x80) {
        append_utf8(out, next_code_point(text_, pos_));
        continue;
      }
      // backslash
      ++pos_;
      if (at_end()) return false;
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned unit;
          if (!hex4(unit)) return false;
          char32_t cp = unit;
          if (unit >= 0xD800 && unit < 0xDC00) {
            // A high surrogate pairs only with an escaped low one right after it.
            unsigned low = 0;
            const std::size_t save = pos_;
            if (text_.substr(pos_, 2) == "\\u") {
              pos_ += 2;
              // If the second escape does not have four hex digits, the whole string fails, not
              // just the pair.
              if (!hex4(low)) return false;
              if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;  // not a pair: the next escape stands on its own
                cp = kReplacementChar;
              }
            } else {
              cp = kReplacementChar;
            }
          } else if (unit >= 0xDC00 && unit < 0xE000) {
            cp = kReplacementChar;
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Follows the JSON grammar: an optional '-' only, no leading zeros (in "01" the "0" ends the
  // number and the stray "1" fails later), and at least one digit after '.' and after 'e'. Integer
  // text is tried as int64, then as uint64 when not negative. Text beyond both ranges, such as
  // 18446744073709551616, falls through to a double.
  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++pos_;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++pos_;
      is_float = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        out = i;
        return true;
      }
      std::uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc{}) {
        out = u;
        return true;
      }
    }
    const std::string_view number(first, static_cast<std::size_t>(last - first));
    const double value = parse_double(number);
    // Only overflow is kept as text; an underflow is stored as the zero parse_double returns.
    if (std::isinf(value)) {
      // Beyond the double range: keep the digits, which are valid JSON, rather than turn
      // them into an infinity that only a bare word could write back.
      out = Json::binary(Json::binary_t::container_type(number.begin(), number.end()),
                         kJsonNumberTextSubtype);
      return true;
    }
    out = value;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Non-finite values are spelled nan, inf and -inf; every other value uses the same digits as the
// JSON text.
std::string display_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return json_float_text(v);
}

// Values appear as Python would show them: None, True and False, quoted strings, and ", " between
// items. Object members come in stored order, and binaries as their raw text.
void append_display(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += display_float(value.get<double>()); return;
    case Json::value_t::string: out += quoted_form(value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        append_display(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted_form(member.key());
        out += ": ";
        append_display(out, member.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary: out += binary_text(value); return;
    case Json::value_t::discarded: break;
  }
  out += "<no value>";
}

}  // namespace


// A repeated key replaces the earlier value but keeps its first position. Below 16 members the
// search is linear. When the object first reaches 16, index_ is built once from all the members,
// and every later add keeps it in step. The position recorded is members.size() before
// emplace_back, which is the new member's index.
void JsonObjectBuilder::add(std::string key, Json value) {
  auto& members = this->members();
  // Small objects: a linear search is cheapest. Large ones get an index, so that a line
  // with many members stays linear.
  constexpr std::size_t kIndexFrom = 16;
  if (members.size() < kIndexFrom) {
    for (auto& member : members) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
  } else {
    if (index_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
    }
    const auto [it, inserted] = index_.emplace(key, members.size());
    if (!inserted) {
      members[it->second].second = std::move(value);
      return;
    }
  }
  if (members.size() == members.capacity()) {
    // The container's keys are const, which makes its own growth copy every member, nested
    // values included; growing it here moves the values and copies only the keys.
    Json::object_t::Container bigger;
    // Capacity doubles, starting from one, so appends stay amortised constant.
    bigger.reserve(std::max<std::size_t>(1, 2 * members.size()));
    for (auto& member : members) bigger.emplace_back(std::move(member));
    members.swap(bigger);
  }
  members.emplace_back(std::move(key), std::move(value));
}


std::string json_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars does not accept a leading '+', so the sign is skipped before the exponent digits
  // are read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // With fewer digits than integer places, zeros pad the number and ".0" marks it as a float:
      // 1e3 has digits "1" and int_len 4, which gives "1000.0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // to_chars always emits at least one digit, so front() has something to read.
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

// Writes members in stored order and non-finite numbers as bare words.
std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  Writer{out, style, false}.write(value, 0);
  return out;
}

// Same as dump_json, but non-finite numbers are written as the JSON forms chosen in append_float.
std::string dump_json_strict(const Json& value, JsonStyle style) {
  std::string out;
  Writer{out, style, false, true}.write(value, 0);
  return out;
}

bool is_json_number_text(const Json& value) noexcept {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kJsonNumberTextSubtype;
}

std::string json_number_text(const Json& value) {
  return is_json_number_text(value) ? binary_text(value) : std::string();
}

// Only an optional '-' followed by digits counts, so "-" alone and "1e400" are not integer text.
bool is_json_integer_text(const Json& value) noexcept {
  if (!is_json_number_text(value)) return false;
  const auto& bytes = value.get_binary();
  std::size_t i = !bytes.empty() && bytes[0] == '-' ? 1 : 0;
  if (i == bytes.size()) return false;
  for (; i < bytes.size(); ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
  }
  return true;
}

std::string dump_json_sorted(const Json& value, JsonStyle style) {
  std::string out;
  Writer{out, style, true}.write(value, 0);
  return out;
}

std::string json_key_text(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_primitive()) return dump_json(key);
  throw std::invalid_argument("keys must be text, numbers, booleans or null");
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    return Parser(text).parse();
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory and the like: fail open as promised
  }
}

std::string display_form(const Json& value) {
  std::string out;
  append_display(out, value);
  return out;
}

// The library also reports unsigned values as integers, hence the explicit check. Unsigned values
// above INT64_MAX, and all floats, give none.
std::optional<std::int64_t> as_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return display_form(value);
}

// Uses Python's type names; null and discarded both report "NoneType".
const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return "NoneType";
}

// Follows Python truthiness: zero, empty text and empty containers are false. NaN is true because
// it compares unequal to 0.0.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return true;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing or non-object member yields a shared, lasting empty object, so lookups can be chained
// without null checks.
const Json& object_member(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* member = find_member(object, key);
  return member != nullptr && member->is_object() ? *member : kEmpty;
}

const Json* truthy_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && truthy(*value) ? value : nullptr;
}

// Null and absent values give empty text; strings are returned unquoted, and anything else uses
// its display form.
std::string text_or_empty(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  return text_form(*value);
}

}  // namespace velmor::base
