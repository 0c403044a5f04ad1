#include "velmor/cli/help_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::cli::help_text {

namespace {

using base::from_code_points;
using base::to_code_points;

// ---- character classes of the chunk rules ------------------------------------------------------

// Only ASCII white space separates chunks; U+00A0 and friends stay inside words.
bool is_ws(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r';
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// A word character: letters, numbers and the underscore.
bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// A letter for the hyphenation rule: a word character that is not a digit.
bool is_letter(char32_t c) { return is_word(c) && !is_digit(c); }

// A character that may end a word before an em-dash.
bool is_word_punct(char32_t c) {
  return is_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' ||
         c == U',' || c == U'?';
}

bool is_blank(std::u32string_view s) {
  for (char32_t c : s) {
    if (!base::is_space(c)) return false;
  }
  return true;
}

std::u32string_view lstrip(std::u32string_view s) {
  std::size_t i = 0;
  while (i < s.size() && base::is_space(s[i])) ++i;
  return s.substr(i);
}

std::u32string_view strip(std::u32string_view s) {
  s = lstrip(s);
  std::size_t e = s.size();
  while (e > 0 && base::is_space(s[e - 1])) --e;
  return s.substr(0, e);
}

std::u32string expand_tabs32(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t column = 0;
  for (char32_t c : text) {
    if (c == U'\t') {
      const std::size_t pad = 8 - column % 8;
      out.append(pad, U' ');
      column += pad;
    } else {
      out.push_back(c);
      column = (c == U'\n' || c == U'\r') ? 0 : column + 1;
    }
  }
  return out;
}

// The chunks as views into `t`.
std::vector<std::u32string_view> split_chunks32(std::u32string_view t) {
  std::vector<std::u32string_view> chunks;
  const std::size_t n = t.size();
  auto at = [&](long i) -> char32_t {
    return (i >= 0 && static_cast<std::size_t>(i) < n) ? t[static_cast<std::size_t>(i)] : U'\0';
  };
  auto letter_at = [&](long i) {
    return i >= 0 && static_cast<std::size_t>(i) < n && is_letter(t[static_cast<std::size_t>(i)]);
  };
  // Two or more hyphens from `i`, followed by a word character.
  auto dashes_then_word = [&](std::size_t i) {
    std::size_t e = i;
    while (e < n && t[e] == U'-') ++e;
    return e - i >= 2 && e < n && is_word(t[e]) ? e : std::size_t{0};
  };

  std::size_t pos = 0;
  while (pos < n) {
    if (is_ws(t[pos])) {
      std::size_t e = pos;
      while (e < n && is_ws(t[e])) ++e;
      chunks.emplace_back(t.substr(pos, e - pos));
      pos = e;
      continue;
    }
    if (t[pos] == U'-' && pos > 0 && is_word_punct(t[pos - 1])) {
      if (const std::size_t e = dashes_then_word(pos)) {
        chunks.emplace_back(t.substr(pos, e - pos));
        pos = e;
        continue;
      }
    }
    // A word, taken as short as one of the three endings allows.
    std::size_t end = pos + 1;
    while (true) {
      const long e = static_cast<long>(end);
      if (end < n && t[end] == U'-') {
        const bool behind = (letter_at(e - 2) && letter_at(e - 1)) ||
                            (letter_at(e - 3) && at(e - 2) == U'-' && letter_at(e - 1));
        const bool ahead = letter_at(e + 1) &&
                           (letter_at(e + 2) || (at(e + 2) == U'-' && letter_at(e + 3)));
        if (behind && ahead) {
          chunks.emplace_back(t.substr(pos, end + 1 - pos));
          pos = end + 1;
          break;
        }
      }
      if (end == n || is_ws(t[end])) {
        chunks.emplace_back(t.substr(pos, end - pos));
        pos = end;
        break;
      }
      if (is_word_punct(t[end - 1]) && dashes_then_word(end) != 0) {
        chunks.emplace_back(t.substr(pos, end - pos));
        pos = end;
        break;
      }
      ++end;
    }
  }
  return chunks;
}

// The wrapping itself, on text whose tabs are expanded; each piece of a line is a view into
// `text`, so that only the finished lines are allocated.
std::vector<std::string> wrap_lines(std::u32string_view text, long width,
                                    std::string_view initial_indent,
                                    std::string_view subsequent_indent) {
  std::vector<std::u32string_view> chunks = split_chunks32(text);
  // The indents as decoding makes them (a malformed byte shows as U+FFFD).
  const std::u32string initial32 = to_code_points(initial_indent);
  const std::u32string subsequent32 = to_code_points(subsequent_indent);
  const std::string initial = from_code_points(initial32);
  const std::string subsequent = from_code_points(subsequent32);
  std::vector<std::string> lines;
  std::vector<std::u32string_view> line;
  std::size_t next = 0;  // chunks before `next` are consumed
  while (next < chunks.size()) {
    const bool first = lines.empty();
    const std::size_t indent_size = first ? initial32.size() : subsequent32.size();
    // At least one column, so that an indent wider than the page cannot stall the loop.
    const long line_width = std::max(width - static_cast<long>(indent_size), 1L);
    if (!first && is_blank(chunks[next])) ++next;

    line.clear();
    long length = 0;
    while (next < chunks.size()) {
      const long l = static_cast<long>(chunks[next].size());
      if (length + l > line_width) break;
      line.push_back(chunks[next]);
      length += l;
      ++next;
    }
    if (next < chunks.size() && static_cast<long>(chunks[next].size()) > line_width) {
      // A word longer than a line: cut it to what is left of this line.
      const auto space_left = static_cast<std::size_t>(std::max(line_width - length, 1L));
      line.push_back(chunks[next].substr(0, space_left));
      chunks[next].remove_prefix(space_left);
    }
    if (!line.empty() && is_blank(line.back())) line.pop_back();
    if (!line.empty()) {
      std::string joined = first ? initial : subsequent;
      for (const std::u32string_view piece : line) base::append_utf8(joined, piece);
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Every line of the text behind the indents, nothing rewrapped.
std::string indent_only(std::string_view text, std::string_view initial_indent,
                        std::string_view subsequent_indent) {
  std::string out;
  bool first = true;
  for (std::string_view line : base::split_lines(text)) {
    if (!first) out += '\n';
    out += first ? initial_indent : subsequent_indent;
    out += line;
    first = false;
  }
  return out;
}

// Number of matching characters as the Ratcliff/Obershelp matcher counts them: the longest
// common block (earliest in `a`, then in `b`), then the same on both sides of it.
std::size_t matching_characters(const std::u32string& a, const std::u32string& b) {
  std::size_t total = 0;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{
      {0, a.size(), 0, b.size()}};
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    std::size_t besti = alo;
    std::size_t bestj = blo;
    std::size_t bestk = 0;
    // prev[j - blo]: length of the common block ending at a[i - 1] and b[j].
    std::vector<std::size_t> prev(bhi - blo, 0);
    std::vector<std::size_t> cur(bhi - blo, 0);
    for (std::size_t i = alo; i < ahi; ++i) {
      for (std::size_t j = blo; j < bhi; ++j) {
        std::size_t k = 0;
        if (a[i] == b[j]) k = (j > blo ? prev[j - blo - 1] : 0) + 1;
        cur[j - blo] = k;
        if (k > bestk) {
          besti = i + 1 - k;
          bestj = j + 1 - k;
          bestk = k;
        }
      }
      std::swap(prev, cur);
    }
    if (bestk == 0) continue;
    total += bestk;
    if (alo < besti && blo < bestj) queue.emplace_back(alo, besti, blo, bestj);
    if (besti + bestk < ahi && bestj + bestk < bhi) {
      queue.emplace_back(besti + bestk, ahi, bestj + bestk, bhi);
    }
  }
  return total;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (text[j] == ';' || text[j] == '?' || (text[j] >= '0' && text[j] <= '9'))) {
        ++j;
      }
      if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::size_t term_len(std::string_view text) { return base::cp_length(strip_ansi(text)); }

std::string expand_tabs(std::string_view text) {
  return from_code_points(expand_tabs32(to_code_points(text)));
}

std::vector<std::string> split_chunks(std::string_view text) {
  const std::u32string text32 = to_code_points(text);
  std::vector<std::string> out;
  for (const std::u32string_view chunk : split_chunks32(text32)) {
    out.push_back(from_code_points(chunk));
  }
  return out;
}

namespace {

// A paragraph of a help text: its lines' indent, and whether it is kept as written (a "\b" line
// heads it) or wrapped.
struct Paragraph {
  std::size_t indent;
  bool raw;
  std::u32string text;
};

// The text's paragraphs: lines up to a blank line, indented as their first line.
std::vector<Paragraph> paragraphs_of(const std::u32string& expanded) {
  std::vector<Paragraph> paragraphs;
  std::vector<std::u32string_view> buffer;
  std::size_t indent = 0;
  bool indent_known = false;

  auto flush = [&] {
    if (buffer.empty()) return;
    if (strip(buffer.front()) == U"\b") {
      std::u32string joined;
      for (std::size_t i = 1; i < buffer.size(); ++i) {
        if (i > 1) joined += U'\n';
        joined += buffer[i];
      }
      paragraphs.push_back({indent, true, std::move(joined)});
    } else {
      std::u32string joined;
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (i > 0) joined += U' ';
        joined += buffer[i];
      }
      paragraphs.push_back({indent, false, std::move(joined)});
    }
    buffer.clear();
  };

  for (std::u32string_view line : base::split_lines(std::u32string_view(expanded))) {
    if (line.empty()) {
      flush();
      indent_known = false;
      indent = 0;
      continue;
    }
    if (!indent_known) {
      const std::u32string_view rest = lstrip(line);
      indent = line.size() - rest.size();
      line = rest;
      indent_known = true;
    }
    buffer.push_back(line);
  }
  flush();
  return paragraphs;
}

}  // namespace

std::string wrap_text(std::string_view text, long width, std::string_view initial_indent,
                      std::string_view subsequent_indent, bool preserve_paragraphs) {
  // A line of printable ASCII that fits behind its indent, with no blank at either end, wraps to
  // itself: as a command's line in a list mostly is.
  const auto printable = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  };
  if (!text.empty() && text.front() != ' ' && text.back() != ' ' &&
      static_cast<long>(text.size()) <= width - static_cast<long>(initial_indent.size()) &&
      printable(text) && printable(initial_indent)) {
    std::string out;
    out.reserve(initial_indent.size() + text.size());
    out.append(initial_indent).append(text);
    return out;
  }
  const std::u32string expanded = expand_tabs32(to_code_points(text));
  if (!preserve_paragraphs)
    return join_lines(wrap_lines(expanded, width, initial_indent, subsequent_indent));

  const std::vector<Paragraph> paragraphs = paragraphs_of(expanded);

  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += "\n\n";
    const std::string extra(paragraphs[i].indent, ' ');
    const std::string initial = std::string(initial_indent) + extra;
    const std::string subsequent = std::string(subsequent_indent) + extra;
    if (paragraphs[i].raw) {
      out += indent_only(from_code_points(paragraphs[i].text), initial, subsequent);
    } else {
      // The paragraph's tabs were expanded with the whole text.
      out += join_lines(wrap_lines(paragraphs[i].text, width, initial, subsequent));
    }
  }
  return out;
}

std::string clean_doc(std::string_view doc) {
  const std::u32string text = expand_tabs32(to_code_points(doc));
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find(U'\n', start);
    if (nl == std::u32string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::size_t margin = SIZE_MAX;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t content = lstrip(lines[i]).size();
    if (content > 0) margin = std::min(margin, lines[i].size() - content);
  }
  lines[0] = std::u32string(lstrip(lines[0]));
  if (margin != SIZE_MAX) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      lines[i] = lines[i].size() > margin ? lines[i].substr(margin) : std::u32string();
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  std::u32string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += U'\n';
    out += lines[i];
  }
  return from_code_points(out);
}

std::string render_doc_markup(std::string_view text) {
  constexpr std::string_view kDirective = ".. deprecated::";
  constexpr std::string_view kLiteral = "``";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    const std::size_t indent = line.find_first_not_of(" \t");
    if (indent != std::string_view::npos && line.substr(indent).starts_with(kDirective)) {
      out += line.substr(0, indent);
      out += "Deprecated:";
      line.remove_prefix(indent + kDirective.size());
    }
    // Literals pair up within a line; a lone "``" stays as written.
    while (true) {
      const std::size_t open = line.find(kLiteral);
      const std::size_t close =
          open == std::string_view::npos ? open : line.find(kLiteral, open + 2);
      if (close == std::string_view::npos) break;
      out += line.substr(0, open);
      out += line.substr(open + 2, close - open - 2);
      line.remove_prefix(close + 2);
    }
    out += line;
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

std::string make_short_help(std::string_view help, std::size_t max_length) {
  const std::size_t paragraph_end = help.find("\n\n");
  if (paragraph_end != std::string_view::npos) help = help.substr(0, paragraph_end);
  std::vector<std::string_view> words = base::split_whitespace(help);
  if (words.empty()) return {};
  if (words.front() == "\b") words.erase(words.begin());

  auto join = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += words[i];
    }
    return out;
  };

  std::size_t total = 0;
  std::size_t i = 0;
  bool truncated = false;
  long depth = 0;  // open parentheses: an abbreviation's "." inside them ends no sentence
  for (; i < words.size(); ++i) {
    total += base::cp_length(words[i]) + (i > 0 ? 1 : 0);
    if (total > max_length) {
      truncated = true;
      break;
    }
    for (const char c : words[i]) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (words[i].back() == '.' && depth <= 0) return join(i + 1);
    if (total == max_length && i + 1 != words.size()) {
      truncated = true;
      break;
    }
  }
  if (!truncated) return join(words.size());

  total += 3;  // the "..." that replaces the dropped words
  while (i > 0) {
    total -= base::cp_length(words[i]) + (i > 0 ? 1 : 0);
    if (total <= max_length) break;
    --i;
  }
  return join(i) + "...";
}

std::vector<std::string> close_matches(std::string_view word,
                                       const std::vector<std::string>& possibilities,
                                       std::size_t n, double cutoff) {
  const std::u32string b = to_code_points(word);
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& candidate : possibilities) {
    const std::u32string a = to_code_points(candidate);
    const std::size_t length = a.size() + b.size();
    const double ratio =
        length == 0 ? 1.0 : 2.0 * static_cast<double>(matching_characters(a, b)) / static_cast<double>(length);
    if (ratio >= cutoff) scored.emplace_back(ratio, candidate);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x > y; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second);
  return out;
}

}  // namespace velmor::cli::help_text
