#pragma once
// Inline console markup: parsing into styled lines, rendering as ANSI or plain text.
//
// A tag is "[" + a lower-case letter, '#', '/' or '@' + anything but "[" + "]". An opener is
// a list of style words ("bold", "green bold", "white on red", "link=URL"); a bracketed text
// whose words are not all style words is no tag and prints as written. "[/name]" closes the
// most recent open "name", "[/]" the last one opened; a closer that matches nothing prints
// nothing when it names a style, as written otherwise. Two backslashes are one literal
// backslash; a single one before "[" makes the "[" literal and otherwise prints as itself. At
// most 64 tags are open at once; further openers are dropped.
//
// Control characters in the text are neutralised (CR LF and lone CR become a line break, tab
// stays, others print as their visible symbol), and bad UTF-8 becomes U+FFFD, so outside
// text can never drive the terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::display::markup {

struct Style {
  enum : unsigned {
    bold = 1u << 0,
    dim = 1u << 1,
    italic = 1u << 2,
    underline = 1u << 3,
    blink = 1u << 4,
    reverse = 1u << 5,
    strike = 1u << 6,
  };
  unsigned attributes = 0;
  std::string fg;  // SGR parameters of the colour, e.g. "31" or "38;2;255;0;0"; empty = default
  std::string bg;

  bool empty() const { return attributes == 0 && fg.empty() && bg.empty(); }
  // `over` laid on top of this style: attributes add up, its colours win.
  Style combined(const Style& over) const;
  // The SGR sequence that turns this style on ("" when empty).
  std::string sgr() const;
  bool operator==(const Style&) const = default;
};

// Style words as in "bold cyan", "dim", "white on red", "#ff8800"; nullopt when any word is
// unknown. "link=..." and "link" parse to the empty style.
std::optional<Style> parse_style(std::string_view words);

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// The markup as lines of styled spans, every span under `base` too. Never throws.
std::vector<Line> parse(std::string_view text, const Style& base = {});
// Plain text: no markup at all, only neutralised into lines.
std::vector<Line> literal(std::string_view text, const Style& base = {});

// One line as text: each styled span wrapped in its own SGR on/reset pair when `colour`.
std::string render_line(const Line& line, bool colour);
// Lines joined by '\n', no final line break.
std::string render_lines(const std::vector<Line>& lines, bool colour);
// parse + render_lines.
std::string render(std::string_view text, bool colour);

// Terminal columns of UTF-8 text without markup: wide characters 2, combining marks 0.
std::size_t display_width(std::string_view text);
std::size_t line_width(const Line& line);

// The text with its brackets and backslashes escaped, so that `parse` gives it back literally
// wherever it is placed in a markup line.
std::string escape(std::string_view text);

}  // namespace velmor::display::markup
