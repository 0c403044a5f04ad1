// `velmor mcp serve` run as agents run it: the built binary, one conversation on its standard
// input, each answer compared with what the protocol and the tools say it is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cache_fixture.hpp"
#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"

namespace {

using velmor::base::Json;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

// A blocking constraint added to the shared rules: its commandPattern, after C++ unescaping, reads
// `git\s+push\s+.*--force` inside a YAML single-quoted string, and it applies at pre_push. Both
// the "rules enforced on a command" step and the "a stateless call" step expect this rule back.
constexpr const char* kEnforced =
    "constraints:\n"
    "  no-force: {name: No force push, enforcement: block, commandPattern: "
    "'git\\s+push\\s+.*--force',\n"
    "             description: Never force-push shared branches, appliesAt: [pre_push]}\n";

// One line of the conversation. The name labels the step in SCOPED_TRACE and is what the loop
// below matches on to give a step its own check. The request is sent exactly as written, as one
// line of standard input.
struct Step {
  std::string name;
  std::string request;
  std::string answer;  // the whole answer; "" when the line is answered with nothing
};

// Builds a tools/call request by pasting strings together, so `arguments` must already be JSON
// object text and `tool` is not escaped. For example, call(3, "get_context", "{}") gives
// {"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_context","arguments":{}}}.
// The "request without id" step relies on this exact prefix when it cuts the id out.
std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}";
}

// The expected tool result: a single text item, then isError. structuredContent is added only when
// `structured` is non-empty, and it is parsed, so it must be valid JSON. The last test compares
// the dumped text byte for byte, so there the key order and spacing must match the server's own
// output too.
std::string text_result(int id, const std::string& text, bool error,
                        const std::string& structured = "") {
  Json result = Json::object();
  result["content"] = Json::array({Json::object({{"type", "text"}, {"text", text}})});
  if (!structured.empty()) result["structuredContent"] = Json::parse(structured);
  result["isError"] = error;
  return Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).dump();
}

// gtest builds a new fixture for each test, so every test starts from a fresh sandbox holding a
// one-commit repository and a filled cache.
class McpServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ignore rule is committed before the cache files are written, so the cache never shows up
    // as an uncommitted change. The "impact of a clean tree" step depends on that and expects "no
    // uncommitted changes".
    box_.write(".gitignore", ".velmor/\n");
    box_.write("src/api/server.ts", "export {}\n");
    box_.git({"add", "-A"});
    // This is the repository's only commit. The history step expects exactly one entry, with
    // subject "init".
    box_.git({"commit", "-qm", "init"});
    // The cached project map lives at this path. The second test deletes `.velmor` and then
    // expects this same path to be named in the "not found" message.
    box_.write(".velmor/.platform/zozidazez.yaml", velmor::testing::kMap);
    box_.write(".velmor/.platform/velmorstate.yaml", velmor::testing::kState);
    // The fixture's rules with the force-push constraint appended after them.
    box_.write(".velmor/.platform/ruzizorezed.yaml",
               std::string(velmor::testing::kRules) + kEnforced);
  }

  Sandbox box_;
};

// All the steps go to one server process as consecutive lines of standard input, and the answer
// lines are then matched to the steps in order.
TEST_F(McpServe, AnswersEachMessageAsTheProtocolSays) {
  // This text appears twice in the loop-status answer: after "velmor: " in the text, and as
  // `reason` in the structured content.
  const std::string no_change = "no active change \u2014 run `velmor loop start <slug>` first";
  // An empty `answer` means one of two things: the step gets no reply at all, or its reply depends
  // on the sandbox and is checked by hand in the loop below.
  const std::vector<Step> steps = {
      {"initialize",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       ""},  // checked apart below
      {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {"context of a file", call(1, "get_context", R"({"files":["./src/api/server.ts"]})"),
       text_result(1,
                   "velmor: context for 1 file (from the project map)\n"
                   "src/api/server.ts\n"
                   "  - Upper (Architecture.Upper)\n"
                   "  - Api Server (architecture.api-server)\n"
                   "      methods: a, b\n"
                   "      role: handler\n"
                   "      Serves the public REST API\n"
                   "      Uses JWT tokens\n"
                   "  - Auth (services.auth)\n"
                   "      store: redis\n"
                   "      ttl: 30\n"
                   "  Rules:\n"
                   "  - PRINCIPLE: Keep it small [a-first]\n"
                   "  - INVARIANT: All handlers validate input [validate]\n"
                   "\n"
                   "Impact of these files together:\n"
                   "Elements touched:\n"
                   "- Api Server (architecture.api-server): src/api/server.ts\n"
                   "- Auth (services.auth): src/api/server.ts\n"
                   "- Upper (Architecture.Upper): src/api/server.ts\n"
                   "Rules that apply:\n"
                   "- PRINCIPLE: Keep it small [a-first]\n"
                   "- INVARIANT: All handlers validate input [validate]",
                   false,
                   R"({"files":[{"file":"src/api/server.ts","tracked":true,"elements":[
                       {"dot_path":"Architecture.Upper","name":"Upper","facts":[],"map_entries":[]},
                       {"dot_path":"architecture.api-server","name":"Api Server","facts":["Serves the public REST API","Uses JWT tokens"],"map_entries":[{"methods":["a","b"],"role":"handler"}]},
                       {"dot_path":"services.auth","name":"Auth","facts":["store: redis","ttl: 30"],"map_entries":[]}],
                       "rules":[{"slug":"a-first","type":"principle","label":"Keep it small"},{"slug":"validate","type":"invariant","label":"All handlers validate input"}]}],
                     "named_in_task":[],
                     "impact":{"affected_elements":{"architecture.api-server":["src/api/server.ts"],"services.auth":["src/api/server.ts"],"Architecture.Upper":["src/api/server.ts"]},
                               "applicable_rules":{"a-first":{"slug":"a-first","type":"principle","label":"Keep it small"},"validate":{"slug":"validate","type":"invariant","label":"All handlers validate input"}},
                               "unmapped_files":[],"has_map":true},
                     "element_names":{"architecture.api-server":"Api Server","services.auth":"Auth","Architecture.Upper":"Upper"},
                     "relevant_facts":{}})")},
      {"a path outside the repository", call(2, "get_context", R"({"files":["../../etc/passwd"]})"),
       ""},
      {"nothing to look up", call(3, "get_context", "{}"),
       text_result(3,
                   "Give the files you are about to read or change (files), the task you are "
                   "starting (task), or both.",
                   true)},
      {"a task that names no file", call(4, "get_context", R"({"task":"tidy the README"})"),
       text_result(
           4,
           "velmor: the task names no file of this repository.\nNo fact of the project state "
           "shares its words.",
           false,
           R"({"files":[],"named_in_task":[],"impact":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false},"element_names":{},"relevant_facts":{}})")},
      {"impact of a clean tree", call(5, "get_impact", "{}"),
       text_result(
           5, "velmor: no uncommitted changes.", false,
           R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":true,"element_names":{},"scope":"uncommitted","files":[]})")},
      {"rules enforced on a command",
       call(6, "get_rules", R"({"command":"git push origin main --force"})"),
       text_result(
           6,
           "velmor: enforced rules for this command\n- No force push [block]: Never force-push "
           "shared branches",
           false,
           R"({"command":"git push origin main --force","rules":[{"name":"No force push","type":"constraint","enforcement":"block","description":"Never force-push shared branches"}]})")},
      {"rules at a phase with none", call(7, "get_rules", R"({"phase":"session_start"})"),
       text_result(7, "velmor: project rules for this session\nNo rule applies at session_start.",
                   false, R"({"phase":"session_start","rules":[]})")},
      {"phase and command together", call(8, "get_rules", R"({"phase":"pre_push","command":"ls"})"),
       text_result(8,
                   "Give a phase (session_start, pre_commit or pre_push) or a shell command, one "
                   "of the two.",
                   true)},
      {"argument of the wrong type", call(9, "get_impact", R"({"staged":"yes"})"),
       text_result(9, "Invalid arguments for get_impact: 'staged' must be true or false.", true)},
      {"loop status without a change", call(10, "get_loop_status", "{}"),
       text_result(10, "velmor: " + no_change, false,
                   Json::object({{"slug", nullptr}, {"reason", no_change}}).dump())},
      {"no memories", call(11, "get_memories", R"({"key":"style"})"),
       text_result(
           11, "No memory matching key 'style'.", false,
           R"({"key":"style","key_match":"none","source":null,"total":0,"notes":[],"memories":[],"facets":{"categories":[],"tags":[],"sourceAgents":[]}})")},
      {"unknown tool", call(12, "get_everything", "{}"),
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Unknown tool: get_everything"}})"},
      {"not JSON", "{\"jsonrpc\":\"2.0\",",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the line is not JSON"}})"},
      {"an object as id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a text or a number"}})"},
      {"a batch", R"([{"jsonrpc":"2.0","id":13,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not part of protocol version 2025-06-18"}})"},
      {"a request without id",
       call(14, "get_context", "{}")
           .replace(0, std::string(R"({"jsonrpc":"2.0","id":14,)").size(), R"({"jsonrpc":"2.0",)"),
       ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":15,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32601,"message":"Method not found: prompts/list"}})"},
      {"a stateless call",
       R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"get_rules","arguments":{"phase":"pre_push"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":16,"result":{"resultType":"complete","content":[{"type":"text","text":"velmor: rules for this push\n- No force push: Never force-push shared branches"}],
           "structuredContent":{"phase":"pre_push","rules":[{"name":"No force push","type":"constraint","severity":"","description":"Never force-push shared branches"}]},
           "isError":false,"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"velmor","version":"0.1.0"}}}})"},
      {"history beyond its cap", call(17, "get_history", R"({"limit":500})"), ""},
      {"history of no commit", call(18, "get_history", R"({"limit":0})"),
       text_result(18, "limit must be 1 or more.", true)},
  };
  // Messages are delimited by newlines. The "not JSON" line is cut short on purpose, and the steps
  // after it still expect answers, so a parse error must not stop the server.
  std::string input;
  for (const Step& step : steps) input += step.request + "\n";
  // The server reads until its standard input ends and then exits. Status 0 therefore also means
  // that end of input is a normal way to stop.
  const RunResult r = box_.run({"mcp", "serve", "--agent", "claude-code"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // logs are off; nothing else is printed anywhere
  std::vector<std::string> lines;
  // Every answer the server writes takes exactly one line.
  for (std::string_view line : velmor::base::split_lines_basic(r.out)) lines.emplace_back(line);
  // `at` moves forward only for steps that get a reply. If the server answered a notification,
  // every comparison after it would be off by one.
  std::size_t at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Both of these are notifications because neither carries an id. The second one would
    // otherwise be an invalid-arguments error, yet it still gets no reply.
    if (step.name == "initialized" || step.name == "a request without id") continue;
    ASSERT_LT(at, lines.size()) << r.out;
    const Json answer = Json::parse(lines[at++]);
    // Only the negotiated version and the server's name are pinned here. The rest of the
    // initialize result is left unchecked.
    if (step.name == "initialize") {
      EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");
      EXPECT_EQ(answer["result"]["serverInfo"]["name"], "velmor");
      continue;
    }
    // A limit of 500 is capped at 50. The text is checked only by its start and end, and the
    // structured data by its limit, its single "init" entry and the commit total.
    if (step.name == "history beyond its cap") {
      const Json& result = answer["result"];
      const std::string text = result["content"][0]["text"];
      const Json& data = result["structuredContent"];
      EXPECT_EQ(result["isError"], false);
      EXPECT_TRUE(text.starts_with("velmor: at most 50 commits a call.\n\n")) << text;
      EXPECT_TRUE(text.ends_with("init\n         no record\n\n1 commit, 0 changes, 0% checked"))
          << text;
      EXPECT_EQ(data["limit"], 50);
      ASSERT_EQ(data["entries"].size(), 1u);
      EXPECT_EQ(data["entries"][0]["subject"], "init");
      EXPECT_EQ(data["entries"][0]["verdict"], "no record");
      EXPECT_EQ(data["totals"]["commits"], 1);
      continue;
    }
    // The message contains the sandbox's path, which differs on every run, so it is built here and
    // not in `steps`.
    if (step.name == "a path outside the repository") {
      EXPECT_EQ(answer["result"]["isError"], true);
      EXPECT_EQ(answer["result"]["content"][0]["text"],
                "'../../etc/passwd' is outside the repository (" + box_.repo().string() +
                    "); velmor answers for files inside it only");
      continue;
    }
    // The comparison is between parsed JSON, so key order and the line breaks inside the raw
    // strings, as in the stateless call, make no difference.
    EXPECT_EQ(answer, Json::parse(step.answer)) << lines[at - 1];
  }
  // Every line the server printed must belong to some step; an extra answer fails the test here.
  EXPECT_EQ(at, lines.size()) << r.out;
}

// Without a map in a local repository nothing failed: the answer is a result that says what is
// missing and how to get it, with what there is.
TEST_F(McpServe, SaysWhatIsMissingInALocalRepositoryWithoutACache) {
  // Deleting the folder removes the cached map, the state and the rules all at once.
  std::filesystem::remove_all(box_.repo() / ".velmor");
  // No initialize is sent before these three calls, which is why the expected results below have
  // no structuredContent.
  const RunResult r = box_.run(
      {"mcp", "serve"}, call(1, "get_impact", R"({"files":["src/api/server.ts"]})") + "\n" +
                            call(2, "get_rules", R"({"phase":"pre_commit"})") + "\n" +
                            call(3, "get_context", R"({"files":["src/api/server.ts"]})") + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string map = (box_.repo() / ".velmor/.platform/zozidazez.yaml").string();
  const std::string advice =
      "It comes from `velmor state bootstrap`, which needs a linked project and a key: sign in "
      "with `velmor auth login` and link a project with `velmor setup project <pid>`, then run "
      "`velmor state bootstrap`.";
  // The missing-map text is one sentence naming the path, followed by the advice. get_context
  // below then adds a blank line, the no-rules text, another blank line and a Memories section.
  const std::string missing = "velmor: no project map is cached (" + map +
                              " not found), so which elements files belong to and what they "
                              "impact is unknown.\n" +
                              advice;
  const std::string no_rules =
      "No project rules here: none are cached and local_rules_path is not set. To give agents "
      "the project's rules, a person sets local_rules_path in .velmor/.platform/config.yaml to "
      "a rule document or a folder of them in this repository (or links a platform project and "
      "runs `velmor state bootstrap`).";
  // No handshake: the answers carry no structured content.
  EXPECT_EQ(r.out, text_result(1, missing, false) + "\n" + text_result(2, no_rules, false) + "\n" +
                       text_result(3,
                                   missing + "\n\n" + no_rules +
                                       "\n\nMemories:\nNo memories found for the current filters.",
                                   false) +
                       "\n");
}

// A line longer than the limit is answered with an error and what follows is served; a client
// that stops reading ends the server quietly.
TEST_F(McpServe, RefusesAnOversizedLineAndEndsQuietlyOnAClosedOutput) {
  // The padding is 17u << 20 = 17,825,792 bytes, which is more than the 16 MiB limit. Because the
  // line is refused without being read, its id is unknown and the error carries id null. The ping
  // after it must still be answered.
  const std::string big =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(17u << 20, 'x') + "\"}\n";
  const RunResult r =
      box_.run({"mcp", "serve"}, big + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message longer than 16 MiB is not read"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{}})"
      "\n");

  velmor::testing::RunOptions options = box_.run_options();
  const std::string velmor = velmor::testing::velmor_binary().string();
  // `true` exits at once without reading anything. The 0.3 s sleep gives it time to close the pipe
  // before the ping arrives, so the server writes its answer to a closed output. PIPESTATUS[1] is
  // the server's exit status, which must be 0, with nothing on standard error.
  const RunResult closed = velmor::testing::run_program(
      {"bash", "-c",
       "(sleep 0.3; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}') | '" +
           velmor + "' mcp serve | true; echo \"status ${PIPESTATUS[1]}\""},
      options);
  EXPECT_EQ(closed.out, "status 0\n");
  EXPECT_EQ(closed.err, "");

  // An agent stops its server with a signal once it has talked to it.
  const std::string script = R"(
    echo '{"jsonrpc":"2.0","id":1,"method":"ping"}' >&"${SERVER[1]}"
    read -r answer <&"${SERVER[0]}"
    kill -INT "$SERVER_PID"; wait "$SERVER_PID"; echo "status $? $answer")";
  // In coproc, SERVER[1] writes to the server's standard input and SERVER[0] reads its standard
  // output. The script sends one ping, reads the reply, sends SIGINT and then waits, so `$?` is
  // the server's exit status after the interrupt.
  const RunResult stopped = velmor::testing::run_program(
      {"bash", "-c", "coproc SERVER { exec '" + velmor + "' mcp serve; }" + script}, options);
  // Both the status and the reply are checked: an interrupt after a finished exchange ends the
  // server with 0, and its answer was already written in full.
  EXPECT_EQ(stopped.out, "status 0 {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(stopped.err, "");
}

}  // namespace
