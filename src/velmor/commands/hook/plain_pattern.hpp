#pragma once
// A search for the simplest command patterns without compiling them: a rule's pattern is
// searched in one shell command, once, and for that the regular-expression library costs more
// than the search.

#include <optional>
#include <string_view>

namespace velmor::commands::plain_pattern {

// Whether `pattern` matches somewhere in `subject`, as base::Regex (Unicode mode, LF newlines,
// no options) finds it, for a pattern of plain forms only: printable ASCII literals, escaped
// punctuation, ".", "^", "$", \s \S \d \D \w \W \b \B, and ?, * or + (lazy or possessive too)
// after a character or class, searched in an ASCII subject. nullopt for any other pattern or
// subject, and for a search long enough that the library's match limits could have stopped it:
// then the library must tell.
std::optional<bool> search(std::string_view pattern, std::string_view subject);

}  // namespace velmor::commands::plain_pattern
