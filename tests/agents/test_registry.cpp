/*
 * Tests the agent registry: how agent names are normalized, lookup and replacement by canonical
 * name, the fixed detection order, which agent the environment names, and the order and filtering
 * of installed hook rows. Each fixture test registers FakeAdapter objects through add, which hands
 * ownership to the registry and keeps a raw pointer for later checks. SetUp and TearDown empty the
 * registry, so no adapter outlives its test.
 */
#include "velmor/agents/registry.hpp"

#include <gtest/gtest.h>

#include "agents/fake_adapter.hpp"
#include "support/env_guard.hpp"

namespace reg = velmor::agents::registry;
using velmor::testing::FakeAdapter;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsetting VELMOR_AGENT, every RunMark variable and FAKE_SESSION_ID removes marks left by
    // whatever shell runs the tests, so the cases that expect no agent can pass.
    reg::clear_adapters();
    env_.unset("VELMOR_AGENT");
    for (const reg::RunMark& mark : reg::RUN_MARKS) env_.unset(std::string(mark.variable));
    env_.unset("FAKE_SESSION_ID");
  }
  void TearDown() override { reg::clear_adapters(); }

  FakeAdapter* add(std::unique_ptr<FakeAdapter> adapter) {
    // The raw pointer is taken before the move, because the unique_ptr is empty afterwards. It
    // stays usable only while the registry keeps that adapter.
    FakeAdapter* raw = adapter.get();
    reg::register_adapter(std::move(adapter));
    return raw;
  }
  velmor::testing::EnvGuard env_;
};

TEST(NormalizeAgentName, CanonicalAndIdempotent) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-code", "claude-code"}, {"Claude", "claude-code"},     {" claude_code ", "claude-code"},
      {"codex", "codex-cli"},         {"CODEX-CLI", "codex-cli"},    {"gemini", "gemini-cli"},
      {"cursor-agent", "cursor"},     {"open-code", "opencode"},     {"OpenCode", "opencode"},
      {"windsurf", "windsurf"},       {"My Agent", "my-agent"},      {"", ""},
  };
  // Each spelling must map to its canonical name, and normalizing that result again must leave it
  // unchanged. For example, " claude_code " becomes "claude-code", "My Agent" has no alias and
  // becomes "my-agent", and "" stays "".
  for (const auto& [name, canonical] : cases) {
    SCOPED_TRACE(name);
    const std::string once = reg::normalize_agent_name(name);
    EXPECT_EQ(once, canonical);
    EXPECT_EQ(reg::normalize_agent_name(once), once);
  }
}

TEST_F(RegistryTest, LookupByAnySpellingAndReplacement) {
  add(std::make_unique<FakeAdapter>("codex-cli"));
  EXPECT_EQ(reg::get_adapter_by_name("codex")->name(), "codex-cli");
  EXPECT_EQ(reg::get_adapter_by_name("Codex_CLI")->name(), "codex-cli");
  // "7" normalizes to no registered name, so lookup yields nullptr rather than throwing.
  EXPECT_EQ(reg::get_adapter_by_name("7"), nullptr);
  // Registering under a name that is already taken replaces the old adapter: lookup returns the
  // second one and the count stays at 1.
  FakeAdapter* second = add(std::make_unique<FakeAdapter>("codex-cli"));
  EXPECT_EQ(reg::get_adapter_by_name("codex-cli"), second);
  EXPECT_EQ(reg::all_adapters().size(), 1u);
}

TEST_F(RegistryTest, DetectionOrder) {
  // Registered in an order unlike the detection order; every one of them is marked.
  add(std::make_unique<FakeAdapter>("gemini-cli", true));
  add(std::make_unique<FakeAdapter>("zed", true));
  add(std::make_unique<FakeAdapter>("opencode", true));
  add(std::make_unique<FakeAdapter>("codex-cli", true));
  add(std::make_unique<FakeAdapter>("cursor", true));
  add(std::make_unique<FakeAdapter>("claude-code", true));
  std::vector<std::string> order;
  // all_adapters lists adapters in the fixed detection order, not in the order they were
  // registered, so zed comes last even though it was added second.
  for (const auto* adapter : reg::all_adapters()) order.emplace_back(adapter->name());
  EXPECT_EQ(order, (std::vector<std::string>{"claude-code", "cursor", "codex-cli", "opencode",
                                             "gemini-cli", "zed"}));
  // Three agents are marked at once; claude-code wins because it comes first in the detection
  // order.
  env_.set("GEMINI_CLI", "1");
  env_.set("CODEX_CLI_SESSION", "x");
  env_.set("CLAUDECODE", "1");
  EXPECT_EQ(reg::detect_active_agent()->name(), "claude-code");
}

// Who runs this process is read from its environment alone: each agent's marks, with the
// exact value where one counts, and the adapter's own session id variables.
TEST_F(RegistryTest, TheEnvironmentNamesTheAgent) {
  // env lists the variables to set for one case, and agent is the name expected back, or nullopt
  // when nothing should match.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> agent;
  };
  // Values count exactly: "1 " fails for CLAUDECODE, "0" for GEMINI_CLI and "true" for OPENCODE.
  // An empty CURSOR_TRACE_ID or FAKE_SESSION_ID counts as unset. In the last case cursor wins over
  // gemini-cli by detection order.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"CLAUDECODE", "1"}}, "claude-code"},
      {{{"CLAUDECODE", "1 "}}, std::nullopt},
      {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, "claude-code"},
      {{{"CURSOR_TRACE_ID", "abc"}}, "cursor"},
      {{{"CURSOR_TRACE_ID", ""}}, std::nullopt},
      {{{"CODEX_CLI_SESSION", "1"}}, "codex-cli"},
      {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
      {{{"GEMINI_CLI", "0"}}, std::nullopt},
      // OpenCode's shell: OPENCODE=1 beside OPENCODE_PID, which alone says nothing.
      {{{"OPENCODE", "1"}, {"OPENCODE_PID", "4242"}}, "opencode"},
      {{{"OPENCODE_PID", "4242"}}, std::nullopt},
      {{{"OPENCODE", "true"}}, std::nullopt},
      {{{"FAKE_SESSION_ID", "s-1"}}, "opencode"},
      {{{"FAKE_SESSION_ID", ""}}, std::nullopt},
      {{{"GEMINI_CLI", "1"}, {"CURSOR_TRACE_ID", "abc"}}, "cursor"},
  };
  for (const char* name : {"claude-code", "cursor", "codex-cli", "gemini-cli"}) {
    add(std::make_unique<FakeAdapter>(name, true));
  }
  // with_env_vars gives the opencode adapter FAKE_SESSION_ID as a session id variable, so that
  // variable alone, when non-empty, names opencode.
  add(std::make_unique<FakeAdapter>("opencode", true))->with_env_vars({"FAKE_SESSION_ID"});
  for (const Case& c : cases) {
    velmor::testing::EnvGuard scoped;
    std::string label;
    for (const auto& [name, value] : c.env) {
      scoped.set(name, value);
      // The label lists the case's assignments so that a failing EXPECT reports which environment
      // produced it.
      label += name + "=" + value + " ";
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(reg::detect_source_agent_name(), c.agent);
  }
}

TEST_F(RegistryTest, InstalledAgentsDoNotRunThisProcess) {
  // Every adapter finds its agent installed, one of them broken: none of that says who runs.
  add(std::make_unique<FakeAdapter>("gemini-cli", true));
  FakeAdapter* claude = add(std::make_unique<FakeAdapter>("claude-code", true));
  // Even when one adapter's detect throws, both calls below must return empty results without
  // letting the exception reach the test.
  claude->throws_on_detect();
  add(std::make_unique<FakeAdapter>("codex-cli", true));
  EXPECT_EQ(reg::detect_active_agent(), nullptr);
  EXPECT_EQ(reg::detect_source_agent_name(), std::nullopt);
  env_.set("GEMINI_CLI", "1");
  EXPECT_EQ(reg::detect_active_agent()->name(), "gemini-cli");
  EXPECT_EQ(reg::detect_source_agent_name(), "gemini-cli");
}

TEST_F(RegistryTest, VelmorAgentNamesTheAgent) {
  add(std::make_unique<FakeAdapter>("claude-code", true));
  add(std::make_unique<FakeAdapter>("cursor", false));
  env_.set("CLAUDECODE", "1");
  // VELMOR_AGENT is normalized, so "Cursor" selects the cursor adapter. It overrides the
  // CLAUDECODE mark even though cursor was built with false.
  env_.set("VELMOR_AGENT", "Cursor");
  EXPECT_EQ(reg::detect_active_agent()->name(), "cursor");
  env_.set("VELMOR_AGENT", "windsurf");  // no adapter: the environment's marks decide
  EXPECT_EQ(reg::detect_active_agent()->name(), "claude-code");
}

TEST_F(RegistryTest, NothingDetected) {
  add(std::make_unique<FakeAdapter>("claude-code", false));
  // With no marks set, an adapter that is registered but not marked yields nullptr and nullopt.
  EXPECT_EQ(reg::detect_active_agent(), nullptr);
  EXPECT_EQ(reg::detect_source_agent_name(), std::nullopt);
}

TEST_F(RegistryTest, InstalledHookRowsPutTheSessionStartFirstAndDropRowsWithoutACommand) {
  struct WithRows : FakeAdapter {
    WithRows() : FakeAdapter("claude-code") {}
    std::vector<velmor::agents::base::HookRow> get_hook_configs() const override {
      return {{"claude-code-hook", "PreToolUse", "Bash", std::nullopt, "velmor a", "pre_commit"},
              {"claude-code-hook", "Stop", std::nullopt, std::nullopt, "", "stop_gate"}};
    }
    std::optional<velmor::agents::base::HookRow> get_session_start_config() const override {
      return velmor::agents::base::HookRow{"claude-code-hook", "SessionStart", std::nullopt, std::nullopt,
                                           "velmor b", "session_start"};
    }
  };
  add(std::make_unique<FakeAdapter>("cursor"));
  reg::register_adapter(std::make_unique<WithRows>());
  // "claude" resolves to the claude-code adapter. The session-start row is placed first, and the
  // Stop row is dropped because its command is empty.
  const auto rows = reg::installed_hook_rows("claude");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].phase, "session_start");
  EXPECT_EQ((*rows)[1].phase, "pre_commit");
  // A registered adapter with no hook rows gives an empty vector, while an unregistered name gives
  // nullopt, so callers can tell the two apart.
  EXPECT_EQ(reg::installed_hook_rows("cursor"), std::vector<velmor::agents::base::HookRow>{});
  EXPECT_EQ(reg::installed_hook_rows("windsurf"), std::nullopt);
}

}  // namespace
