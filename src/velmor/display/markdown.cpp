#include "velmor/display/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "velmor/display/markup.hpp"
#include "velmor/display/table.hpp"

namespace velmor::display::markdown {

namespace {

using markup::Line;
using markup::Span;
using markup::Style;
using Lines = std::vector<Line>;

constexpr std::string_view kRuleText =
    "────────────────────────────────────────";  // 40 columns

Style style(std::string_view words) { return markup::parse_style(words).value_or(Style{}); }

std::string_view type_of(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name ? std::string_view(name) : std::string_view();
}

std::string_view literal_of(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string_view(text) : std::string_view();
}

// The words of inline content, without any styling (for comparing a link's text to its URL).
std::string plain_text(cmark_node* node) {
  std::string out;
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += literal_of(child);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        out += plain_text(child);
    }
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

class Renderer {
 public:
  Renderer(bool colour, bool markup) : colour_(colour), markup_(markup) {}

  Lines blocks(cmark_node* parent, bool tight) {
    Lines out;
    bool first = true;
    for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child)) {
      Lines lines = block(child);
      if (lines.empty()) continue;
      if (!first && !tight) out.emplace_back();
      first = false;
      for (auto& line : lines) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  Lines block(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        return markup::parse(inlines(node));
      case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(node);
        return markup::parse(inlines(node), style(level == 1 ? "bold underline" : level == 2 ? "bold" : "bold italic"));
      }
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
        return code_block(node);
      case CMARK_NODE_THEMATIC_BREAK:
        return Lines{Line{Span{std::string(kRuleText), style("dim")}}};
      case CMARK_NODE_BLOCK_QUOTE:
        return prefixed(blocks(node, false), Span{"│ ", style("dim")}, Span{"│ ", style("dim")});
      case CMARK_NODE_LIST:
        return list(node);
      default:
        break;
    }
    if (type_of(node) == "table") return table_block(node);
    return blocks(node, false);
  }

  Lines code_block(cmark_node* node) {
    std::string_view text = literal_of(node);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    bool code = cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK;
    Lines lines = markup::literal(text);
    if (!code) return lines;
    return prefixed(std::move(lines), Span{"    ", {}}, Span{"    ", {}});
  }

  Lines list(cmark_node* node) {
    bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(node) != 0;
    int number = cmark_node_get_list_start(node);
    std::string delim = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ")" : ".";
    Lines out;
    bool first = true;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      std::string marker = ordered ? std::to_string(number++) + delim + " " : "• ";
      if (type_of(item) == "tasklist") {
        marker += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
      }
      Lines content = blocks(item, tight);
      if (content.empty()) content.emplace_back();
      std::size_t indent = markup::display_width(marker);
      Lines lines = prefixed(std::move(content), Span{marker, {}},
                             Span{std::string(indent, ' '), {}});
      if (!first && !tight) out.emplace_back();
      first = false;
      for (auto& line : lines) out.push_back(std::move(line));
    }
    return out;
  }

  Lines table_block(cmark_node* node) {
    table::Table t;
    uint16_t count = cmark_gfm_extensions_get_table_columns(node);
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
    bool header_seen = false;
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(inlines(cell));
      }
      if (!header_seen && cmark_gfm_extensions_get_table_row_is_header(row)) {
        header_seen = true;
        for (uint16_t i = 0; i < count; ++i) {
          table::Justify justify = table::Justify::left;
          if (aligns && aligns[i] == 'r') justify = table::Justify::right;
          if (aligns && aligns[i] == 'c') justify = table::Justify::center;
          t.add_column(i < cells.size() ? cells[i] : std::string(), justify);
        }
        continue;
      }
      t.add_row(std::move(cells));
    }
    // The rendered table already carries its styles: keep each line as one span.
    Lines out;
    std::string text = table::render(t, colour_);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(Line{Span{text.substr(start, nl - start), {}}});
      start = nl + 1;
    }
    return out;
  }

  static Lines prefixed(Lines lines, const Span& first, const Span& rest) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      lines[i].insert(lines[i].begin(), i == 0 ? first : rest);
    }
    return lines;
  }

  // Inline content as markup text.
  std::string inlines(cmark_node* parent) {
    std::string out;
    for (cmark_node* node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
          out += markup_ ? raw_text(literal_of(node)) : markup::escape(literal_of(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          out += '\n';
          break;
        case CMARK_NODE_CODE:
          out += wrap("cyan", markup::escape(literal_of(node)));
          break;
        case CMARK_NODE_HTML_INLINE:
          out += markup::escape(literal_of(node));
          break;
        case CMARK_NODE_EMPH:
          out += wrap("italic", inlines(node));
          break;
        case CMARK_NODE_STRONG:
          out += wrap("bold", inlines(node));
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          std::string_view url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
          out += wrap("underline blue", inlines(node));
          std::string words = plain_text(node);
          if (!url.empty() && (words.empty() || !ends_with(url, words))) {
            out += " (" + markup::escape(url) + ")";
          }
          break;
        }
        case CMARK_NODE_FOOTNOTE_REFERENCE:
          out += markup::escape("[^" + std::string(literal_of(node)) + "]");
          break;
        default:
          if (type_of(node) == "strikethrough") {
            out += wrap("strike", inlines(node));
          } else {
            out += inlines(node);
          }
      }
    }
    return out;
  }

  // Tags in the text stay live, but a trailing backslash must not escape the closer after it.
  static std::string raw_text(std::string_view text) {
    std::size_t keep = text.find_last_not_of('\\') + 1;  // npos + 1 == 0
    std::string out(text);
    out.append(text.size() - keep, '\\');
    return out;
  }

  // A closer that names its tag, so a stray "[/]" in the text cannot end more than its own.
  static std::string wrap(std::string_view tag, const std::string& inner) {
    std::string out = "[";
    out += tag;
    out += ']';
    out += inner;
    out += "[/";
    out += tag;
    out += ']';
    return out;
  }

  bool colour_;
  bool markup_;
};

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

}  // namespace

std::string render(std::string_view text, bool colour, bool markup) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
  if (!parser) return markup::render_lines(markup::literal(text), colour);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (!document) return markup::render_lines(markup::literal(text), colour);

  Renderer renderer(colour, markup);
  return markup::render_lines(renderer.blocks(document.get(), false), colour);
}

}  // namespace velmor::display::markdown
