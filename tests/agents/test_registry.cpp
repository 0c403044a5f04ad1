#include "velmor/agents/registry.hpp"

#include <gtest/gtest.h>

#include "agents/env_guard.hpp"
#include "agents/fake_adapter.hpp"

namespace reg = velmor::agents::registry;
using velmor::testing::FakeAdapter;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::clear_adapters();
    env_.unset("VELMOR_AGENT");
  }
  void TearDown() override { reg::clear_adapters(); }

  FakeAdapter* add(std::unique_ptr<FakeAdapter> adapter) {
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
  EXPECT_EQ(reg::get_adapter_by_name("7"), nullptr);
  FakeAdapter* second = add(std::make_unique<FakeAdapter>("codex-cli"));
  EXPECT_EQ(reg::get_adapter_by_name("codex-cli"), second);
  EXPECT_EQ(reg::all_adapters().size(), 1u);
}

TEST_F(RegistryTest, DetectionOrder) {
  // Registered in an order unlike the detection order; every one of them detects.
  add(std::make_unique<FakeAdapter>("gemini-cli", true));
  add(std::make_unique<FakeAdapter>("zed", true));
  add(std::make_unique<FakeAdapter>("opencode", true));
  add(std::make_unique<FakeAdapter>("codex-cli", true));
  add(std::make_unique<FakeAdapter>("cursor", true));
  add(std::make_unique<FakeAdapter>("claude-code", true));
  std::vector<std::string> order;
  for (const auto* adapter : reg::all_adapters()) order.emplace_back(adapter->name());
  EXPECT_EQ(order, (std::vector<std::string>{"claude-code", "cursor", "codex-cli", "opencode",
                                             "gemini-cli", "zed"}));
  EXPECT_EQ(reg::detect_active_agent()->name(), "claude-code");
}

TEST_F(RegistryTest, FirstDetectingAdapterWinsAndFailuresCountAsFalse) {
  add(std::make_unique<FakeAdapter>("gemini-cli", true));
  FakeAdapter* claude = add(std::make_unique<FakeAdapter>("claude-code", true));
  claude->throws_on_detect();
  add(std::make_unique<FakeAdapter>("cursor", false));
  EXPECT_EQ(reg::detect_active_agent()->name(), "gemini-cli");
  EXPECT_EQ(reg::detect_source_agent_name(), "gemini-cli");
}

TEST_F(RegistryTest, VelmorAgentNamesTheAgent) {
  add(std::make_unique<FakeAdapter>("claude-code", true));
  add(std::make_unique<FakeAdapter>("cursor", false));
  env_.set("VELMOR_AGENT", "Cursor");
  EXPECT_EQ(reg::detect_active_agent()->name(), "cursor");
  env_.set("VELMOR_AGENT", "windsurf");  // no adapter: detection decides
  EXPECT_EQ(reg::detect_active_agent()->name(), "claude-code");
}

TEST_F(RegistryTest, NothingDetected) {
  add(std::make_unique<FakeAdapter>("claude-code", false));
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
  const auto rows = reg::installed_hook_rows("claude");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].phase, "session_start");
  EXPECT_EQ((*rows)[1].phase, "pre_commit");
  EXPECT_EQ(reg::installed_hook_rows("cursor"), std::vector<velmor::agents::base::HookRow>{});
  EXPECT_EQ(reg::installed_hook_rows("windsurf"), std::nullopt);
}

}  // namespace
