#include "velmor/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vb = velmor::base;

namespace {

using Views = std::vector<std::string_view>;

// ---- white space ----------------------------------------------------------------------------

TEST(TextSpace, StripRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  fix: bug\n", "fix: bug"},
      {"\u00A0x y\u3000\x1F", "x y"},  // no-break space, ideographic space, U+001F
      {"\x1C\u0085\u2028x\u2029\u202F\u205F", "x"},
      {"\u1680\u2000\u200Ax", "x"},
      {"\u200Bx", "\u200Bx"},         // zero width space is no white space
      {"\u180Ex", "\u180Ex"},         // nor is the Mongolian vowel separator
      {"\xFFx \xFF", "\xFFx \xFF"},   // malformed bytes are kept and are not space
      {"x\xE2\x80 \t", "x\xE2\x80"},  // a cut sequence before trailing ASCII space
      {"x\xE3\x80\x80 ", "x"},        // U+3000 behind an ASCII space
      {"x\xE3\x80", "x\xE3\x80"},     // a cut U+3000 is no space
      {"\xC2 x", "\xC2 x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(vb::strip(in), out);
    EXPECT_EQ(vb::is_blank(in), out.empty());
  }
  EXPECT_EQ(vb::lstrip(" \u00A0a b "), "a b ");
  EXPECT_EQ(vb::rstrip(" a b\u3000\t"), " a b");
}

TEST(TextSpace, StripAsciiLeavesOtherSpaceAlone) {
  EXPECT_EQ(vb::strip_ascii(" \t\v\f\r\ndiff\n\n"), "diff");
  EXPECT_EQ(vb::strip_ascii("\u00A0x\x1F"), "\u00A0x\x1F");
  EXPECT_EQ(vb::strip_ascii("\n \n"), "");
}

TEST(TextSpace, SplitWhitespaceDropsEmptyPieces) {
  EXPECT_EQ(vb::split_whitespace("  velmor ledger\tmark\u00A0x\x1Cy "),
            (Views{"velmor", "ledger", "mark", "x", "y"}));
  EXPECT_EQ(vb::split_whitespace(""), Views{});
  EXPECT_EQ(vb::split_whitespace(" \u3000 "), Views{});
  EXPECT_EQ(vb::split_whitespace("one"), Views{"one"});
}

// ---- lines ----------------------------------------------------------------------------------

TEST(TextLines, FullSetSplitsAtEveryLineBreak) {
  const std::string all = "a\nb\r\nc\rd\ve\ff\x1Cg\x1Dh\x1Ei\u0085j\u2028k\u2029l";
  EXPECT_EQ(vb::split_lines(all),
            (Views{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
  EXPECT_EQ(vb::split_lines(all, vb::LineEnds::keep),
            (Views{"a\n", "b\r\n", "c\r", "d\v", "e\f", "f\x1C", "g\x1D", "h\x1E", "i\u0085",
                   "j\u2028", "k\u2029", "l"}));
}

TEST(TextLines, EdgesOfSplitting) {
  struct Case {
    std::string text;
    Views lines;
    Views kept;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"a\n", {"a"}, {"a\n"}},
      {"\n", {""}, {"\n"}},
      {"a\r\r\nb", {"a", "", "b"}, {"a\r", "\r\n", "b"}},
      {"\x1F", {"\x1F"}, {"\x1F"}},  // white space, but no line break
      {"a\n\nb", {"a", "", "b"}, {"a\n", "\n", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(vb::split_lines(c.text), c.lines);
    EXPECT_EQ(vb::split_lines(c.text, vb::LineEnds::keep), c.kept);
  }
}

TEST(TextLines, BasicSetKnowsOnlyLfCrLfAndCr) {
  EXPECT_EQ(vb::split_lines_basic("a\vb\u2028c\x1C\r\nd\re\n"),
            (Views{"a\vb\u2028c\x1C", "d", "e"}));
  EXPECT_EQ(vb::split_lines_basic("x\r\n\ny", vb::LineEnds::keep), (Views{"x\r\n", "\n", "y"}));
  EXPECT_EQ(vb::split_lines_basic(""), Views{});
  // A broken sequence holds no ASCII byte: the break after it still counts.
  EXPECT_EQ(vb::split_lines_basic("\xE2\n\xF0\x9F\r\nz\xC3"), (Views{"\xE2", "\xF0\x9F", "z\xC3"}));
}

TEST(TextLines, FirstLine) {
  EXPECT_EQ(vb::first_line("fix: bug\nmore"), "fix: bug");
  EXPECT_EQ(vb::first_line("title  \u2028rest"), "title  ");
  EXPECT_EQ(vb::first_line("a\x1E" "b"), "a");
  EXPECT_EQ(vb::first_line("whole"), "whole");
  EXPECT_EQ(vb::first_line(""), "");
}

// ---- case -----------------------------------------------------------------------------------

TEST(TextCase, LowerIsFullUnicodeLowerCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HANDLER", "handler"},
      {"Caf\u00C9 MEN\u00DC", "caf\u00E9 men\u00FC"},
      {"\u0130", "i\u0307"},                    // dotted capital I: two code points
      {"\u212A", "k"},                          // Kelvin sign
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u03A3", "\u03C3"},
      {"A\u03A3'", "a\u03C2'"},                 // the apostrophe is case-ignorable
      {"Stra\u00DFe", "stra\u00DFe"},
      {"\xFFX", "\uFFFDx"},                     // malformed input comes back decoded
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(vb::lower(in), out);
  }
}

// Only A-Z change: other bytes, malformed ones included, pass through untouched.
TEST(TextCase, LowerAsciiTouchesOnlyAsciiLetters) {
  EXPECT_EQ(vb::lower_ascii("HTTPS://Ex-1.ORG"), "https://ex-1.org");
  EXPECT_EQ(vb::lower_ascii("Caf\u00C9 \u0130\xFFX"), "caf\u00C9 \u0130\xFFx");
}

TEST(TextCase, UpperIsFullUnicodeUpperCase) {
  EXPECT_EQ(vb::upper("abc"), "ABC");
  EXPECT_EQ(vb::upper("\u00DF"), "SS");
  EXPECT_EQ(vb::upper("\uFB01"), "FI");
  EXPECT_EQ(vb::upper("\u0149"), "\u02BCN");
}

TEST(TextCase, TitleCaseStartsEveryRunOfCasedLetters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Element display names.
      {"api server", "Api Server"},
      {"user account", "User Account"},
      {"oauth2client", "Oauth2Client"},
      {"MCPServer", "Mcpserver"},
      {"c d e", "C D E"},
      // The rule as it is, not as English wants it.
      {"they're bill's", "They'Re Bill'S"},
      {"hello world2x", "Hello World2X"},
      {"", ""},
      // Title case differs from upper case for digraphs and ligatures.
      {"\u01C6emal", "\u01C5emal"},
      {"\u01F3", "\u01F2"},
      {"\u00DF" "a", "Ssa"},
      {"\uFB01sh", "Fish"},
      {"\u0130stanbul", "\u0130stanbul"},
      // Sigma keeps its final form rule, judged on the whole text.
      {"\u03A3\u0391\u03A3", "\u03A3\u03B1\u03C2"},
      {"\u0391\u03A3\u0384\u0391", "\u0391\u03C3\u0384\u0391"},
      // A cased combining mark carries the word on.
      {"x\u0345y", "X\u0345y"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(vb::title_case(in), out);
  }
}

// ---- code points ----------------------------------------------------------------------------

TEST(TextCodePoints, LengthAndCutCountCodePoints) {
  EXPECT_EQ(vb::cp_length(""), 0u);
  EXPECT_EQ(vb::cp_length("caf\u00E9"), 4u);
  EXPECT_EQ(vb::cp_length("\U0001F600\u65E5"), 2u);
  EXPECT_EQ(vb::cp_length("a\xF0\x9F\x98" "b\xFF"), 4u);  // one per malformed subpart

  EXPECT_EQ(vb::cp_cut("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(vb::cp_cut("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(vb::cp_cut("short", 80), "short");
  EXPECT_EQ(vb::cp_cut("abc", 0), "");

  // A label cut to 77 characters plus "..." keeps multi-byte characters whole.
  std::string label;
  for (int i = 0; i < 81; ++i) label += "\u00E9";
  const std::string cut = std::string(vb::cp_cut(label, 77)) + "...";
  EXPECT_EQ(vb::cp_length(cut), 80u);
  EXPECT_EQ(cut.size(), 77u * 2 + 3);
}

// ---- quoted form ----------------------------------------------------------------------------

TEST(TextQuotedForm, MatchesTheReprRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},                        // single quote inside: double quotes
      {"say \"hi\"", "'say \"hi\"'"},              // double quote inside: stays
      {"it's \"both\"", "'it\\'s \"both\"'"},      // both: single quotes, escaped
      {"'\n\"", "'\\'\\n\"'"},
      {"a\nb", "'a\\nb'"},
      {"tab\there\r", "'tab\\there\\r'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("\0\x1F\x7F", 3), "'\\x00\\x1f\\x7f'"},
      {"caf\u00E9 \u65E5\u672C \U0001F600", "'caf\u00E9 \u65E5\u672C \U0001F600'"},
      {"\u00A0nbsp", "'\\xa0nbsp'"},               // a space separator other than the blank
      {"\u0085", "'\\x85'"},
      {"\u00AD", "'\\xad'"},                       // soft hyphen: a format character
      {"\u200B", "'\\u200b'"},
      {"\u2028", "'\\u2028'"},
      {"\uE000", "'\\ue000'"},                     // private use
      {"\u0378", "'\\u0378'"},                     // unassigned
      {"\U000E0001", "'\\U000e0001'"},
      {"\U0010FFFF", "'\\U0010ffff'"},
      {"bad\xFF", "'bad\uFFFD'"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(vb::quoted_form(in), out);
  }
}

// ---- numbers --------------------------------------------------------------------------------

TEST(TextNumbers, ParseIntReadsLikeIntOfText) {
  using I = std::optional<std::int64_t>;
  const std::vector<std::pair<std::string, I>> cases = {
      {"0", 0},
      {" -0 ", 0},
      {"00", 0},
      {" +0\t", 0},
      {"  42\n", 42},
      {"-17", -17},
      {"1_0", 10},
      {"1_000_000", 1000000},
      {"\u0663", 3},                            // Arabic-Indic three
      {"\u0663\u0664", 34},
      {"\uFF11\uFF12", 12},                     // full-width digits
      {"\u0E53", 3},
      {"\u00A0" "7\u3000", 7},                  // non-ASCII white space around
      {"\u0085" "1", 1},
      {"000000000000000000000000000000000005", 5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // Refused.
      {"9223372036854775808", std::nullopt},    // beyond 64 bits: not a number
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x1", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"+_1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"\u00B2", std::nullopt},                 // superscript two is no decimal digit
      {"\u2212" "1", std::nullopt},             // minus sign is no sign
      {"\x1F" "1", std::nullopt},               // U+001C..U+001F do not count around numbers
      {"1\x1C", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"1\xFF", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(vb::parse_int(in), out);
  }
}

TEST(TextNumbers, GroupThousands) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(vb::group_thousands(in), out);
  }
}

TEST(TextNumbers, WholePercentRoundsHalfToEven) {
  struct Case {
    double value, total;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1, 8, "12%"}, {3, 8, "38%"},  {5, 8, "62%"},  {7, 8, "88%"},
      {1, 3, "33%"}, {2, 3, "67%"},  {1, 200, "0%"}, {3, 200, "2%"},
      {45210, 200000, "23%"},        {250000, 200000, "125%"},
      {-1, 200, "0%"},               // no "-0%"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << "/" << c.total);
    EXPECT_EQ(vb::whole_percent(c.value, c.total), c.text);
  }
  EXPECT_EQ(vb::round_half_even(2.5), 2.0);
  EXPECT_EQ(vb::round_half_even(3.5), 4.0);
  EXPECT_EQ(vb::round_half_even(-2.5), -2.0);
  EXPECT_EQ(vb::round_half_even(2.5000001), 3.0);
}

TEST(TextSecrets, BlankSecretReplacesEveryOccurrence) {
  EXPECT_EQ(velmor::base::blank_secret("key sk-1 and sk-1.", "sk-1"), "key *** and ***.");
  EXPECT_EQ(velmor::base::blank_secret("sk-1sk-1", "sk-1"), "******");
  EXPECT_EQ(velmor::base::blank_secret("nothing here", "sk-1"), "nothing here");
  EXPECT_EQ(velmor::base::blank_secret("no secret", ""), "no secret");
}

TEST(TextLines, BlankControlsKeepsOneHarmlessLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain é", "plain é"},
      {"a\nb\r\tc", "a b  c"},
      {"\x1b[31mred", " [31mred"},
      {"del\x7f c1\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "del  c1  ls  ps "},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vb::blank_controls(c.in), c.out);
  }
}

}  // namespace
