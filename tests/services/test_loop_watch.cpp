/*
 * Tests for the loop-watch service. `look` reports every change in flight from its loop file,
 * ledger and bound sessions, and calls an optional cost callback for each one. `concerns_changes`
 * and `change_places` decide which filesystem entries should trigger a fresh look.
 */
#include "velmor/services/loop/loop_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/seal_fixture.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::loop_watch {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The tests use the fixture's scratch repository through root(), begin() and dir_.
class LoopWatchTest : public ::testing::Test, public change_seal::SealRepo {};

// Each change in flight as it stands: its loop, credited milestones, what its gate waits for, the
// sessions bound to it, and the cost the provider knows; `only` keeps one change.
TEST_F(LoopWatchTest, ALookFindsEachChangeInFlight) {
  begin("feat-a", "s1");
  loop_engine::advance(root(), "feat-a", {.to = "commit"});
  loop_engine::start(root(), "feat-b", {});
  // The unclosed bracket makes this loop file fail to parse, so feat-c should come back marked
  // unreadable rather than being dropped.
  dir_.write(".velmor/.platform/loop/feat-c.yaml", "loop: [spec\n");

  // Each call records "slug session-count", so the test can check that every change is asked
  // exactly once, in slug order.
  std::vector<std::string> asked;
  const Look found =
      look(root(), std::nullopt,
           [&](const fs::path&, const std::string& slug,
               const std::vector<loop_engine::BoundSession>& sessions) -> std::optional<CostSoFar> {
             asked.push_back(slug + " " + std::to_string(sessions.size()));
             // The look must survive this throw: feat-b still appears, with no cost and no
             // unreadable message.
             if (slug == "feat-b") throw std::runtime_error("log cut short");
             if (slug != "feat-a") return std::nullopt;
             return CostSoFar{Json{{"cost_usd", 0.5}}, {root() / "s1.jsonl"}};
           });
  // feat-a has one bound session, s1 from begin(). feat-c is still asked, with zero sessions, even
  // though its loop file is unreadable.
  EXPECT_EQ(asked, (std::vector<std::string>{"feat-a 1", "feat-b 0", "feat-c 0"}));
  ASSERT_EQ(found.changes.size(), 3u);

  const WatchedChange& a = found.changes[0];
  EXPECT_EQ(a.slug, "feat-a");
  EXPECT_EQ(a.loop, "commit");
  EXPECT_EQ(a.milestones, (std::vector<std::string>{"dod-checked", "tests-run"}));
  EXPECT_EQ(a.records, 2);
  EXPECT_TRUE(a.chain_ok);
  // Even at the commit loop, the gate still waits for review-clean.
  EXPECT_EQ(a.gate.missing, std::vector<std::string>{"review-clean"});
  ASSERT_EQ(a.sessions.size(), 1u);
  EXPECT_EQ(a.sessions[0].session_id, "s1");
  ASSERT_TRUE(a.cost);
  EXPECT_EQ(a.cost->logs, std::vector<fs::path>{root() / "s1.jsonl"});

  const WatchedChange& b = found.changes[1];
  EXPECT_EQ(b.loop, "spec");
  EXPECT_TRUE(b.milestones.empty());
  EXPECT_EQ(b.gate.missing, std::vector<std::string>{"spec-approved"});
  EXPECT_FALSE(b.cost);
  EXPECT_FALSE(b.unreadable);

  const WatchedChange& c = found.changes[2];
  ASSERT_TRUE(c.unreadable);
  EXPECT_NE(c.unreadable->find("is not YAML"), std::string::npos) << *c.unreadable;

  // A slug narrows the look to that one change, with no cost callback given. An unknown slug
  // yields an empty list.
  const Look one = look(root(), "feat-b");
  ASSERT_EQ(one.changes.size(), 1u);
  EXPECT_EQ(one.changes[0].slug, "feat-b");
  EXPECT_TRUE(look(root(), "feat-z").changes.empty());
}

// What happens in the places a change lives in calls for a new look only for the entries that
// hold changes, and for the folders on the way to them.
TEST_F(LoopWatchTest, OnlyTheEntriesOfChangesCallForANewLook) {
  const fs::path ledgers = paths::ledger_dir(root());
  const fs::path loops = paths::loop_dir(root());
  const struct {
    fs::path place;
    std::string name;
    bool concerns;
  } cases[] = {
      {ledgers, "feat-a.jsonl", true},
      {ledgers, "feat-a.jsonl.lock", false},
      {ledgers, ".feat-a.jsonl.tmp-12-ab", false},
      {loops, "feat-a.yaml", true},
      {loops, ".active-claude-code-s1", true},
      {loops, "..active-claude-code-s1.tmp-12-ab", false},
      {loops, "feat-a.yaml.lock", false},
      {paths::platform_dir(root()), "ledger", true},
      {paths::platform_dir(root()), "loop", true},
      {paths::platform_dir(root()), "velmorstate.yaml", false},
      {paths::repo_dir(root()), ".platform", true},
      {root(), ".velmor", true},
      {root(), "src", false},
  };
  // Lock files and dot-prefixed temporary files are ignored, but the .active- session marker
  // counts. The folders leading down to the ledger and loop dirs also count, so creating any of
  // them calls for a look.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place.string() + " " + c.name);
    EXPECT_EQ(concerns_changes(root(), c.place, c.name), c.concerns);
  }
  // The places to watch run outermost first: root, then .velmor, then .platform, and finally the
  // ledger and loop folders.
  EXPECT_EQ(change_places(root()),
            (std::vector<fs::path>{root(), paths::repo_dir(root()), paths::platform_dir(root()),
                                   ledgers, loops}));
}

}  // namespace
}  // namespace velmor::services::loop_watch
