// The two views of a Claude Code session: uploaded telemetry and local session facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/claude_window.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/memory/memory_service.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::MAX_SESSION_BYTES;
using velmor::base::dump_json;
using velmor::testing::ClaudeStore;
using velmor::testing::cwd_line;
using velmor::testing::kUuidA;

// Checks the two results ClaudeLinkAdapter builds from one Claude Code session log:
// get_telemetry_for_session, the upload form, and get_session_facts, the local form with written
// files, commands and context window. The helpers build JSONL entries as raw text. An assistant
// entry with usage counts as an API call, while one with only content adds tool calls and no call.
// The ClaudeViews fixture writes the main log under the session id kUuidA in the project folder,
// and subagent logs in a subagents folder beside it. Each test then reads one of the two views and
// compares its JSON form.
std::string usage_entry(int input, int creation, int read, int output, const std::string& tools = "") {
  return R"({"type":"assistant","message":{"model":"claude-sonnet","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"cache_creation_input_tokens":)" + std::to_string(creation) + R"(,"cache_read_input_tokens":)" +
         std::to_string(read) + R"(,"output_tokens":)" + std::to_string(output) + R"(},"content":[)" + tools + "]}}";
}

// An assistant entry without usage: it adds tool calls but is no API call, which
// NoApiCallsNoTelemetryButFacts and SubagentsWithoutApiCallsStillMerge rely on.
std::string tools_entry(const std::string& tools) {
  return R"({"type":"assistant","message":{"content":[)" + tools + "]}}";
}

// input is spliced in as raw JSON, so callers pass an object literal; id defaults to "x" and is
// overridden where a later tool_result has to point at the call, as with "b1".
std::string use(const std::string& name, const std::string& input, const std::string& id = "x") {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}";
}

// Starts from ClaudeStore's state and points dir_ at exact_project(), the folder whose logs belong
// to repo_.
class ClaudeViews : public ClaudeStore {
 protected:
  void SetUp() override {
    ClaudeStore::SetUp();
    dir_ = exact_project();
  }
  // Puts cwd_line(repo_) before the given lines in the main log named after kUuidA; every token
  // and call count asserted below comes from the lines passed in.
  fs::path main_log(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {cwd_line(repo_)};
    all.insert(all.end(), lines.begin(), lines.end());
    return write_log(dir_ / (std::string(kUuidA) + ".jsonl"), all);
  }
  // Subagent logs sit in a folder named after the session id, beside the main log.
  fs::path subagents() const { return dir_ / kUuidA / "subagents"; }
  fs::path dir_;
};

TEST_F(ClaudeViews, TelemetryMergesSubagents) {
  const fs::path cache = velmor::services::memory_service::memory_cache_file(repo_);
  fs::create_directories(cache.parent_path());
  // The cache holds one usable key, team-style; the entry with an empty key and the one with only
  // a title add nothing, so of the two get_memories calls only team-style reaches memory_reads and
  // "private" is left out.
  std::ofstream(cache) << R"([{"key":"team-style"},{"key":""},{"title":"no key"}])";
  main_log({usage_entry(10, 2000, 300, 40, use("Bash", R"({"command":"ls"})") + "," +
                                             use("Skill", R"({"skill":"velmor-plan"})")),
            usage_entry(5, 0, 2300, 60, use("Read", R"({"file_path":"secret/path.txt"})"))});
  write_log(subagents() / "agent-1.jsonl",
            {usage_entry(1, 2, 3, 4, use("Skill", R"({"skill":"velmor-review"})") + "," +
                                         use("Bash", R"({"command":"cat /etc/passwd"})"))});
  write_log(subagents() / "agent-2.jsonl",
            {tools_entry(use("Skill", R"({"skill":"velmor-review"})") + "," +
                         use("mcp__velmor__get_memories", R"({"key":"team-style"})") + "," +
                         use("mcp__velmor__get_memories", R"({"key":"private"})"))});
  // Skipped: a link, a log over the cap, a name that is no subagent log, a folder below.
  write_log(tmp_.path() / "elsewhere" / "agent-x.jsonl", {usage_entry(1000, 0, 0, 0)});
  // Each of agent-3, agent-4, other.jsonl and nested/agent-5 carries input 1000, so reading any of
  // them would push subagent input past the expected 6.
  fs::create_symlink(tmp_.path() / "elsewhere" / "agent-x.jsonl", subagents() / "agent-3.jsonl");
  const fs::path big = write_log(subagents() / "agent-4.jsonl", {usage_entry(1000, 0, 0, 0)});
  // Grows agent-4 beyond MAX_SESSION_BYTES, the size over which a log is not read.
  pad_past_cap(big);
  write_log(subagents() / "other.jsonl", {usage_entry(1000, 0, 0, 0)});
  write_log(subagents() / "nested" / "agent-5.jsonl", {usage_entry(1000, 0, 0, 0)});

  const auto telemetry = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(telemetry.has_value());
  // Main tokens: input 4615 = uncached 10 + 5 plus cache_creation 2000 plus cache_read 300 + 2300,
  // output 40 + 60 = 100, and api_call_count 2 counts main entries only. Subagent usage lands in
  // subagent_tokens alone, input 6 = 1 + 2 + 3. Tool, skill and memory counts do merge: Bash 2 and
  // Skill 3 sum the main log and both read subagents.
  EXPECT_EQ(dump_json(telemetry->to_json()),
            R"({"tokens":{"input":4615,"output":100,"cache_read":2600,"cache_creation":2000,"input_uncached":15},)"
            R"("api_call_count":2,"completeness":"complete",)"
            R"("subagent_tokens":{"input":6,"output":4,"cache_read":3,"cache_creation":2,"input_uncached":1},)"
            R"("tool_breakdown":{"Bash":2,"Skill":3,"Read":1,"velmor:mcp:get_memories":2},)"
            R"("velmor_tool_usage":{"skills":["velmor-plan","velmor-review"]},)"
            R"("skill_calls":{"velmor-review":2,"velmor-plan":1},)"
            R"("memory_reads":{"team-style":1},)"
            R"("context_makeup":)" +
                dump_json(telemetry->context_makeup ? telemetry->context_makeup->to_json() : velmor::base::Json()) +
                R"(,"skills_used":["velmor-review","velmor-plan"],"session_id_match":null})");
  ASSERT_TRUE(telemetry->context_makeup.has_value());
  // 2000 matches the cache creation of the first main usage entry.
  EXPECT_EQ(telemetry->context_makeup->anchor_tokens, 2000);
  // Nothing of a path or a command reaches the upload.
  const std::string text = dump_json(telemetry->to_json());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("passwd"), std::string::npos);

  // The same session by its id; an id that is no UUID resolves nothing.
  EXPECT_TRUE(adapter_.get_telemetry_for_session(repo_, std::string(kUuidA)).has_value());
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, std::string("../") + kUuidA).has_value());
}

TEST_F(ClaudeViews, SubagentsWithoutApiCallsStillMerge) {
  main_log({usage_entry(1, 0, 0, 1)});
  write_log(subagents() / "agent-1.jsonl", {tools_entry(use("Grep", R"({"pattern":"x"})"))});
  const auto telemetry = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(telemetry.has_value());
  // The subagent's only entry has no usage, so subagent_tokens stays empty while its Grep call
  // still reaches tool_breakdown; the main usage creates no cache, so no context_makeup is
  // measured.
  EXPECT_FALSE(telemetry->subagent_tokens.has_value());
  EXPECT_EQ(dump_json(telemetry->tool_breakdown->to_json()), R"({"Grep":1})");
  EXPECT_FALSE(telemetry->skills_used.has_value());
  EXPECT_FALSE(telemetry->skill_calls.has_value());
  EXPECT_FALSE(telemetry->context_makeup.has_value());  // no stable prefix measured
}

TEST_F(ClaudeViews, LinkedSubagentFolderIsIgnored) {
  main_log({usage_entry(1, 0, 0, 1)});
  write_log(tmp_.path() / "subs" / "agent-1.jsonl", {usage_entry(9, 9, 9, 9, use("Grep", "{}"))});
  fs::create_directories(dir_ / kUuidA);
  // The subagents folder itself is a symlink to a folder with a usage- and tool-bearing log;
  // neither its tokens nor its Grep call appear, so a linked folder is not followed.
  fs::create_symlink(tmp_.path() / "subs", subagents());
  const auto telemetry = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_FALSE(telemetry->subagent_tokens.has_value());
  EXPECT_FALSE(telemetry->tool_breakdown.has_value());
}

TEST_F(ClaudeViews, NoApiCallsNoTelemetryButFacts) {
  main_log({tools_entry(use("Edit", R"({"file_path":"a.txt"})") + "," + use("Bash", R"({"command":"make"})", "b1"))});
  write_log(subagents() / "agent-1.jsonl", {usage_entry(1, 2, 3, 4)});
  // Telemetry needs an API call in the main log, and the subagent's usage does not supply one; the
  // facts view still builds, counting the Edit as a written file and not the Bash call.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_).has_value());
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->tokens.has_value());
  EXPECT_EQ(facts->written_files.size(), 1u);
  EXPECT_FALSE(facts->context_window.used.has_value());
  EXPECT_FALSE(facts->context_window.segments.has_value());
}

// Claude Code writes an approved plan into its own folder under the home folder; that file is
// no change of the session's, a file of the repository of the same name is.
TEST_F(ClaudeViews, ThePlanFileIsNoWrittenFile) {
  // The plan path is absolute under the fixture's home folder; the repository path with the same
  // .claude/plans tail is relative and stays in the list.
  const std::string plan = (home_ / ".claude" / "plans" / "calm-otter.md").string();
  main_log({tools_entry(use("Write", R"({"file_path":")" + plan + R"("})") + "," +
                        use("Edit", R"({"file_path":"src/a.txt"})", "e1") + "," +
                        use("Write", R"({"file_path":"docs/.claude/plans/x.md"})", "w2"))});
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts.has_value());
  std::vector<std::string> paths;
  for (const auto& file : facts->written_files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.txt", "docs/.claude/plans/x.md"}));
}

TEST_F(ClaudeViews, SessionFacts) {
  main_log({usage_entry(3, 1000, 0, 7, use("Write", R"({"file_path":"src/new.cpp"})") + "," +
                                        use("Bash", R"({"command":"make test"})", "b1") + "," +
                                        use("Skill", R"({"skill":"velmor-plan"})")),
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","is_error":true}]}})",
            usage_entry(12, 0, 0, 5)});
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->session_id, kUuidA);
  // tokens input 1015 = uncached 3 + 12 plus creation 1000, output 7 + 5 = 12; context_window.used
  // is 12 from the latest usage alone, window 200000 comes with the claude-sonnet model, and the
  // one segment is that turn's new input.
  EXPECT_EQ(dump_json(facts->context_window.to_json()),
            R"({"used":12,"window":200000,"segments":[{"kind":"conversation","label":"New input this turn","tokens":12}]})");
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_TRUE(facts->writes_in_trace);
  EXPECT_FALSE(facts->trace.empty());
  // A Write of a path is reported as added.
  EXPECT_EQ(dump_json(facts->written_files.at(0).to_json()), R"({"path":"src/new.cpp","change":"added"})");
  EXPECT_EQ(facts->first_stable_tokens, 1000);
  EXPECT_FALSE(facts->steps.empty());
  EXPECT_EQ(dump_json(facts->tokens->to_json()),
            R"({"input":1015,"output":12,"cache_read":0,"cache_creation":1000,"input_uncached":15})");
  EXPECT_EQ(facts->velmor_usage->skills, std::vector<std::string>{"velmor-plan"});
  EXPECT_TRUE(facts->context_makeup.has_value());

  // When the facts build, the result form carries them and no reason.
  const auto result = adapter_.get_session_facts_result(repo_, std::nullopt);
  EXPECT_TRUE(result.facts.has_value());
  EXPECT_FALSE(result.reason.has_value());
}

TEST_F(ClaudeViews, ContextWindowOfTheLatestUsage) {
  struct Case {
    std::string usage;
    std::string window;
  };
  // used sums input, cache creation and cache read of the latest usage and leaves output out: 1 +
  // 20 + 300 = 321, with the 9 output dropped. Segments come in the order stable, cache-write,
  // conversation, and a zero count gives no segment, so the all-zero case has an empty list. These
  // entries name no model, so window is null in every case.
  const Case cases[] = {
      {R"({"input_tokens":12})",
       R"({"used":12,"window":null,"segments":[{"kind":"conversation","label":"New input this turn","tokens":12}]})"},
      {R"({"input_tokens":0,"cache_read_input_tokens":0})", R"({"used":0,"window":null,"segments":[]})"},
      {R"({"input_tokens":1,"cache_creation_input_tokens":20,"cache_read_input_tokens":300,"output_tokens":9})",
       R"({"used":321,"window":null,"segments":[)"
       R"J({"kind":"stable","label":"Cached context (system, tools, conversation)","tokens":300},)J"
       R"({"kind":"cache-write","label":"Newly cached this turn","tokens":20},)"
       R"({"kind":"conversation","label":"New input this turn","tokens":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    main_log({R"({"type":"assistant","message":{"usage":)" + c.usage + "}}"});
    const auto facts = adapter_.get_session_facts(repo_);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(dump_json(facts->context_window.to_json()), c.window);
  }
}

TEST_F(ClaudeViews, TheWindowClaudeCodeReportedWinsOverTheModelName) {
  main_log(
      {R"({"type":"assistant","message":{"model":"claude-opus-4-7","usage":{"input_tokens":12}}})"});
  auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts.has_value());
  // The model name alone gives a window of 200000.
  EXPECT_EQ(facts->context_window.window, 200000);
  EXPECT_EQ(facts->model, "claude-opus-4-7");  // kept for the attestation, not in the mapping form
  EXPECT_FALSE(facts->to_json().contains("model"));

  // As a hook command keeps it from Claude Code's payload.
  velmor::agents::claude_window::remember(
      velmor::base::Json{{"session_id", kUuidA},
                         {"hook_event_name", "SessionStart"},
                         {"model", "claude-opus-4-7"},
                         {"context_window", {{"context_window_size", 1000000}}}});
  facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->context_window.window, 1000000);
}

TEST_F(ClaudeViews, EmptyLogGivesEmptyFacts) {
  write_log(dir_ / (std::string(kUuidA) + ".jsonl"), {});
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->tokens.has_value());
  // A log without lines still gives facts, but every token and window field is null rather than
  // zero.
  EXPECT_EQ(dump_json(facts->context_window.to_json()), R"({"used":null,"window":null,"segments":null})");
  EXPECT_TRUE(facts->written_files.empty());
}

TEST_F(ClaudeViews, FailureReasons) {
  // Invalid lines only: nothing to build, and the reason says so.
  write_log(dir_ / (std::string(kUuidA) + ".jsonl"), {"{broken", "[1]"});
  EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string(kUuidA)).has_value());
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string(kUuidA)), "parse-error");
  auto result = adapter_.get_session_facts_result(repo_, std::string(kUuidA));
  EXPECT_FALSE(result.facts.has_value());
  EXPECT_EQ(result.reason, "parse-error");

  // An id that is no UUID resolves nothing.
  EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string("not-a-uuid")).has_value());
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::string("not-a-uuid")), "session-missing");

  // No store at all.
  fs::remove_all(home_ / ".claude");
  // Removing the whole .claude folder turns the reason into store-missing, and telemetry fails as
  // well.
  result = adapter_.get_session_facts_result(repo_, std::nullopt);
  EXPECT_FALSE(result.facts.has_value());
  EXPECT_EQ(result.reason, "store-missing");
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_).has_value());
}

}  // namespace
