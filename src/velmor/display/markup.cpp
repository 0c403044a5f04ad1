#include "velmor/display/markup.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::display::markup {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct NamedColour {
  std::string_view name;
  int code;  // SGR foreground code; background is code + 10
};

constexpr std::array<NamedColour, 16> kColours{{
    {"black", 30},          {"red", 31},          {"green", 32},          {"yellow", 33},
    {"blue", 34},           {"magenta", 35},      {"cyan", 36},           {"white", 37},
    {"bright_black", 90},   {"bright_red", 91},   {"bright_green", 92},   {"bright_yellow", 93},
    {"bright_blue", 94},    {"bright_magenta", 95}, {"bright_cyan", 96},  {"bright_white", 97},
}};

struct NamedAttribute {
  std::string_view name;
  unsigned bit;
};

constexpr std::array<NamedAttribute, 13> kAttributes{{
    {"bold", Style::bold},
    {"b", Style::bold},
    {"dim", Style::dim},
    {"d", Style::dim},
    {"italic", Style::italic},
    {"i", Style::italic},
    {"underline", Style::underline},
    {"u", Style::underline},
    {"blink", Style::blink},
    {"reverse", Style::reverse},
    {"r", Style::reverse},
    {"strike", Style::strike},
    {"s", Style::strike},
}};

using base::lower_ascii;

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank_char(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "#rrggbb", "color(N)", "default" or a named colour, as SGR parameters for the foreground
// (`background` false) or the background.
std::optional<std::string> parse_colour(std::string_view word, bool background) {
  if (word == "default") return std::string(background ? "49" : "39");
  for (const auto& colour : kColours) {
    if (colour.name == word) return std::to_string(colour.code + (background ? 10 : 0));
  }
  if (word.size() == 7 && word[0] == '#') {
    std::string sgr = background ? "48;2" : "38;2";
    for (std::size_t i = 1; i < 7; i += 2) {
      int hi = hex_digit(word[i]);
      int lo = hex_digit(word[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      sgr += ';' + std::to_string(hi * 16 + lo);
    }
    return sgr;
  }
  constexpr std::string_view kPrefix = "color(";
  if (word.size() > kPrefix.size() + 1 && word.substr(0, kPrefix.size()) == kPrefix && word.back() == ')') {
    std::string_view digits = word.substr(kPrefix.size(), word.size() - kPrefix.size() - 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return std::string(background ? "48;5;" : "38;5;") + std::to_string(value);
  }
  return std::nullopt;
}

// Words of a tag joined by single blanks, lower case: "[/Green  bold]" closes "[green bold]".
std::string normalize(std::string_view tag) {
  std::string out;
  for (std::string_view word : split_words(tag)) {
    if (!out.empty()) out += ' ';
    out += lower_ascii(word);
  }
  return out;
}

// Control characters become visible, CR LF and lone CR become LF, bad UTF-8 becomes U+FFFD.
std::string neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII, LF and tab pass unchanged: copied a run at a time.
    std::size_t run = pos;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (!((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t')) break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == '\r') {
        if (pos < text.size() && text[pos] == '\n') ++pos;
        out += '\n';
      } else if (byte == 0x7f) {
        base::append_utf8(out, U'\u2421');
      } else {
        base::append_utf8(out, U'\u2400' + byte);
      }
      continue;
    }
    char32_t cp = base::next_code_point(text, pos);
    if (cp >= 0x80 && cp <= 0x9f) cp = base::kReplacementChar;
    base::append_utf8(out, cp);
  }
  return out;
}

// The first of the two characters at or after `pos`, npos when there is none. (The library's
// find_first_of looks each character up in the set with a call of its own.)
std::size_t find_either(std::string_view text, std::size_t pos, char a, char b) {
  for (; pos < text.size(); ++pos) {
    if (text[pos] == a || text[pos] == b) return pos;
  }
  return std::string_view::npos;
}

// Collects styled text into lines, merging neighbours of the same style.
class LineBuilder {
 public:
  void add(std::string_view text, const Style& style) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      append(piece, style);
      if (nl == std::string_view::npos) break;
      lines_.emplace_back();
      start = nl + 1;
    }
  }
  std::vector<Line> take() { return std::move(lines_); }

 private:
  void append(std::string_view text, const Style& style) {
    if (text.empty()) return;
    Line& line = lines_.back();
    if (!line.empty() && line.back().style == style) {
      line.back().text += text;
    } else {
      line.push_back(Span{std::string(text), style});
    }
  }
  std::vector<Line> lines_{Line{}};
};

struct OpenTag {
  std::string name;
  Style style;
  Style effective;  // the base with this tag and every one below it
};

// Openers beyond this many open tags are dropped, so that a text of nothing but tags costs
// linear time.
constexpr std::size_t kMaxOpenTags = 64;

// Recomputes the effective styles from `from` up, after a tag below the top was closed.
void restack(std::vector<OpenTag>& stack, std::size_t from, const Style& base) {
  for (std::size_t i = from; i < stack.size(); ++i) {
    stack[i].effective = (i == 0 ? base : stack[i - 1].effective).combined(stack[i].style);
  }
}

// A style tag's name and style, or nullopt when the bracketed text is no tag of ours.
std::optional<OpenTag> parse_opener(std::string_view body) {
  std::size_t equals = body.find('=');
  if (equals != std::string_view::npos) {
    // Only links take a parameter; the link itself is not rendered.
    if (normalize(body.substr(0, equals)) == "link") return OpenTag{"link", Style{}, Style{}};
    return std::nullopt;
  }
  std::string name = normalize(body);
  if (name.empty()) return std::nullopt;
  auto style = parse_style(name);
  if (!style) return std::nullopt;
  return OpenTag{name, *style, Style{}};
}

bool tag_start(char c) { return (c >= 'a' && c <= 'z') || c == '#' || c == '/' || c == '@'; }

// What a tag's text reads to, remembered for the few distinct tags a program prints: a line of
// output holds several, and reading one from scratch costs more than the rest of the line.
template <typename Value>
class TagMemo {
 public:
  template <typename Read>
  const Value& get(std::string_view body, Read read) {
    for (const auto& [text, value] : entries_) {
      if (text == body) return value;
    }
    if (entries_.size() == kSize) entries_.erase(entries_.begin());
    entries_.emplace_back(std::string(body), read(body));
    return entries_.back().second;
  }

 private:
  static constexpr std::size_t kSize = 32;
  std::vector<std::pair<std::string, Value>> entries_;
};

std::optional<OpenTag> read_opener(std::string_view body) {
  thread_local TagMemo<std::optional<OpenTag>> memo;
  return memo.get(body, parse_opener);
}

std::string read_closer(std::string_view name) {
  thread_local TagMemo<std::string> memo;
  return memo.get(name, normalize);
}

}  // namespace

Style Style::combined(const Style& over) const {
  Style out = *this;
  out.attributes |= over.attributes;
  if (!over.fg.empty()) out.fg = over.fg;
  if (!over.bg.empty()) out.bg = over.bg;
  return out;
}

std::string Style::sgr() const {
  if (empty()) return {};
  static constexpr std::array<std::pair<unsigned, std::string_view>, 7> kCodes{{
      {bold, "1"},
      {dim, "2"},
      {italic, "3"},
      {underline, "4"},
      {blink, "5"},
      {reverse, "7"},
      {strike, "9"},
  }};
  std::string params;
  auto add = [&params](std::string_view code) {
    if (!params.empty()) params += ';';
    params += code;
  };
  for (const auto& [bit, code] : kCodes) {
    if (attributes & bit) add(code);
  }
  if (!fg.empty()) add(fg);
  if (!bg.empty()) add(bg);
  return "\x1b[" + params + "m";
}

std::optional<Style> parse_style(std::string_view words_text) {
  std::string lowered = lower_ascii(words_text);
  auto words = split_words(lowered);
  if (words.empty()) return std::nullopt;
  Style style;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "link") continue;
    if (word == "on") {
      if (i + 1 >= words.size()) return std::nullopt;
      auto colour = parse_colour(words[++i], true);
      if (!colour) return std::nullopt;
      style.bg = *colour;
      continue;
    }
    auto attribute = std::find_if(kAttributes.begin(), kAttributes.end(),
                                  [word](const NamedAttribute& a) { return a.name == word; });
    if (attribute != kAttributes.end()) {
      style.attributes |= attribute->bit;
      continue;
    }
    auto colour = parse_colour(word, false);
    if (!colour) return std::nullopt;
    style.fg = *colour;
  }
  return style;
}

namespace {

// A run of backslashes at `pos`: each pair is one literal backslash, and an odd one left over
// escapes a '[' after it (else it stands as itself). Returns where the text goes on.
std::size_t take_backslashes(const std::string& text, std::size_t pos, std::string& pending) {
  const std::size_t n = text.size();
  std::size_t run = text.find_first_not_of('\\', pos);
  if (run == std::string::npos) run = n;
  const std::size_t count = run - pos;
  pending.append(count / 2, '\\');
  if (count % 2 == 0) return run;
  if (run < n && text[run] == '[') {
    pending += '[';
    return run + 1;
  }
  pending += '\\';
  return run;
}

// Reads markup, handing `sink` each run of text with the style it carries, in order.
template <typename Sink>
void parse_into(std::string_view raw, const Style& base, Sink&& sink) {
  const std::string text = neutralise(raw);
  std::vector<OpenTag> stack;
  Style current = base;
  std::string pending;
  auto flush = [&] {
    sink(std::string_view(pending), current);
    pending.clear();
  };

  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    char c = text[pos];
    if (c == '\\') {
      pos = take_backslashes(text, pos, pending);
      continue;
    }
    if (c != '[') {
      std::size_t next = find_either(text, pos, '\\', '[');
      if (next == std::string::npos) next = n;
      pending.append(text, pos, next - pos);
      pos = next;
      continue;
    }
    // A tag runs to the first ']' with no '[' before it.
    std::size_t close = pos + 1 < n && tag_start(text[pos + 1])
                            ? find_either(text, pos + 1, '[', ']')
                            : std::string::npos;
    if (close == std::string::npos || text[close] != ']') {
      pending += '[';
      ++pos;
      continue;
    }
    std::string_view body(text.data() + pos + 1, close - pos - 1);
    std::string_view whole(text.data() + pos, close - pos + 1);
    pos = close + 1;

    if (body.front() == '/') {
      std::string name = read_closer(body.substr(1));
      auto match = stack.end();
      if (name.empty()) {
        if (!stack.empty()) match = stack.end() - 1;
      } else {
        auto found = std::find_if(stack.rbegin(), stack.rend(), [&name](const OpenTag& t) { return t.name == name; });
        if (found != stack.rend()) match = std::next(found).base();
      }
      if (match != stack.end()) {
        flush();
        const auto index = static_cast<std::size_t>(match - stack.begin());
        stack.erase(match);
        restack(stack, index, base);
        current = stack.empty() ? base : stack.back().effective;
      } else if (!name.empty() && name != "link" && !parse_style(name)) {
        pending += whole;  // "[/disabled]": a badge, not a closer
      }
      continue;
    }
    auto opener = read_opener(body);
    if (!opener) {
      pending += whole;
      continue;
    }
    if (stack.size() >= kMaxOpenTags) continue;
    flush();
    opener->effective = current.combined(opener->style);
    stack.push_back(std::move(*opener));
    current = stack.back().effective;
  }
  flush();
}

}  // namespace

std::vector<Line> parse(std::string_view raw, const Style& base) {
  LineBuilder builder;
  parse_into(raw, base,
             [&builder](std::string_view text, const Style& style) { builder.add(text, style); });
  return builder.take();
}

std::vector<Line> literal(std::string_view raw, const Style& base) {
  LineBuilder builder;
  builder.add(neutralise(raw), base);
  return builder.take();
}

std::string render_line(const Line& line, bool colour) {
  std::string out;
  for (const auto& span : line) {
    if (colour && !span.style.empty()) {
      out += span.style.sgr();
      out += span.text;
      out += kReset;
    } else {
      out += span.text;
    }
  }
  return out;
}

std::string render_lines(const std::vector<Line>& lines, bool colour) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += render_line(lines[i], colour);
  }
  return out;
}

std::string render(std::string_view text, bool colour) {
  if (colour) return render_lines(parse(text), colour);
  // Plain text is every run joined as it comes; no lines or spans need to be built for it.
  std::string out;
  parse_into(text, Style{}, [&out](std::string_view run, const Style&) { out.append(run); });
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte >= 0x20 && byte != 0x7f) ++width;
      continue;
    }
    char32_t cp = base::next_code_point(text, pos);
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp))));
  }
  return width;
}

std::size_t line_width(const Line& line) {
  std::size_t width = 0;
  for (const auto& span : line) width += display_width(span.text);
  return width;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velmor::display::markup
