/*
 * Renders markdown text for the console. `render` prepares the source, parses it with cmark-gfm
 * (attaching the table, strikethrough, autolink and tasklist extensions when found), walks the
 * tree with `Renderer` into `markup::Line` lists, and hands them to `markup::render_lines`.
 * Brackets and backslashes that must print as themselves travel through parsing and inline
 * assembly as two private marks. `encode` turns them into markup escapes only after a whole inline
 * string is built, so tags and literal characters never mix. Renderer's `depth_` counter, shared
 * by `block` and `inlines`, caps nesting at `kMaxDepth`. When parsing fails, the raw text prints
 * literally.
 */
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

// Printed dimmed for each thematic break.
constexpr std::string_view kRuleText =
    "────────────────────────────────────────";  // 40 columns

// Deeper nesting (quotes in quotes, emphasis in emphasis, ...) prints as plain text, so that
// outside markdown cannot exhaust the stack.
constexpr int kMaxDepth = 48;

// While inline markup is assembled, a "[" or "\" that must print as itself is held as one of
// two noncharacters (U+FDD0, U+FDD1) and becomes a markup escape only at the end, after the
// markdown parser has had its say. The same code points in the input become U+FFFD first.
constexpr std::string_view kBracketMark = "\xEF\xB7\x90";
constexpr std::string_view kBackslashMark = "\xEF\xB7\x91";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when `mark` begins at `pos`. Callers keep `pos` below the size; a mark cut short by the end
// of the text compares unequal.
bool mark_at(std::string_view text, std::size_t pos, std::string_view mark) {
  return text.compare(pos, mark.size(), mark) == 0;
}

// The source as handed to the markdown parser. With live tags the source is markup too: its
// escapes ("\\" for a backslash, "\[" for a bracket) are taken out before the parser would read
// them as its own; a single backslash before anything else is left for the parser.
std::string prepare(std::string_view text, bool live_tags) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A mark code point already in the input becomes U+FFFD, so it can never decode into a bracket
    // or backslash later. Both marks are three bytes, so stepping by the bracket's size covers
    // either one.
    if (mark_at(text, pos, kBracketMark) || mark_at(text, pos, kBackslashMark)) {
      out += kReplacement;
      pos += kBracketMark.size();
      continue;
    }
    // In a run of backslashes, each pair is an escaped backslash and becomes one backslash mark.
    // An odd leftover before "[" becomes a bracket mark; otherwise it stays a plain backslash, so
    // cmark still reads escapes like "\*". Example: three backslashes then "[x" give a backslash
    // mark, a bracket mark, then "x".
    if (live_tags && text[pos] == '\\') {
      std::size_t run = text.find_first_not_of('\\', pos);
      if (run == std::string_view::npos) run = text.size();
      const std::size_t count = run - pos;
      for (std::size_t i = 0; i < count / 2; ++i) out += kBackslashMark;
      if (count % 2 == 1) {
        if (run < text.size() && text[run] == '[') {
          out += kBracketMark;
          ++run;
        } else {
          out += '\\';
        }
      }
      pos = run;
      continue;
    }
    out += text[pos++];
  }
  return out;
}

// Text that prints as written: every bracket and backslash held as a mark.
std::string literal_text(std::string_view text) {
  // Used for code, HTML, URLs and non-markup text, where no tag may come alive.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') {
      out += kBracketMark;
    } else if (c == '\\') {
      out += kBackslashMark;
    } else {
      out += c;
    }
  }
  return out;
}

// Text whose tags stay live. The markup escapes were taken out by `prepare`, so a backslash
// left here is a plain character.
std::string live_text(std::string_view text) {
  // "[" stays as-is here, so markup tags written in the markdown still take effect.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += kBackslashMark;
    } else {
      out += c;
    }
  }
  return out;
}

// The marks replaced by the texts given for them.
std::string replace_marks(std::string_view text, std::string_view bracket,
                          std::string_view backslash) {
  // Bytes outside a mark are copied one at a time, unchanged.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (mark_at(text, pos, kBracketMark)) {
      out += bracket;
      pos += kBracketMark.size();
    } else if (mark_at(text, pos, kBackslashMark)) {
      out += backslash;
      pos += kBackslashMark.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// The marks back to the characters they hold.
std::string decode(std::string_view text) { return replace_marks(text, "[", "\\"); }

// The marks as markup escapes.
std::string encode(std::string_view text) { return replace_marks(text, "\\[", "\\\\"); }

// A style string that fails to parse yields a default Style, meaning no styling, rather than an
// error.
Style style(std::string_view words) { return markup::parse_style(words).value_or(Style{}); }

// A null type name from cmark becomes an empty view, so comparisons against extension names like
// "table" are simply false.
std::string_view type_of(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name ? std::string_view(name) : std::string_view();
}

std::string_view literal_of(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string_view(text) : std::string_view();
}

// These are the nodes that end a line in `flat_text`. Table rows are extension nodes and are
// matched by name. Quotes and lists are absent because their inner paragraphs and items already
// end lines.
bool is_block(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_ITEM:
    case CMARK_NODE_THEMATIC_BREAK:
      return true;
    default:
      return type_of(node) == "table_row";
  }
}

// The words under `node`, without any styling, walked without recursion. Line breaks become
// `line_break`; each block below ends its own line.
std::string flat_text(cmark_node* node, char line_break) {
  std::string out;
  // A cmark iterator walks the subtree without recursion, which keeps the depth fallback itself
  // stack-safe; if no iterator is created, the result is empty.
  cmark_iter* iter = cmark_iter_new(node);
  if (iter == nullptr) return out;
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
    cmark_node* current = cmark_iter_get_node(iter);
    if (event == CMARK_EVENT_EXIT) {
      // Leaving a nested block adds one newline unless the output is empty or already ends in one,
      // so nested blocks never stack blank lines. Leaving the root adds none.
      if (current != node && is_block(current) && !out.empty() && out.back() != '\n') out += '\n';
      continue;
    }
    switch (cmark_node_get_type(current)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
        out += literal_of(current);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += line_break;
        break;
      default:
        // Every cell after the first in a row is preceded by a space; the cell's words come from
        // its text children.
        if (type_of(current) == "table_cell" && cmark_node_previous(current) != nullptr) out += ' ';
        break;
    }
  }
  // Newlines left behind by closing blocks are trimmed next, so the result ends on text.
  cmark_iter_free(iter);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Turns cmark nodes into markup lines. `colour_` goes only to table rendering, and `markup_`
// decides whether tags in the text stay live.
class Renderer {
 public:
  Renderer(bool colour, bool markup) : colour_(colour), markup_(markup) {}

  // Children that render to nothing are skipped. Unless `tight`, a blank line separates non-empty
  // children; for example, three paragraphs give three lines and two blank lines.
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
  // Raises the shared depth for the length of one call and lowers it on every return path, so the
  // limit measures current nesting, not the total number of calls.
  struct Deeper {
    explicit Deeper(int& depth) : depth_(++depth) {}
    ~Deeper() { --depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    int& depth_;
  };

  Lines block(cmark_node* node) {
    Deeper deeper(depth_);
    // Past the limit, the whole subtree prints as plain lines. Its marks are decoded back to
    // characters because `literal` parses no markup.
    if (depth_ > kMaxDepth) return markup::literal(decode(flat_text(node, '\n')));
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        return markup::parse(inline_markup(node));
      case CMARK_NODE_HEADING: {
        // Level 1 is bold underline, level 2 is bold, and every deeper level is bold italic.
        int level = cmark_node_get_heading_level(node);
        return markup::parse(inline_markup(node),
                             style(level == 1 ? "bold underline" : level == 2 ? "bold" : "bold italic"));
      }
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
        return code_block(node);
      case CMARK_NODE_THEMATIC_BREAK:
        return Lines{Line{Span{std::string(kRuleText), style("dim")}}};
      case CMARK_NODE_BLOCK_QUOTE:
        // Every line of the quoted blocks gets the dim bar, including the blank lines between
        // them.
        return prefixed(blocks(node, false), Span{"│ ", style("dim")}, Span{"│ ", style("dim")});
      case CMARK_NODE_LIST:
        return list(node);
      default:
        break;
    }
    // Tables are extension nodes, matched by name. Any other node, such as the document, renders
    // its children as blocks.
    if (type_of(node) == "table") return table_block(node);
    return blocks(node, false);
  }

  Lines code_block(cmark_node* node) {
    std::string_view text = literal_of(node);
    // One trailing newline is dropped so the block does not end with an empty line. Only code
    // blocks are indented by four spaces; HTML blocks print unindented.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    bool code = cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK;
    Lines lines = markup::literal(decode(text));
    if (!code) return lines;
    return prefixed(std::move(lines), Span{"    ", {}}, Span{"    ", {}});
  }

  Lines list(cmark_node* node) {
    bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(node) != 0;
    // Ordered items count up from the list's start number; a start of 3 with ")" gives "3) ", then
    // "4) ".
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
      // An empty item still prints its marker on a line of its own.
      if (content.empty()) content.emplace_back();
      // Continuation lines are indented by the marker's display width: "• " gives 2, and "10. [x]
      // " gives 8.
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
    // The column count and the per-column alignment come from the extension: 'r' means right, 'c'
    // means center, and anything else means left.
    uint16_t count = cmark_gfm_extensions_get_table_columns(node);
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
    bool header_seen = false;
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(inline_markup(cell));
      }
      // Only the first header row defines the columns. Header cells beyond the column count are
      // ignored, and missing ones become blank headings. Every other row becomes a body row.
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
    // The text is split on '\n', and each piece becomes one unstyled span. Because the loop allows
    // start == size, a trailing newline yields a final empty line.
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(Line{Span{text.substr(start, nl - start), {}}});
      start = nl + 1;
    }
    return out;
  }

  // The first line gets `first` and every later line gets `rest`; an empty list stays empty.
  static Lines prefixed(Lines lines, const Span& first, const Span& rest) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      lines[i].insert(lines[i].begin(), i == 0 ? first : rest);
    }
    return lines;
  }

  // Inline content as markup text, ready for the markup parser.
  std::string inline_markup(cmark_node* parent) { return encode(inlines(parent)); }

  // Inline content with literal characters still held as marks.
  std::string inlines(cmark_node* parent) {
    Deeper deeper(depth_);
    // Past the limit, the text is flattened with every bracket and backslash held literal, so no
    // tag can be opened at that depth.
    if (depth_ > kMaxDepth) return literal_text(flat_text(parent, '\n'));
    std::string out;
    for (cmark_node* node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
          out += markup_ ? live_text(literal_of(node)) : literal_text(literal_of(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          out += '\n';
          break;
        case CMARK_NODE_CODE:
          // A code span's content is always literal, even when markup is live.
          out += wrap("cyan", literal_text(literal_of(node)));
          break;
        case CMARK_NODE_HTML_INLINE:
          out += literal_text(literal_of(node));
          break;
        case CMARK_NODE_EMPH:
          out += wrap("italic", inlines(node));
          break;
        case CMARK_NODE_STRONG:
          out += wrap("bold", inlines(node));
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          // The URL is shown in parentheses unless the link text is empty or the URL ends with
          // that text. Example: "/guide/setup" with text "setup" is not repeated, but with text
          // "Setup guide" it appends " (/guide/setup)". Images follow the same rule.
          const std::string url = decode(cmark_node_get_url(node) ? cmark_node_get_url(node) : "");
          out += wrap("underline blue", inlines(node));
          const std::string words = decode(flat_text(node, ' '));
          if (!url.empty() && (words.empty() || !ends_with(url, words))) {
            out += " (" + literal_text(url) + ")";
          }
          break;
        }
        case CMARK_NODE_FOOTNOTE_REFERENCE:
          // A footnote reference prints literally as "[^label]".
          out += literal_text("[^" + std::string(literal_of(node)) + "]");
          break;
        default:
          // Strikethrough is an extension node, matched by name. Any other inline node passes its
          // children through without styling.
          if (type_of(node) == "strikethrough") {
            out += wrap("strike", inlines(node));
          } else {
            out += inlines(node);
          }
      }
    }
    return out;
  }

  // A closer that names its tag, so a stray "[/]" in the text cannot end more than its own.
  static std::string wrap(std::string_view tag, const std::string& inner) {
    // Example: tag "bold" and inner "x" give "[bold]x[/bold]".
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
  // Shared by `block` and `inlines` through `Deeper`.
  int depth_ = 0;
};

// Lets unique_ptr release cmark's parser and document with cmark's own free functions.
struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

}  // namespace

std::string render(std::string_view text, bool colour, bool markup) {
  static std::once_flag registered;
  // The extensions are registered once per process, and call_once makes the first registration
  // thread-safe.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
  // If no parser can be created, the original text is printed literally.
  if (!parser) return markup::render_lines(markup::literal(text), colour);
  // Extensions missing from the registry are skipped, and their syntax is then read as plain
  // markdown.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  // The markup escapes must be turned into marks before cmark reads its own backslash escapes.
  const std::string source = prepare(text, markup);
  cmark_parser_feed(parser.get(), source.data(), source.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (!document) return markup::render_lines(markup::literal(text), colour);

  Renderer renderer(colour, markup);
  // Top-level blocks are separated by blank lines, since the document is rendered as a loose block
  // list.
  return markup::render_lines(renderer.blocks(document.get(), false), colour);
}

}  // namespace velmor::display::markdown
