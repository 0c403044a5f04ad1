// The agent hook check against the adapters the application really registers: every adapter
// that exists is verified from its own rows, never from a copy of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "services/doctor_fixture.hpp"
#include "velmor/agents/hook_stages.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/app/adapters.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/health_engine.hpp"

namespace he = velmor::services::health_engine;
namespace fs = std::filesystem;
namespace registry = velmor::agents::registry;
using velmor::base::Json;
using velmor::testing::DoctorRepo;

namespace {

class BuiltinAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::clear_adapters();
    velmor::app::register_builtin_adapters();
  }
  void TearDown() override { registry::clear_adapters(); }

  // Writes every adapter's rows into its agent's hook file, in that agent's layout.
  void install_all() const {
    std::map<fs::path, Json> files;
    for (const auto* adapter : registry::all_adapters()) {
      auto rows = adapter->get_hook_configs();
      if (auto start = adapter->get_session_start_config()) rows.insert(rows.begin(), *start);
      for (const auto& row : rows) {
        const auto path = velmor::agents::hook_stages::hook_file_for(repo.root(), std::string_view(row.type));
        ASSERT_TRUE(path) << row.type;
        Json& entries = files[*path]["hooks"][row.event];
        if (row.type == "cursor-hook") {
          entries.push_back({{"command", row.command}});
        } else {
          entries.push_back({{"matcher", row.matcher.value_or("")},
                             {"hooks", Json::array({{{"type", "command"}, {"command", row.command}}})}});
        }
      }
    }
    for (const auto& [path, document] : files) {
      fs::create_directories(path.parent_path());
      repo.write(fs::relative(path, repo.root()).string(), document.dump(2));
    }
  }

  DoctorRepo repo;
};

TEST_F(BuiltinAdapters, EveryRegisteredAdapterIsVerified) {
  std::string names;
  for (const auto* adapter : registry::all_adapters()) {
    names += (names.empty() ? "" : ", ") + std::string(adapter->name());
  }
  ASSERT_FALSE(names.empty());
  repo.write(".velmor/.platform/config.yaml", "agents: [" + names + "]\n");

  const he::DoctorCheck before = he::check_agent_hooks(repo.root());
  EXPECT_EQ(before.status, he::CheckStatus::fail);
  install_all();
  EXPECT_EQ(he::check_agent_hooks(repo.root()),
            (he::DoctorCheck{"agent_hooks", "agent hooks", he::CheckStatus::pass, "verified for " + names}));
}

TEST_F(BuiltinAdapters, ClaudeCodeWithoutItsSettingsFile) {
  ASSERT_NE(registry::get_adapter_by_name("claude-code"), nullptr);
  repo.write(".velmor/.platform/config.yaml", "agents: [claude-code]\n");
  EXPECT_EQ(he::check_agent_hooks(repo.root()),
            (he::DoctorCheck{"agent_hooks", "agent hooks", he::CheckStatus::fail,
                             "claude-code: missing SessionStart, SessionStart, PreToolUse, PreToolUse, PreToolUse, "
                             "SessionStart, Stop, PostToolUse, Notification",
                             "velmor setup hooks"}));
}

TEST_F(BuiltinAdapters, OpenCodeNeedsNoHookFile) {
  ASSERT_NE(registry::get_adapter_by_name("opencode"), nullptr);
  repo.write(".velmor/.platform/config.yaml", "agents: [opencode]\n");
  EXPECT_EQ(he::check_agent_hooks(repo.root()),
            (he::DoctorCheck{"agent_hooks", "agent hooks", he::CheckStatus::pass, "verified for opencode"}));
}

}  // namespace
