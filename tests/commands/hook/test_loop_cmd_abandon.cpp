// `loop abandon`: a change ended without a commit.

#include <gtest/gtest.h>

#include "commands/hook/loop_fixture.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

// ---- abandon ----------------------------------------------------------------------------------

// A change dropped by hand: it leaves the changes in flight with its sessions, its ledger and
// state go where a seal puts them, the report of its slug shows it with its reason, and the slug
// begins anew. Only velmor writes "abandoned": a mark of it is refused by hand, and from a hook
// records nothing and says nothing.
TEST(LoopAbandon, EndsAChangeWithoutACommit) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "s1"}).status, 0);
  ASSERT_EQ(loop(box, {"start", "feat-b", "--agent", "codex", "--session", "s2"}).status, 0);
  ASSERT_EQ(call(box, {"ledger", "mark", "tests-run", "--slug", "feat-a"}).status, 0);

  const RunResult done = loop(box, {"abandon", "feat-a", "--reason", "started by mistake"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out,
            "\u2713 feat-a abandoned: started by mistake\n"
            "  ledger and loop state moved to .velmor/.platform/sealed/feat-a/1/\n"
            "  let go: claude-code, session s1\n");
  const RunResult listed = call(box, {"session", "list"});
  EXPECT_EQ(listed.out.find("feat-a"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("feat-b"), std::string::npos) << listed.out;
  // The other session's change is the one in flight now: slug-less commands find it alone.
  EXPECT_NE(loop(box, {"status", "--brief"}).out.find("change feat-b"), std::string::npos);

  const RunResult report = loop(box, {"report", "feat-a"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("abandoned  credited reason=started by mistake"), std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("\nAbandoned  20"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("  started by mistake\n"), std::string::npos) << report.out;
  const Json json = json_of(loop(box, {"report", "feat-a", "--json"}));
  EXPECT_EQ(json["abandoned"]["reason"], "started by mistake");
  EXPECT_TRUE(json["abandoned"]["at"].is_string());
  EXPECT_FALSE(json.contains("sealed"));

  const RunResult by_hand = call(box, {"ledger", "mark", "abandoned", "--slug", "feat-b"});
  EXPECT_EQ(by_hand.status, 1);
  EXPECT_NE(by_hand.err.find("abandoned is written only by velmor"), std::string::npos)
      << by_hand.err;
  const RunResult from_hook =
      call(box, {"ledger", "mark", "abandoned", "--from-hook", "--agent", "codex"},
           R"({"session_id":"s2","hook_event_name":"PostToolUse"})");
  EXPECT_EQ(from_hook.status, 0);
  EXPECT_EQ(from_hook.out + from_hook.err, "");
  EXPECT_FALSE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-b")));

  // A new change of the slug, abandoned too: its folder is the next one; --json says it.
  ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
  const Json again = json_of(loop(box, {"abandon", "feat-a", "--reason", "again", "--json"}));
  EXPECT_EQ(again["slug"], "feat-a");
  EXPECT_EQ(again["reason"], "again");
  EXPECT_EQ(again["folder"], ".velmor/.platform/sealed/feat-a/2/");
  EXPECT_EQ(again["ledger"]["records"], 1);
  EXPECT_EQ(again["sessions"], Json::array());
}

}  // namespace
