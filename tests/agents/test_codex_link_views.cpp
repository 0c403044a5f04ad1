// The two views of a Codex CLI session, and why there are no facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace sf = velmor::agents::session_facts;
using velmor::agents::codex_link::CodexLinkAdapter;
using velmor::agents::tool_tally::Counter;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::CodexHome;
using velmor::testing::CodexLogCapture;
using velmor::testing::kCodexIdA;
using velmor::testing::kCodexIdB;

// Wraps `info` as a token_count event with no timestamp, so these tests exercise the counts alone
// and never the dating of calls.
std::string token_count(const Json& info) {
  return dump_json(Json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", info}}}});
}
// The arguments go in as JSON text, not as a nested object, so the adapter has to parse the string
// before it can read a command such as `cmd`.
std::string tool_call(const std::string& name, const std::string& id, const Json& args) {
  return dump_json(Json{{"type", "response_item"},
                        {"payload", {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", dump_json(args)}}}});
}
// Only a snapshot flagged full replaces the context estimates (the walk tests show non-full ones
// change nothing), so every world line here sets `full` to true.
std::string world(const Json& state) {
  return dump_json(Json{{"type", "world_state"}, {"payload", {{"full", true}, {"state", state}}}});
}

using Views = CodexHome;

// Covers three ways of finding nothing: no session store yet, a store whose only rollout belongs
// to another working directory, and an explicit id that matches no rollout.
TEST_F(Views, NoStoreAndNoSession) {
  CodexLogCapture log;
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
  EXPECT_FALSE(adapter_.get_session_facts(repo_));
  // Nothing has been written under the fixture's home yet, so the reason names the store rather
  // than the session.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "store-missing");

  // A rollout of another repository only.
  write_rollout(sessions() / rollout_name(kCodexIdA), {velmor::testing::meta_line("/elsewhere")});
  // The meta line's cwd is "/elsewhere", not `repo_`, so the one rollout present is not this
  // repository's.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
  EXPECT_FALSE(adapter_.get_session_facts(repo_));
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "session-missing");

  // An explicit id that is no UUID, or has no rollout, is missing even with rollouts here.
  repo_rollout(kCodexIdB, {token_count({{"total_token_usage", {{"input_tokens", 1}}}})});
  // The first id is not UUID-shaped and the second is well formed but has no rollout; neither
  // falls back to kCodexIdB's rollout, which does exist for this repository.
  for (const std::string& id : std::vector<std::string>{"not-a-uuid", "019a2b3c-4d5e-6f70-8a9b-000000000009"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, id));
    EXPECT_FALSE(adapter_.get_session_facts(repo_, id));
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, id), "session-missing");
    // The combined result must agree with the separate facts and reason calls.
    const auto result = adapter_.get_session_facts_result(repo_, id);
    EXPECT_FALSE(result.facts);
    EXPECT_EQ(result.reason, "session-missing");
  }
  // A missing session is an ordinary outcome, so none of these lookups logs an extraction failure.
  EXPECT_FALSE(log.contains("extraction failed"));
}

// Session totals come from the last running total only, and cached input is split out of input
// into cache reads and new input.
TEST_F(Views, TokenTotalsAndApiCalls) {
  struct Case {
    Json cached;
    std::int64_t cache_read;
    std::int64_t uncached;
  };
  // Input is 1000 in every case: cached 800 leaves 200 new; cached 1200 exceeds the input and
  // leaves 0, not a negative count; no cached count gives 0 and 1000; the text "300" is read as a
  // number and leaves 700.
  const std::vector<Case> cases = {{800, 800, 200}, {1200, 1200, 0}, {Json(), 0, 1000}, {"300", 300, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.cached));
    Json total = {{"input_tokens", 1000}, {"output_tokens", 50}};
    if (!c.cached.is_null()) total["cached_input_tokens"] = c.cached;
    // The third total replaces the first (input 1) rather than adding to it; the middle count has
    // only a last call, so two counts carry totals and api_call_count is 2.
    repo_rollout(kCodexIdA, {token_count({{"total_token_usage", {{"input_tokens", 1}}}}),
                             token_count({{"last_token_usage", {{"input_tokens", 5}}}}),  // no totals: not a call
                             token_count({{"total_token_usage", total}})});
    const auto telemetry = adapter_.get_telemetry_for_session(repo_);
    ASSERT_TRUE(telemetry);
    // The fourth field of the totals is 0 in every case.
    EXPECT_EQ(telemetry->tokens, (sf::TokenTotals{1000, 50, c.cache_read, 0, c.uncached}));
    EXPECT_EQ(telemetry->api_call_count, 2);
    // With totals present the telemetry is complete; no tool calls were made, so there is no
    // breakdown and no velmor tool usage.
    EXPECT_EQ(telemetry->completeness, "complete");
    EXPECT_FALSE(telemetry->tool_breakdown);
    EXPECT_FALSE(telemetry->velmor_tool_usage);
    // Nothing else is uploaded.
    EXPECT_FALSE(telemetry->subagent_tokens);
    EXPECT_FALSE(telemetry->skill_calls);
    EXPECT_FALSE(telemetry->context_makeup);

    const auto facts = adapter_.get_session_facts(repo_);
    ASSERT_TRUE(facts);
    // The facts view reports the very totals the telemetry view does.
    EXPECT_EQ(facts->tokens, telemetry->tokens);
  }
}

// Tool calls with no token count still yield telemetry, marked partial, carrying the tool
// breakdown but no tokens or call count.
TEST_F(Views, ToolCallsWithoutTokenCounts) {
  repo_rollout(kCodexIdA, {tool_call("exec_command", "c1", {{"cmd", "git status"}}), tool_call("view_image", "c2", Json::object())});
  const auto telemetry = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->completeness, "partial");
  EXPECT_FALSE(telemetry->tokens);
  EXPECT_FALSE(telemetry->api_call_count);
  // exec_command is counted as Bash, while view_image keeps its own name.
  EXPECT_EQ(telemetry->tool_breakdown, (Counter{{"Bash", 1}, {"view_image", 1}}));
  EXPECT_FALSE(telemetry->velmor_tool_usage);

  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->tokens);
  // Without any token count every context-window field is null rather than zero.
  EXPECT_EQ(dump_json(facts->context_window.to_json()), R"({"used":null,"window":null,"segments":null})");
  EXPECT_TRUE(facts->trace_supported);
  // Two rows: one for the Bash call, and one Other row, where view_image falls in the trace.
  EXPECT_EQ(facts->trace.size(), 2u);
}

// A rollout holding only its meta line gives no telemetry, yet facts still exist, with the session
// id and every other part empty.
TEST_F(Views, OnlyTheMetaLine) {
  repo_rollout(kCodexIdA);
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, kCodexIdA);
  EXPECT_TRUE(facts->trace.empty());
  EXPECT_TRUE(facts->written_files.empty());
  // No tool event was seen, so the trace is reported as unsupported rather than as an empty trace.
  EXPECT_FALSE(facts->trace_supported);
  EXPECT_FALSE(facts->writes_in_trace);
  EXPECT_FALSE(facts->first_stable_tokens);
  EXPECT_FALSE(facts->context_sources);
  EXPECT_FALSE(facts->context_makeup);
  EXPECT_FALSE(facts->velmor_usage);
  // The steps are what derive_activity_steps gives for no trace, no writes and an empty summary.
  EXPECT_EQ(facts->steps, sf::derive_activity_steps({}, {}, sf::MilestoneSummary{}));
}

// The last call's input (5000) is split into cache read and new input only when the cached count
// is an integer from 0 up to the input; any other value gives one total segment.
TEST_F(Views, ContextWindowSegments) {
  struct Case {
    Json cached;
    const char* segments;
  };
  // 0, 4000 and 5000 split, e.g. 4000 cached leaves 1000 new; null, true, 4000.5, 4000.0 (a float,
  // though whole), 6000 (above the input), -1 and the text "4000" fall back to the total, unlike
  // the session totals, which read "300" as a number.
  const std::vector<Case> cases = {
      {0, R"([{"kind":"cache-read","label":"Cache read","tokens":0},{"kind":"uncached","label":"New input","tokens":5000}])"},
      {4000, R"([{"kind":"cache-read","label":"Cache read","tokens":4000},{"kind":"uncached","label":"New input","tokens":1000}])"},
      {5000, R"([{"kind":"cache-read","label":"Cache read","tokens":5000},{"kind":"uncached","label":"New input","tokens":0}])"},
      {Json(), R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {true, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {4000.5, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {4000.0, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {6000, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {-1, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {"4000", R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.cached));
    Json last = {{"input_tokens", 5000}};
    if (!c.cached.is_null()) last["cached_input_tokens"] = c.cached;
    // As Codex CLI 0.171 writes a turn's settings, the model among them.
    const Json turn = {{"type", "turn_context"},
                       {"payload", {{"cwd", "/r"}, {"model", "gpt-5-codex"}}}};
    // The model comes from the turn_context line and the window from the count's
    // model_context_window.
    repo_rollout(kCodexIdA, {dump_json(turn), token_count({{"last_token_usage", last},
                                                           {"model_context_window", 272000}})});
    const auto facts = adapter_.get_session_facts(repo_);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->model, "gpt-5-codex");
    // `used` is the last call's input_tokens, here 5000, out of the 272000-token window.
    EXPECT_EQ(facts->context_window.used, 5000);
    EXPECT_EQ(facts->context_window.window, 272000);
    EXPECT_EQ(dump_json(facts->context_window.to_json()["segments"]), c.segments);
    EXPECT_FALSE(facts->tokens);  // per-call usage is no session total
  }
}

// Estimates are characters divided by four, rounded up: "abcd" gives 1 token of instructions and
// the eight-character skills body gives 2.
TEST_F(Views, ContextSources) {
  const Json skills = {{"includeInstructions", true}, {"body", std::string(8, 'b')}};
  struct Case {
    Json state;
    const char* sources;
  };
  // An empty instructions text counts as no text and there are no skills, so the sources are null
  // rather than an empty row list.
  const std::vector<Case> cases = {
      {{{"agents_md", {{"text", "abcd"}}}, {"host_skills", skills}},
       R"({"rows":[{"kind":"instructions","label":"Instructions","tokens":1,"confidence":"approx"},)"
       R"({"kind":"skills","label":"Skills instructions & menu","tokens":2,"confidence":"approx"}]})"},
      {{{"host_skills", skills}}, R"({"rows":[{"kind":"skills","label":"Skills instructions & menu","tokens":2,"confidence":"approx"}]})"},
      {{{"agents_md", {{"text", ""}}}}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.state));
    repo_rollout(kCodexIdA, {world(c.state)});
    const auto facts = adapter_.get_session_facts(repo_);
    ASSERT_TRUE(facts);
    EXPECT_EQ(dump_json(velmor::base::optional_json(facts->context_sources)), c.sources);
  }
}

// The facts' session id comes from the explicit id when one is given, else from the rollout's meta
// line.
TEST_F(Views, SessionIdOfTheFacts) {
  repo_rollout(kCodexIdA);
  // An explicit id goes in unchanged, whatever the rollout names.
  write_rollout(sessions() / rollout_name(kCodexIdB), {velmor::testing::meta_line(repo_.string(), "other")}, 500);
  // kCodexIdB's rollout names "other" in its meta line, yet the explicit id is returned as given.
  EXPECT_EQ(adapter_.get_session_facts(repo_, std::string(kCodexIdB))->session_id, kCodexIdB);
  // Without one, the rollout's own id, or none when it names none.
  EXPECT_EQ(adapter_.get_session_facts(repo_)->session_id, kCodexIdA);
  // This meta line has a matching cwd but no id, and the facts then carry no session id at all,
  // not one taken from the file name.
  write_rollout(sessions() / "2026" / "01" / "01" / rollout_name(kCodexIdA),
                {R"({"type":"session_meta","payload":{"cwd":")" + repo_.string() + R"("}})"});
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->session_id);
}

// A patch whose output reports exit code 0 records its file, and a pytest run exiting 1 becomes a
// failed tests-run milestone.
TEST_F(Views, WrittenFilesAndSteps) {
  const std::string patch = "*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch\n";
  repo_rollout(kCodexIdA, {
      dump_json(Json{{"type", "response_item"}, {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "p1"}, {"input", patch}}}}),
      dump_json(Json{{"type", "response_item"}, {"payload", {{"type", "custom_tool_call_output"}, {"call_id", "p1"}, {"output", "Exit code: 0"}}}}),
      tool_call("exec_command", "t1", {{"cmd", "pytest -q"}}),
      dump_json(Json{{"type", "response_item"}, {"payload", {{"type", "function_call_output"}, {"call_id", "t1"}, {"output", "Process exited with code 1"}}}}),
  });
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->written_files, (std::vector<sf::WrittenFile>{{"a.txt", "added"}}));
  EXPECT_FALSE(facts->writes_in_trace);
  sf::MilestoneSummary summary;
  // One tests-run call, failed, whose first and latest sequence are both 1.
  summary.emplace_back("tests-run", sf::MilestoneSummaryEntry{1, true, 1, 1});
  EXPECT_EQ(facts->steps, sf::derive_activity_steps(facts->trace, facts->written_files, summary));
}

// A text given as a number cannot be measured, so the walk throws; each view catches this, logs
// its own failure once and reports nothing.
TEST_F(Views, WalkErrorsBecomeParseErrors) {
  repo_rollout(kCodexIdA, {world({{"agents_md", {{"text", 12}}}})});
  CodexLogCapture log;
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
  EXPECT_FALSE(adapter_.get_session_facts(repo_));
  EXPECT_EQ(log.count("Codex CLI telemetry extraction failed"), 1u);
  EXPECT_EQ(log.count("Codex CLI session facts extraction failed"), 1u);
  // The thrown walk error surfaces as parse-error, not as a missing session.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "parse-error");
  const auto result = adapter_.get_session_facts_result(repo_, std::nullopt);
  EXPECT_FALSE(result.facts);
  EXPECT_EQ(result.reason, "parse-error");
}

}  // namespace
