#pragma once
// Text rules shared by every module: Unicode white space, line splitting, case mapping,
// code-point lengths, the quoted form of a value in messages, integer parsing and number
// formatting.
//
// Texts are UTF-8 in std::string / std::string_view. Functions returning views return views
// into their argument, so keep the argument alive. Malformed UTF-8 is tolerated: each maximal
// invalid subpart counts as one character (U+FFFD) and is never white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// ---- white space --------------------------------------------------------------------------

// Unicode white space as str.isspace() knows it: TAB..CR, U+001C..U+001F, SPACE, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// ASCII white space of byte strings: space, \t, \n, \v, \f, \r.
bool is_ascii_space(char c);

// ASCII digits and hexadecimal digits, as the formats velmor reads define them.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Removes Unicode white space from both ends / the start / the end.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// Removes ASCII white space only (for raw bytes, e.g. a diff read as bytes).
std::string_view strip_ascii(std::string_view bytes);
// True when nothing is left after strip().
bool is_blank(std::string_view text);

// Splits at runs of Unicode white space; no empty pieces (str.split() without arguments).
std::vector<std::string_view> split_whitespace(std::string_view text);

// Outside text made safe for one terminal line: bad UTF-8 replaced, and control characters
// (C0, DEL, C1) and the Unicode line and paragraph separators turned into blanks.
std::string blank_controls(std::string_view text);

// The text with every occurrence of `secret` (an API key, a device code) replaced by "***";
// the text as it is when the secret is empty.
std::string blank_secret(std::string_view text, std::string_view secret);

// The items with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// ---- lines --------------------------------------------------------------------------------

enum class LineEnds { drop, keep };

// True for the full line-break set: LF, VT, FF, CR, U+001C..U+001E, U+0085, U+2028, U+2029.
bool is_line_break(char32_t cp);

// Splits at every line break of the full set, CR LF counting as one (str.splitlines()). A final
// line break does not start an empty line; the empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends = LineEnds::drop);
// The same over code points.
std::vector<std::u32string_view> split_lines(std::u32string_view text,
                                             LineEnds ends = LineEnds::drop);
// The same with LF, CR LF and CR as the only line breaks.
std::vector<std::string_view> split_lines_basic(std::string_view text,
                                                LineEnds ends = LineEnds::drop);
// The text before the first line break of the full set (the whole text when there is none).
std::string_view first_line(std::string_view text);

// The LF-ended lines of a text that arrives in pieces (a child's output read as it comes): each
// whole line is handed to `take` with its LF as soon as it is complete, and the rest of a text
// that does not end in LF by finish(). A line that spans pieces is kept until its end comes.
class LineStream {
 public:
  template <class Take>
  void feed(std::string_view bytes, Take&& take) {
    while (!bytes.empty()) {
      const std::size_t eol = bytes.find('\n');
      if (eol == std::string_view::npos) {
        partial_.append(bytes);
        return;
      }
      if (partial_.empty()) {
        take(bytes.substr(0, eol + 1));
      } else {
        partial_.append(bytes.substr(0, eol + 1));
        take(std::string_view(partial_));
        partial_.clear();
      }
      bytes.remove_prefix(eol + 1);
    }
  }
  template <class Take>
  void finish(Take&& take) {
    if (partial_.empty()) return;
    const std::string last = std::move(partial_);
    partial_.clear();
    take(std::string_view(last));
  }

 private:
  std::string partial_;
};

// ---- case ---------------------------------------------------------------------------------

// Full Unicode lower / upper case, no locale tailoring (U+0130 -> "i\u0307", final sigma).
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// Only the ASCII letters lowered, every other byte kept as it is (URL schemes, host names,
// markup tags).
std::string lower_ascii(std::string_view text);
// Title case as str.title(): a character that does not follow a cased character takes its title
// case mapping, one that follows a cased character its lower case mapping.
// "architecture api-server" -> "Architecture Api-Server", "they're" -> "They'Re".
std::string title_case(std::string_view text);

// ---- code points --------------------------------------------------------------------------

// Number of code points.
std::size_t cp_length(std::string_view text);
// The first `n` code points (the whole text when it is shorter).
std::string_view cp_cut(std::string_view text, std::size_t n);

// ---- messages -----------------------------------------------------------------------------

// The quoted form of a text in messages, as repr() of a str: 'x', or "x" when the text holds a
// single quote and no double quote; backslash escapes for \\, the enclosing quote, \t, \n, \r;
// \xNN, \uNNNN, \UNNNNNNNN (lower-case hex) for other unprintable characters; printable
// non-ASCII kept as is.
std::string quoted_form(std::string_view text);

// Outside text (an agent's name, a session id) shown where it must stay one line and tell its
// bytes apart: as it is when it is printable, else in its quoted form ('a\nb').
std::string one_line(std::string_view text);

// ---- numbers ------------------------------------------------------------------------------

// A base-10 integer as int(text) reads it: optional Unicode white space around, optional + or -,
// decimal digits of any script, single underscores between digits, leading zeros allowed.
// "0x1", "1.0", "", "_1", "1__0" are refused; so is a value outside 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string group_thousands(std::int64_t value);

// Rounds to the nearest whole number, ties to even (2.5 -> 2, 3.5 -> 4).
double round_half_even(double value);
// 100 * value / total (multiplication first), rounded half to even, followed by "%":
// (1, 8) -> "12%". Precondition: total != 0.
std::string whole_percent(double value, double total);

}  // namespace velmor::base
