// The matching of rules' command patterns, and the reading of command patterns from a cache's
// text that lets the enforcement row skip the parse.

#include "velmor/services/rules/rules_patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "services/rules_fixture.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/yaml.hpp"

namespace velmor::services::rules {
namespace {

using base::Json;
using Patterns = std::optional<std::vector<std::string>>;

TEST(RulesPatterns, EnforcedRulesNeedAnEnforcementAndAMatchingPattern) {
  // Parsed by the fixture's yaml helper. force and snake are enforced, snake through the
  // command_pattern spelling. advisory has no enforcement and blank only spaces, so neither is
  // picked though both match any git command. broken does not compile, and runaway is a nested
  // quantifier run against 40 a's and a b.
  const Json cache = yaml(R"(
constraints:
  force: {enforcement: block, commandPattern: 'git\s+push\s+.*--force'}
  snake: {enforcement: warn, command_pattern: '^rm\s+-rf'}
  advisory: {commandPattern: 'git'}
  blank: {enforcement: '  ', commandPattern: 'git'}
  broken: {enforcement: block, commandPattern: '(unclosed'}
  runaway: {enforcement: block, commandPattern: '(a+)+$'}
)");
  const std::vector<RuleRef> picked = picked_rules(cache);
  // Only force is named: advisory's and blank's "git" would match this command too, so they must
  // not have been picked.
  EXPECT_EQ(names(rules_for_command(picked, "git push origin --force")),
            std::vector<std::string>{"force"});
  EXPECT_EQ(names(rules_for_command(picked, "rm -rf build")), std::vector<std::string>{"snake"});
  // The nested quantifier cannot match a string ending in b; the call must return with nothing
  // matched.
  EXPECT_EQ(names(rules_for_command(picked, std::string(40, 'a') + "b")),
            std::vector<std::string>{});
  EXPECT_EQ(names(rules_for_command(picked, "ls")), std::vector<std::string>{});
}

// Patterns whose literal words a command lacks are not compiled; the answer must be the one a
// compiled pattern gives, whatever the pattern's form.
TEST(RulesPatterns, PatternsSkippedForMissingWordsAnswerAsCompiledOnes) {
  // Each pattern is tried alone against every command. x? matches the empty string and so every
  // command; (?i) and \x41 change what literal letters match; alternation, possessive and lazy
  // quantifiers, {n} repeats and escaped dots give other shapes a word prefilter must not misread.
  const char* patterns[] = {
      "git\\s+push\\s+.*--force-7\\b",
      "git\\s+push\\s+.*--force",
      "colou?r",
      "ab*c",
      "ab+c",
      "ab+?c",
      "a.c",
      "^rm\\s+-rf",
      "x$",
      "\\.env",
      "a\\+b",
      "npm (test|run)",
      "[gG]it",
      "(?i)GIT",
      "\\x41",
      "a{2}",
      "é",
      "b*+c",
      "x?",
      "a\\-b",
      "\\.\\.x",
      "ab\\.c+d",
      "--x+y",
      "git\\s|npm",
      "git\\s+push(x)?",
      "gi\\st{2}",
      "zz\\s+(?i)PUSH",
      "ab\\s[xy]|cd",
  };
  const char* commands[] = {"git push --force origin main",
                            "git push --force-7 x",
                            "color",
                            "colour",
                            "ac",
                            "abbbc",
                            "a-c",
                            "rm -rf /",
                            "box",
                            "cat .env",
                            "a+b",
                            "npm test",
                            "Git",
                            "GIT x",
                            "A",
                            "aa",
                            "café",
                            "c",
                            "",
                            "a-b",
                            "..x",
                            "ab.ccd",
                            "--xxy",
                            "npm test",
                            "git pushx",
                            "gi tt",
                            "zz push",
                            "cd"};
  // The reference answers come from the regex interpreter, with the JIT turned off.
  base::RegexOptions options;
  options.jit = false;
  for (const char* pattern : patterns) {
    // A fresh cache holding one enforced rule per pattern, so the count of matched rules is 0 or
    // 1.
    Json cache = Json::object();
    cache["constraints"]["r"] = Json{{"enforcement", "block"}, {"commandPattern", pattern}};
    const std::vector<RuleRef> picked = picked_rules(cache);
    const base::Regex regex(pattern, options);
    ASSERT_TRUE(regex.ok()) << pattern;
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(pattern) + " on " + command);
      // Whatever is skipped, the count must match what the compiled pattern says about the
      // command.
      EXPECT_EQ(rules_for_command(picked, command).size(),
                regex.search(command).matched() ? 1u : 0u);
    }
  }
}

// One matcher reads many patterns, each going on from where an earlier one that begins alike
// left off: the answers must still be those of the compiled patterns, whatever came before.
TEST(RulesPatterns, PatternsThatBeginAlikeAnswerAsCompiledOnes) {
  // Many patterns share the beginning git\s+push\s+, ab\., a or npm\s+test and part after it, so
  // each is read after others that began alike; alternation, escapes and lazy or possessive
  // quantifiers follow the shared part.
  const std::vector<std::string> patterns = {
      "git\\s+push\\s+.*--force-7\\b",
      "git\\s+push\\s+.*--force-1\\b",
      "git\\s+push\\s+.*--force",
      "git\\s+push",
      "git\\s*push",
      "git\\s+pushx",
      "git\\s+pull",
      "git",
      "git\\s+push\\s+(x)?--force",
      "git\\s+push\\s+.*|--force",
      "git\\s+push\\s+.*--forc\\e",
      "git\\s+push\\s+.+--force",
      "git\\s+push\\s+.*?--force",
      "git\\s+push\\s+.*+--force",
      "ab\\.c+d",
      "ab\\.c+e",
      "ab\\.c*d",
      "ab\\.",
      "a+b",
      "a+?b",
      "a++b",
      "a+|b",
      "a\\|b",
      "a\\|c",
      "ab.x",
      "ab|zz",
      "npm\\s+test",
      "npm\\s+test\\s+--\\s+--watch=false",
      "npm\\s+test\\s+--\\s+--watch=true",
  };
  const char* commands[] = {"git push --force origin main",
                            "git push --force-7 x",
                            "git push origin --force",
                            "gitpush",
                            "git pushx",
                            "git pull",
                            "ab.ccd",
                            "ab.d",
                            "aab",
                            "b",
                            "a|b",
                            "ab",
                            "npm test -- --watch=false",
                            ""};
  base::RegexOptions options;
  options.jit = false;
  // In the order given, and in the opposite one: each pattern follows others than before.
  for (const bool reversed : {false, true}) {
    // Reversing the order renames the rules by their new positions, so each name follows other
    // patterns than in the first run.
    std::vector<std::string> order = patterns;
    if (reversed) std::reverse(order.begin(), order.end());
    Json cache = Json::object();
    for (std::size_t i = 0; i < order.size(); ++i) {
      cache["constraints"]["r" + std::to_string(i)] =
          Json{{"enforcement", "block"}, {"commandPattern", order[i]}};
    }
    const std::vector<RuleRef> picked = picked_rules(cache);
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(command) + (reversed ? " (reversed)" : ""));
      std::vector<std::string> expected;
      // The expected list compiles each pattern in cache order and names the rules that match, in
      // that same order.
      for (std::size_t i = 0; i < order.size(); ++i) {
        const base::Regex regex(order[i], options);
        ASSERT_TRUE(regex.ok()) << order[i];
        if (regex.search(command).matched()) expected.push_back("r" + std::to_string(i));
      }
      // Both which rules match and the order they are named in must agree with the compiled
      // patterns.
      EXPECT_EQ(names(rules_for_command(picked, command)), expected);
    }
  }
}

// Returns the patterns in the order they appear, an empty list when a rules file has none, or
// nullopt when the text alone cannot settle a value.
TEST(RulesPatterns, CommandPatternsFromTheTextOrNoneWhenItCannotTell) {
  const struct {
    const char* text;
    // An empty vector means no patterns for sure; nullopt means undecided.
    Patterns expected;
  } cases[] = {
      {"constraints:\n  a:\n    description: x\n", std::vector<std::string>{}},
      {"constraints:\n  a:\n    commandPattern: 'git\\s+push'  # why\n    enforcement: block\n",
       std::vector<std::string>{"git\\s+push"}},
      {"constraints:\n  a:\n    command_pattern: it''s\n  b:\n    \"commandPattern\": \"rm -rf\"\n",
       std::vector<std::string>{"it''s", "rm -rf"}},
      {"constraints:\n  a:\n    commandPattern: 'it''s'\n", std::vector<std::string>{"it's"}},
      {"guardrails:\n  - commandPattern: npm test # comment\n",
       std::vector<std::string>{"npm test"}},
      {"constraints:\r\n  a:\r\n    commandPattern: 'git\\s+push'\r\n  b:\r\n"
       "    \"command_pattern\" : rm\r\n",
       std::vector<std::string>{"git\\s+push", "rm"}},
      {"constraints:\r  a:\r    commandPattern: git\r\r    enforcement: block",
       std::vector<std::string>{"git"}},
      {"# commandPattern: x\nconstraints:\n  a:\n    commandPattern: git  \n  # commandPattern: "
       "y\n",
       std::nullopt},
      // Forms the text alone does not settle.
      {"constraints:\n  a:\n    commandPattern: \"a\\\\b\"\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: |\n      git\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: git\n      push\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern:\n      git\n", std::nullopt},
      {"constraints: {a: {commandPattern: git}}\n", std::nullopt},
      {"constraints:\n  a:\n    description: see commandPattern: x\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: *shared\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: 'open\n      more'\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern:\tgit\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: caf\u00e9\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern:git\n", std::nullopt},
      {"constraints:\n  a:\n    'commandPattern\": git\n", std::nullopt},
      {"constraints:\n  a:\n    -commandPattern: git\n", std::nullopt},
      {"constraints:\n  a:\n    xcommandPattern: git\n", std::nullopt},
      {"constraints:\n  a:\n    command_patterns: git\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: 'a''''b'\n", std::vector<std::string>{"a''b"}},
      {"guardrails:\n  - command_pattern: '''x'''\n", std::vector<std::string>{"'x'"}},
      {"constraints:\n  a:\n    commandPattern: git", std::vector<std::string>{"git"}},
      {"constraints:\n  a:\n    commandPattern: git\n    # note\n      more\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: git\n  \t \n      more\n", std::nullopt},
      {"constraints:\n  a:\n    commandPattern: g\x7fit\n", std::nullopt},
      {"constraints:\n  a:\n  \u00e9 commandPattern: git\n", std::nullopt},
  };
  // The cases cover plain values, where '' stays as written (it''s), and single-quoted values,
  // where '' becomes one quote ('a''''b' gives a''b). They also cover trailing comments, CR LF and
  // lone CR line ends, a last line without a newline, and a key written at any indent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The key word inside a comment makes the text undecided, as the third-to-last case before the
    // undecided forms shows.
    EXPECT_EQ(command_patterns_in(c.text), c.expected);
    // Whatever the text shows must be what the YAML holds.
    if (c.expected && !c.expected->empty()) {
      const Json cache = yaml(c.text);
      // Gathers patterns from the parsed YAML under both category names, from a list of rules or
      // from a mapping of slugs, for both key spellings.
      std::vector<std::string> parsed;
      for (const char* category : {"constraints", "guardrails"}) {
        if (!cache.contains(category)) continue;
        for (const Json& rule :
             cache[category].is_array() ? cache[category] : Json(Json::array())) {
          for (const char* key : {"commandPattern", "command_pattern"}) {
            if (rule.contains(key)) parsed.push_back(rule[key].get<std::string>());
          }
        }
        if (cache[category].is_object()) {
          for (const auto& [slug, rule] : cache[category].items()) {
            for (const char* key : {"commandPattern", "command_pattern"}) {
              if (rule.contains(key)) parsed.push_back(rule[key].get<std::string>());
            }
          }
        }
      }
      // The quick reading must give the same values as the parse, in the same order.
      EXPECT_EQ(parsed, *c.expected);
    }
  }
}

// The keys are found wherever they fall in the text; words that only look like them are not
// keys, and do not stop the text from telling.
TEST(RulesPatterns, CommandPatternKeysFoundAtEveryOffset) {
  // Padding from 0 to 79 characters shifts every later byte, so each key lands at many offsets.
  for (std::size_t pad = 0; pad < 80; ++pad) {
    SCOPED_TRACE(pad);
    // Near spellings: a missing letter, a hyphen, other capitals, a split word. None is a key, and
    // none may make the text undecided.
    const std::string near_misses =
        "# " + std::string(pad, 'c') + " commandPatter command-pattern Command_Pattern c      P\n";
    EXPECT_EQ(command_patterns_in(near_misses + "constraints:\n  a:\n    commandPattern: 'cP_'\n"
                                                "  b:\n    command_pattern: b\n"),
              (std::vector<std::string>{"cP_", "b"}));
    // The exact key inside a comment does make the text undecided, at every offset.
    EXPECT_EQ(command_patterns_in(near_misses + "# " + std::string(pad, ' ') + "commandPattern\n"),
              std::nullopt);
    // Leading blank lines and a key outside any category, with no final newline, still give its
    // value.
    EXPECT_EQ(command_patterns_in(std::string(pad, '\n') + "commandPattern: x"),
              std::vector<std::string>{"x"});
  }
}

TEST(RulesPatterns, RulesHoldingPatternsAgreeWithTheWholeParse) {
  // Five pattern values in all: one under principles, one for force, two for rm, one for push-any.
  // Trailing spaces after a slug, a blank line and a comment inside a rule are mixed in.
  const std::string cache = R"(principles:
  force-too:
    commandPattern: 'git push'
constraints:
  force:
    description: Never force-push.
    enforcement: block
    commandPattern: 'git\s+push\s+.*--force'

  rm:   
    enforcement: warn
    # a comment inside the rule
    command_pattern: '^rm\s+-rf'
    commandPattern: '^rm\s'
guardrails:
  push-any:
    status: accepted
    enforcement: warn
    commandPattern: git push
    appliesAt:
      - pre_push
process:
  p1:
    required_milestones: [tests-run]
)";
  const Json whole = yaml(cache);
  std::string crlf;
  // The same cache with every LF turned into CR LF; both texts must give the same answers.
  for (const char c : cache) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string command : {"git push --force", "rm -rf x", "ls", "git push"}) {
    for (const std::string& text : {cache, crlf}) {
      SCOPED_TRACE(command + (text == crlf ? " (CR LF)" : ""));
      const std::vector<RuleRef> expected = rules_for_command(picked_rules(whole), command);
      int asked = 0;
      const std::optional<Json> partial =
          rules_holding_patterns(text, [&](const std::string& pattern) {
            ++asked;
            return base::Regex(pattern).search(command).matched();
          });
      ASSERT_TRUE(partial);
      // Five calls: the callback is asked once for each pattern value, whatever the command.
      EXPECT_EQ(asked, 5);
      const std::vector<RuleRef> got = rules_for_command(picked_rules(*partial), command);
      ASSERT_EQ(names(got), names(expected));
      // Each picked rule's JSON must equal the whole parse's, so a rule is kept with all its
      // fields, description and appliesAt included.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*got[i].rule, *expected[i].rule);
    }
  }
  // Nothing wanted: nothing parsed, an empty cache.
  EXPECT_EQ(rules_holding_patterns(cache, [](const std::string&) { return false; }),
            Json::object());

  // Shapes the text does not settle: the whole parse decides.
  for (const char* text : {
           "constraints:\n  - name: a\n    commandPattern: git\n",
           "constraints:\n  a:\n    check:\n      commandPattern: git\n",
           "constraints: &c\n  a:\n    commandPattern: git\n",
           "constraints:\n  'a':\n    commandPattern: git\n",
           "constraints:\n  a:\n    <<: *base\n    commandPattern: git\n",
           "constraints:\n  -a:\n    commandPattern: git\n",
           "constraints:\n  a b:\n    commandPattern: git\n",
           "constraints:\n  a: # note\n    commandPattern: git\n",
           "constraints:\n  é:\n    commandPattern: git\n",
       }) {
    SCOPED_TRACE(text);
    // Slugs in a list, nested keys, anchors and merge keys, quoted or odd slugs, and comments
    // after a slug give nullopt even when every pattern is wanted, leaving the decision to the
    // whole parse.
    EXPECT_EQ(rules_holding_patterns(text, [](const std::string&) { return true; }), std::nullopt);
  }
}

}  // namespace
}  // namespace velmor::services::rules
