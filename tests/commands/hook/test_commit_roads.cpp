// Every road into history, with the hooks set-up installs and a real git: a commit is checked
// before it is made, checked after it (where git ran no pre-commit check), or records the
// control bypassed in the change of the session that made it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using namespace velmor::testing::commit;

// The session the change is bound to, as the agent's shell carries it into git's hooks.
const Env kAgent = {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}};

void stage(const Sandbox& box, const std::string& file) {
  box.write(file, file + "\n");
  box.git({"add", file});
}

void attest(const Sandbox& box, const std::string& changes = "feat-a") {
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), changes, "s1"));
}

// git without velmor's hooks, for what a road needs in place before the change begins.
void plain_git(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null"});
  box.git(args);
}

RunResult hooked(const Sandbox& box, const std::vector<std::string>& args) {
  const RunResult r = git_hooked(box, args, kAgent);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// Attests what a step that stops before its commit (--no-commit) would commit, then undoes it.
void attest_what(const Sandbox& box, const std::vector<std::string>& no_commit,
                 const std::vector<std::string>& undo) {
  plain_git(box, no_commit);
  attest(box);
  plain_git(box, undo);
}

// The change's ledger in flight; empty when it has none.
std::string ledger_text(const Sandbox& box, const std::string& slug) {
  if (!fs::exists(velmor::paths::ledger_jsonl(box.repo(), slug))) return "";
  return box.read(".velmor/.platform/ledger/" + slug + ".jsonl");
}

constexpr const char* kPending = ".commit-attestation.yaml";

// An attested commit made with git's hooks off, then each command run in the checkout.
void hooks_off_commit_then(const Sandbox& box, const std::vector<std::vector<std::string>>& after) {
  stage(box, "a.txt");
  attest(box);
  hooked(box, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "no hooks"});
  velmor::testing::RunOptions options;
  options.cwd = box.repo();
  for (const std::vector<std::string>& command : after) {
    const RunResult done = velmor::testing::run_program(command, options);
    ASSERT_EQ(done.status, 0) << done.err;
  }
}

struct Road {
  std::string name;
  std::function<void(const Sandbox&)> prepare;  // before the change begins
  std::function<void(const Sandbox&)> make;     // the commit
  std::string outcome;                          // "checked", "checked late", "bypassed"
  std::string how;                              // as git made it
};

const std::function<void(const Sandbox&)> kNothing = [](const Sandbox&) {};

// A branch `side` with a commit of its own, and one more commit on main.
void side_branch(const Sandbox& box) {
  plain_git(box, {"checkout", "-q", "-b", "side"});
  stage(box, "side.txt");
  plain_git(box, {"commit", "-q", "-m", "side"});
  plain_git(box, {"checkout", "-q", "main"});
  stage(box, "main.txt");
  plain_git(box, {"commit", "-q", "-m", "main"});
}

void one_commit(const Sandbox& box) {
  stage(box, "r.txt");
  plain_git(box, {"commit", "-q", "-m", "to revert"});
}

void install_pre_merge_commit(const Sandbox& box) {
  box.write(".git/hooks/pre-merge-commit",
            "#!/usr/bin/env bash\nexec bash scripts/velmor-attestation-check.sh\n");
  fs::permissions(box.repo() / ".git/hooks/pre-merge-commit", fs::perms::owner_all,
                  fs::perm_options::add);
}

std::vector<Road> roads() {
  return {
      {"plain_commit", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         attest(box);
         hooked(box, {"commit", "-q", "-m", "plain"});
       },
       "checked", "commit"},
      {"merge_checked",
       [](const Sandbox& box) {
         side_branch(box);
         install_pre_merge_commit(box);
       },
       [](const Sandbox& box) {
         attest_what(box, {"merge", "-q", "--no-ff", "--no-commit", "side"}, {"merge", "--abort"});
         hooked(box, {"merge", "-q", "--no-ff", "--no-edit", "side"});
       },
       "checked", "merge"},
      {"merge_no_verify_late",
       [](const Sandbox& box) {
         side_branch(box);
         install_pre_merge_commit(box);
       },
       [](const Sandbox& box) {
         attest_what(box, {"merge", "-q", "--no-ff", "--no-commit", "side"}, {"merge", "--abort"});
         hooked(box, {"merge", "-q", "--no-ff", "--no-verify", "--no-edit", "side"});
       },
       "checked late", "merge"},
      {"merge_no_verify_bypassed",
       [](const Sandbox& box) {
         side_branch(box);
         install_pre_merge_commit(box);
       },
       [](const Sandbox& box) {
         hooked(box, {"merge", "-q", "--no-ff", "--no-verify", "--no-edit", "side"});
       },
       "bypassed", "merge"},
      {"revert_late", one_commit,
       [](const Sandbox& box) {
         attest_what(box, {"revert", "--no-commit", "HEAD"}, {"reset", "-q", "--hard"});
         hooked(box, {"revert", "--no-edit", "HEAD"});
       },
       "checked late", "revert"},
      {"revert_bypassed", one_commit,
       [](const Sandbox& box) {
         hooked(box, {"revert", "--no-edit", "HEAD"});
       },
       "bypassed", "revert"},
      {"cherry_pick_late", side_branch,
       [](const Sandbox& box) {
         attest_what(box, {"cherry-pick", "--no-commit", "side"}, {"reset", "-q", "--hard"});
         hooked(box, {"cherry-pick", "side"});
       },
       "checked late", "cherry-pick"},
      {"cherry_pick_bypassed", side_branch,
       [](const Sandbox& box) {
         hooked(box, {"cherry-pick", "side"});
       },
       "bypassed", "cherry-pick"},
      {"no_verify_late", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         attest(box);
         hooked(box, {"commit", "-q", "--no-verify", "-m", "no verify"});
       },
       "checked late", "commit"},
      {"no_verify_bypassed", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         hooked(box, {"commit", "-q", "--no-verify", "-m", "no verify"});
       },
       "bypassed", "commit"},
      {"hooks_path_off_late", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         attest(box);
         hooked(box, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "no hooks"});
       },
       "checked late", "commit"},
      {"hooks_path_off_bypassed", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         // The agent's own enforcement row before its shell call tells whose commit it is.
         const Json payload = {
             {"session_id", "s1"},
             {"tool_input", {{"command", "git -c core.hooksPath=/dev/null commit -m x"}}}};
         EXPECT_EQ(
             call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                  payload.dump(), kAgent)
                 .status,
             0);
         hooked(box, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "no hooks"});
       },
       "bypassed", "commit"},
  };
}

// What touches the waiting attestation's inode but not what it says, nor when it was written,
// after a commit no hook saw: the attestation stays written before the commit.
std::vector<Road> untouched_attestation_roads() {
  return {
      {"hooks_path_off_chmod_late", kNothing,
       [](const Sandbox& box) {
         hooks_off_commit_then(box, {{"chmod", "a-w", kPending}});
       },
       "checked late", "commit"},
      {"hooks_path_off_cp_a_late", kNothing,
       [](const Sandbox& box) {
         hooks_off_commit_then(
             box, {{"cp", "-a", kPending, "../kept.yaml"}, {"cp", "-a", "../kept.yaml", kPending}});
       },
       "checked late", "commit"},
      // As `rsync -a` writes a file: a copy beside it with its times kept, renamed over it.
      {"hooks_path_off_rsync_a_late", kNothing,
       [](const Sandbox& box) {
         hooks_off_commit_then(box, {{"cp", "-a", kPending, "../kept.yaml"},
                                     {"cp", "-p", "../kept.yaml", ".rsync-tmp"},
                                     {"mv", ".rsync-tmp", kPending}});
       },
       "checked late", "commit"},
  };
}

class CommitRoad : public ::testing::TestWithParam<Road> {};

// Each road ends as it was made: checked before the commit (the change sealed), checked after
// it (sealed, its seal saying so), or, with no check passed, the bypass recorded once in the
// change of the session that made the commit, which then stays in flight.
TEST_P(CommitRoad, EndsAsItWasMade) {
  const Road& road = GetParam();
  Sandbox box;
  set_up(box);
  road.prepare(box);
  ready(box, "feat-a", "s1");
  road.make(box);
  const std::string made = head(box);
  // A road git runs no post-commit hook for is ended here; for the others nothing is left.
  ok(box, {"sync"}, kAgent);
  ok(box, {"sync"}, kAgent);

  const fs::path archived = velmor::paths::attestations_dir(box.repo()) / (made + ".yaml");
  if (road.outcome == "bypassed") {
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
    EXPECT_FALSE(fs::exists(archived));
    const std::string ledger = ledger_text(box, "feat-a");
    const std::string needle =
        "\"kind\":\"bypassed-control\",\"evidence\":{\"control\":\"pre-commit "
        "check\",\"commit\":\"" +
        made + "\",\"how\":\"" + road.how + "\"";
    ASSERT_NE(ledger.find(needle), std::string::npos) << ledger;
    EXPECT_EQ(ledger.find(needle, ledger.find(needle) + 1), std::string::npos) << ledger;
    const RunResult status = ok(box, {"loop", "status", "--brief"}, kAgent);
    EXPECT_NE(status.out.find("bypassed-control: commit " + made.substr(0, 7) + " (" + road.how +
                              "): no attestation and no check passed for it"),
              std::string::npos)
        << status.out;
    return;
  }
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
  ASSERT_TRUE(fs::exists(archived));
  EXPECT_NE(box.read(archived.lexically_relative(box.repo()).string())
                .find("velmor_commit:\n  check: " + road.outcome + "\n  how: " + road.how + "\n"),
            std::string::npos);
  const std::string sealed = box.read(".velmor/.platform/sealed/feat-a/1/ledger.jsonl");
  EXPECT_EQ(sealed.find("bypassed-control"), std::string::npos) << sealed;
  EXPECT_EQ(sealed.find("\"checked\":\"after the commit\"") != std::string::npos,
            road.outcome == "checked late")
      << sealed;
  EXPECT_NE(sealed.find("\"commit\":\"" + made + "\""), std::string::npos) << sealed;
}

std::vector<Road> every_road() {
  std::vector<Road> all = roads();
  for (Road& road : untouched_attestation_roads()) all.push_back(std::move(road));
  return all;
}

INSTANTIATE_TEST_SUITE_P(Roads, CommitRoad, ::testing::ValuesIn(every_road()),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return road.param.name;
                         });

// `git commit --amend` of the commit a change was sealed at: the change's record names the
// commit that is in history and says which replaced which; the replaced commit is shipped no
// more. The amend itself is checked, checked late, or records its bypass in the change now in
// flight.
TEST(CommitRoads, AnAmendOfASealedCommit) {
  struct Case {
    const char* name;
    bool attested;
    bool verified;
    std::string check;
  };
  const std::vector<Case> cases = {
      {"checked", true, true, "checked"},
      {"checked late", true, false, "checked late"},
      {"bypassed", false, false, "unchecked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    set_up(box);
    ready(box, "feat-a", "s1");
    stage(box, "a.txt");
    attest(box);
    hooked(box, {"commit", "-q", "-m", "first"});
    const std::string first = head(box);
    ASSERT_TRUE(sealed_folder(box, "feat-a", 1));
    ok(box, {"loop", "start", "feat-b", "--agent", "claude-code", "--session", "s1"});

    stage(box, "b.txt");
    if (c.attested) attest(box);
    std::vector<std::string> amend = {"commit", "-q", "--amend", "--no-edit"};
    if (!c.verified) amend.push_back("--no-verify");
    hooked(box, amend);
    const std::string amended = head(box);
    ok(box, {"sync"}, kAgent);

    const RunResult shown = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
    EXPECT_NE(shown.out.find("commit-replaced  " + amended.substr(0, 7) + " replaces " +
                             first.substr(0, 7)),
              std::string::npos)
        << shown.out;
    EXPECT_NE(
        shown.out.find("sealed at " + amended.substr(0, 7) + ": matches its archived attestation"),
        std::string::npos)
        << shown.out;
    const RunResult report = ok(box, {"loop", "report", "feat-a"});
    EXPECT_NE(report.out.find("Sealed  at " + amended.substr(0, 7) + " (it replaced " +
                              first.substr(0, 7)),
              std::string::npos)
        << report.out;
    EXPECT_NE(box.read(".velmor/.platform/sealed/feat-a/1/ledger.jsonl")
                  .find("\"how\":\"amend\",\"check\":\"" + c.check + "\""),
              std::string::npos);
    const std::string feat_b = ledger_text(box, "feat-b");
    EXPECT_EQ(feat_b.find("\"commit\":\"" + amended + "\",\"how\":\"commit (amend)\"") !=
                  std::string::npos,
              !c.attested)
        << feat_b;

    // Shipped: the commit in history, as it was checked; never the one it replaced.
    const Json shipped = velmor::commands::session_verbs::shipped_commits(box.repo(), "s1");
    std::vector<std::string> shas;
    for (const Json& row : shipped) shas.push_back(row["sha"].get<std::string>());
    EXPECT_EQ(std::count(shas.begin(), shas.end(), first), 0) << shipped.dump();
    if (c.attested) {
      ASSERT_EQ(shipped.size(), 1u) << shipped.dump();
      EXPECT_EQ(shipped[0]["sha"], amended);
      EXPECT_EQ(shipped[0]["check"], c.check);
    }
  }
}

// Waits until the clock is past the second `at`, so what is written next is of a later second.
void past_second(std::time_t at) {
  while (std::time(nullptr) <= at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A commit checked after the fact is judged as it was made: milestones marked after the commit
// count for nothing, and an attestation written after it attests nothing. The failure is said
// once, in the next session-start context, and the commit is shown unchecked.
TEST(CommitRoads, TheLateCheckJudgesTheCommitAsItWasMade) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&, const std::string& hash)> after_commit;
    std::string reason;
    std::string bypass_in;  // the change the attestation judged names
    std::string session;    // whose shipped commit it is
    bool in_its_second;     // done at once, likely within the commit's own second
  };
  const std::vector<Case> cases = {
      {"milestones marked at once after the commit",
       [](const Sandbox& box, const std::string&) {
         for (const char* kind : {"tests-run", "review-clean", "dod-checked"})
           ok(box, {"ledger", "mark", kind, "--slug", "demo"});
       },
       "change demo lacks required milestones: tests-run, dod-checked, review-clean (a mark "
       "recorded after a commit never counts for that commit: record each via `velmor ledger "
       "mark <kind> --slug demo` once genuinely done, and it counts for the change's next "
       "commit)",
       "demo", "s1", true},
      {"milestones written after the commit by a writer that judges no commit first",
       [](const Sandbox& box, const std::string&) {
         for (const char* kind : {"tests-run", "review-clean", "dod-checked"})
           velmor::services::ledger_engine::mark_milestone(box.repo(), "demo", kind);
       },
       "change demo lacks required milestones: tests-run (recorded 1x but not credited: it was "
       "recorded after the commit), dod-checked (recorded 1x but not credited: it was recorded "
       "after the commit), review-clean (recorded 1x but not credited: it was recorded after the "
       "commit)",
       "demo", "s1", false},
      {"an attestation rewritten after the commit, naming another session's complete change",
       [](const Sandbox& box, const std::string& hash) {
         box.write(".commit-attestation.yaml", attestation(hash, "other", "s2"));
       },
       ".commit-attestation.yaml was written after the commit", "other", "s2", false},
      {"the same, at once",
       [](const Sandbox& box, const std::string& hash) {
         box.write(".commit-attestation.yaml", attestation(hash, "other", "s2"));
       },
       ".commit-attestation.yaml was written after the commit", "other", "s2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ready(box, "other", "s2");
    ok(box, {"loop", "start", "demo", "--agent", "claude-code", "--session", "s1"});
    ok(box, {"ledger", "mark", "spec-approved", "--slug", "demo"});
    stage(box, "x.txt");
    const std::string hash = staged_hash(box);
    box.write(".commit-attestation.yaml", attestation(hash, "demo", "s1"));
    EXPECT_EQ(call(box, {"check"}).status, 1);
    plain_git(box, {"commit", "-q", "-m", "x"});
    const std::string made = head(box);
    // A mark made at once is judged by its own command: the commit's time says no more than
    // its second.
    if (!c.in_its_second) past_second(std::stol(box.git({"show", "-s", "--format=%ct", "HEAD"})));
    c.after_commit(box, hash);

    const std::string line =
        "commit " + made.substr(0, 7) + " failed its check after the commit: " + c.reason;
    const RunResult start =
        call(box, {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
             R"({"session_id":"s1","hook_event_name":"SessionStart"})");
    EXPECT_NE(start.out.find("\\nvelmor: " + line), std::string::npos) << start.out;
    // Said once: sync by hand finds nothing more to say of it.
    const RunResult sync = ok(box, {"sync"});
    EXPECT_EQ(sync.err.find("failed its check"), std::string::npos) << sync.err;
    EXPECT_FALSE(sealed_folder(box, "demo", 1));
    EXPECT_FALSE(sealed_folder(box, "other", 1));
    EXPECT_NE(ledger_text(box, c.bypass_in).find("\"commit\":\"" + made + "\""), std::string::npos);
    const Json shipped = velmor::commands::session_verbs::shipped_commits(box.repo(), c.session);
    ASSERT_EQ(shipped.size(), 1u) << shipped.dump();
    EXPECT_EQ(shipped[0]["check"], "unchecked");
  }
}

// A mark right after a commit no hook saw finds the commit judged first: the change it sealed
// takes no more marks, and the mark says at which commit.
TEST(CommitRoads, AMarkAfterACommitNoHookSawFindsItsChangeSealed) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string made = commit(box, "feat-a");
  const RunResult mark = call(box, {"ledger", "mark", "human-approved"}, "", kAgent);
  EXPECT_EQ(mark.status, 1);
  EXPECT_NE(mark.err.find("change feat-a was sealed at " + made.substr(0, 7)), std::string::npos)
      << mark.err;
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
  EXPECT_EQ(ledger_text(box, "feat-a"), "");
}

// `velmor <args>` as a shell in the checkout `dir` runs it.
RunResult velmor_in(const Sandbox& box, const fs::path& dir, const std::vector<std::string>& args) {
  velmor::testing::RunOptions options = box.run_options();
  options.cwd = dir;
  const RunResult r = velmor::testing::call_velmor(args, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// Worktrees of one repository share its records, kept in the main checkout: a change begun in
// one checkout is sealed by the commit that ends it in another, and no worktree keeps a ledger of
// its own.
TEST(CommitRoads, LinkedWorktreesShareTheRecordsOfChanges) {
  struct Case {
    const char* name;
    bool begun_in_worktree;
    bool committed_in_worktree;
  };
  const Case cases[] = {
      {"begun in the main checkout, committed in a worktree", false, true},
      {"begun in a worktree, committed in the main checkout", true, false},
      {"begun and committed in a worktree", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    set_up(box);
    const fs::path worktree = box.repo().parent_path() / "wt";
    plain_git(box, {"worktree", "add", "-q", "-b", "wt", worktree.string()});
    // A worktree where velmor ran keeps a platform folder of its own.
    fs::create_directories(velmor::paths::platform_dir(worktree));
    const fs::path begun = c.begun_in_worktree ? worktree : box.repo();
    const fs::path committed = c.committed_in_worktree ? worktree : box.repo();
    velmor_in(box, begun, {"loop", "start", "feat-a", "--agent", "claude-code", "--session", "s1"});
    for (const char* kind : {"tests-run", "review-clean", "dod-checked"})
      velmor_in(box, committed, {"ledger", "mark", kind, "--slug", "feat-a"});

    box.write((committed / "a.txt").lexically_relative(box.repo()).string(), "a\n");
    box.git({"-C", committed.string(), "add", "a.txt"});
    const std::string staged = velmor::base::sha256_hex_crlf_folded(
        box.git({"-C", committed.string(), "diff", "--staged", "--",
                 ":(top,exclude).commit-attestation.yaml"}));
    box.write((committed / ".commit-attestation.yaml").lexically_relative(box.repo()).string(),
              attestation(staged, "feat-a", "s1"));
    hooked(box, {"-C", committed.string(), "commit", "-q", "-m", "work"});
    const std::string made = box.git({"-C", committed.string(), "rev-parse", "HEAD"}).substr(0, 40);

    EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
    EXPECT_FALSE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
    EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (made + ".yaml")));
    for (const char* own : {"ledger", "loop", "sealed", "attestations"})
      EXPECT_FALSE(fs::exists(velmor::paths::platform_dir(worktree) / own)) << own;
    EXPECT_NE(velmor_in(box, worktree, {"ledger", "show", "--slug", "feat-a"})
                  .err.find("the change sealed at " + made.substr(0, 7)),
              std::string::npos);
  }
}

// A rebase of fifty commits while a change is in flight: git runs the post-commit hook after
// each pick, and each records its bypass once.
TEST(RebaseRoads, FiftyCommitsAreRecordedEachOnce) {
  Sandbox box;
  set_up(box);
  plain_git(box, {"checkout", "-q", "-b", "topic"});
  for (int i = 0; i < 50; ++i) {
    stage(box, "t" + std::to_string(i) + ".txt");
    plain_git(box, {"commit", "-q", "-m", "t" + std::to_string(i)});
  }
  plain_git(box, {"checkout", "-q", "main"});
  stage(box, "base.txt");
  plain_git(box, {"commit", "-q", "-m", "base"});
  plain_git(box, {"checkout", "-q", "topic"});
  ready(box, "feat-a", "s1");
  const RunResult rebase = git_hooked(box, {"rebase", "-q", "main"}, kAgent, 600);
  ASSERT_EQ(rebase.status, 0) << rebase.out << rebase.err;
  ok(box, {"sync"}, kAgent);

  const std::string picked = box.git({"rev-list", "main..topic"});
  const std::string ledger = ledger_text(box, "feat-a");
  int commits = 0;
  for (std::size_t at = 0; at + 40 <= picked.size(); at += 41, ++commits) {
    const std::string needle =
        "\"commit\":\"" + picked.substr(at, 40) + "\",\"how\":\"rebase (pick)\"";
    const std::size_t found = ledger.find(needle);
    EXPECT_NE(found, std::string::npos) << picked.substr(at, 40);
    EXPECT_EQ(ledger.find(needle, found + 1), std::string::npos);
  }
  EXPECT_EQ(commits, 50);
  EXPECT_EQ(velmor::services::ledger_engine::read(box.repo(), "feat-a").size(), 3u + 50u);
}

}  // namespace

namespace {

namespace commit_record = velmor::services::commit_record;

// A road into history and the record it leaves: the note of the commit made, what it says, and
// whether it vouches for the commit.
struct RecordRoad {
  std::string name;
  std::function<void(const Sandbox&)> prepare;  // before the change begins
  std::function<void(const Sandbox&)> make;     // with feat-a ready; HEAD is then the commit
  commit_record::Verdict verdict;
  commit_record::Road how;
  bool rewritten = false;  // an amend or a rebase: the record names the commit it replaced
  bool seals = true;       // the change feat-a ends at the commit
};

// A checked commit of a.txt on the current branch, as an agent's session makes it.
void checked_commit(const Sandbox& box, const std::string& file = "a.txt") {
  stage(box, file);
  attest(box);
  hooked(box, {"commit", "-q", "-m", "checked " + file});
}

std::vector<RecordRoad> record_roads() {
  using commit_record::Road;
  using commit_record::Verdict;
  return {
      {"plain", kNothing, [](const Sandbox& box) { checked_commit(box); }, Verdict::checked,
       Road::commit},
      {"merge", side_branch,
       [](const Sandbox& box) {
         attest_what(box, {"merge", "-q", "--no-ff", "--no-commit", "side"}, {"merge", "--abort"});
         hooked(box, {"merge", "-q", "--no-ff", "--no-edit", "side"});
       },
       Verdict::checked, Road::merge},
      {"revert", one_commit,
       [](const Sandbox& box) {
         attest_what(box, {"revert", "--no-commit", "HEAD"}, {"reset", "-q", "--hard"});
         hooked(box, {"revert", "--no-edit", "HEAD"});
       },
       Verdict::checked_late, Road::revert},
      {"amend", kNothing,
       [](const Sandbox& box) {
         checked_commit(box);
         ok(box, {"loop", "start", "feat-b", "--agent", "claude-code", "--session", "s1"});
         stage(box, "b.txt");
         attest(box);
         hooked(box, {"commit", "-q", "--amend", "--no-edit"});
       },
       Verdict::checked, Road::amend, true},
      {"rebase",
       [](const Sandbox& box) {
         plain_git(box, {"checkout", "-q", "-b", "topic"});
       },
       [](const Sandbox& box) {
         checked_commit(box);
         plain_git(box, {"checkout", "-q", "main"});
         stage(box, "main.txt");
         plain_git(box, {"commit", "-q", "-m", "main"});
         plain_git(box, {"checkout", "-q", "topic"});
         hooked(box, {"rebase", "-q", "main"});
       },
       Verdict::checked, Road::rebase, true},
      {"late", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         attest(box);
         hooked(box, {"commit", "-q", "--no-verify", "-m", "late"});
       },
       Verdict::checked_late, Road::commit},
      {"bypassed", kNothing,
       [](const Sandbox& box) {
         stage(box, "a.txt");
         hooked(box, {"commit", "-q", "--no-verify", "-m", "bypassed"});
       },
       Verdict::unchecked, Road::commit, false, false},
  };
}

class RecordOfARoad : public ::testing::TestWithParam<RecordRoad> {};

// Every road leaves a note on the commit it made (written once velmor judged it), saying how it
// was made and judged, with the change it ended; an amend and a rebase carry the note of the
// commit they replaced, and a push takes the note to the remote.
TEST_P(RecordOfARoad, LeavesItsNoteWhichTravels) {
  const RecordRoad& road = GetParam();
  Sandbox box;
  set_up(box);
  velmor::testing::TempDir remote;
  plain_git(box, {"init", "-q", "--bare", remote.path().string()});
  plain_git(box, {"remote", "add", "origin", remote.path().string()});
  plain_git(box, {"push", "-q", "origin", "main"});
  road.prepare(box);
  ready(box, "feat-a", "s1");
  road.make(box);
  ok(box, {"sync"}, kAgent);
  const std::string made = head(box);

  // Written.
  const commit_record::CommitRecords records =
      commit_record::records_of(made, commit_record::read_note(box.repo(), made));
  ASSERT_EQ(records.own.size(), 1u) << box.git({"notes", "--ref", "velmor", "list"});
  const commit_record::Record& record = records.own[0];
  // Its content.
  EXPECT_EQ(record.verdict, road.verdict);
  EXPECT_EQ(record.how, road.how);
  EXPECT_EQ(record.rewrites.size(), road.rewritten ? 1u : 0u) << record.to_line();
  ASSERT_EQ(record.changes.size(), road.seals ? 1u : 0u) << record.to_line();
  if (road.seals) {
    const Json& change = record.changes[0];
    EXPECT_EQ(change["slug"], "feat-a");
    EXPECT_EQ(change["credited"],
              Json::parse(R"(["dod-checked", "review-clean", "sealed", "tests-run"])"));
    EXPECT_EQ(change["test_runs"], 1);
    EXPECT_TRUE(change["ledger"]["head"].is_string()) << change.dump();
    EXPECT_EQ(change["ended_at"].is_string(), true) << change.dump();
  } else {
    EXPECT_EQ(record.bypassed_in, std::vector<std::string>{"feat-a"});
  }
  // Carried: to the commit an amend or a rebase made (git copies the replaced commit's note), and
  // to the remote with the push.
  if (road.rewritten) {
    ASSERT_EQ(records.carried.size(), 1u);
    EXPECT_EQ(records.carried[0].commit, record.rewrites[0]["from"]);
  }
  hooked(box, {"push", "-q", "origin", "HEAD:refs/heads/road"});
  EXPECT_EQ(velmor::testing::run_program({"git", "--git-dir", remote.path().string(), "notes",
                                          "--ref", "velmor", "show", made})
                .out,
            box.git({"notes", "--ref", "velmor", "show", made}));
  EXPECT_EQ(call(box, {"verify", "HEAD^!"}).status,
            road.verdict == commit_record::Verdict::unchecked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, RecordOfARoad, ::testing::ValuesIn(record_roads()),
                         [](const ::testing::TestParamInfo<RecordRoad>& road) {
                           return road.param.name;
                         });

}  // namespace
