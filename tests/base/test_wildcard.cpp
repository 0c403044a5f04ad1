/*
 * Tests the wildcard matcher through its two entry points: the function wildcard_match, and a
 * WildcardPattern that is built once and then asked to match. Every table row goes through both,
 * so the two must agree. The rows fix the dialect. "*" spans any characters, including "/" and
 * newlines. "?" takes one UTF-8 code point or one invalid byte. Bracket sets use "!" for negation.
 * Everything else, backslash and braces included, is literal.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmor/base/wildcard.hpp"

namespace velmor::base {
namespace {

struct WildcardCase {
    const char* text;
    const char* pattern;
    bool expected;
};

// Runs each row through both paths. The trace string names the failing text and pattern, because
// EXPECT_EQ on its own would print only two booleans.
void check_table(const std::vector<WildcardCase>& table) {
    for (const WildcardCase& c : table) {
        SCOPED_TRACE(std::string("text '") + c.text + "' pattern '" + c.pattern + "'");
        EXPECT_EQ(wildcard_match(c.text, c.pattern), c.expected);
        EXPECT_EQ(WildcardPattern(c.pattern).matches(c.text), c.expected);
    }
}

// Matching is anchored at both ends. "a.mdx" fails "*.md" because the trailing "x" is left over,
// and an empty pattern matches only empty text.
TEST(Wildcard, StarCrossesSeparatorsAndMatchesTheWholeText) {
    check_table({
        {"docs/a.md", "*.md", true},
        {"a.md", "*.md", true},
        {"x/y/z.md", "*.md", true},
        {"a.mdx", "*.md", false},
        {"docs/sub/x.py", "docs/*", true},
        {"docsx/a", "docs/*", false},
        {"src/a.ts", "src/*.ts", true},
        {"src/deep/b.ts", "src/*.ts", true},
        {".hidden", "*", true},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"a\nb", "a*b", true},
        {"abcbc", "a*bc", true},
        {"aXbXc", "a*b*c", true},
        {"ab", "a*b*c", false},
        {"abc", "a*c*", true},
        {"abc", "*?*?*?*?", false},
        {"abcd", "*d", true},
    });
}

TEST(Wildcard, DoubleStarIsOneStar) {
    check_table({
        {"app.py", "**/*.py", false},  // no "/" at the top level
        {"src/app.py", "**/*.py", true},
        {"a/b/c.py", "**/*.py", true},
        {"ab", "a**b", true},
    });
}

TEST(Wildcard, QuestionMarkTakesExactlyOneCharacter) {
    check_table({
        {"src/a.ts", "src/?.ts", true},
        {"src/ab.ts", "src/?.ts", false},
        {"src/.ts", "src/?.ts", false},
        {"a/b", "a?b", true},
        {"\n", "?", true},
        {"\xC3\xA9", "?", true},             // one code point, two bytes
        {"\xF0\x9F\x98\x80", "?", true},     // four bytes
        {"\xC3\xA9", "??", false},
    });
}

// A "]" right after "[" or "[!" is a member, not the close. A "-" at either end is literal. After
// a range ends, a "-" starts no new range, so "[a-c-e]" takes "-" and "e" but not "d". "^" is an
// ordinary member. Ranges compare code points.
TEST(Wildcard, BracketSets) {
    check_table({
        {"b", "[a-c]", true},
        {"d", "[a-c]", false},
        {"d", "[!a-c]", true},
        {"b", "[!a-c]", false},
        {"]", "[]]", true},
        {"a", "[]]", false},
        {"a", "[!]]", true},
        {"]", "[!]]", false},
        {"-", "[a-]", true},
        {"a", "[a-]", true},
        {"b", "[a-]", false},
        {"-", "[a-c-e]", true},
        {"d", "[a-c-e]", false},
        {"e", "[a-c-e]", true},
        {"-", "[--a]", true},
        {"x", "[-x]", true},
        {"-", "[!-x]", false},
        {"y", "[!-x]", true},
        {"^", "[^a]", true},  // "^" does not negate
        {"b", "[^a]", false},
        {"!", "[!!]", false},
        {"a", "[!!]", true},
        {"&", "[&&]", true},
        {"\\", "[\\]", true},
        {"\xC3\xA9", "[\xC3\xA0-\xC3\xBC]", true},  // é within à-ü, by code point
        {"ab", "[a-b]b", true},
    });
}

// A reversed range adds nothing, and the rest of the set is read as if it opened there. "[z-a-b]"
// is therefore read as "[-b]". "[z-a!-~]" is read as "[!-~]", which rejects "-" and "~" and takes
// "a".
TEST(Wildcard, ReversedRangesDropOut) {
    check_table({
        {"a", "[z-a]", false},
        {"z", "[z-a]", false},
        {"q", "[!z-a]", true},  // negated empty set: any one character
        {"a", "[a--]", false},
        {"a", "[z-a-b]", false},
        {"-", "[z-a-b]", true},
        {"b", "[z-a-b]", true},
        {"x", "[z-a!]", true},
        {"a", "[z-a!-~]", true},
        {"-", "[z-a!-~]", false},
        {"~", "[z-a!-~]", false},
    });
}

// Anything that is not "*", "?" or a well-formed set matches itself. An unclosed "[" and an empty
// "[]" are literal. A backslash escapes nothing, so "\\*" is a backslash followed by a star.
TEST(Wildcard, EverythingElseIsLiteral) {
    check_table({
        {"[]", "[]", true},
        {"[!]", "[!]", true},
        {"[x", "[x", true},
        {"a[b", "a[b", true},
        {"\\x", "\\x", true},          // no escape character
        {"a\\bc", "a\\*", true},
        {"*", "\\*", false},
        {"a{b,c}", "a{b,c}", true},    // no braces
        {"ab", "a{b,c}", false},
        {"a.b", "a.b", true},
        {"axb", "a.b", false},
        {"(a)+", "(a)+", true},
    });
}

// Case folding is off unless the third argument asks for it. When on, it also covers set ranges
// and non-ASCII letters.
TEST(Wildcard, CaseRules) {
    EXPECT_FALSE(wildcard_match("a.md", "*.MD"));
    EXPECT_FALSE(wildcard_match("src/a.ts", "Src/*.ts"));
    EXPECT_TRUE(wildcard_match("a.md", "*.MD", true));
    EXPECT_TRUE(wildcard_match("src/a.ts", "Src/*.ts", true));
    EXPECT_TRUE(wildcard_match("B", "[a-c]", true));
    EXPECT_TRUE(wildcard_match("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true));  // ÉTÉ / été
}

// A byte that starts no valid UTF-8 sequence is one character and compares by its own value, so it
// never falls inside an ASCII range. A truncated sequence splits into one character per byte.
TEST(Wildcard, InvalidUtf8BytesAreCharactersOfTheirOwn) {
    EXPECT_TRUE(wildcard_match("\xFF", "?"));
    EXPECT_TRUE(wildcard_match("a\xFF" "b", "a?b"));
    EXPECT_TRUE(wildcard_match("a\xFF" "b", "a\xFF" "b"));
    EXPECT_FALSE(wildcard_match("a\xFE" "b", "a\xFF" "b"));
    EXPECT_FALSE(wildcard_match("\xFF", "[a-z]"));
    EXPECT_FALSE(wildcard_match("\xC3", "\xC3\xA9"));
    EXPECT_TRUE(wildcard_match("x\xE2\x82", "x*"));   // truncated sequence
    EXPECT_TRUE(wildcard_match("\xE2\x82", "??"));   // each bad byte is one character
}

// One compiled pattern answers several texts in a row, so matching must leave it unchanged.
TEST(Wildcard, ACompiledPatternIsReusable) {
    const WildcardPattern pattern("src/*.[ch]");
    EXPECT_TRUE(pattern.matches("src/a.c"));
    EXPECT_TRUE(pattern.matches("src/x/y.h"));
    EXPECT_FALSE(pattern.matches("src/a.cpp"));
    EXPECT_FALSE(pattern.matches("lib/a.c"));
}

// The row without a "b" is the costly one. It fails only after every star position has been tried
// in vain, so it is the case whose running time matters.
TEST(Wildcard, LongTextsWithManyStars) {
    // Single-character tokens let the matcher backtrack to the last star only.
    const std::string text(5000, 'a');
    EXPECT_FALSE(wildcard_match(text, "*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(wildcard_match(text + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace velmor::base
