// The Cursor adapter: identity, hook rows, detection, session discovery and the store's
// location.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agents/cursor_fixture.hpp"
#include "agents/hook_rows_check.hpp"
#include "agents/logger_capture.hpp"
#include "velmor/agents/cursor.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::cursor::CursorAdapter;
using velmor::agents::cursor::is_session_uuid;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::CursorHome;
using velmor::testing::LoggerCapture;

// Logger whose lines LoggerCapture collects when a session id is rejected.
constexpr const char* kCursorLogger = "velmor_precommit.agents.cursor";
// kA and kB differ only in their last character, so a wrong pick between them is easy to spot.
const std::string kA = "0b6e2a0e-3c1d-4c5e-9f1a-00000000000a";
const std::string kB = "0b6e2a0e-3c1d-4c5e-9f1a-00000000000b";
// Repository path that each discovery case matches against the cwd recorded in a session's meta.
const std::string kRepo = "/home/u/work/repo";

TEST(CursorIdentity, ClassAttributes) {
  const CursorAdapter adapter;
  EXPECT_EQ(adapter.name(), "cursor");
  EXPECT_EQ(adapter.provider(), "anysphere");
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  // Compared as dumped text, so both the key order and every flag value are part of the check.
  EXPECT_EQ(dump_json(velmor::agents::base::capabilities_to_json(adapter.session_context_capabilities())),
            R"({"tokens":false,"trace":true,"writes":false,"steps":true,"makeup":false})");
  EXPECT_FALSE(adapter.get_session_start_config().has_value());
  // Gives false even for a path that does not exist.
  EXPECT_FALSE(adapter.npx_covers_skills("/nowhere"));
}

TEST(CursorHookRows, SessionStartAndStop) {
  const CursorAdapter adapter;
  const std::vector<std::string> expected = {
      R"({"type":"cursor-hook","event":"sessionStart","command":"velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start --agent cursor","phase":"session_start"})",
      R"({"type":"cursor-hook","event":"stop","command":"velmor loop gate --agent cursor","phase":"stop_gate"})",
  };
  // The expected rows must match the adapter's rows for a hooks file under /r, in this order.
  velmor::testing::expect_hook_rows(adapter, expected, "/r/.cursor/hooks.json");
}

TEST_F(CursorHome, DetectsTheAgentShell) {
  EXPECT_FALSE(adapter_.detect());
  // An empty trace id counts as unset; only a non-empty value marks the agent shell.
  env_.set("CURSOR_TRACE_ID", "");
  EXPECT_FALSE(adapter_.detect());
  env_.set("CURSOR_TRACE_ID", "abc123");
  EXPECT_TRUE(adapter_.detect());
}

TEST(CursorSessionUuid, Shape) {
  // Upper-case hex digits are accepted as well as lower-case ones.
  for (const std::string& good : {kA, std::string("0B6E2A0E-3C1D-4C5E-9F1A-00000000000A")}) {
    EXPECT_TRUE(is_session_uuid(good)) << good;
  }
  // Rejected: a short string, an extra suffix, a trailing newline, an id missing its first
  // character, an empty string, an underscore in place of a dash, and a digit that is not hex.
  for (const std::string& bad : {std::string("abc"), kA + "-x", kA + "\n", kA.substr(1), std::string(),
                                 std::string("0b6e2a0e_3c1d-4c5e-9f1a-00000000000a"),
                                 std::string("0b6e2a0e-3c1d-4c5e-9f1a-00000000000g")}) {
    EXPECT_FALSE(is_session_uuid(bad)) << bad;
  }
}

// ---- session discovery ------------------------------------------------------------------

struct DiscoveryCase {
  const char* name;
  // Builds the store inside a fresh fixture; expected holds the id that discovery should return,
  // or nullopt for none.
  std::function<void(CursorHome&)> setup;
  std::optional<std::string> expected;
};
// Printed by its name, so the test lists read the same from run to run.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

// Each parameter runs in its own CursorHome, so no case sees another case's files.
class CursorDiscovery : public CursorHome, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(CursorDiscovery, NewestSessionOfTheRepository) {
  // The case's setup writes its sessions into this fixture's store before the lookup runs.
  GetParam().setup(*this);
  EXPECT_EQ(adapter_.get_session_id(kRepo), GetParam().expected);
}

// A session matches when its cwd is the repository or a folder above it, also with trailing
// slashes. It does not match when the cwd is a name prefix of the repository, a folder below it,
// or the repository with one trailing slash. Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorDiscovery,
    ::testing::Values(
        DiscoveryCase{"NoStore", [](CursorHome&) {}, std::nullopt},
        DiscoveryCase{"StoreIsAFile", [](CursorHome& f) { f.write(f.chats(), "x"); }, std::nullopt},
        DiscoveryCase{"SameFolder", [](CursorHome& f) { f.session("h", kA, f.meta(kRepo)); }, kA},
        DiscoveryCase{"FolderAbove", [](CursorHome& f) { f.session("h", kA, f.meta("/home/u")); }, kA},
        DiscoveryCase{"FolderAboveWithTrailingSlashes", [](CursorHome& f) { f.session("h", kA, f.meta("/home/u//")); },
                      kA},
        DiscoveryCase{"FileSystemRoot", [](CursorHome& f) { f.session("h", kA, f.meta("/")); }, kA},
        DiscoveryCase{"PrefixThatEndsInsideAName", [](CursorHome& f) { f.session("h", kA, f.meta("/home/u/work/rep")); },
                      std::nullopt},
        DiscoveryCase{"RootWithATrailingSlash", [](CursorHome& f) { f.session("h", kA, f.meta(kRepo + "/")); },
                      std::nullopt},
        DiscoveryCase{"FolderBelow", [](CursorHome& f) { f.session("h", kA, f.meta(kRepo + "/sub")); }, std::nullopt},
        DiscoveryCase{"UpdatedZeroFallsBackToCreated",
                      [](CursorHome& f) {
                        // An updatedAtMs of 0 falls back to createdAtMs 5, which beats kB's 3.
                        f.session("h", kA, f.meta(kRepo, R"("updatedAtMs":0,"createdAtMs":5)"));
                        f.session("h", kB, f.meta(kRepo, R"("updatedAtMs":3)"));
                      },
                      kA},
        DiscoveryCase{"UpdatedBeforeCreated",
                      [](CursorHome& f) {
                        // A non-zero updatedAtMs of 4 is used even though the created time is 50,
                        // so kB's 5 wins.
                        f.session("h", kA, f.meta(kRepo, R"("updatedAtMs":4,"createdAtMs":50)"));
                        f.session("h", kB, f.meta(kRepo, R"("createdAtMs":5)"));
                      },
                      kB},
        DiscoveryCase{"WithoutTimestampsAloneStillWins",
                      [](CursorHome& f) { f.session("h", kA, f.meta(kRepo, R"("updatedAtMs":null)")); }, kA},
        DiscoveryCase{"NewestAcrossHashFolders",
                      [](CursorHome& f) {
                        // h3 is the newest but its cwd does not match. kB, under the ancestor
                        // /home, beats kA only by the fraction .5.
                        f.session("h1", kA, f.meta(kRepo, R"("updatedAtMs":1700000000000)"));
                        f.session("h2", kB, f.meta("/home", R"("updatedAtMs":1700000000001.5)"));
                        f.session("h3", "other", f.meta("/elsewhere", R"("updatedAtMs":1800000000000)"));
                      },
                      kB},
        DiscoveryCase{"TextTimestampsCompareAsText",
                      [](CursorHome& f) {
                        // Text timestamps are ordered as strings, so "b" beats "a".
                        f.session("h", kA, f.meta(kRepo, R"("updatedAtMs":"b")"));
                        f.session("h", kB, f.meta(kRepo, R"("updatedAtMs":"a")"));
                      },
                      kA},
        DiscoveryCase{"TimestampsWithoutOrderEndTheLookup",
                      [](CursorHome& f) {
                        // A text timestamp and a number cannot be ordered, so the whole lookup
                        // gives none instead of skipping one entry.
                        f.session("h", kA, f.meta(kRepo, R"("updatedAtMs":"x")"));
                        f.session("h", kB, f.meta(kRepo, R"("updatedAtMs":5)"));
                      },
                      std::nullopt},
        DiscoveryCase{"CwdThatIsNoText",
                      [](CursorHome& f) {
                        // Entries whose cwd is a number or null are skipped without ending the
                        // lookup, even with the higher timestamp 9.
                        f.session("h", kA, R"({"cwd":5,"updatedAtMs":9})");
                        f.session("h", "x", R"({"cwd":null,"updatedAtMs":9})");
                        f.session("h", kB, f.meta(kRepo, R"("updatedAtMs":1)"));
                      },
                      kB},
        DiscoveryCase{"UnreadableMetaIsSkipped",
                      [](CursorHome& f) {
                        // A cut-short file, a cwd with a stray high byte, a meta.json that is a
                        // folder and a session folder with no meta are all skipped.
                        f.session("h", kA, "{\"cwd\":\"" + kRepo + "\",\"updatedAtMs\":9");  // cut short
                        f.session("h", "x", "{\"cwd\":\"" + kRepo + "\xFF\",\"updatedAtMs\":9}");
                        std::filesystem::create_directories(f.chats() / "h" / "y" / "meta.json");
                        std::filesystem::create_directories(f.chats() / "h" / "z");
                        f.session("h", kB, f.meta(kRepo, R"("updatedAtMs":1)"));
                      },
                      kB},
        DiscoveryCase{"MetaThatIsNoObjectEndsTheLookup",
                      [](CursorHome& f) {
                        // Unlike unreadable meta, a meta that parses to an array ends the lookup
                        // with none.
                        f.session("h", kA, "[1]");
                        f.session("h", kB, f.meta(kRepo));
                      },
                      std::nullopt},
        DiscoveryCase{"StrayFilesInTheStore",
                      [](CursorHome& f) {
                        // Plain files at the top of the store and inside a hash folder are
                        // ignored.
                        f.write(f.chats() / "stray", "x");
                        f.write(f.chats() / "h" / "stray", "x");
                        f.session("h", kB, f.meta(kRepo));
                      },
                      kB}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Both sessions have the time 7, one updated and one created; the one listed first wins.
TEST_F(CursorHome, EqualTimestampsKeepTheFirstListed) {
  session("h", kA, meta(kRepo, R"("updatedAtMs":7)"));
  session("h", kB, meta(kRepo, R"("createdAtMs":7)"));
  // The winner is taken from the directory iterator itself, because listing order depends on the
  // filesystem.
  const std::string first = fs::directory_iterator(chats() / "h")->path().filename().string();
  EXPECT_EQ(adapter_.get_session_id(kRepo), first);
}

// ---- the store's location ---------------------------------------------------------------

TEST_F(CursorHome, StoreOfAGivenSession) {
  // With a given id, a missing store gives none.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, kA), std::nullopt);  // no store at all
  const fs::path db = store_db(chats() / "h2" / kA / "store.db", {});
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, kA), db);
  // The given id decides, wherever the session was started.
  session("h2", kA, meta("/elsewhere"));
  // The recorded cwd does not matter when an id is given.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, kA), db);
  // A session id with no store.db under any hash folder gives none.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, kB), std::nullopt);

  const std::string upper = "0B6E2A0E-3C1D-4C5E-9F1A-00000000000A";
  const fs::path upper_db = store_db(chats() / "h2" / upper / "store.db", {});
  // An upper-case id finds its own upper-case folder.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, upper), upper_db);

  // A store.db that is a folder is no store.
  fs::create_directories(chats() / "h2" / kB / "store.db");
  // A folder named store.db is not taken as a store.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, kB), std::nullopt);
}

// The same id under two hash folders resolves to the first folder listed.
TEST_F(CursorHome, GivenIdUnderTwoHashFoldersTakesTheFirstListed) {
  store_db(chats() / "h1" / kA / "store.db", {});
  store_db(chats() / "h2" / kA / "store.db", {});
  write(chats() / "stray", "x");
  fs::path first;
  // The stray file is skipped here, because only folders can hold a session.
  for (const auto& entry : fs::directory_iterator(chats())) {
    if (entry.is_directory()) {
      first = entry.path();
      break;
    }
  }
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, kA), first / kA / "store.db");
}

TEST_F(CursorHome, IdsThatAreNoUuidAreRejected) {
  fs::create_directories(chats());
  struct Case {
    std::string id;
    std::string logged;
  };
  // The log quotes at most 50 characters of the id, so 60 f's show as 50. An id with "../" in
  // front is rejected like any other non-UUID.
  const std::vector<Case> cases = {
      {"abc", "Rejecting non-UUID cursor session_id: 'abc'"},
      {kA + "-x", "Rejecting non-UUID cursor session_id: '" + kA + "-x'"},
      {"../" + kA, "Rejecting non-UUID cursor session_id: '../" + kA + "'"},
      {std::string(60, 'f'), "Rejecting non-UUID cursor session_id: '" + std::string(50, 'f') + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The store exists on disk, so the rejection comes from the id's shape alone.
    store_db(chats() / "h" / c.id / "store.db", {});  // even where the folder exists
    LoggerCapture log(kCursorLogger);
    EXPECT_EQ(adapter_.resolve_store_db(kRepo, c.id), std::nullopt);
    // Each rejected id writes exactly one log line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], c.logged);
  }
}

TEST_F(CursorHome, StoreOfTheNewestSessionWithoutAnId) {
  // Without an id, the newest session of the repository is chosen first, and only its store
  // counts.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, std::nullopt), std::nullopt);
  session("h1", kA, meta(kRepo, R"("updatedAtMs":1)"));
  session("h1", kB, meta(kRepo, R"("updatedAtMs":2)"));
  // The newest has no store.db: none, never an older session's.
  store_db(chats() / "h1" / kA / "store.db", {});
  // kB is the newest and has no store.db, so the answer is none even though the older kA has one.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, std::nullopt), std::nullopt);
  // Its store.db may sit under any hash folder.
  const fs::path db = store_db(chats() / "h9" / kB / "store.db", {});
  // kB's meta sits under h1, but its store.db is found under h9.
  EXPECT_EQ(adapter_.resolve_store_db(kRepo, std::nullopt), db);
}

}  // namespace
