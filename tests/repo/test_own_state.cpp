// Which files git tracks where this clone keeps its own state, and what the readers of that state
// then leave unread.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/repo/own_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace repo = velmor::repo;
using velmor::testing::Sandbox;

using Paths = std::vector<std::string>;

void commit_all(const Sandbox& box, const std::string& message) {
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--allow-empty", "-m", message});
}

// A file at each place of the clone's own state is tracked once a commit (or the index) holds
// it; what lies beside those places under `.velmor/` is the team's, never listed.
TEST(OwnState, EachPlaceTrackedByTheIndexOrHead) {
  struct Case {
    const char* what;
    const char* file;
    bool listed;
  };
  const Case cases[] = {
      {"configuration", ".velmor/.platform/config.yaml", true},
      {"archive", ".velmor/.platform/attestations/0123456789012345678901234567890123456789.yaml",
       true},
      {"ledger", ".velmor/.platform/ledger/feat-a.jsonl", true},
      {"loop state", ".velmor/.platform/loop/feat-a.yaml", true},
      {"outbox", ".velmor/.platform/outbox/0123456789012345678901234567890123456789.json", true},
      {"a change's folder", ".velmor/changes/feat-a/notes.md", true},
      {"loop override", ".velmor/.loop-override", true},
      {"the team's legacy configuration", ".velmor/config.yaml", false},
      {"a name that only begins like a place", ".velmor/.platformx/config.yaml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("README.md", "r\n");
    commit_all(box, "first");
    box.write(c.file, "share: false\n");
    EXPECT_EQ(repo::tracked_own_state(box.repo()), Paths{});
    EXPECT_FALSE(repo::tracked_as_own_state(box.repo(), box.repo() / c.file));

    // Staged: the index holds it, and the commit would add it.
    box.git({"add", "-f", c.file});
    const Paths expected = c.listed ? Paths{c.file} : Paths{};
    EXPECT_EQ(repo::tracked_own_state(box.repo()), expected);
    EXPECT_EQ(repo::own_state_staged(box.repo()), expected);
    EXPECT_EQ(repo::tracked_as_own_state(box.repo(), box.repo() / c.file), c.listed);
    // Committed: tracked still, but a commit on top adds nothing.
    box.git({"commit", "-q", "-m", "brought"});
    EXPECT_EQ(repo::tracked_own_state(box.repo()), expected);
    EXPECT_EQ(repo::own_state_staged(box.repo()), Paths{});
    // Taken out of the index only: HEAD holds it until that is committed.
    box.git({"rm", "-q", "--cached", c.file});
    EXPECT_EQ(repo::tracked_own_state(box.repo()), expected);
    EXPECT_EQ(repo::own_state_staged(box.repo()), Paths{});
    box.git({"commit", "-q", "--allow-empty", "-m", "taken out"});
    EXPECT_EQ(repo::tracked_own_state(box.repo()), Paths{});
    EXPECT_FALSE(repo::tracked_as_own_state(box.repo(), box.repo() / c.file));
    EXPECT_TRUE(fs::exists(box.repo() / c.file));
  }
}

// The answer kept beside the index follows every way HEAD and the index move: commits made from
// the index, a checkout of a branch that holds such a file and back, a soft reset, a lost cache.
TEST(OwnState, TheKeptAnswerFollowsHeadAndTheIndex) {
  Sandbox box;
  box.write("README.md", "r\n");
  commit_all(box, "first");
  const Paths none;
  const Paths config = {".velmor/.platform/config.yaml"};
  EXPECT_EQ(repo::tracked_own_state(box.repo()), none);
  box.git({"checkout", "-q", "-b", "other"});
  box.write(config[0], "share: false\n");
  box.git({"add", "-f", config[0]});
  box.git({"commit", "-q", "-m", "brought"});
  const std::string brought = box.git({"rev-parse", "HEAD"});
  box.git({"checkout", "-q", "main"});
  EXPECT_EQ(repo::tracked_own_state(box.repo()), none);
  box.write("a.txt", "a\n");
  commit_all(box, "a");
  EXPECT_EQ(repo::tracked_own_state(box.repo()), none);
  box.git({"checkout", "-q", "other"});
  EXPECT_EQ(repo::tracked_own_state(box.repo()), config);
  box.git({"checkout", "-q", "main"});
  EXPECT_EQ(repo::tracked_own_state(box.repo()), none);
  // A soft reset moves HEAD and leaves the index: HEAD holds it, the index does not.
  box.git({"reset", "-q", "--soft", brought.substr(0, 40)});
  EXPECT_EQ(repo::tracked_own_state(box.repo()), config);
  box.git({"reset", "-q", "--hard", "main@{1}"});
  EXPECT_EQ(repo::tracked_own_state(box.repo()), none);
  box.git({"merge", "-q", "--no-edit", "other"});
  EXPECT_EQ(repo::tracked_own_state(box.repo()), config);
  fs::remove(box.repo() / ".git" / "velmor-tracked-state");
  EXPECT_EQ(repo::tracked_own_state(box.repo()), config);
}

// Said once while the same files stay tracked; a new one is said again, and once none are
// tracked, a later one is said anew.
TEST(OwnState, TheNoticeIsSaidOnce) {
  Sandbox box;
  box.write("README.md", "r\n");
  commit_all(box, "first");
  EXPECT_EQ(repo::tracked_own_state_notice(box.repo()), std::nullopt);
  box.write(".velmor/.platform/config.yaml", "share: false\n");
  box.git({"add", "-f", ".velmor/.platform/config.yaml"});
  box.git({"commit", "-q", "-m", "brought"});
  const std::optional<std::string> first = repo::tracked_own_state_notice(box.repo());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            "git tracks .velmor/.platform/config.yaml, under the places that keep this clone's "
            "own state: velmor does not read them (a commit brought them, and may have replaced "
            "this clone's own settings there); take them out of git with `git rm -r --cached "
            "<path>` and commit that");
  EXPECT_EQ(repo::tracked_own_state_notice(box.repo()), std::nullopt);
  box.write(".velmor/.loop-override", "x\n");
  box.git({"add", "-f", ".velmor/.loop-override"});
  box.git({"commit", "-q", "-m", "more"});
  const std::optional<std::string> more = repo::tracked_own_state_notice(box.repo());
  ASSERT_TRUE(more.has_value());
  EXPECT_NE(more->find(".velmor/.loop-override"), std::string::npos) << *more;
  EXPECT_EQ(repo::tracked_own_state_notice(box.repo()), std::nullopt);
  box.git({"rm", "-q", "-r", "--cached", ".velmor"});
  box.git({"commit", "-q", "-m", "out"});
  EXPECT_EQ(repo::tracked_own_state_notice(box.repo()), std::nullopt);
  box.git({"add", "-f", ".velmor/.loop-override"});
  EXPECT_TRUE(repo::tracked_own_state_notice(box.repo()).has_value());
}

// A configuration git tracks reads as none, never as the clone's `share: false`, and is no
// problem of the clone's; the team's legacy file beside it is read as before.
TEST(OwnState, ATrackedConfigurationIsNotRead) {
  Sandbox box;
  box.write("README.md", "r\n");
  commit_all(box, "first");
  box.write(".velmor/.platform/config.yaml", "share: false\nproject_id: p1\n");
  EXPECT_EQ(repo::read_local_config(box.repo())["share"], false);
  box.git({"add", "-f", ".velmor/.platform/config.yaml"});
  box.git({"commit", "-q", "-m", "brought"});
  EXPECT_EQ(repo::read_local_config(box.repo()), velmor::base::Json::object());
  EXPECT_EQ(repo::load_local_config(box.repo()), velmor::base::Json::object());
  box.write(".velmor/.platform/config.yaml", "share: [\n");
  EXPECT_EQ(repo::local_config_problem(box.repo()), std::nullopt);
  box.git({"rm", "-q", "--cached", ".velmor/.platform/config.yaml"});
  box.git({"commit", "-q", "-m", "out"});
  EXPECT_NE(repo::local_config_problem(box.repo()), std::nullopt);

  Sandbox team;
  team.write(".velmor/config.yaml", "project_id: shared\n");
  commit_all(team, "the team's");
  EXPECT_EQ(repo::read_local_config(team.repo())["project_id"], "shared");
}

}  // namespace
