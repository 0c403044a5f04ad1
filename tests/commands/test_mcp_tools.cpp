// Every MCP tool's structured answer carries what its text says: Claude Code and Codex CLI give
// their models only the structure, Gemini CLI and OpenCode the text. Each word of a text that is
// not the tools' own wording must be a word of the structure: of a text, a key or a number in
// it, or the length of a list.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/mcp_tool_fixture.hpp"
#include "support/cache_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::Sandbox;

// The words the tools themselves say around what they answer.
const std::set<std::string>& tool_wording() {
  // The set is built once, on the first call, and every later call returns that same set. Entries
  // are lowercase because add_words lowercases each word it keeps. "s" is an entry because an
  // apostrophe splits a word: "memories'" gives "memories" and "s".
  static const std::set<std::string> words = {
      "again",   "apply",      "belong",   "cached", "call",    "change",   "context", "credited",
      "current", "elements",   "enforced", "exact",  "fact",    "file",     "files",   "filters",
      "for",     "found",      "from",     "full",   "given",   "impact",   "in",      "is",
      "its",     "matching",   "memory",   "no",     "not",     "of",       "one",     "project",
      "read",    "repository", "s",        "shares", "showing", "so",       "state",   "that",
      "the",     "these",      "they",     "this",   "to",      "together", "touched", "touches",
      "unknown", "velmor",     "what",     "with",   "words",   "your"};
  return words;
}

void add_words(std::string_view text, std::set<std::string>& into) {
  std::string word;
  for (const char c : text) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127. In the default C
    // locale, such bytes (for example the parts of an em dash) count as separators.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    // The word is moved into the set, and clear() then puts it back into a known empty state
    // before the next run of letters starts.
    if (!word.empty()) into.insert(std::move(word));
    word.clear();
  }
  // This adds the last word when the text ends on a letter or digit, since no separator followed
  // it to flush it.
  if (!word.empty()) into.insert(word);
}

// Collects every word the structured answer can show a model. Strings give their words, and
// numbers give their dumped form, so 42 gives "42" and 1.5 gives "1" and "5". Arrays add their
// length, so a text saying "2 memories" matches a two-element list. Objects add both their keys
// and their values. Booleans and null add nothing, so a text word like "true" counts as missing.
void structure_words(const Json& value, std::set<std::string>& into) {
  if (value.is_string()) {
    add_words(value.get_ref<const std::string&>(), into);
  } else if (value.is_number()) {
    add_words(value.dump(), into);
  } else if (value.is_array()) {
    into.insert(std::to_string(value.size()));
    for (const Json& item : value) structure_words(item, into);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      add_words(key, into);
      structure_words(member, into);
    }
  }
}

constexpr const char* kGuardedRules =
    "constraints:\n"
    "  no-force: {name: No force push, enforcement: block, commandPattern: "
    "'git\\s+push\\s+.*--force', description: Never force-push shared branches}\n"
    "  no-todo:\n"
    "    description: Leave no TODO-zebra markers\n"
    "    defaultSeverity: error\n"
    "    appliesAt: [pre_commit, session_start]\n"
    "    checkCondition: '{\"check_type\": \"diff_must_not_contain\", \"patterns\": "
    "[\"TODO-zebra\"]}'\n";

// Each case runs one tool once in a fresh sandbox.
struct ToolCase {
  const char* name;
  // When this is nullptr, the case runs on the common fixture alone (see the check before it is
  // called).
  std::function<void(const Sandbox&)> set_up;  // after the common fixture
  const char* tool;
  Json arguments;
  // Each needle is matched case-sensitively, as a substring, in both the text and the dumped
  // structure.
  std::vector<std::string> needles;  // data the case is about: in the text and the structure
};

// A repository with the project map, state and rules cached, set up for Claude Code.
void cached_repository(const Sandbox& box) {
  // Ignoring .velmor/ makes git ignore the cache files written after the commit.
  box.write(".gitignore", ".velmor/\n");
  box.write("src/api/server.ts", "export {}\n");
  // Committing src/api/server.ts makes it tracked, so cases that later rewrite or stage it create
  // a change git can see.
  box.git({"add", "-A"});
  box.git({"commit", "-qm", "init"});
  box.write(".velmor/.platform/config.yaml", "agents: [claude-code]\n");
  box.write(".velmor/.platform/zozidazez.yaml", velmor::testing::kMap);
  box.write(".velmor/.platform/velmorstate.yaml", velmor::testing::kState);
  // The guarded constraints go after the shared rules text, in the same file.
  box.write(".velmor/.platform/ruzizorezed.yaml",
            std::string(velmor::testing::kRules) + kGuardedRules);
}

// Adds a local memory tagged zebra through the in-process CLI. Its name becomes its key, so "Zebra
// logs" is found as "zebra-logs". A failing ASSERT_EQ returns only from this helper, not from the
// case that called it.
void remember(const Sandbox& box, const std::string& name, const std::string& content,
              const std::string& description) {
  const velmor::testing::RunResult r =
      velmor::testing::call(box, {"memory", "add", content, "-n", name, "--description",
                                  description, "-t", "zebra", "--local"});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(McpTools, TheStructureCarriesEverythingTheTextSays) {
  const auto no_map = [](const Sandbox& box) {
    fs::remove(box.repo() / ".velmor/.platform/zozidazez.yaml");
  };
  const auto no_rules = [](const Sandbox& box) {
    fs::remove(box.repo() / ".velmor/.platform/ruzizorezed.yaml");
  };
  // This points config.yaml at docs/rules.md and gives that file one rule line, which the
  // local-rules needles look for.
  const auto local_rules = [](const Sandbox& box) {
    box.write(".velmor/.platform/config.yaml", "local_rules_path: docs/rules.md\n");
    box.write("docs/rules.md", "# Rules\n\n- Quokka handlers validate input.\n");
  };
  const ToolCase cases[] = {
      {"context of a file",
       nullptr,
       "get_context",
       {{"files", Json::array({"src/api/server.ts"})}},
       {"Api Server", "Uses JWT tokens"}},
      {"context of a task",
       nullptr,
       "get_context",
       {{"task", "make the public REST API serve faster"}},
       {"Api Server", "Serves the public REST API"}},
      {"context with local rules",
       local_rules,
       "get_context",
       {{"files", Json::array({"src/api/server.ts"})}},
       {"Quokka handlers validate input."}},
      {"context without a map: rules and memories",
       [&](const Sandbox& box) {
         // [&] captures the local lambdas by reference. They live until the test ends, which is
         // after every case has run.
         no_map(box);
         local_rules(box);
         remember(box, "Zebra logs", "Rotate the zebra logs nightly.", "How logs rotate");
       },
       "get_context",
       {{"task", "tidy the README"}},
       {"zebra-logs", "How logs rotate", "Quokka handlers validate input."}},
      {"context without a map or rules",
       [&](const Sandbox& box) {
         no_map(box);
         no_rules(box);
       },
       "get_context",
       {{"files", Json::array({"src/api/server.ts"})}},
       {"local_rules_path"}},
      {"impact of files",
       nullptr,
       "get_impact",
       {{"files", Json::array({"src/api/server.ts"})}},
       {"Api Server", "All handlers validate input"}},
      {"impact of the uncommitted change",
       [](const Sandbox& box) { box.write("src/api/server.ts", "export const a = 1;\n"); },
       "get_impact",
       Json::object(),
       {"src/api/server.ts"}},
      {"rules at session start with local rules",
       local_rules,
       "get_rules",
       {{"phase", "session_start"}},
       {"Leave no TODO-zebra markers", "Quokka handlers"}},
      {"rules before a commit with a guardrail failing",
       [](const Sandbox& box) {
         box.write("src/api/server.ts", "// TODO-zebra\n");
         box.git({"add", "src/api/server.ts"});
       },
       "get_rules",
       {{"phase", "pre_commit"}},
       {"FAILED", "no-todo"}},
      {"rules enforced on a command",
       nullptr,
       "get_rules",
       {{"command", "git push --force origin main"}},
       {"Never force-push shared branches"}},
      {"no rules of any kind",
       no_rules,
       "get_rules",
       {{"phase", "session_start"}},
       {"local_rules_path"}},
      {"the memories' index",
       [](const Sandbox& box) {
         // Two memories make the index list more than one key, and each description shows up in
         // it.
         remember(box, "Zebra logs", "Rotate the zebra logs nightly.", "How logs rotate");
         remember(box, "Okapi errors", "Errors carry an okapi code.", "Error shape");
       },
       "get_memories",
       Json::object(),
       {"zebra-logs", "okapi-errors", "Error shape"}},
      {"one memory in full",
       [](const Sandbox& box) {
         // The case asks for key "zebra-log", which is only part of the stored key "zebra-logs".
         // It expects the full body back anyway.
         remember(box, "Zebra logs", "Rotate the zebra logs nightly.", "How logs rotate");
       },
       "get_memories",
       {{"key", "zebra-log"}},
       {"Rotate the zebra logs nightly."}},
      {"no memory by that key", nullptr, "get_memories", {{"key", "style"}}, {"style"}},
      {"loop status without a change",
       nullptr,
       "get_loop_status",
       Json::object(),
       {"no active change"}},
      {"loop status of the change in flight",
       [](const Sandbox& box) {
         // loop start has to run first, so that the ledger mark has a change in flight to record
         // against. ASSERT_EQ leaves only this lambda.
         for (const std::vector<std::string>& args :
              {std::vector<std::string>{"loop", "start", "feat-zebra"},
               {"ledger", "mark", "tests-run", "--evidence", "cmd=make test", "--evidence",
                "exit=0"}}) {
           const velmor::testing::RunResult r = velmor::testing::call(box, args);
           ASSERT_EQ(r.status, 0) << r.out << r.err;
         }
       },
       "get_loop_status",
       Json::object(),
       {"feat-zebra", "tests-run"}},
  };
  // Each iteration builds a new Sandbox and destroys it when the iteration ends, so no case sees
  // files from another case.
  for (const ToolCase& c : cases) {
    // SCOPED_TRACE prefixes every failure below with the case name.
    SCOPED_TRACE(c.name);
    const Sandbox box;
    cached_repository(box);
    if (c.set_up) c.set_up(box);
    const velmor::mcp_server::protocol::ToolResult result =
        velmor::testing::call_tool(box, c.tool, c.arguments);
    ASSERT_FALSE(result.is_error) << result.text;
    ASSERT_TRUE(result.structured.is_object()) << result.text;
    std::set<std::string> said;
    structure_words(result.structured, said);
    std::set<std::string> text_words;
    add_words(result.text, text_words);
    std::vector<std::string> missing;
    // A text word passes if the structure holds it or if it is one of the tools' own words. For
    // example, "Api Server" in the text needs "api" and "server" somewhere in the structure.
    for (const std::string& word : text_words) {
      if (said.count(word) == 0 && tool_wording().count(word) == 0) missing.push_back(word);
    }
    // The missing words print as a JSON array, followed by both forms of the answer, so the gap
    // can be compared directly.
    EXPECT_TRUE(missing.empty()) << "not in the structure: " << Json(missing).dump() << "\n"
                                 << result.text << "\n"
                                 << result.structured.dump(2);
    for (const std::string& needle : c.needles) {
      EXPECT_NE(result.text.find(needle), std::string::npos) << needle << "\n" << result.text;
      // The needle is searched for in the compact dump, where strings are JSON-escaped. A needle
      // holding a quote or a newline would therefore not match.
      EXPECT_NE(result.structured.dump().find(needle), std::string::npos)
          << needle << "\n"
          << result.structured.dump(2);
    }
  }
}

// The guidance set-up writes for the agents names every tool the server offers.
TEST(McpTools, TheGuidanceNamesEveryTool) {
  const velmor::testing::TempDir repo;
  // This writes the guidance files for the claude-code agent only, into an empty temporary
  // directory.
  velmor::hooks::agent_guidance::seed_agents(repo.path(), {"claude-code"});
  const std::string guidance = repo.read("CLAUDE.md");
  // This builds the same tool box the server offers, with default arguments, so the test checks
  // the live list of tools.
  const auto tools = velmor::commands::mcp_tools::make_tool_box({});
  for (const velmor::mcp_server::protocol::Tool& tool : tools->tools())
    EXPECT_NE(guidance.find("`" + tool.name + "`"), std::string::npos) << tool.name;
}

}  // namespace
