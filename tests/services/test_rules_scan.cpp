// The session-start rules read from a cache's text: wherever the scan answers, it answers as
// picking over the whole parsed cache does; wherever it cannot be sure, it declines.

#include "velmor/services/rules/rules_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/services/rules/rules_picking.hpp"

namespace velmor::services::rules_scan {
namespace {

using base::Json;
// Rules a session-start answer names; the scan builds these and counts the rest.
constexpr std::size_t kShown = 15;

// What a rule's line shows: its name, and its severity, description and title where text.
struct Shown {
  // Each text is empty where the rule lacks the key or holds a non-string, so two answers differ
  // only in what a line would print.
  std::string name, severity, description, title;
  bool operator==(const Shown&) const = default;
};

// Agreement between the scan and the whole parse is judged on this: the shown rules in order, and
// the count of rules beyond them.
struct Answer {
  std::vector<Shown> shown;
  // Rules past kShown, plus any that the scan counted without building.
  std::size_t more = 0;
  bool operator==(const Answer&) const = default;
};

// A missing member, or one holding a list, mapping, number or null, reads as the empty string, as
// in the names-and-texts case.
std::string text_of(const Json& rule, const char* key) {
  const Json* value = base::find_member(rule, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

// An absent cache yields an empty answer and returns before unbuilt is added, so more stays zero
// there.
Answer answer_of(const std::optional<Json>& cache, std::size_t unbuilt) {
  Answer answer;
  if (!cache) return answer;
  // Runs the production picking and phase filter, so both sides of each comparison are judged by
  // the same rules rather than by the scan's own reading.
  const std::vector<rules::RuleRef> rules =
      rules::rules_for_phase(rules::picked_rules(*cache), "session_start");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Reaching index kShown stops the loop and counts what remains; with 20 matching rules, shown
    // holds 15 and more becomes 5.
    if (i == kShown) {
      answer.more = rules.size() - i;
      break;
    }
    // rule points into *cache, which lives through the whole loop.
    const Json& rule = *rules[i].rule;
    answer.shown.push_back({rules[i].name, text_of(rule, "defaultSeverity"),
                            text_of(rule, "description"), text_of(rule, "title")});
  }
  // For the scan, unbuilt counts rules it tallied without putting them in its cache; for the whole
  // parse it is zero, so both totals cover every matching rule.
  answer.more += unbuilt;
  return answer;
}

// The answer over the whole cache, as the reader without the scan gives it.
Answer whole(const std::string& text) {
  // Loads the full text with the YAML loader and answers over its top-level mapping with nothing
  // unbuilt, giving the reference that every settled scan must equal.
  return answer_of(base::load_yaml_trimmed(text, 2, phase_fields()).mapping(), 0);
}

// Indents the slug two spaces under its category; fields must bring their own four-space
// indentation and trailing newlines, as kPlain does. For example, rule("a", kPlain) gives "  a:\n"
// followed by kPlain's lines.
std::string rule(const std::string& slug, const std::string& fields) {
  return "  " + slug + ":\n" + fields;
}

// An active rule applying at pre_commit and session_start, whose quoted regex and JSON-in-text
// values put backslashes, braces and double quotes into the common form that the scan must still
// settle.
const std::string kPlain =
    "    description: Keeps the layers apart.\n    defaultSeverity: warning\n"
    "    status: active\n    appliesAt: [pre_commit, session_start]\n    enforcement: warn\n"
    "    commandPattern: 'git\\s+push\\s+.*--force\\b'\n"
    "    checkCondition: '{\"check_type\": \"diff_must_not_contain\"}'\n";

// Each case pairs a text with whether the scan must settle it; the loop checks the decision and,
// when the scan settles, its answer.
TEST(RulesScan, AnswersAsTheWholeParseOrDeclines) {
  const struct {
    const char* what;
    std::string text;
    // True where the scan must answer; false where it must return nothing and leave the text to
    // the full reader.
    bool settled;
  } cases[] = {
      // Forms the scan settles.
      {"the common form", "constraints:\n" + rule("a", kPlain) + rule("b", kPlain), true},
      {"empty", "", true},
      {"comments only", "# nothing yet\n\n", true},
      {"no rules", "constraints:\nguardrails:   # none\n", true},
      {"block lists",
       "constraints:\n  a:\n    appliesAt:\n    - session_start\n    title: A\n  b:\n"
       "    appliesAt:\n      - pre_push\n      - 'session_start'\n    name: \"Bee\"\n",
       true},
      {"snake case and its precedence",
       "constraints:\n  a:\n    applies_at: [session_start]\n  b:\n    appliesAt:\n"
       "    applies_at: [session_start]\n  c:\n    appliesAt: [pre_push]\n"
       "    applies_at: [session_start]\n",
       true},
      {"statuses and types",
       "constraints:\n  a:\n    status: accepted\n    appliesAt: [session_start]\n  b:\n"
       "    status: 'active'\n    ruleType: guardrail\n    appliesAt: [session_start]\n  c:\n"
       "    status: draft\n    appliesAt: [session_start]\n  d:\n    status:\n"
       "    appliesAt: [session_start]\n  e:\n    ruleType: principle\n"
       "    appliesAt: [session_start]\n  f:\n    status: active#x\n    appliesAt: "
       "[session_start]\n"
       "  g:\n    ruleType: [constraint]\n    appliesAt: [session_start]\n",
       true},
      {"names and texts",
       "constraints:\n  a.b_c-1:\n    appliesAt: [session_start]\n    description: [not, text]\n"
       "    title: 'It''s a title'\n  b:\n    name:\n    appliesAt: [session_start]\n"
       "    description: \"quoted # text\"  # and a comment\n  c:\n    name: 'named c'\n"
       "    defaultSeverity: {}\n    appliesAt: [session_start]\n",
       true},
      {"comments and blank lines",
       "# rules\nconstraints:   # all\n\n  # first\n  a:   # a\n      # odd indent\n"
       "    appliesAt: [ session_start ]   # list\n\n    description: A   # text\n",
       true},
      {"rules without fields", "constraints:\n  a:\n  b:\n    appliesAt: [session_start]\n", true},
      {"other members parse alone",
       "version: 3\nprocess:\n  p1:\n    required_milestones: [tests-run]\n    note: |\n      two\n"
       "      lines\nconstraints:\n" +
           rule("a", kPlain) + "principles:\n  p: {appliesAt: [session_start]}\n",
       true},
      {"guardrails first",
       "guardrails:\n" + rule("g", kPlain) + "constraints:\n" + rule("c", kPlain), true},
      {"text outside ASCII",
       "constraints:\n  a:\n    description: caf\u00e9 \u2014 \U0001F600\n    appliesAt: "
       "[session_start]\n",
       true},
      {"numbers and words",
       "constraints:\n  a:\n    priority: 3\n    weight: 0.5\n    appliesAt: [1, session_start]\n"
       "    enabled: yes\n",
       true},
      {"lines repeated from the rule before, and lines nearly so",
       "constraints:\n  a:\n    status: active\n    title: A\n    appliesAt: [session_start]\n"
       "  b:\n    status: active \n    titles: B\n    appliesAt: [session_start]\n"
       "  c:\n    status: active # still\n    title: 'A'\n    appliesAt: [session_start]  \n"
       "  d:\n    status: draft\n    title: A\n    appliesAt: [session_start]\n"
       "  e:\n    status: active\n    title: A\n    appliesAt: [pre_push]\n"
       "  f:\n    status: active\n    title: A\n    appliesAt: [session_start]",
       true},
      {"fields indented otherwise from rule to rule",
       "constraints:\n  a:\n    title: A\n    appliesAt: [session_start]\n  b:\n"
       "      title: A\n      appliesAt: [session_start]\n  c:\n"
       "            title: C\n            appliesAt: [session_start]\n  d:\n"
       "    title: A\n    appliesAt: [session_start]\n",
       true},
      {"plain texts with colons and comments",
       "constraints:\n  a:\n    description: see a:b\n    title: T # note\n"
       "    appliesAt: [session_start]\n  b:\n    description: see a:b\n    title: T # note\n"
       "    appliesAt: [session_start]\n",
       true},
      {"text outside ASCII late in long lines, repeated",
       "constraints:\n  a:\n    description: some words, then caf\u00e9 and more\n"
       "    appliesAt: [session_start]\n  b:\n"
       "    description: some words, then caf\u00e9 and more\n"
       "    appliesAt: [session_start]",
       true},
      // Forms left to the reader.
      {"a control character late in a long line",
       "constraints:\n  a:\n    description: a long line of text before the \x01 and after it\n"
       "    appliesAt: [session_start]\n",
       false},
      {"a repeated line continued below",
       "constraints:\n  a:\n    description: one\n    appliesAt: [session_start]\n  b:\n"
       "    description: one\n      two\n    appliesAt: [session_start]\n",
       false},
      {"a repeated key with a value over lines",
       "constraints:\n  a:\n    description: one\n    appliesAt: [session_start]\n  b:\n"
       "    description: \"one\n      two\"\n    appliesAt: [session_start]\n",
       false},
      {"an anchor", "constraints:\n  a: &x\n    appliesAt: [session_start]\n", false},
      {"an alias", "base: &b {appliesAt: [session_start]}\nconstraints:\n  a: *b\n", false},
      {"a merge", "constraints:\n  a:\n    <<: {appliesAt: [session_start]}\n", false},
      {"a tag", "constraints:\n  a:\n    status: !!str active\n    appliesAt: [session_start]\n",
       false},
      {"a flow mapping rule", "constraints:\n  a: {appliesAt: [session_start]}\n", false},
      {"a block scalar", "constraints:\n  a:\n    description: |\n      x\n", false},
      {"a plain text over lines",
       "constraints:\n  a:\n    description: one\n      two\n    appliesAt: [session_start]\n",
       false},
      {"an escape",
       "constraints:\n  a:\n    status: \"\\x61ctive\"\n    appliesAt: [session_start]\n", false},
      {"a tab", "constraints:\n  a:\n    appliesAt:\t[session_start]\n", false},
      {"carriage returns", "constraints:\r\n  a:\r\n    appliesAt: [session_start]\r\n", false},
      {"a duplicate rule",
       "constraints:\n  a:\n    appliesAt: [session_start]\n  a:\n    appliesAt: [pre_push]\n",
       false},
      {"a duplicate field",
       "constraints:\n  a:\n    appliesAt: [session_start]\n    appliesAt: [pre_push]\n", false},
      {"a duplicate category", "constraints:\n  a:\n    appliesAt: [session_start]\nconstraints:\n",
       false},
      {"a list of rules", "constraints:\n  - name: a\n    appliesAt: [session_start]\n", false},
      {"a document marker", "---\nconstraints:\n  a:\n    appliesAt: [session_start]\n", false},
      {"a second document", "constraints:\n  a:\n    appliesAt: [session_start]\n---\nx: 1\n",
       false},
      {"a byte order mark",
       "\xEF\xBB\xBF"
       "constraints:\n  a:\n    appliesAt: [session_start]\n",
       false},
      {"a next line", "constraints:\n  a:\n    title: a\u0085b\n    appliesAt: [session_start]\n",
       false},
      {"bad UTF-8", "constraints:\n  a:\n    title: \xC3(\n    appliesAt: [session_start]\n",
       false},
      {"a day that does not exist",
       "constraints:\n  a:\n    created: 2024-02-30\n    appliesAt: [session_start]\n", false},
      {"a key read as true", "constraints:\n  yes:\n    appliesAt: [session_start]\n", false},
      {"a number as name", "constraints:\n  a:\n    name: 42\n    appliesAt: [session_start]\n",
       false},
      {"an unclosed list", "constraints:\n  a:\n    appliesAt: [session_start\n", false},
      {"a broken member elsewhere",
       "process: [unclosed\nconstraints:\n  a:\n    appliesAt: [session_start]\n", false},
      {"an indentation out of step",
       "constraints:\n    a:\n      appliesAt: [session_start]\n  b:\n", false},
      {"a value on the rule's line", "constraints:\n  a: text\n", false},
      {"no space after a colon", "constraints:\n  a:\n    appliesAt:[session_start]\n", false},
      {"a quoted key", "constraints:\n  'a':\n    appliesAt: [session_start]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Asks for at most kShown built rules; the returned cache holds those, and more counts the
    // rest.
    const std::optional<PhaseRules> scanned = rules_at_phase(c.text, "session_start", kShown);
    // A settled form gets an answer; any form the scan cannot be sure of, such as anchors, tags,
    // duplicates, tabs or broken syntax elsewhere, gets nullopt.
    EXPECT_EQ(scanned.has_value(), c.settled);
    if (scanned) {
      // The scan's partial cache with its count must reproduce the whole parse's shown lines and
      // total, field for field.
      EXPECT_EQ(answer_of(scanned->cache, scanned->more), whole(c.text));
    }
  }
}

// Only the rules shown are built; the others are counted, across both categories and in the
// order picking gives.
TEST(RulesScan, BuildsTheFirstRulesAndCountsTheRest) {
  // Guardrails are written first so that the test shows the count follows picking order, not text
  // order.
  std::string text = "guardrails:\n";
  for (int i = 0; i < 10; ++i) text += rule("g" + std::to_string(i), kPlain);
  text += "constraints:\n";
  for (int i = 0; i < 30; ++i) {
    std::string fields = kPlain;
    // Replacing the first "active", which is the status, retires c0, c3 and so on through c27: ten
    // of thirty, leaving twenty counted constraints.
    if (i % 3 == 0) fields.replace(fields.find("active"), 6, "retired");
    text += rule("c" + std::to_string(i), fields);
  }
  // Uses the same limit as answer_of, so the rules the scan builds line up with the ones shown.
  const std::optional<PhaseRules> scanned = rules_at_phase(text, "session_start", kShown);
  ASSERT_TRUE(scanned);
  // Twenty constraints and ten guardrails apply at session_start; fifteen are shown, so fifteen
  // are counted.
  EXPECT_EQ(scanned->more, 20u + 10u - kShown);
  // A size of one means only the constraints category was built; every guardrail falls past kShown
  // and is only counted.
  EXPECT_EQ(scanned->cache.size(), 1u);  // fifteen of the twenty constraints come first
  // The total and the fifteen shown lines must still match the full parse of all forty rules.
  EXPECT_EQ(answer_of(scanned->cache, scanned->more), whole(text));
}

}  // namespace
}  // namespace velmor::services::rules_scan
