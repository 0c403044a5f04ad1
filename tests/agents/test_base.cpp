#include "velmor/agents/base.hpp"

#include <gtest/gtest.h>

#include "logger_capture.hpp"

#include <limits>
#include <stdexcept>

namespace ab = velmor::agents::base;
using velmor::base::Json;

namespace {

TEST(SafeInt, Table) {
  struct Case {
    Json value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {nullptr, 0},
      {42, 42},
      {-7, -7},
      {1234.9, 1234},
      {-1234.9, -1234},
      {true, 0},
      {false, 0},
      {"17", 17},
      {" 17 ", 17},
      {"1_000", 1000},
      {"12.5", 0},
      {"abc", 0},
      {"", 0},
      {Json::array({1}), 0},
      {Json::object({{"a", 1}}), 0},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), 0},
      {1e300, 0},
      {-9.3e18, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ab::safe_int(c.value), c.expected);
  }
}

TEST(DirectoryInRepository, TheRootOrAFolderInsideIt) {
  const struct {
    const char* recorded;
    bool inside;
  } cases[] = {
      {"/w/shop", true},       {"/w/shop/src", true},     {"/w/shop/a/b.c", true},
      {"/w/shop/", false},     {"/w/shop2", false},       {"/w/shop-x/src", false},
      {"/w/shop//src", false}, {"/w/shop/./src", false},  {"/w/shop/../x", false},
      {"/w/shop/src/", false}, {"/w/sho", false},         {"", false},
      {"/W/shop/src", false},  {"/w/shop/src/..", false}, {"/w/shop/.hidden", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    EXPECT_EQ(ab::directory_in_repository(c.recorded, "/w/shop"), c.inside);
  }
  EXPECT_FALSE(ab::directory_in_repository("/w/shop/src", "/w/shop/"));
  EXPECT_FALSE(ab::directory_in_repository("/src", ""));
}

TEST(HookRowJson, KeysInOrderAbsentOnesLeftOut) {
  const ab::HookRow gate{"claude-code-hook", "PreToolUse", "Bash", "Bash(git *)",
                         "velmor rules context --phase pre_commit --event PreToolUse", "pre_commit"};
  EXPECT_EQ(gate.to_json().dump(),
            R"json({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)",)json"
            R"json("command":"velmor rules context --phase pre_commit --event PreToolUse","phase":"pre_commit"})json");
  const ab::HookRow start{"claude-code-hook", "SessionStart", std::nullopt, std::nullopt,
                          "velmor sync --session-start", "session_sync"};
  EXPECT_EQ(start.to_json().dump(),
            R"({"type":"claude-code-hook","event":"SessionStart","command":"velmor sync --session-start","phase":"session_sync"})");
}

TEST(AgentTelemetryJson, UnsetFieldsAreNull) {
  ab::AgentTelemetry telemetry;
  telemetry.tokens = velmor::agents::session_facts::TokenTotals{10, 2, 3, 4, 3};
  telemetry.api_call_count = 2;
  telemetry.completeness = "complete";
  telemetry.tool_breakdown = ab::Counter{{"Read", 3}, {"velmor:cli:sync", 1}};
  EXPECT_EQ(telemetry.to_json().dump(),
            R"({"tokens":{"input":10,"output":2,"cache_read":3,"cache_creation":4,"input_uncached":3},)"
            R"("api_call_count":2,"completeness":"complete","subagent_tokens":null,)"
            R"("tool_breakdown":{"Read":3,"velmor:cli:sync":1},"velmor_tool_usage":null,)"
            R"("skill_calls":null,"memory_reads":null,"context_makeup":null,"skills_used":null,)"
            R"("session_id_match":null})");
}

// An adapter with everything left to the base, and one with facts and a reason.
class BareAdapter : public ab::AgentAdapter {
 public:
  std::string_view name() const override { return "bare"; }
  std::string_view provider() const override { return "nobody"; }
};

class ScriptedAdapter : public ab::AgentAdapter {
 public:
  std::optional<velmor::agents::session_facts::SessionFacts> facts;
  std::optional<std::string> reason;
  bool throw_reason = false;
  mutable std::vector<std::string> calls;

  std::string_view name() const override { return "scripted"; }
  std::string_view provider() const override { return "test"; }
  std::optional<velmor::agents::session_facts::SessionFacts> extract_session_facts(
      const std::filesystem::path& root, const std::optional<std::string>& id) const override {
    calls.push_back("facts " + root.string() + " " + id.value_or("-"));
    return facts;
  }
  std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& root, const std::optional<std::string>& id) const override {
    calls.push_back("reason " + root.string() + " " + id.value_or("-"));
    if (throw_reason) throw std::runtime_error("store unreadable");
    return reason;
  }
};

TEST(AgentAdapterBase, Defaults) {
  const BareAdapter adapter;
  EXPECT_FALSE(adapter.detect());
  EXPECT_TRUE(adapter.get_hook_configs().empty());
  EXPECT_EQ(adapter.get_session_start_config(), std::nullopt);
  EXPECT_EQ(adapter.map_attention_event(Json{{"hook_event_name", "Notification"}}), std::nullopt);
  EXPECT_FALSE(adapter.npx_covers_skills("/r"));
  adapter.write_skills("/r", {Json{{"slug", "x"}}});
  EXPECT_EQ(adapter.get_session_id("/r"), std::nullopt);
  EXPECT_TRUE(adapter.list_sessions("/r").empty());
  EXPECT_TRUE(adapter.list_session_ids("/r").empty());
  EXPECT_EQ(adapter.get_telemetry_for_session("/r"), std::nullopt);
  EXPECT_EQ(adapter.get_session_usage("/r"), std::nullopt);
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  EXPECT_EQ(ab::capabilities_to_json(adapter.session_context_capabilities()).dump(),
            R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})");
  const auto result = adapter.get_session_facts_result("/r", "s1");
  EXPECT_EQ(result.facts.has_value(), false);
  EXPECT_EQ(result.reason, std::nullopt);
}

// An adapter whose extraction fails in each way the public entry must absorb; its usage comes
// from its facts, as the base takes it by default.
class FailingTelemetryAdapter : public ab::AgentAdapter {
 public:
  bool throw_text = true;
  std::string_view name() const override { return "failing"; }
  std::string_view provider() const override { return "test"; }

 protected:
  std::optional<ab::AgentTelemetry> extract_telemetry(const std::filesystem::path& /*root*/,
                                                      const std::optional<std::string>& /*id*/) const override {
    return fail<ab::AgentTelemetry>();
  }
  std::optional<ab::SessionFacts> extract_session_facts(
      const std::filesystem::path& /*root*/,
      const std::optional<std::string>& /*id*/) const override {
    return fail<ab::SessionFacts>();
  }

 private:
  template <typename T>
  std::optional<T> fail() const {
    if (throw_text) throw std::runtime_error("store unreadable");
    throw 42;
  }
};

TEST(AgentAdapterBase, TelemetryAndUsageFailuresAreLoggedAndNeverReachTheCaller) {
  const velmor::testing::LoggerCapture log("velmor_precommit.agents.base");
  FailingTelemetryAdapter adapter;
  EXPECT_EQ(adapter.get_telemetry_for_session("/r", "s1"), std::nullopt);
  EXPECT_EQ(adapter.get_session_usage("/r", "s1"), std::nullopt);
  adapter.throw_text = false;
  EXPECT_EQ(adapter.get_telemetry_for_session("/r"), std::nullopt);
  EXPECT_EQ(adapter.get_session_usage("/r"), std::nullopt);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"failing telemetry extraction failed: store unreadable",
                                      "failing usage extraction failed: store unreadable",
                                      "failing telemetry extraction failed",
                                      "failing usage extraction failed"}));
}

// An adapter whose facts extraction fails in the way it is told, with or without a failure log.
class FailingFactsAdapter : public ab::AgentAdapter {
 public:
  enum class Throw { text, other, unanswerable };
  Throw what = Throw::text;
  bool logs = true;
  std::string_view name() const override { return "failing"; }
  std::string_view provider() const override { return "test"; }

 protected:
  std::optional<velmor::agents::session_facts::SessionFacts> extract_session_facts(
      const std::filesystem::path& /*root*/,
      const std::optional<std::string>& /*id*/) const override {
    if (what == Throw::unanswerable) throw ab::UnanswerableError("no home");
    if (what == Throw::text) throw std::runtime_error("store unreadable");
    throw 42;
  }
  std::optional<FailureLog> session_facts_failure_log() const override {
    if (!logs) return std::nullopt;
    return FailureLog{velmor::base::log<"velmor_precommit.agents.base">(), "Failing Agent"};
  }
};

TEST(AgentAdapterBase, FactsFailuresAreAbsorbedOnlyWhereAFailureLogIsNamed) {
  using Throw = FailingFactsAdapter::Throw;
  struct Case {
    Throw what;
    bool logs;
    bool reaches_caller;
    const char* line;  // logged, when absorbed
  };
  const Case cases[] = {
      {Throw::text, true, false, "Failing Agent session facts extraction failed: store unreadable"},
      {Throw::other, true, false, "Failing Agent session facts extraction failed"},
      {Throw::unanswerable, true, true, nullptr},
      {Throw::text, false, true, nullptr},
      {Throw::other, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.what)) + (c.logs ? " logged" : " unlogged"));
    const velmor::testing::LoggerCapture log("velmor_precommit.agents.base");
    FailingFactsAdapter adapter;
    adapter.what = c.what;
    adapter.logs = c.logs;
    if (c.reaches_caller) {
      EXPECT_ANY_THROW((void)adapter.get_session_facts("/r", "s1"));
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(adapter.get_session_facts("/r", "s1"), std::nullopt);
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
  }
}

TEST(AgentAdapterBase, FactsResultAsksTheReasonOnlyWithoutFacts) {
  ScriptedAdapter adapter;
  adapter.reason = "session-missing";
  auto result = adapter.get_session_facts_result("/ws", "abc");
  EXPECT_EQ(result.reason, "session-missing");
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"facts /ws abc", "reason /ws abc"}));

  adapter.calls.clear();
  adapter.facts = velmor::agents::session_facts::SessionFacts{};
  adapter.facts->session_id = "abc";
  result = adapter.get_session_facts_result("/ws", std::nullopt);
  ASSERT_TRUE(result.facts);
  EXPECT_EQ(result.reason, std::nullopt);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"facts /ws -"}));

  adapter.facts.reset();
  adapter.throw_reason = true;
  EXPECT_THROW((void)adapter.get_session_facts_result("/ws", "abc"), std::runtime_error);
}

TEST(AgentAdapterBase, AllCapabilities) {
  constexpr ab::Capability all_true[] = {{"tokens", true}, {"trace", true}};
  constexpr ab::Capability one_false[] = {{"tokens", true}, {"trace", false}};
  EXPECT_TRUE(ab::all_capabilities(all_true));
  EXPECT_FALSE(ab::all_capabilities(one_false));
  EXPECT_TRUE(ab::all_capabilities({}));
}

}  // namespace
