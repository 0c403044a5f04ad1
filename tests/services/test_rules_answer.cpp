// The repository's own rule documents on every road to an agent: the session-start and
// pre-commit rows, the enforcement row beside a rule it enforces, and the MCP server's
// get_rules and get_context (with the project map and without it), under the same caps.

#include "velmor/services/rules/rules_answer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/cache_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/mcp_tool_fixture.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::Sandbox;

// A cache holding one blocking constraint whose pattern matches "git push --force origin main",
// the command in the enforcement road's payload. Each case of the caps test writes it, so that row
// has a rule to answer beside and every road has a cache; the no-rules test leaves it unwritten.
constexpr const char* kForcePushRule =
    "constraints:\n"
    "  no-force: {name: No force push, enforcement: block, commandPattern: "
    "'git\\s+push\\s+.*--force', description: Never force-push}\n";

// Builds the JSON a hook reads on stdin. Only when a command is given does it add a Bash tool call
// carrying that command, so the session-start payload names just the session and the event.
std::string hook_payload(const std::string& event, const std::string& command = "") {
  Json out = Json::object({{"session_id", "s-1"}, {"hook_event_name", event}});
  if (!command.empty()) {
    out["tool_name"] = "Bash";
    out["tool_input"] = Json::object({{"command", command}});
  }
  return out.dump();
}

// What an agent reads of a hook row's answer; "" when the row answers nothing.
std::string row_text(const Sandbox& box, const std::vector<std::string>& args,
                     const std::string& input) {
  // The row must exit 0 whether or not it answers, and its stderr is printed if it does not.
  const velmor::testing::RunResult r = velmor::testing::call(box, args, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // No output means the row stays silent; mapping that to "" lets times_in count zero parts in it.
  if (r.out.empty()) return "";
  return Json::parse(r.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

// One way an agent is given rules. When there are no rules of any kind, a road with advises set
// must carry the advice exactly once and any other road none; text runs the road in a sandbox and
// returns what the agent reads.
struct RulesRoad {
  const char* name;
  bool advises;  // says how to give agents rules when there are none
  std::function<std::string(const Sandbox&)> text;
};

// Built on first call as a function-local static, so both tests walk the same seven roads in the
// same order.
const std::vector<RulesRoad>& roads() {
  static const std::vector<RulesRoad> all = {
      {"session-start row", true,
       [](const Sandbox& box) {
         return row_text(box,
                         {"rules", "context", "--phase", "session_start", "--event", "SessionStart",
                          "--agent", "claude-code"},
                         hook_payload("SessionStart"));
       }},
      {"pre-commit row", false,
       [](const Sandbox& box) {
         return row_text(box,
                         {"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
                         hook_payload("PreToolUse", "git commit -m 'Fix a typo'"));
       }},
      {"enforcement row beside an enforced rule", false,
       [](const Sandbox& box) {
         // No --phase here, only the event: the rules row that checks a command, which answers
         // beside the force-push rule when the cache holds it.
         return row_text(box,
                         {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                         hook_payload("PreToolUse", "git push --force origin main"));
       }},
      {"get_rules at session start", true,
       [](const Sandbox& box) {
         // The MCP tools are called in-process through the support harness, and only the text of
         // their answer is compared.
         return velmor::testing::call_tool(box, "get_rules", {{"phase", "session_start"}}).text;
       }},
      {"get_rules before a commit", true,
       [](const Sandbox& box) {
         return velmor::testing::call_tool(box, "get_rules", {{"phase", "pre_commit"}}).text;
       }},
      {"get_context with the map", false,
       [](const Sandbox& box) {
         return velmor::testing::call_tool(box, "get_context",
                                           {{"files", Json::array({"src/api/server.ts"})}})
             .text;
       }},
      {"get_context without a map", true,
       [](const Sandbox& box) {
         // The map file is moved outside .velmor/.platform for this one call and put back
         // afterwards, so later roads and cases find it again.
         const fs::path map = box.repo() / ".velmor/.platform/zozidazez.yaml";
         fs::rename(map, box.repo() / "map.yaml");
         const std::string text =
             velmor::testing::call_tool(box, "get_context", {{"task", "tidy the README"}}).text;
         fs::rename(box.repo() / "map.yaml", map);
         return text;
       }},
  };
  return all;
}

// Counts occurrences, overlapping ones included, because each search resumes one byte past the
// last hit: "aaa" holds "aa" twice.
std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LocalRulesRoads : public ::testing::Test {
 protected:
  // Only src/api/server.ts is committed, the file get_context asks about; the map and state files
  // are written afterwards and stay outside that commit.
  void SetUp() override {
    box_.write("src/api/server.ts", "export {}\n");
    box_.git({"add", "-A"});
    box_.git({"commit", "-qm", "init"});
    box_.write(".velmor/.platform/zozidazez.yaml", velmor::testing::kMap);
    box_.write(".velmor/.platform/velmorstate.yaml", velmor::testing::kState);
  }
  // Rewrites the configuration on each call with claude-code as the only agent and extra appended.
  // The cache file is written only when rules_cache is set and is never removed here; each test
  // starts from a fresh fixture.
  void configure(const std::string& extra, bool rules_cache) const {
    box_.write(".velmor/.platform/config.yaml", "agents: [claude-code]\n" + extra);
    if (rules_cache) box_.write(".velmor/.platform/ruzizorezed.yaml", kForcePushRule);
  }

  Sandbox box_;
};

TEST_F(LocalRulesRoads, EveryRoadGivesTheDocumentsUnderTheCaps) {
  // Repeats a 37-byte line until the text reaches 10u << 20 = 10,485,760 bytes, far past the 4800
  // characters an answer carries.
  std::string huge;
  while (huge.size() < 10u << 20) huge += "Keep every handler small and tested.\n";
  // secret.md here is the target of the link the third case plants; no road may ever show its
  // contents.
  const velmor::testing::TempDir outside;
  outside.write("secret.md", "outside the repository\n");
  struct Case {
    const char* name;
    const char* path;  // local_rules_path
    std::function<void(const Sandbox&)> documents;
    // The first part carries the "Local rules from" header, so the many repeated lines of the
    // large document still match it only once.
    std::vector<std::string> given;  // in every road's text, each once
  };
  const Case cases[] = {
      {"a rules document",
       "docs/rules.md",
       [](const Sandbox& box) {
         box.write("docs/rules.md", "# Rules\n\n- Handlers validate request input before use.\n");
       },
       {"Local rules from docs/rules.md:\n# Rules\n\n- Handlers validate request input before "
        "use."}},
      {"a document of 10 MB",
       "docs/rules.md",
       [&](const Sandbox& box) { box.write("docs/rules.md", huge); },
       {"Local rules from docs/rules.md:\nKeep every handler small and tested.\n",
        "\u2026 cut: an answer carries up to 15 rule documents and 4800 characters of them; read "
        "the rest of docs/rules.md in the repository."}},
      {"a folder with a binary file and a link out of the repository",
       "docs/rules",
       [&](const Sandbox& box) {
         box.write("docs/rules/a.md", "Never force-push main.\n");
         box.write("docs/rules/logo.png", std::string("\x89PNG\0\0", 6));
         fs::create_symlink(outside.path() / "secret.md", box.repo() / "docs/rules/leak.md");
       },
       {"Local rules from docs/rules/a.md:\nNever force-push main.",
        "Local rules skipped: docs/rules/leak.md (leads out of the repository), "
        "docs/rules/logo.png (not text)."}},
  };
  // Removing docs first keeps files from an earlier case out of the folder case and the other way
  // round.
  for (const Case& c : cases) {
    fs::remove_all(box_.repo() / "docs");
    c.documents(box_);
    configure(std::string("local_rules_path: ") + c.path + "\n", true);
    for (const RulesRoad& road : roads()) {
      SCOPED_TRACE(std::string(c.name) + ", " + road.name);
      const std::string text = road.text(box_);
      // Exactly once: a road that repeated the documents, or left them out, fails here.
      for (const std::string& part : c.given) EXPECT_EQ(times_in(text, part), 1u) << text;
      EXPECT_EQ(text.find("outside the repository\n"), std::string::npos) << text;
      // The configuration key is how the documents are found; no road's answer may name it.
      EXPECT_EQ(text.find("local_rules_path"), std::string::npos) << text;
    }
  }
}

// Without documents and without a cache, the roads an agent starts from say how to give it
// rules; the rows around each command stay silent.
TEST_F(LocalRulesRoads, WithoutRulesOfAnyKindTheAgentIsToldHowToGiveSome) {
  // No local_rules_path and no cache file: no rules of any kind.
  configure("", false);
  const std::string advice(velmor::services::rules_answer::no_rules_advice());
  for (const RulesRoad& road : roads()) {
    SCOPED_TRACE(road.name);
    const std::string text = road.text(box_);
    // The advice appears once on the roads an agent starts from and never on the rows that run
    // around each command.
    EXPECT_EQ(times_in(text, advice), road.advises ? 1u : 0u) << text;
  }
}

}  // namespace
