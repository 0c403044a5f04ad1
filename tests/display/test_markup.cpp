#include "velmor/display/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::display::markup {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string plain;
  std::string colour;
};

const std::vector<Case>& markup_cases() {
  static const std::vector<Case> cases = {
      {"simple tag", "[bold]x[/bold]", "x", "\x1b[1mx\x1b[0m"},
      {"text around", "a [dim]b[/dim] c", "a b c", "a \x1b[2mb\x1b[0m c"},
      {"combined tag", "[green bold]ok[/green bold]!", "ok!", "\x1b[1;32mok\x1b[0m!"},
      {"combined closer in other spacing", "[green bold]ok[/Green  bold]", "ok", "\x1b[1;32mok\x1b[0m"},
      {"nested", "[bold]a[dim]b[/dim]c[/bold]", "abc", "\x1b[1ma\x1b[0m\x1b[1;2mb\x1b[0m\x1b[1mc\x1b[0m"},
      {"inner colour wins", "[red]a[green]b[/green]c[/red]", "abc",
       "\x1b[31ma\x1b[0m\x1b[32mb\x1b[0m\x1b[31mc\x1b[0m"},
      {"closers out of order", "[bold]a[red]b[/bold]c[/red]", "abc",
       "\x1b[1ma\x1b[0m\x1b[1;31mb\x1b[0m\x1b[31mc\x1b[0m"},
      {"slash closes the last", "[bold][red]a[/]b[/]c", "abc", "\x1b[1;31ma\x1b[0m\x1b[1mb\x1b[0mc"},
      {"unclosed tag", "[bold]x", "x", "\x1b[1mx\x1b[0m"},
      {"stray closer of a style", "x[/bold]y", "xy", "xy"},
      {"stray slash closer", "[/]x", "x", "x"},
      {"stray closer of no style", "x[/disabled]", "x[/disabled]", "x[/disabled]"},
      {"badge that looks like a tag", " [dim][disabled][/dim]", " [disabled]", " \x1b[2m[disabled]\x1b[0m"},
      {"two-word badge", "[external symlink] x", "[external symlink] x", "[external symlink] x"},
      {"list in brackets", "[1, 2]", "[1, 2]", "[1, 2]"},
      {"upper case is no tag", "[Bold]x", "[Bold]x", "[Bold]x"},
      {"at-tags are not ours", "[@click]x", "[@click]x", "[@click]x"},
      {"parameter other than link", "[x=1]", "[x=1]", "[x=1]"},
      {"link ignored", "[link=https://a.b/c]site[/link]", "site", "site"},
      {"escaped bracket", "\\[bold]x", "[bold]x", "[bold]x"},
      {"escaped badge inside dim", "[dim]\\[personal][/dim] [bold]key[/bold]", "[personal] key",
       "\x1b[2m[personal]\x1b[0m \x1b[1mkey\x1b[0m"},
      {"escaped non-tag bracket", "\\[1, 2]", "[1, 2]", "[1, 2]"},
      {"paired backslashes keep the tag", "\\\\[bold]x[/bold]", "\\x", "\\\x1b[1mx\x1b[0m"},
      {"three backslashes", "\\\\\\[bold]", "\\[bold]", "\\[bold]"},
      {"single backslashes elsewhere", "C:\\dir\\", "C:\\dir\\", "C:\\dir\\"},
      {"a pair is one backslash", "a\\\\b\\\\", "a\\b\\", "a\\b\\"},
      {"a pair then an escaped bracket", "\\\\\\[x]", "\\[x]", "\\[x]"},
      {"lone brackets", "a[x ] [] [", "a[x ] [] [", "a[x ] [] ["},
      {"short style names", "[b]x[/b] [i]y", "x y", "\x1b[1mx\x1b[0m \x1b[3my\x1b[0m"},
      {"tag without end", "[bold x", "[bold x", "[bold x"},
      {"bracket inside tag text", "[bo[ld]x", "[bo[ld]x", "[bo[ld]x"},
      {"hex colour and background", "[#ff8800 on red]x[/]", "x", "\x1b[38;2;255;136;0;41mx\x1b[0m"},
      {"numbered colour", "[color(208)]x", "x", "\x1b[38;5;208mx\x1b[0m"},
      {"style across lines", "[bold]a\nb[/bold]", "a\nb", "\x1b[1ma\x1b[0m\n\x1b[1mb\x1b[0m"},
      {"leading line feed", "\n[bold]Tools[/bold]", "\nTools", "\n\x1b[1mTools\x1b[0m"},
      {"escape character neutralised", "a\x1b[31mb", "a\u241b[31mb", "a\u241b[31mb"},
      {"bell and delete neutralised", "a\x07\x7f", "a\u2407\u2421", "a\u2407\u2421"},
      {"C1 control neutralised", "a\u009bb", "a\ufffdb", "a\ufffdb"},
      {"CR LF and lone CR are line breaks", "a\r\nb\rc", "a\nb\nc", "a\nb\nc"},
      {"tab kept", "a\tb", "a\tb", "a\tb"},
      {"bad UTF-8 replaced", "a\xff" "b", "a\ufffdb", "a\ufffdb"},
      {"wide text", "[cyan]日本[/cyan]", "日本", "\x1b[36m日本\x1b[0m"},
  };
  return cases;
}

TEST(Markup, RendersPlainAndColour) {
  // Twice: the second time the tags are known already.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : markup_cases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(render(c.input, false), c.plain);
      EXPECT_EQ(render(c.input, true), c.colour);
      // Plain text is rendered without building lines; it is what the lines give.
      EXPECT_EQ(render(c.input, false), render_lines(parse(c.input), false));
    }
  }
}

TEST(Markup, BaseStyleStaysUnderEveryTag) {
  Style red = *parse_style("red");
  auto lines = parse("a[/]b[/red]c[bold]d", red);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(render_line(lines[0], true), "\x1b[31mabc\x1b[0m\x1b[1;31md\x1b[0m");
}

TEST(Markup, LiteralKeepsTagsButNeutralises) {
  EXPECT_EQ(render_lines(literal("[bold]x\x1b"), true), "[bold]x\u241b");
}

TEST(Markup, EscapedTextComesBackLiterally) {
  const std::vector<std::string> texts = {
      "plain",      "[bold]",     "[/]",      "[/bold]",        "[1, 2]", "\\[x]", "\\\\[bold]",
      "ends with\\", "two\\\\",   "[",        "a]b[c",          "[link=x]y", "",     "\\",
      "[dim]\\",    "mixed [red]\\\\[/red] end\\", "C:\\dir\\x", "\\\\\\",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Placed between our own tags, the text neither styles nor breaks them.
    EXPECT_EQ(render("[bold]" + escape(text) + "[/bold]", false), text);
    EXPECT_EQ(render("[bold]" + escape(text) + "[/bold]!", true),
              (text.empty() ? std::string() : "\x1b[1m" + text + "\x1b[0m") + "!");
    // Wherever it stands: at the end of a line, before plain text, before a tag.
    EXPECT_EQ(render("x: " + escape(text), false), "x: " + text);
    EXPECT_EQ(render(escape(text) + " tail", false), text + " tail");
    EXPECT_EQ(render(escape(text) + escape(text) + "[dim]y", false), text + text + "y");
  }
}

// A text of nothing but tags renders in linear time; past 64 open tags openers are dropped,
// and closers of dropped tags print nothing.
TEST(Markup, ManyTagsStayCheap) {
  const std::size_t count = 100000;
  std::string opened;
  std::string closed;
  for (std::size_t i = 0; i < count; ++i) {
    opened += "[bold]";
    closed += "[/]";
  }
  EXPECT_EQ(render(opened + "x" + closed + "y", true), "\x1b[1mx\x1b[0my");
  std::string unmatched;
  for (std::size_t i = 0; i < count; ++i) unmatched += "[/italic]";
  EXPECT_EQ(render(opened + "x" + unmatched + "y", false), "xy");

  std::string nested = "[red]a";
  for (int i = 0; i < 100; ++i) nested += "[bold]";
  nested += "b";
  for (int i = 0; i < 100; ++i) nested += "[/bold]";
  nested += "c[/red]d";
  EXPECT_EQ(render(nested, true), "\x1b[31ma\x1b[0m\x1b[1;31mb\x1b[0m\x1b[31mc\x1b[0md");
}

TEST(Markup, ParseStyle) {
  struct StyleCase {
    const char* words;
    bool valid;
    const char* sgr;
  };
  const StyleCase cases[] = {
      {"bold", true, "\x1b[1m"},
      {"b i u s", true, "\x1b[1;3;4;9m"},
      {"bold cyan", true, "\x1b[1;36m"},
      {"BOLD  Cyan", true, "\x1b[1;36m"},
      {"dim reverse blink", true, "\x1b[2;5;7m"},
      {"bright_red on default", true, "\x1b[91;49m"},
      {"link", true, ""},
      {"disabled", false, ""},
      {"bold nope", false, ""},
      {"on", false, ""},
      {"#12345", false, ""},
      {"#gg0000", false, ""},
      {"color(256)", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    auto style = parse_style(c.words);
    ASSERT_EQ(style.has_value(), c.valid);
    if (style) {
      EXPECT_EQ(style->sgr(), c.sgr);
    }
  }
}

TEST(Markup, DisplayWidth) {
  struct WidthCase {
    const char* text;
    std::size_t width;
  };
  const WidthCase cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},
      {"e\u0301", 1},         // combining acute
      {"\U0001F600", 2},      // emoji
      {"—…·", 3},
      {"a\u200bb", 2},        // zero-width space
      {"\xff", 1},            // replacement character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

}  // namespace
}  // namespace velmor::display::markup
