/*
 * Tests the commit record: its one-line JSON form, how a note of such lines is read back, the
 * pruning of an attestation to its known members, a record rebuilt from an archived attestation,
 * and a record built for a commit that sealed a change. A record leaves as one line through
 * to_line and returns through parse_note, which keeps good lines and counts the rest. The last
 * test seals a real ledger, then writes telemetry and an attestation full of SECRET markers, and
 * checks that build_record carries the facts but none of those markers.
 */
#include "velmor/services/record/commit_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/record_fixture.hpp"
#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::commit_record {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Every member is set so the round trip covers them all; it is judged by comparing the reread
// record's own line with the first, so member order in to_line matters as well.
TEST(CommitRecordNote, LineReadsBackAsTheSameRecord) {
  Record record;
  record.commit = std::string(40, 'a');
  record.verdict = Verdict::checked_late;
  record.how = Road::cherry_pick;
  record.late = true;
  record.judged_at = "2026-12-14T10:00:00Z";
  record.attestation = Json{{"summary", "Add a"}, {"task_type", "feature"}};
  record.changes.push_back(Json{{"slug", "login-form"}, {"outcome", "sealed"}});
  record.bypassed_in = {"other"};
  record.agent = Json{{"agent", "claude-code"}};
  const std::string line = record.to_line();
  EXPECT_TRUE(line.starts_with(R"({"v":1,"data":{"commit":")")) << line;
  // A record must stay on one line, because the note is read line by line and a newline inside
  // would split it.
  EXPECT_EQ(line.find('\n'), std::string::npos);

  const NoteRead read = parse_note(line + "\n");
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.skipped, 0u);
  EXPECT_EQ(read.records[0].to_line(), line);
}

// Bad lines must not stop the read: each is dropped and counted instead.
TEST(CommitRecordNote, LinesOfOtherVersionsOrNoRecordAreSkippedAndCounted) {
  Record record;
  record.commit = std::string(40, 'b');
  const std::string good = record.to_line();
  // Of these lines, the v:2 line, the non-JSON line and the unknown verdict "maybe" make the 3
  // skipped; the blank line counts as nothing, and the repeated good line is neither a second
  // record nor a skip.
  const NoteRead read = parse_note(good + "\n" +                                         //
                                   R"({"v":2,"data":{"commit":"x"}})" + "\n" +           // version
                                   "not json\n" +                                        //
                                   R"({"v":1,"data":{"commit":"c","verdict":"maybe"}})"  // verdict
                                   "\n\n" +
                                   good);
  // The good line twice is one record: a rewrite copied it again.
  EXPECT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.skipped, 3u);
}

// A record holds the attestation's own members at every depth: what a writer adds beside them,
// or nests inside them, stays home.
TEST(CommitRecordNote, OnlyTheAttestationsKnownMembersAreKeptAtEveryDepth) {
  // The SECRET values sit where a writer could slip them in: unknown top-level keys, extra keys
  // inside known objects, an object inside a known list, and known keys given another form.
  const Json attestation = Json::parse(R"({
    "staged_diff_hash": "abc", "diff_hash": "abc", "summary": "Fix", "task_type": "docs",
    "agent": {"name": "SECRET-1"}, "agent_session_id": 7, "api_token": "SECRET-2",
    "provenance": {"type": "spec", "velmor_change_specs": ["cart", {"x": "SECRET-3"}],
                   "ticket_body": "SECRET-4"},
    "rules": {"checked": true, "secret_in_rules": "SECRET-5"},
    "changes": {"architecture": {"changed": false}, "data_model": {"changed": true,
                "summary": "Adds a table", "schema": "SECRET-6"}, "rules": false,
                "tech_stack": ["SECRET-7"], "extra_primitive": {"changed": "SECRET-8"}},
    "process": {"tier": "milestone", "ledger": {"records": 4, "head": "h", "detail": {"x": 1}},
                "tests": [{"cmd": "SECRET-9"}]}
  })");
  // The list keeps its string "cart" and loses the object beside it; changes keeps rules as a bare
  // false but drops tech_stack given as a list; agent, given as an object, is dropped whole.
  EXPECT_EQ(known_attestation_fields(attestation), Json::parse(R"({
    "staged_diff_hash": "abc", "diff_hash": "abc", "summary": "Fix", "task_type": "docs",
    "agent_session_id": 7,
    "provenance": {"type": "spec", "velmor_change_specs": ["cart"]},
    "rules": {"checked": true},
    "changes": {"architecture": {"changed": false},
                "data_model": {"changed": true, "summary": "Adds a table"}, "rules": false},
    "process": {"tier": "milestone", "ledger": {"records": 4, "head": "h"}}
  })"));
  // Members of the wrong form are left out whole.
  EXPECT_EQ(known_attestation_fields(Json::parse(R"({"provenance": "spec", "rules": [1]})")),
            Json::object());
}

TEST(CommitRecordArchive, AnArchivedAttestationGivesARecord) {
  testing::TempDir dir;
  const std::string sha(40, 'c');
  // Besides the fields a record uses, the file holds secret_note, which must not reach the record;
  // velmor_commit gives the verdict, the road and the sealed changes.
  dir.write(".velmor/.platform/attestations/" + sha + ".yaml",
            "slug: login-form\nsummary: Add the form\nagent: claude-code\nagent_model: opus\n"
            "agent_session_id: s-1\nsecret_note: hide me\nvelmor_commit:\n  check: checked late\n"
            "  how: rebase -i (pick)\n  sealed:\n    login-form:\n      folder: '1'\n"
            "      head: abc\n      records: 4\n");
  const std::optional<Record> record = from_archive(dir.path(), sha);
  ASSERT_TRUE(record);
  // The single text "checked late" yields both the checked_late verdict and the late flag.
  EXPECT_EQ(record->verdict, Verdict::checked_late);
  EXPECT_TRUE(record->late);
  // "rebase -i (pick)" maps to Road::rebase.
  EXPECT_EQ(record->how, Road::rebase);
  EXPECT_EQ(
      record->changes,
      (Json::array({Json{{"slug", "login-form"},
                         {"outcome", "sealed"},
                         {"ledger", Json{{"head", "abc"}, {"records", 4}, {"folder", "1"}}}}})));
  // agent, agent_model and agent_session_id fold into one object, the session id becoming a
  // one-element list.
  EXPECT_EQ(record->agent,
            (Json{{"agent", "claude-code"}, {"model", "opus"}, {"session_ids", {"s-1"}}}));
  EXPECT_EQ(record->attestation->dump().find("hide me"), std::string::npos);
  // A sha with no archived file yields no record, and so does a name that climbs out with "../".
  EXPECT_FALSE(from_archive(dir.path(), std::string(40, 'd')));
  EXPECT_FALSE(from_archive(dir.path(), "../x"));
}

// The record of a commit that sealed a change: the change's facts from its sealed ledger (what
// counted, when it began and ended, its sessions) and its telemetry, and nothing a writer said:
// no command of the ledger's evidence, no member of the telemetry file or the attestation beyond
// what a record holds, nor the lists of an attestation's process section.
TEST(CommitRecordBuild, TheRecordOfASealedChangeHoldsItsFactsAndNoWords) {
  testing::records::RecordRepo repo;
  repo.commit("base.txt");
  const std::string commit = repo.commit("a.txt");
  const fs::path root = repo.box.repo();
  // Each mark carries the same evidence, whose command hides a token that must not be copied.
  for (const char* kind : {"tests-run", "review-clean", "dod-checked"}) {
    ledger_engine::mark_milestone(
        root, "feat-a", kind,
        {.evidence = Json{{"cmd", "make test TOKEN=SECRET-1"}, {"exit", 0}}, .session_id = "s1"});
  }
  change_seal::SealPin pin;
  // The pin receives the sealed head and record count, which the attestation below repeats so the
  // archive and the sealed ledger agree.
  change_seal::seal_change(root, "feat-a", commit, {.session_id = "s1", .pinned = &pin});
  // The telemetry is written after the seal into folder 1, holding extra members (prompt, text,
  // transcript) that a record must drop.
  repo.box.write(
      ".velmor/.platform/sealed/feat-a/1/telemetry.json",
      R"({"sessions":[{"agent":"claude-code","session_id":"s1","prompt":"SECRET-2"}],)"
      R"("from":"2026-12-14T09:00:00Z","to":"2026-12-14T10:00:00Z",)"
      R"("tokens":{"input":10,"output":20,"cache_write":0,"cache_read":5,"text":"SECRET-3"},)"
      R"("cost_usd":null,"models":[{"model":"m","input":10,"output":20,"cache_write":0,)"
      R"("cache_read":5,"cost_usd":null,"price_date":null}],"complete":true,)"
      R"("transcript":"SECRET-4"})");
  repo.box.write(".velmor/.platform/attestations/" + commit + ".yaml",
                 "staged_diff_hash: abc\nsummary: Add a\nagent: claude-code\nagent_model: m\n"
                 "agent_session_id: s1\nprovenance: {type: spec, velmor_change_specs: [feat-a]}\n"
                 "scratch: SECRET-5\nprocess:\n  tier: milestone\n  review_rounds: 0\n"
                 "  tests:\n  - cmd: deploy SECRET-6\nvelmor_commit:\n  check: checked\n"
                 "  how: commit\n  patch_id: p1\n  sealed:\n    feat-a:\n      folder: '1'\n"
                 "      head: " +
                     pin.head + "\n      records: " + std::to_string(pin.records) + "\n");

  // The verdict mirrors the archived check and how, and names the archived file to read.
  attestation::CommitVerdict verdict;
  verdict.commit = commit;
  verdict.how = "commit";
  verdict.check = attestation::Verdict::checked;
  verdict.archived = commit + ".yaml";
  const Record record = build_record(root, verdict);
  EXPECT_EQ(record.verdict, Verdict::checked);
  EXPECT_FALSE(record.late);
  EXPECT_EQ(record.patch_id, "p1");
  ASSERT_EQ(record.changes.size(), 1u);
  const Json& change = record.changes[0];
  // The credited list is sorted and includes "sealed" beside the three marked kinds.
  EXPECT_EQ(change["credited"],
            Json::parse(R"(["dod-checked","review-clean","sealed","tests-run"])"));
  EXPECT_EQ(change["test_runs"], 1);
  EXPECT_EQ(change["review_rounds"], 0);
  EXPECT_EQ(change["ledger"],
            (Json{{"head", pin.head}, {"records", pin.records}, {"folder", "1"}}));
  EXPECT_TRUE(change["started_at"].is_string());
  EXPECT_TRUE(change["ended_at"].is_string());
  // Only the four token counts survive; the text member is left out.
  EXPECT_EQ(change["telemetry"]["tokens"],
            (Json{{"input", 10}, {"output", 20}, {"cache_write", 0}, {"cache_read", 5}}));
  EXPECT_EQ(change["telemetry"]["sessions"],
            Json::parse(R"([{"agent":"claude-code","session_id":"s1"}])"));
  // The process section keeps tier and review_rounds; its tests list, with a command in it, is
  // dropped.
  EXPECT_EQ(record.attestation->at("process"), (Json{{"tier", "milestone"}, {"review_rounds", 0}}));
  EXPECT_EQ((*record.agent)["session_ids"], Json::array({"s1"}));
  // Last guard: no marker from the evidence, the telemetry or the attestation reaches the written
  // line.
  EXPECT_EQ(record.to_line().find("SECRET"), std::string::npos) << record.to_line();
}

}  // namespace
}  // namespace velmor::services::commit_record
