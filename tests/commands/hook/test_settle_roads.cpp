// Every command that reads or writes a change settles first what a crash or a commit made with
// git's hooks off left, so that it finds the change as the commit left it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/paths.hpp"

namespace fs = std::filesystem;

namespace {

using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::commit::commit;
using velmor::testing::commit::expect_change_sealed;
using velmor::testing::commit::ready;

// The change kk sealed whole at its commit.
void expect_sealed_kk(const Sandbox& box) {
  EXPECT_TRUE(velmor::testing::commit::sealed_folder(box, "kk", 1));
  EXPECT_FALSE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "kk")));
}

// What a commit of feat-a left for the next command.
struct Left {
  const char* name;      // the case's name
  const char* kill_at;   // the step of the post-commit seal a kill ended it at; none: hooks off
  bool attested;         // the commit's attestation names feat-a
  bool bound;            // feat-a is still bound to its session when the next command comes
  bool checked = false;  // a check passed for it before it was made, as git's hook runs it
};

// A command that works on a change, as an agent, its hook rows or git's hooks run it.
struct Entry {
  const char* name;  // the case's name
  std::vector<std::string> args;
  std::string stdin_data;
  bool hook;  // an agent's hook row: ends with status 0 whatever it finds
};

const std::vector<Left>& lefts() {
  static const std::vector<Left> all = {
      {"KilledOnceItsIntentWasWritten", "intent-written", true, true},
      {"KilledOnceTheAttestationWasArchived", "archived", true, true},
      {"KilledOnceSealedWasAppended", "sealed-appended", true, true},
      {"KilledOnceTheLedgerWasMoved", "ledger-moved", true, true},
      {"KilledOnceTheStateWasMoved", "state-moved", true, true},
      {"KilledOnceThePinsWereWritten", "pins-written", true, false},
      {"CheckedThenKilledOnceItTookTheChecksPass", "pass-taken", true, true, true},
      {"HooksOffAttested", nullptr, true, true},
      {"HooksOffWithoutAnAttestation", nullptr, false, true},
  };
  return all;
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"TheStopGate",
       {"loop", "gate", "--agent", "claude-code"},
       R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":false})",
       true},
      {"Sync", {"sync"}, "", false},
      {"AChangeBegun",
       {"loop", "start", "feat-b", "--agent", "claude-code", "--session", "s2"},
       "",
       false},
      {"AMark", {"ledger", "mark", "human-approved"}, "", false},
      {"Attest",
       {"attest", "--summary", "Add the form", "--type", "feature", "--allow-empty", "--force"},
       "",
       false},
      {"ASessionStart",
       {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})",
       true},
      {"TheCheckBeforeACommit", {"check"}, "", false},
  };
  return all;
}

// Each crash window of the post-commit seal and each hooks-off road, then each entry: a case
// of its own, so that only the crash windows run again in the test build.
class SettleRoad : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(SettleRoad, TheNextCommandFindsTheChangeAsTheCommitLeftIt) {
  const Left& left = lefts()[std::get<0>(GetParam())];
  const Entry& entry = entries()[std::get<1>(GetParam())];
  if (left.kill_at != nullptr) {
    VELMOR_NEEDS_TEST_BUILD("kill points");
  }
  Sandbox box;
  ready(box, "feat-a", "s1");
  std::string head;
  if (left.checked) {
    box.write("a.txt", "a\n");
    box.git({"add", "a.txt"});
    box.write(".commit-attestation.yaml", velmor::testing::commit::attestation(
                                              velmor::testing::commit::staged_hash(box), "feat-a"));
    EXPECT_EQ(call(box, {"check"}).status, 0);
    box.git({"commit", "-q", "--no-verify", "-m", "work"});
    head = velmor::testing::commit::head(box);
  } else if (left.attested) {
    head = commit(box, "feat-a");
  } else {
    box.write("a.txt", "a\n");
    box.git({"add", "a.txt"});
    // The agent's enforcement row before its shell call tells whose commit it is.
    EXPECT_EQ(
        call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
             R"({"session_id":"s1","tool_input":{"command":"git commit -q --no-verify -m work"}})",
             {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}})
            .status,
        0);
    box.git({"commit", "-q", "--no-verify", "-m", "work"});
    head = velmor::testing::commit::head(box);
  }
  if (left.kill_at != nullptr) {
    const RunResult killed =
        box.run({"sync", "--git-hook"}, "", {{"VELMOR_TEST_KILL_AT", left.kill_at}});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  }

  const RunResult r = call(box, entry.args, entry.stdin_data,
                           {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}});
  if (entry.hook) {
    EXPECT_EQ(r.status, 0) << r.err;
  }
  if (!left.attested) {
    // Judged "unchecked": the control it went around is recorded in the change of the agent
    // that made it, which stays in flight.
    const std::string ledger = box.read(".velmor/.platform/ledger/feat-a.jsonl");
    EXPECT_NE(ledger.find("\"bypassed-control\""), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(head), std::string::npos) << ledger;
    return;
  }
  // Sealed at its own commit: a committed change holds no turn back and takes no mark. Once
  // its binding is gone, a mark without a slug begins a change of its own for the session.
  if (entry.args[0] == "ledger" && !left.bound) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(velmor::testing::commit::sealed_folder(box, "feat-a", 1));
    EXPECT_FALSE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
  } else {
    expect_change_sealed(box);
  }
  EXPECT_NE(box.read(".velmor/.platform/sealed/feat-a/1/ledger.jsonl").find(head),
            std::string::npos);
  // Judged as it was made, wherever the step before died.
  const std::string archived = box.read(".velmor/.platform/attestations/" + head + ".yaml");
  EXPECT_NE(archived.find(std::string("velmor_commit:\n  check: ") +
                          (left.checked ? "checked\n" : "checked late\n")),
            std::string::npos)
      << archived;
  EXPECT_EQ(r.out.find("\"decision\":\"block\""), std::string::npos) << r.out;
  if (entry.args[0] == "ledger" && left.bound) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\u2717 ledger mark failed: change feat-a was sealed at " + head.substr(0, 7) +
                         "; nothing recorded (begin a new change of it with `velmor loop "
                         "start feat-a`)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EachWindow, SettleRoad,
                         ::testing::Combine(::testing::Range<std::size_t>(0, lefts().size()),
                                            ::testing::Range<std::size_t>(0, entries().size())),
                         [](const ::testing::TestParamInfo<SettleRoad::ParamType>& road) {
                           return std::string(lefts()[std::get<0>(road.param)].name) + "_Then" +
                                  entries()[std::get<1>(road.param)].name;
                         });

// What comes between an agent's `velmor attest` and its `git commit`.
struct BetweenAttestAndCommit {
  const char* name;  // the case's name
  std::function<void(const Sandbox&)> run;
};

const velmor::testing::commit::Env kAttester = {{"VELMOR_AGENT", "claude-code"},
                                                {"VELMOR_SESSION_ID", "s1"}};

std::function<void(const Sandbox&)> another_session_start(const char* source) {
  return [source](const Sandbox& box) {
    EXPECT_EQ(box.run({"sync", "--session-start"},
                      std::string(R"({"session_id":"s2","hook_event_name":"SessionStart",)") +
                          R"("source":")" + source + R"("})")
                  .status,
              0);
  };
}

std::vector<BetweenAttestAndCommit> betweens() {
  return {
      {"AnotherSessionsStart", another_session_start("startup")},
      {"AnotherSessionsStartAfterACompaction", another_session_start("compact")},
      {"ASync", [](const Sandbox& box) { velmor::testing::commit::ok(box, {"sync"}); }},
      {"AnotherSessionsChangeBegun",
       [](const Sandbox& box) {
         velmor::testing::commit::ok(
             box, {"loop", "start", "other", "--agent", "claude-code", "--session", "s2"});
       }},
      {"ACommitGitGaveUpAfterItsCheckPassedThenASync",
       [](const Sandbox& box) {
         EXPECT_NE(
             velmor::testing::commit::git_hooked(box, {"commit", "-q", "-m", ""}, kAttester).status,
             0);
         velmor::testing::commit::ok(box, {"sync"});
       }},
  };
}

class PendingAttestation : public ::testing::TestWithParam<BetweenAttestAndCommit> {};

// An agent's attestation waits for its commit while what it attests is staged: what comes between
// its `velmor attest` and its `git commit` (another session's start, a sync, another session's
// change begun, a commit git gave up after its check passed) leaves it where the commit looks for
// it, and the commit is the agent's, checked, its change sealed.
TEST_P(PendingAttestation, StaysWhileWhatItAttestsIsStaged) {
  Sandbox box;
  velmor::testing::commit::set_up(box);
  ready(box, "kk", "s1");
  box.write("k.txt", "k\n");
  box.git({"add", "k.txt"});
  ASSERT_EQ(call(box, {"attest", "--summary", "Add k", "--type", "feature"}, "", kAttester).status,
            0);
  GetParam().run(box);
  EXPECT_TRUE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  const RunResult made =
      velmor::testing::commit::git_hooked(box, {"commit", "-q", "-m", "feat: kk"}, kAttester);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string head = velmor::testing::commit::head(box);
  EXPECT_NE(box.read(".velmor/.platform/attestations/" + head + ".yaml")
                .find("velmor_commit:\n  check: checked\n"),
            std::string::npos);
  expect_sealed_kk(box);
}

INSTANTIATE_TEST_SUITE_P(Between, PendingAttestation, ::testing::ValuesIn(betweens()),
                         [](const ::testing::TestParamInfo<BetweenAttestAndCommit>& between) {
                           return std::string(between.param.name);
                         });

// Once what an agent's attestation attests is no longer staged, sync archives it.
TEST(SettleRoads, APendingAttestationOfNothingStagedIsArchived) {
  Sandbox box;
  ready(box, "kk", "s1");
  box.write("k.txt", "k\n");
  box.git({"add", "k.txt"});
  ASSERT_EQ(call(box, {"attest", "--summary", "Add k", "--type", "feature"}, "", kAttester).status,
            0);
  box.git({"reset", "-q"});
  const RunResult synced = velmor::testing::commit::ok(box, {"sync"});
  EXPECT_NE(synced.out.find("archived the pending attestation as pending-"), std::string::npos)
      << synced.out;
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
}

// Once what the commits left is settled, the rows an agent runs around every turn start no git:
// with nothing waiting, settling is a look at the records' folder and at the reflog.
TEST(SettleRoads, NothingWaitingStartsNoGit) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  box.write("b.txt", "b\n");
  box.git({"add", "b.txt"});
  box.git({"commit", "-q", "--no-verify", "-m", "other work"});
  const fs::path log = box.home() / "gits.log";
  const fs::path stub = box.write(
      "stub/git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> env = {
      {"PATH", stub.parent_path().string() + ":/usr/bin:/bin"},
      {"VELMOR_AGENT", "claude-code"},
      {"VELMOR_SESSION_ID", "s1"}};
  // The commit made with hooks off is judged by the first command after it.
  ASSERT_EQ(box.run({"sync"}, "", env).status, 0);
  fs::remove(log);

  const std::vector<std::vector<std::string>> rows = {
      {"loop", "gate", "--agent", "claude-code"},
      {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
      {"sync", "--session-start"},
  };
  for (const std::vector<std::string>& row : rows) {
    const RunResult r = box.run(row, R"({"session_id":"s1"})", env);
    EXPECT_EQ(r.status, 0) << row[0] << " " << row[1] << ": " << r.err;
  }
  std::ifstream started(log);
  EXPECT_FALSE(started.is_open()) << started.rdbuf();
}

}  // namespace

namespace {

// The git runs of the settle that judges `made` commits made with git's hooks off, by subcommand.
std::map<std::string, int> gits_judging(int made) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  // The commits judged so far are marked: what follows is judged together.
  box.write("first.txt", "first\n");
  box.git({"add", "first.txt"});
  box.git({"commit", "-q", "--no-verify", "-m", "first"});
  EXPECT_EQ(velmor::testing::call(box, {"loop", "status", "feat-a"}).status, 0);
  for (int n = 0; n < made; ++n) {
    const std::string file = "f" + std::to_string(n) + ".txt";
    box.write(file, file + "\n");
    box.git({"add", file});
    box.git({"commit", "-q", "--no-verify", "-m", "work " + std::to_string(n)});
  }
  const fs::path log = box.home() / "gits.log";
  const fs::path stub = box.write(
      "stub/git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  const RunResult r =
      velmor::testing::call(box, {"loop", "status", "feat-a"}, "",
                            {{"PATH", stub.parent_path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> runs;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // "-c core.quotepath=off <subcommand> ..."
    std::istringstream words(line);
    std::string word;
    while (words >> word && (word == "-c" || word.find('=') != std::string::npos)) {
    }
    ++runs[word];
  }
  return runs;
}

// A batch of commits made with git's hooks off is judged with the git runs of one commit, but for
// the notes their records are written as: one git notes add made aside and one swap of the ref for
// one commit; for a batch, one reader of the notes there, git's identity asked once and one
// fast-import, however many.
TEST(SettleRoads, ABatchOfHooksOffCommitsIsJudgedWithTheGitRunsOfOne) {
  std::map<std::string, int> one = gits_judging(1);
  std::map<std::string, int> many = gits_judging(6);
  EXPECT_EQ(one["cat-file"], 1);
  EXPECT_EQ(many["cat-file"], 1);
  EXPECT_EQ(one["notes"], 1);
  EXPECT_EQ(one["update-ref"], 1);
  EXPECT_EQ(many["notes"] + many["update-ref"], 0);
  EXPECT_EQ(one["fast-import"] + one["var"], 0);
  EXPECT_EQ(many["fast-import"], 1);
  EXPECT_EQ(many["var"], 1);
  EXPECT_EQ(many["log"], one["log"] + 1);
  for (const char* writing : {"notes", "update-ref", "fast-import", "var", "log"}) {
    one.erase(writing);
    many.erase(writing);
  }
  EXPECT_EQ(one, many);
}

}  // namespace
