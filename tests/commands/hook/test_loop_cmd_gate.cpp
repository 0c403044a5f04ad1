// `loop gate`: the stop gate under concurrent Stop events, and a state that is no state.

#include <gtest/gtest.h>

#include <thread>

#include "commands/hook/loop_fixture.hpp"
#include "velmor/base/files.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

// ---- the stop gate under concurrent Stop events -----------------------------------------------

TEST(LoopGate, ConcurrentStopEventsStayWithinTheCap) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "sess-1"}).status,
            0);
  const std::string payload =
      R"({"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","hook_event_name":"Stop","stop_hook_active":false})";
  constexpr int kCalls = 20;
  std::vector<RunResult> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      results[i] = box.run({"loop", "gate", "--agent", "claude-code"}, payload);
    });
  }
  for (std::thread& t : threads) t.join();
  int blocks = 0;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (r.out.find("\"decision\":\"block\"") != std::string::npos) ++blocks;
  }
  EXPECT_GE(blocks, 1);
  EXPECT_LE(blocks, 3);
  EXPECT_NE(state_text(box, "feat-a").find("fired: 3"), std::string::npos)
      << state_text(box, "feat-a");
}

// A state file that is a link out of the repository is no state to the hook forms either: they
// neither gate nor report on what it holds, and say nothing of it.
TEST(LoopGate, AStateThatLinksOutOfTheRepositoryIsNoState) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "s1"}).status, 0);
  const fs::path state = velmor::paths::loop_yaml(box.repo(), "feat-a");
  fs::remove(state);
  const fs::path outside = box.home() / "outside.yaml";
  std::ofstream(outside) << "slug: feat-a\nloop: review\n";
  fs::create_symlink(outside, state);
  const RunResult gate = call(box, {"loop", "gate", "--agent", "claude-code"},
                              R"({"session_id":"s1","hook_event_name":"Stop"})");
  EXPECT_EQ(gate.status, 0);
  EXPECT_EQ(gate.out + gate.err, "");
  const RunResult status =
      call(box, {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
           R"({"session_id":"s1","hook_event_name":"SessionStart"})");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out.find("loop review"), std::string::npos) << status.out;
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(velmor::base::read_file_capped(outside, 100), "slug: feat-a\nloop: review\n");
}

}  // namespace
