// `loop status`: by hand, the state of a change; from a hook, the session-start context.

#include <gtest/gtest.h>

#include "commands/hook/loop_fixture.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

// ---- status and report ------------------------------------------------------------------------

// A skipped control is no progress: it has a line of its own, never a place among the credited
// milestones.
TEST(LoopStatus, SaysABypassedControlApartFromTheCreditedMilestones) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
  // A tests-run mark with no evidence is credited.
  ASSERT_EQ(call(box, {"ledger", "mark", "tests-run"}).status, 0);
  // The control and why evidence pairs are printed together as "tests: flaky suite".
  ASSERT_EQ(call(box, {"ledger", "mark", "bypassed-control", "--evidence", "control=tests",
                       "--evidence", "why=flaky suite"})
                .status,
            0);
  const RunResult full = loop(box, {"status"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("  credited milestones: tests-run\n"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("  bypassed-control: tests: flaky suite\n"), std::string::npos)
      << full.out;
  const RunResult brief = loop(box, {"status", "--brief"});
  EXPECT_NE(
      brief.out.find("; credited milestones: tests-run; bypassed-control: tests: flaky suite;"),
      std::string::npos)
      << brief.out;
  // The JSON lists the bypass among the milestone kinds. The order is not mark order:
  // bypassed-control comes first although it was marked second.
  EXPECT_EQ(json_of(loop(box, {"status", "--json"}))["milestone_kinds"],
            Json::array({"bypassed-control", "tests-run"}));
}

TEST(LoopStatus, ShowsTheLoopAndWhatTheGateStillWants) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
  // A fresh change at spec has nothing credited and is at review round 0, not clean, and its gate
  // wants an approved spec.
  RunResult r = loop(box, {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("feat-a  loop: spec\n  credited milestones: none\n  review: round 0, not clean\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  unmet: spec not approved"), std::string::npos) << r.out;

  // spec-approved on its own meets the spec gate: unmet becomes empty, capped stays false, and the
  // text says "gate: met".
  ASSERT_EQ(call(box, {"ledger", "mark", "spec-approved"}).status, 0);
  const Json out = json_of(loop(box, {"status", "--json"}));
  EXPECT_EQ(out["slug"], "feat-a");
  EXPECT_EQ(out["milestone_kinds"], Json::array({"spec-approved"}));
  EXPECT_EQ(out["gate"], Json({{"loop", "spec"}, {"unmet", Json::array()}, {"capped", false}}));
  r = loop(box, {"status"});
  EXPECT_NE(r.out.find("  gate: met\n"), std::string::npos) << r.out;
}

// ---- how an agent learns to start a change ----------------------------------------------------

TEST(LoopStartHint, AnUnboundSessionIsToldHowToStartAChange) {
  // said is a substring the output must contain, and hint tells whether the "no change is bound"
  // advice must appear.
  struct Case {
    const char* what;
    bool set_up;
    bool bound;
    std::vector<std::string> args;
    std::string payload;
    std::string said;  // empty: silent
    bool hint;         // told how to start a change
  };
  const std::string claude =
      R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})";
  const std::string cursor = R"({"conversation_id":"s1","hook_event_name":"sessionStart"})";
  const std::vector<std::string> status = {"loop",        "status",  "--brief",
                                           "--from-hook", "--agent", "claude-code"};
  const std::vector<std::string> rules = {"rules",         "context", "--phase",
                                          "session_start", "--agent", "cursor"};
  // The cases show the two rows that give the hint, each naming its own agent. An unset
  // repository, a payload that is not JSON and an object with no session id give no hint. A bound
  // session gets its change instead.
  const Case cases[] = {
      {"loop status row, set-up repository", true, false, status, claude,
       "run `velmor loop start <slug> --agent claude-code`", true},
      {"rules row of an agent without a loop status row", true, false, rules, cursor,
       "run `velmor loop start <slug> --agent cursor`", true},
      {"a repository not set up", false, false, status, claude, "", false},
      {"a payload that names no session", true, false, status, "not json", "", false},
      // The rules row still says how to give agents rules, the repository having none.
      {"an object without a session id", true, false, rules, "{}", "No project rules here", false},
      {"a bound session hears its change instead", true, true, status, claude,
       "change feat-a: loop spec", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // This config file marks the repository as set up. Without it, the hook rows stay silent.
    if (c.set_up) box.write(".velmor/.platform/config.yaml", "agents:\n- claude-code\n");
    if (c.bound) {
      ASSERT_EQ(loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "s1"}).status,
                0);
    }
    const RunResult r = call(box, c.args, c.payload);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // An empty said means no output at all, not even an empty JSON object.
    if (c.said.empty()) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    // Any output from these hook rows must parse as JSON.
    EXPECT_TRUE(velmor::base::parse_json(r.out)) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    // The hint is detected only by the phrase "no change is bound". Its absence is checked as
    // strictly as its presence.
    EXPECT_EQ(r.out.find("no change is bound") != std::string::npos, c.hint) << r.out;
  }
}

}  // namespace
