/*
 * Tests for the gitignore matcher and for the translation of single lines to regular expressions.
 * Most tests pass a list of pattern lines and a table of paths to check, which builds one
 * GitignoreMatcher from the lines and checks every path's is_ignored answer against the table.
 * Other tests build a matcher directly to check its dropped lines, pattern count, path spellings
 * and line splitting in from_text, or inspect gitignore_line_to_regex results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/base/gitignore.hpp"

namespace velmor::base {
namespace {

// One path to test and the is_ignored answer the table expects for it.
struct Case {
    const char* path;
    bool ignored;
};

// One matcher serves the whole table; the trace names the path and every line in brackets, so a
// failure reads like "path 'a.logx' against [*.log]".
void check(const std::vector<std::string>& lines, const std::vector<Case>& table) {
    const GitignoreMatcher matcher(lines);
    for (const Case& c : table) {
        std::string trace = "path '" + std::string(c.path) + "' against";
        for (const auto& l : lines) {
            trace += " [" + l + "]";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(matcher.is_ignored(c.path), c.ignored);
    }
}

TEST(Gitignore, NameWithoutSlashMatchesAtAnyDepth) {
    // A pattern without a slash must match one whole path component at any depth: "a.log/x" is
    // ignored through its first component, while "a.logx" is not.
    check({"*.log"}, {{"a.log", true}, {"src/a.log", true}, {"a/b/c.log", true},
                      {"a.log/x", true},  // a directory named so, and what is below it
                      {"a.logx", false}, {"log", false}});
    check({"foo"}, {{"foo", true}, {"x/foo", true}, {"foo/bar", true}, {"x/foo/y", true},
                    {"foobar", false}, {"xfoo", false}});
    check({"a*"}, {{"abc", true}, {"x/abc", true}, {"abc/d", true}, {"xa", false}});
    check({"?"}, {{"a", true}, {"x/a", true}, {"ab", false}});
    check({"*"}, {{"a", true}, {"a/b", true}, {".hidden", true}});
}

TEST(Gitignore, SlashAnchorsAtTheRoot) {
    check({"/a"}, {{"a", true}, {"a/b", true}, {"x/a", false}});
    // A slash in the middle anchors at the root as a leading one does, so "x/a/b" stays unignored.
    check({"a/b"}, {{"a/b", true}, {"a/b/c", true}, {"x/a/b", false}, {"a/bc", false}});
    check({"/src/*.js"}, {{"src/a.js", true}, {"src/x/a.js", false}, {"lib/src/a.js", false}});
    check({"doc/*.txt"}, {{"doc/a.txt", true}, {"doc/sub/a.txt", false}});
}

TEST(Gitignore, TrailingSlashMeansBelowADirectory) {
    // With the trailing slash only what lies below counts: bare "build" is not known to be a
    // directory, so it stays unignored.
    check({"build/"}, {{"build", false}, {"build/x.js", true}, {"src/build/x.js", true},
                       {"builds/x", false}});
    check({"build"}, {{"build", true}, {"build/x.js", true}});
    check({"/out/"}, {{"out/a", true}, {"x/out/a", false}, {"out", false}});
    check({"a/b/"}, {{"a/b/c", true}, {"a/b", false}, {"x/a/b/c", false}});
}

TEST(Gitignore, DoubleStar) {
    check({"**/foo"}, {{"foo", true}, {"a/foo", true}, {"a/b/foo/c", true}, {"afoo", false}});
    check({"foo/**"}, {{"foo/a", true}, {"foo/a/b", true}, {"foo", false}, {"x/foo/a", false}});
    check({"a/**/b"}, {{"a/b", true}, {"a/x/b", true}, {"a/x/y/b", true}, {"a/xb", false},
                       {"a/b/c", true}, {"x/a/b", false}});
    check({"**"}, {{"a", true}, {"a/b", true}});
    check({"**/"}, {{"a", false}, {"a/b", true}, {"a/b/c", true}});
    check({"**/**/foo"}, {{"foo", true}, {"a/b/foo", true}});
    check({"a/**/**/b"}, {{"a/b", true}, {"a/x/y/b", true}});
    check({"***"}, {{"a", true}, {"a/b", true}});  // not "**": an ordinary star run
}

TEST(Gitignore, LastMatchWinsAndBangReincludes) {
    // The last line that matches a path decides, so "!keep.log" after "*.log" re-includes it, and
    // reversing the order ignores it again.
    check({"*.log", "!keep.log"},
          {{"src/keep.log", false}, {"src/other.log", true}, {"keep.log", false}});
    check({"!keep.log", "*.log"}, {{"keep.log", true}});
    check({"*.log", "!keep.log", "keep.log"}, {{"keep.log", true}});
    // Path text alone decides: a file below an excluded directory can be re-included.
    check({"logs/", "!logs/keep.txt"}, {{"logs/keep.txt", false}, {"logs/x.txt", true}});
    check({"!foo"}, {{"foo", false}});
}

TEST(Gitignore, LinesThatAreNoPatterns) {
    // Blank lines, comments and a lone "/" are not patterns, yet none of them counts as dropped.
    const GitignoreMatcher matcher({"", "   ", "# comment", "  # indented comment", "/"});
    EXPECT_TRUE(matcher.empty());
    EXPECT_TRUE(matcher.dropped_lines().empty());
    EXPECT_FALSE(matcher.is_ignored("comment"));
    EXPECT_FALSE(matcher.is_ignored("a"));
}

TEST(Gitignore, EscapesAndWhiteSpace) {
    check({"\\#foo"}, {{"#foo", true}, {"foo", false}});
    check({"\\!foo"}, {{"!foo", true}, {"foo", false}});
    check({"a\\*b"}, {{"a*b", true}, {"axb", false}});
    check({"a\\ "}, {{"a ", true}, {"a", false}});  // an escaped trailing blank stays
    // Unescaped blanks are trimmed at both ends, so the pattern is just "a".
    check({"  a  "}, {{"a", true}, {"  a", false}, {"a  ", false}});
    check({"a\t"}, {{"a", true}});
}

TEST(Gitignore, BracketExpressions) {
    check({"[ab].txt"}, {{"a.txt", true}, {"b.txt", true}, {"c.txt", false}});
    check({"[!a]x"}, {{"bx", true}, {"ax", false}});
    check({"[^a]x"}, {{"bx", true}, {"ax", false}});
    check({"a[!b]c"}, {{"a/c", false}, {"axc", true}});  // a negated set never matches "/"
    check({"[a-c]?"}, {{"bz", true}, {"dz", false}});
    // A "]" right after the opening bracket is a member of the set, not its end.
    check({"[]]"}, {{"]", true}});
    check({"[a-]"}, {{"-", true}, {"a", true}, {"b", false}});
    check({"[\\]"}, {{"\\", true}});
    // A bracket never closed is matched as literal text.
    check({"x[y"}, {{"x[y", true}});
    // "[[:alpha:]]" is the set of "[", ":", "a", "l", "p", "h" followed by a literal "]": ":]" and
    // "a]" match, "b]" misses the set and "a" lacks the "]".
    check({"[[:alpha:]]"}, {{":]", true}, {"a]", true}, {"b]", false}, {"a", false}});
}

TEST(Gitignore, ABadLineIsDroppedAlone) {
    // Kept are only "*.log" and "*.tmp"; a trailing backslash, the reversed ranges z-a and a--
    // ("-" sorts before "a") and a lone "!" are each dropped without affecting the others.
    const GitignoreMatcher matcher({"*.log", "foo\\", "[z-a]", "!", "*.tmp", "[a--]"});
    EXPECT_EQ(matcher.size(), 2u);
    EXPECT_EQ(matcher.dropped_lines(),
              (std::vector<std::string>{"foo\\", "[z-a]", "!", "[a--]"}));
    EXPECT_TRUE(matcher.is_ignored("a.log"));
    EXPECT_TRUE(matcher.is_ignored("a.tmp"));
    EXPECT_FALSE(matcher.is_ignored("foo"));
}

TEST(Gitignore, PathForms) {
    // Leading "./" and "/" are stripped from the path; a directory is named by the flag or by a
    // trailing slash.
    const GitignoreMatcher matcher({"/src/gen", "build/"});
    EXPECT_TRUE(matcher.is_ignored("src/gen"));
    EXPECT_TRUE(matcher.is_ignored("./src/gen"));
    EXPECT_TRUE(matcher.is_ignored("/src/gen"));
    EXPECT_FALSE(matcher.is_ignored("build"));
    EXPECT_TRUE(matcher.is_ignored("build", true));   // named a directory
    EXPECT_TRUE(matcher.is_ignored("build/", false)); // the same, spelled with a slash
    EXPECT_FALSE(matcher.is_ignored("src", true));
    EXPECT_FALSE(GitignoreMatcher().is_ignored("anything"));
}

TEST(Gitignore, NamesWithUnusualCharacters) {
    // A newline inside a name and multibyte UTF-8 are ordinary characters to "*".
    check({"*.md"}, {{"a\nb.md", true}, {"d\xC3\xA9j\xC3\xA0.md", true}});
    check({"\xC3\xA9*"}, {{"\xC3\xA9t\xC3\xA9", true}, {"e", false}});
    // "?" consumes one code point, here two bytes.
    check({"a?c"}, {{"a\xC3\xA9" "c", true}});  // one code point
    check({"a?c"}, {{"a\xFF" "c", true}});      // a bad byte reads as one replacement character
}

TEST(Gitignore, FromTextSplitsEveryLineBreak) {
    const GitignoreMatcher matcher =
        GitignoreMatcher::from_text("*.log\r\n!keep.log\rtmp/\x0b" "a.bin\xe2\x80\xa8" "b.bin\n");
    EXPECT_EQ(matcher.size(), 5u);
    EXPECT_TRUE(matcher.is_ignored("x.log"));
    EXPECT_FALSE(matcher.is_ignored("keep.log"));
    EXPECT_TRUE(matcher.is_ignored("tmp/x"));
    EXPECT_TRUE(matcher.is_ignored("a.bin"));
    EXPECT_TRUE(matcher.is_ignored("b.bin"));
}

TEST(Gitignore, FromTextWithInvalidUtf8KeepsTheOtherLines) {
    // The invalid byte becomes U+FFFD rather than losing the line, so both patterns survive.
    const GitignoreMatcher matcher = GitignoreMatcher::from_text("caf\xE9.txt\n*.log\n");
    EXPECT_EQ(matcher.size(), 2u);
    EXPECT_TRUE(matcher.is_ignored("a.log"));
    EXPECT_TRUE(matcher.is_ignored("caf\xEF\xBF\xBD.txt"));  // read with U+FFFD
    EXPECT_FALSE(matcher.is_ignored("cafe.txt"));
}

TEST(Gitignore, LineTranslation) {
    using Kind = GitignoreLineRegex::Kind;
    EXPECT_EQ(gitignore_line_to_regex("# x").kind, Kind::no_pattern);
    EXPECT_EQ(gitignore_line_to_regex("/").kind, Kind::no_pattern);
    const auto neg = gitignore_line_to_regex("!a");
    EXPECT_EQ(neg.kind, Kind::pattern);
    EXPECT_TRUE(neg.negated);
    // Optional leading directories, the name, then optional content below it, anchored at the end
    // by \z.
    EXPECT_EQ(neg.regex, "^(?:.+/)?a(?:/.*)?\\z");
    // A line ending in an unpaired backslash is invalid and carries an error message.
    const auto bad = gitignore_line_to_regex("a\\");
    EXPECT_EQ(bad.kind, Kind::invalid);
    EXPECT_FALSE(bad.error.empty());
}

}  // namespace
}  // namespace velmor::base
