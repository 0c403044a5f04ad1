#include "velmor/services/commit_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/harness.hpp"
#include "velmor/base/json.hpp"

namespace velmor::services::commit_record {
namespace {

using base::Json;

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
  EXPECT_EQ(line.find('\n'), std::string::npos);

  const NoteRead read = parse_note(line + "\n");
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.skipped, 0u);
  EXPECT_EQ(read.records[0].to_line(), line);
}

TEST(CommitRecordNote, LinesOfOtherVersionsOrNoRecordAreSkippedAndCounted) {
  Record record;
  record.commit = std::string(40, 'b');
  const std::string good = record.to_line();
  const NoteRead read = parse_note(good + "\n" +                                         //
                                   R"({"v":2,"data":{"commit":"x"}})" + "\n" +           // version
                                   "not json\n" +                                        //
                                   R"({"v":1,"data":{"commit":"c","verdict":"maybe"}})"  // verdict
                                   "\n\n" +
                                   good);
  EXPECT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.skipped, 3u);
}

TEST(CommitRecordNote, OnlyTheAttestationsKnownFieldsAreKept) {
  const Json attestation = {{"summary", "Fix"},
                            {"api_token", "sk-secret"},
                            {"task_type", "docs"},
                            {"notes", "prompt text"},
                            {"changes", Json::object()}};
  EXPECT_EQ(known_attestation_fields(attestation),
            (Json{{"summary", "Fix"}, {"task_type", "docs"}, {"changes", Json::object()}}));
}

TEST(CommitRecordArchive, AnArchivedAttestationGivesARecord) {
  testing::TempDir dir;
  const std::string sha(40, 'c');
  dir.write(".velmor/.platform/attestations/" + sha + ".yaml",
            "slug: login-form\nsummary: Add the form\nagent: claude-code\nagent_model: opus\n"
            "agent_session_id: s-1\nsecret_note: hide me\nvelmor_commit:\n  check: checked late\n"
            "  how: rebase -i (pick)\n  sealed:\n    login-form:\n      folder: '1'\n"
            "      head: abc\n      records: 4\n");
  const std::optional<Record> record = from_archive(dir.path(), sha);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->verdict, Verdict::checked_late);
  EXPECT_TRUE(record->late);
  EXPECT_EQ(record->how, Road::rebase);
  EXPECT_EQ(record->changes,
            (Json::array({Json{{"slug", "login-form"},
                               {"outcome", "sealed"},
                               {"ledger", Json{{"head", "abc"}, {"records", 4}}}}})));
  EXPECT_EQ(record->agent,
            (Json{{"agent", "claude-code"}, {"model", "opus"}, {"session_ids", {"s-1"}}}));
  EXPECT_EQ(record->attestation->dump().find("hide me"), std::string::npos);
  EXPECT_FALSE(from_archive(dir.path(), std::string(40, 'd')));
  EXPECT_FALSE(from_archive(dir.path(), "../x"));
}

}  // namespace
}  // namespace velmor::services::commit_record
