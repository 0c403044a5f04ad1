// Who made a commit no hook saw: the shell calls agents' hook rows keep, and the one session
// whose call fits a commit by its time and by the way git made it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace attestation = velmor::services::attestation;
using velmor::services::attestation::Road;
using velmor::testing::TempDir;

TEST(AttestationMaker, TheGitSubcommandsThatMakeCommits) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"git commit -m 'x'", {"commit"}},
      {"git -c core.hooksPath= commit --no-verify -am x", {"commit"}},
      {"cd app && git add . && git commit -m x && git push", {"commit"}},
      {"git revert --no-edit HEAD; git cherry-pick side", {"revert", "cherry-pick"}},
      {"git pull --rebase && git rebase -i main", {"pull", "rebase"}},
      {"git am < a.patch", {"am"}},
      {"git merge --no-ff side", {"merge"}},
      {"git status && git log --oneline", {}},
      {"echo git commit", {}},
      {"make test", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attestation::commit_making_git(c.line), c.want) << c.line;
  }
}

// Calls kept at `start` + their offset; a commit made as `how` at `start` + `at` is the
// session's whose call fits, unless another session's fits too.
TEST(AttestationMaker, TheSessionWhoseCallFits) {
  struct Call {
    std::string session;
    std::int64_t at;
    std::vector<std::string> git;
    std::optional<std::string> change;
  };
  struct Case {
    std::string name;
    std::vector<Call> calls;
    attestation::Road road;
    std::int64_t at;
    std::optional<std::string> session;  // the maker found; none when none is known
    std::optional<std::string> change;
    int hooks_ran = 0;     // git's hooks ran this often in session s1's process, after its calls
    bool earlier = false;  // a commit made the same way before was judged first
    std::optional<std::int64_t> turn_ended{};  // session s1's turn ended at this offset
  };
  const std::vector<Case> cases = {
      {"commit in its call", {{"s1", 0, {"commit"}, "feat-a"}}, Road::commit, 3, "s1", "feat-a"},
      {"an amend is a commit", {{"s1", 0, {"commit"}, "feat-a"}}, Road::amend, 0, "s1", "feat-a"},
      {"no change bound",
       {{"s1", 0, {"commit"}, std::nullopt}},
       Road::commit,
       1,
       "s1",
       std::nullopt},
      {"within the second it began",
       {{"s1", 1, {"commit"}, "feat-a"}},
       Road::commit,
       0,
       "s1",
       "feat-a"},
      {"before the call",
       {{"s1", 5, {"commit"}, "feat-a"}},
       Road::commit,
       0,
       std::nullopt,
       std::nullopt},
      {"past the call's bound",
       {{"s1", 0, {"commit"}, "feat-a"}},
       Road::commit,
       601,
       std::nullopt,
       std::nullopt},
      {"another way of making it",
       {{"s1", 0, {"commit"}, "feat-a"}},
       Road::revert,
       2,
       std::nullopt,
       std::nullopt},
      {"a rebase's pick", {{"s1", 0, {"pull"}, "feat-a"}}, Road::rebase, 9, "s1", "feat-a"},
      {"a merge", {{"s1", 0, {"merge"}, "feat-a"}}, Road::merge, 2, "s1", "feat-a"},
      {"the newest call of the session",
       {{"s1", 0, {"commit"}, "feat-a"}, {"s1", 5, {"commit"}, "feat-b"}},
       Road::commit,
       6,
       "s1",
       "feat-b"},
      {"two sessions fit",
       {{"s1", 0, {"commit"}, "feat-a"}, {"s2", 1, {"commit"}, "feat-b"}},
       Road::commit,
       2,
       std::nullopt,
       std::nullopt},
      {"one of two sessions fits",
       {{"s1", 0, {"commit"}, "feat-a"}, {"s2", 1, {"revert"}, "feat-b"}},
       Road::commit,
       2,
       "s1",
       "feat-a"},
      // A call whose commit git's hooks saw (refused, or made and judged by the post-commit
      // hook) made none that no hook saw; a call's `git commit` makes one commit at most.
      {"its commit seen by git's hooks",
       {{"s1", 0, {"commit"}, "feat-a"}},
       Road::commit,
       3,
       std::nullopt,
       std::nullopt,
       1},
      {"one of its two commits seen",
       {{"s1", 0, {"commit", "commit"}, "feat-a"}},
       Road::commit,
       3,
       "s1",
       "feat-a",
       1},
      {"the hooks ran for the newest call",
       {{"s1", 0, {"commit"}, "feat-a"}, {"s1", 5, {"commit"}, "feat-b"}},
       Road::commit,
       6,
       "s1",
       "feat-a",
       1},
      {"its one commit made already",
       {{"s1", 0, {"commit"}, "feat-a"}},
       Road::commit,
       3,
       std::nullopt,
       std::nullopt,
       0,
       true},
      {"a rebase makes many",
       {{"s1", 0, {"rebase"}, "feat-a"}},
       Road::rebase,
       3,
       "s1",
       "feat-a",
       1,
       true},
      // A call of a turn that ended before the commit made none of it.
      {"its turn ended before the commit",
       {{"s1", 0, {"commit"}, "feat-a"}},
       Road::commit,
       3,
       std::nullopt,
       std::nullopt,
       0,
       false,
       2},
      {"its turn ended in the commit's second",
       {{"s1", 0, {"commit"}, "feat-a"}},
       Road::commit,
       3,
       "s1",
       "feat-a",
       0,
       false,
       3},
  };
  const std::int64_t start = 1767225600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    fs::create_directories(repo.path() / ".velmor/.platform");
    velmor::base::FakeClock clock;
    const velmor::base::ScopedClock use(clock);
    for (const Call& call : c.calls) {
      clock.set_now(velmor::base::SysTime{std::chrono::seconds{start + call.at}});
      attestation::Committer caller;
      caller.agent = "claude-code";
      caller.session_id = call.session;
      attestation::note_commit_call(repo.path(), caller, call.change, call.git);
    }
    attestation::Committer hooked;
    hooked.agent = "claude-code";
    hooked.session_id = "s1";
    for (int i = 0; i < c.hooks_ran; ++i) attestation::note_hooks_ran(repo.path(), hooked);
    if (c.turn_ended) {
      clock.set_now(velmor::base::SysTime{std::chrono::seconds{start + *c.turn_ended}});
      attestation::end_session_calls(repo.path(), hooked);
    }
    if (c.earlier) {
      ASSERT_TRUE(attestation::detail::call_maker(repo.path(), c.road, start + c.at, "c0"));
    }
    const std::optional<attestation::detail::CallMaker> maker =
        attestation::detail::call_maker(repo.path(), c.road, start + c.at, "c1");
    ASSERT_EQ(maker.has_value(), c.session.has_value());
    if (!maker) continue;
    EXPECT_EQ(maker->committer.agent, "claude-code");
    EXPECT_EQ(maker->committer.session_id, c.session);
    EXPECT_EQ(maker->change, c.change);
  }
}

// A person's terminal keeps nothing, nor does a repository not set up for velmor.
TEST(AttestationMaker, KeepsOnlyAnAgentSessionsCallInAVelmorRepository) {
  TempDir repo;
  attestation::Committer agent;
  agent.agent = "claude-code";
  agent.session_id = "s1";
  attestation::note_commit_call(repo.path(), agent, "feat-a", {"commit"});
  EXPECT_FALSE(fs::exists(repo.path() / ".velmor"));

  fs::create_directories(repo.path() / ".velmor/.platform");
  attestation::Committer person;
  person.person = true;
  attestation::note_commit_call(repo.path(), person, std::nullopt, {"commit"});
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               velmor::base::clock().now().time_since_epoch())
                               .count();
  EXPECT_FALSE(attestation::detail::call_maker(repo.path(), Road::commit, now, "c1").has_value());
}

}  // namespace
