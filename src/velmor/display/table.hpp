#pragma once
// A table of markup cells, rendered as box-drawn text.
//
//   Table t;
//   t.title = "Projects";
//   t.header_style = "bold cyan";
//   t.add_column("ID", Justify::right, "cyan");
//   t.add_column(Column{.header = "Title", .style = "bold"});
//   t.add_row({"7", "Shop"});
//   console().print(t);
//
// Cells and headers hold inline markup. Widths count terminal columns (wide characters
// take two, combining marks none). A column is as wide as its widest cell, unless the table must
// fit a narrower width: then the widest columns give way first, down to their longest word where
// they can, so narrow columns stay whole, and their cells wrap at spaces (a word wider than its
// column is cut). A wrapped line keeps the styles its text had.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::display::table {

enum class Justify { left, center, right };

struct Column {
  std::string header;
  Justify justify = Justify::left;
  std::string style;  // style words applied to every cell of the column, e.g. "bold" or "cyan"
};

// Blank lines above/below a cell's text and blank characters left/right of it.
struct Padding {
  int vertical = 0;
  int horizontal = 1;
};

class Table {
 public:
  std::string title;                 // centred above the table when non-empty
  std::string header_style = "bold";
  bool show_header = true;
  Padding padding{};

  Table& add_column(Column column);
  Table& add_column(std::string header, Justify justify = Justify::left, std::string style = {});
  // Missing cells print blank; cells beyond the column count are ignored.
  Table& add_row(std::vector<std::string> cells);

  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<std::vector<std::string>>& rows() const { return rows_; }

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// The table as text lines joined by '\n' (no final line break); ANSI styles only when `colour`.
// Without a `width` nothing wraps; with one, the table is at most that wide where it can be.
// With `ascii` the frame is drawn with "+", "-", "=" and "|" alone.
std::string render(const Table& table, bool colour, std::optional<std::size_t> width = std::nullopt,
                   bool ascii = false);

}  // namespace velmor::display::table
