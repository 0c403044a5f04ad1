/*
 * Helpers over UTF-8 text: white-space stripping and splitting, line splitting, ICU case mapping,
 * code-point counting and cutting, quoting for messages, integer parsing and number formatting.
 * Most loops take a byte-by-byte fast path for ASCII and call next_code_point only for other
 * bytes. Case mapping of non-ASCII text goes through ICU's root locale, after a lossy decode when
 * the input is not valid UTF-8. Functions that return string_view return pieces of the caller's
 * text, which must outlive them.
 */
#include "velmor/base/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "velmor/base/utf8.hpp"

namespace velmor::base {

// ---- white space ----------------------------------------------------------------------------

bool is_space(char32_t cp) {
  // ASCII white space is tab through carriage return plus 0x1C through the space.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Besides the listed code points, the run U+2000..U+200A counts as space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Unlike is_space, this excludes 0x1C..0x1F.
bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Stops at the first code point that is not white space and returns the rest as a suffix view.
// ASCII bytes are tested without decoding.
std::string_view lstrip(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_space(byte)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    // next_code_point advances next, and pos moves only when the code point was white space.
    if (!is_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
  // An ASCII byte is a code point of its own, never part of a sequence (nor of a broken one):
  // trailing ASCII needs no decoding.
  std::size_t tail = text.size();
  while (tail > 0) {
    const auto byte = static_cast<unsigned char>(text[tail - 1]);
    if (byte >= 0x80) break;
    if (!is_space(byte)) return text.substr(0, tail);
    --tail;
  }
  // The text was all ASCII white space, so the result is an empty view.
  if (tail == 0) return text.substr(0, 0);
  // Forward scan: malformed bytes make a backward decode ambiguous.
  text = text.substr(0, tail);
  std::size_t pos = 0, end = 0;
  while (pos < text.size()) {
    // end keeps the byte offset just after the last code point that is not white space. For "x"
    // followed by U+3000, end stays 1, so the U+3000 is dropped.
    if (!is_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

// Only ASCII space and tab..CR are trimmed; bytes at or above 0x80 remain.
std::string_view strip_ascii(std::string_view bytes) {
  std::size_t b = 0, e = bytes.size();
  while (b < e && is_ascii_space(bytes[b])) ++b;
  while (e > b && is_ascii_space(bytes[e - 1])) --e;
  return bytes.substr(b, e - b);
}

// Also true for empty text.
bool is_blank(std::string_view text) { return lstrip(text).empty(); }

// Returns the runs of non-space code points, never an empty piece; " a  b " gives "a" and "b".
// start is npos while the scan is between words.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // ASCII, most of any text, without the decoder.
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool space = false;
    if (byte < 0x80) {
      space = is_space(byte);
      ++pos;
    } else {
      space = is_space(next_code_point(text, pos));
    }
    if (space && start != std::string_view::npos) {
      // The word ends at the byte offset where this space began.
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// ---- lines ----------------------------------------------------------------------------------

bool is_line_break(char32_t cp) {
  // LF, VT, FF, CR, 0x1C..0x1E, U+0085, U+2028 and U+2029 break lines; 0x1F does not.
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

namespace {

// The lines of `text`, split where `is_break` says, CR LF counting as one; `next` reads the code
// point at `pos` and moves past it.
template <typename View, typename IsBreak, typename Next>
std::vector<View> split_lines_with(View text, LineEnds ends, IsBreak is_break, Next next) {
  std::vector<View> out;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = next(text, pos);
    // Printable ASCII, most of any text, is never a break.
    if ((cp >= 0x20 && cp < 0x80) || !is_break(cp)) continue;
    // CR LF is consumed as a single break.
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    // With keep, a line includes its break; otherwise it ends before it. "a\r\nb" gives "a\r\n"
    // and "b" with keep, and "a" and "b" otherwise.
    out.push_back(text.substr(start, (ends == LineEnds::keep ? pos : at) - start));
    start = pos;
  }
  // A trailing piece is added only if non-empty: text ending in a break yields no empty last line,
  // and empty text yields no lines.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// ASCII without the decoder.
char32_t next_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return next_code_point(text, pos);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends) {
  return split_lines_with(text, ends, is_line_break, next_utf8);
}

// Each element is already one code point, so next just reads it and steps by one.
std::vector<std::u32string_view> split_lines(std::u32string_view text, LineEnds ends) {
  return split_lines_with(text, ends, is_line_break,
                          [](std::u32string_view t, std::size_t& pos) { return t[pos++]; });
}

// Breaks only at LF, CR and CR LF, unlike split_lines.
std::vector<std::string_view> split_lines_basic(std::string_view text, LineEnds ends) {
  // LF and CR are ASCII, and no UTF-8 sequence (nor a broken one) holds an ASCII byte: a byte
  // scan finds the same breaks as decoding would.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c != '\n' && c != '\r') continue;
    const std::size_t at = pos;
    if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    // pos is on the last byte of the break here, hence pos + 1.
    out.push_back(text.substr(start, (ends == LineEnds::keep ? pos + 1 : at) - start));
    start = pos + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Returns the text before the first break of any kind that is_line_break accepts, without the
// break, or the whole text if it has none.
std::string_view first_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (is_line_break(next_code_point(text, pos))) return text.substr(0, at);
  }
  return text;
}

// ---- case -----------------------------------------------------------------------------------

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Root locale (""): no language tailoring, only the unconditional mappings and final sigma.
constexpr const char* kRootLocale = "";

enum class CaseOp { lower, upper, title };

// Full case mapping of valid UTF-8 through ICU.
void icu_map(CaseOp op, std::string_view valid_utf8, std::string& out) {
  // The sink appends to out, so title_case can build its result one code point at a time.
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece src(valid_utf8.data(), static_cast<int32_t>(valid_utf8.size()));
  switch (op) {
    case CaseOp::lower:
      icu::CaseMap::utf8ToLower(kRootLocale, 0, src, sink, nullptr, err);
      break;
    case CaseOp::upper:
      icu::CaseMap::utf8ToUpper(kRootLocale, 0, src, sink, nullptr, err);
      break;
    case CaseOp::title:
      // One code point at a time: its title-case mapping, nothing lowered after it.
      icu::CaseMap::utf8ToTitle(kRootLocale,
                                U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT |
                                    U_TITLECASE_NO_LOWERCASE,
                                nullptr, src, sink, nullptr, err);
      break;
  }
  if (U_FAILURE(err)) out.append(valid_utf8);  // only on allocation failure; keep the text
}

// The output is reserved at the input size, though a mapping may lengthen the text.
std::string map_case(CaseOp op, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_valid_utf8(text)) {
    icu_map(op, text, out);
  } else {
    icu_map(op, decode_utf8_lossy(text), out);
  }
  return out;
}

bool is_cased(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED); }
bool is_case_ignorable(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

// Capital sigma lowers to final sigma when a cased letter precedes it and none follows it,
// case-ignorable characters skipped on both sides.
char32_t lower_sigma(const std::u32string& cps, std::size_t i) {
  // Looks back past case-ignorable code points for a cased one, then forward likewise. In "ΑΣ", Σ
  // follows the cased Α and nothing follows it, so it lowers to ς.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  bool final_sigma = j > 0 && is_cased(cps[j - 1]);
  if (final_sigma) {
    std::size_t k = i + 1;
    while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
    final_sigma = k == cps.size() || !is_cased(cps[k]);
  }
  return final_sigma ? U'\u03C2' : U'\u03C3';
}

}  // namespace

// Only A..Z change; every other byte is copied, including bytes at or above 0x80.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// All-ASCII text skips ICU.
std::string lower(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  return map_case(CaseOp::lower, text);
}

std::string upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(CaseOp::upper, text);
}

// Each code point is mapped by whether the previous one is cased: lowered after a cased one,
// otherwise title-cased. "hELLO wORLD" gives "Hello World", since the space is not cased.
std::string title_case(std::string_view text) {
  const std::u32string cps = to_code_points(text);
  std::string out;
  out.reserve(text.size());
  bool previous_is_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (previous_is_cased && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!previous_is_cased && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out += c;
    } else if (previous_is_cased && cp == U'\u03A3') {
      append_utf8(out, lower_sigma(cps, i));
    } else {
      icu_map(previous_is_cased ? CaseOp::lower : CaseOp::title, encode_utf8(cp), out);
    }
    // Tests the original code point, not its mapping.
    previous_is_cased = is_cased(cp);
  }
  return out;
}

// ---- code points ----------------------------------------------------------------------------

std::size_t cp_length(std::string_view text) {
  // Counts one per next_code_point step.
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

// Takes the first n code points: n past the count gives the whole text, and 0 gives an empty view.
std::string_view cp_cut(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return text.substr(0, pos);
}

// ---- messages -------------------------------------------------------------------------------

namespace {

// Printable as repr() sees it: everything but other (C*) and separator (Z*) characters, with
// the ASCII space as the one exception.
bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Emits the low 4 * digits bits as lowercase hex, most significant first; 0x7 with 2 digits gives
// "07".
void append_hex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quoted_form(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Uses double quotes only when the text has single quotes and no double ones, so "it's" comes
  // out as "it's" in double quotes.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F || is_printable(cp)) {
      append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out += quote;
  return out;
}

std::string one_line(std::string_view text) {
  const std::string plain = blank_controls(text);
  // Text left unchanged by blank_controls, meaning printable and valid, is returned as it is.
  // Anything else, including invalid UTF-8 that the lossy decode alters, is quoted with its
  // controls escaped.
  if (plain == text) return plain;
  return quoted_form(decode_utf8_lossy(text));
}

// ---- numbers --------------------------------------------------------------------------------

std::optional<std::int64_t> parse_int(std::string_view text) {
  // The reading of int(): non-ASCII white space and non-ASCII decimal digits are first folded
  // to ASCII; then only ASCII white space (not U+001C..U+001F) may surround the number.
  enum class Kind { space, digit, other };
  // Each code point reduced to its kind, with the ASCII character or, for a digit, its value.
  struct Unit {
    Kind kind;
    char c;  // the ASCII character, or the digit
  };
  std::vector<Unit> units;
  units.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if (is_ascii_space(c))
        units.push_back({Kind::space, c});
      else if (c >= '0' && c <= '9')
        units.push_back({Kind::digit, static_cast<char>(c - '0')});
      else
        units.push_back({Kind::other, c});
    } else if (is_space(cp)) {
      // Any non-ASCII white space folds to an ASCII space.
      units.push_back({Kind::space, ' '});
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER &&
               u_charDigitValue(static_cast<UChar32>(cp)) >= 0) {
      units.push_back({Kind::digit, static_cast<char>(u_charDigitValue(static_cast<UChar32>(cp)))});
    } else {
      // Any other non-ASCII code point rejects the whole text.
      return std::nullopt;
    }
  }

  std::size_t i = 0, n = units.size();
  while (i < n && units[i].kind == Kind::space) ++i;
  while (n > i && units[n - 1].kind == Kind::space) --n;
  bool negative = false;
  // At most one sign, directly before the digits.
  if (i < n && units[i].kind == Kind::other && (units[i].c == '+' || units[i].c == '-')) {
    negative = units[i].c == '-';
    ++i;
  }
  // Empty text, a lone sign, or a leading underscore has no first digit and is rejected.
  if (i >= n || units[i].kind != Kind::digit) return std::nullopt;

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  bool after_underscore = false;
  for (; i < n; ++i) {
    const Unit& u = units[i];
    // One underscore may separate digits: "1_000" gives 1000, while "1__0" and "1_" are rejected.
    if (u.kind == Kind::other && u.c == '_' && !after_underscore) {
      after_underscore = true;
      continue;
    }
    if (u.kind != Kind::digit) return std::nullopt;
    after_underscore = false;
    const auto d = static_cast<std::uint64_t>(static_cast<unsigned char>(u.c));
    // magnitude * 10 + d fits the limit exactly when magnitude <= (limit - d) / 10. For a positive
    // number, magnitude 922337203685477580 with d = 8 exceeds 922337203685477579 and is rejected.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (after_underscore) return std::nullopt;
  if (negative) {
    // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
    if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::string group_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN.
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out += '-';
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A comma goes before each group of three digits counted from the right; "1234567" gets commas
    // at k = 1 and k = 4, giving "1,234,567".
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

double round_half_even(double value) {
  if (!std::isfinite(value)) return value;
  double r = std::floor(value);
  const double diff = value - r;  // exact: |value| < 2^52 here or diff is 0
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For -0.5, floor is -1 and diff is
  // 0.5, so the odd -1 rounds up to 0.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r + 0.0;  // no "-0"
}

// 1 of 8 gives 12.5, which rounds to 12 and prints "12%". The buffer has room for %.0f of the
// largest finite double.
std::string whole_percent(double value, double total) {
  const double rounded = round_half_even(100.0 * value / total);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f%%", rounded);
  return buf;
}

// An empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string blank_secret(std::string_view text, std::string_view secret) {
  // An empty secret would be found at every offset, so the text is returned unchanged.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // Occurrences are replaced left to right without overlap; "abab" with secret "ab" gives
  // "******".
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
    out.append(text.substr(from, at - from));
    out += "***";
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string blank_controls(std::string_view text) {
  // Most text is printable ASCII, which stays as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
    return std::string(text);
  // The lossy decode lets next_code_point walk valid UTF-8.
  const std::string decoded = decode_utf8_lossy(text);
  std::string out;
  out.reserve(decoded.size());
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(decoded, pos);
    // C0 controls, DEL, C1 controls, U+2028 and U+2029 each become one space; "a\tb" gives "a b".
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else {
      out.append(decoded, start, pos - start);
    }
  }
  return out;
}

}  // namespace velmor::base
