// The records between clones, with a real git and a bare remote in a sandbox: one clone pushes,
// the other fetches and merges; clones that pushed at the same time, a remote without records,
// one that cannot be reached or hangs, a shallow clone and a detached HEAD.

#include "velmor/services/record/record_exchange.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/record_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/commit_verify.hpp"
#include "velmor/services/record/record_outbox.hpp"

namespace velmor::services::record_exchange {
namespace {

namespace fs = std::filesystem;
using commit_record::Record;
using testing::TempDir;
using testing::records::RecordRepo;

// Room for git on a loaded machine where the bound itself is not what a test looks at.
constexpr std::chrono::seconds ROOMY{120};

// A bare remote and clones of it.
struct Remote {
  TempDir dir;
  std::string url() const { return (dir.path() / "remote.git").string(); }

  explicit Remote(const RecordRepo& first) {
    first.box.git({"init", "-q", "--bare", url()});
    first.box.git({"remote", "add", "origin", url()});
  }

  // `repo` as a clone of the remote's main branch.
  void clone_into(const RecordRepo& repo) const {
    repo.box.git({"remote", "add", "origin", url()});
    repo.box.git({"fetch", "-q", "origin"});
    repo.box.git({"checkout", "-q", "-B", "main", "origin/main"});
    repo.box.git({"branch", "-q", "--set-upstream-to=origin/main"});
  }

  // The remote's note of `commit`; "" when it has none.
  std::string note_of(const std::string& commit) const {
    testing::RunOptions options;
    options.cwd = dir.path();
    const testing::RunResult shown = testing::run_program(
        {"git", "--git-dir", url(), "notes", "--ref", "refs/notes/velmor", "show", commit},
        options);
    return shown.status == 0 ? shown.out : "";
  }

  // The records the remote holds for `commit`.
  std::size_t records_of(const RecordRepo& any, const std::string& commit) const {
    testing::RunOptions options;
    options.cwd = dir.path();
    const testing::RunResult shown = testing::run_program(
        {"git", "--git-dir", url(), "notes", "--ref", "refs/notes/velmor", "show", commit},
        options);
    (void)any;
    return shown.status == 0 ? commit_record::parse_note(shown.out).records.size() : 0;
  }
};

Record noted(const RecordRepo& repo, const std::string& file) {
  const Record record = repo.vouching(repo.commit(file));
  EXPECT_TRUE(commit_record::write_note(repo.box.repo(), record));
  return record;
}

// A commit of `repo` with its record, pushed with the record to `remote`.
Record pushed_with_its_record(const RecordRepo& repo, const Remote& remote) {
  const Record record = noted(repo, "a.txt");
  repo.box.git({"push", "-q", "origin", "main"});
  const PushReport pushed = push_records(repo.box.repo(), "origin", ROOMY);
  EXPECT_TRUE(pushed.pushed);
  EXPECT_FALSE(pushed.problem);
  EXPECT_EQ(remote.records_of(repo, record.commit), 1u);
  return record;
}

TEST(RecordExchange, AFetchingCloneSeesThePushingClonesRecords) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  const Record first = pushed_with_its_record(a, remote);

  // Nothing new: the push is decided without running git at all, with the refs loose or
  // packed, and from a linked work tree whose hook git gives its own git folder.
  const fs::path linked = a.box.repo().parent_path() / "linked";
  a.box.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "loose");
    if (packed) a.box.git({"pack-refs", "--all"});
    int runs = 0;
    const base::ScopedProcessRunner counting([&](const base::ProcessRequest& request) {
      ++runs;
      return base::spawn_process(request);
    });
    EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).nothing);
    testing::EnvGuard hook("GIT_DIR", (a.box.repo() / ".git" / "worktrees" / "linked").string());
    EXPECT_TRUE(push_records(linked, "origin", ROOMY).nothing);
    EXPECT_EQ(runs, 0);
  }

  RecordRepo b;
  remote.clone_into(b);
  const FetchReport fetched = fetch_records(b.box.repo(), std::nullopt, ROOMY);
  EXPECT_EQ(fetched.remote, "origin");
  EXPECT_TRUE(fetched.merged);
  EXPECT_FALSE(fetched.problem);
  EXPECT_EQ(b.note(first.commit), first.to_line() + "\n");
  const commit_verify::VerifyReport verified =
      commit_verify::verify(b.box.repo(), {"origin/main^..origin/main"});
  ASSERT_EQ(verified.commits.size(), 1u);
  EXPECT_TRUE(verified.ok()) << verified.commits[0].why;
}

// Two clones that pushed records at the same time: the second is refused, fetches and merges
// the first's and pushes once more. Records of other commits add up; one commit with two
// different records keeps both.
TEST(RecordExchange, ClonesThatPushedAtOnceEndWithEveryRecord) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  const std::string shared = a.commit("shared.txt");
  a.box.git({"push", "-q", "origin", "main"});
  RecordRepo b;
  remote.clone_into(b);

  const Record a_own = noted(a, "a.txt");
  a.box.git({"push", "-q", "origin", "main"});
  ASSERT_TRUE(commit_record::write_note(a.box.repo(), a.vouching(shared)));
  ASSERT_TRUE(push_records(a.box.repo(), "origin", ROOMY).pushed);

  Record b_view = b.vouching(shared, commit_record::Verdict::checked_late);
  ASSERT_TRUE(commit_record::write_note(b.box.repo(), b_view));
  const PushReport pushed = push_records(b.box.repo(), "origin", ROOMY);
  EXPECT_TRUE(pushed.pushed);
  EXPECT_FALSE(pushed.problem) << *pushed.problem;
  EXPECT_EQ(remote.records_of(a, shared), 2u);
  EXPECT_EQ(remote.records_of(a, a_own.commit), 1u);
  EXPECT_EQ(commit_record::read_note(b.box.repo(), a_own.commit).records.size(), 1u);
}

// A push that loses the race on the remote itself (another clone's records land between git's
// look at the ref and its update there, or hold its lock) fetches and goes once more, as one
// refused before it went.
TEST(RecordExchange, APushThatLosesTheRaceOnTheRemoteGoesOnceMore) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  a.box.git({"push", "-q", "origin", "main"});
  RecordRepo b;
  remote.clone_into(b);
  const Record theirs = noted(b, "b.txt");
  b.box.git({"push", "-q", "origin", "main", "refs/notes/velmor:refs/heads/their-records"});

  // At a's first push the remote's ref moves to b's records, as b's push landing just then.
  const std::string hook = remote.url() + "/hooks/pre-receive";
  const std::string moved = remote.url() + "/moved-once";
  remote.dir.write("remote.git/hooks/pre-receive",
                   "#!/bin/sh\ngrep -q refs/notes/velmor || exit 0\n[ -e '" + moved +
                       "' ] && exit 0\ntouch '" + moved +
                       "'\nenv -u GIT_QUARANTINE_PATH git update-ref refs/notes/velmor "
                       "refs/heads/their-records\n");
  fs::permissions(hook, fs::perms::owner_all);

  a.box.git({"pull", "-q", "--no-rebase", "origin", "main"});
  const Record ours = noted(a, "a.txt");
  a.box.git({"push", "-q", "--no-verify", "origin", "main"});
  const PushReport pushed = push_records(a.box.repo(), "origin", ROOMY);
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(pushed.problem) << *pushed.problem;
  EXPECT_TRUE(pushed.pushed);
  EXPECT_EQ(remote.records_of(a, ours.commit), 1u);
  EXPECT_EQ(remote.records_of(a, theirs.commit), 1u);
}

TEST(RecordExchange, RemotesThatHoldNothingOrCannotBeReached) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  a.box.git({"push", "-q", "origin", "main"});
  const FetchReport none = fetch_records(a.box.repo(), std::nullopt, ROOMY);
  EXPECT_TRUE(none.absent);
  EXPECT_FALSE(none.problem);
  EXPECT_FALSE(none.merged);

  const std::vector<std::string> sent = {noted(a, "a.txt").commit};
  a.box.git({"remote", "add", "gone", (remote.dir.path() / "missing.git").string()});
  EXPECT_TRUE(fetch_records(a.box.repo(), "gone", ROOMY).problem);
  EXPECT_TRUE(push_records(a.box.repo(), "gone", ROOMY, sent).problem);

  // A remote that hangs is cut off at the bound.
  a.env.set("GIT_SSH_COMMAND", "sleep 30;");
  a.box.git({"remote", "add", "hangs", "ssh://example.invalid/x.git"});
  // The push puts together what goes before it asks the remote: room for that on a loaded machine.
  const PushReport hung = push_records(a.box.repo(), "hangs", std::chrono::seconds(4), sent);
  EXPECT_EQ(hung.problem, "the remote did not take them within 4 s");
  EXPECT_EQ(fetch_records(a.box.repo(), "hangs", std::chrono::milliseconds(500)).problem,
            "the remote did not send its records within 500 ms; run velmor sync to finish");

  // A URL's secret in git's error is not repeated.
  const std::string secret = "https://127.0.0.1:1/shop.git?access_token=SECRET";
  for (const std::optional<std::string>& problem :
       {fetch_records(a.box.repo(), secret, ROOMY).problem,
        push_records(a.box.repo(), secret, ROOMY, sent).problem}) {
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->find("SECRET"), std::string::npos) << *problem;
    EXPECT_NE(problem->find("access_token="), std::string::npos) << *problem;
  }
  EXPECT_EQ(shown_remote(secret), "https://127.0.0.1:1/shop.git?access_token=");

  // A remote whose notes ref is no notes tree is read as no records.
  const std::string blob = a.box.git({"hash-object", "-w", "--stdin"}).substr(0, 40);
  a.box.git({"push", "-q", "origin", blob + ":refs/notes/velmor"});
  const FetchReport odd = fetch_records(a.box.repo(), "origin", ROOMY);
  ASSERT_TRUE(odd.problem);
  EXPECT_EQ(*odd.problem, "origin's refs/notes/velmor is no notes tree: its records are not read");
}

// A teammate who drops our line from a note (`git notes remove`, `notes add -f`) and pushes does
// not drop it here: the fetch keeps every line of both sides, whether git would fast-forward to
// theirs or merge, and our next push brings the line back to the remote.
TEST(RecordExchange, ATeammatesRemovalLeavesOurLineAndOurNextPushReturnsIt) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  const Record removed = pushed_with_its_record(a, remote);
  const Record rewritten = noted(a, "b.txt");
  a.box.git({"push", "-q", "origin", "main"});
  ASSERT_TRUE(push_records(a.box.repo(), "origin", ROOMY).pushed);

  RecordRepo b;
  remote.clone_into(b);
  ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
  const std::string theirs =
      b.vouching(rewritten.commit, commit_record::Verdict::unchecked).to_line();
  b.box.git({"notes", "--ref", "velmor", "remove", removed.commit});
  b.box.git({"notes", "--ref", "velmor", "add", "-f", "-m", theirs, rewritten.commit});
  b.box.git({"push", "-q", "origin", "refs/notes/velmor"});
  EXPECT_EQ(remote.records_of(b, removed.commit), 0u);

  // Theirs descends from ours: git alone would fast-forward to it.
  const FetchReport fetched = fetch_records(a.box.repo(), std::nullopt, ROOMY);
  EXPECT_FALSE(fetched.problem) << *fetched.problem;
  EXPECT_EQ(a.note(removed.commit), removed.to_line() + "\n");
  const std::string both = a.note(rewritten.commit);
  EXPECT_NE(both.find(rewritten.to_line()), std::string::npos) << both;
  EXPECT_NE(both.find(theirs), std::string::npos) << both;

  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).pushed);
  EXPECT_EQ(remote.records_of(a, removed.commit), 1u);
  EXPECT_EQ(remote.records_of(a, rewritten.commit), 2u);

  // Both sides moved on (a merge, not a fast-forward), the remote's side dropping our line again.
  ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
  b.box.git({"notes", "--ref", "velmor", "remove", removed.commit});
  b.box.git({"push", "-q", "origin", "refs/notes/velmor"});
  const Record later = noted(a, "c.txt");
  a.box.git({"push", "-q", "origin", "main"});
  const PushReport pushed = push_records(a.box.repo(), "origin", ROOMY);
  EXPECT_TRUE(pushed.pushed) << pushed.problem.value_or("");
  EXPECT_EQ(a.note(removed.commit), removed.to_line() + "\n");
  EXPECT_EQ(remote.records_of(a, removed.commit), 1u);
  EXPECT_EQ(remote.records_of(a, later.commit), 1u);
}

// The lines of `commit`'s note as `text` holds them, sorted.
std::vector<std::string> sorted_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : base::split_lines_basic(text)) {
    if (!base::is_blank(line)) lines.emplace_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A commit's note as it meets a teammate's: the clones last met holding `met`, the teammate
// pushed `theirs`, this clone held `ours` (none: as they met), fetched, wrote `written` (if any)
// and pushed. A teammate's line stays through this clone's write and push; the early line of a
// record (a change's telemetry incomplete) goes wherever its complete form meets it, and is not
// pushed back. Lines: E the maker's early record, C the same complete, T a teammate's late
// unchecked, O another judgement of this clone's.
TEST(RecordExchange, AMergeKeepsEveryWritersLineAndDropsAnEarlyOne) {
  struct Case {
    const char* name;
    const char* met;
    const char* theirs;
    const char* ours;  // "-": as when they met
    char written;      // 0: none
    const char* after;
  };
  const Case cases[] = {
      {"the complete line fetched after the early one", "E", "C", "-", 0, "C"},
      {"both sides moved", "E", "C", "EO", 0, "CO"},
      {"a remote that kept both", "E", "EC", "C", 0, "C"},
      {"a teammate's line through our first write", "", "T", "-", 'E', "TE"},
      {"a teammate's line through our own line's rewrite", "E", "ET", "-", 'C', "CT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo a;
    a.commit("root.txt");
    const Remote remote(a);
    const Record base = noted(a, "base.txt");
    const std::string commit = a.commit("a.txt");
    const Record early = testing::records::costed(a.vouching(commit), false);
    Record unchecked = a.vouching(commit, commit_record::Verdict::unchecked);
    unchecked.judged_at = "2026-12-14T09:00:00Z";
    unchecked.reason = "no attestation and no check passed for it";
    Record refused = a.vouching(commit, commit_record::Verdict::refused);
    refused.judged_at = "2026-12-14T11:00:00Z";
    const std::map<char, Record> lines = {{'E', early},
                                          {'C', testing::records::costed(early, true)},
                                          {'T', unchecked},
                                          {'O', refused}};
    const auto text = [&](std::string_view names) {
      std::string out;
      for (const char name : names) out += lines.at(name).to_line() + "\n";
      return out;
    };
    const auto hold = [&](const RecordRepo& repo, std::string_view names) {
      if (names.empty()) {
        repo.box.git({"notes", "--ref", "velmor", "remove", "--ignore-missing", commit});
      } else {
        repo.box.git({"notes", "--ref", "velmor", "add", "-f", "-m", text(names), commit});
      }
    };
    hold(a, c.met);
    a.box.git({"push", "-q", "origin", "main"});
    ASSERT_TRUE(push_records(a.box.repo(), "origin", ROOMY).pushed);
    RecordRepo b;
    remote.clone_into(b);
    ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
    hold(b, c.theirs);
    b.box.git({"push", "-q", "origin", "refs/notes/velmor"});
    if (std::string_view(c.ours) != "-") hold(a, c.ours);

    const FetchReport fetched = fetch_records(a.box.repo(), std::nullopt, ROOMY);
    EXPECT_FALSE(fetched.problem) << *fetched.problem;
    if (c.written != 0) {
      ASSERT_TRUE(commit_record::write_note(a.box.repo(), lines.at(c.written)));
    }
    const PushReport pushed = push_records(a.box.repo(), "origin", ROOMY);
    EXPECT_FALSE(pushed.problem) << *pushed.problem;
    EXPECT_EQ(sorted_lines(a.note(commit)), sorted_lines(text(c.after)));
    EXPECT_EQ(sorted_lines(remote.note_of(commit)), sorted_lines(text(c.after)));
    EXPECT_EQ(a.note(base.commit), base.to_line() + "\n");
  }
}

// A note that holds a record's early line beside its complete one (merged by a velmor before
// this one) reads as one record, with the complete figure.
TEST(RecordExchange, AnEarlyLineMergedBeforeReadsAsOneRecordWithTheCompleteFigure) {
  RecordRepo a;
  a.commit("base.txt");
  const std::string commit = a.commit("a.txt");
  const Record early = testing::records::costed(a.vouching(commit), false);
  const Record whole = testing::records::costed(early, true);
  a.box.git({"notes", "--ref", "velmor", "add", "-m",
             whole.to_line() + "\n" + early.to_line() + "\n", commit});
  const commit_record::CommitRecords read =
      commit_record::records_of(commit, commit_record::read_note(a.box.repo(), commit));
  ASSERT_EQ(read.own.size(), 1u);
  EXPECT_EQ(read.own[0].changes[0]["telemetry"]["cost_usd"], 0.5);
}

// The push's bound covers the merge of the remote's records too: a merge past it leaves our
// notes as they were and says what took the time, not that the remote did not answer. Our
// records went all the same, on top of the remote's.
TEST(RecordExchange, AMergePastTheBoundLeavesOursAsItWas) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  pushed_with_its_record(a, remote);
  RecordRepo b;
  remote.clone_into(b);
  ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
  noted(b, "b.txt");
  b.box.git({"push", "-q", "origin", "main"});
  ASSERT_TRUE(push_records(b.box.repo(), "origin", ROOMY).pushed);
  const Record later = noted(a, "c.txt");
  const std::string ours = a.box.git({"rev-parse", "refs/notes/velmor"});

  const base::ScopedProcessRunner slow([](const base::ProcessRequest& request) {
    const auto& argv = request.argv;
    if (std::find(argv.begin(), argv.end(), "notes") != argv.end() &&
        std::find(argv.begin(), argv.end(), "merge") != argv.end()) {
      base::ProcessResult cut;
      cut.started = true;
      cut.timed_out = true;
      return cut;
    }
    return base::spawn_process(request);
  });
  const PushReport pushed = push_records(a.box.repo(), "origin", ROOMY, {a.head()});
  EXPECT_TRUE(pushed.pushed) << pushed.problem.value_or("");
  EXPECT_EQ(pushed.notice, "merging origin's records into yours took more than 120 s; run velmor sync to finish");
  EXPECT_EQ(remote.records_of(a, later.commit), 1u);
  EXPECT_EQ(a.box.git({"rev-parse", "refs/notes/velmor"}), ours);
  EXPECT_EQ(a.box.git({"for-each-ref", "refs/notes/velmor-merging"}), "");
}

// A merge that git finished past the bound is kept and done, not a failure: the fetch reports it
// merged, with a note that it took long (a sync then exits 0).
TEST(RecordExchange, AMergeFinishedPastTheBoundIsDoneWithANote) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  pushed_with_its_record(a, remote);
  RecordRepo b;
  remote.clone_into(b);
  ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
  const Record theirs = noted(b, "b.txt");
  b.box.git({"push", "-q", "origin", "main"});
  ASSERT_TRUE(push_records(b.box.repo(), "origin", ROOMY).pushed);
  noted(a, "c.txt");

  constexpr std::chrono::seconds kBound{4};
  const base::ScopedProcessRunner slow([&](const base::ProcessRequest& request) {
    const auto& argv = request.argv;
    base::ProcessResult result = base::spawn_process(request);
    if (std::find(argv.begin(), argv.end(), "notes") != argv.end() &&
        std::find(argv.begin(), argv.end(), "merge") != argv.end())
      std::this_thread::sleep_for(kBound);
    return result;
  });
  const FetchReport fetched = fetch_records(a.box.repo(), std::nullopt, kBound);
  EXPECT_FALSE(fetched.problem) << *fetched.problem;
  EXPECT_TRUE(fetched.merged);
  ASSERT_TRUE(fetched.notice);
  EXPECT_TRUE(fetched.notice->starts_with("done in ")) << *fetched.notice;
  EXPECT_TRUE(fetched.notice->ends_with(", past its 4 s bound")) << *fetched.notice;
  EXPECT_NE(a.note(theirs.commit), "");
  EXPECT_EQ(a.box.git({"for-each-ref", "refs/notes/velmor-merging"}), "");
}

// `a` behind its remote: a record of `b`'s there that `a` lacks, and one of `a`'s the remote
// lacks. The record of `b`'s.
Record behind_its_remote(const RecordRepo& a, const Remote& remote, const RecordRepo& b) {
  pushed_with_its_record(a, remote);
  remote.clone_into(b);
  EXPECT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
  const Record theirs = noted(b, "b.txt");
  b.box.git({"push", "-q", "origin", "main"});
  EXPECT_TRUE(push_records(b.box.repo(), "origin", ROOMY).pushed);
  noted(a, "c.txt");
  return theirs;
}

// Whether a run of git holds each of `words`.
bool holds(const std::vector<std::string>& argv, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
  });
}

// A sync by hand lets a fetch or a merge that runs past the bound finish: it says so once while
// git runs, and the merge is done, with a note of how long it took.
TEST(RecordExchange, ByHandAFetchOrMergePastTheBoundGoesOnToItsEnd) {
  struct Case {
    std::vector<std::string> slow;  // the run of git that takes long
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"fetch"},
       "fetching origin's commit records takes more than 2 s: it may hold many new to this "
       "clone; going on until they are in"},
      {{"notes", "merge"},
       "merging origin's commit records takes more than 2 s: origin holds many new to this "
       "clone; going on until they are in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow.front());
    RecordRepo a;
    a.commit("base.txt");
    const Remote remote(a);
    RecordRepo b;
    const Record theirs = behind_its_remote(a, remote, b);
    RecordRepo late;
    remote.clone_into(late);
    noted(late, "d.txt");

    constexpr std::chrono::seconds kBound{2};
    constexpr std::chrono::seconds kTakes{4};
    const base::ScopedProcessRunner slow([&](const base::ProcessRequest& request) {
      if (!holds(request.argv, c.slow)) return base::spawn_process(request);
      // Cut where it has less time than it takes, as git at the bound.
      const std::chrono::milliseconds time = request.timeout.value_or(kTakes);
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(time, kTakes));
      if (time >= kTakes) return base::spawn_process(request);
      base::ProcessResult cut;
      cut.started = true;
      cut.timed_out = true;
      return cut;
    });
    std::vector<std::string> said;
    const FetchReport fetched = fetch_records(
        a.box.repo(), std::nullopt, kBound, [&](const std::string& line) { said.push_back(line); });
    EXPECT_FALSE(fetched.problem) << *fetched.problem;
    EXPECT_TRUE(fetched.merged);
    EXPECT_EQ(said, std::vector<std::string>{c.said});
    ASSERT_TRUE(fetched.notice);
    EXPECT_TRUE(fetched.notice->ends_with(", past its 2 s bound")) << *fetched.notice;
    EXPECT_NE(a.note(theirs.commit), "");
    EXPECT_EQ(a.box.git({"for-each-ref", "refs/notes/velmor-merging"}), "");

    // Without a sync by hand's patience the same step is cut at the bound and says how to
    // finish.
    const FetchReport hooked = fetch_records(late.box.repo(), std::nullopt, kBound);
    ASSERT_TRUE(hooked.problem);
    EXPECT_TRUE(hooked.problem->ends_with("; run velmor sync to finish")) << *hooked.problem;
    EXPECT_FALSE(hooked.merged);
  }
}

// An attempt without a sync by hand's patience (a hook, `log --fetch`) cut at its bound keeps
// what git finished, and its line says how to finish: the next attempt asks git for less (the
// fetched ref is not fetched again, a merge git made is not made again) and finishes.
TEST(RecordExchange, AHooksAttemptCutAtItsBoundIsFinishedFromWhereItStopped) {
  struct Case {
    std::vector<std::string> cut;  // the run of git the bound cuts
    std::string problem;
    std::size_t merges_after;  // git's merges the next attempt makes
  };
  const std::vector<Case> cases = {
      {{"notes", "merge"},
       "merging origin's records into yours took more than 120 s; run velmor sync to finish",
       1},
      {{"--batch-check=%(objectname) %(objecttype) %(objectsize)"},
       "merging origin's records into yours took more than 120 s; what git merged is kept for "
       "the next attempt; run velmor sync to finish",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut.front());
    RecordRepo a;
    a.commit("base.txt");
    const Remote remote(a);
    RecordRepo b;
    const Record theirs = behind_its_remote(a, remote, b);
    const std::string ours = a.box.git({"rev-parse", "refs/notes/velmor"});
    {
      const base::ScopedProcessRunner cut([&](const base::ProcessRequest& request) {
        if (!holds(request.argv, c.cut)) return base::spawn_process(request);
        base::ProcessResult result;
        result.started = true;
        result.timed_out = true;
        return result;
      });
      EXPECT_EQ(fetch_records(a.box.repo(), std::nullopt, ROOMY).problem, c.problem);
    }
    // What was fetched stays; ours is as it was.
    EXPECT_EQ(a.box.git({"rev-parse", tracking_ref("origin")}).substr(0, 40),
              a.box.git({"ls-remote", "origin", "refs/notes/velmor"}).substr(0, 40));
    EXPECT_EQ(a.box.git({"rev-parse", "refs/notes/velmor"}), ours);

    std::string fetch_said;
    std::size_t merges = 0;
    const base::ScopedProcessRunner counting([&](base::ProcessRequest request) {
      std::vector<std::string>& argv = request.argv;
      if (holds(argv, {"notes", "merge"})) ++merges;
      if (!holds(argv, {"fetch"})) return base::spawn_process(request);
      // git names each ref it fetched, and one it had already.
      argv.insert(std::find(argv.begin(), argv.end(), "--end-of-options"), "-v");
      base::ProcessResult result = base::spawn_process(request);
      fetch_said += result.err;
      return result;
    });
    const FetchReport fetched =
        fetch_records(a.box.repo(), std::nullopt, ROOMY, [](const std::string&) {});
    EXPECT_FALSE(fetched.problem) << *fetched.problem;
    EXPECT_TRUE(fetched.merged);
    EXPECT_NE(fetch_said.find("[up to date]"), std::string::npos) << fetch_said;
    EXPECT_EQ(merges, c.merges_after);
    EXPECT_NE(a.note(theirs.commit), "");
    EXPECT_EQ(a.box.git({"for-each-ref", "refs/notes/velmor-merging"}), "");
  }
}

// Carrying has a share of the push's bound: however long it takes, the push keeps the rest.
TEST(RecordExchange, ACarryThatTakesItsShareLeavesThePushItsOwn) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  a.box.git({"push", "-q", "origin", "main"});
  noted(a, "a.txt");
  a.box.git({"push", "-q", "origin", "main"});
  constexpr std::chrono::seconds kBound{6};
  const base::ScopedProcessRunner slow([&](const base::ProcessRequest& request) {
    const auto& argv = request.argv;
    base::ProcessResult result = base::spawn_process(request);
    // The carry's first question (its refs) takes all the time it is given.
    if (std::find(argv.begin(), argv.end(), "for-each-ref") != argv.end() &&
        std::any_of(argv.begin(), argv.end(),
                    [](const std::string& arg) { return arg.find("%(upstream)") != arg.npos; })) {
      std::this_thread::sleep_for(request.timeout.value_or(kBound));
      result.timed_out = true;
    }
    return result;
  });
  const PushReport pushed = push_records(a.box.repo(), "origin", kBound);
  EXPECT_TRUE(pushed.pushed);
  EXPECT_FALSE(pushed.problem) << *pushed.problem;
}

// A clone that carried once (its marker past a squash whose originals it did not have) looks
// again at the target's commits without a note when originals it did not see appear: the pull
// request's head fetched, the next fetch carries to the squash, with whole ids.
TEST(RecordExchange, OriginalsFetchedAfterTheSquashAreCarriedToIt) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  a.box.git({"push", "-q", "origin", "main"});
  a.box.git({"checkout", "-q", "-b", "topic"});
  const Record x = noted(a, "x.txt");
  const Record y = noted(a, "y.bin");
  a.box.git({"push", "-q", "origin", "topic:refs/pull/1/head"});
  ASSERT_TRUE(push_records(a.box.repo(), "origin", ROOMY, {a.head()}).pushed);
  // The forge squashes the pull request into main, and its branch is gone.
  a.box.git({"checkout", "-q", "main"});
  a.box.git({"merge", "-q", "--squash", "topic"});
  a.box.git({"commit", "-q", "-m", "Squash (#1)"});
  const std::string squash = a.head();
  a.box.git({"push", "-q", "origin", "main"});

  RecordRepo lead;
  remote.clone_into(lead);
  FetchReport fetched = fetch_records(lead.box.repo(), std::nullopt, ROOMY);
  EXPECT_TRUE(fetched.merged);
  EXPECT_EQ(fetched.carried, 0U);
  EXPECT_EQ(lead.note(squash), "");
  lead.box.git({"fetch", "-q", "origin", "+refs/pull/1/head:refs/remotes/pull/1/head"});
  fetched = fetch_records(lead.box.repo(), std::nullopt, ROOMY);
  EXPECT_FALSE(fetched.carry_problem) << *fetched.carry_problem;
  EXPECT_EQ(fetched.carried, 1U);
  const commit_record::CommitRecords lines =
      commit_record::records_of(squash, commit_record::parse_note(lead.note(squash)));
  ASSERT_EQ(lines.carried.size(), 2U);
  for (const Record& line : lines.carried) {
    EXPECT_TRUE(line.commit == x.commit || line.commit == y.commit) << line.commit;
    ASSERT_FALSE(line.rewrites.empty());
    EXPECT_EQ(line.rewrites.back()["how"], "squash");
    EXPECT_EQ(line.rewrites.back()["index"], "full");
    EXPECT_EQ(line.rewrites.back()["commits"], 2);
  }
  const commit_verify::VerifyReport verified =
      commit_verify::verify(lead.box.repo(), {squash + "^!"});
  ASSERT_EQ(verified.commits.size(), 1U);
  EXPECT_EQ(verified.commits[0].failure, commit_verify::Failure::none) << verified.commits[0].why;
  EXPECT_EQ(verified.commits[0].squash_of, 2);
}

// Only `share: true`, or no `share` at all, lets the records go: a value that is no boolean, as
// a hand may write one, keeps them home as `share: false` does.
TEST(RecordExchange, OnlyShareTrueOrNoneLetsTheRecordsGo) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  const Record record = noted(a, "a.txt");
  a.box.git({"push", "-q", "origin", "main"});
  for (const char* value : {"false", "'false'", "\"no\"", "0", "no", "'true'", "1"}) {
    SCOPED_TRACE(value);
    a.box.write(".velmor/.platform/config.yaml", std::string("share: ") + value + "\n");
    EXPECT_FALSE(commit_record::shared(a.box.repo()));
    EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).nothing);
    EXPECT_EQ(remote.records_of(a, record.commit), 0u);
  }
  for (const char* config : {"share: true\n", "agents: []\n"}) {
    SCOPED_TRACE(config);
    a.box.write(".velmor/.platform/config.yaml", config);
    EXPECT_TRUE(commit_record::shared(a.box.repo()));
    EXPECT_FALSE(commit_record::share_not_boolean(a.box.repo()));
  }
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).pushed);
  EXPECT_EQ(remote.records_of(a, record.commit), 1u);
}

// Only `share: true`, or no `share` at all, lets the records go: a configuration that cannot be
// read keeps them home too, whatever it may say, and the hook's line says which file and why.
TEST(RecordExchange, AConfigurationThatCannotBeReadKeepsTheRecordsHome) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  const Record record = noted(a, "a.txt");
  a.box.git({"push", "-q", "origin", "main"});
  const fs::path config = a.box.repo() / ".velmor/.platform/config.yaml";
  for (const testing::records::UnreadableConfig& c : testing::records::unreadable_configs()) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0 && ::geteuid() == 0) continue;  // root reads it all the same
    a.box.write(".velmor/.platform/config.yaml", c.text);
    if (c.mode != 0) fs::permissions(config, static_cast<fs::perms>(c.mode));
    const std::string why = ".velmor/.platform/config.yaml is " + c.why;
    EXPECT_FALSE(commit_record::shared(a.box.repo()));
    EXPECT_EQ(commit_record::config_unreadable(a.box.repo()).value_or("").rfind(why, 0), 0u);
    EXPECT_FALSE(record_outbox::destination(a.box.repo()));
    const PushReport pushed = push_records(a.box.repo(), "origin", ROOMY);
    EXPECT_TRUE(pushed.nothing);
    ASSERT_TRUE(pushed.problem);
    EXPECT_EQ(pushed.problem->rfind(why, 0), 0u) << *pushed.problem;
    EXPECT_TRUE(pushed.problem->ends_with(", so they stay on this machine")) << *pushed.problem;
    EXPECT_EQ(remote.records_of(a, record.commit), 0u);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
  a.box.write(".velmor/.platform/config.yaml", "share: true\n");
  EXPECT_FALSE(commit_record::config_unreadable(a.box.repo()));
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).pushed);
  EXPECT_EQ(remote.records_of(a, record.commit), 1u);
}

// A teammate's note past what a note may hold (a line copied thousands of times onto one of
// ours, or before it): it is read only that far, our line stays where a reader finds it, our
// records still go, and the note is named. A note of theirs on a commit we hold no note of is
// not read at all.
TEST(RecordExchange, AnOversizedNoteIsReadWithinItsBoundAndOurRecordsStillGo) {
  for (const bool before_ours : {false, true}) {
    SCOPED_TRACE(before_ours ? "the copies before our line" : "the copies after our line");
    RecordRepo a;
    a.commit("base.txt");
    const Remote remote(a);
    const Record ours = pushed_with_its_record(a, remote);
    RecordRepo b;
    remote.clone_into(b);
    ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);
    const std::string copy = "{\"v\":1,\"data\":{\"commit\":\"" + ours.commit +
                             "\",\"verdict\":\"checked\",\"how\":\"commit\",\"pad\":\"" +
                             std::string(560, 'x') + "\"}}\n";
    std::string copies;
    while (copies.size() <= commit_record::NOTE_CAP) copies += copy;
    const std::string line = ours.to_line() + "\n";
    b.box.write("big", before_ours ? copies + line : line + copies);
    b.box.git({"notes", "--ref", "velmor", "add", "-f", "-F", "big", ours.commit});
    const std::string theirs_commit = b.commit("b.txt");
    b.box.write("big", copies);
    b.box.git({"notes", "--ref", "velmor", "add", "-F", "big", theirs_commit});
    b.box.git({"push", "-q", "origin", "main", "refs/notes/velmor"});
    const std::string unread =
        b.box.git({"notes", "--ref", "velmor", "list", theirs_commit}).substr(0, 40);

    noted(a, "c.txt");
    std::string read;  // what the push and the merge asked git to read
    const base::ScopedProcessRunner watching([&](const base::ProcessRequest& request) {
      if (std::find(request.argv.begin(), request.argv.end(), "--batch") != request.argv.end())
        read += request.stdin_data.value_or("");
      return base::spawn_process(request);
    });
    const PushReport pushed = push_records(a.box.repo(), "origin", ROOMY, {a.head()});
    EXPECT_TRUE(pushed.pushed) << pushed.problem.value_or("");
    EXPECT_EQ(pushed.notice, "its note of " + ours.commit.substr(0, 7) +
                                 " holds more than 1 MiB: only the first 1 MiB was merged");
    EXPECT_EQ(read.find(unread), std::string::npos);
    const std::string kept = a.note(ours.commit);
    EXPECT_EQ(kept.size(), line.size() + copy.size()) << kept.substr(0, 300);
    EXPECT_NE(kept.find(line), std::string::npos);
    EXPECT_EQ(remote.records_of(a, ours.commit), 2u);
  }
}

// `count` notes of commits this clone does not have, added to `repo`'s notes in one commit of
// git fast-import, as a team's long record history holds them; `first` numbers the first.
void add_notes(const RecordRepo& repo, int first, int count) {
  std::string stream =
      "commit refs/notes/velmor\ncommitter T <t@example.com> 1767225600 +0000\ndata 5\nmany\n"
      "from refs/notes/velmor^0\n";
  for (int i = first; i < first + count; ++i) {
    const std::string commit = base::sha256_hex(std::to_string(i)).substr(0, 40);
    const std::string line =
        R"({"v":1,"data":{"commit":")" + commit + R"(","verdict":"checked","how":"commit"}})";
    stream += "M 100644 inline " + commit + "\ndata " + std::to_string(line.size() + 1) + "\n" +
              line + "\n\n";
  }
  testing::RunOptions options;
  options.cwd = repo.box.repo();
  options.env = {{"HOME", repo.box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.stdin_data = stream;
  ASSERT_EQ(testing::run_program({"git", "fast-import", "--quiet"}, options).status, 0);
}

// The runs of git made while it stands: what each does (its first word after git's own options,
// then the rest).
struct GitRuns {
  std::vector<std::string> runs;
  base::ScopedProcessRunner counting{[this](const base::ProcessRequest& request) {
    std::string run;
    for (std::size_t i = 1; i < request.argv.size(); ++i) {
      if (request.argv[i] == "-c") {
        ++i;
      } else {
        run += request.argv[i] + " ";
      }
    }
    runs.push_back(run);
    return base::spawn_process(request);
  }};
  // The first words of each run, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string& run : runs) out.push_back(run.substr(0, run.find(' ')));
    return out;
  }
  // The runs holding each of `words`.
  std::size_t count(const std::vector<std::string>& words) const {
    return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [&](const auto& run) {
      return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return run.find(" " + word + " ") != std::string::npos || run.starts_with(word + " ");
      });
    }));
  }
};

// A remote holding many records this clone has never merged: the merge costs the same runs of
// git whatever their number and reads none of their notes. Where it runs out of time its line
// says the remote holds many records, what git merged is kept, and the next attempt goes on
// from there rather than merging again.
TEST(RecordExchange, ManyRecordsOnTheRemoteCostWhatChangedAndTheNextAttemptGoesOn) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  pushed_with_its_record(a, remote);
  RecordRepo b;
  remote.clone_into(b);
  ASSERT_TRUE(fetch_records(b.box.repo(), std::nullopt, ROOMY).merged);

  std::vector<std::vector<std::string>> runs;
  int first = 0;
  for (const int count : {20, 400}) {
    add_notes(b, first, count);
    first += count;
    b.box.git({"push", "-q", "origin", "refs/notes/velmor"});
    noted(a, "a" + std::to_string(count) + ".txt");
    GitRuns git;
    const FetchReport fetched = fetch_records(a.box.repo(), std::nullopt, ROOMY);
    EXPECT_TRUE(fetched.merged) << fetched.problem.value_or("");
    EXPECT_EQ(git.count({"cat-file", "--batch"}), 0u);
    runs.push_back(git.commands());
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(a.box.git({"notes", "--ref", "velmor", "list"}).size(), 423u * 82);

  // The check of the merge runs out of time once.
  add_notes(b, first, 1000);
  b.box.git({"push", "-q", "origin", "refs/notes/velmor"});
  const Record mine = noted(a, "late.txt");
  const std::string ours = a.box.git({"rev-parse", "refs/notes/velmor"});
  {
    const base::ScopedProcessRunner slow([](const base::ProcessRequest& request) {
      if (std::find(request.argv.begin(), request.argv.end(),
                    "--batch-check=%(objectname) %(objecttype) %(objectsize)") !=
          request.argv.end()) {
        base::ProcessResult cut;
        cut.started = true;
        cut.timed_out = true;
        return cut;
      }
      return base::spawn_process(request);
    });
    EXPECT_EQ(fetch_records(a.box.repo(), std::nullopt, ROOMY).problem,
              "merging origin's records into yours took more than 120 s: origin holds 1000 "
              "records new to this clone; what git merged is kept for the next attempt; run "
              "velmor sync to finish");
  }
  EXPECT_EQ(a.box.git({"rev-parse", "refs/notes/velmor"}), ours);
  GitRuns git;
  const FetchReport fetched = fetch_records(a.box.repo(), std::nullopt, ROOMY);
  EXPECT_TRUE(fetched.merged) << fetched.problem.value_or("");
  EXPECT_EQ(git.count({"notes", "merge"}), 0u);
  EXPECT_EQ(a.note(mine.commit), mine.to_line() + "\n");
  EXPECT_EQ(a.box.git({"notes", "--ref", "velmor", "list"}).size(), 1424u * 82);
  EXPECT_EQ(a.box.git({"for-each-ref", "refs/notes/velmor-merging"}), "");
}

// git copies a note through each rewrite, and by its default again onto lines a rewrite already
// copied there. Where velmor's ref is the only one git carries, git keeps lines that are the same
// once (set by set-up, and by the fetch for a clone set up before); where another ref is carried
// too, or a mode was chosen, git's note keeps them and the reading counts each line once.
TEST(RecordExchange, ARewriteKeepsLinesThatAreTheSameOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> config;  // set before
    bool set_up;                      // else set up before: the fetch keeps the mode
    bool once;                        // git's note holds each line once
  };
  const std::vector<Case> cases = {
      {"set up", {}, true, true},
      {"set up before", {"notes.rewriteRef", "refs/notes/velmor"}, false, true},
      {"another ref carried", {"notes.rewriteRef", "refs/notes/commits"}, true, false},
      {"a mode chosen", {"notes.rewriteMode", "concatenate"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    if (!c.config.empty()) repo.box.git({"config", "--add", c.config[0], c.config[1]});
    if (c.set_up) {
      EXPECT_FALSE(carry_on_rewrite(repo.box.repo()).problem);
    } else {
      const Remote remote(repo);
      EXPECT_TRUE(fetch_records(repo.box.repo(), "origin", ROOMY).absent);
    }
    // Each commit's own record written after it, as the post-commit hook writes it.
    repo.box.write(".git/hooks/post-commit",
                   "#!/bin/sh\nh=$(git rev-parse HEAD)\n"
                   "{ git notes --ref velmor show HEAD 2>/dev/null; printf "
                   "'{\"v\":1,\"data\":{\"commit\":\"%s\",\"verdict\":\"checked\",\"how\":"
                   "\"commit\"}}\\n' \"$h\"; } | git notes --ref velmor add -f -F - HEAD\n");
    fs::permissions(repo.box.repo() / ".git/hooks/post-commit", fs::perms::owner_all);
    repo.commit("a.txt");
    for (const char* message : {"reworded", "reworded again"}) {
      repo.box.git({"-c", "sequence.editor=sed -i s/^pick/edit/", "rebase", "-q", "-i", "HEAD~1"});
      repo.box.git({"commit", "-q", "--amend", "-m", message});
      repo.box.git({"rebase", "--continue"});
    }
    const std::string note = repo.note(repo.head());
    std::vector<std::string_view> lines = base::split_lines_basic(note);
    std::erase_if(lines, [](std::string_view line) { return base::strip(line).empty(); });
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()) == lines.end(), c.once) << note;
    EXPECT_EQ(commit_record::parse_note(note).records.size(), 3u) << note;
  }
  // Taken out again with velmor's ref where no ref is carried any more.
  RecordRepo repo;
  repo.commit("base.txt");
  ASSERT_TRUE(carry_on_rewrite(repo.box.repo()).added);
  EXPECT_EQ(repo.box.git({"config", "notes.rewriteMode"}), "cat_sort_uniq\n");
  EXPECT_TRUE(stop_carrying_on_rewrite(repo.box.repo()));
  EXPECT_EQ(repo.box.git({"config", "--list", "--local"}).find("notes.rewrite"), std::string::npos);
}

// A shallow clone on a detached HEAD fetches the records of the remote its branch came from.
TEST(RecordExchange, AShallowCloneOnADetachedHeadFetches) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  const Record record = pushed_with_its_record(a, remote);

  RecordRepo c;
  c.box.git({"remote", "add", "origin", "file://" + remote.url()});
  c.box.git({"fetch", "-q", "--depth", "1", "origin", "main"});
  c.box.git({"checkout", "-q", "--detach", "FETCH_HEAD"});
  const FetchReport fetched = fetch_records(c.box.repo(), std::nullopt, ROOMY);
  EXPECT_EQ(fetched.remote, "origin");
  EXPECT_TRUE(fetched.merged) << fetched.problem.value_or("");
  EXPECT_EQ(c.note(record.commit), record.to_line() + "\n");
}

// A bare repository beside `remote`'s, cloned from it: a contributor's fork.
struct Fork {
  TempDir dir;
  std::string url() const { return (dir.path() / "fork.git").string(); }
  Fork(const RecordRepo& any, const Remote& remote) {
    any.box.git({"clone", "-q", "--bare", remote.url(), url()});
  }
};

// A second remote (a contributor's fork) whose records hold a forged line for a teammate's
// unrecorded commit of main, and a branch that tracks it (`git switch -c pr-topic --track
// mal/topic`, as `gh pr checkout` leaves it): the fetch a sync or `log --fetch` makes asks the
// team's remote whatever branch is checked out, a push to the fork adds ours on top of its
// records and takes none of theirs, and no push to origin takes the forged line there.
TEST(RecordExchange, AnotherRemotesRecordsAreNeverMergedNorPushedOn) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  pushed_with_its_record(a, remote);
  const std::string unrecorded = a.commit("x.txt");
  a.box.git({"push", "-q", "origin", "main"});
  const Fork fork(a, remote);
  a.box.git({"remote", "add", "mal", fork.url()});
  a.box.git({"fetch", "-q", "mal"});

  // Where the fork holds no records, ours of the commits it holds go.
  EXPECT_TRUE(push_records(a.box.repo(), "mal", ROOMY).pushed);
  const Record second = noted(a, "b.txt");
  a.box.git({"push", "-q", "origin", "main"});
  a.box.git({"push", "-q", "mal", "main"});
  EXPECT_TRUE(push_records(a.box.repo(), "mal", ROOMY).pushed);

  RecordRepo contributor;
  contributor.box.git({"remote", "add", "mal", fork.url()});
  contributor.box.git({"fetch", "-q", "mal", "+refs/notes/velmor:refs/notes/velmor"});
  contributor.box.git({"fetch", "-q", "mal"});
  contributor.box.git({"checkout", "-q", "-B", "topic", "mal/main"});
  const Record forged = contributor.vouching(unrecorded);
  ASSERT_TRUE(commit_record::write_note(contributor.box.repo(), forged));
  const Record theirs = noted(contributor, "t.txt");
  contributor.box.git({"push", "-q", "mal", "topic", "refs/notes/velmor"});

  a.box.git({"fetch", "-q", "mal"});
  a.box.git({"switch", "-q", "-c", "pr-topic", "--track", "mal/topic"});
  const std::string ours = a.box.git({"rev-parse", "refs/notes/velmor"});
  // The fetch with no remote named (sync, log --fetch) asks origin.
  const FetchReport team = fetch_records(a.box.repo(), std::nullopt, ROOMY);
  EXPECT_EQ(team.remote, "origin");
  EXPECT_FALSE(team.problem) << *team.problem;
  // Fetched by name, the fork's records stay beside ours.
  const FetchReport fetched = fetch_records(a.box.repo(), "mal", ROOMY);
  EXPECT_FALSE(fetched.merged);
  EXPECT_FALSE(fetched.problem);
  EXPECT_EQ(a.box.git({"rev-parse", "refs/notes/velmor"}), ours);

  // Where the fork holds records of its own, ours go on top of them and theirs stay there.
  const Record mine = noted(a, "c.txt");
  const PushReport pushed = push_records(a.box.repo(), "mal", ROOMY, {a.head()});
  EXPECT_TRUE(pushed.pushed);
  EXPECT_FALSE(pushed.problem) << *pushed.problem;
  const std::string forks = testing::run_program({"git", "--git-dir", fork.url(), "notes", "--ref",
                                                  "refs/notes/velmor", "show", unrecorded})
                                .out;
  EXPECT_EQ(forks, forged.to_line() + "\n");
  EXPECT_EQ(testing::run_program({"git", "--git-dir", fork.url(), "notes", "--ref",
                                  "refs/notes/velmor", "show", mine.commit})
                .out,
            mine.to_line() + "\n");
  EXPECT_EQ(a.note(unrecorded), "");
  EXPECT_EQ(a.note(theirs.commit), "");
  EXPECT_EQ(a.note(second.commit), second.to_line() + "\n");

  // The sync that follows (fetch, carry, push) and a push of main to origin, even one with
  // nothing new, take nothing of the fork's there.
  fetch_records(a.box.repo(), std::nullopt, ROOMY);
  a.box.git({"switch", "-q", "main"});
  a.box.git({"merge", "-q", "pr-topic"});
  a.box.git({"push", "-q", "origin", "main"});
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY, {a.head()}).pushed);
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY, {a.head()}).nothing);
  EXPECT_EQ(a.note(unrecorded), "");
  EXPECT_EQ(remote.records_of(a, unrecorded), 0u);
  EXPECT_EQ(remote.records_of(a, theirs.commit), 0u);
  EXPECT_EQ(remote.records_of(a, mine.commit), 1u);
  const commit_verify::VerifyReport verified =
      commit_verify::verify(a.box.repo(), {unrecorded + "^!"});
  ASSERT_EQ(verified.commits.size(), 1u);
  EXPECT_FALSE(verified.ok());
}

// A record leaves the machine with its commit: a checked commit on a branch never pushed keeps
// its record (its message's first line among it) home through a sync and a push of main, and
// it goes with the push that takes the commit.
TEST(RecordExchange, ARecordOfACommitNotPushedStaysHomeUntilItsCommitGoes) {
  RecordRepo a;
  a.commit("base.txt");
  const Remote remote(a);
  pushed_with_its_record(a, remote);
  a.box.git({"switch", "-q", "-c", "topic"});
  const Record away = noted(a, "secret.txt");
  const std::string holding_away = a.box.git({"rev-parse", "refs/notes/velmor"}).substr(0, 40);
  a.box.git({"switch", "-q", "main"});
  const Record on_main = noted(a, "main.txt");

  // The sync: its fetch, then its push with no commit sent.
  fetch_records(a.box.repo(), std::nullopt, ROOMY);
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).nothing);
  EXPECT_EQ(remote.records_of(a, on_main.commit), 0u);
  // git push origin main: its hook is told main goes.
  const PushReport with_main = push_records(a.box.repo(), "origin", ROOMY, {a.head()});
  EXPECT_TRUE(with_main.pushed) << with_main.problem.value_or("");
  a.box.git({"push", "-q", "origin", "main"});
  EXPECT_EQ(remote.records_of(a, on_main.commit), 1u);
  EXPECT_EQ(remote.records_of(a, away.commit), 0u);
  fetch_records(a.box.repo(), std::nullopt, ROOMY);
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY).nothing);
  EXPECT_EQ(remote.records_of(a, away.commit), 0u);
  // Ours are ours still, and what went is part of their history.
  EXPECT_EQ(a.note(away.commit), away.to_line() + "\n");

  // The push that takes the commit takes its record.
  EXPECT_TRUE(push_records(a.box.repo(), "origin", ROOMY, {away.commit}).pushed);
  EXPECT_EQ(remote.records_of(a, away.commit), 1u);
  // The remote's notes never hold the history of ours, where the record was before its commit
  // went.
  const std::string history = testing::run_program({"git", "--git-dir", remote.url(), "log",
                                                    "--format=%H", "refs/notes/velmor"})
                                  .out;
  EXPECT_EQ(history.find(holding_away), std::string::npos) << history;
}

// The merge job's clone of a fork's pull request merged into main: the base at the merge
// (detached), another branch of the base that left main long ago, and the pull request's head
// and the fork's records fetched beside them. The fork's line for the pull request's own commit
// is read (copied as it is to it, or carried to the squash of it); its forged line for a commit
// main held before (made on the forge, no record) is not.
TEST(RecordExchange, AForksRecordsAreReadOnlyForItsPullRequestsOwnCommits) {
  for (const bool squash : {false, true}) {
    SCOPED_TRACE(squash ? "squash and merge" : "a merge commit");
    RecordRepo a;
    a.commit("base.txt");
    const Remote remote(a);
    a.box.git({"push", "-q", "origin", "main"});
    a.box.git({"checkout", "-q", "-b", "old"});
    a.commit("old.txt");
    a.box.git({"push", "-q", "origin", "old"});
    a.box.git({"checkout", "-q", "main"});
    const std::string held = a.commit("forge.txt");
    a.box.git({"push", "-q", "origin", "main"});
    const Fork fork(a, remote);

    RecordRepo contributor;
    contributor.box.git({"remote", "add", "fork", fork.url()});
    contributor.box.git({"fetch", "-q", "fork"});
    contributor.box.git({"checkout", "-q", "-B", "pr1", "fork/main"});
    const Record own = noted(contributor, "pr.txt");
    ASSERT_TRUE(commit_record::write_note(contributor.box.repo(), contributor.vouching(held)));
    contributor.box.git({"push", "-q", "fork", "pr1", "refs/notes/velmor"});

    a.box.git({"fetch", "-q", fork.url(), "pr1"});
    if (squash) {
      a.box.git({"merge", "-q", "--squash", "FETCH_HEAD"});
      a.box.git({"commit", "-q", "-m", "Pull request (#1)"});
    } else {
      a.box.git({"merge", "-q", "--no-ff", "-m", "Merge pull request #1", "FETCH_HEAD"});
    }
    const std::string merged = a.head();
    a.box.git({"push", "-q", "origin", "main"});

    RecordRepo job;
    job.box.git({"remote", "add", "origin", remote.url()});
    job.box.git({"fetch", "-q", "origin", "+refs/heads/*:refs/remotes/origin/*"});
    job.box.git({"checkout", "-q", "--detach", merged});
    job.box.git({"fetch", "-q", fork.url(), "+refs/heads/pr1:refs/remotes/pull/1/head",
                 "+refs/notes/velmor:refs/notes/remotes/pull/1/velmor"});
    const FetchReport fetched = fetch_records(job.box.repo(), std::nullopt, ROOMY);
    EXPECT_FALSE(fetched.carry_problem) << *fetched.carry_problem;
    EXPECT_EQ(job.note(held), "");
    if (squash) {
      EXPECT_EQ(fetched.carried, 1u);
      EXPECT_TRUE(fetched.copied.empty());
      EXPECT_NE(job.note(merged).find(R"("how":"rebase")"), std::string::npos);
    } else {
      EXPECT_EQ(fetched.carried, 0u);
      EXPECT_EQ(fetched.copied, (std::map<std::string, std::size_t>{{"pull/1", 1}}));
      EXPECT_EQ(job.note(own.commit), own.to_line() + "\n");
    }
  }
}

TEST(RecordExchange, TrackingRefsNameTheRemoteOrTheHashOfItsUrl) {
  EXPECT_EQ(tracking_ref("origin"), "refs/notes/remotes/origin/velmor");
  EXPECT_EQ(tracking_ref("team.fork_2"), "refs/notes/remotes/team.fork_2/velmor");
  for (const char* url : {"/srv/git/x.git", "../up", "https://host/x", "a..b", "x.lock"}) {
    EXPECT_EQ(tracking_ref(url),
              "refs/notes/remotes/url-" + base::sha256_hex(url).substr(0, 16) + "/velmor")
        << url;
  }
}

}  // namespace
}  // namespace velmor::services::record_exchange
