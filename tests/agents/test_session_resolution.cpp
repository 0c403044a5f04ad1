#include "velmor/agents/session_resolution.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "agents/fake_adapter.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/registry.hpp"

namespace sr = velmor::agents::session_resolution;
namespace reg = velmor::agents::registry;
using velmor::testing::FakeAdapter;

namespace {

class SessionResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::clear_adapters();
    for (const char* var : {"VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID", "FAKE_SESSION"}) env_.unset(var);
  }
  void TearDown() override { reg::clear_adapters(); }
  velmor::testing::EnvGuard env_;
};

TEST_F(SessionResolutionTest, SourcesInOrder) {
  FakeAdapter adapter("claude-code");
  adapter.with_env_vars({"FAKE_SESSION"}).with_session_id("from-transcript");

  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"from-transcript", "transcript"}));
  EXPECT_EQ(adapter.seen_roots, std::vector<std::filesystem::path>{"/ws"});
  env_.set("FAKE_SESSION", "from-env");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"from-env", "agent-env"}));
  env_.set("VELMOR_SESSION_ID", "harness-2");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"harness-2", "harness"}));
  env_.set("VELMOR_LOOP_SESSION_ID", "harness-1");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"harness-1", "harness"}));
  EXPECT_EQ(sr::resolve_session(nullptr, "/ws"), (sr::ResolvedSession{"harness-1", "harness"}));
}

TEST_F(SessionResolutionTest, NothingFound) {
  FakeAdapter adapter("claude-code");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{std::nullopt, "none"}));
  EXPECT_EQ(sr::resolve_session(nullptr, "/ws"), (sr::ResolvedSession{std::nullopt, "none"}));
  adapter.with_session_id("");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws").session_id, std::nullopt);
}

TEST_F(SessionResolutionTest, NativeSessionIdAsksTheAdapterForTheRepository) {
  EXPECT_EQ(sr::native_session_id("claude-code"), std::nullopt);  // no adapter
  auto owned = std::make_unique<FakeAdapter>("claude-code");
  FakeAdapter* adapter = owned.get();
  adapter->with_env_vars({"FAKE_SESSION"}).with_session_id("native");
  reg::register_adapter(std::move(owned));

  velmor::testing::TempDir repo;
  repo.write(".git/HEAD", "ref: refs/heads/main\n");
  repo.write("src/deep/keep", "");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(repo.path() / "src" / "deep");
  const auto id = sr::native_session_id("claude-code");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(id, "native");
  ASSERT_EQ(adapter->seen_roots.size(), 1u);
  EXPECT_EQ(std::filesystem::canonical(adapter->seen_roots[0]), std::filesystem::canonical(repo.path()));

  env_.set("FAKE_SESSION", "env-id");
  EXPECT_EQ(sr::native_session_id("claude"), "env-id");
}

}  // namespace
