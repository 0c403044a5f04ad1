// The adapters table fills the agent registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/app/adapters.hpp"

namespace {

namespace reg = velmor::agents::registry;

// The registry is cleared first so adapters left by another test cannot answer a lookup. It is
// cleared again at the end so this test leaves nothing behind for the next one.
TEST(BuiltinAdapters, RegisteredByAgentIdAndAlias) {
  struct Case {
    const char* id;
    const char* alias;
  };
  const std::vector<Case> cases = {
      {"claude-code", "claude"}, {"codex-cli", "codex"},   {"gemini-cli", "gemini"},
      {"opencode", "open-code"}, {"cursor", "cursor-agent"},
  };
  reg::clear_adapters();
  velmor::app::register_builtin_adapters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* adapter = reg::get_adapter_by_name(c.id);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->name(), c.id);
    // The alias must lead to the very adapter found by its id, so the two pointers are compared
    // rather than the names.
    EXPECT_EQ(reg::get_adapter_by_name(c.alias), adapter);
  }
  // Registering again replaces, never duplicates; the registry lists them in detection order.
  velmor::app::register_builtin_adapters();
  std::vector<std::string> order;
  for (const auto* adapter : reg::all_adapters()) order.emplace_back(adapter->name());
  // This order is not the order of the cases above. Five names after a second registration also
  // prove that nothing was listed twice.
  EXPECT_EQ(order, (std::vector<std::string>{"claude-code", "cursor", "codex-cli", "opencode", "gemini-cli"}));
  reg::clear_adapters();
}

}  // namespace
