// OpenCode adapter: session facts and their failure reasons, the native session list, and
// token telemetry from the repository's own store.

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/ocode_fixture.hpp"
#include "velmor/agents/ocode_link_store.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::session_facts::TokenTotals;
using velmor::agents::session_facts::WrittenFile;
using velmor::base::Json;
using velmor::testing::OcodeLog;
using velmor::testing::OcodeStore;
using velmor::testing::SqlValue;
using velmor::testing::TestDb;
using Adapter = velmor::agents::ocode_link::OcodeLinkAdapter;
using velmor::agents::ocode_link::StoreConnection;

// Tests what the OpenCode adapter reads out of a session: facts (tokens, tool trace, written
// files, command outcomes, activity steps, context window, per-call usage) from the user-wide
// store's session, part and message tables; the reason given when there are no facts; the ordered
// session list; and token telemetry from a store under the repository's .opencode folder. The
// helpers below build part rows as JSON text: tool_part a minimal tool call, tool_part_1195 a full
// finished call with metadata, step_finish one model step's token counts. Tests fill the
// OcodeStore fixture's stores and compare the adapter's answers with hand-computed totals or with
// derive_activity_steps run on the same inputs. kNoPart, passed as the part schema, builds a
// global store without a part table.
constexpr const char* kNoPart = nullptr;

std::string tool_part(const std::string& tool, const Json& input, const std::string& status = "completed") {
  // The status defaults to completed; the input is placed under state as given, of any JSON type,
  // so malformed inputs can be tested too.
  return Json{{"type", "tool"}, {"tool", tool}, {"state", {{"status", status}, {"input", input}}}}.dump();
}

// Parts as OpenCode 1.19.5 stores them (paths shortened): a finished tool call with its
// state, and the token counts of one model step.
std::string tool_part_1195(const std::string& tool, const Json& input,
                           const Json& metadata = Json::object()) {
  // The call id is derived from the tool name, the times are fixed, and metadata is where a bash
  // call's exit code is carried.
  return Json{{"type", "tool"},
              {"callID", "call_" + tool},
              {"tool", tool},
              {"state",
               {{"status", "completed"},
                {"input", input},
                {"output", "done"},
                {"title", tool},
                {"metadata", metadata},
                {"time", {{"start", 1765600000000}, {"end", 1765600000100}}}}}}
      .dump();
}
// Arguments are taken in the order input, output, reasoning, cache read, cache write.
std::string step_finish(std::int64_t input, std::int64_t output, std::int64_t reasoning,
                        std::int64_t cache_read, std::int64_t cache_write) {
  // total is the sum of all five counts; the cache counts sit in a nested object, write before
  // read.
  return Json{{"type", "step-finish"},
              {"reason", "tool-calls"},
              {"snapshot", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"},
              {"cost", 0},
              {"tokens",
               {{"total", input + output + reasoning + cache_read + cache_write},
                {"input", input},
                {"output", output},
                {"reasoning", reasoning},
                {"cache", {{"write", cache_write}, {"read", cache_read}}}}}}
      .dump();
}

// ---- session facts ------------------------------------------------------------------------

class OcodeFacts : public OcodeStore {};

TEST_F(OcodeFacts, FilesNamedFilePathAreWritten) {
  add_session("s1", repo_text(), 1);
  // A read names a file but does not write it, so README.md shows up in the trace only.
  add_part("s1", tool_part_1195("read", {{"filePath", "/r/README.md"}}));
  add_part("s1", tool_part_1195("write", {{"filePath", "/r/src/a.cpp"}, {"content", "int a;"}}));
  add_part("s1",
           tool_part_1195("edit",
                          {{"filePath", "/r/src/b.cpp"}, {"oldString", "x"}, {"newString", "y"}}));
  add_part("s1",
           tool_part_1195("edit",
                          {{"filePath", "/r/src/a.cpp"}, {"oldString", "a"}, {"newString", "b"}}));
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  // a.cpp is listed once, at the place of its first write, and reported as modified because a
  // later edit changed it; read-only files never appear.
  EXPECT_EQ(facts->written_files,
            (std::vector<WrittenFile>{{"/r/src/a.cpp", "modified"}, {"/r/src/b.cpp", "modified"}}));
  // The trace names the files as it does for the other spellings.
  Json trace = Json::array();
  // The trace rows are serialised so their text can be searched for the file names.
  for (const auto& row : facts->trace) trace.push_back(row.to_json());
  EXPECT_NE(trace.dump().find("README.md"), std::string::npos) << trace.dump();
  EXPECT_NE(trace.dump().find("b.cpp"), std::string::npos) << trace.dump();
}

TEST_F(OcodeFacts, ANonZeroExitInTheMetadataIsAFailure) {
  struct Case {
    const char* name;
    std::string part;
    bool failed;
  };
  // The lambda builds a bash call with the given metadata and can replace its status.
  const auto bash = [](const Json& metadata, const std::string& status = "completed") {
    Json part = Json::parse(
        tool_part_1195("bash", {{"command", "npm test"}, {"description", "Run tests"}}, metadata));
    part["state"]["status"] = status;
    return part.dump();
  };
  // Only an integer, non-zero exit counts as a failure, negative ones included; zero, a missing
  // exit, null and the text "1" do not. Without metadata the status decides: error fails.
  const std::vector<Case> cases = {
      {"exit 1", bash({{"output", "1 failing"}, {"exit", 1}, {"truncated", false}}), true},
      {"exit 127", bash({{"output", "not found"}, {"exit", 127}, {"truncated", false}}), true},
      {"exit -1", bash({{"exit", -1}}), true},
      {"exit 0", bash({{"output", "ok"}, {"exit", 0}, {"truncated", false}}), false},
      {"no exit", bash({{"output", "ok"}}), false},
      {"exit null", bash({{"exit", nullptr}}), false},
      {"exit as text", bash({{"exit", "1"}}), false},
      {"no metadata", tool_part("bash", {{"command", "npm test"}}), false},
      {"status error", tool_part("bash", {{"command", "npm test"}}, "error"), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session, so parts of earlier cases do not mix in.
    const std::string id = "s" + std::to_string(++n);
    add_session(id, repo_text(), n);
    add_part(id, c.part);
    const auto facts = adapter_.get_session_facts(repo_, id);
    ASSERT_TRUE(facts);
    // The expected steps come from the same derivation the host uses, fed one command with this
    // case's failure flag.
    const std::vector<velmor::agents::session_facts::CommandRecord> commands = {
        {"npm test", c.failed}};
    EXPECT_EQ(facts->steps, velmor::agents::session_facts::derive_activity_steps(
                                facts->trace, facts->written_files, commands));
  }
}

// The session row claims 999 for each count, yet the step-finish parts decide instead.
TEST_F(OcodeFacts, TokensOfTheStepsInTheMeaningsOfTheOtherAgents) {
  // The session row's columns are not what the steps add up to: the steps win.
  add_session("s1", repo_text(), 1, std::string("t"), 999, 999, 999, 999);
  add_part("s1", tool_part_1195("bash", {{"command", "ls"}}));
  add_part("s1", step_finish(1234, 41, 1, 0, 0));
  add_part("s1", step_finish(1734, 42, 2, 500, 0));
  add_part("s1", step_finish(10, 5, 0, 100, 20));
  // A step of another session is left out of s1's totals.
  add_part("other", step_finish(1, 1, 1, 1, 1));
  // A step whose tokens are not an object adds nothing, and a step-start carries no counts.
  add_part("s1", Json{{"type", "step-finish"}, {"tokens", "not an object"}}.dump());
  add_part("s1", Json{{"type", "step-start"}}.dump());
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  // input: the whole prompt, cache included; output: reasoning included; input_uncached:
  // what OpenCode calls input.
  EXPECT_EQ(facts->tokens, (TokenTotals{1234 + 1734 + 500 + 10 + 100 + 20, 41 + 42 + 5 + 1 + 2, 600,
                                        20, 1234 + 1734 + 10}));
  // The tool part makes the trace supported alongside the counted steps.
  EXPECT_TRUE(facts->trace_supported);

  // Steps without any counts still decide, as zeros.
  add_session("s2", repo_text(), 2, std::string("t"), 50, 5, 0, 0);
  // An empty tokens object still counts as a step, so s2 gets zeros rather than the 50 and 5 of
  // its session row.
  add_part("s2", Json{{"type", "step-finish"}, {"tokens", Json::object()}}.dump());
  EXPECT_EQ(adapter_.get_session_facts(repo_, "s2")->tokens, (TokenTotals{0, 0, 0, 0, 0}));
}

// Each step is one model call: it is priced at the time its message began, by its message's
// model; a step whose message is gone keeps its tokens, without a time. A store that cannot tell
// a step's message gives no calls at all.
TEST_F(OcodeFacts, EachStepIsACallAtItsMessagesTimeAndModel) {
  // This part table adds message_id, which lets each step be tied to the message it belongs to.
  global(velmor::testing::kSessionTable,
         "CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, data TEXT)");
  global().exec("CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT)");
  add_session("s1", repo_text(), 1);
  global().run(
      "INSERT INTO message VALUES (?,?,?,?)",
      {std::string("m1"), std::string("s1"), std::int64_t{1767225600000},
       std::string(
           R"({"role":"assistant","providerID":"anthropic","modelID":"claude-sonnet-4-5"})")});
  // Inserts a part into s1 under the given message id, leaving its own id empty.
  const auto part = [&](const std::string& message, const std::string& data) {
    global().run("INSERT INTO part (message_id, session_id, data) VALUES (?,?,?)",
                 {message, std::string("s1"), data});
  };
  // Traced: UsageCounts is {100 uncached input, 10 + 5 = 15 output with reasoning, 300 cache
  // write, 2000 cache read}.
  part("m1", step_finish(100, 10, 5, 2000, 300));
  part("m1", step_finish(7, 1, 0, 2300, 0));
  // The message id gone has no row, so this step keeps its tokens with no time.
  part("gone", step_finish(1, 1, 0, 0, 0));
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts && facts->usage);
  const auto& usage = *facts->usage;
  // All three steps are counted and the usage is marked complete, the step with no message row
  // included.
  EXPECT_TRUE(usage.complete);
  ASSERT_EQ(usage.messages.size(), 3u);
  using velmor::agents::session_facts::UsageCounts;
  // A call names its model by index into usage.models, whose entry is the provider and model
  // joined by a slash.
  EXPECT_EQ(usage.models[usage.messages[0].model], "anthropic/claude-sonnet-4-5");
  EXPECT_EQ(usage.messages[0].at_ms, 1767225600000);
  EXPECT_EQ(usage.messages[0].tokens, (UsageCounts{100, 15, 300, 2000}));
  EXPECT_EQ(usage.messages[1].tokens, (UsageCounts{7, 1, 0, 2300}));
  EXPECT_EQ(usage.messages[2].at_ms, std::nullopt);
  // The usage lookup on its own returns the same calls as the full facts.
  EXPECT_EQ(adapter_.get_session_usage(repo_, std::string("s1"))->messages, usage.messages);

  // The fixture's plain part table says no step's message.
  global_.reset();
  fs::remove(global_path());
  add_session("s2", repo_text(), 2);
  add_part("s2", step_finish(1, 1, 0, 0, 0));
  const auto plain = adapter_.get_session_facts(repo_, "s2");
  ASSERT_TRUE(plain);
  // Without message ids the usage is absent, not an empty list of calls.
  EXPECT_FALSE(plain->usage);
}

// OpenCode writes a step's counts once the step ends, after the tools its answer asked for have
// run (a commit among them): a step begun in a message that is not over is unfinished, at its
// message's time, and counts no tokens yet. A message that is over (completed, or cut off with
// an error) waits for nothing, whether its step's counts came or not.
TEST_F(OcodeFacts, AStepIsUnfinishedUntilItsCountsAreWritten) {
  // The message's creation time in milliseconds, also the time expected for an unfinished step.
  constexpr std::int64_t kBegan = 1797368279493;
  const std::string running =
      R"({"role":"assistant","time":{"created":1797368279493},"modelID":"fake-model","providerID":"fake"})";
  // Completed: a completion time and a finish reason are present.
  const std::string completed =
      R"({"role":"assistant","time":{"created":1797368279493,"completed":1797368296501},"finish":"tool-calls","modelID":"fake-model","providerID":"fake"})";
  // Cut off: an error object and no completion time.
  const std::string cut_off =
      R"({"role":"assistant","time":{"created":1797368279493},"error":{"name":"MessageAbortedError"},"modelID":"fake-model","providerID":"fake"})";
  const std::string begun =
      R"({"snapshot":"4b825dc642cb6eb9a060e54bf8d69288fbee4904","type":"step-start"})";
  const std::string commit = tool_part_1195("bash", {{"command", "git commit -m 'feat: a'"}});
  const std::string counts = step_finish(2111, 30, 1, 0, 0);
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> parts;
    std::vector<std::optional<std::int64_t>> unfinished;
    std::size_t calls;
  };
  // The cases trace the rule: a running message with a begun step and no counts leaves one
  // unfinished step at kBegan; after a counted first step a second begun step is the unfinished
  // one; a message with no parts has begun nothing; a completed or cut-off message leaves nothing
  // unfinished, counts or not.
  const Case cases[] = {
      {"its tools running", running, {begun, commit}, {kBegan}, 0},
      {"its counts written", completed, {begun, commit, counts}, {}, 1},
      {"cut off", cut_off, {begun, commit}, {}, 0},
      {"completed without counts", completed, {begun}, {}, 0},
      {"its second step running", running, {begun, counts, begun, commit}, {kBegan}, 1},
      {"asked, its answer not begun", running, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the store from scratch so rows of earlier cases are gone.
    global_.reset();
    fs::remove(global_path());
    global(velmor::testing::kSessionTable,
           "CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, data TEXT)");
    global().exec(
        "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT)");
    add_session("s1", repo_text(), 1);
    global().run("INSERT INTO message VALUES (?,?,?,?)",
                 {std::string("msg_1"), std::string("s1"), kBegan, c.message});
    for (const std::string& part : c.parts) {
      global().run("INSERT INTO part (message_id, session_id, data) VALUES (?,?,?)",
                   {std::string("msg_1"), std::string("s1"), part});
    }
    const auto usage = adapter_.get_session_usage(repo_, std::string("s1"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->unfinished, c.unfinished);
    EXPECT_EQ(usage->messages.size(), c.calls);
    // Unfinished steps do not make the usage incomplete.
    EXPECT_TRUE(usage->complete);
  }
}

// The same configuration for another model only.
std::string replaced_model(std::string text) {
  // Replaces the first occurrence of the model's key inside the models object, so the
  // configuration declares a limit only for other-model.
  const std::string from = "\"fake-model\":{";
  text.replace(text.find(from), from.size(), "\"other-model\":{");
  return text;
}

// The context holds the latest answer's whole prompt (cache included); its window is the
// `limit.context` the configuration declares for that answer's model, the project's first.
TEST_F(OcodeFacts, ContextWindowFromTheLatestAnswerAndTheConfiguredModel) {
  add_session("s1", repo_text(), 1);
  // The message table here carries both time_created and time_updated, filled with the same value
  // by the helper below.
  global().exec(
      "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, time_updated INTEGER, "
      "data TEXT)");
  // As OpenCode 1.19 writes them (cut down).
  const auto message = [&](const std::string& id, const std::string& session, std::int64_t at,
                           const std::string& data) {
    global().run("INSERT INTO message VALUES (?,?,?,?,?)", {id, session, at, at, data});
  };
  message("msg_1", "s1", 10,
          R"({"role":"user","model":{"providerID":"fake","modelID":"fake-model"}})");
  // msg_3 is inserted before msg_2 yet is later in time (30 against 20), so the latest answer is
  // chosen by time, not insertion order.
  message(
      "msg_3", "s1", 30,
      R"({"role":"assistant","tokens":{"total":4143,"input":3811,"output":30,"reasoning":2,"cache":{"write":5,"read":300}},"modelID":"fake-model","providerID":"fake","finish":"stop"})");
  message(
      "msg_2", "s1", 20,
      R"({"role":"assistant","tokens":{"total":2142,"input":2111,"output":30,"reasoning":1,"cache":{"write":0,"read":0}},"modelID":"fake-model","providerID":"fake","finish":"tool-calls"})");
  message("msg_4", "s1", 40, R"({"role":"user"})");
  // The answer being written when `session show` runs from OpenCode's shell: no tokens yet.
  message(
      "msg_5", "s1", 50,
      R"({"role":"assistant","time":{"created":1797166836929},"tokens":{"total":0,"input":0,"output":0,"reasoning":0,"cache":{"write":0,"read":0}},"modelID":"fake-model","providerID":"fake"})");
  // A message of another session, later than all of s1's, is ignored.
  message(
      "msg_9", "other", 90,
      R"({"role":"assistant","tokens":{"input":99},"modelID":"fake-model","providerID":"fake"})");

  const std::string user_config =
      R"({"model":"fake/fake-model","provider":{"fake":{"models":{"fake-model":{"limit":{"context":100000,"output":8000}}}}}})";
  // The project file uses comments and trailing commas, so the reader must accept JSON with
  // comments.
  const std::string project_config =
      "{\n  // the project's own limit\n  \"provider\": {\"fake\": {\"models\": {\"fake-model\": "
      "{\"limit\": {\"context\": 64000,},},},},},\n  /* done */\n}\n";
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, std::string>> files;
    std::optional<std::int64_t> window;
  };
  // Without configuration, or with a limit only for another model, the window is unknown; the
  // user's file gives 100000; a project opencode.jsonc overrides it with 64000.
  const Case cases[] = {
      {"no configuration", {}, std::nullopt},
      {"the user's configuration",
       {{home_ / ".config/opencode/opencode.json", user_config}},
       100000},
      {"another model configured",
       {{home_ / ".config/opencode/opencode.json", replaced_model(user_config)}},
       std::nullopt},
      {"the project's, with comments, wins",
       {{home_ / ".config/opencode/opencode.json", user_config},
        {repo_ / "opencode.jsonc", project_config}},
       64000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case are removed before this case's are written.
    fs::remove_all(home_ / ".config");
    fs::remove(repo_ / "opencode.jsonc");
    for (const auto& [path, text] : c.files) {
      fs::create_directories(path.parent_path());
      // The temporary stream is flushed and closed at the end of the statement, before the adapter
      // reads the file.
      std::ofstream(path) << text;
    }
    const auto facts = adapter_.get_session_facts(repo_, "s1");
    ASSERT_TRUE(facts);
    // used is msg_3's whole prompt: 3811 input + 300 cache read + 5 cache write = 4116; output and
    // reasoning are left out.
    EXPECT_EQ(facts->context_window.used, 3811 + 300 + 5);
    EXPECT_EQ(facts->context_window.window, c.window);
    // The model comes from the user message's provider and model ids.
    EXPECT_EQ(facts->model, "fake/fake-model");
  }
}

TEST_F(OcodeFacts, TokensTraceWritesCommandsAndSteps) {
  // No step-finish parts here, so the session row's columns are the tokens.
  add_session("s1", repo_text(), 1, std::string("t"), 100, 7, 30, 20);
  // The expected list shows which key wins: path over filePath here, and file_path over path in
  // the edit below.
  add_part("s1", tool_part("write", {{"filePath", "ignored"}, {"path", "src/a.cpp"}}));
  add_part("s1", tool_part("bash", {{"command", "npm test"}}, "error"));
  add_part("s1", tool_part("READ", {{"file_path", "README.md"}}));
  // Patch is a writing tool, so a.cpp is changed again.
  add_part("s1", tool_part("Patch", {{"file_path", "src/a.cpp"}}));
  add_part("s1", tool_part("edit", {{"path", "other"}, {"file_path", "src/b.cpp"}}));
  add_part("s1", tool_part("bash", {{"command", "git status"}}));
  add_part("other-session", tool_part("write", {{"file_path", "nope"}}));

  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, "s1");
  // Traced: uncached input = 100 - 30 read - 20 write = 50.
  EXPECT_EQ(facts->tokens, (TokenTotals{100, 7, 30, 20, 50}));
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_TRUE(facts->writes_in_trace);
  // One entry per path, in the place of its first write, changed by the later edit.
  EXPECT_EQ(facts->written_files,
            (std::vector<WrittenFile>{{"src/a.cpp", "modified"}, {"src/b.cpp", "modified"}}));
  // With the fixture's tables alone there are no message rows, so every context field is null.
  EXPECT_EQ(facts->context_window.to_json().dump(), R"({"used":null,"window":null,"segments":null})");
  EXPECT_FALSE(facts->trace.empty());
  EXPECT_FALSE(facts->steps.empty());
  // The same steps the host derives from the same inputs.
  const std::vector<velmor::agents::session_facts::CommandRecord> commands = {{"npm test", true},
                                                                              {"git status", false}};
  EXPECT_EQ(facts->steps,
            velmor::agents::session_facts::derive_activity_steps(facts->trace, facts->written_files, commands));
  EXPECT_FALSE(facts->context_makeup);
}

TEST_F(OcodeFacts, ToolNamesAreNormalisedByLowerCase) {
  add_session("s1", repo_text(), 1);
  const char* names[] = {"Patch", "patch", "PATCH", "READ", "webfetch", "TodoWrite"};
  for (const char* name : names) add_part("s1", tool_part(name, Json::object()));
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  velmor::agents::session_facts::TraceAgg expected;
  for (const char* name : {"Edit", "Edit", "Edit", "Read", "webfetch", "TodoWrite"}) {
    velmor::agents::session_facts::classify_tool(name, Json::object(), expected);
  }
  EXPECT_EQ(facts->trace, expected.finalize());
}

// OpenCode 1.19.5 names an MCP server's tool "<server>_<tool>" (a part cut from its store after a
// call of velmor's server): velmor's count as velmor's tools, another server's keep their name.
TEST_F(OcodeFacts, VelmorsMcpToolsCountAsVelmors) {
  add_session("s1", repo_text(), 1);
  add_part(
      "s1",
      R"({"type":"tool","tool":"velmor_get_context","callID":"call_fake_1","state":{"status":"completed","input":{"files":["src/api/server.ts"]},"output":"velmor: context for 1 file","metadata":{"truncated":false},"title":"","time":{"start":1797226334545,"end":1797226334554}}})");
  // The velmor_ prefix is turned into velmor:mcp: followed by the tool name.
  add_part("s1", tool_part("velmor_get_memories", {{"key", "token-refresh"}}));
  add_part("s1", tool_part("docs_search", Json::object()));
  // velmor_ with nothing after it, like another server's docs_search, keeps its name.
  add_part("s1", tool_part("velmor_", Json::object()));
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (const auto& row : facts->trace) rows.emplace_back(row.tool, row.count);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{{"velmor:mcp:get_context", 1},
                                                                     {"velmor:mcp:get_memories", 1},
                                                                     {"docs_search", 1},
                                                                     {"velmor_", 1}}));
}

TEST_F(OcodeFacts, PartsThatAreSkipped) {
  add_session("s1", repo_text(), 1);
  // Each value is unusable: text that is not JSON, NULL, an integer, an array, a part that is not
  // a tool, a tool without state, a state that is not an object, an input that is not an object,
  // and a tool name that is not text.
  const SqlValue skipped[] = {
      std::string("not json"),
      nullptr,
      std::int64_t{7},
      std::string("[1,2]"),
      std::string(R"({"type":"text","tool":"bash","state":{"input":{"command":"x"}}})"),
      std::string(R"({"type":"tool","tool":"bash"})"),
      std::string(R"({"type":"tool","tool":"bash","state":"running"})"),
      std::string(R"({"type":"tool","tool":"bash","state":{"input":"ls"}})"),
      std::string(R"({"type":"tool","tool":5,"state":{"input":{}}})"),
  };
  for (const SqlValue& data : skipped) add_part("s1", data);
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  // With every part skipped there is no trace to support.
  EXPECT_FALSE(facts->trace_supported);
  EXPECT_TRUE(facts->trace.empty());
  EXPECT_TRUE(facts->written_files.empty());
}

TEST_F(OcodeFacts, WritesAndCommandsOnlyFromText) {
  add_session("s1", repo_text(), 1);
  // A path that is a number or an array is not a written file.
  add_part("s1", tool_part("write", {{"file_path", 12}}));
  add_part("s1", tool_part("write", {{"file_path", Json::array({"a"})}}));
  // An array command is dropped; the running bash call's text command counts as a command that did
  // not fail.
  add_part("s1", tool_part("bash", {{"command", Json::array({"ls"})}}));
  add_part("s1", tool_part("bash", {{"command", "ls"}}, "running"));
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  // The calls are still counted in the trace even though none yields a file or a usable failure.
  EXPECT_TRUE(facts->trace_supported);  // counted and classified
  EXPECT_TRUE(facts->written_files.empty());
  const std::vector<velmor::agents::session_facts::CommandRecord> commands = {{"ls", false}};
  EXPECT_EQ(facts->steps,
            velmor::agents::session_facts::derive_activity_steps(facts->trace, facts->written_files, commands));
}

// All 300 writes are kept; the list has no cap.
TEST_F(OcodeFacts, HundredsOfWrittenFilesAreAllKept) {
  add_session("s1", repo_text(), 1);
  for (int i = 0; i < 300; ++i) add_part("s1", tool_part("write", {{"file_path", "f" + std::to_string(i)}}));
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->written_files.size(), 300u);
}

TEST_F(OcodeFacts, UncachedInputNeverBelowZero) {
  struct Case {
    std::int64_t input, read, write, uncached;
  };
  // Traced: uncached = input - read - write, held at zero: 100 - 30 - 80 is below zero and gives
  // 0, 100 - 30 - 20 gives 50, 100 - 60 - 40 gives 0.
  const Case cases[] = {{100, 30, 80, 0}, {100, 30, 20, 50}, {100, 60, 40, 0}, {0, 0, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    // Sessions take times 1 to 4, since n is already incremented here.
    add_session(id, repo_text(), n, std::string("t"), c.input, 1, c.read, c.write);
    const auto facts = adapter_.get_session_facts(repo_, id);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->tokens, (TokenTotals{c.input, 1, c.read, c.write, c.uncached})) << id;
  }
}

TEST_F(OcodeFacts, WithoutUsablePartTableStillGivesTokens) {
  // No part table, a part table without session_id, and one without data: each still gives the
  // session row's tokens.
  const char* schemas[] = {nullptr, "CREATE TABLE part (id TEXT, data TEXT)",
                           "CREATE TABLE part (id TEXT, session_id TEXT)"};
  for (const char* schema : schemas) {
    global_.reset();
    fs::remove(global_path());
    global(velmor::testing::kSessionTable, schema);
    add_session("s1", repo_text(), 1, std::string("t"), 10, 2, 0, 0);
    const auto facts = adapter_.get_session_facts(repo_, "s1");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->tokens, (TokenTotals{10, 2, 0, 0, 10}));
    EXPECT_FALSE(facts->trace_supported);
    EXPECT_TRUE(facts->trace.empty());
    EXPECT_TRUE(facts->written_files.empty());
    // With nothing in the trace, the steps equal those derived from empty inputs.
    EXPECT_EQ(facts->steps, velmor::agents::session_facts::derive_activity_steps(
        {}, {}, std::vector<velmor::agents::session_facts::CommandRecord>{}));
  }
}

TEST_F(OcodeFacts, ReasonsTable) {
  // No global store at all.
  EXPECT_EQ(adapter_.get_session_facts(repo_, "s1"), std::nullopt);
  // Without a global store the reason is store-missing for any id, none included.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "store-missing");
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "s1"), "store-missing");

  add_session("mine", repo_text(), 1);
  add_session("theirs", "/another/repository", 2);
  struct Case {
    std::optional<std::string> id;
    bool has_facts;
    std::optional<std::string> reason;
  };
  // A missing or empty id, another repository's session and an unknown id are all session-missing;
  // only mine gives facts and no reason.
  const Case cases[] = {
      {std::nullopt, false, "session-missing"},
      {"", false, "session-missing"},
      {"mine", true, std::nullopt},
      {"theirs", false, "session-missing"},
      {"absent", false, "session-missing"},
  };
  for (const Case& c : cases) {
    const auto result = adapter_.get_session_facts_result(repo_, c.id);
    EXPECT_EQ(result.facts.has_value(), c.has_facts) << c.id.value_or("<none>");
    EXPECT_EQ(result.reason, c.reason) << c.id.value_or("<none>");
  }
}

TEST_F(OcodeFacts, SessionTableWithoutTokenColumns) {
  TestDb& db = global("CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER)", kNoPart);
  db.run("INSERT INTO session VALUES (?,?,?)", {std::string("s1"), repo_text(), std::int64_t{1}});
  // The session is found but its row has no token columns, so there are no facts and the reason is
  // parse-error.
  EXPECT_EQ(adapter_.get_session_facts(repo_, "s1"), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "s1"), "parse-error");
  // An id with no row stays session-missing, which separates a session that is absent from one
  // that cannot be read.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "s2"), "session-missing");
}

TEST_F(OcodeFacts, SessionTableWithoutDirectory) {
  TestDb& db = global("CREATE TABLE session (id TEXT)", kNoPart);
  db.run("INSERT INTO session VALUES (?)", {std::string("s1")});
  // Without a directory column the row cannot be checked against the repository, which also counts
  // as parse-error.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "s1"), "parse-error");
}

TEST_F(OcodeFacts, BrokenStoreIsParseError) {
  fs::create_directories(global_path().parent_path());
  tmp_.write(fs::relative(global_path(), tmp_.path()).string(), std::string(4096, 'x'));
  EXPECT_EQ(adapter_.get_session_facts(repo_, "s1"), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "s1"), "parse-error");
  // A store that is not a database lists no sessions.
  EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
}

TEST_F(OcodeFacts, ASessionStartedInAFolderOfTheRepositoryCounts) {
  struct Case {
    std::string directory;
    bool counts;
  };
  // A subfolder counts only when the directory is the repository text, one slash and a further
  // path with no empty, . or .. segment and no trailing slash; a sibling with a shared prefix does
  // not count.
  const std::vector<Case> cases = {
      {repo_text() + "/src", true},    {repo_text() + "/src/deep/er", true},
      {repo_text() + "/", false},      {repo_text() + "//src", false},
      {repo_text() + "/./src", false}, {repo_text() + "/../elsewhere", false},
      {repo_text() + "/src/", false},  {repo_text() + "-other/src", false},
      {repo_text() + "src", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const std::string id = "s" + std::to_string(++n);
    add_session(id, c.directory, n, std::string("t"), 5, 0, 0, 0);
    EXPECT_EQ(adapter_.get_session_facts(repo_, id).has_value(), c.counts);
    // The reason call gives parse-error for a session it finds and session-missing for one it does
    // not.
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, id),
              c.counts ? "parse-error" : "session-missing");
    const auto ids = adapter_.list_session_ids(repo_);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id) != ids.end(), c.counts);
  }
  // A session of the root itself and the subfolder sessions, newest first.
  add_session("root", repo_text(), 100);
  // Traced: root at 100, s2 at 2 and s1 at 1 are the counting sessions, newest first.
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"root", "s2", "s1"}));
  add_session("newest-in-sub", repo_text() + "/src", 200);
  // A later session started in a subfolder becomes the current one.
  EXPECT_EQ(adapter_.get_session_id(repo_), "newest-in-sub");
}

TEST_F(OcodeFacts, OtherRepositoryAndSymbolicLink) {
  add_session("s1", repo_text(), 1, std::string("t"), 5, 0, 0, 0);
  fs::create_symlink(repo_, tmp_.path() / "link");
  // A link to the repository finds the session; an unrelated folder does not.
  EXPECT_TRUE(adapter_.get_session_facts(tmp_.path() / "link", "s1"));
  fs::create_directories(tmp_.path() / "elsewhere");
  EXPECT_FALSE(adapter_.get_session_facts(tmp_.path() / "elsewhere", "s1"));
}

// ---- session list -------------------------------------------------------------------------

class OcodeList : public OcodeStore {};

TEST_F(OcodeList, NewestFirstOfThisRepositoryOnly) {
  add_session("old", repo_text(), 100, std::string("Old one"));
  add_session("new", repo_text(), 300, nullptr);
  add_session("mid", repo_text(), 200, std::string(""));
  // A row with an empty id, like the row with a NULL id below, is left out of the list.
  add_session("", repo_text(), 400);
  add_session("elsewhere", "/other", 500);
  global().run("INSERT INTO session (id, directory, time_updated) VALUES (?,?,?)",
               {nullptr, repo_text(), std::int64_t{450}});
  const auto rows = adapter_.list_sessions(repo_);
  // Three rows remain: the empty id, the NULL id and the other repository's session are gone.
  ASSERT_EQ(rows.size(), 3u);
  // A NULL or empty title is given as an empty string.
  EXPECT_EQ(rows[0].dump(), R"({"id":"new","title":"","updated_at":300})");
  EXPECT_EQ(rows[1].dump(), R"({"id":"mid","title":"","updated_at":200})");
  EXPECT_EQ(rows[2].dump(), R"({"id":"old","title":"Old one","updated_at":100})");
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"new", "mid", "old"}));
}

TEST_F(OcodeList, EqualTimesAreBothListedAndThousandsAreAll) {
  add_session("a", repo_text(), 7);
  add_session("b", repo_text(), 7);
  EXPECT_EQ(adapter_.list_session_ids(repo_).size(), 2u);
  TestDb& db = global();
  // One transaction makes the 2000 inserts a single write.
  db.exec("BEGIN");
  for (int i = 0; i < 2000; ++i) {
    db.run("INSERT INTO session (id, directory, time_updated) VALUES (?,?,?)",
           {"x" + std::to_string(i), repo_text(), std::int64_t{i}});
  }
  db.exec("COMMIT");
  // All 2002 rows come back; the list has no limit.
  EXPECT_EQ(adapter_.list_sessions(repo_).size(), 2002u);
}

TEST_F(OcodeList, EmptyWhenTheStoreCannotAnswer) {
  // No global store, even with a per-repository one.
  {
    TestDb db(repo_ / ".opencode" / "opencode.db");
    db.exec("CREATE TABLE sessions (id TEXT, created_at INTEGER)");
    db.run("INSERT INTO sessions VALUES (?,?)", {std::string("s1"), std::int64_t{1}});
  }
  // Only the global store lists sessions; the per-repository store's rows are ignored here.
  EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
  // A session table without title: empty, although the session id is still found.
  TestDb& db = global("CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER)", kNoPart);
  db.run("INSERT INTO session VALUES (?,?,?)", {std::string("s1"), repo_text(), std::int64_t{1}});
  // Without a title column the list is empty, and so is the id list built on it.
  EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
  EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
  // The current-session lookup needs no title, so it still finds s1.
  EXPECT_EQ(adapter_.get_session_id(repo_), "s1");
}

TEST_F(OcodeList, NonTextValuesAsText) {
  TestDb& db = global("CREATE TABLE session (id, directory TEXT, title, time_updated)", kNoPart);
  // The untyped columns hold an integer id and title, so they come back as the texts "12" and "5".
  db.run("INSERT INTO session VALUES (?,?,?,?)", {std::int64_t{12}, repo_text(), std::int64_t{5}, std::int64_t{99}});
  // A real title reads as "1.5" and a real time 2.7 as the integer 2.
  db.run("INSERT INTO session VALUES (?,?,?,?)", {std::string("t"), repo_text(), 1.5, 2.7});
  // A time stored as text reads as 0.
  db.run("INSERT INTO session VALUES (?,?,?,?)", {std::string("u"), repo_text(), std::int64_t{0}, std::string("soon")});
  const auto rows = adapter_.list_sessions(repo_);
  ASSERT_EQ(rows.size(), 3u);
  // Text sorts after every number in SQLite, so "soon" comes first in descending order.
  EXPECT_EQ(rows[0].dump(), R"({"id":"u","title":"","updated_at":0})");
  EXPECT_EQ(rows[1].dump(), R"({"id":"12","title":"5","updated_at":99})");
  EXPECT_EQ(rows[2].dump(), R"({"id":"t","title":"1.5","updated_at":2})");
}

// ---- telemetry ----------------------------------------------------------------------------

class OcodeTelemetry : public OcodeStore {
 protected:
  // Each call replaces the database held in db_, so a reference from an earlier call is only good
  // until the next call.
  TestDb& store(const std::string& schema, const std::string& name = "opencode.db") {
    db_.emplace(repo_ / ".opencode" / name);
    db_->exec(schema);
    return *db_;
  }
  // Inserts into a messages table, so store() must have made one first.
  void message(const std::string& session, const SqlValue& tokens) {
    db_->run("INSERT INTO messages (session_id, tokens) VALUES (?,?)", {session, tokens});
  }
  // Optional so a test can close the store with reset() before deleting its folder.
  std::optional<TestDb> db_;
};

TEST_F(OcodeTelemetry, OneRecordWithCacheObject) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens TEXT)");
  // When a cache object is present the flat "cache.read" member is not used.
  message("s1", std::string(R"({"input":1000,"output":50,"cache":{"read":800,"write":100},"cache.read":5})"));
  const auto telemetry = adapter_.get_telemetry_for_session(repo_, "s1");
  ASSERT_TRUE(telemetry);
  // Traced: uncached = 1000 - 800 - 100 = 100.
  EXPECT_EQ(telemetry->tokens, (TokenTotals{1000, 50, 800, 100, 100}));
  EXPECT_EQ(telemetry->api_call_count, 1);
  EXPECT_EQ(telemetry->completeness, "complete");
  EXPECT_FALSE(telemetry->tool_breakdown);
  EXPECT_FALSE(telemetry->velmor_tool_usage);
  EXPECT_FALSE(telemetry->session_id_match);
}

TEST_F(OcodeTelemetry, RecordsThatCountAndRecordsThatDoNot) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens)");
  // Flat cache.read and cache.write members are read when no cache object exists.
  message("s1", std::string(R"({"input":10,"cache.read":3,"cache.write":4})"));  // flat members
  // The text "20" counts as 20 and 2.9 as 2; a cache that is not an object contributes nothing.
  message("s1", std::string(R"({"input":"20","output":2.9,"cache":5})"));        // cache not an object
  message("s1", nullptr);
  message("s1", std::string("not json"));
  message("s1", std::string("[1]"));
  message("s1", std::int64_t{5});
  message("s2", std::string(R"({"input":999})"));
  const auto telemetry = adapter_.get_telemetry_for_session(repo_, "s1");
  ASSERT_TRUE(telemetry);
  // Traced: input 10 + 20 = 30, output 2, read 3, write 4, uncached 30 - 3 - 4 = 23; only these
  // two rows count as calls.
  EXPECT_EQ(telemetry->tokens, (TokenTotals{30, 2, 3, 4, 23}));
  EXPECT_EQ(telemetry->api_call_count, 2);
}

TEST_F(OcodeTelemetry, NothingUsableGivesNone) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens)");
  // No rows at all give none.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "s1"));  // no rows
  message("s1", nullptr);
  message("s1", std::string("{bad"));
  // Rows that hold nothing usable give none rather than zeros.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "s1"));
  message("s2", std::string(R"({"input":1})"));
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "nope"));  // no matching rows: not zeros
}

TEST_F(OcodeTelemetry, UncachedNeverBelowZero) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens)");
  // Traced: 100 - 90 - 20 is below zero, so uncached is 0.
  message("s1", std::string(R"({"input":100,"cache":{"read":90,"write":20}})"));
  const auto telemetry = adapter_.get_telemetry_for_session(repo_, "s1");
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->tokens, (TokenTotals{100, 0, 90, 20, 0}));
}

TEST_F(OcodeTelemetry, ProbeOrderOfTablesAndColumns) {
  TestDb& db = store(
      "CREATE TABLE message (tokens TEXT, session_id TEXT);"
      "CREATE TABLE messages (usage TEXT, tokens TEXT, sessionID TEXT, session_id TEXT)");
  // The message table's row would give 1000, yet messages is probed first.
  db.run("INSERT INTO message VALUES (?,?)", {std::string(R"({"input":1000})"), std::string("s1")});
  // In messages, tokens beats usage, and the filter uses session_id, not sessionID.
  db.run("INSERT INTO messages VALUES (?,?,?,?)",
         {std::string(R"({"input":7})"), std::string(R"({"input":3})"), std::string("other"), std::string("s1")});
  const auto telemetry = adapter_.get_telemetry_for_session(repo_, "s1");
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->tokens->input, 3);  // messages.tokens, filtered by session_id
}

TEST_F(OcodeTelemetry, OtherColumnNamesAndMissingPieces) {
  struct Case {
    const char* schema;
    const char* insert;
    bool has_result;
  };
  // token_usage and usage are accepted token columns and sessionID an accepted session column; a
  // body column and a chats table are not recognised.
  const Case cases[] = {
      {"CREATE TABLE message (token_usage TEXT, sessionID TEXT)", "INSERT INTO message VALUES (?,?)", true},
      {"CREATE TABLE messages (usage TEXT, sessionID TEXT)", "INSERT INTO messages VALUES (?,?)", true},
      {"CREATE TABLE messages (body TEXT, session_id TEXT)", "INSERT INTO messages VALUES (?,?)", false},
      {"CREATE TABLE chats (tokens TEXT, session_id TEXT)", "INSERT INTO chats VALUES (?,?)", false},
  };
  for (const Case& c : cases) {
    // The store is closed before its folder is removed, so each case starts with a new file.
    db_.reset();
    fs::remove_all(repo_ / ".opencode");
    TestDb& db = store(c.schema);
    db.run(c.insert, {std::string(R"({"input":4})"), std::string("s1")});
    EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, "s1").has_value(), c.has_result) << c.schema;
  }
}

TEST_F(OcodeTelemetry, WithoutSessionIdTheNewestRowsSessionCounts) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens TEXT)");
  message("a", std::string(R"({"input":1})"));
  message("b", std::string(R"({"input":10})"));
  message("b", std::string(R"({"input":20})"));
  message("a", std::string(R"({"input":100})"));  // highest rowid
  message("b", std::string(R"({"input":1000})"));
  // No global store and no `sessions` table: no current session id either.
  const auto telemetry = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->tokens->input, 1000 + 20 + 10);
  EXPECT_EQ(telemetry->api_call_count, 3);
  // An empty id is handled as no id.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, "")->tokens->input, 1030);
}

TEST_F(OcodeTelemetry, WithoutSessionIdTheCurrentSessionCounts) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens TEXT);"
        "CREATE TABLE sessions (id TEXT, created_at INTEGER)");
  // a has the greater created_at, so it is the current session of this store.
  db_->run("INSERT INTO sessions VALUES (?,?)", {std::string("a"), std::int64_t{5}});
  db_->run("INSERT INTO sessions VALUES (?,?)", {std::string("b"), std::int64_t{1}});
  message("a", std::string(R"({"input":1})"));
  message("b", std::string(R"({"input":10})"));
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_)->tokens->input, 1);
  // The current session may come from the user-wide store; the tokens still from here.
  add_session("b", repo_text(), 9);
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_)->tokens->input, 10);
}

TEST_F(OcodeTelemetry, TableWithoutSessionColumn) {
  store("CREATE TABLE messages (id INTEGER PRIMARY KEY, tokens TEXT)");
  db_->run("INSERT INTO messages (tokens) VALUES (?)", {std::string(R"({"input":2})")});
  db_->run("INSERT INTO messages (tokens) VALUES (?)", {std::string(R"({"input":3})")});
  // Without a session asked for, the whole table is the session.
  const auto whole = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->tokens->input, 5);
  EXPECT_EQ(whole->api_call_count, 2);
  // A named session cannot be told apart from the others: none, never the sum of all.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "s1"));
}

TEST_F(OcodeTelemetry, NoStoreOrBrokenStore) {
  // No .opencode folder, then an empty one: none, with nothing to read.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "s1"));
  fs::create_directories(repo_ / ".opencode");
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "s1"));
  // A store that is not a database gives none and a log line.
  tmp_.write("repo/.opencode/opencode.db", std::string(4096, 'x'));
  const OcodeLog log;
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "s1"));
  EXPECT_TRUE(log.contains("OpenCode telemetry extraction failed"));
}

TEST_F(OcodeTelemetry, StoreSearchPrefersOpencodeDb) {
  TestDb& other = store("CREATE TABLE messages (session_id TEXT, tokens TEXT)", "a.db");
  other.run("INSERT INTO messages VALUES (?,?)", {std::string("s1"), std::string(R"({"input":1})")});
  TestDb& preferred = store("CREATE TABLE messages (session_id TEXT, tokens TEXT)", "opencode.db");
  preferred.run("INSERT INTO messages VALUES (?,?)", {std::string("s1"), std::string(R"({"input":2})")});
  // opencode.db is read rather than a.db, as its value of 2 shows.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, "s1")->tokens->input, 2);
}

TEST_F(OcodeTelemetry, QueryOnADirectConnection) {
  store("CREATE TABLE messages (session_id TEXT, tokens TEXT)");
  message("s1", std::string(R"({"output":4})"));
  const auto conn = StoreConnection::open_read_only(repo_ / ".opencode" / "opencode.db", 1000);
  // With an id the rows are filtered on that session; with none, the whole table counts; an id
  // without rows gives none.
  EXPECT_EQ(Adapter::query_token_usage(conn, "s1", true)->tokens->output, 4);
  EXPECT_EQ(Adapter::query_token_usage(conn, std::nullopt, false)->tokens->output, 4);
  EXPECT_FALSE(Adapter::query_token_usage(conn, "s2", true));
}

}  // namespace
