// The adapters table fills the agent registry.
#include <gtest/gtest.h>

#include "velmor/agents/registry.hpp"
#include "velmor/app/adapters.hpp"

namespace {

namespace reg = velmor::agents::registry;

TEST(BuiltinAdapters, RegisteredByAgentId) {
  reg::clear_adapters();
  velmor::app::register_builtin_adapters();
  const auto* claude = reg::get_adapter_by_name("claude-code");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->name(), "claude-code");
  EXPECT_EQ(reg::get_adapter_by_name("claude"), claude);
  // Again: replaced, never duplicated.
  velmor::app::register_builtin_adapters();
  std::size_t claude_count = 0;
  for (const auto* adapter : reg::all_adapters()) claude_count += adapter->name() == "claude-code" ? 1 : 0;
  EXPECT_EQ(claude_count, 1u);
  reg::clear_adapters();
}

TEST(BuiltinAdapters, CodexCliRegistered) {
  reg::clear_adapters();
  velmor::app::register_builtin_adapters();
  const auto* codex = reg::get_adapter_by_name("codex-cli");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->name(), "codex-cli");
  EXPECT_EQ(reg::get_adapter_by_name("codex"), codex);
  reg::clear_adapters();
}

}  // namespace
