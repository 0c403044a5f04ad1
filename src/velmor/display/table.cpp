#include "velmor/display/table.hpp"

#include <algorithm>
#include <numeric>

#include "velmor/base/utf8.hpp"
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

// The same frame in ASCII, for a terminal that cannot draw boxes.
constexpr Box kAsciiRule{"+", "-", "+", "+"};
constexpr Box kAsciiHeadRule{"+", "=", "+", "+"};
constexpr Box kAsciiRow{"|", " ", "|", "|"};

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

// ---- fitting a width ----------------------------------------------------------------------

// One character on screen: a code point and the zero-width marks that follow it, as a byte
// range of one span of its line.
struct Glyph {
  std::size_t span = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t width = 0;
  bool space = false;
};

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (std::size_t s = 0; s < line.size(); ++s) {
    std::string_view text = line[s].text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      base::next_code_point(text, pos);
      std::size_t width = markup::display_width(text.substr(start, pos - start));
      if (width == 0 && !out.empty() && out.back().span == s) {
        out.back().end = pos;
        continue;
      }
      out.push_back(Glyph{s, start, pos, width, pos - start == 1 && text[start] == ' '});
    }
  }
  return out;
}

// What a column needs: its longest word (a run without spaces) and its widest character.
struct Needs {
  std::size_t word = 0;
  std::size_t glyph = 0;
};

void add_needs(Needs& needs, const Cell& cell) {
  for (const auto& line : cell.lines) {
    std::size_t run = 0;
    for (const Glyph& glyph : glyphs_of(line)) {
      run = glyph.space ? 0 : run + glyph.width;
      needs.word = std::max(needs.word, run);
      needs.glyph = std::max(needs.glyph, glyph.width);
    }
  }
}

// The line cut into lines at most `width` wide: breaks at spaces (dropped there), and inside a
// word only when the word alone is wider. Leading spaces stay on the first line. Each piece keeps
// the style of the span it came from.
std::vector<Line> wrap_line(const Line& line, std::size_t width) {
  if (markup::line_width(line) <= width) return {line};
  const std::vector<Glyph> glyphs = glyphs_of(line);
  std::vector<Line> out;
  Line current;
  std::size_t used = 0;
  auto append = [&](const Glyph& glyph) {
    const Span& from = line[glyph.span];
    std::string_view bytes =
        std::string_view(from.text).substr(glyph.begin, glyph.end - glyph.begin);
    // Neighbours from one span join again, so a wrapped line renders like an unwrapped one.
    if (!current.empty() && current.back().style == from.style) {
      current.back().text += bytes;
    } else {
      current.push_back(Span{std::string(bytes), from.style});
    }
    used += glyph.width;
  };
  auto flush = [&] {
    out.push_back(std::move(current));
    current.clear();
    used = 0;
  };
  std::size_t i = 0;
  while (i < glyphs.size()) {
    std::size_t spaces_begin = i, spaces_width = 0;
    for (; i < glyphs.size() && glyphs[i].space; ++i) spaces_width += glyphs[i].width;
    std::size_t word_begin = i, word_width = 0;
    for (; i < glyphs.size() && !glyphs[i].space; ++i) word_width += glyphs[i].width;
    if (word_begin == i) break;  // trailing spaces
    std::size_t lead = current.empty() && !out.empty() ? 0 : spaces_width;
    if (used + lead + word_width <= width) {
      if (lead > 0) {
        for (std::size_t k = spaces_begin; k < word_begin; ++k) append(glyphs[k]);
      }
      for (std::size_t k = word_begin; k < i; ++k) append(glyphs[k]);
      continue;
    }
    if (!current.empty()) flush();
    for (std::size_t k = word_begin; k < i; ++k) {
      if (used + glyphs[k].width > width && !current.empty()) flush();
      append(glyphs[k]);
    }
  }
  if (!current.empty() || out.empty()) flush();
  return out;
}

// Column widths within [low, high] whose sum is at most `room` where it can be: the widest give
// way first, down to one common width, so that narrower columns keep theirs.
std::vector<std::size_t> level(const std::vector<std::size_t>& high,
                               const std::vector<std::size_t>& low, std::size_t room) {
  auto capped = [&](std::size_t cap) {
    std::vector<std::size_t> widths(high.size());
    for (std::size_t i = 0; i < high.size(); ++i)
      widths[i] = std::max(low[i], std::min(high[i], cap));
    return widths;
  };
  auto sum = [](const std::vector<std::size_t>& widths) {
    return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  };
  if (sum(low) >= room) return low;
  std::size_t lo = 0;
  std::size_t hi = *std::max_element(high.begin(), high.end());
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2;
    if (sum(capped(mid)) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::vector<std::size_t> widths = capped(lo);
  // What the common width leaves over goes to held-back columns, one column each.
  std::size_t left = room - sum(widths);
  for (std::size_t i = 0; i < widths.size() && left > 0; ++i) {
    if (widths[i] == lo && widths[i] < high[i]) {
      ++widths[i];
      --left;
    }
  }
  return widths;
}

// The content widths of the columns for a table at most `width` wide (wider only when even
// the narrowest cut does not fit).
std::vector<std::size_t> fit(const std::vector<std::size_t>& natural,
                             const std::vector<Cell>& header,
                             const std::vector<std::vector<Cell>>& body, std::size_t pad,
                             std::size_t width) {
  std::size_t frame = natural.size() * (2 * pad + 1) + 1;
  std::size_t room = width > frame ? width - frame : 0;
  if (std::accumulate(natural.begin(), natural.end(), std::size_t{0}) <= room) return natural;
  std::vector<std::size_t> words(natural.size()), glyphs(natural.size());
  for (std::size_t col = 0; col < natural.size(); ++col) {
    Needs needs;
    if (!header.empty()) add_needs(needs, header[col]);
    for (const auto& cells : body) add_needs(needs, cells[col]);
    words[col] = std::min(needs.word, natural[col]);
    glyphs[col] = std::min(needs.glyph, words[col]);
  }
  if (std::accumulate(words.begin(), words.end(), std::size_t{0}) <= room)
    return level(natural, words, room);
  // Too narrow even for the longest words: cut words, still narrowest columns last.
  return level(words, glyphs, room);
}

void wrap_cells(std::vector<Cell>& cells, const std::vector<std::size_t>& widths) {
  for (std::size_t col = 0; col < cells.size(); ++col) {
    if (cells[col].width <= widths[col]) continue;
    std::vector<Line> lines;
    for (const auto& line : cells[col].lines) {
      for (auto& piece : wrap_line(line, widths[col])) lines.push_back(std::move(piece));
    }
    cells[col].lines = std::move(lines);
  }
}

// ---- drawing --------------------------------------------------------------------------------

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

std::string render(const Table& table, bool colour, std::optional<std::size_t> width, bool ascii) {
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
  if (width) {
    widths = fit(widths, header, body, pad, *width);
    if (table.show_header) wrap_cells(header, widths);
    for (auto& cells : body) wrap_cells(cells, widths);
  }

  std::vector<std::string> lines;
  if (table.show_header) {
    lines.push_back(rule(ascii ? kAsciiRule : kHeadTop, widths, pad));
    add_row_lines(lines, ascii ? kAsciiRow : kHeadRow, header, columns, widths, table.padding,
                  colour);
    lines.push_back(rule(ascii ? kAsciiHeadRule : kHeadBottom, widths, pad));
  } else {
    lines.push_back(rule(ascii ? kAsciiRule : kTop, widths, pad));
  }
  for (const auto& cells : body)
    add_row_lines(lines, ascii ? kAsciiRow : kRow, cells, columns, widths, table.padding, colour);
  lines.push_back(rule(ascii ? kAsciiRule : kBottom, widths, pad));

  std::string out;
  if (!table.title.empty()) {
    std::size_t total = markup::display_width(lines.front());
    Style italic;
    italic.attributes = Style::italic;
    std::vector<Line> title_lines;
    for (const auto& line : markup::parse(table.title, italic)) {
      // Fitted, the title wraps to the table's width too.
      if (!width) {
        title_lines.push_back(line);
        continue;
      }
      for (auto& piece : wrap_line(line, std::max<std::size_t>(total, 1)))
        title_lines.push_back(std::move(piece));
    }
    for (const auto& title_line : title_lines) {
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
