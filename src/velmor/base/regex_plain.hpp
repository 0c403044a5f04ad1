#pragma once
// A search for the simplest regular expressions without compiling them, beside base::Regex: a
// pattern searched once in a short subject costs more to compile than to search this way. It
// answers only where it is sure to answer as base::Regex does, and declines everywhere else.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmor::base::regex_plain {

// One form of a plain pattern, with the repeat after it.
struct Form {
  enum class Kind {
    literal,
    any,
    space,
    not_space,
    digit,
    not_digit,
    word,
    not_word,
    start,
    end,
    boundary,
    not_boundary
  };
  Kind kind = Kind::literal;
  std::size_t literal_at = 0;  // where a literal's character stands in the pattern
  char repeat = 0;             // '?', '*', '+', or 0 for none
  bool lazy = false;
  bool possessive = false;
  std::size_t end = 0;  // the place after the form and its repeat
};

// The form that starts at `at`, or nullopt where the pattern holds anything but a plain form
// there (see search()).
std::optional<Form> read_form(std::string_view pattern, std::size_t at);

// Whether `c` stands for itself in a pattern: printable ASCII but the syntax characters.
bool stands_for_itself(char c);

// Whether `pattern` matches somewhere in `subject`, as base::Regex (Unicode mode, LF newlines,
// no options) finds it, for a pattern of plain forms only: printable ASCII literals, escaped
// punctuation, ".", "^", "$", \s \S \d \D \w \W \b \B, and ?, * or + (lazy or possessive too)
// after a character or class, searched in an ASCII subject. nullopt for any other pattern or
// subject, and for a search long enough that the library's match limits could have stopped it:
// then the library must tell.
std::optional<bool> search(std::string_view pattern, std::string_view subject);

}  // namespace velmor::base::regex_plain
