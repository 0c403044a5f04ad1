// The Cursor adapter's walk of a session's store.db, and the telemetry and session facts
// built from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/cursor_fixture.hpp"
#include "agents/logger_capture.hpp"
#include "velmor/agents/cursor.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::cursor::CursorAdapter;
using velmor::agents::cursor::MAX_BLOB_ROWS;
using velmor::base::dump_json;
using velmor::testing::BlobRow;
using velmor::testing::CursorHome;
using velmor::testing::LoggerCapture;
using velmor::testing::tool_calls;

// Logger that LoggerCapture listens on; the truncation test expects exactly one line from it and
// none below the cap.
constexpr const char* kLogger = "velmor_precommit.agents.cursor";
// Session id used throughout; its UUID form matters, because ReasonsWhenThereAreNoFacts sets it
// against the non-UUID "abc".
const std::string kA = "0b6e2a0e-3c1d-4c5e-9f1a-00000000000a";
const std::string kRepo = "/home/u/work/repo";

// CursorHome supplies session, meta, chats, store_db and adapter_; this fixture only adds a
// shortcut for the one session every test here uses.
class CursorWalk : public CursorHome {
 public:
  // The repository's session kA with a store of the given rows.
  fs::path own_store(const std::vector<BlobRow>& rows, bool with_blobs = true) {
    // Registers session kA for kRepo first, so the store written next belongs to a known session.
    // The path is returned so tests can delete the file or check it.
    session("h", kA, meta(kRepo, R"("updatedAtMs":1)"));
    return store_db(chats() / "h" / kA / "store.db", rows, with_blobs);
  }
};

// Reduces telemetry to its tool_breakdown as compact JSON, or "none" when there is no telemetry,
// so that whole breakdowns compare as single strings.
std::string breakdown_of(const CursorAdapter& adapter, const std::optional<std::string>& id) {
  const auto telemetry = adapter.get_telemetry_for_session(kRepo, id);
  return telemetry ? dump_json(telemetry->to_json()["tool_breakdown"]) : "none";
}

// Only the first, tenth and ninth rows count. Each of the other rows shows a way a row is skipped:
// a message stored as text, non-JSON data, content that is a string, a top-level array, a tool
// role, or tool-call blocks whose name is missing, empty or a number, or whose type is upper-case.
// The non-UTF-8 byte in the Grep row does not stop that row from counting. The total is Bash 2,
// Read 1, Grep 1, and the keys are listed in order of first appearance.
TEST_F(CursorWalk, OnlyToolCallBlocksOfBinaryMessagesCount) {
  own_store({
      {tool_calls({"Bash", "Read"})},
      {tool_calls({"Bash"}), false},                                    // a message stored as text
      {std::string("\x00\x01{", 3)},                                    // index data
      {"{not json"},
      {R"({"role":"user","content":"text, not blocks"})"},
      {R"(["not", "a", "message"])"},
      {R"({"role":"tool","content":[{"type":"tool-result","toolName":"Bash"}]})"},
      {R"({"role":"assistant","content":[{"type":"tool-call"},{"type":"tool-call","toolName":""},)"
       R"({"type":"tool-call","toolName":7},"block",{"type":"TOOL-CALL","toolName":"X"}]})"},
      {"{\"role\":\"assistant\",\"text\":\"caf\xE9\",\"content\":[{\"type\":\"tool-call\",\"toolName\":\"Grep\"}]}"},
      {tool_calls({"Bash"})},
      {""},
  });
  // Passing the id explicitly yields session_id_match "explicit". Token and other fields stay null
  // because the walk reads only tool names.
  const auto telemetry = adapter_.get_telemetry_for_session(kRepo, kA);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ(dump_json(telemetry->to_json()),
            R"({"tokens":null,"api_call_count":null,"completeness":"complete","subagent_tokens":null,)"
            R"("tool_breakdown":{"Bash":2,"Read":1,"Grep":1},"velmor_tool_usage":null,"skill_calls":null,)"
            R"("memory_reads":null,"context_makeup":null,"skills_used":null,"session_id_match":"explicit"})");

  const auto facts = adapter_.get_session_facts(kRepo, kA);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->session_id, kA);
  EXPECT_TRUE(facts->trace_supported);
  // The expected trace comes from classifying the same names in row order, Bash, Read, Grep, Bash.
  // The facts' trace must therefore keep store order and keep the repeated Bash.
  velmor::agents::session_facts::TraceAgg expected_trace;
  for (const char* name : {"Bash", "Read", "Grep", "Bash"}) {
    velmor::agents::session_facts::classify_generic_tool(name, expected_trace);
  }
  EXPECT_EQ(facts->trace, expected_trace.finalize());
  // Steps are derived from the trace alone, with an empty second argument and a default milestone
  // summary, because the walk finds no writes.
  EXPECT_EQ(facts->steps, velmor::agents::session_facts::derive_activity_steps(
                              facts->trace, {}, velmor::agents::session_facts::MilestoneSummary{}));
  EXPECT_TRUE(facts->written_files.empty());
  EXPECT_FALSE(facts->writes_in_trace);
  EXPECT_EQ(facts->context_window.used, std::nullopt);
  EXPECT_EQ(facts->context_window.window, std::nullopt);
  EXPECT_EQ(facts->first_stable_tokens, std::nullopt);
  EXPECT_EQ(facts->tokens, std::nullopt);
  EXPECT_EQ(facts->velmor_usage, std::nullopt);
  // Nothing of the arguments reaches either view.
  EXPECT_EQ(dump_json(facts->to_json()).find("secret"), std::string::npos);
}

// With no id, the adapter chooses the repository's session itself and reports "heuristic". kA is
// the only session, so the facts resolve to it.
TEST_F(CursorWalk, HeuristicSessionWithoutAnId) {
  own_store({{tool_calls({"Skill", "mcp__velmor__get_context"})}});
  const auto telemetry = adapter_.get_telemetry_for_session(kRepo);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ(telemetry->session_id_match, "heuristic");
  // The name alone: no skill is listed as velmor's own.
  EXPECT_EQ(dump_json(telemetry->tool_breakdown->to_json()), R"({"Skill":1,"velmor:mcp:get_context":1})");
  EXPECT_EQ(telemetry->velmor_tool_usage, std::nullopt);
  const auto facts = adapter_.get_session_facts(kRepo);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->session_id, kA);
}

// A text block and a nameless tool-call give no telemetry at all, rather than an empty breakdown.
// Facts still exist, but with trace_supported false.
TEST_F(CursorWalk, SessionWithoutToolCalls) {
  own_store({{R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
             {R"({"role":"assistant","content":[{"type":"tool-call","toolName":""}]})"}});
  EXPECT_EQ(adapter_.get_telemetry_for_session(kRepo, kA), std::nullopt);
  const auto facts = adapter_.get_session_facts(kRepo, kA);
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->trace_supported);
  EXPECT_TRUE(facts->trace.empty());
  EXPECT_TRUE(facts->written_files.empty());
  EXPECT_EQ(facts->velmor_usage, std::nullopt);
}

// The walk examines at most MAX_BLOB_ROWS rows. Round one is 19999 Read rows plus 1 Bash row,
// exactly 20000, so all are counted and nothing is logged. Round two makes it 20000 Read rows plus
// a Bash row at 20001, so Bash vanishes and one truncation line is logged.
TEST_F(CursorWalk, AtMostTwentyThousandRows) {
  ASSERT_EQ(MAX_BLOB_ROWS, 20000);
  std::vector<BlobRow> rows(MAX_BLOB_ROWS - 1, BlobRow{tool_calls({"Read"})});
  rows.push_back({tool_calls({"Bash"})});
  {
    const fs::path db = own_store(rows);
    LoggerCapture log(kLogger);
    EXPECT_EQ(breakdown_of(adapter_, kA), R"({"Read":19999,"Bash":1})");
    EXPECT_TRUE(log.lines().empty());
    // The first store is deleted before the longer one is written to the same path.
    fs::remove(db);
  }
  // Turns the former last row into Read, so the 20000 examined rows are all Read.
  rows.back() = BlobRow{tool_calls({"Read"})};
  rows.push_back({tool_calls({"Bash"})});  // row 20001 is not examined
  own_store(rows);
  LoggerCapture log(kLogger);
  EXPECT_EQ(breakdown_of(adapter_, kA), R"({"Read":20000})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Cursor store.db blob scan truncated at 20000 rows"});
}

// Reasons depend on what exists. With no chats folder the reason is "store-missing" whatever the
// id, even a non-UUID or none. Once the folder exists, an absent session or a non-UUID id gives
// "session-missing".
TEST_F(CursorWalk, ReasonsWhenThereAreNoFacts) {
  // No chats folder at all.
  EXPECT_EQ(adapter_.get_session_facts(kRepo, kA), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, kA), "store-missing");
  EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, "abc"), "store-missing");
  EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, std::nullopt), "store-missing");

  // A store without any session of this repository, or an id that is no UUID.
  fs::create_directories(chats());
  EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, std::nullopt), "session-missing");
  EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, kA), "session-missing");
  own_store({{tool_calls({"Bash"})}});
  EXPECT_EQ(adapter_.get_telemetry_for_session(kRepo, "abc"), std::nullopt);
  EXPECT_EQ(adapter_.get_session_facts(kRepo, "abc"), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, "abc"), "session-missing");

  // The pairing the session commands use.
  const auto ok = adapter_.get_session_facts_result(kRepo, kA);
  EXPECT_TRUE(ok.facts.has_value());
  EXPECT_EQ(ok.reason, std::nullopt);
}

// Each broken store gives no telemetry and no facts, whether looked up by id or without one, and
// the reason "parse-error", which tells these cases apart from missing ones.
TEST_F(CursorWalk, UnreadableStoresGiveNothing) {
  const fs::path db = chats() / "h" / kA / "store.db";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no blobs table", [&] { own_store({}, false); }},
      {"no database", [&] {
         session("h", kA, meta(kRepo));
         write(db, "plain text, no database");
       }},
      {"blobs without data", [&] {
         own_store({}, false);
         // own_store without blobs leaves the database lacking that table. This opens the file
         // directly and adds a blobs table with only an id column, so the table exists but holds
         // no data column.
         sqlite3* handle = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
         exec(handle, "CREATE TABLE blobs (id TEXT)");
         sqlite3_close(handle);
       }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    // Clears the previous case's files so each setup starts from an empty chats folder.
    fs::remove_all(chats());
    setup();
    EXPECT_EQ(adapter_.get_telemetry_for_session(kRepo, kA), std::nullopt);
    EXPECT_EQ(adapter_.get_session_facts(kRepo, kA), std::nullopt);
    EXPECT_EQ(adapter_.get_session_facts(kRepo), std::nullopt);
    EXPECT_EQ(adapter_.session_facts_failure_reason(kRepo, kA), "parse-error");
  }
}

// The walk must leave the store untouched: the modification time stays the same and no rollback
// journal appears beside the file.
TEST_F(CursorWalk, StoreIsOpenedReadOnly) {
  const fs::path db = own_store({{tool_calls({"Bash"})}});
  const auto before = fs::last_write_time(db);
  ASSERT_TRUE(CursorAdapter::walk_session(db).has_value());
  EXPECT_EQ(fs::last_write_time(db), before);
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  // A file that vanished is never created.
  EXPECT_THROW((void)CursorAdapter::walk_session(db.parent_path() / "gone.db"), std::exception);
  EXPECT_FALSE(fs::exists(db.parent_path() / "gone.db"));
}

}  // namespace
