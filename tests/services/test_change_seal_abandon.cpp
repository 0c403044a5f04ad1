#include "velmor/services/end/change_seal_abandon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/seal_fixture.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_seal {
namespace {

ledger_engine::Slug slug_of(const std::string& text) { return *ledger_engine::Slug::parse(text); }

class AbandonTest : public ::testing::Test, public SealRepo {};

// The change ends without a commit: an "abandoned" record with the reason closes its chain, its
// ledger and state move where a seal moves them, its sessions are let go, and the slug is free;
// the telemetry asked for it is kept beside its ledger.
TEST_F(AbandonTest, AbandonMovesTheChangeAwayWithItsReason) {
  begin("feat-a", "s1");
  begin("feat-b", "s2");
  std::optional<std::string> asked;
  const Abandoned done =
      abandon_change(root(), slug_of("feat-a"),
                     {.reason = "started by mistake",
                      .session_id = "s9",
                      .telemetry = [&](const EndedChange& change) -> std::optional<Json> {
                        asked = change.slug + " " + std::to_string(change.records.size()) + " " +
                                (change.state ? "state" : "none") + " " + change.ended_at + " " +
                                std::to_string(change.sessions.size());
                        return Json{{"tokens", nullptr}, {"cost_usd", nullptr}};
                      }});

  const fs::path folder = paths::sealed_slug_dir(root(), "feat-a") / "1";
  EXPECT_EQ(done.pin.folder, folder);
  EXPECT_EQ(done.reason, "started by mistake");
  EXPECT_EQ(done.at, "2026-01-01T00:00:00Z");
  ASSERT_EQ(done.sessions.size(), 1u);
  EXPECT_EQ(done.sessions[0].session_id, "s1");
  EXPECT_TRUE(done.telemetry);
  EXPECT_EQ(asked, "feat-a 3 state 2026-01-01T00:00:00Z 1");
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{"ledger.jsonl", "loop.yaml", "telemetry.json"}));
  EXPECT_EQ(dir_.read(".velmor/.platform/sealed/feat-a/1/telemetry.json"),
            "{\"tokens\":null,\"cost_usd\":null}\n");
  EXPECT_FALSE(fs::exists(paths::ledger_jsonl(root(), "feat-a")));
  EXPECT_FALSE(fs::exists(paths::loop_yaml(root(), "feat-a")));
  EXPECT_FALSE(loop_engine::read_pointer(root(), "claude-code-s1"));
  EXPECT_TRUE(loop_engine::read_pointer(root(), "claude-code-s2"));
  EXPECT_EQ(ledger_engine::in_flight_slugs(root()), (std::vector<std::string>{"feat-b"}));

  const std::optional<SealedChange> ended = sealed_in_place_of(root(), "feat-a");
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->records.size(), 3u);
  EXPECT_TRUE(ledger_engine::verify_chain(ended->records).ok);
  const Json& last = ended->records.back();
  EXPECT_EQ(kind_of(last), "abandoned");
  EXPECT_EQ(last["data"]["evidence"], (Json{{"reason", "started by mistake"}}));
  EXPECT_EQ(last["provenance"], "harness");
  EXPECT_EQ(last["session_id"], "s9");
  EXPECT_EQ(done.pin.head, last["hash"]);
  EXPECT_EQ(done.pin.records, 3);
  const std::optional<Abandonment> told = abandonment(ended->records);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->reason, "started by mistake");
  EXPECT_EQ(newest_abandonment(root(), "feat-a")->at, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(newest_sealed_commit(root(), "feat-a"));

  // The slug begins anew; a change begun and never marked is abandoned too, in a folder of its
  // own, and its ledger is the abandon's record alone. What it cost since its start is kept, as
  // a sealed change's is.
  loop_engine::start(root(), "feat-a", {.session_id = "s3", .agent = "claude-code"});
  EXPECT_FALSE(newest_abandonment(root(), "feat-a") && sealed_in_place_of(root(), "feat-a"));
  const Abandoned again = abandon_change(root(), slug_of("feat-a"), {.reason = "twice"});
  EXPECT_EQ(again.pin.folder, paths::sealed_slug_dir(root(), "feat-a") / "2");
  EXPECT_EQ(again.pin.records, 1);
  EXPECT_TRUE(again.telemetry);
  EXPECT_EQ(names_in(again.pin.folder),
            (std::set<std::string>{"ledger.jsonl", "loop.yaml", "telemetry.json"}));
}

// What cannot be abandoned is refused with one line naming the change, and nothing changes.
TEST(Abandon, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(SealRepo&)> arrange;  // from feat-a begun and bound to s1
    std::string reason;
    std::string message;
  };
  int held = -1;  // a lock another writer holds
  const std::vector<Case> cases = {
      {"a blank reason", [](SealRepo&) {}, " \t\n",
       "change feat-a was not abandoned: no reason was given"},
      {"nothing of the slug in flight",
       [](SealRepo& t) {
         fs::remove(paths::ledger_jsonl(t.root(), "feat-a"));
         fs::remove(paths::loop_yaml(t.root(), "feat-a"));
       },
       "r", "no change feat-a is in flight: nothing to abandon"},
      {"a change sealed at its commit",
       [](SealRepo& t) { seal_change(t.root(), "feat-a", kCommit); }, "r",
       "change feat-a is sealed at 0123456: a change that ended at its commit cannot be abandoned"},
      {"a change abandoned already",
       [](SealRepo& t) { abandon_change(t.root(), slug_of("feat-a"), {.reason = "first"}); }, "r",
       "change feat-a was abandoned already"},
      {"a ledger that is a link",
       [](SealRepo& t) {
         const fs::path ledger = paths::ledger_jsonl(t.root(), "feat-a");
         fs::rename(ledger, t.root() / "elsewhere.jsonl");
         fs::create_symlink(t.root() / "elsewhere.jsonl", ledger);
       },
       "r", "change feat-a was not abandoned: its ledger is a symbolic link"},
      {"a loop state that is a link",
       [](SealRepo& t) {
         const fs::path state = paths::loop_yaml(t.root(), "feat-a");
         fs::rename(state, t.outside_.path() / "feat-a.yaml");
         fs::create_symlink(t.outside_.path() / "feat-a.yaml", state);
       },
       "r", "change feat-a was not abandoned: its loop state is a symbolic link"},
      {"another writer holding the ledger",
       [&held](SealRepo& t) {
         const fs::path lock = paths::ledger_jsonl(t.root(), "feat-a").string() + ".lock";
         held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       "r", "change feat-a was not abandoned: its ledger is locked by another writer"},
      {"the folder's place taken by a file",
       [](SealRepo& t) { t.dir_.write(".velmor/.platform/sealed", "a file\n"); }, "r",
       "change feat-a was not abandoned: refusing to write below <root>/.velmor/.platform/sealed: "
       "it is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealRepo t;
    t.begin("feat-a", "s1");
    c.arrange(t);
    const SealRepo::Standing before = t.standing("feat-a");
    try {
      abandon_change(t.root(), slug_of("feat-a"),
                     {.reason = c.reason, .lock_wait = std::chrono::milliseconds(0)});
      ADD_FAILURE() << "abandoned";
    } catch (const SealError& e) {
      EXPECT_EQ(e.what(), t.at_root(c.message));
    }
    t.expect_standing("feat-a", before);
    if (held >= 0) ::close(std::exchange(held, -1));
  }
}

// An abandon cut short (the process killed between its steps) is finished by the next command
// that meets the change, as a seal's is; the change then reads as abandoned, and a commit that
// names it seals nothing.
TEST(Abandon, WhatAnAbandonCutShortLeftIsFinished) {
  for (const char* step : {"abandoned-appended", "abandoned-ledger-moved"}) {
    SCOPED_TRACE(step);
    SealRepo t;
    t.begin("feat-a", "s1");
    // The abandon comes a moment after the change's last save.
    t.clock_.advance(1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("VELMOR_TEST_KILL_AT", step, 1);
      abandon_change(t.root(), slug_of("feat-a"), {.reason = "cut short"});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(loop_engine::read_pointer(t.root(), "claude-code-s1"));

    EXPECT_TRUE(finish_half_done(t.root(), "feat-a"));
    const fs::path folder = paths::sealed_slug_dir(t.root(), "feat-a") / "1";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"ledger.jsonl", "loop.yaml"}));
    EXPECT_FALSE(fs::exists(paths::ledger_jsonl(t.root(), "feat-a")));
    EXPECT_FALSE(fs::exists(paths::loop_yaml(t.root(), "feat-a")));
    EXPECT_FALSE(loop_engine::read_pointer(t.root(), "claude-code-s1"));
    EXPECT_EQ(newest_abandonment(t.root(), "feat-a")->reason, "cut short");
    EXPECT_EQ(sealed_in_place_of(t.root(), "feat-a")->records.size(), 3u);
    try {
      seal_change(t.root(), "feat-a", kCommit);
      ADD_FAILURE() << "sealed";
    } catch (const SealError& e) {
      EXPECT_STREQ(e.what(), "change feat-a was abandoned");
      EXPECT_TRUE(e.for_good());
    }
  }
}

}  // namespace
}  // namespace velmor::services::change_seal
