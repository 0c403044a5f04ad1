/*
 * Checks the box-drawn tables that `render` builds by comparing whole output strings. Each test
 * fills a `Table` with columns, options and rows, then renders it with colour off or on, and in
 * one test at a given width. The cases cover header and column styles, markup in cells, wide and
 * combining characters, titles, ragged rows, multi-line cells, control characters in cell text,
 * fitting to a width and tables with no rows.
 */
#include "velmor/display/table.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velmor/display/markup.hpp"

namespace velmor::display::table {
namespace {

// `getline` drops each newline; `render` ends without a trailing newline, so the last line is
// still kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The session pane's house style: bold cyan header, padding (0, 1).
Table house_table() {
  Table t;
  t.header_style = "bold cyan";
  t.padding = {0, 1};
  // A column built from a `Column` without a justify comes out left-aligned, as "system" shows
  // below.
  t.add_column(Column{.header = "Category", .style = "bold"});
  t.add_column("Tokens", Justify::right);
  t.add_column("Share", Justify::right);
  return t;
}

TEST(Table, PlainHouseStyle) {
  Table t = house_table();
  t.add_row({"system", "1,234", "12%"});
  t.add_row({"tools", "56", "—"});
  // Each column is as wide as its widest text plus one blank each side, e.g. "Category" is 8 + 2 =
  // 10.
  EXPECT_EQ(render(t, false),
            "┏━━━━━━━━━━┳━━━━━━━━┳━━━━━━━┓\n"
            "┃ Category ┃ Tokens ┃ Share ┃\n"
            "┡━━━━━━━━━━╇━━━━━━━━╇━━━━━━━┩\n"
            "│ system   │  1,234 │   12% │\n"
            "│ tools    │     56 │     — │\n"
            "└──────────┴────────┴───────┘");
}

TEST(Table, ColourAppliesHeaderAndColumnStyles) {
  Table t;
  t.header_style = "bold cyan";
  t.add_column("ID", Justify::right, "cyan");
  t.add_column("Title");
  t.add_row({"7", "[dim]x[/dim]"});
  // The header style ("bold cyan" as 1;36) and the column style (cyan) wrap only the text, never
  // the padding, and `[dim]` markup in a cell becomes its own code.
  EXPECT_EQ(render(t, true),
            "┏━━━━┳━━━━━━━┓\n"
            "┃ \x1b[1;36mID\x1b[0m ┃ \x1b[1;36mTitle\x1b[0m ┃\n"
            "┡━━━━╇━━━━━━━┩\n"
            "│  \x1b[36m7\x1b[0m │ \x1b[2mx\x1b[0m     │\n"
            "└────┴───────┘");
}

TEST(Table, WideAndCombiningCharactersKeepColumnsAligned) {
  Table t;
  t.add_column("Name");
  t.add_column("N", Justify::center);
  t.add_row({"日本語", "1"});
  t.add_row({"cafe\u0301", "22"});
  t.add_row({"[bold]x[/bold]", "\U0001F600"});
  std::string text = render(t, false);
  EXPECT_EQ(text,
            "┏━━━━━━━━┳━━━━┓\n"
            "┃ Name   ┃ N  ┃\n"
            "┡━━━━━━━━╇━━━━┩\n"
            "│ 日本語 │ 1  │\n"
            "│ cafe\u0301   │ 22 │\n"
            "│ x      │ \U0001F600 │\n"
            "└────────┴────┘");
  for (const auto& line : split_lines(text)) {
    SCOPED_TRACE(line);
    // 15 = three borders + 8 ("日本語" is 6 cells wide, plus padding) + 4 (the emoji is 2 cells
    // wide); the combining accent adds nothing.
    EXPECT_EQ(markup::display_width(line), 15u);
  }
}

TEST(Table, TitleCentredAndItalic) {
  Table t;
  t.title = "Projects";
  t.add_column("ID");
  t.add_column("Title");
  t.add_column("Description");
  t.add_row({"1", "a", "b"});
  auto lines = split_lines(render(t, false));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "          Projects");  // (28 - 8) / 2 blanks before
  // 28 = 4 borders + 4 ("ID") + 7 ("Title") + 13 ("Description").
  EXPECT_EQ(markup::display_width(lines[1]), 28u);

  auto coloured = split_lines(render(t, true));
  EXPECT_EQ(coloured[0], "          \x1b[3mProjects\x1b[0m");
}

TEST(Table, RaggedRowsAndNoHeader) {
  Table t;
  t.show_header = false;
  t.add_column("A");
  t.add_column("B");
  // A short row is filled with blanks, cells past the last column are dropped, and without a
  // header the top border uses light lines.
  t.add_row({"only"});
  t.add_row({"x", "y", "ignored"});
  EXPECT_EQ(render(t, false),
            "┌──────┬───┐\n"
            "│ only │   │\n"
            "│ x    │ y │\n"
            "└──────┴───┘");
}

TEST(Table, MultiLineCellsAndVerticalPadding) {
  Table t;
  t.padding = {1, 2};
  t.add_column("K");
  t.add_column("V");
  t.add_row({"a\nbb", "z"});
  // Padding {1, 2} adds one blank line above and below each row and two spaces either side, so K
  // is "bb" plus 4 = 6 wide.
  EXPECT_EQ(render(t, false),
            "┏━━━━━━┳━━━━━┓\n"
            "┃      ┃     ┃\n"
            "┃  K   ┃  V  ┃\n"
            "┃      ┃     ┃\n"
            "┡━━━━━━╇━━━━━┩\n"
            "│      │     │\n"
            "│  a   │  z  │\n"
            "│  bb  │     │\n"
            "│      │     │\n"
            "└──────┴─────┘");
}

TEST(Table, OutsideTextCannotDriveTheTerminal) {
  Table t;
  t.add_column("Path");
  // ESC and BEL come out as their Unicode control pictures and the tab as a space, so no raw
  // control byte reaches the output.
  t.add_row({"a\x1b]0;x\x07\tb"});
  std::string text = render(t, false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_NE(text.find("a\u241b]0;x\u2407 b"), std::string::npos);
}

// Fitted to a width: the widest columns give way, cells wrap at spaces, rows stay aligned.
TEST(Table, FitsAWidth) {
  Table checks;
  checks.title = "velmor doctor";
  checks.add_column("Status", Justify::left, "bold");
  checks.add_column("Detail");
  checks.add_row({"[green]PASS[/green]", "one [red]two three[/red] four"});

  Table paths;
  paths.add_column("Path");
  paths.add_column("N", Justify::right);
  paths.add_row({"/a/very/long/path/without/spaces", "1"});

  Table tiny;
  tiny.add_column("K");
  tiny.add_column("V");
  tiny.add_row({"xyz", "c d"});
  tiny.add_row({"日本", "e"});

  // `table` is a reference, so the three tables above must outlive `cases`.
  struct Case {
    const char* name;
    const Table& table;
    bool colour;
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"room to spare", checks, false, 200,
       "         velmor doctor\n"
       "┏━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━┓\n"
       "┃ Status ┃ Detail             ┃\n"
       "┡━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━┩\n"
       "│ PASS   │ one two three four │\n"
       "└────────┴────────────────────┘"},
      {"long text wraps, short column whole, styles kept, title centred", checks, true, 22,
       "    \x1b[3mvelmor doctor\x1b[0m\n"
       "┏━━━━━━━━┳━━━━━━━━━━━┓\n"
       "┃ \x1b[1mStatus\x1b[0m ┃ \x1b[1mDetail\x1b[0m    ┃\n"
       "┡━━━━━━━━╇━━━━━━━━━━━┩\n"
       "│ \x1b[1;32mPASS\x1b[0m   │ one \x1b[31mtwo\x1b[0m   │\n"
       "│        │ \x1b[31mthree\x1b[0m     │\n"
       "│        │ four      │\n"
       "└────────┴───────────┘"},
      {"a word wider than its column is cut", paths, false, 20,
       "┏━━━━━━━━━━━━━━┳━━━┓\n"
       "┃ Path         ┃ N ┃\n"
       "┡━━━━━━━━━━━━━━╇━━━┩\n"
       "│ /a/very/long │ 1 │\n"
       "│ /path/withou │   │\n"
       "│ t/spaces     │   │\n"
       "└──────────────┴───┘"},
      {"narrower than the frame: a character per line, wide ones whole", tiny, false, 3,
       "┏━━━━┳━━━┓\n"
       "┃ K  ┃ V ┃\n"
       "┡━━━━╇━━━┩\n"
       "│ xy │ c │\n"
       "│ z  │ d │\n"
       "│ 日 │ e │\n"
       "│ 本 │   │\n"
       "└────┴───┘"},
  };
  // At width 22, Status keeps its 8 and Detail shrinks to 11 (8 + 11 + 3 borders = 22). At width
  // 20, Path gets 14 and cuts the word every 12 characters. At width 3, the frame cannot fit, so
  // each column takes one character per line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.table, c.colour, c.width), c.expected);
  }
  // Without a width nothing changes, however wide.
  EXPECT_EQ(render(paths, false, std::nullopt), render(paths, false));
  EXPECT_NE(render(paths, false).find("/a/very/long/path/without/spaces"), std::string::npos);
}

TEST(Table, EmptyTable) {
  Table none;
  // No columns gives an empty string, while columns with no rows still give the header and the
  // bottom border.
  EXPECT_EQ(render(none, false), "");

  Table header_only;
  header_only.add_column("Tool");
  EXPECT_EQ(render(header_only, false),
            "┏━━━━━━┓\n"
            "┃ Tool ┃\n"
            "┡━━━━━━┩\n"
            "└──────┘");
}

}  // namespace
}  // namespace velmor::display::table
