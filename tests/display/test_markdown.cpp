#include "velmor/display/markdown.hpp"

#include <gtest/gtest.h>

#include "velmor/display/markup.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace velmor::display::markdown {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string plain;
};

TEST(Markdown, PlainRendering) {
  const std::vector<Case> cases = {
      {"heading and paragraph", "# Title\n\nSome *text* and **more**.\n", "Title\n\nSome text and more."},
      {"soft breaks kept, nothing wraps", "one\ntwo\n", "one\ntwo"},
      {"bullet list", "- a\n- b\n", "• a\n• b"},
      {"nested list", "- a\n  - b\n- c\n", "• a\n  • b\n• c"},
      {"ordered list from its start", "3. x\n4. y\n", "3. x\n4. y"},
      {"loose list", "- a\n\n- b\n", "• a\n\n• b"},
      {"task list", "- [x] done\n- [ ] todo\n", "• [x] done\n• [ ] todo"},
      {"code block literal", "```\n[bold]x[/bold]\n  y\n```\n", "    [bold]x[/bold]\n      y"},
      {"inline code", "run `make [all]`\n", "run make [all]"},
      {"block quote", "> a\n> b\n", "│ a\n│ b"},
      {"thematic break", "a\n\n---\n\nb\n", "a\n\n────────────────────────────────────────\n\nb"},
      {"link with url", "[docs](https://x.y/d)\n", "docs (https://x.y/d)"},
      {"autolink shows once", "see https://x.y\n", "see https://x.y"},
      {"strikethrough", "~~old~~ new\n", "old new"},
      {"tags are text", "a [bold]b[/bold] [disabled]\n", "a [bold]b[/bold] [disabled]"},
      {"escape character neutralised", "a\x1b[2Jb\n", "a\u241b[2Jb"},
      {"table",
       "| a | b |\n|:--|--:|\n| 1 | 22 |\n",
       "┏━━━┳━━━━┓\n┃ a ┃  b ┃\n┡━━━╇━━━━┩\n│ 1 │ 22 │\n└───┴────┘"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.input, false), c.plain);
  }
}

TEST(Markdown, ColourStyles) {
  EXPECT_EQ(render("# T\n", true), "\x1b[1;4mT\x1b[0m");
  EXPECT_EQ(render("*a* **b** `c`\n", true), "\x1b[3ma\x1b[0m \x1b[1mb\x1b[0m \x1b[36mc\x1b[0m");
  EXPECT_EQ(render("**a *b***\n", true), "\x1b[1ma \x1b[0m\x1b[1;3mb\x1b[0m");
}

TEST(Markdown, MarkupInTextOnlyWhenAsked) {
  const std::string md = "[bold]Name[/bold]  [dim]source:[/dim] personal\n\nbody `[red]x`\n";
  EXPECT_EQ(render(md, true, true),
            "\x1b[1mName\x1b[0m  \x1b[2msource:\x1b[0m personal\n\nbody \x1b[36m[red]x\x1b[0m");
  EXPECT_EQ(render(md, false, false), "[bold]Name[/bold]  [dim]source:[/dim] personal\n\nbody [red]x");
}

TEST(Markdown, TextCannotBreakOurEmphasis) {
  // A closer or a trailing backslash in the text stays inside the emphasis.
  EXPECT_EQ(render("*a[/]b* c\n", true, false), "\x1b[3ma[/]b\x1b[0m c");
  for (bool tags : {false, true}) {
    SCOPED_TRACE(tags);
    EXPECT_EQ(render("*a\\\\* c\n", true, tags), "\x1b[3ma\\\x1b[0m c");
  }
}

TEST(Markdown, BackslashBeforeALineBreakPrintsOnce) {
  for (bool tags : {false, true}) {
    SCOPED_TRACE(tags);
    EXPECT_EQ(render("a\\\\\nb\n", false, tags), "a\\\nb");
    EXPECT_EQ(render("a\\\\ b\n", false, tags), "a\\ b");
  }
}

// With markup on, the body is markup text: an outside value put in through escape prints as
// written, in prose, emphasis, code spans, code blocks and table cells alike.
TEST(Markdown, EscapedValuesPrintLiterallyWithMarkupOn) {
  const std::vector<std::string> values = {
      "[red]x[/red]", "items[i] and [b]", "[/]", "\\[bold]", "ends with\\", "[docs](u)",
      "a\\\\[dim]b", "[link=u]z",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    const std::string escaped = markup::escape(value);
    EXPECT_EQ(render("[bold]" + escaped + "[/bold]\n", false, true), value);
    EXPECT_EQ(render("[bold]" + escaped + "[/bold] tail\n", true, true), "\x1b[1m" + value + "\x1b[0m tail");
    EXPECT_EQ(render("**" + escaped + "**\n", true, true), "\x1b[1m" + value + "\x1b[0m");
    EXPECT_EQ(render("`" + escaped + "`\n", false, true), value);
    EXPECT_EQ(render("```\n" + escaped + "\n```\n", false, true), "    " + value);
    const std::string table = render("| h |\n|---|\n| " + escaped + " |\n", false, true);
    EXPECT_NE(table.find("\n│ " + value + " "), std::string::npos) << table;
  }
  // Unescaped tags stay live; escaped ones do not.
  EXPECT_EQ(render("[bold]a[/bold] \\[bold]b\n", true, true), "\x1b[1ma\x1b[0m [bold]b");
}

// The markers the renderer uses inside cannot be forged by the input.
TEST(Markdown, NoncharactersInTheInputAreReplaced) {
  for (bool tags : {false, true}) {
    SCOPED_TRACE(tags);
    EXPECT_EQ(render("x \uFDD0 \uFDD1[bold]y\n", false, tags),
              tags ? "x \uFFFD \uFFFDy" : "x \uFFFD \uFFFD[bold]y");
  }
}

// Nesting from outside text cannot exhaust the stack: past a depth the rest prints as text.
TEST(Markdown, DeepNestingPrintsWithoutRecursingForever) {
  const int depth = 50000;
  std::string quotes(static_cast<std::size_t>(depth), '>');
  quotes += " deepest\n";
  std::string emphasis;
  for (int i = 0; i < depth; ++i) emphasis += "*a ";
  emphasis += "deepest";
  for (int i = 0; i < depth; ++i) emphasis += " b*";
  std::string lists;
  for (int i = 0; i < 200; ++i) lists += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- item\n";
  lists += std::string(400, ' ') + "- deepest\n";
  std::string links;
  for (int i = 0; i < depth; ++i) links += "[*a ";
  links += "deepest";
  for (int i = 0; i < depth; ++i) links += "*](u)";
  for (const std::string* text : {&quotes, &emphasis, &lists, &links}) {
    for (bool tags : {false, true}) {
      const std::string out = render(*text, false, tags);
      EXPECT_NE(out.find("deepest"), std::string::npos);
    }
  }
  // Shallow nesting keeps its layout.
  EXPECT_EQ(render("> > > x\n", false), "│ │ │ x");
}

}  // namespace
}  // namespace velmor::display::markdown
