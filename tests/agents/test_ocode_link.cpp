// OpenCode adapter: identity, detection, the two stores, the current session id and skills.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/ocode_fixture.hpp"
#include "velmor/agents/base.hpp"
#include "velmor/agents/ocode_link_store.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::agents::ocode_link::StoreConnection;
using velmor::testing::CwdGuard;
using velmor::testing::OcodeLog;
using velmor::testing::OcodeStore;
using velmor::testing::TestDb;
using Adapter = velmor::agents::ocode_link::OcodeLinkAdapter;

// Tests the OpenCode adapter's fixed identity, its detection of marker entries in the working
// folder, how it finds and opens the user-wide and per-repository SQLite stores, how it picks the
// current session id, and how it writes skills into the repository. Most suites derive from the
// OcodeStore fixture, whose adapter_, tmp_, repo_, home_, env_, global() and add_session() each
// test uses to lay out files or rows before calling one adapter method. The upper helper below
// gives a case-changed copy of a path, so a session stored under it shows that directory matching
// is case-sensitive.
std::string upper(std::string text) {
  // The byte goes through unsigned char before std::toupper, because passing a negative char value
  // to it is undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- identity -----------------------------------------------------------------------------

TEST(OcodeIdentity, NameProviderAndCapabilities) {
  // A bare adapter is enough here: none of these answers reads a store or the file system beyond
  // the temporary folder.
  const velmor::agents::ocode_link::OcodeLinkAdapter adapter;
  EXPECT_EQ(adapter.name(), "opencode");
  EXPECT_EQ(adapter.provider(), "opencode");
  // The list is empty, so no environment variable supplies the session id and it must come from
  // the stores.
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  // The JSON text is compared whole, so key order and every flag are pinned; context makeup is the
  // only capability reported as false.
  EXPECT_EQ(velmor::agents::base::capabilities_to_json(adapter.session_context_capabilities()).dump(),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
  // No rows in any hook file, no attention items, no npx cover.
  EXPECT_TRUE(adapter.get_hook_configs().empty());
  EXPECT_FALSE(adapter.get_session_start_config());
  // Even a well-formed Notification event with a message maps to no attention item.
  EXPECT_FALSE(adapter.map_attention_event(Json{{"hook_event_name", "Notification"}, {"message", "x"}}));
  // The temporary folder stands for any repository; the adapter claims no npx cover there.
  EXPECT_FALSE(adapter.npx_covers_skills(fs::temp_directory_path()));
}

// ---- detection ----------------------------------------------------------------------------

class OcodeDetect : public OcodeStore {};

// Each case gets its own working folder (cwd0, cwd1, ...), so markers laid out for an earlier case
// never leak into a later one.
TEST_F(OcodeDetect, ByMarkerInTheWorkingFolder) {
  struct Case {
    const char* name;
    bool json_file;    // .opencode.json as a regular file
    bool json_folder;  // .opencode.json as a folder
    bool folder;       // .opencode as a folder
    bool plain_file;   // .opencode as a plain file
    bool expected;
  };
  // Only a regular .opencode.json file or a .opencode folder detects; the right name on the wrong
  // kind of entry does not.
  const Case cases[] = {
      {"nothing", false, false, false, false, false},
      {"json file only", true, false, false, false, true},
      {"folder only", false, false, true, false, true},
      {"plain file named .opencode", false, false, false, true, false},
      {"json name as a folder", false, true, false, false, false},
      {"both", true, false, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path cwd = tmp_.path() / ("cwd" + std::to_string(n++));
    fs::create_directories(cwd);
    // tmp_.write takes a path relative to the temporary root, hence fs::relative rather than the
    // absolute path.
    if (c.json_file) tmp_.write(fs::relative(cwd / ".opencode.json", tmp_.path()).string(), "{}");
    if (c.json_folder) fs::create_directories(cwd / ".opencode.json");
    if (c.folder) fs::create_directories(cwd / ".opencode");
    if (c.plain_file) tmp_.write(fs::relative(cwd / ".opencode", tmp_.path()).string(), "");
    // detect() looks at the process working folder, so the guard keeps the process inside this
    // case's folder for the assertion below.
    const CwdGuard in(cwd);
    // The case name labels which row of the table failed.
    EXPECT_EQ(adapter_.detect(), c.expected) << c.name;
  }
}

TEST_F(OcodeDetect, AGoneWorkingFolderIsNoDetection) {
  const fs::path cwd = tmp_.path() / "gone";
  fs::create_directories(cwd / ".opencode");
  const CwdGuard in(cwd);
  // The folder is removed after the process has entered it, leaving the working folder deleted;
  // detect() must answer false rather than fail.
  fs::remove_all(cwd);
  EXPECT_FALSE(adapter_.detect());
}

// ---- the stores ---------------------------------------------------------------------------

class OcodeStores : public OcodeStore {};

TEST_F(OcodeStores, GlobalStoreOnlyAsARegularFile) {
  // No store file yet, so there is nothing to report.
  EXPECT_EQ(Adapter::current_db(), std::nullopt);
  // An empty folder at the store's path is not a store.
  fs::create_directories(global_path());  // a folder in its place
  EXPECT_EQ(Adapter::current_db(), std::nullopt);
  // fs::remove succeeds because the folder made above is still empty.
  fs::remove(global_path());
  // The fixture's global() creates the store as a regular file, which is the only form accepted.
  global();
  EXPECT_EQ(Adapter::current_db(), global_path());
}

// XDG_DATA_HOME points the search at data/opencode/opencode.db.
TEST_F(OcodeStores, GlobalStoreFollowsXdgDataHome) {
  const fs::path data = tmp_.path() / "data";
  const fs::path moved = data / "opencode" / "opencode.db";
  env_.set("XDG_DATA_HOME", data.string());
  // Neither the moved location nor the default one holds a store yet.
  EXPECT_EQ(Adapter::current_db(), std::nullopt);
  // A store in the default place, from a version that did not follow the variable.
  global();
  // With the variable set but nothing at its location, the store in the default place still
  // answers.
  EXPECT_EQ(Adapter::current_db(), global_path());
  {
    // The block closes the database before the adapter reads it; once the moved store exists it is
    // preferred over the default one.
    TestDb db(moved);
    db.exec(velmor::testing::kSessionTable);
  }
  EXPECT_EQ(Adapter::current_db(), moved);

  // The whole adapter reads the moved store, without a home folder too.
  {
    // A session row for this repository in the moved store, so the full lookup has something to
    // return.
    TestDb db(moved);
    db.run("INSERT INTO session (id, directory, time_updated) VALUES (?,?,?)",
           {std::string("xdg"), repo_text(), std::int64_t{1}});
  }
  EXPECT_EQ(adapter_.get_session_id(repo_), "xdg");
  // With HOME unset the default place cannot be built, yet the moved store is still found, since
  // its path comes from XDG_DATA_HOME alone.
  env_.unset("HOME");
  EXPECT_EQ(Adapter::current_db(), moved);

  // Only an absolute folder counts, as the variable's own rules say.
  env_.set("HOME", home_.string());
  // An empty value and a relative one are both ignored, and the default store under HOME is used.
  for (const char* value : {"", "relative/data"}) {
    SCOPED_TRACE(value);
    env_.set("XDG_DATA_HOME", std::string(value));
    EXPECT_EQ(Adapter::current_db(), global_path());
  }
}

// global() returns the fixture store, whose own session table the first rows probe; sessions and
// message are added beside it.
TEST_F(OcodeStores, ColumnCheckKnowsThreeTablesOnly) {
  TestDb& db = global();
  db.exec("CREATE TABLE sessions (id TEXT, created_at INTEGER)");
  db.exec("CREATE TABLE message (id TEXT, session_id TEXT)");
  const auto conn = StoreConnection::open_read_only(global_path(), 1000);
  struct Case {
    const char* table;
    std::set<std::string> required;
    bool expected;
  };
  // Only the names session, message and part are accepted, matched exactly (Session fails); an
  // empty required set is true for an accepted name; a name carrying extra SQL is rejected without
  // being run.
  const Case cases[] = {
      {"session", {"id", "directory", "time_updated"}, true},
      {"session", {}, true},
      {"session", {"id", "nope"}, false},
      {"message", {"id", "session_id"}, true},
      {"part", {"session_id", "data"}, true},
      {"sessions", {"id"}, false},  // exists, but is not one of the three
      {"session; DROP TABLE part", {}, false},
      {"Session", {"id"}, false},
  };
  // The table name prints with a failure to show which case it was.
  for (const Case& c : cases) {
    EXPECT_EQ(Adapter::has_columns(conn, c.table, c.required), c.expected)
        << c.table;
  }
}

TEST_F(OcodeStores, ColumnCheckOfAMissingTableOrABrokenStore) {
  {
    TestDb db(global_path());
    db.exec("CREATE TABLE other (x)");
  }
  const auto conn = StoreConnection::open_read_only(global_path(), 1000);
  // The part table does not exist, so a required column cannot be found.
  EXPECT_FALSE(Adapter::has_columns(conn, "part", {"data"}));
  // With nothing required the answer is true, even though part is missing.
  EXPECT_TRUE(Adapter::has_columns(conn, "part", {}));

  // 4096 bytes of 'x' are not a SQLite file; opening it read-only still succeeds, and only the
  // column query fails, giving false.
  tmp_.write("notdb.db", std::string(4096, 'x'));
  const auto broken = StoreConnection::open_read_only(tmp_.path() / "notdb.db", 1000);
  EXPECT_FALSE(Adapter::has_columns(broken, "session", {}));
}

TEST_F(OcodeStores, OpeningNeverCreatesAndNeverWrites) {
  // Opening a missing file throws StoreError, and the check after it shows no empty database was
  // left behind.
  EXPECT_THROW(StoreConnection::open_read_only(tmp_.path() / "absent.db", 1000), velmor::agents::ocode_link::StoreError);
  EXPECT_FALSE(fs::exists(tmp_.path() / "absent.db"));
  global();
  const auto conn = StoreConnection::open_read_only(global_path(), 1000);
  // The INSERT is refused by the read-only connection; the refusal is a StoreError that reports
  // itself as operational.
  try {
    (void)conn.query("INSERT INTO session (id) VALUES ('x')");
    ADD_FAILURE() << "a write went through";
  } catch (const velmor::agents::ocode_link::StoreError& error) {
    EXPECT_TRUE(error.operational());
  }
  // The session table is still empty, so the refused INSERT left nothing behind.
  EXPECT_TRUE(conn.query("SELECT id FROM session").empty());
}

TEST_F(OcodeStores, PerRepositoryStoreSearch) {
  // The search order rises step by step: no .opencode, a plain file in its place, an empty folder,
  // and a folder holding only a non-database file all give nothing.
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), std::nullopt);
  tmp_.write("repo/.opencode", "a plain file");
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), std::nullopt);
  fs::remove(repo_ / ".opencode");
  fs::create_directories(repo_ / ".opencode");
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), std::nullopt);
  tmp_.write("repo/.opencode/notes.txt", "");
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), std::nullopt);
  // Empty files count; only the name matters to the search.
  tmp_.write("repo/.opencode/a.sqlite", "");
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), repo_ / ".opencode" / "a.sqlite");
  tmp_.write("repo/.opencode/b.db", "");
  // A *.db file beats a *.sqlite one, even though a.sqlite sorts first by name.
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), repo_ / ".opencode" / "b.db");
  tmp_.write("repo/.opencode/opencode.db", "");
  // opencode.db beats any other *.db.
  EXPECT_EQ(Adapter::find_db_for_repo(repo_), repo_ / ".opencode" / "opencode.db");
}

// A symbolic link, a trailing separator and a sub/.. detour all resolve to the same text the
// stores are matched against.
TEST_F(OcodeStores, RepositoryMatchTextIsTheResolvedPath) {
  fs::create_symlink(repo_, tmp_.path() / "link");
  EXPECT_EQ(Adapter::repo_match_text(tmp_.path() / "link"), repo_text());
  EXPECT_EQ(Adapter::repo_match_text(repo_ / ""), repo_text());
  EXPECT_EQ(Adapter::repo_match_text(repo_ / "sub" / ".."), repo_text());
}

// ---- the current session id ---------------------------------------------------------------

class OcodeSessionId : public OcodeStore {
 protected:
  // A per-repository store with a `sessions` table.
  void repo_store(const std::string& name, const std::vector<std::pair<std::string, std::int64_t>>& sessions) {
    // The database is local, so it is closed when the helper returns and the adapter reads a
    // finished file.
    TestDb db(repo_ / ".opencode" / name);
    db.exec("CREATE TABLE sessions (id TEXT, created_at INTEGER)");
    for (const auto& [id, created] : sessions) db.run("INSERT INTO sessions VALUES (?,?)", {id, created});
  }
};

// Only an exact directory match counts: a -other suffix, an upper-case copy and a trailing slash
// are other folders, even though their rows are newer. Of the two matches, the higher time_updated
// (300 over 100) wins.
TEST_F(OcodeSessionId, GlobalStoreNewestOfTheRepository) {
  add_session("old", repo_text(), 100);
  add_session("new", repo_text(), 300);
  add_session("other", repo_text() + "-other", 900);
  add_session("case", upper(repo_text()), 950);
  add_session("slash", repo_text() + "/", 990);
  EXPECT_EQ(adapter_.get_session_id(repo_), "new");
}

// A global store exists and has no session for this repository; the answer is none, and the
// per-repository store's session is not used as a fallback.
TEST_F(OcodeSessionId, GlobalStoreDecidesAloneEvenWithoutAnswer) {
  repo_store("opencode.db", {{"from-repo", 1}});
  add_session("elsewhere", "/somewhere/else", 1);
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
}

// The global session table lacks time_updated; the answer is none, and again the per-repository
// store is not consulted.
TEST_F(OcodeSessionId, GlobalStoreWithoutUpdateTimeGivesNone) {
  repo_store("opencode.db", {{"from-repo", 1}});
  TestDb& db = global("CREATE TABLE session (id TEXT, directory TEXT)", nullptr);
  db.run("INSERT INTO session VALUES (?,?)", {std::string("s1"), repo_text()});
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
}

// The row stored under the link's own path does not match, so the older row stored under the
// resolved path (5, against 10) is returned.
TEST_F(OcodeSessionId, ThroughASymbolicLinkMatchesTheResolvedPath) {
  add_session("real", repo_text(), 5);
  fs::create_symlink(repo_, tmp_.path() / "link");
  add_session("by-link", (tmp_.path() / "link").string(), 10);
  EXPECT_EQ(adapter_.get_session_id(tmp_.path() / "link"), "real");
}

// The id column is untyped, so SQLite keeps the integer 42; it is returned as the text "42".
TEST_F(OcodeSessionId, NumberIdsAsTextAndNullIdsAsNone) {
  TestDb& db = global("CREATE TABLE session (id, directory TEXT, time_updated INTEGER)", nullptr);
  db.run("INSERT INTO session VALUES (?,?,?)", {std::int64_t{42}, repo_text(), std::int64_t{1}});
  EXPECT_EQ(adapter_.get_session_id(repo_), "42");
  // A newer row with a NULL id becomes the newest match and yields none; older rows are not tried
  // instead.
  db.run("INSERT INTO session VALUES (?,?,?)", {nullptr, repo_text(), std::int64_t{2}});
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
}

// A store file that is not a database gives none and writes no log line.
TEST_F(OcodeSessionId, BrokenGlobalStoreGivesNoneQuietly) {
  fs::create_directories(global_path().parent_path());
  tmp_.write(fs::relative(global_path(), tmp_.path()).string(), std::string(4096, 'x'));
  const OcodeLog log;
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

// Within the sessions table the greatest created_at wins: s-new over s-old.
TEST_F(OcodeSessionId, PerRepositoryStoreWithoutGlobalStore) {
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);  // no .opencode
  repo_store("b.db", {{"s-old", 1}, {"s-new", 2}});
  repo_store("a.sqlite", {{"from-sqlite", 9}});
  // Every "*.db" entry comes before every "*.sqlite" entry.
  EXPECT_EQ(adapter_.get_session_id(repo_), "s-new");
}

// A per-repository store without a sessions table is passed over in silence.
TEST_F(OcodeSessionId, PerRepositoryStoreWithoutSessionsTable) {
  TestDb db(repo_ / ".opencode" / "opencode.db");
  db.exec("CREATE TABLE other (x)");
  const OcodeLog log;
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

// Both the modification time and the absence of a rollback journal show the read left the file
// untouched.
TEST_F(OcodeSessionId, PerRepositoryStoreIsNeverWritten) {
  repo_store("opencode.db", {{"s1", 1}});
  const auto before = fs::last_write_time(repo_ / ".opencode" / "opencode.db");
  EXPECT_EQ(adapter_.get_session_id(repo_), "s1");
  EXPECT_EQ(fs::last_write_time(repo_ / ".opencode" / "opencode.db"), before);
  EXPECT_FALSE(fs::exists(repo_ / ".opencode" / "opencode.db-journal"));
}

// Root bypasses permission checks, so the case cannot be built as root.
TEST_F(OcodeSessionId, UnlistableFolderIsLoggedAndNone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  repo_store("opencode.db", {{"s1", 1}});
  // With only execute permission, files inside can be opened by name but the folder cannot be
  // listed.
  fs::permissions(repo_ / ".opencode", fs::perms::owner_exec);  // searchable, not listable
  const OcodeLog log;
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(log.contains("Failed to read OpenCode session ID"));
  // read_session_id lets the listing failure escape, while get_session_id logs it and returns
  // none.
  EXPECT_THROW((void)adapter_.read_session_id(repo_), std::exception);
  // Full permissions come back so the fixture can delete the folder afterwards.
  fs::permissions(repo_ / ".opencode", fs::perms::owner_all);
}

// The home folder's name holds ?, # and %, characters that carry meaning inside a URI; the store
// beneath it is still found by both session lookups.
TEST_F(OcodeSessionId, HomeFolderNameIsNeverReadAsAUri) {
  const fs::path odd_home = tmp_.path() / "h?mode=rwc#x%20y";
  fs::create_directories(odd_home);
  env_.set("HOME", odd_home.string());
  {
    TestDb db(odd_home / ".local" / "share" / "opencode" / "opencode.db");
    db.exec(velmor::testing::kSessionTable);
    db.run("INSERT INTO session (id, directory, time_updated) VALUES (?,?,?)",
           {std::string("s1"), repo_text(), std::int64_t{1}});
  }
  EXPECT_EQ(adapter_.get_session_id(repo_), "s1");
  EXPECT_EQ(adapter_.list_session_ids(repo_), std::vector<std::string>{"s1"});
}

// ---- skills -------------------------------------------------------------------------------

class OcodeSkills : public OcodeStore {
 protected:
  // The folder where write_skills places one subfolder per skill.
  fs::path skills() const { return repo_ / ".opencode" / "skills"; }
  // One skill; its slug review ends up in a velmor-review folder holding SKILL.md.
  const std::vector<Json> list_ = {Json{{"slug", "review"}, {"description", "d"}, {"content", "Do the review."}}};
};

// No .opencode at all: nothing is created, not even the folder.
TEST_F(OcodeSkills, NothingWithoutOpenCodeFolder) {
  const OcodeLog log;
  adapter_.write_skills(repo_, list_);
  EXPECT_FALSE(fs::exists(repo_ / ".opencode"));
  // A plain file named .opencode is left as a file, and neither call logs anything.
  tmp_.write("repo/.opencode", "a plain file");
  adapter_.write_skills(repo_, list_);
  EXPECT_TRUE(fs::is_regular_file(repo_ / ".opencode"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(OcodeSkills, WritesIntoNewSkillsFolder) {
  fs::create_directories(repo_ / ".opencode");
  adapter_.write_skills(repo_, list_);
  // The skill's content is written into SKILL.md under the velmor- prefixed folder.
  EXPECT_NE(tmp_.read("repo/.opencode/skills/velmor-review/SKILL.md").find("Do the review."), std::string::npos);
  // A second run over the existing skills folder succeeds and keeps the file.
  adapter_.write_skills(repo_, list_);  // an existing folder is fine
  EXPECT_TRUE(fs::is_regular_file(skills() / "velmor-review" / "SKILL.md"));
}

TEST_F(OcodeSkills, EmptyListStillReachesTheWriter) {
  fs::create_directories(repo_ / ".opencode");
  adapter_.write_skills(repo_, list_);
  // An empty list is still passed on to the writer rather than skipped.
  adapter_.write_skills(repo_, {});
  // The writer pruned its own folder that is no longer listed.
  EXPECT_TRUE(fs::is_directory(skills()));
  EXPECT_FALSE(fs::exists(skills() / "velmor-review"));
}

TEST_F(OcodeSkills, FailuresStayBestEffort) {
  fs::create_directories(repo_ / ".opencode");
  // A plain file where the skills folder belongs makes the write fail.
  tmp_.write("repo/.opencode/skills", "a plain file");
  const OcodeLog log;
  // write_skills catches the failure and logs it; write_skills_impl underneath throws.
  EXPECT_NO_THROW(adapter_.write_skills(repo_, list_));
  EXPECT_TRUE(log.contains("Skill distribution to OpenCode failed (best-effort)"));
  EXPECT_THROW(adapter_.write_skills_impl(repo_, list_), std::exception);
}

TEST_F(OcodeSkills, NeverWritesThroughALink) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // .opencode is a link to a folder outside the repository; writing through it must leave that
  // folder empty.
  fs::create_symlink(outside, repo_ / ".opencode");
  adapter_.write_skills(repo_, list_);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(repo_ / ".opencode");

  fs::create_directories(repo_ / ".opencode");
  // The same holds when only the skills folder is the link.
  fs::create_symlink(outside, skills());
  adapter_.write_skills(repo_, list_);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
