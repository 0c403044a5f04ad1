// The search of the simplest command patterns without compiling them: wherever it answers,
// the answer must be the regular-expression library's.

#include "velmor/base/regex_plain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velmor/base/regex.hpp"

namespace velmor::base::regex_plain {
namespace {

// Gives the library's answer with the JIT off, as the reference the plain search must agree with.
bool compiled_search(const std::string& pattern, const std::string& subject) {
  base::RegexOptions options;
  options.jit = false;
  const base::Regex regex(pattern, options);
  EXPECT_TRUE(regex.ok()) << pattern;
  return regex.search(subject).matched();
}

// Every pattern is tried on every subject; search returns a value for a pair it handles and
// nullopt for one it leaves to the library, and every pair except those of the brace pattern must
// get a value equal to the library's.
TEST(PlainPattern, AnswersAsTheCompiledPattern) {
  const char* patterns[] = {
      "git\\s+push\\s+.*--force",
      "git\\s+push\\s+.*--force-7\\b",
      "^rm\\s+-rf",
      "colou?r",
      "ab*c",
      "ab+?c",
      "ab*+c",
      "a.c",
      "a.+c",
      "x$",
      "^$",
      "^",
      "",
      "\\.env$",
      "a\\+b",
      "a\\\\b",
      "b*+b",
      "a?+a",
      "a++a",
      ".*+x",
      ".*?x",
      "\\bgit\\b",
      "\\Bit\\B",
      "\\d+",
      "\\D\\d",
      "\\w+\\W+\\w",
      "\\S+\\s\\S",
      "x\\s?y",
      "# not a comment",
      "a b",
      "-{}",  // not plain: left to the library
  };
  // The subjects cover tab, vertical tab, form feed and CR for \s, line breaks before $ (one and
  // two at the end), underscores as word characters, and an empty subject.
  const std::string subjects[] = {"git push --force origin main",
                                  "git push --force-7 x",
                                  "git  push\t-f --force",
                                  "rm -rf /",
                                  "xrm -rf",
                                  "color colour",
                                  "ac abbbc",
                                  "a\nc",
                                  "box\n",
                                  "box\n\n",
                                  "cat .env",
                                  "a+b a\\b",
                                  "bbb",
                                  "aa",
                                  "a",
                                  "x",
                                  "digit 42",
                                  "git_it x",
                                  "x\x0by \x0c\r",
                                  "# not a comment a b",
                                  ""};
  for (const char* pattern : patterns) {
    for (const std::string& subject : subjects) {
      SCOPED_TRACE(std::string(pattern) + " in " + subject);
      const std::optional<bool> found = search(pattern, subject);
      // The brace pattern is the one pattern here outside the plain set, so it must give nullopt
      // for every subject.
      if (std::string_view(pattern) == "-{}") {
        EXPECT_EQ(found, std::nullopt);
        continue;
      }
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, compiled_search(pattern, subject));
    }
  }
}

// What it leaves to the library: other forms, subjects outside ASCII, long searches.
TEST(PlainPattern, LeavesOtherFormsAndLongSearchesToTheLibrary) {
  // Each pair must give nullopt: alternation, classes, counted repeats, inline options, hex and
  // anchor escapes, an escaped space, misplaced quantifiers, a trailing backslash, non-ASCII or
  // tab characters in the pattern or subject, and searches that grow too large through several .*
  // or a 20000-byte subject.
  const struct {
    std::string pattern;
    std::string subject;
  } cases[] = {
      {"npm (test|run)", "npm test"},
      {"a|b", "a"},
      {"[gG]it", "git"},
      {"a{2}", "aa"},
      {"(?i)git", "GIT"},
      {"\\x41", "A"},
      {"\\Agit", "git"},
      {"git\\z", "git"},
      {"\\ ", " "},
      {"*a", "a"},
      {"a**", "a"},
      {"\\b+", "a"},
      {"^*", "a"},
      {"a\\", "a"},
      {"caf\u00e9", "caf\u00e9"},
      {"a\tb", "a\tb"},
      {"caf.", "caf\u00e9"},
      {".*.*.*.*=", std::string(200, 'a')},
      {"a", std::string(20'000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(search(c.pattern, c.subject), std::nullopt);
  }
}

}  // namespace
}  // namespace velmor::base::regex_plain
