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
  const auto* gemini = reg::get_adapter_by_name("gemini-cli");
  ASSERT_NE(gemini, nullptr);
  EXPECT_EQ(gemini->name(), "gemini-cli");
  EXPECT_EQ(reg::get_adapter_by_name("gemini"), gemini);
  const auto* cursor = reg::get_adapter_by_name("cursor");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->name(), "cursor");
  EXPECT_EQ(reg::get_adapter_by_name("cursor-agent"), cursor);
  // Again: replaced, never duplicated.
  velmor::app::register_builtin_adapters();
  std::size_t claude_count = 0;
  for (const auto* adapter : reg::all_adapters()) claude_count += adapter->name() == "claude-code" ? 1 : 0;
  EXPECT_EQ(claude_count, 1u);
  reg::clear_adapters();
}

TEST(BuiltinAdapters, OpenCodeAfterClaudeCode) {
  reg::clear_adapters();
  velmor::app::register_builtin_adapters();
  const auto* opencode = reg::get_adapter_by_name("opencode");
  ASSERT_NE(opencode, nullptr);
  EXPECT_EQ(opencode->name(), "opencode");
  EXPECT_EQ(reg::get_adapter_by_name("open-code"), opencode);
  reg::clear_adapters();
}

}  // namespace
