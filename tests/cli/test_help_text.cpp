/*
 * Tests the help-text helpers: splitting text into chunks, wrapping to a width with indents,
 * cleaning docstrings, making short help, rendering doc markup, suggesting close matches and
 * measuring terminal text. Most tests are tables of cases that a loop checks one by one. Each loop
 * wraps its check in SCOPED_TRACE so that a failure names its input. Each expectation compares the
 * helper's whole output with an exact string or list.
 */
#include "velmor/cli/help_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::cli::help_text {
namespace {

using Strings = std::vector<std::string>;

// Concatenating a case's chunks gives back its text exactly, spaces and tabs included, so a
// wrapper can rejoin chunks without losing anything. The "naïve-éclair" case shows that non-ASCII
// letters count as letters for the hyphen rule.
TEST(HelpText, ChunksBreakAfterHyphensInsideWordsOnly) {
  const struct {
    std::string text;
    Strings chunks;
  } cases[] = {
      {"Use -e for dot-notation (e.g. -e x,",
       {"Use", " ", "-e", " ", "for", " ", "dot-", "notation", " ", "(e.g.", " ", "-e", " ", "x,"}},
      // Options keep their leading dashes; "--no-" splits like any hyphenated word.
      {"--no-browser --flag", {"--no-", "browser", " ", "--flag"}},
      // A hyphen needs two letters before it (or letter-hyphen-letter) and two after.
      {"re-run x-y ab-cd-ef a-b-c-d", {"re-", "run", " ", "x-y", " ", "ab-", "cd-", "ef", " ", "a-b-", "c-d"}},
      // Two or more dashes between words stand alone.
      {"a--b well--known e--2", {"a", "--", "b", " ", "well", "--", "known", " ", "e", "--", "2"}},
      {"naïve-éclair", {"naïve-", "éclair"}},
      {"  two  spaces\t", {"  ", "two", "  ", "spaces", "\t"}},
  };
  // SCOPED_TRACE adds the case's text to any failure message; otherwise every case would report
  // from the same line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_chunks(c.text), c.chunks);
  }
}

// The width includes the indent. "fits exactly" is 12 characters plus a 2-column indent, 14 in
// all, so it stays whole at width 14. "fits exactly!" needs 15 columns and breaks after "fits".
TEST(HelpText, WrapsLikeTheHelpFormatter) {
  const struct {
    std::string text;
    long width;
    std::string initial;
    std::string subsequent;
    // When false, the whole text wraps as one run. The two " lead" cases show that a leading blank
    // survives with either setting.
    bool paragraphs;
    std::string expected;
  } cases[] = {
      {"Analyze only staged changes (git diff --staged) instead of the full working tree.", 46, "",
       "", false,
       "Analyze only staged changes (git diff\n--staged) instead of the full working tree."},
      {"Agent identity (hook rows pass this explicitly; env detection can misattribute when "
       "several "
       "agents share a machine).",
       46, "", "", false,
       "Agent identity (hook rows pass this\nexplicitly; env detection can misattribute\nwhen "
       "several "
       "agents share a machine)."},
      {"Dot-notation path into the state tree (e.g. architecture.api-server)", 46, "", "", false,
       "Dot-notation path into the state tree (e.g.\narchitecture.api-server)"},
      // Words longer than a line are cut; indents count in the width.
      {"supercalifragilisticexpialidocious-supercalifragilisticexpialidocious word", 20, "  ",
       "    ", false,
       "  supercalifragilist\n    icexpialidocious\n    -supercalifragil\n    isticexpialidoci\n   "
       " ous word"},
      // "\b" keeps a paragraph as written; other paragraphs keep their first line's indent.
      {"Record and inspect.\n\n\b\nMilestone kinds — how the work went:\n    spec-approved     a "
       "human "
       "approved the plan (--ref captures its hash)\n\n  Indented paragraph that is long enough to "
       "need "
       "wrapping at the given width of forty.",
       40, "  ", "  ", true,
       "  Record and inspect.\n\n  Milestone kinds — how the work went:\n      spec-approved     a "
       "human "
       "approved the plan (--ref captures its hash)\n\n    Indented paragraph that is long\n    "
       "enough to "
       "need wrapping at the given\n    width of forty."},
      {"x\n\n\b\nA\n  B\n\nlast para", 30, "  ", "  ", true, "  x\n\n  A\n    B\n\n  last para"},
      {"", 30, "  ", "  ", true, ""},
      // An indent as wide as the page still makes progress, one column per line.
      {"ab", 4, "    ", "    ", false, "    a\n    b"},
      // A single line: one that just fits stays whole, one column more breaks; a blank at its
      // end goes, one at its start stays.
      {"fits exactly", 14, "  ", "  ", true, "  fits exactly"},
      {"fits exactly!", 14, "  ", "  ", true, "  fits\n  exactly!"},
      {"ends with a blank ", 40, "", "", false, "ends with a blank"},
      {" lead", 40, "", "", false, " lead"},
      {" lead", 40, "", "", true, " lead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap_text(c.text, c.width, c.initial, c.subsequent, c.paragraphs), c.expected);
  }
}

// The first line loses its own indent. The remaining lines lose their common indent: 4 here, which
// leaves "deeper" with 2. Leading and trailing blank lines are dropped.
TEST(HelpText, CleanDocRemovesCommonIndentAndBlankEnds) {
  EXPECT_EQ(clean_doc("  First line.\n\n    Indented block\n      deeper\n    back\n\n\n"),
            "First line.\n\nIndented block\n  deeper\nback");
  // Leading blank lines go too, so the first text line need not be the first line of the input.
  EXPECT_EQ(clean_doc("\n\nOnly\n"), "Only");
  // A "\b" line at the margin keeps the margin at zero.
  EXPECT_EQ(clean_doc("Text.\n\n\b\n    Examples:"), "Text.\n\n\b\n    Examples:");
}

// The first sentence is kept when it fits within the limit. Otherwise the text is cut at a word
// boundary and "..." is added. "Append a validated milestone to the active" is 42 characters, and
// with "..." it makes exactly the limit of 45. A leading "\b" line is dropped, and a blank line
// ends the first paragraph.
TEST(HelpText, ShortHelpStopsAtSentenceOrEllipsis) {
  const struct {
    std::string help;
    // The limit counts the ellipsis: "exactly..." is 10 characters, within 11.
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"Navigate project state.\n\n\b\nExamples:\n    velmor state show", 45,
       "Navigate project state."},
      {"Append a validated milestone to the active change's ledger.", 45,
       "Append a validated milestone to the active..."},
      {"Append a validated milestone to the active change's ledger.", 80,
       "Append a validated milestone to the active change's ledger."},
      {"No full stop at all here", 45, "No full stop at all here"},
      {"\b\nRaw first paragraph.", 45, "Raw first paragraph."},
      {"exactly ten", 11, "exactly ten"},
      {"exactly ten more", 11, "exactly..."},
      {"", 45, ""},
      // An abbreviation inside parentheses ends no sentence.
      {"List and inspect check findings (incl. synthetic drift).\n\nMore.", 65,
       "List and inspect check findings (incl. synthetic drift)."},
      {"Split (e.g. here). Then more.", 45, "Split (e.g. here)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help);
    EXPECT_EQ(make_short_help(c.help, c.limit), c.expected);
  }
}

// A ".. deprecated::" directive at the start of a line, after any indent, becomes "Deprecated:",
// and paired double backticks are removed. A single backtick, a lone "``" and a directive in
// mid-line are left as written.
TEST(HelpText, DocMarkupPrintsAsTheConsoleShowsIt) {
  const struct {
    std::string doc;
    std::string shown;
  } cases[] = {
      {".. deprecated:: Use ``velmor state show`` or ``velmor rules show`` instead.",
       "Deprecated: Use velmor state show or velmor rules show instead."},
      {"Intro.\n\n  .. deprecated:: Use ``velmor state show`` instead.\n",
       "Intro.\n\n  Deprecated: Use velmor state show instead.\n"},
      {"Resolves through ``a.b``, ``c`` and `d`.", "Resolves through a.b, c and `d`."},
      {"A lone `` stays; so does .. deprecated:: mid-line.",
       "A lone `` stays; so does .. deprecated:: mid-line."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(render_doc_markup(c.doc), c.shown);
  }
}

// "--bogus" is near none of the options, so the result is empty rather than the least poor guess.
// "--sluf" matches three candidates but not "--help".
TEST(HelpText, CloseMatchesRankBySimilarity) {
  const Strings mark_options = {"--slug", "--ref", "--round", "--evidence", "--from-hook", "--agent", "--json", "--help"};
  EXPECT_EQ(close_matches("--jsn", mark_options), Strings{"--json"});
  EXPECT_EQ(close_matches("--bogus", mark_options), Strings{});
  EXPECT_EQ(close_matches("--sluf", {"--slug", "--slugs", "--plug", "--help"}), (Strings{"--slug", "--slugs", "--plug"}));
}

// term_len counts displayed characters, so the colour codes count for nothing and the two UTF-8
// bytes of é count as one, giving 4. expand_tabs pads to the next multiple of 8 columns and
// restarts counting after each newline, so "a" is followed by 7 spaces.
TEST(HelpText, AnsiSequencesDoNotCount) {
  EXPECT_EQ(strip_ansi("\x1b[32m\x1b[1mok\x1b[0m"), "ok");
  EXPECT_EQ(term_len("\x1b[36mcafé\x1b[0m"), 4u);
  EXPECT_EQ(expand_tabs("a\tb\n\tc"), "a       b\n        c");
}

}  // namespace
}  // namespace velmor::cli::help_text
