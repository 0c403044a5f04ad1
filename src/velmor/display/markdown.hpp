#pragma once
// Markdown for the terminal: cmark-gfm parses (with the table, strikethrough, autolink and
// task-list extensions); the rendering is ours. Headings, emphasis, code, quotes, lists,
// rules, links and tables become styled lines; nothing wraps. Nesting deeper than the
// renderer follows prints as plain text.

#include <string>
#include <string_view>

namespace velmor::display::markdown {

// The markdown as text lines joined by '\n' (no final line break); ANSI styles only when
// `colour`. With `markup`, the text is markup as well: its tags are rendered (never inside
// code), and its markup escapes hold, code included, so an outside value put in through
// `markup::escape` prints as written. Without `markup`, tags print as written.
std::string render(std::string_view text, bool colour, bool markup = false);

}  // namespace velmor::display::markdown
