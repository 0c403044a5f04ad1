#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velmor/base/regex.hpp"

namespace velmor::base {
namespace {

// Collects the text of each match from find_all and checks that the search ran to its natural end
// (no_match), so a list cut short by an error or a limit fails here.
std::vector<std::string> all_texts(const Regex& re, std::string_view subject) {
    std::vector<std::string> out;
    const auto found = re.find_all(subject);
    EXPECT_EQ(found.outcome, MatchOutcome::no_match);
    for (const auto& m : found.matches) {
        out.emplace_back(m.text(subject));
    }
    return out;
}

// Compiles the pattern, fails the test with the library's message if it is bad, and reports only
// whether search found a match.
bool found(std::string_view pattern, std::string_view subject, RegexOptions options = {}) {
    const Regex re(pattern, options);
    EXPECT_TRUE(re.ok()) << pattern << ": " << re.error();
    return re.search(subject).matched();
}

TEST(Regex, CompileErrorsAreKept) {
    const Regex bad("a(b");
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().empty());
    // Offset 3 is the end of "a(b", where the group is still open; the pattern text is kept, and
    // searching with it gives error.
    EXPECT_EQ(bad.error_offset(), 3u);
    EXPECT_EQ(bad.pattern(), "a(b");
    EXPECT_EQ(bad.search("a(b").outcome, MatchOutcome::error);

    // Each of these fails to compile: an unclosed group, an unclosed class, a reversed repeat
    // range, a trailing backslash, \C, and a byte that is never valid UTF-8, so the pattern itself
    // is checked as UTF-8.
    for (const char* pattern : {"(", "[a", "a{2,1}", "\\", "\\C", "\xFF"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(Regex(pattern).ok());
    }
    // A default-constructed Regex is not ok, and searching with it gives error.
    EXPECT_FALSE(Regex().ok());
    EXPECT_EQ(Regex().search("x").outcome, MatchOutcome::error);
}

TEST(Regex, UnicodeClassesAcrossScripts) {
    const struct {
        const char* pattern;
        const char* subject;
        bool expected;
    } table[] = {
        {"^\\w+$", "caf\xC3\xA9", true},                     // café
        {"^\\w+$", "\xD0\xBC\xD0\xB8\xD1\x80", true},        // мир
        {"^\\w+$", "\xE6\x97\xA5\xE6\x9C\xAC", true},        // 日本
        {"^\\d$", "\xD9\xA3", true},                         // Arabic-Indic three
        {"^\\s$", "\xC2\xA0", true},                         // no-break space
        {"^\\s$", "\xE3\x80\x80", true},                     // ideographic space
        {"\\bx\\b", "\xC3\xA9x", false},                     // é is a word character
        {"^.$", "\xF0\x9F\x98\x80", true},                   // one code point, four bytes
        {"^\\w$", "-", false},
        {"^[\\w.-]+$", "_a.b-c", true},
    };
    // \w, \d and \s follow Unicode properties, so letters, digits and spaces of any script count,
    // . takes a whole code point, and \b does not hold between two word characters.
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.pattern) + " on " + row.subject);
        EXPECT_EQ(found(row.pattern, row.subject), row.expected);
    }
}

TEST(Regex, CaseInsensitiveFoldsEveryScript) {
    RegexOptions ci;
    ci.case_insensitive = true;
    EXPECT_TRUE(found("todo", "A TODO here", ci));
    EXPECT_TRUE(found("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", ci));       // été / ÉTÉ
    EXPECT_TRUE(found("\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90", ci));         // да / ДА
    EXPECT_TRUE(found("\xCF\x83", "\xCE\xA3", ci));                         // σ / Σ
    // Without the option matching is case sensitive; an inline (?i) turns folding on just as the
    // option does.
    EXPECT_FALSE(found("todo", "A TODO here"));
    EXPECT_TRUE(found("(?i)todo", "A TODO here"));
}

// Only \n ends a line: with multiline, ^ and $ act at \n but not at \r or NEL, and without dotall
// . skips \n but matches \r.
TEST(Regex, LineFeedIsTheOnlyNewline) {
    RegexOptions ml;
    ml.multiline = true;
    EXPECT_TRUE(found("^b", "a\nb", ml));
    EXPECT_FALSE(found("^b", "a\nb"));
    EXPECT_TRUE(found("a$", "a\nb", ml));
    EXPECT_FALSE(found("^b", "a\rb", ml));
    EXPECT_FALSE(found("^b", "a\xC2\x85" "b", ml));  // NEL is no line break here
    EXPECT_FALSE(found("a.b", "a\nb"));
    EXPECT_TRUE(found("a.b", "a\rb"));
    RegexOptions dotall;
    dotall.dotall = true;
    EXPECT_TRUE(found("a.b", "a\nb", dotall));
}

TEST(Regex, PythonEndOfTextAnchor) {
    // python_syntax rewrites the pattern before compiling, as the translation table below shows.
    RegexOptions py;
    py.python_syntax = true;
    // Python's \Z is the very end; PCRE2's own \Z also matches before a final line break.
    EXPECT_FALSE(found("a\\Z", "a\n", py));
    EXPECT_TRUE(found("a\\Z", "a", py));
    EXPECT_TRUE(found("a\\Z", "a\n"));
    EXPECT_TRUE(found("a\\\\Z", "a\\Z", py));  // an escaped backslash followed by Z
}

TEST(Regex, PythonEscapeTranslation) {
    const std::pair<const char*, const char*> table[] = {
        {"a\\Z", "a\\z"},
        {"\\\\Z", "\\\\Z"},
        {"\\u00e9", "\\x{00e9}"},
        {"\\U0001F600", "\\x{0001F600}"},
        {"\\u00e", "\\u00e"},  // too short: left for the compiler to reject
        {"[\\d\\s]\\b", "[\\d\\s]\\b"},
        {"\\", "\\"},
    };
    for (const auto& [in, out] : table) {
        SCOPED_TRACE(in);
        EXPECT_EQ(translate_python_regex(in), out);
    }
    EXPECT_EQ(translate_python_regex("\\u00e9", true), "\\u{00e9}");

    RegexOptions py;
    py.python_syntax = true;
    // The translated escapes compile and match, both with and without alt_bsux.
    EXPECT_TRUE(found("caf\\u00e9", "caf\xC3\xA9", py));
    EXPECT_TRUE(found("\\U0001F600", "\xF0\x9F\x98\x80", py));
    py.alt_bsux = true;
    EXPECT_TRUE(found("\\U0001F600", "\xF0\x9F\x98\x80", py));
}

TEST(Regex, AltBsux) {
    RegexOptions js;
    js.alt_bsux = true;
    EXPECT_TRUE(found("caf\\u00e9", "caf\xC3\xA9", js));
    EXPECT_TRUE(found("\\u{1F600}", "\xF0\x9F\x98\x80", js));
    EXPECT_FALSE(Regex("caf\\u00e9").ok());  // plain PCRE2 has no \u
}

// (a+)+$ on forty a's followed by b backtracks through exponentially many ways to split the run
// before failing, so the default limits end search, find_all and match alike with limit_hit.
TEST(Regex, PathologicalPatternEndsWithTheLimitOutcome) {
    const std::string subject = std::string(40, 'a') + "b";
    const Regex re("(a+)+$");
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(re.search(subject).outcome, MatchOutcome::limit_hit);
    EXPECT_EQ(re.find_all(subject).outcome, MatchOutcome::limit_hit);
    // The interpreter (used for anchored matching) stops the same way.
    EXPECT_EQ(re.match(subject).outcome, MatchOutcome::limit_hit);
    // A short subject stays within the limits and answers normally.
    EXPECT_EQ(re.search("aaab").outcome, MatchOutcome::no_match);
    EXPECT_EQ(re.search("aaa").outcome, MatchOutcome::match);
}

TEST(Regex, LimitsCanBeTightened) {
    RegexLimits tight;
    // At match_limit 1000 the nested repeat gives up on a subject with no reachable x-after-word
    // match, while the same pattern with default limits still matches a short subject.
    tight.match_limit = 1000;
    const Regex re("(\\w+\\s?)+x", {}, tight);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(re.search("aaaa bbbb cccc dddd eeee ffff gggg -x").outcome, MatchOutcome::limit_hit);
    EXPECT_EQ(Regex("(\\w+\\s?)+x").search("ab x").outcome, MatchOutcome::match);

    // A 1 KiB heap and depth 10 leave anchored matching over 100000 a's with no c too little room,
    // so it ends with limit_hit.
    RegexLimits no_heap;
    no_heap.heap_limit_kib = 1;
    no_heap.depth_limit = 10;
    const Regex deep("(?:a|b)*c", {}, no_heap);
    ASSERT_TRUE(deep.ok());
    // Anchored matching runs on the interpreter, which honours depth and heap limits.
    EXPECT_EQ(deep.match(std::string(100000, 'a')).outcome, MatchOutcome::limit_hit);
}

// With the JIT off, the interpreter must give the same matched answer as the default for each
// case, and must still stop the backtracking pattern with limit_hit.
TEST(Regex, WithoutTheJitTheInterpreterAnswersAlikeAndKeepsItsLimits) {
    RegexOptions interpreted;
    interpreted.jit = false;
    const std::pair<const char*, const char*> cases[] = {
        {"git\\s+push\\s+.*--force", "git push origin --force"},
        {"git\\s+push\\s+.*--force", "git pull --force"},
        {"\\bcaf\u00e9\\b", "un caf\u00e9 noir"},
        {"^x$", "a\nx\nb"},
    };
    for (const auto& [pattern, subject] : cases) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(Regex(pattern, interpreted).search(subject).matched(), Regex(pattern).search(subject).matched());
    }
    const std::string subject = std::string(40, 'a') + "b";
    EXPECT_EQ(Regex("(a+)+$", interpreted).search(subject).outcome, MatchOutcome::limit_hit);
}

TEST(Regex, LongSubjectsOutgrowingTheJitStackStillAnswer) {
    // The JIT's fixed stack runs out here; the interpreter takes over within its limits.
    const std::string subject(200000, 'a');
    const RegexMatch m = Regex("(a|b)*$").search(subject);
    ASSERT_EQ(m.outcome, MatchOutcome::match);
    // The match runs to the end of the subject, offset 200000.
    EXPECT_EQ(m.end, subject.size());
    EXPECT_EQ(Regex("(a|b)*c").search(subject).outcome, MatchOutcome::no_match);
}

TEST(Regex, InvalidUtf8SubjectsStillMatch) {
    const std::string subject = "ok \xFF\xFE bad \xC3 then TODO";
    const Regex todo("TODO");
    const RegexMatch m = todo.search(subject);
    ASSERT_EQ(m.outcome, MatchOutcome::match);
    EXPECT_EQ(m.text(subject), "TODO");
    EXPECT_EQ(m.start, subject.size() - 4);

    // Bad bytes match nothing, not even ".".
    EXPECT_FALSE(found("^ok ..", "ok \xFF\xFE"));
    EXPECT_TRUE(found("bad", "\xFF" "bad"));
    // \w+ stops at each invalid byte, so the letters on either side come back as separate matches.
    EXPECT_EQ(all_texts(Regex("\\w+"), "a\xFF" "b\xC3" "c"), (std::vector<std::string>{"a", "b", "c"}));
}

// search looks anywhere from the offset, match only at the offset, and full_match must cover the
// whole subject; an offset past the b's gives no_match, one past the end gives error, and an empty
// pattern or ^$ matches an empty subject.
TEST(Regex, SearchMatchAndFullMatch) {
    const Regex re("b+");
    EXPECT_TRUE(re.search("abbc").matched());
    EXPECT_FALSE(re.match("abbc").matched());
    EXPECT_TRUE(re.match("abbc", 1).matched());
    EXPECT_FALSE(re.full_match("abbc").matched());
    EXPECT_TRUE(re.full_match("bbb").matched());
    EXPECT_EQ(re.search("abbc", 3).outcome, MatchOutcome::no_match);
    EXPECT_EQ(re.search("abbc", 9).outcome, MatchOutcome::error);  // offset past the end
    EXPECT_TRUE(Regex("").search("").matched());
    EXPECT_TRUE(Regex("^$").search(std::string_view()).matched());
}

// groups holds the whole match at index 0 and one entry per group, so four here; the optional
// third group took no part and reports unmatched with empty text, as does a group number past the
// count.
TEST(Regex, GroupsAndOffsets) {
    const std::string subject = "key = value";
    const Regex re("(\\w+)\\s*=\\s*(\\w+)(;)?");
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(re.capture_count(), 3u);
    const RegexMatch m = re.search(subject);
    ASSERT_TRUE(m.matched());
    EXPECT_EQ(m.start, 0u);
    EXPECT_EQ(m.end, subject.size());
    ASSERT_EQ(m.groups.size(), 4u);
    EXPECT_EQ(m.group(subject, 1), "key");
    EXPECT_EQ(m.group(subject, 2), "value");
    EXPECT_FALSE(m.groups[3].matched());
    EXPECT_EQ(m.group(subject, 3), "");
    EXPECT_EQ(m.group(subject, 9), "");

    // Both (?P<name>) and (?<name>) compile, and named groups are numbered in order like plain
    // ones.
    const std::string named = "2024-05";
    const RegexMatch n = Regex("(?P<y>\\d+)-(?<m>\\d+)").search(named);
    EXPECT_EQ(n.group(named, 1), "2024");
    EXPECT_EQ(n.group(named, 2), "05");
}

TEST(Regex, FindAllStepsLikePythonFinditer) {
    const auto spans = [](std::string_view pattern, std::string_view subject) {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        for (const auto& m : Regex(pattern).find_all(subject).matches) {
            out.emplace_back(m.start, m.end);
        }
        return out;
    };
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // After an empty match the next search starts one character later, and an empty match can
    // follow a non-empty one at the same place, as (4,4) after (1,4) shows; that step is a whole
    // UTF-8 character, or one byte over an invalid byte.
    EXPECT_EQ(spans("a*", "baaa"), (Spans{{0, 0}, {1, 4}, {4, 4}}));
    EXPECT_EQ(spans("", "ab"), (Spans{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(spans("", "\xC3\xA9"), (Spans{{0, 0}, {2, 2}}));  // never inside a character
    EXPECT_EQ(spans("x*", "\xFF"), (Spans{{0, 0}, {1, 1}}));
    EXPECT_EQ(spans("ab", "ababxab"), (Spans{{0, 2}, {2, 4}, {5, 7}}));
    EXPECT_TRUE(spans("z", "abc").empty());
}

TEST(Regex, PlanPathExpression) {
    // The file-path expression of the plan reader, with its extension list.
    const std::string pattern =
        "(?:[\\w./-]+/[\\w./-]+|[\\w.-]+)(?:\\.py|\\.ts|\\.tsx|\\.js|\\.jsx|\\.yaml|\\.yml|"
        "\\.json|\\.toml|\\.cfg|\\.ini|\\.sql|\\.go|\\.rs|\\.java|\\.kt|\\.rb|\\.php|\\.sh|"
        "\\.bash|\\.zsh|\\.css|\\.scss|\\.html|\\.svelte|\\.vue|\\.swift|\\.c|\\.cpp|\\.h|"
        "\\.hpp)\\b";
    // The trailing \b drops lib.pyc and data.json5, whose names run on past the extension, and
    // Notes.TS because the match is case sensitive; backslash is not in the name set, so the
    // Windows-style path yields only b.ts, a.ts:12 yields a.ts, and \w takes the non-ASCII names
    // in the last two.
    const std::string text =
        "See `src/a.ts`, main.c, main.cpp and lib.pyc; data.json5 (../common/util.go) a.ts:12 "
        "Notes.TS src\\win\\b.ts \xD0\xBF\xD0\xB0\xD0\xBA/\xD0\xBC\xD0\xBE\xD0\xB4.py "
        "\xD9\xA3.go";
    EXPECT_EQ(all_texts(Regex(pattern), text),
              (std::vector<std::string>{"src/a.ts", "main.c", "main.cpp", "../common/util.go",
                                        "a.ts", "b.ts",
                                        "\xD0\xBF\xD0\xB0\xD0\xBA/\xD0\xBC\xD0\xBE\xD0\xB4.py",
                                        "\xD9\xA3.go"}));
}

// next returns true while matches remain; once it returns false, outcome tells whether the search
// ran out (no_match) or could not run (error), and later calls to next keep returning false.
TEST(Regex, IteratorStopsEarlyAndReportsWhy) {
    const std::string subject = "a1 b2 c3";
    RegexMatchIterator it(Regex("\\w\\d"), subject);
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.current().text(subject), "a1");
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.current().text(subject), "b2");
    ASSERT_TRUE(it.next());
    EXPECT_FALSE(it.next());
    EXPECT_EQ(it.outcome(), MatchOutcome::no_match);
    EXPECT_FALSE(it.next());

    RegexMatchIterator bad(Regex("("), subject);
    EXPECT_FALSE(bad.next());
    EXPECT_EQ(bad.outcome(), MatchOutcome::error);
}

// b copies a, then a is given a new pattern; b still matches x+, so assigning to the original
// leaves a copy's compiled pattern untouched.
TEST(Regex, CopiesShareTheCompiledPattern) {
    Regex a("x+");
    const Regex b = a;
    a = Regex("y");
    EXPECT_TRUE(b.search("axxb").matched());
    EXPECT_FALSE(a.search("axxb").matched());
}

}  // namespace
}  // namespace velmor::base
