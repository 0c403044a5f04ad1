/*
 * Tests the guardrail checker. evaluate_guardrails picks rules, finds each rule's configuration,
 * check type and severity, and hands the work to one of the detail checks. Those checks read a
 * unified diff, the list of changed files and a repository root in a temporary folder. The detail
 * tests call added-line extraction, wildcard matching, the regex checks with their length and
 * backtracking limits, and the working-tree checks directly. An unevaluated outcome means the rule
 * could not be checked, which is neither a pass nor a plain failure. A malformed configuration
 * value throws TypeError, but only once a check actually reads it.
 */
#include "velmor/services/rules/guard_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/services/rules/guard_check_internal.hpp"

namespace gc = velmor::services::guard_check;
namespace fs = std::filesystem;
using gc::CheckOutcome;
using gc::GuardResult;
using velmor::base::Json;
using velmor::testing::TempDir;

namespace velmor::services::guard_check {
// Lets googletest print a failing CheckOutcome's fields; it has to live in the guard_check
// namespace so that argument-dependent lookup finds it.
void PrintTo(const CheckOutcome& o, std::ostream* os) {
  *os << "{passed=" << o.passed << ", unevaluated=" << o.unevaluated << ", \"" << o.message << "\"}";
}
}  // namespace velmor::services::guard_check

namespace {

// count copies of line, each followed by end; with "\n" the text has exactly count lines.
std::string repeat_lines(int count, const std::string& line, const std::string& end) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + end;
  return out;
}

// A two-file git diff: src/app.py gains two lines, docs/guide.md one.
const std::string kDiff =
    "diff --git a/src/app.py b/src/app.py\n"
    "index 1111111..2222222 100644\n"
    "--- a/src/app.py\n"
    "+++ b/src/app.py\n"
    "@@ -1,2 +1,4 @@\n"
    " import os\n"
    "+print('debug')\n"
    "+password = 'hunter2'\n"
    " def main():\n"
    "diff --git a/docs/guide.md b/docs/guide.md\n"
    "--- a/docs/guide.md\n"
    "+++ b/docs/guide.md\n"
    "@@ -1 +1,2 @@\n"
    " # Guide\n"
    "+TODO: write the guide\n";
// The changed-file list matching the two files of kDiff.
const std::vector<std::string> kChanged = {"src/app.py", "docs/guide.md"};

// ---- rule selection and configuration --------------------------------------------------

TEST(GuardCheckEvaluate, RuleConfigurationTable) {
  // The root stays empty, so paths_must_exist with "." passes there while other paths are missing.
  TempDir root;
  // A bare max_file_lines configuration; with no changed files it passes under the default limit
  // of 500.
  const Json max_lines_config = {{"check_type", "max_file_lines"}};
  struct Case {
    const char* name;
    Json rule;
    std::optional<GuardResult> expected;  // nullopt: the rule is not picked
  };
  // Unevaluated when no usable mapping is found: no condition at all, a null defaultConfig, an
  // empty mapping, or text in checkCondition that is invalid JSON, an empty object or not an
  // object. Such text does not fall back to defaultConfig. Empty text moves on to
  // invariantCondition, and a non-empty list moves on to defaultConfig.
  const std::string no_config = "no evaluable config — this constraint is not checked";
  // Given when a mapping exists but no check type is named. An empty checkType counts as absent
  // and falls through to the rule's check_type. A check_type inside the configuration wins over
  // both.
  const std::string no_type = "missing check_type — this constraint is not checked";
  // Only ruleType exactly "constraint" or "guardrail" is picked, with status absent or "accepted".
  // A missing name becomes "unknown" and a null name stays null. Severity is the configuration's
  // non-empty severity, else the rule's defaultSeverity, else "warning", copied whatever its JSON
  // type. An unknown type is quoted in the message even when it is a number.
  const std::vector<Case> cases = {
      {"constraint with config", {{"ruleType", "constraint"}, {"name", "r"}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", true, false, "warning", "All files under 500 lines"}},
      {"guardrail same as constraint", {{"ruleType", "guardrail"}, {"name", "r"}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", true, false, "warning", "All files under 500 lines"}},
      {"ruleType in other case", {{"ruleType", "Constraint"}, {"defaultConfig", max_lines_config}}, std::nullopt},
      {"no ruleType", {{"name", "r"}, {"defaultConfig", max_lines_config}}, std::nullopt},
      {"status accepted", {{"ruleType", "constraint"}, {"status", "accepted"}, {"name", "r"}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", true, false, "warning", "All files under 500 lines"}},
      {"status draft", {{"ruleType", "constraint"}, {"status", "draft"}, {"defaultConfig", max_lines_config}}, std::nullopt},
      {"status empty", {{"ruleType", "constraint"}, {"status", ""}, {"defaultConfig", max_lines_config}}, std::nullopt},
      {"status null", {{"ruleType", "constraint"}, {"status", nullptr}, {"defaultConfig", max_lines_config}}, std::nullopt},
      {"no name", {{"ruleType", "constraint"}, {"defaultConfig", max_lines_config}},
       GuardResult{"unknown", true, false, "warning", "All files under 500 lines"}},
      {"null name", {{"ruleType", "constraint"}, {"name", nullptr}, {"defaultConfig", max_lines_config}},
       GuardResult{nullptr, true, false, "warning", "All files under 500 lines"}},
      {"no config at all gives an empty mapping",
       {{"ruleType", "constraint"}, {"name", "r"}, {"defaultSeverity", "error"}},
       GuardResult{"r", false, true, "error", no_config}},
      {"null defaultConfig", {{"ruleType", "constraint"}, {"name", "r"}, {"defaultConfig", nullptr}},
       GuardResult{"r", false, true, "warning", no_config}},
      {"invalid JSON text does not fall back to defaultConfig",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", "{not json"}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", false, true, "warning", no_config}},
      {"JSON text of an empty object",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", "{}"}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", false, true, "warning", no_config}},
      {"JSON text of a list is not a configuration",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", "[1]"}},
       GuardResult{"r", false, true, "warning", no_config}},
      {"JSON text of a configuration",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", R"({"check_type":"paths_must_exist","paths":["."]})"}},
       GuardResult{"r", true, false, "warning", "All required paths exist"}},
      {"invariantCondition when checkCondition is empty",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", ""},
        {"invariantCondition", {{"check_type", "paths_must_exist"}, {"paths", {"nope"}}}}},
       GuardResult{"r", false, false, "warning", "Required path not found: nope"}},
      {"checkCondition as a mapping",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", {{"check_type", "paths_must_exist"}}},
        {"invariantCondition", {{"check_type", "max_file_lines"}}}},
       GuardResult{"r", true, false, "warning", "All required paths exist"}},
      {"a non-empty list condition falls back to defaultConfig",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", {1}}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", true, false, "warning", "All files under 500 lines"}},
      {"checkType of the rule",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkType", "max_file_lines"}, {"defaultConfig", {{"max_lines", 9}}}},
       GuardResult{"r", true, false, "warning", "All files under 9 lines"}},
      {"empty checkType falls to check_type ",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkType", ""}, {"check_type", "paths_must_exist"},
        {"defaultConfig", {{"paths", {"."}}}}},
       GuardResult{"r", true, false, "warning", "All required paths exist"}},
      {"configuration's check_type wins over the rule's",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkType", "paths_must_exist"},
        {"defaultConfig", {{"check_type", "max_file_lines"}, {"max_lines", 3}}}},
       GuardResult{"r", true, false, "warning", "All files under 3 lines"}},
      {"unknown check type",
       {{"ruleType", "constraint"}, {"name", "r"}, {"defaultConfig", {{"check_type", "max_lines"}}}},
       GuardResult{"r", false, true, "warning", "unknown check_type 'max_lines' — this constraint is not checked"}},
      {"unknown check type that is a number",
       {{"ruleType", "constraint"}, {"name", "r"}, {"checkType", 5}, {"defaultConfig", {{"x", 1}}}},
       GuardResult{"r", false, true, "warning", "unknown check_type '5' — this constraint is not checked"}},
      {"missing check type", {{"ruleType", "constraint"}, {"name", "r"}, {"defaultConfig", {{"paths", {"."}}}}},
       GuardResult{"r", false, true, "warning", no_type}},
      {"configuration severity replaces the rule's",
       {{"ruleType", "constraint"}, {"name", "r"}, {"defaultSeverity", "info"},
        {"defaultConfig", {{"check_type", "max_file_lines"}, {"severity", "error"}}}},
       GuardResult{"r", true, false, "error", "All files under 500 lines"}},
      {"empty configuration severity keeps the rule's",
       {{"ruleType", "constraint"}, {"name", "r"}, {"defaultSeverity", "info"},
        {"defaultConfig", {{"check_type", "max_file_lines"}, {"severity", ""}}}},
       GuardResult{"r", true, false, "info", "All files under 500 lines"}},
      {"configuration severity applies to a missing check type",
       {{"ruleType", "constraint"}, {"name", "r"}, {"defaultSeverity", "info"}, {"defaultConfig", {{"severity", 3}}}},
       GuardResult{"r", false, true, 3, no_type}},
      {"severity of any kind is copied",
       {{"ruleType", "constraint"}, {"name", "r"}, {"defaultSeverity", nullptr}, {"defaultConfig", max_lines_config}},
       GuardResult{"r", true, false, nullptr, "All files under 500 lines"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rule runs alone with an empty diff and no changed files, so only paths_must_exist looks
    // at the root.
    const auto results = gc::evaluate_guardrails(Json::array({c.rule}), "", {}, root.path());
    if (!c.expected) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    // Compared through to_json so that every field, a null slug or severity included, is checked.
    EXPECT_EQ(results[0].to_json(), c.expected->to_json());
  }
}

// Results keep the order of the picked rules; the decision rule gives no entry, so b lands at
// index 1.
TEST(GuardCheckEvaluate, ResultsFollowPickedRulesInOrder) {
  TempDir root;
  const Json rules = Json::array({
      {{"ruleType", "constraint"}, {"name", "a"}, {"checkType", "paths_must_exist"}, {"defaultConfig", {{"paths", {"x"}}}}},
      {{"ruleType", "decision"}, {"name", "skipped"}},
      {{"ruleType", "guardrail"}, {"name", "b"}, {"checkType", "diff_must_contain"}, {"defaultConfig", {{"patterns", {"TODO"}}}}},
  });
  const auto results = gc::evaluate_guardrails(rules, kDiff, kChanged, root.path());
  ASSERT_EQ(results.size(), 2u);
  // The dump shows the key order of to_json: slug, passed, unevaluated, severity, message.
  EXPECT_EQ(results[0].to_json().dump(),
            R"({"slug":"a","passed":false,"unevaluated":false,"severity":"warning","message":"Required path not found: x"})");
  EXPECT_EQ(results[1].slug, "b");
  EXPECT_TRUE(results[1].passed);
  EXPECT_EQ(results[1].message, "All required patterns found");

  EXPECT_TRUE(gc::evaluate_guardrails(Json::array(), kDiff, kChanged, root.path()).empty());
}

// A malformed rule list throws TypeError and ends the whole evaluation, so results of earlier good
// rules are not returned.
TEST(GuardCheckEvaluate, MalformedInputEndsTheEvaluation) {
  TempDir root;
  const Json good = {{"ruleType", "constraint"}, {"checkType", "max_file_lines"}, {"defaultConfig", {{"x", 1}}}};
  // A rule that is not a mapping, even after a good one.
  EXPECT_THROW(gc::evaluate_guardrails(Json::array({good, nullptr}), "", {}, root.path()), gc::TypeError);
  EXPECT_THROW(gc::evaluate_guardrails(Json::array({good, "rule"}), "", {}, root.path()), gc::TypeError);
  // An object in place of the rule array is rejected as well.
  EXPECT_THROW(gc::evaluate_guardrails(Json::object(), "", {}, root.path()), gc::TypeError);

  struct Case {
    const char* name;
    Json config;
  };
  // Each configuration holds a value of the wrong type that its check reads when run against kDiff
  // and kChanged.
  const Case cases[] = {
      {"pattern that is not text", {{"check_type", "diff_must_not_contain"}, {"patterns", {5}}}},
      {"null patterns", {{"check_type", "diff_must_contain"}, {"patterns", nullptr}}},
      {"file_patterns a number", {{"check_type", "diff_must_contain"}, {"file_patterns", 3}}},
      {"null paths", {{"check_type", "paths_must_exist"}, {"paths", nullptr}}},
      {"path group a number", {{"check_type", "paths_must_exist"}, {"paths", {7}}}},
      {"source pattern a number", {{"check_type", "sibling_file_required"}, {"source_pattern", 1}, {"sibling_pattern", "x"}}},
      {"max_lines text once a file is counted", {{"check_type", "max_file_lines"}, {"max_lines", "many"}}},
      {"trigger true", {{"check_type", "file_must_exist_when"}, {"trigger", true}, {"required", {"x"}}}},
  };
  // Gives max_file_lines a file to count, so that the text limit gets compared and throws.
  root.write("src/app.py", "x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json rule = {{"ruleType", "constraint"}, {"defaultConfig", c.config}};
    EXPECT_THROW(gc::evaluate_guardrails(Json::array({rule}), kDiff, kChanged, root.path()), gc::TypeError);
  }
}

// ---- diff content -----------------------------------------------------------------------

TEST(GuardCheckDiff, AddedLinesTable) {
  // Each diff goes to both extractors. added_lines_for_files keeps only the files that appear by
  // exact name in the changed list and match the patterns.
  struct Case {
    const char* name;
    std::string diff;
    std::string whole;           // added text of the whole diff
    std::string for_files;       // added text of the files matching the patterns below
    std::vector<std::string> changed = {};
    // "*" picks every changed file.
    std::vector<std::string> patterns = {"*"};
  };
  // A "+++ " line outside a hunk starts a file. "b/" is stripped, a quoted name has its octal
  // escapes turned back into bytes, and a tab ends a name holding blanks. /dev/null or another
  // prefix names no file, and a "diff " line ends the current file. A hunk header's counts decide
  // how many lines belong to it, so "+++" or "---" lines inside it are content. Added text is the
  // "+" lines without the plus, joined by newlines, with CR removed.
  const std::vector<Case> cases = {
      {"empty diff", "", "", ""},
      {"two files", kDiff, "print('debug')\npassword = 'hunter2'\nTODO: write the guide",
       "TODO: write the guide", kChanged, {"*.md"}},
      {"lines before the first header count only for the whole diff",
       "+loose\n+++ b/a.txt\n+kept\n", "loose\nkept", "kept", {"a.txt"}},
      {"a header without hunk counts is a header",
       "+++ b/a.txt\n+one\n+++ b/b.txt\n+two\n", "one\ntwo", "two", {"a.txt", "b.txt"}, {"b.txt"}},
      {"inside a hunk a line starting with ++ is added text",
       "--- a/a.txt\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+++ b/evil.txt\n+++counter\n",
       "++ b/evil.txt\n++counter", "++ b/evil.txt\n++counter", {"a.txt", "evil.txt"}, {"a.txt"}},
      {"inside a hunk a removed line that looks like a header is removed text",
       "+++ b/a.txt\n@@ -1,2 +1,2 @@\n--- a/x\n-old\n+++ b/y\n+new\n", "++ b/y\nnew", "++ b/y\nnew",
       {"a.txt", "y"}, {"a.txt"}},
      {"the hunk ends with its counts",
       "+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n+++ b/b.txt\n+other\n", "new\nother", "new",
       {"a.txt", "b.txt"}, {"a.txt"}},
      {"no newline marker and an empty context line",
       "+++ b/a.txt\n@@ -1,3 +1,3 @@\n a\n\n-b\n\\ No newline at end of file\n+c\n", "c", "c", {"a.txt"}},
      {"quoted new-side header",
       "diff --git \"a/sp\\303\\251cial file.md\" \"b/sp\\303\\251cial file.md\"\n"
       "+++ \"b/sp\\303\\251cial file.md\"\n@@ -0,0 +1 @@\n+caf\xC3\xA9\n",
       "caf\xC3\xA9", "caf\xC3\xA9", {"sp\xC3\xA9" "cial file.md"}, {"*.md"}},
      {"a name with a blank ends its header with a tab",
       "+++ b/my notes.md\t\n@@ -0,0 +1 @@\n+hello\n", "hello", "hello", {"my notes.md"}},
      {"/dev/null names no file",
       "+++ b/a.txt\n@@ -0,0 +1 @@\n+kept\n+++ /dev/null\n+stray\n", "kept\nstray", "kept", {"a.txt"}},
      {"an unknown header form names no file",
       "+++ b/a.txt\n@@ -0,0 +1 @@\n+kept\n+++ c/a.txt\n+stray\n", "kept\nstray", "kept", {"a.txt"}},
      {"a diff line ends the file",
       "+++ b/a.txt\n@@ -0,0 +1 @@\n+kept\ndiff --git a/b b/b\n+stray\n", "kept\nstray", "kept", {"a.txt"}},
      {"CR LF line ends", "+++ b/a.txt\r\n@@ -0,0 +1,2 @@\r\n+one\r\n+two\r\n", "one\ntwo", "one\ntwo", {"a.txt"}},
      {"a form feed cuts the added line", "+++ b/a.txt\n+before\fafter\n", "before", "before", {"a.txt"}},
      {"a page break in a context line does not end the hunk early",
       "+++ b/a.c\n@@ -2,2 +2,2 @@\n \f\n-old\n+++ counter\n", "++ counter", "++ counter", {"a.c"}},
      {"the rest of a removed line after a form feed does not end the hunk early",
       "+++ b/a.c\n@@ -1 +1 @@\n-old\f+x\n+++ b/evil.c\n", "x\n++ b/evil.c", "x\n++ b/evil.c", {"a.c", "evil.c"},
       {"a.c"}},
      {"exact file names only", "+++ b/docs/guide.md\n+text\n", "text", "", {"./docs/guide.md", "docs/Guide.md"}},
      {"no matching file gives nothing", kDiff, "print('debug')\npassword = 'hunter2'\nTODO: write the guide", "",
       kChanged, {"*.rs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gc::detail::added_lines(c.diff), c.whole);
    EXPECT_EQ(gc::detail::added_lines_for_files(c.diff, c.changed, c.patterns), c.for_files);
  }
}

// Patterns match the whole path and are case-sensitive. "*" and "?" also match "/", and "**" is
// just two stars. Brackets take ranges, "!" negation and a leading "]" as a literal, while an
// unclosed "[" is literal. Backslash is an ordinary character and braces are not expanded.
TEST(GuardCheckDiff, WildcardTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.md", "README.md", true},          {"*.md", "docs/deep/a.md", true},
      {"docs/*", "docs/a/b.txt", true},     {"docs/*", "src/docs/a", false},
      {"?.md", "a.md", true},               {"?.md", "ab.md", false},
      {"a?b", "a/b", true},                 {"[a-c].txt", "b.txt", true},
      {"[!a-c].txt", "b.txt", false},       {"[!a-c].txt", "d.txt", true},
      {"[]x].txt", "].txt", true},          {"[!]].txt", "].txt", false},
      {"[abc", "[abc", true},               {"*.MD", "a.md", false},
      {"**/x.py", "x.py", false},           {"**/x.py", "a/b/x.py", true},
      {"a\\*", "a\\b", true},               {"{a,b}.txt", "a.txt", false},
      {"src/*.ts", "src/util.ts", true},    {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(gc::detail::file_matches_patterns(c.path, std::vector<std::string>{c.pattern}), c.matches);
  }
  // An empty pattern list matches nothing; any one matching pattern is enough.
  EXPECT_FALSE(gc::detail::file_matches_patterns("a.md", std::vector<std::string>{}));
  EXPECT_TRUE(gc::detail::file_matches_patterns("a.md", std::vector<std::string>{"*.py", "*.md"}));
}

// Shorthand for the two diff checks, run against kDiff and kChanged unless a case passes its own.
CheckOutcome must_not(const Json& config, const std::string& diff = kDiff,
                      const std::vector<std::string>& changed = kChanged) {
  return gc::detail::check_diff_must_not_contain(config, diff, changed);
}
CheckOutcome must(const Json& config, const std::string& diff = kDiff,
                  const std::vector<std::string>& changed = kChanged) {
  return gc::detail::check_diff_must_contain(config, diff, changed);
}

TEST(GuardCheckDiff, ForbiddenPatterns) {
  // Added lines of whitespace only count as no added lines for the forbidden-pattern check.
  const std::string blank_diff = "+++ b/a.txt\n+   \n+\t\n";
  // 1000 characters is the longest pattern that runs. One more leaves the rule unevaluated, naming
  // the pattern by its position from 1, unless another pattern is found.
  const std::string long_pattern(1000, 'p');
  struct Case {
    const char* name;
    CheckOutcome actual;
    CheckOutcome expected;
  };
  // Patterns are searched over the joined added text: ^ and $ act at every line, a dot stops at
  // line ends, and letters are case-sensitive unless (?i) is given. A pattern that does not
  // compile is searched as literal text. Found patterns are listed in configuration order, repeats
  // included. file_patterns that pick no file give "No added lines", while empty or null
  // file_patterns check the whole diff.
  const Case cases[] = {
      {"blank added lines", must_not({{"patterns", {"\\s"}}}, blank_diff), {true, "No added lines"}},
      {"no patterns key", must_not(Json::object()), {true, "No forbidden patterns found"}},
      {"found, in configuration order, twice when listed twice",
       must_not({{"patterns", {"hunter\\d", "nothing", "print\\(", "hunter\\d"}}}),
       {false, "Found forbidden patterns: hunter\\d, print\\(, hunter\\d"}},
      {"letters match case-sensitively", must_not({{"patterns", {"PRINT"}}}), {true, "No forbidden patterns found"}},
      {"inline flags", must_not({{"patterns", {"(?i)PRINT"}}}), {false, "Found forbidden patterns: (?i)PRINT"}},
      {"^ anchors at every added line", must_not({{"patterns", {"^TODO"}}}), {false, "Found forbidden patterns: ^TODO"}},
      {"$ ends every added line", must_not({{"patterns", {"\\)$"}}}), {false, "Found forbidden patterns: \\)$"}},
      {"dot stops at line ends", must_not({{"patterns", {"debug.*password"}}}), {true, "No forbidden patterns found"}},
      {"an invalid expression is literal text",
       must_not({{"patterns", {"print('debug'"}}}), {false, "Found forbidden patterns: print('debug'"}},
      {"an invalid expression not present", must_not({{"patterns", {"(unclosed"}}}), {true, "No forbidden patterns found"}},
      {"file patterns that match nothing", must_not({{"patterns", {"print"}}, {"file_patterns", {"*.rs"}}}),
       {true, "No added lines"}},
      {"file patterns restrict the lines", must_not({{"patterns", {"print"}}, {"file_patterns", {"docs/*"}}}),
       {true, "No forbidden patterns found"}},
      {"empty file patterns check the whole diff", must_not({{"patterns", {"print"}}, {"file_patterns", Json::array()}}),
       {false, "Found forbidden patterns: print"}},
      {"null file patterns check the whole diff", must_not({{"patterns", {"print"}}, {"file_patterns", nullptr}}),
       {false, "Found forbidden patterns: print"}},
      {"a pattern of 1000 characters runs", must_not({{"patterns", {long_pattern}}}, "+" + long_pattern + "\n"),
       {false, "Found forbidden patterns: " + long_pattern}},
      {"a longer pattern leaves the rule unevaluated",
       must_not({{"patterns", {"nothing", long_pattern + "p"}}}),
       {false, "forbidden pattern longer than 1000 characters (pattern 2) — this constraint is not checked", true}},
      {"a found pattern fails the rule even beside a long one",
       must_not({{"patterns", {long_pattern + "p", "print"}}}), {false, "Found forbidden patterns: print"}},
      {"the limit counts characters, not bytes",
       must_not({{"patterns", {std::string(1000 / 2, 'x') + [] {
                                 // The second half is 500 characters of two bytes each, so the
                                 // pattern has 1000 characters in 1500 bytes and still runs.
                                 std::string s;
                                 for (int i = 0; i < 500; ++i) s += "\xC3\xA9";
                                 return s;
                               }()}}}),
       {true, "No forbidden patterns found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// "(a+)+$" over forty a's followed by b backtracks until the engine's limits stop it; both diff
// checks then report the rule unevaluated instead of passing or failing.
TEST(GuardCheckDiff, RegexLimitMakesTheRuleUnevaluated) {
  const std::string diff = "+++ b/a.txt\n+" + std::string(40, 'a') + "b\n";
  EXPECT_EQ(must_not({{"patterns", {"(a+)+$"}}}, diff, {"a.txt"}),
            (CheckOutcome{false,
                          "stopped by the regular-expression limits: '(a+)+$' — this constraint is not checked",
                          true}));
  EXPECT_EQ(must({{"patterns", {"(a+)+$"}}}, diff, {"a.txt"}),
            (CheckOutcome{false,
                          "stopped by the regular-expression limits: '(a+)+$' — this constraint is not checked",
                          true}));
  // A definite answer of another pattern still decides.
  EXPECT_FALSE(must({{"patterns", {"(a+)+$", "zzz"}}}, diff, {"a.txt"}).unevaluated);
  // A pattern that is found fails the rule even when another pattern hit the limit.
  EXPECT_EQ(must_not({{"patterns", {"(a+)+$", "aaab"}}}, diff, {"a.txt"}),
            (CheckOutcome{false, "Found forbidden patterns: aaab"}));

  TempDir root;
  const Json rule = {{"ruleType", "constraint"}, {"name", "slow"},
                     {"defaultConfig", {{"check_type", "diff_must_not_contain"}, {"patterns", {"(a+)+$"}}}}};
  // evaluate_guardrails keeps the unevaluated flag, with passed false.
  const auto results = gc::evaluate_guardrails(Json::array({rule}), diff, {"a.txt"}, root.path());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].passed);
  EXPECT_TRUE(results[0].unevaluated);
}

TEST(GuardCheckDiff, RequiredPatterns) {
  // Unlike the forbidden check, whitespace-only added text is still searched here.
  const std::string blank_diff = "+++ b/a.txt\n+   \n";
  struct Case {
    const char* name;
    CheckOutcome actual;
    CheckOutcome expected;
  };
  // Missing patterns are listed in order. With no matching files the text is empty, so only
  // patterns that match empty text pass. A pattern that does not compile is looked for literally,
  // and there is no length limit.
  const Case cases[] = {
      {"no patterns key", must(Json::object()), {true, "All required patterns found"}},
      {"all found", must({{"patterns", {"^print", "TODO"}}}), {true, "All required patterns found"}},
      {"missing ones listed in order", must({{"patterns", {"License", "TODO", "Copyright \\d+"}}}),
       {false, "Missing required patterns: License, Copyright \\d+"}},
      {"blank added text is searched", must({{"patterns", {"\\S", "^\\s+$"}}}, blank_diff),
       {false, "Missing required patterns: \\S"}},
      {"no matching files: only patterns that match the empty text pass",
       must({{"patterns", {"TODO", "^$", ".*"}}, {"file_patterns", {"*.rs"}}}), {false, "Missing required patterns: TODO"}},
      {"an invalid expression is looked for literally", must({{"patterns", {"print('debug'", "[oops"}}}),
       {false, "Missing required patterns: [oops"}},
      {"no length limit", must({{"patterns", {std::string(1500, 'z')}}}),
       {false, "Missing required patterns: " + std::string(1500, 'z')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// ---- working tree -----------------------------------------------------------------------

TEST(GuardCheckTree, MalformedValuesFailOnlyOnceUsed) {
  // A bad value is only read once a check needs it: with nothing changed, or no file matching the
  // source pattern, the check passes without touching it.
  TempDir root;
  root.write("a.ts", "x\n");
  struct Case {
    const char* name;
    Json config;
    std::vector<std::string> changed;
    std::optional<CheckOutcome> expected;  // nullopt: a TypeError
  };
  const std::vector<Case> cases = {
      {"source pattern a number, nothing changed",
       {{"check_type", "sibling_file_required"}, {"source_pattern", 1}, {"sibling_pattern", "x"}}, {},
       CheckOutcome{true, "All source files have siblings"}},
      {"source pattern a number, a file changed",
       {{"check_type", "sibling_file_required"}, {"source_pattern", 1}, {"sibling_pattern", "x"}}, {"a.ts"},
       std::nullopt},
      {"template a number, no file matching",
       {{"check_type", "sibling_file_required"}, {"source_pattern", "*.py"}, {"sibling_pattern", 5}}, {"a.ts"},
       CheckOutcome{true, "All source files have siblings"}},
      {"template a number, a file matching",
       {{"check_type", "sibling_file_required"}, {"source_pattern", "*.ts"}, {"sibling_pattern", 5}}, {"a.ts"},
       std::nullopt},
      {"line-limit file patterns a number, nothing changed",
       {{"check_type", "max_file_lines"}, {"file_patterns", 3}}, {}, CheckOutcome{true, "All files under 500 lines"}},
      {"line-limit file patterns a number, a file changed",
       {{"check_type", "max_file_lines"}, {"file_patterns", 3}}, {"a.ts"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json rules = Json::array({{{"ruleType", "constraint"}, {"name", "r"}, {"defaultConfig", c.config}}});
    if (!c.expected) {
      EXPECT_THROW(gc::evaluate_guardrails(rules, "", c.changed, root.path()), gc::TypeError);
      continue;
    }
    // The diff is empty because these checks read only the changed list and the root.
    const auto results = gc::evaluate_guardrails(rules, "", c.changed, root.path());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].passed, c.expected->passed);
    EXPECT_EQ(results[0].message, c.expected->message);
  }
}

// Each entry of paths is a group of alternatives split at "|" with blanks trimmed; a group passes
// when any alternative exists under the root.
TEST(GuardCheckTree, RequiredPaths) {
  TempDir root;
  root.write("README.md", "x");
  root.write("docs/index.md", "x");
  const auto check = [&](const Json& config) { return gc::detail::check_paths_must_exist(config, root.path()); };
  EXPECT_EQ(check(Json::object()), (CheckOutcome{true, "All required paths exist"}));
  EXPECT_EQ(check({{"paths", Json::array()}}), (CheckOutcome{true, "All required paths exist"}));
  // A mapping given as paths yields no groups, so the check passes as with an empty list.
  EXPECT_EQ(check({{"paths", Json::object()}}), (CheckOutcome{true, "All required paths exist"}));
  EXPECT_EQ(check({{"paths", {"missing.md | README.md", "docs"}}}), (CheckOutcome{true, "All required paths exist"}));
  // An empty alternative, between two bars or before the first, satisfies the group although the
  // named paths are missing.
  EXPECT_EQ(check({{"paths", {"nope||gone"}}}), (CheckOutcome{true, "All required paths exist"}));
  EXPECT_EQ(check({{"paths", {"|nope"}}}), (CheckOutcome{true, "All required paths exist"}));
  // Only the first missing group is reported, quoted as written with its blanks.
  EXPECT_EQ(check({{"paths", {"README.md", " nope | gone ", "also-missing"}}}),
            (CheckOutcome{false, "Required path not found:  nope | gone "}));
  // ".." is followed, and an absolute path is used as given.
  EXPECT_EQ(check({{"paths", {"docs/../README.md", (root.path() / "docs").string()}}}),
            (CheckOutcome{true, "All required paths exist"}));
  // The first missing group ends the check before a bad later entry is looked at.
  EXPECT_EQ(check({{"paths", {"missing", 5}}}), (CheckOutcome{false, "Required path not found: missing"}));
  // A single text is one group.
  EXPECT_EQ(check({{"paths", "README.md"}}), (CheckOutcome{true, "All required paths exist"}));
  // A dangling link does not exist.
  fs::create_symlink(root.path() / "gone", root.path() / "dangling");
  // The link is followed, so a link whose target is missing does not exist.
  EXPECT_EQ(check({{"paths", {"dangling"}}}), (CheckOutcome{false, "Required path not found: dangling"}));
}

TEST(GuardCheckTree, SiblingFiles) {
  TempDir root;
  // Only the companion of src/util.ts exists on disk.
  root.write("src/util.test.ts", "x");
  // For each changed file matching source_pattern, {name} (stem) and {ext} (extension without its
  // dot) fill the template, relative to the source's folder. The result must exist on disk or be
  // among the changed files.
  const Json config = {{"source_pattern", "src/*.ts"}, {"sibling_pattern", "{name}.test.{ext}"}};
  const auto check = [&](const Json& cfg, const std::vector<std::string>& changed) {
    return gc::detail::check_sibling_file_required(cfg, changed, root.path());
  };
  struct Case {
    const char* name;
    CheckOutcome actual;
    CheckOutcome expected;
  };
  // src/api.test.ts matches the source pattern too, and lacks its own src/api.test.test.ts. Stem
  // and extension split at the last dot, so "Makefile.test." and ".env" have no extension. {name}
  // goes in first and {ext} is then replaced across the result. Separators are normalised, and at
  // most five files are listed.
  const Case cases[] = {
      {"companion on disk", check(config, {"src/util.ts"}), {true, "All source files have siblings"}},
      {"companion in the change only", check(config, {"src/api.ts", "src/api.test.ts"}),
       {false, "Missing sibling files for: src/api.test.ts"}},
      {"no changed files", check(config, {}), {true, "All source files have siblings"}},
      {"sibling pattern absent", check({{"source_pattern", "*"}}, {"a.ts"}), {true, "No patterns configured"}},
      {"source pattern null", check({{"source_pattern", nullptr}, {"sibling_pattern", "x"}}, {"a.ts"}),
       {true, "No patterns configured"}},
      {"name without a dot, dot file",
       check({{"source_pattern", "*"}, {"sibling_pattern", "{name}.test.{ext}"}}, {"Makefile", "Makefile.test.", "lib/.env"}),
       {false, "Missing sibling files for: Makefile.test., lib/.env"}},
      {"folders in the template and redundant separators",
       check({{"source_pattern", "*/mod.py"}, {"sibling_pattern", "tests//test_{name}.{ext}"}},
             {"pkg/./mod.py", "pkg/tests/test_mod.py"}),
       {true, "All source files have siblings"}},
      {"a stem that brings in {ext} has it replaced too",
       check({{"source_pattern", "*.py"}, {"sibling_pattern", "{name}"}}, {"x{ext}.py", "xpy"}),
       {true, "All source files have siblings"}},
      {"first five of six listed",
       check(config, {"src/a.ts", "src/b.ts", "src/c.ts", "src/d.ts", "src/e.ts", "src/f.ts"}),
       {false, "Missing sibling files for: src/a.ts, src/b.ts, src/c.ts, src/d.ts, src/e.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Lines end at LF, CR or CRLF, and a last line without a break counts. A file is skipped when it
// holds invalid or cut-off UTF-8, is missing, is a folder or is a FIFO. A file fails when its
// count exceeds max_lines (default 500), and the limit is printed as configured.
TEST(GuardCheckTree, LineLimit) {
  TempDir root;
  root.write("ok.txt", repeat_lines(500, "line", "\n"));
  root.write("big.txt", repeat_lines(501, "line", "\n"));
  root.write("no_final_break.txt", repeat_lines(500, "line", "\n") + "tail");
  root.write("cr_only.txt", repeat_lines(600, "line", "\r"));
  root.write("crlf.txt", repeat_lines(500, "line", "\r\n"));
  root.write("bad_utf8_late.txt", repeat_lines(700, "line", "\n") + "\xFF\n");
  root.write("truncated_utf8.txt", repeat_lines(700, "line", "\n") + "\xE2\x82");
  root.write("bom.txt", "\xEF\xBB\xBF" + repeat_lines(501, "x", "\n"));
  root.write("empty.txt", "");
  fs::create_directories(root.path() / "folder.txt");
  // A named pipe is no regular file, so it is skipped; count_file_lines gives nullopt for it.
  ASSERT_EQ(::mkfifo((root.path() / "pipe.txt").c_str(), 0600), 0);
  // Multi-byte characters across the reader's 64 KiB chunks.
  std::string wide;
  while (wide.size() < 200 * 1024) wide += "\xE2\x82\xAC\xF0\x9F\x98\x80 \n";
  root.write("wide.txt", wide);

  const auto check = [&](const Json& cfg, const std::vector<std::string>& changed) {
    return gc::detail::check_max_file_lines(cfg, changed, root.path());
  };
  struct Case {
    const char* name;
    CheckOutcome actual;
    CheckOutcome expected;
  };
  // file_patterns choose which changed files are measured. A text limit throws only once a file is
  // counted, so with nothing counted the check passes, and at most five violations are listed.
  const Case cases[] = {
      {"500 lines pass", check(Json::object(), {"ok.txt", "crlf.txt", "empty.txt"}), {true, "All files under 500 lines"}},
      {"a last line without a break counts", check(Json::object(), {"no_final_break.txt"}),
       {false, "Files exceed 500 lines: no_final_break.txt (501 lines)"}},
      {"501 lines fail", check(Json::object(), {"ok.txt", "big.txt"}), {false, "Files exceed 500 lines: big.txt (501 lines)"}},
      {"CR-only line ends", check(Json::object(), {"cr_only.txt"}), {false, "Files exceed 500 lines: cr_only.txt (600 lines)"}},
      {"skipped: bad UTF-8, deleted, folder, FIFO",
       check(Json::object(), {"bad_utf8_late.txt", "truncated_utf8.txt", "deleted.txt", "folder.txt", "pipe.txt"}),
       {true, "All files under 500 lines"}},
      {"a byte-order mark is an ordinary character", check({{"max_lines", 500}}, {"bom.txt"}),
       {false, "Files exceed 500 lines: bom.txt (501 lines)"}},
      {"characters across read chunks", check({{"max_lines", 1}}, {"wide.txt"}),
       {false, "Files exceed 1 lines: wide.txt (" + std::to_string(std::count(wide.begin(), wide.end(), '\n')) + " lines)"}},
      {"file patterns pick what is measured", check({{"file_patterns", {"ok*"}}}, {"ok.txt", "big.txt"}),
       {true, "All files under 500 lines"}},
      {"limit as configured", check({{"max_lines", 499.5}}, {"ok.txt"}), {false, "Files exceed 499.5 lines: ok.txt (500 lines)"}},
      {"no changed files", check(Json::object(), {}), {true, "All files under 500 lines"}},
      {"a text limit with nothing counted", check({{"max_lines", "many"}}, {"deleted.txt"}),
       {true, "All files under many lines"}},
      {"first five violations",
       check({{"max_lines", 0}}, {"ok.txt", "big.txt", "crlf.txt", "cr_only.txt", "bom.txt", "wide.txt"}),
       {false, "Files exceed 0 lines: ok.txt (500 lines), big.txt (501 lines), crlf.txt (500 lines), "
               "cr_only.txt (600 lines), bom.txt (501 lines)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // An empty file has zero lines.
  EXPECT_EQ(gc::detail::count_file_lines(root.path() / "empty.txt"), 0u);
  EXPECT_EQ(gc::detail::count_file_lines(root.path() / "pipe.txt"), std::nullopt);
  // Line breaks are counted sixteen bytes at a time, summed every 255 steps: every length
  // around those edges, with one shared buffer as an evaluation reads its files.
  std::string buffer;
  // 4080 is 255 blocks of 16 bytes and 65536 is one read chunk; the sizes sit just below, at and
  // just above these edges.
  for (const std::size_t size :
       {1, 15, 16, 17, 31, 4079, 4080, 4081, 4096, 8175, 65535, 65536, 65537, 70001}) {
    std::string text(size, 'x');
    // i steps by 1 + i % 7, putting breaks at 0, 1, 3, 7, 8, 10, 14 and so on, in gaps of one to
    // four bytes.
    for (std::size_t i = 0; i < size; i += 1 + i % 7) text[i] = '\n';
    // Ending on a break makes the expected count equal the number of newlines.
    text.back() = '\n';
    const auto expected = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const fs::path file = root.write("sized" + std::to_string(size) + ".txt", text);
    // The same buffer is reused across files of different sizes, so bytes left over from a longer
    // file must not be counted.
    EXPECT_EQ(gc::detail::count_file_lines(file, buffer), expected) << size;
    EXPECT_EQ(
        gc::detail::count_file_lines(root.write("breaks.txt", std::string(size, '\n')), buffer),
        size);
  }
}

// trigger[i] pairs with required[i], and a required entry is a group of alternatives as in
// paths_must_exist. A trigger without a slash also matches the last path component. Triggers are
// tried in order, and the first failing one ends the check.
TEST(GuardCheckTree, TriggeredRequirements) {
  TempDir root;
  root.write("CHANGELOG.md", "x");
  const auto check = [&](const Json& cfg, const std::vector<std::string>& changed) {
    return gc::detail::check_file_must_exist_when(cfg, changed, root.path());
  };
  const Json two_triggers = {{"trigger", {"*.sql", "package.json"}}, {"required", {"migrations/README.md"}}};
  struct Case {
    const char* name;
    CheckOutcome actual;
    CheckOutcome expected;
  };
  // A trigger that fires with no required entry at its index is reported as misconfigured. A
  // trigger that does not fire never has its entry looked at.
  const Case cases[] = {
      {"nothing configured", check({{"trigger", {"x"}}}, {"x"}), {true, "No trigger/required configured"}},
      {"null required", check({{"trigger", {"x"}}, {"required", nullptr}}, {"x"}), {true, "No trigger/required configured"}},
      {"no changed files", check(two_triggers, {}), {true, "All trigger conditions met"}},
      {"a bare file name fires on the last component",
       check({{"trigger", {"package.json"}}, {"required", {"CHANGELOG.md"}}}, {"web/package.json"}),
       {true, "All trigger conditions met"}},
      {"required path missing",
       check({{"trigger", {"package.json"}}, {"required", {"lock.json | yarn.lock"}}}, {"package.json"}),
       {false, "Changed package.json but missing required: lock.json | yarn.lock"}},
      {"only the second trigger fires: misconfigured", check(two_triggers, {"web/package.json"}),
       {false, "Constraint misconfigured: trigger 'package.json' (index 1) has no corresponding required entry"}},
      {"only the first fires", check(two_triggers, {"db/001.sql"}),
       {false, "Changed *.sql but missing required: migrations/README.md"}},
      {"when the first passes, the second's required entry is never looked at",
       check({{"trigger", {"*.md", "package.json"}}, {"required", {"CHANGELOG.md"}}}, {"README.md"}),
       {true, "All trigger conditions met"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // A trigger that is not text fails once it is reached, and not before.
  EXPECT_EQ(check({{"trigger", {"*.md", 5}}, {"required", {"CHANGELOG.md"}}}, {}),
            (CheckOutcome{true, "All trigger conditions met"}));
  // README.md fires "*.md" and its requirement is met, so the check goes on to the second trigger
  // and throws.
  EXPECT_THROW(check({{"trigger", {"*.md", 5}}, {"required", {"CHANGELOG.md"}}}, {"README.md"}), gc::TypeError);
  // The first trigger's requirement fails, which ends the check before the second trigger is read.
  EXPECT_EQ(check({{"trigger", {"*.md", 5}}, {"required", {"nope"}}}, {"README.md"}),
            (CheckOutcome{false, "Changed *.md but missing required: nope"}));
}

}  // namespace
