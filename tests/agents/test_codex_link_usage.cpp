// The model calls of a Codex CLI rollout, from its running token counts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "agents/usage_calls.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/base/json.hpp"

namespace {

using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::CodexHome;
using velmor::testing::kCodexIdA;

Json counts(int input, int cached, int output, int reasoning) {
  return Json{{"input_tokens", input},
              {"cached_input_tokens", cached},
              {"output_tokens", output},
              {"reasoning_output_tokens", reasoning},
              {"total_tokens", input + output}};
}
// A token count at `at`: the running total and the last call, either left out when null.
std::string count_at(const std::string& at, const Json& total, const Json& last) {
  Json info = Json::object();
  if (!total.is_null()) info["total_token_usage"] = total;
  if (!last.is_null()) info["last_token_usage"] = last;
  return dump_json(Json{{"timestamp", at},
                        {"type", "event_msg"},
                        {"payload", {{"type", "token_count"}, {"info", info}}}});
}
std::string turn_with(const std::string& model) {
  return dump_json(Json{{"type", "turn_context"}, {"payload", {{"model", model}}}});
}

constexpr std::int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z

using CodexUsage = CodexHome;

// A call is what the running total grew by: a count that repeats the total (Codex CLI writes one
// whenever it refreshes its limits) is none; cached input is a cache read, not input; the
// reasoning is in the output already. A total that went down began anew: its last call counts.
TEST_F(CodexUsage, EachCallIsWhatTheTotalGrewBy) {
  repo_rollout(
      kCodexIdA,
      {turn_with("gpt-5-codex"),
       count_at("2026-01-01T00:00:01.000Z", counts(1000, 200, 50, 20), counts(1000, 200, 50, 20)),
       count_at("2026-01-01T00:00:02.000Z", counts(1000, 200, 50, 20), counts(1000, 200, 50, 20)),
       count_at("2026-01-01T00:00:03.000Z", counts(2500, 1100, 80, 20), counts(1500, 900, 30, 0)),
       dump_json(
           Json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", nullptr}}}}),
       turn_with("gpt-5.1-codex-max"),
       count_at("2026-01-01T00:00:04.000Z", counts(300, 100, 10, 0), counts(300, 100, 10, 0)),
       count_at("2026-01-01T00:00:05.000Z", nullptr, counts(40, 0, 4, 0))});
  const auto usage = adapter_.get_session_usage(repo_, std::string(kCodexIdA));
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->complete);
  EXPECT_EQ(
      velmor::testing::calls_of(*usage),
      (std::vector<velmor::testing::UsageCall>{{"gpt-5-codex", kT0 + 1000, {800, 50, 0, 200}},
                                               {"gpt-5-codex", kT0 + 3000, {600, 30, 0, 900}},
                                               {"gpt-5.1-codex-max", kT0 + 4000, {200, 10, 0, 100}},
                                               {"gpt-5.1-codex-max", kT0 + 5000, {40, 4, 0, 0}}}));

  // A line that is no JSON may have been a count: it is skipped and counted, and the lines read
  // give the usage.
  repo_rollout(kCodexIdA,
               {turn_with("gpt-5-codex"), R"({"timestamp":"2026-01-01T00:00:01Z","type":"ev)",
                count_at("2026-01-01T00:00:02.000Z", counts(40, 0, 4, 0), counts(40, 0, 4, 0))});
  const auto cut = adapter_.get_session_usage(repo_, std::string(kCodexIdA));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->complete);
  EXPECT_EQ(cut->skipped_lines, 1);
  EXPECT_EQ(velmor::testing::calls_of(*cut),
            (std::vector<velmor::testing::UsageCall>{{"gpt-5-codex", kT0 + 2000, {40, 4, 0, 0}}}));
}

// Codex CLI writes a call's count once the tool calls its answer asked for have run: the call
// is dated by its answer (the model's items, not what went to the model), so that a change that
// begins or ends between the two holds the call it made. A count with no answer since the last
// one keeps its own time.
TEST_F(CodexUsage, ACallIsDatedByItsAnswer) {
  const auto item = [](const std::string& at, const Json& payload) {
    return dump_json(Json{{"timestamp", at}, {"type", "response_item"}, {"payload", payload}});
  };
  repo_rollout(
      kCodexIdA,
      {turn_with("gpt-5-codex"),
       item("2026-01-01T00:00:00.500Z",
            {{"type", "message"}, {"role", "user"}, {"content", Json::array()}}),
       item("2026-01-01T00:00:01.250Z", {{"type", "reasoning"}, {"summary", Json::array()}}),
       item("2026-01-01T00:00:01.300Z",
            {{"type", "function_call"}, {"name", "exec_command"}, {"call_id", "c1"}}),
       item("2026-01-01T00:00:04.000Z",
            {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "done"}}),
       count_at("2026-01-01T00:00:04.010Z", counts(1000, 0, 10, 0), counts(1000, 0, 10, 0)),
       item("2026-01-01T00:00:06.000Z",
            {{"type", "message"}, {"role", "assistant"}, {"content", Json::array()}}),
       count_at("2026-01-01T00:00:06.100Z", counts(2500, 900, 30, 0), counts(1500, 900, 20, 0)),
       count_at("2026-01-01T00:00:07.000Z", counts(2500, 900, 30, 0), counts(1500, 900, 20, 0)),
       count_at("2026-01-01T00:00:08.000Z", counts(2600, 900, 35, 0), counts(100, 0, 5, 0))});
  const auto usage = adapter_.get_session_usage(repo_, std::string(kCodexIdA));
  ASSERT_TRUE(usage);
  EXPECT_EQ(velmor::testing::calls_of(*usage),
            (std::vector<velmor::testing::UsageCall>{{"gpt-5-codex", kT0 + 1300, {1000, 10, 0, 0}},
                                                     {"gpt-5-codex", kT0 + 6000, {600, 20, 0, 900}},
                                                     {"gpt-5-codex", kT0 + 8000, {100, 5, 0, 0}}}));
}

// Newer versions record each call's usage as its answer comes (`token_usage_record`), before
// the tools it asked for run: the call is read there, once per response, and its count, written
// later, adds nothing. So the call whose answer made a commit is in the log while the commit's
// hooks read it. A count no record came before still gives its call.
TEST_F(CodexUsage, AUsageRecordGivesTheCallAsItsAnswerCame) {
  const auto record = [](const std::string& at, const std::string& response, const Json& usage) {
    return dump_json(Json{{"timestamp", at},
                          {"type", "token_usage_record"},
                          {"payload", {{"response_id", response}, {"usage", usage}}}});
  };
  const auto called = [](const std::string& at) {
    return dump_json(Json{{"timestamp", at},
                          {"type", "response_item"},
                          {"payload", {{"type", "function_call"}, {"call_id", "c"}}}});
  };
  repo_rollout(
      kCodexIdA,
      {turn_with("gpt-5-codex"), called("2026-01-01T00:00:01.000Z"),
       record("2026-01-01T00:00:01.010Z", "resp_1", counts(1234, 0, 41, 1)),
       count_at("2026-01-01T00:00:03.000Z", counts(1234, 0, 41, 1), counts(1234, 0, 41, 1)),
       called("2026-01-01T00:00:04.000Z"),
       record("2026-01-01T00:00:04.005Z", "resp_2", counts(2234, 500, 42, 2)),
       record("2026-01-01T00:00:04.006Z", "resp_2", counts(2234, 500, 42, 2)),
       count_at("2026-01-01T00:00:06.000Z", counts(3468, 500, 83, 3), counts(2234, 500, 42, 2)),
       called("2026-01-01T00:00:07.500Z"),
       count_at("2026-01-01T00:00:08.000Z", counts(3568, 500, 90, 3), counts(100, 0, 7, 0))});
  const auto usage = adapter_.get_session_usage(repo_, std::string(kCodexIdA));
  ASSERT_TRUE(usage);
  EXPECT_EQ(velmor::testing::calls_of(*usage), (std::vector<velmor::testing::UsageCall>{
                                                   {"gpt-5-codex", kT0 + 1010, {1234, 41, 0, 0}},
                                                   {"gpt-5-codex", kT0 + 4005, {1734, 42, 0, 500}},
                                                   {"gpt-5-codex", kT0 + 7500, {100, 7, 0, 0}}}));
}

}  // namespace
