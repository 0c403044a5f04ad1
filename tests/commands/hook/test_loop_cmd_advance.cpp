// `loop advance`: the loop moved and the waves loaded.

#include <gtest/gtest.h>

#include "commands/hook/loop_fixture.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

// ---- advance ----------------------------------------------------------------------------------

TEST(LoopAdvance, MovesTheLoopAndLoadsTheWaves) {
  // Each step is checked with ASSERT, so a failed start or advance stops the test before the
  // output checks depend on it.
  Sandbox box;
  // The start binds feat-a to claude-code session s1. The first advance names no slug, so it finds
  // feat-a only through that binding, which it reaches through VELMOR_AGENT and VELMOR_SESSION_ID.
  ASSERT_EQ(loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "s1"}).status, 0);
  // Two waves, W1-T1 checked and W1-T2 open, give the expected "2 loaded, 1 verified, next W1-T2".
  box.write("tasks.md", "# Tasks\n- [x] **W1-T1** parse the input\n- [ ] **W1-T2** print it\n");
  // From the agent's shell, which names its session.
  const RunResult r = loop(box, {"advance", "--to", "implement", "--waves-from", "tasks.md"},
                           {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "\u2713 feat-a: loop implement\n  waves: 2 loaded from tasks.md, 1 verified, next W1-T2\n");
  // This advance names the slug and passes no session variables. The wave counts loaded by the
  // earlier advance still come back, so they are kept in the change's state.
  const Json out = json_of(loop(box, {"advance", "feat-a", "--to", "commit", "--json"}));
  EXPECT_EQ(out, Json({{"slug", "feat-a"},
                       {"loop", "commit"},
                       {"waves_total", 2},
                       {"waves_verified", 1},
                       {"next_wave", "W1-T2"}}));
}

}  // namespace
