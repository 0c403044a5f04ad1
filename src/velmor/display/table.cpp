#include "velmor/display/table.hpp"

#include <algorithm>

#include "velmor/display/markup.hpp"

namespace velmor::display::table {

namespace {

using markup::Line;
using markup::Span;
using markup::Style;

// Box pieces: a heavy frame around the header, a light one around the body.
struct Box {
  std::string_view left, fill, cross, right;
};
constexpr Box kHeadTop{"┏", "━", "┳", "┓"};
constexpr Box kHeadRow{"┃", " ", "┃", "┃"};
constexpr Box kHeadBottom{"┡", "━", "╇", "┩"};
constexpr Box kTop{"┌", "─", "┬", "┐"};
constexpr Box kRow{"│", " ", "│", "│"};
constexpr Box kBottom{"└", "─", "┴", "┘"};

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

Style style_of(std::string_view words) {
  if (words.empty()) return {};
  return markup::parse_style(words).value_or(Style{});
}

// A tab would break the column arithmetic.
std::vector<Line> cell_lines(std::string_view text, const Style& base) {
  std::string cleaned(text);
  std::replace(cleaned.begin(), cleaned.end(), '\t', ' ');
  return markup::parse(cleaned, base);
}

struct Cell {
  std::vector<Line> lines;
  std::size_t width = 0;
};

Cell make_cell(std::string_view text, const Style& base) {
  Cell cell{cell_lines(text, base), 0};
  for (const auto& line : cell.lines) cell.width = std::max(cell.width, markup::line_width(line));
  return cell;
}

std::string rule(const Box& box, const std::vector<std::size_t>& widths, std::size_t pad) {
  std::string out(box.left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += box.cross;
    out += repeat(box.fill, widths[i] + 2 * pad);
  }
  out += box.right;
  return out;
}

std::string justified(const Line& line, std::size_t width, Justify justify, bool colour) {
  std::size_t used = markup::line_width(line);
  std::size_t room = width > used ? width - used : 0;
  std::size_t before = 0;
  if (justify == Justify::right) before = room;
  if (justify == Justify::center) before = room / 2;
  return std::string(before, ' ') + markup::render_line(line, colour) + std::string(room - before, ' ');
}

void add_row_lines(std::vector<std::string>& out, const Box& box, const std::vector<Cell>& cells,
                   const std::vector<Column>& columns, const std::vector<std::size_t>& widths,
                   const Padding& padding, bool colour) {
  std::size_t pad = static_cast<std::size_t>(std::max(0, padding.horizontal));
  std::size_t vpad = static_cast<std::size_t>(std::max(0, padding.vertical));
  std::size_t height = 0;
  for (const auto& cell : cells) height = std::max(height, cell.lines.size());
  static const Line kEmpty;
  for (std::size_t row = 0; row < height + 2 * vpad; ++row) {
    std::string line(box.left);
    for (std::size_t col = 0; col < columns.size(); ++col) {
      if (col > 0) line += box.cross;
      const auto& lines = cells[col].lines;
      bool inside = row >= vpad && row - vpad < lines.size();
      const Line& content = inside ? lines[row - vpad] : kEmpty;
      line += std::string(pad, ' ');
      line += justified(content, widths[col], columns[col].justify, colour);
      line += std::string(pad, ' ');
    }
    line += box.right;
    out.push_back(std::move(line));
  }
}

}  // namespace

Table& Table::add_column(Column column) {
  columns_.push_back(std::move(column));
  return *this;
}

Table& Table::add_column(std::string header, Justify justify, std::string style) {
  return add_column(Column{std::move(header), justify, std::move(style)});
}

Table& Table::add_row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

std::string render(const Table& table, bool colour) {
  const auto& columns = table.columns();
  if (columns.empty()) return {};
  std::size_t pad = static_cast<std::size_t>(std::max(0, table.padding.horizontal));

  Style header_style = style_of(table.header_style);
  std::vector<Cell> header;
  std::vector<std::vector<Cell>> body;
  std::vector<std::size_t> widths(columns.size(), 0);
  if (table.show_header) {
    for (std::size_t col = 0; col < columns.size(); ++col) {
      header.push_back(make_cell(columns[col].header, header_style));
      widths[col] = header.back().width;
    }
  }
  for (const auto& row : table.rows()) {
    std::vector<Cell> cells;
    for (std::size_t col = 0; col < columns.size(); ++col) {
      std::string_view text = col < row.size() ? std::string_view(row[col]) : std::string_view();
      cells.push_back(make_cell(text, style_of(columns[col].style)));
      widths[col] = std::max(widths[col], cells.back().width);
    }
    body.push_back(std::move(cells));
  }

  std::vector<std::string> lines;
  if (table.show_header) {
    lines.push_back(rule(kHeadTop, widths, pad));
    add_row_lines(lines, kHeadRow, header, columns, widths, table.padding, colour);
    lines.push_back(rule(kHeadBottom, widths, pad));
  } else {
    lines.push_back(rule(kTop, widths, pad));
  }
  for (const auto& cells : body) add_row_lines(lines, kRow, cells, columns, widths, table.padding, colour);
  lines.push_back(rule(kBottom, widths, pad));

  std::string out;
  if (!table.title.empty()) {
    std::size_t total = markup::display_width(lines.front());
    Style italic;
    italic.attributes = Style::italic;
    for (const auto& title_line : markup::parse(table.title, italic)) {
      std::size_t used = markup::line_width(title_line);
      out += std::string(total > used ? (total - used) / 2 : 0, ' ');
      out += markup::render_line(title_line, colour);
      out += '\n';
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace velmor::display::table
