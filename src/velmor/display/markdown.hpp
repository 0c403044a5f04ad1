#pragma once
// Markdown for the terminal: cmark-gfm parses (with the table, strikethrough, autolink and
// task-list extensions); the rendering is ours. Headings, emphasis, code, quotes, lists,
// rules, links and tables become styled lines; nothing wraps.

#include <string>
#include <string_view>

namespace velmor::display::markdown {

// The markdown as text lines joined by '\n' (no final line break); ANSI styles only when
// `colour`. With `markup`, inline markup tags in the markdown's text are rendered too;
// otherwise they print as written. Code is always literal.
std::string render(std::string_view text, bool colour, bool markup = false);

}  // namespace velmor::display::markdown
