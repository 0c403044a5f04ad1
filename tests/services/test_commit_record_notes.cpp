// The notes of refs/notes/velmor against a real git: written, read back one and many at a time,
// and kept for later when git cannot take them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "services/record_fixture.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/commit_record_internal.hpp"

namespace velmor::services::commit_record {
namespace {

namespace fs = std::filesystem;
using testing::records::costed;
using testing::records::RecordRepo;

// A record written again takes the place of the commit's own earlier one; the lines a rewrite
// carried to the commit and lines of a later version stay.
TEST(CommitRecordNotes, AWriteReplacesTheCommitsOwnRecordAndKeepsTheRest) {
  RecordRepo repo;
  repo.commit("base.txt");
  const std::string commit = repo.commit("a.txt");
  Record first = repo.vouching(commit);
  ASSERT_TRUE(write_note(repo.box.repo(), first));
  EXPECT_EQ(repo.note(commit), first.to_line() + "\n");

  Record carried = first;
  carried.commit = std::string(40, 'c');
  const std::string later = R"({"v":2,"data":{"commit":")" + commit + R"("}})";
  repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-f", "-m",
                first.to_line() + "\n" + carried.to_line() + "\n" + later});

  Record second = first;
  second.verdict = Verdict::checked_late;
  ASSERT_TRUE(write_note(repo.box.repo(), second));
  EXPECT_EQ(repo.note(commit), carried.to_line() + "\n" + later + "\n" + second.to_line() + "\n");

  const CommitRecords read = records_of(commit, read_note(repo.box.repo(), commit));
  ASSERT_EQ(read.own.size(), 1u);
  EXPECT_EQ(read.own[0].verdict, Verdict::checked_late);
  ASSERT_EQ(read.carried.size(), 1u);
  EXPECT_EQ(read.carried[0].commit, carried.commit);
  EXPECT_EQ(read.skipped, 1u);
}

// A batch's notes are one commit of the notes ref, by the user: each commit's earlier own record
// gives way to the new one, the other lines of its note stay, a commit without a note gets one.
TEST(CommitRecordNotes, ABatchIsOneNotesCommitThatKeepsTheLinesAlreadyThere) {
  RecordRepo repo;
  repo.commit("base.txt");
  const std::string a = repo.commit("a.txt");
  const std::string b = repo.commit("b.txt");
  const Record earlier = repo.vouching(a);
  Record carried = earlier;
  carried.commit = std::string(40, 'c');
  repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-m",
                "a teammate's words\n" + earlier.to_line() + "\n" + carried.to_line(), a});
  const std::string tip = repo.box.git({"rev-parse", "refs/notes/velmor"});

  Record now = earlier;
  now.verdict = Verdict::checked_late;
  const Record other = repo.vouching(b);
  EXPECT_EQ(write_notes(repo.box.repo(), {now, other}), 2u);
  EXPECT_EQ(repo.note(a), "a teammate's words\n" + carried.to_line() + "\n" + now.to_line() + "\n");
  EXPECT_EQ(repo.note(b), other.to_line() + "\n");
  EXPECT_EQ(repo.box.git({"rev-parse", "refs/notes/velmor~1"}), tip);
  EXPECT_EQ(repo.box.git({"log", "-1", "--format=%cn <%ce>", "refs/notes/velmor"}),
            repo.box.git({"log", "-1", "--format=%cn <%ce>", tip.substr(0, 40)}));
}

// This clone's record written again takes the place of its own earlier lines (of the same
// judgement, and of one it wrote before that was cut short and made again) and of no one else's:
// a teammate's lines of the commit stay, whether the note is written alone or in a batch; of a
// teammate's record written early and complete, the complete line stays.
TEST(CommitRecordNotes, AWriteReplacesOnlyThisClonesOwnLine) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "a batch" : "a note alone");
    RecordRepo repo;
    repo.commit("base.txt");
    const std::string commit = repo.commit("a.txt");
    const std::string other = repo.commit("b.txt");
    const Record early = costed(repo.vouching(commit, Verdict::checked_late), false);
    Record unchecked = repo.vouching(commit, Verdict::unchecked);
    unchecked.judged_at = "2026-12-14T09:00:00Z";
    unchecked.reason = "no attestation and no check passed for it";
    Record refused = costed(repo.vouching(commit, Verdict::refused), false);
    refused.judged_at = "2026-12-14T11:00:00Z";
    refused.reason = "the staged diff does not match";
    const Record refused_whole = costed(refused, true);
    Record cut_short = repo.vouching(commit, Verdict::checked_late);
    cut_short.judged_at = "2026-12-14T08:00:00Z";
    detail::remember_judgements(repo.box.repo(), {cut_short});
    repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-m",
                  cut_short.to_line() + "\n" + unchecked.to_line() + "\n" + early.to_line() + "\n" +
                      refused.to_line() + "\n" + refused_whole.to_line(),
                  commit});

    const Record now = costed(early, true);
    if (batch) {
      EXPECT_EQ(write_notes(repo.box.repo(), {now, repo.vouching(other)}), 2u);
    } else {
      EXPECT_TRUE(write_note(repo.box.repo(), now));
    }
    EXPECT_EQ(repo.note(commit),
              unchecked.to_line() + "\n" + refused_whole.to_line() + "\n" + now.to_line() + "\n");
  }
}

// Another writer moves the ref after a writer read it and made its notes commit there, before that
// one moves the ref: the write is made again on the new tip and the ref holds both records,
// whichever way the writer writes (a note alone, where the ref was not there yet; a batch; a
// carried note; a merge made aside). What the write says it wrote is there.
TEST(CommitRecordNotes, AWriterWhoseRefMovedUnderItKeepsBothRecords) {
  struct Case {
    const char* name;
    bool also_first;    // `also` has its note before the write
    bool also_written;  // `also` has its note after it
    std::function<bool(const RecordRepo&, const Record& mine, const Record& also)> write;
  };
  const Case cases[] = {
      {"a note alone", false, false,
       [](const RecordRepo& repo, const Record& mine, const Record&) {
         return write_note(repo.box.repo(), mine);
       }},
      {"a batch", false, true,
       [](const RecordRepo& repo, const Record& mine, const Record& also) {
         return write_notes(repo.box.repo(), {mine, also}) == 2;
       }},
      {"a carried note", true, true,
       [](const RecordRepo& repo, const Record& mine, const Record&) {
         const record_git::TimedGit git(repo.box.repo(), std::chrono::seconds(10));
         return give_note(git, mine.commit, {mine}).ok();
       }},
      {"a merge made aside", true, true,
       [](const RecordRepo& repo, const Record& mine, const Record&) {
         const std::string from = repo.box.git({"rev-parse", "refs/notes/velmor"}).substr(0, 40);
         repo.box.git({"update-ref", "refs/notes/velmor-merging", from});
         repo.box.git({"notes", "--ref", "refs/notes/velmor-merging", "add", "-m", mine.to_line(),
                       mine.commit});
         const std::string to =
             repo.box.git({"rev-parse", "refs/notes/velmor-merging"}).substr(0, 40);
         return move_notes(repo.box.repo(), to, from).ok();
       }},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    RecordRepo repo;
    repo.commit("base.txt");
    const Record mine = repo.vouching(repo.commit("a.txt"));
    const Record also = repo.vouching(repo.commit("b.txt"));
    Record teammate = repo.vouching(repo.commit("c.txt"));
    teammate.judged_at = "2026-12-14T12:00:00Z";
    if (one.also_first) {
      ASSERT_TRUE(write_note(repo.box.repo(), also));
    }
    int moved = 0;
    detail::on_swap([&] {
      if (moved++ == 0)
        repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-m", teammate.to_line(),
                      teammate.commit});
    });
    const bool written = one.write(repo, mine, also);
    detail::on_swap(nullptr);
    EXPECT_TRUE(written);
    EXPECT_GE(moved, 2);
    EXPECT_EQ(repo.note(teammate.commit), teammate.to_line() + "\n");
    EXPECT_EQ(repo.note(mine.commit), mine.to_line() + "\n");
    EXPECT_EQ(repo.note(also.commit), one.also_written ? also.to_line() + "\n" : "");
    // Nothing one write made aside is left behind.
    EXPECT_EQ(repo.box.git({"for-each-ref", "--format=%(refname)", "refs/notes/velmor-aside-*"}),
              "");
  }
}

// A note carried to a commit that another writer gave a note meanwhile leaves that note as it is.
TEST(CommitRecordNotes, ACarriedNoteLeavesANoteGivenMeanwhile) {
  RecordRepo repo;
  repo.commit("base.txt");
  const Record mine = repo.vouching(repo.commit("a.txt"));
  Record teammate = mine;
  teammate.judged_at = "2026-12-14T12:00:00Z";
  bool moved = false;
  detail::on_swap([&] {
    if (!std::exchange(moved, true))
      repo.box.git(
          {"notes", "--ref", "refs/notes/velmor", "add", "-m", teammate.to_line(), mine.commit});
  });
  const record_git::TimedGit git(repo.box.repo(), std::chrono::seconds(10));
  EXPECT_FALSE(give_note(git, mine.commit, {mine}).ok());
  detail::on_swap(nullptr);
  EXPECT_EQ(repo.note(mine.commit), teammate.to_line() + "\n");
}

// Two lines of one judgement that differ only in a change's telemetry being complete are one
// record, the complete one, in whatever order the note holds them; lines that differ in anything
// else, or whose telemetry are both complete or both not, stay two.
TEST(CommitRecordNotes, AnEarlyLineBesideItsCompleteFormReadsAsThatOne) {
  RecordRepo repo;
  repo.commit("base.txt");
  const std::string commit = repo.commit("a.txt");
  const Record early = costed(repo.vouching(commit), false);
  const Record whole = costed(early, true);
  Record later = whole;
  later.judged_at = "2026-12-14T12:00:00Z";
  Record cheaper = whole;
  cheaper.changes[0]["telemetry"]["cost_usd"] = 0.25;
  Record unknown = early;
  unknown.changes[0]["telemetry"]["skipped_lines"] = 3;
  struct Case {
    const char* name;
    std::vector<const Record*> lines;
    std::size_t records;
  };
  const Case cases[] = {
      {"early, then complete", {&early, &whole}, 1},
      {"complete, then early", {&whole, &early}, 1},
      {"early beside another judgement", {&early, &later}, 2},
      {"two complete figures", {&whole, &cheaper}, 2},
      {"two incomplete ones", {&early, &unknown}, 2},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    std::string text;
    for (const Record* line : one.lines) text += line->to_line() + "\n";
    const NoteRead read = parse_note(text);
    ASSERT_EQ(read.records.size(), one.records);
    if (one.records == 1) {
      EXPECT_EQ(read.records[0].to_line(), whole.to_line());
    }
  }
}

// The notes of many commits in one run of git; a note that is no record is counted, a commit
// without a note is absent, and a notes ref that is no notes tree is said once and read as no
// records.
TEST(CommitRecordNotes, ReadsTheNotesOfManyCommitsAtOnce) {
  RecordRepo repo;
  const std::string a = repo.commit("a.txt");
  const std::string b = repo.commit("b.txt");
  const std::string c = repo.commit("c.txt");
  ASSERT_TRUE(write_note(repo.box.repo(), repo.vouching(b)));
  repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-m", "not json", c});

  NotesRead read = read_notes(repo.box.repo(), {a, b, c});
  EXPECT_FALSE(read.problem);
  ASSERT_EQ(read.notes.size(), 2u);
  EXPECT_EQ(read.notes[b].records.size(), 1u);
  EXPECT_EQ(read.notes[c].records.size(), 0u);
  EXPECT_EQ(read.notes[c].skipped, 1u);

  // git fans the notes tree out into folders of two digits as the notes grow, and a tree it
  // rewrote in part holds notes at two depths: each is found where it is. A NUL inside a note
  // (a's) ends a line there, and moves no line to another commit.
  std::string script =
      "commit refs/notes/velmor\ncommitter T <t@e> 1700000000 +0000\ndata 6\nfanned\n";
  const std::string line = repo.vouching(b).to_line() + "\n";
  const std::string with_nul = std::string("x\0", 2) + c + "\n" + line;
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {a, with_nul},
           {b.substr(0, 2) + "/" + b.substr(2), line},
           {c.substr(0, 2) + "/" + c.substr(2, 2) + "/" + c.substr(4), line}}) {
    script += "M 100644 inline " + path + "\ndata " + std::to_string(text.size()) + "\n" + text;
  }
  testing::RunOptions options;
  options.cwd = repo.box.repo();
  options.env = {{"HOME", repo.box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.stdin_data = script + "\n";
  ASSERT_EQ(testing::run_program({"git", "fast-import", "--quiet", "--force"}, options).status, 0);
  read = read_notes(repo.box.repo(), {a, b, c});
  EXPECT_FALSE(read.problem);
  EXPECT_EQ(read.notes.size(), 3u);
  EXPECT_EQ(read.notes[a].skipped, 2u);
  EXPECT_EQ(read.notes[b].records.size(), 1u);
  EXPECT_EQ(read.notes[c].records.size(), 1u);

  const std::string blob = repo.box.git({"hash-object", "-w", "--stdin"}).substr(0, 40);
  repo.box.git({"update-ref", "refs/notes/velmor", blob});
  read = read_notes(repo.box.repo(), {a, b, c});
  EXPECT_TRUE(read.notes.empty());
  ASSERT_TRUE(read.problem);
  EXPECT_EQ(read.problem->rfind("refs/notes/velmor is no notes tree (", 0), 0u) << *read.problem;
}

// A note git cannot take (here: its ref locked by another writer) never fails anything: it is
// said in the hooks log and written at the next end of commits, once git can.
TEST(CommitRecordNotes, ANoteGitCannotTakeIsWrittenAtTheNextEndOfCommits) {
  RecordRepo repo;
  repo.commit("base.txt");
  const std::string commit = repo.commit("a.txt");
  repo.commit("b.txt");
  // The newest commit is judged now, so that the next end of commits has nothing new to judge.
  fs::create_directories(paths::platform_dir(repo.box.repo()));
  end_commits(repo.box.repo());
  // Another writer holds the ref's lock.
  repo.box.write(".git/refs/notes/velmor.lock", "");
  const Record record = repo.vouching(commit);
  EXPECT_FALSE(write_note(repo.box.repo(), record));
  EXPECT_NE(
      repo.box.read(".velmor/.platform/hooks.log")
          .find("the record of commit " + commit.substr(0, 7) + " was not written as a git note ("),
      std::string::npos);

  fs::remove(repo.box.repo() / ".git/refs/notes/velmor.lock");
  end_commits(repo.box.repo());
  EXPECT_EQ(repo.note(commit), record.to_line() + "\n");
  EXPECT_FALSE(fs::exists(paths::commits_dir(repo.box.repo()) / ("note-" + commit)));
}

// git writes no commit without an identity; a runner with none configured still gets its notes,
// under velmor's name.
TEST(CommitRecordNotes, ARepositoryWithoutAnIdentityStillGetsItsNotes) {
  RecordRepo repo;
  repo.commit("base.txt");
  const std::string commit = repo.commit("a.txt");
  repo.box.git({"config", "--unset", "user.name"});
  repo.box.git({"config", "--unset", "user.email"});
  repo.box.git({"config", "user.useConfigOnly", "true"});
  ASSERT_TRUE(write_note(repo.box.repo(), repo.vouching(commit)));
  EXPECT_EQ(repo.box.git({"log", "-1", "--format=%cn <%ce>", "refs/notes/velmor"}),
            "velmor <velmor@localhost>\n");
}

// A reflog line naming a commit git no longer has (its object pruned) stops nothing: the commit
// made after it is judged and recorded.
TEST(CommitRecordNotes, ACommitGitNoLongerHasStopsNothing) {
  RecordRepo repo;
  repo.commit("base.txt");
  fs::create_directories(paths::platform_dir(repo.box.repo()));
  end_commits(repo.box.repo());
  const std::string gone(40, 'e');
  repo.box.write(".git/logs/HEAD", repo.box.read(".git/logs/HEAD") + repo.head() + " " + gone +
                                       " A <a@x> 1796119200 +0000\tcommit: gone\n");
  const std::string made = repo.commit("a.txt");
  const Ended ended = end_commits(repo.box.repo());
  ASSERT_FALSE(ended.end.commits.empty());
  EXPECT_EQ(ended.end.commits.back().commit, made);
  EXPECT_NE(repo.note(made), "");
}

}  // namespace
}  // namespace velmor::services::commit_record
