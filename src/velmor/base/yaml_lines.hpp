#pragma once
// Line-level tests of block YAML shared by the readers that take its common forms by hand in
// front of the event reader (the block reader, the rules cache's scan and its pattern lines),
// and the one reading of a flow sequence on one line they share.

#include <cstddef>
#include <string_view>

#include "velmor/base/byte_scan.hpp"

namespace velmor::base::yaml_lines {

// True when every byte is printable ASCII (0x20 to 0x7E).
inline bool printable_ascii(std::string_view s) {
  return byte_scan::printable_end(s, 0) == s.size();
}

// True when the line is UTF-8 of characters that are printable and no line break for YAML.
inline bool printable(std::string_view s) {
  if (printable_ascii(s)) return true;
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
    // C1 controls, NEL, the line and paragraph separators, the byte order mark, non-characters.
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    i += length;
  }
  return true;
}

// A block sequence entry: "-" alone or followed by a blank.
inline bool is_entry(std::string_view content) {
  return content == "-" || content.starts_with("- ");
}

// Characters that may not begin a plain scalar.
inline bool is_indicator(char c) {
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

inline std::string_view lstrip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

inline std::string_view rstrip_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

inline std::string_view strip_spaces(std::string_view s) { return rstrip_spaces(lstrip_spaces(s)); }

// Where a comment begins (" #"), or npos. The search goes by '#', which is rare, rather than
// by the blank that comes first and is everywhere.
inline std::size_t comment_at(std::string_view s) {
  for (std::size_t p = s.find('#', 1); p != std::string_view::npos; p = s.find('#', p + 1)) {
    if (s[p - 1] == ' ') return p - 1;
  }
  return std::string_view::npos;
}

// Whether what follows a value on its line may follow it: blanks, then nothing or a comment
// after a blank.
inline bool is_line_end(std::string_view rest) {
  const std::string_view left = lstrip_spaces(rest);
  return left.empty() || (left.front() == '#' && left.size() < rest.size());
}

// Reads the flow sequence of scalars that opens at s[0] and closes on the same line, each item
// in turn: `quoted(rest)` reads one that opens with a quote at rest[0] and gives how many bytes
// it took; `plain(text)` is handed each other one, without the blanks after it. False where the
// text leaves that form: no ']' on the line, a plain item that holds a bracket, brace, '#' or
// ':', a trailing comma, or anything but blanks and a comment after the ']'.
template <typename Quoted, typename Plain>
bool read_flow_sequence(std::string_view s, Quoted&& quoted, Plain&& plain) {
  std::size_t i = 1;
  const auto skip_blanks = [&] { i = byte_scan::blanks_end(s, i); };
  skip_blanks();
  if (i < s.size() && s[i] == ']') return is_line_end(s.substr(i + 1));
  for (;;) {
    skip_blanks();
    if (i == s.size()) return false;
    if (s[i] == '\'' || s[i] == '"') {
      i += quoted(s.substr(i));
    } else {
      const char c = s[i];
      if (is_indicator(c) && !(c == '-' && i + 1 < s.size() && s[i + 1] != ' ')) return false;
      const std::size_t end = byte_scan::first_of(s, i, ',', ']', '[', '{', '}', '#', ':');
      if (end == s.size() || (s[end] != ',' && s[end] != ']')) return false;
      plain(rstrip_spaces(s.substr(i, end - i)));
      i = end;
    }
    skip_blanks();
    if (i == s.size()) return false;
    if (s[i] == ']') return is_line_end(s.substr(i + 1));
    if (s[i] != ',') return false;
    ++i;
    skip_blanks();
    if (i < s.size() && s[i] == ']') return false;  // a trailing comma
  }
}

}  // namespace velmor::base::yaml_lines
