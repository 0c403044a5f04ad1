#include "velmor/services/end/change_seal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "services/seal_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/base.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_seal {
namespace {

namespace fs = std::filesystem;
using base::Json;

class SealTest : public ::testing::Test, public SealRepo {};

// The commit ends the change: a "sealed" record naming it closes the chain, the change's
// ledger and state move to the first sealed folder of the slug, its sessions are let go, and
// the slug is free; what was sealed stays readable until a new change of the slug begins.
TEST_F(SealTest, SealMovesTheChangeAwayAndKeepsItReadable) {
  begin("feat-a", "s1");
  begin("feat-b", "s2");
  loop_engine::write_pointer(root(), "default", "feat-a", std::nullopt);
  fs::create_directories(paths::changes_dir(root()) / "feat-a");

  const fs::path folder = seal_change(root(), "feat-a", kCommit, {.session_id = "s1"});
  EXPECT_EQ(folder, paths::sealed_slug_dir(root(), "feat-a") / "1");
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{"ledger.jsonl", "loop.yaml", "telemetry.json"}));
  EXPECT_FALSE(fs::exists(paths::ledger_jsonl(root(), "feat-a")));
  EXPECT_FALSE(fs::exists(paths::loop_yaml(root(), "feat-a")));
  EXPECT_FALSE(loop_engine::read_pointer(root(), "claude-code-s1"));
  EXPECT_FALSE(loop_engine::read_pointer(root(), "default"));
  ASSERT_TRUE(loop_engine::read_pointer(root(), "claude-code-s2"));
  EXPECT_EQ(ledger_engine::in_flight_slugs(root()), (std::vector<std::string>{"feat-b"}));

  const std::optional<SealedChange> sealed = sealed_in_place_of(root(), "feat-a");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->folder, folder);
  ASSERT_EQ(sealed->records.size(), 3u);
  EXPECT_TRUE(ledger_engine::verify_chain(sealed->records).ok);
  const Json& last = sealed->records.back();
  EXPECT_EQ(kind_of(last), "sealed");
  EXPECT_EQ(last["data"]["evidence"], (Json{{"commit", kCommit}}));
  EXPECT_EQ(last["provenance"], "harness");
  EXPECT_EQ(last["session_id"], "s1");
  ASSERT_TRUE(sealed->state);
  EXPECT_EQ((*sealed->state)["slug"], "feat-a");

  // The slug again: a new change in loop spec with an empty ledger, sealed in a folder of its own.
  const Json fresh =
      loop_engine::start(root(), "feat-a", {.session_id = "s3", .agent = "claude-code"});
  EXPECT_EQ(fresh["loop"], "spec");
  EXPECT_TRUE(ledger_engine::read(root(), "feat-a").empty());
  EXPECT_FALSE(sealed_in_place_of(root(), "feat-a"));
  // The commit the sealed change ended at is still told, as a refused mark names it.
  EXPECT_EQ(newest_sealed_commit(root(), "feat-a"), kCommit);
  EXPECT_FALSE(newest_sealed_commit(root(), "feat-b"));
  EXPECT_TRUE(in_flight("feat-a"));
  ledger_engine::mark_milestone(root(), "feat-a", "review-clean");
  EXPECT_EQ(seal_change(root(), "feat-a", "c2"), paths::sealed_slug_dir(root(), "feat-a") / "2");
  EXPECT_EQ(sealed_folders(root(), "feat-a").size(), 2u);
  const std::optional<SealedChange> newest = sealed_in_place_of(root(), "feat-a");
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->records.size(), 2u);
  EXPECT_EQ(kind_of(newest->records.front()), "review-clean");
  EXPECT_EQ(newest_sealed_commit(root(), "feat-a"), "c2");
  EXPECT_FALSE(in_flight("feat-a"));
}

// The calls of an agent's sessions, as the test gives them; one that throws for a session.
class UsageAdapter : public agents::base::AgentAdapter {
 public:
  std::string_view name() const override { return "claude-code"; }
  std::string_view provider() const override { return "test"; }
  std::map<std::string, agents::session_facts::SessionUsage> sessions;

 protected:
  std::optional<agents::session_facts::SessionUsage> extract_session_usage(
      const fs::path&, const std::optional<std::string>& id) const override {
    const auto found = sessions.find(id.value_or(""));
    if (found == sessions.end()) throw std::runtime_error("no such log");
    return found->second;
  }
};

// The seal keeps what the change cost beside its ledger: the calls of its session from its
// start through its commit, not those the session made before nor after (a seal made late). A
// cost that cannot be had never stops the seal.
TEST_F(SealTest, TheSealKeepsWhatTheChangeCost) {
  // The marks are this test's, made by no agent.
  for (const agents::registry::RunMark& mark : agents::registry::RUN_MARKS)
    env_.unset(std::string(mark.variable));
  auto adapter = std::make_unique<UsageAdapter>();
  const std::int64_t start_ms = 1767225600000;
  adapter->sessions["s1"].add(start_ms - 3'600'000, "claude-sonnet-4-5", {999, 999, 999, 999});
  adapter->sessions["s1"].add(start_ms + 500, "claude-sonnet-4-5", {1000, 20, 0, 300});
  adapter->sessions["s1"].add(start_ms + 1'001, "claude-sonnet-4-5", {7, 7, 7, 7});
  agents::registry::register_adapter(std::move(adapter));
  begin("feat-a", "s1");
  begin("feat-b", "gone");

  const fs::path folder = seal_change(root(), "feat-a", kCommit,
                                      {.session_id = "s1", .committed_ms = start_ms + 1'000});
  const std::optional<Json> kept =
      base::parse_json(dir_.read((folder.lexically_relative(root()) / "telemetry.json").string()));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["sessions"], Json::parse(R"([{"agent":"claude-code","session_id":"s1"}])"));
  EXPECT_EQ((*kept)["from"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ((*kept)["to"], "2026-01-01T00:00:01.000Z");
  EXPECT_EQ((*kept)["tokens"],
            (Json{{"input", 1000}, {"output", 20}, {"cache_write", 0}, {"cache_read", 300}}));
  EXPECT_TRUE((*kept)["cost_usd"].is_number());
  EXPECT_EQ((*kept)["complete"], true);

  // The session's log cannot be read: the seal goes on, its cost unknown.
  const fs::path other = seal_change(root(), "feat-b", kCommit, {.session_id = "gone"});
  EXPECT_FALSE(in_flight("feat-b"));
  const std::optional<Json> unknown =
      base::parse_json(dir_.read((other.lexically_relative(root()) / "telemetry.json").string()));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE((*unknown)["tokens"].is_null());
  EXPECT_EQ((*unknown)["complete"], false);
}

// A change whose commit's call was still being answered at its seal (OpenCode writes a step's
// tokens after the tools its answer asked for, the commit among them, have run) waits for it: its
// cost is unknown until a later run finds the call ended and costs the same window again, whole,
// handing the change over to be carried into its records once. One that waits longer than a day
// is given up, its cost left unknown.
TEST_F(SealTest, ACostThatWaitsForItsLastCallIsFinishedOnceItEnds) {
  for (const agents::registry::RunMark& mark : agents::registry::RUN_MARKS)
    env_.unset(std::string(mark.variable));
  auto owned = std::make_unique<UsageAdapter>();
  UsageAdapter& adapter = *owned;
  agents::registry::register_adapter(std::move(owned));
  const std::int64_t start_ms = 1767225600000;
  adapter.sessions["s1"].add(start_ms + 500, "claude-sonnet-4-5", {1000, 20, 0, 0});
  adapter.sessions["s1"].unfinished = {start_ms + 800};
  adapter.sessions["s2"].unfinished = {start_ms + 800};
  begin("feat-a", "s1");
  begin("feat-b", "s2");
  const fs::path folder = seal_change(root(), "feat-a", kCommit,
                                      {.session_id = "s1", .committed_ms = start_ms + 1'000});
  (void)seal_change(root(), "feat-b", "c2", {.session_id = "s2", .committed_ms = start_ms + 1'000});
  const auto kept = [&](const std::string& slug) {
    return base::parse_json(dir_.read(".velmor/.platform/sealed/" + slug + "/1/telemetry.json"))
        .value_or(Json());
  };
  EXPECT_TRUE(kept("feat-a")["tokens"].is_null());
  EXPECT_EQ(kept("feat-a")["complete"], false);
  const fs::path waiting = paths::sealed_dir(root()) / ".unfinished-costs";
  EXPECT_EQ(names_in(waiting), (std::set<std::string>{"feat-a.1", "feat-b.1"}));

  std::vector<std::string> carried;
  const auto carry = [&](const Recosted& costed) {
    carried.push_back(costed.slug + "/" + costed.folder + "@" + costed.commit.value_or("-"));
  };
  finish_costs(root(), carry);
  EXPECT_TRUE(carried.empty());
  EXPECT_EQ(names_in(waiting).size(), 2u);

  // The commit's call ended: its tokens are written, at the time it is dated by.
  adapter.sessions["s1"].unfinished.clear();
  adapter.sessions["s1"].add(start_ms + 800, "claude-sonnet-4-5", {5000, 100, 0, 0});
  adapter.sessions["s1"].add(start_ms + 2'000, "claude-sonnet-4-5", {9, 9, 9, 9});
  finish_costs(root(), carry);
  EXPECT_EQ(carried, (std::vector<std::string>{"feat-a/1@" + kCommit}));
  EXPECT_EQ(kept("feat-a")["tokens"],
            (Json{{"input", 6000}, {"output", 120}, {"cache_write", 0}, {"cache_read", 0}}));
  EXPECT_EQ(kept("feat-a")["to"], "2026-01-01T00:00:01.000Z");
  EXPECT_EQ(kept("feat-a")["complete"], true);
  EXPECT_EQ(names_in(waiting), (std::set<std::string>{"feat-b.1"}));
  EXPECT_EQ(folder.filename(), "1");

  clock_.advance(25 * 60 * 60);
  finish_costs(root(), carry);
  EXPECT_EQ(carried.size(), 1u);
  EXPECT_TRUE(names_in(waiting).empty());
  EXPECT_TRUE(kept("feat-b")["tokens"].is_null());
}

// What cannot be sealed is refused with one line naming the change, and nothing changes: the
// ledger stays in flight, no sealed folder is made, the session stays bound.
TEST(Seal, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const SealRepo&)> arrange;
    std::string message;  // "<root>" stands for the repository root
  };
  const std::vector<Case> cases = {
      {"no ledger", [](const SealRepo& t) { fs::remove(paths::ledger_jsonl(t.root(), "feat-a")); },
       "change feat-a has no ledger to seal"},
      {"a ledger sealed already, its seal cut short at another commit",
       [](const SealRepo& t) {
         const std::string other = "c0ffee1000000000000000000000000000000000";
         fs::create_directories(paths::commits_dir(t.root()));
         std::ofstream(paths::commits_dir(t.root()) / ("seal-" + other)) << "{}\n";
         ledger_engine::mark_milestone(t.root(), "feat-a", "sealed",
                                       {.evidence = Json{{"commit", other}}});
       },
       "change feat-a is already sealed at c0ffee1"},
      {"a change sealed and moved already, at another commit",
       [](const SealRepo& t) {
         seal_change(t.root(), "feat-a", "c0ffee0000000000000000000000000000000000");
         loop_engine::write_pointer(t.root(), "claude-code-s1", "feat-a", "s1");
       },
       "change feat-a is already sealed at c0ffee0"},
      {"a ledger that is a link",
       [](const SealRepo& t) {
         const fs::path ledger = paths::ledger_jsonl(t.root(), "feat-a");
         fs::rename(ledger, t.root() / "elsewhere.jsonl");
         fs::create_symlink(t.root() / "elsewhere.jsonl", ledger);
       },
       "change feat-a was not sealed: its ledger is a symbolic link"},
      {"a loop state that is a link",
       [](const SealRepo& t) {
         const fs::path state = paths::loop_yaml(t.root(), "feat-a");
         fs::rename(state, t.root() / "elsewhere.yaml");
         fs::create_symlink(t.root() / "elsewhere.yaml", state);
       },
       "change feat-a was not sealed: its loop state is a symbolic link"},
      {"the sealed folder's place taken by a file",
       [](const SealRepo& t) { t.dir_.write(".velmor/.platform/sealed", "a file\n"); },
       "change feat-a was not sealed: refusing to write below <root>/.velmor/.platform/sealed: it "
       "is "
       "not a folder"},
      {"the slug's sealed folder a link out of the repository",
       [](const SealRepo& t) {
         fs::create_directories(paths::sealed_dir(t.root()));
         fs::create_symlink(t.outside_.path(), paths::sealed_slug_dir(t.root(), "feat-a"));
       },
       "change feat-a was not sealed: refusing to write below "
       "<root>/.velmor/.platform/sealed/feat-a: it "
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealRepo t;
    t.begin("feat-a", "s1");
    c.arrange(t);
    const SealRepo::Standing before = t.standing("feat-a");
    ASSERT_TRUE(before.bound);
    ASSERT_TRUE(before.outside.empty());
    try {
      seal_change(t.root(), "feat-a", kCommit, {.lock_wait = std::chrono::milliseconds(0)});
      ADD_FAILURE() << "sealed";
    } catch (const SealError& e) {
      EXPECT_EQ(e.what(), t.at_root(c.message));
    }
    t.expect_standing("feat-a", before);
  }
}

// Another writer holding the ledger's lock is not waited for past the seal's bound.
TEST_F(SealTest, ALedgerLockedByAnotherWriterIsNotSealed) {
  begin("feat-a", "s1");
  const fs::path lock = paths::ledger_jsonl(root(), "feat-a").string() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  try {
    seal_change(root(), "feat-a", kCommit, {.lock_wait = std::chrono::milliseconds(0)});
    ADD_FAILURE() << "sealed";
  } catch (const SealError& e) {
    EXPECT_STREQ(e.what(), "change feat-a was not sealed: its ledger is locked by another writer");
  }
  EXPECT_TRUE(fs::exists(paths::ledger_jsonl(root(), "feat-a")));
  EXPECT_FALSE(ledger_engine::is_sealed(root(), "feat-a"));
  ::close(fd);
  EXPECT_NO_THROW(seal_change(root(), "feat-a", kCommit));
}

// A seal cut short between its steps (the process killed) leaves a state that the next command
// meeting the change finishes: the ledger, the loop state and the pointers end where the whole
// seal puts them, and sealing again at the same commit is no error. A new change of the slug
// begun after the seal is left alone.
TEST(Seal, WhatASealCutShortLeftIsFinished) {
  struct Case {
    const char* name;
    std::function<void(SealRepo&)> arrange;  // from a change begun and marked
    bool finished;
  };
  // The seal comes a moment after the change's last save, as it does after a commit.
  const auto sealed_then = [](const std::function<void(SealRepo&)>& after) {
    return [after](SealRepo& t) {
      t.clock_.advance(1);
      seal_change(t.root(), "feat-a", kCommit);
      after(t);
    };
  };
  const std::vector<Case> cases = {
      {"killed after \"sealed\" was appended",
       [](SealRepo& t) {
         // The seal's intent, written before anything else, is what marks it as begun.
         fs::create_directories(paths::commits_dir(t.root()));
         std::ofstream(paths::commits_dir(t.root()) / (std::string("seal-") + kCommit)) << "{}\n";
         ledger_engine::append(t.root(), "feat-a", "milestone",
                               Json{{"kind", "sealed"}, {"evidence", {{"commit", kCommit}}}},
                               {.provenance = "harness"});
       },
       true},
      {"killed after the ledger moved", sealed_then([](SealRepo& t) {
         fs::rename(paths::sealed_slug_dir(t.root(), "feat-a") / "1" / "loop.yaml",
                    paths::loop_yaml(t.root(), "feat-a"));
         loop_engine::write_pointer(t.root(), "claude-code-s1", "feat-a", "s1");
       }),
       true},
      {"killed after the state moved", sealed_then([](SealRepo& t) {
         loop_engine::write_pointer(t.root(), "claude-code-s1", "feat-a", "s1");
       }),
       true},
      {"a new change of the slug begun since", sealed_then([](SealRepo& t) {
         fs::remove(paths::sealed_slug_dir(t.root(), "feat-a") / "1" / "loop.yaml");
         t.clock_.advance(1);
         loop_engine::start(t.root(), "feat-a", {.session_id = "s1", .agent = "claude-code"});
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealRepo t;
    t.begin("feat-a", "s1");
    c.arrange(t);
    EXPECT_EQ(finish_half_done(t.root(), "feat-a"), c.finished);
    const fs::path folder = paths::sealed_slug_dir(t.root(), "feat-a") / "1";
    EXPECT_FALSE(fs::exists(paths::ledger_jsonl(t.root(), "feat-a")));
    EXPECT_EQ(fs::exists(paths::loop_yaml(t.root(), "feat-a")), !c.finished);
    EXPECT_EQ(fs::exists(folder / "loop.yaml"), c.finished);
    EXPECT_EQ(loop_engine::read_pointer(t.root(), "claude-code-s1").has_value(), !c.finished);
    const std::optional<SealedChange> sealed = sealed_in_place_of(t.root(), "feat-a");
    if (c.finished) {
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->records.size(), 3u);
      EXPECT_EQ(sealed_commit(sealed->records), kCommit);
      // The commit's own seal, tried again, finds it done.
      SealPin pin;
      EXPECT_EQ(seal_change(t.root(), "feat-a", kCommit, {.pinned = &pin}), folder);
      EXPECT_EQ(pin.records, 3);
      EXPECT_EQ(pin.head, sealed->records.back()["hash"]);
    }
  }
}

// An amend of the commit a change was sealed at: the sealed ledger says which commit replaced
// which, the change then ends at the new commit, and its pin counts the new record.
TEST_F(SealTest, AnAmendMovesTheSealedChangeToTheNewCommit) {
  const std::string amended = "fedcba9876543210fedcba9876543210fedcba98";
  begin("feat-a", "s1");
  SealPin first;
  seal_change(root(), "feat-a", kCommit, {.pinned = &first});
  const SealPin pin = record_replaced(root(), "feat-a", "1", kCommit, amended,
                                      Json{{"how", "amend"}, {"check", "checked"}});
  EXPECT_EQ(pin.records, first.records + 1);
  EXPECT_NE(pin.head, first.head);
  const std::optional<SealedChange> sealed = sealed_in_place_of(root(), "feat-a");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(ledger_engine::verify_chain(sealed->records).ok);
  EXPECT_EQ(sealed_commit(sealed->records), amended);
  const Json& last = sealed->records.back();
  EXPECT_EQ(last["event"], REPLACED_EVENT);
  EXPECT_EQ(
      last["data"],
      (Json{{"how", "amend"}, {"check", "checked"}, {"commit", amended}, {"replaces", kCommit}}));
  // Told again, nothing changes; a commit the change was never sealed at replaces nothing.
  EXPECT_EQ(record_replaced(root(), "feat-a", "1", kCommit, amended, Json::object()).records,
            pin.records);
  EXPECT_THROW(record_replaced(root(), "feat-a", "1", "0000000", "1111111", Json::object()),
               SealError);
  EXPECT_EQ(current_pin(root(), "feat-a", "1")->head, pin.head);
}

// What a seal keeps carries session ids and commit summaries: the user's alone.
TEST_F(SealTest, WhatTheSealKeepsIsTheUsersAlone) {
  begin("feat-a", "s1");
  begin("feat-b", "s2");
  const fs::path folder = seal_change(root(), "feat-a", kCommit);
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  };
  for (const fs::path& dir :
       {paths::ledger_dir(root()), paths::loop_dir(root()), paths::sealed_dir(root()),
        paths::sealed_slug_dir(root(), "feat-a"), folder}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode(dir), 0700u);
  }
  for (const fs::path& file : {folder / "ledger.jsonl", folder / "loop.yaml",
                               fs::path(paths::ledger_jsonl(root(), "feat-a").string() + ".lock"),
                               fs::path(paths::loop_yaml(root(), "feat-a").string() + ".lock"),
                               paths::loop_pointer(root(), "claude-code-s2")}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode(file), 0600u);
  }
}

// Readers take nothing of the sealed folders but numbered folders holding a ledger; a slug with
// a change in flight reads its own.
TEST_F(SealTest, ReadersTakeOnlySealedFoldersOfTheirOwn) {
  EXPECT_TRUE(sealed_folders(root(), "feat-a").empty());
  EXPECT_FALSE(sealed_in_place_of(root(), "feat-a"));
  EXPECT_FALSE(sealed_in_place_of(root(), "../feat-a"));
  dir_.write(".velmor/.platform/sealed/feat-a/3/ledger.jsonl", "{\"seq\":1}\n");
  dir_.write(".velmor/.platform/sealed/feat-a/10/notes.txt", "no ledger\n");
  dir_.write(".velmor/.platform/sealed/feat-a/007/ledger.jsonl", "{\"seq\":7}\n");
  dir_.write(".velmor/.platform/sealed/feat-a/x/ledger.jsonl", "{\"seq\":8}\n");
  dir_.write(".velmor/.platform/sealed/feat-a/5", "a file\n");
  fs::create_directories(outside_.path() / "9");
  outside_.write("9/ledger.jsonl", "{\"seq\":9}\n");
  fs::create_symlink(outside_.path() / "9", paths::sealed_slug_dir(root(), "feat-a") / "9");
  EXPECT_EQ(sealed_folders(root(), "feat-a"),
            (std::vector<fs::path>{paths::sealed_slug_dir(root(), "feat-a") / "3"}));
  const std::optional<SealedChange> sealed = sealed_in_place_of(root(), "feat-a");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->records, (std::vector<Json>{Json{{"seq", 1}}}));
  EXPECT_FALSE(sealed->state);

  ledger_engine::mark_milestone(root(), "feat-a", "tests-run");
  EXPECT_FALSE(sealed_in_place_of(root(), "feat-a"));
}

}  // namespace
}  // namespace velmor::services::change_seal
