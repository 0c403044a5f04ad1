// `loop report`: every milestone with its credit, forged lines shown without it, the files
// weighed against the map.

#include <gtest/gtest.h>

#include "commands/hook/loop_fixture.hpp"
#include "support/ledger_forgery.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

TEST(LoopReport, ListsEveryMilestoneWithItsCredit) {
  Sandbox box;
  // Started without an agent, so the change is bound as the repository default, and the later
  // commands that name no slug find feat-a through it.
  ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
  // At the commit loop the gate wants the commit loop's milestones, which is why the text later
  // reports "unmet: commit loop incomplete".
  ASSERT_EQ(loop(box, {"advance", "--to", "commit"}).status, 0);
  // More milestones than the session view shows, one of them not credited.
  for (int round = 1; round <= 13; ++round) {
    ASSERT_EQ(
        call(box, {"ledger", "mark", "review-round", "--round", std::to_string(round)}).status, 0);
  }
  // A tests-run whose evidence says exit=1 is recorded but not credited. Its two evidence pairs
  // are printed joined by a middle dot.
  ASSERT_EQ(call(box, {"ledger", "mark", "tests-run", "--evidence", "cmd=make test", "--evidence",
                       "exit=1"})
                .status,
            0);

  const RunResult r = loop(box, {"report"});
  ASSERT_EQ(r.status, 0) << r.err;
  // More than 14 newlines in the text means every milestone has a line of its own, on top of the
  // headings.
  EXPECT_EQ(static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n')) > 14, true);
  EXPECT_NE(r.out.find("Milestones 14\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("review-round  credited round=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("review-round  credited round=13"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tests-run  not credited: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cmd=make test \u00b7 exit=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unmet: commit loop incomplete"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Ledger  14 record(s), chain verified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Impact\n  no project map cached: impact not computed\n"), std::string::npos)
      << r.out;

  const Json out = json_of(loop(box, {"report", "feat-a", "--json"}));
  // The JSON keeps the order of the marks: index 0 is round 1, which is credited, and index 13 is
  // the failing tests-run.
  ASSERT_EQ(out["milestones"].size(), 14u);
  EXPECT_EQ(out["milestones"][13]["credited"], false);
  EXPECT_TRUE(out["milestones"][13]["why_uncredited"].is_string());
  EXPECT_EQ(out["milestones"][0]["credited"], true);
  EXPECT_EQ(out["ledger"]["chain_verified"], true);
  // With no map file, the impact object holds only has_map false and no file lists.
  EXPECT_EQ(out["impact"], Json({{"has_map", false}}));

  // A broken chain says so.
  const fs::path ledger = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  std::string text = box.read(ledger.lexically_relative(box.repo()).string());
  // Nine is the length of "\"round\":2". The record's content changes while its stored hashes stay
  // as written, so the chain check stops at that record, and the report gives 2 as first_bad_seq.
  text.replace(text.find("\"round\":2"), 9, "\"round\":9");
  box.write(ledger.lexically_relative(box.repo()).string(), text);
  const Json broken = json_of(loop(box, {"report", "--json"}));
  EXPECT_EQ(broken["ledger"]["chain_verified"], false);
  EXPECT_EQ(broken["ledger"]["first_bad_seq"], 2);
}

// Lines forged after the last genuine record, as a hostile edit writes them: the report shows
// them without credit and names the break, the status says the chain is broken, and the stop
// gate still holds the turn.
TEST(LoopReport, ForgedLinesAreShownNeverCredited) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "sess-1"}).status,
            0);
  ASSERT_EQ(loop(box, {"advance", "feat-a", "--to", "commit"}).status, 0);
  // Two genuine marks come before the three forged lines, so the report counts 5 milestones in
  // all.
  ASSERT_EQ(call(box, {"ledger", "mark", "tests-run", "--slug", "feat-a"}).status, 0);
  ASSERT_EQ(call(box, {"ledger", "mark", "dod-checked", "--slug", "feat-a"}).status, 0);
  velmor::testing::forge_lines(velmor::paths::ledger_jsonl(box.repo(), "feat-a"),
                               {"spec-approved", "review-clean", "dod-checked"});
  // The reason is checked word for word in the text report, in the unmet line and in the JSON
  // why_uncredited.
  const std::string why = "it comes at or after seq 2, where the ledger's hash chain breaks";

  const RunResult report = loop(box, {"report", "feat-a"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("Milestones 5\n"), std::string::npos) << report.out;
  // dod-checked counts as credited because its genuine mark exists, even though a forged copy
  // follows it.
  EXPECT_NE(report.out.find("dod-checked  credited"), std::string::npos) << report.out;
  // review-clean appears only among the forged lines, so its one record earns no credit.
  EXPECT_NE(report.out.find("review-clean  not credited: " + why), std::string::npos) << report.out;
  // Since review-clean is still missing, the report must not say that the turn may end.
  EXPECT_EQ(report.out.find("the turn may end"), std::string::npos) << report.out;
  EXPECT_NE(
      report.out.find(
          "unmet: commit loop incomplete \u2014 missing milestones: review-clean (recorded 1x but "
          "not credited: " +
          why + ")"),
      std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("Ledger  5 record(s), chain BROKEN at seq 2"), std::string::npos)
      << report.out;
  const Json out = json_of(loop(box, {"report", "feat-a", "--json"}));
  ASSERT_EQ(out["milestones"].size(), 5u);
  // In mark order (tests-run, dod-checked, spec-approved, review-clean, dod-checked), index 3 is
  // the forged review-clean.
  EXPECT_EQ(out["milestones"][3]["credited"], false);
  EXPECT_EQ(out["milestones"][3]["why_uncredited"], why);
  EXPECT_EQ(out["ledger"]["first_bad_seq"], 2);

  const Env agent = {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "sess-1"}};
  const RunResult status = loop(box, {"status"}, agent);
  // The status lists only credited kinds in name order. The forged spec-approved and review-clean
  // are left out.
  EXPECT_NE(status.out.find("  credited milestones: dod-checked, tests-run\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  chain BROKEN at seq 2 \u2014 nothing from there on is credited\n"),
            std::string::npos)
      << status.out;
  const Json status_json = json_of(loop(box, {"status", "--json"}, agent));
  EXPECT_EQ(status_json["chain_verified"], false);
  EXPECT_EQ(status_json["first_bad_seq"], 2);
  EXPECT_NE(loop(box, {"status", "--brief"}, agent).out.find("; chain BROKEN at seq 2"),
            std::string::npos);

  // The gate still blocks because the forged review-clean earns no credit, so the commit loop
  // stays unmet for the bound session sess-1.
  const RunResult gate =
      call(box, {"loop", "gate", "--agent", "claude-code"},
           R"({"session_id":"sess-1","hook_event_name":"Stop","stop_hook_active":false})");
  EXPECT_EQ(gate.status, 0);
  EXPECT_NE(gate.out.find("\"decision\":\"block\""), std::string::npos) << gate.out;
}

TEST(LoopReport, WeighsTheUncommittedAndStagedFilesAgainstTheMap) {
  Sandbox box;
  // Ignoring .velmor keeps the tool's own files out of the uncommitted list, so only src/api.ts
  // and other.txt are counted.
  box.write(".gitignore", ".velmor/\n");
  box.git({"add", ".gitignore"});
  box.git({"commit", "-q", "-m", "ignore"});
  // The map ties architecture.api to src/api.ts and architecture.docs to docs/. No changed file is
  // under docs/, so only architecture.api is affected.
  box.write(".velmor/.platform/zozidazez.yaml",
            "metadata: {version: 1}\narchitecture.api: [src/api.ts]\narchitecture.docs: [docs/]\n");
  ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
  box.write("src/api.ts", "x\n");
  box.write("other.txt", "y\n");
  // Only src/api.ts is staged, which gives "2 uncommitted file(s), 1 staged". other.txt matches no
  // element and is listed as unmapped.
  box.git({"add", "src/api.ts"});
  const RunResult r = loop(box, {"report"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Impact\n  2 uncommitted file(s), 1 staged\n  element architecture.api "
                       "(1)\n  unmapped: other.txt\n"),
            std::string::npos)
      << r.out;
  const Json out = json_of(loop(box, {"report", "--json"}));
  EXPECT_EQ(out["impact"]["has_map"], true);
  EXPECT_EQ(out["impact"]["staged_files"], Json::array({"src/api.ts"}));
  EXPECT_EQ(out["impact"]["affected_elements"],
            Json({{"architecture.api", Json::array({"src/api.ts"})}}));
}

}  // namespace
