#pragma once
// Shell-style wildcards matched against a whole text, with exactly the rules of Python's
// fnmatch.fnmatchcase (the C library's fnmatch differs):
//   *       any run of characters, the empty run and "/" included ("**" is the same as "*")
//   ?       any one character, "/" included
//   [seq]   one character of the set, ranges such as a-z allowed; [!seq] one outside it;
//           a "]" right after "[" or "[!" belongs to the set; a "[" without a closing "]"
//           is an ordinary character; a reversed range such as z-a matches nothing
//   other   matches itself; there is no escape character (a backslash is ordinary)
// Characters are code points of the UTF-8 texts; a byte that is not valid UTF-8 is a
// character of its own that matches only the same byte.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmor::base {

// True when the whole of `path` matches the whole of `pattern`. With fold_case, letters
// are compared in lower case (the rule of platforms whose file names ignore case).
bool wildcard_match(std::string_view path, std::string_view pattern, bool fold_case = false);

// A pattern parsed once, for matching it against many texts.
class WildcardPattern {
  public:
    explicit WildcardPattern(std::string_view pattern, bool fold_case = false);
    [[nodiscard]] bool matches(std::string_view text) const;

    struct Token;

  private:
    std::vector<Token> tokens_;
    std::vector<std::pair<char32_t, char32_t>> ranges_;  // the bracket sets, by token
    bool fold_case_ = false;
};

struct WildcardPattern::Token {
    enum class Kind : std::uint8_t { literal, any, star, set, never };
    Kind kind = Kind::literal;
    bool negated = false;
    char32_t ch = 0;                // Literal
    std::uint32_t first_range = 0;  // Set: ranges_[first_range, first_range + range_count)
    std::uint32_t range_count = 0;
};

}  // namespace velmor::base
