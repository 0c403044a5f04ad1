#pragma once
// The record of a commit: what velmor found when it judged the commit, kept as a git note in
// `refs/notes/velmor` so that it travels with the commit (pushed and fetched with the branch,
// read by `log`, `verify`, the MCP server and the platform upload). It is built once, here, and
// read back here; nothing else writes or parses a note.
//
// A note holds one line per record: `{"v":1,"data":{...}}`. Two clones may each have judged the
// same commit; merging their notes keeps both lines, and a reader gets both records. A line of
// another version, or one that is no JSON, is skipped (said once by the caller).
//
// A line carries no name of its writer: it is one judgement of its commit, named by its `commit`
// and `judged_at`. A clone writes its record of a commit again only to finish that judgement (its
// seal finished, its cost complete, a note that waited for git), keeping its `judged_at`; so a
// clone's own earlier line is the one of that judgement, and a line of any other time is another
// writer's (a teammate's, a clone's that judged it too), which a write keeps. Two lines of one
// judgement that differ only in a change's telemetry, complete in one and not in the other, are
// one record, the complete one: readers read the other as that one, and the writer leaves the
// other out of every note it writes (a merge of a remote's notes too).
//
// What a record holds, and nothing else (it leaves the machine): the commit, the verdict and how
// the commit was made; the attestation's own fields as they were checked; the change it ended
// (slug, ledger pin, milestones, review rounds, test runs, bypassed controls, start and end
// times); agent, model and session ids; and the change's token counts and cost. Never a message,
// a prompt, a command's text or a file's content.
//
// data members, in this order (absent ones are left out, never written as null unless said):
//   "commit"      the commit's full id
//   "verdict"     "checked" | "checked late" | "refused" | "unchecked"
//   "how"         "commit" | "merge" | "revert" | "cherry-pick" | "amend" | "rebase" | "am"
//   "late"        true when it was judged after it was made (git ran no pre-commit check for it)
//   "reason"      why it was refused, or why no check passed (refused / unchecked only)
//   "judged_at"   UTC "%Y-%m-%dT%H:%M:%SZ"
//   "attestation" the attestation as checked, its known members only, at every depth:
//                 staged_diff_hash (or its older name diff_hash), agent, agent_id,
//                 agent_provider, agent_model, agent_session_id, timestamp, summary, task_type
//                 (single values); provenance {type, velmor_change_specs [slugs]}; rules
//                 {checked}; changes {<each of the eight primitives>: {changed, summary}}; of
//                 `process`, which a writer may fill with its own words, only its counts (tier,
//                 slug, review_rounds, ledger {records, head, chain_verified}): its lists carry
//                 command texts and paths. Absent when the commit had none
//   "patch_id"    the patch id of the commit's own diff when it was judged (repo::DiffDigest):
//                 a rebase that moves the commit to another base keeps it
//   "diff_hash"   the hash of the commit's own diff, where the attested one is of another diff
//                 (an amend's check saw only what the amend added)
//   "changes"     the changes the commit ended, each:
//                   "slug", "outcome" ("sealed" | "abandoned"),
//                   "ledger" {"head", "records", "folder"}, "required" [kinds], "credited" [kinds],
//                   "review_rounds", "test_runs", "bypassed" [{"commit", "how"}],
//                   "started_at" (its loop start), "ended_at", "reason" (abandoned only),
//                   "telemetry" (below; absent when not computed)
//   "bypassed_in" the slugs of the changes in flight that recorded this commit as
//                 "bypassed-control" (unchecked / refused only)
//   "agent"       {"agent", "model", "session_ids" [..]}, and "makers" [..] where the commit
//                 combines others made by more than one maker (a fixup, a squash): each of them
//   "rewrites"    [{"from": the commit it replaced, "how": "amend" | "rebase" | "squash",
//                   "at": UTC}], the newest last: an amend or rebase carried the note here; a
//                 rebase's fixup or squash names each commit it combines, the one the others
//                 went into first. Where velmor carried the line to a commit a forge made of
//                 `from` (see record_carry), that entry also states "patch_id", the patch id of
//                 the commit it was carried to, and after a squash "commits", how many commits
//                 the squash holds: the line speaks for a commit with that patch id. With
//                 "index": "full" that patch id is of the diff with whole blob ids (git diff
//                 --full-index, a/ and b/ sides), and only that form of the commit's diff
//                 speaks for it; a line without "index" is read in any form a clone's git
//                 prints, as it was written
//   "reworded_by" "human": a person reworded an agent's commit (a rewrite that added nothing
//                 to the commit it replaced, or a later pick of such a reword); "agent" is then
//                 that of the commit reworded, whose work it is
//
// A change's telemetry (computed at its seal or abandon; once more where a call of its window was
// still being answered then, whose tokens its agent writes later: `complete` false until then):
//   {"sessions": [{"agent", "session_id"}], "from": UTC, "to": UTC (to the millisecond: its
//    loop start, its commit's own time or its abandon),
//    "tokens": {"input", "output", "cache_write", "cache_read"} | null (unknown: a session with
//              no log that can be read; never zero for unknown),
//    "cost_usd": number | null ("cost unknown": a model the price table lacks),
//    "models": [{"model", "input", "output", "cache_write", "cache_read",
//                "cost_usd": number | null, "price_date": "YYYY-MM-DD" | null}],
//    "complete": bool,
//    "skipped_lines": n (present when lines of a session's log could not be read: the tokens
//                     and cost are those of the lines read)}

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/record/record_git.hpp"

namespace velmor::services::commit_record {

using base::Json;

inline constexpr std::int64_t RECORD_VERSION = 1;
inline constexpr std::string_view NOTES_REF = "refs/notes/velmor";
// A note is a few lines: what lies past this in one is read by no one (a teammate's note of
// any size is read only this far).
inline constexpr std::size_t NOTE_CAP = 1024 * 1024;

// The verdicts and roads a record carries are those the judging of a commit finds.
using attestation::parse_road;
using attestation::parse_verdict;
using attestation::Road;
using attestation::road_of_git_words;
using attestation::road_text;
using attestation::Verdict;
using attestation::verdict_text;

// One record, as the note's `data` member holds it. Members other than `commit`, `verdict` and
// `how` are kept as JSON: they are carried and shown, not judged, by the readers.
struct Record {
  std::string commit;
  Verdict verdict = Verdict::unchecked;
  Road how = Road::commit;
  bool late = false;
  std::optional<std::string> reason;
  std::string judged_at;
  std::optional<Json> attestation;
  std::optional<std::string> patch_id;
  std::optional<std::string> diff_hash;
  Json changes = Json::array();
  std::vector<std::string> bypassed_in;
  std::optional<Json> agent;
  Json rewrites = Json::array();
  std::optional<std::string> reworded_by;

  // The note's line, without the line break: {"v":1,"data":{...}}.
  std::string to_line() const;
};

// The records of a note's text, one per line of version 1, a line that stands there more than
// once read once, a line another supersedes read as that one; lines of another version or that
// are no record are counted in `skipped`.
struct NoteRead {
  std::vector<Record> records;
  std::size_t skipped = 0;
};
NoteRead parse_note(std::string_view text);

// Whether two lines are one judgement of a commit (the same `commit` and `judged_at`): one
// writer's.
bool same_judgement(const Record& a, const Record& b);

// Whether `later` is `early` with a change's telemetry complete that is not in `early`, and the
// same in all else: one record, `early` written before the change's cost was known.
bool supersedes(const Record& later, const Record& early);

// Of the lines of one note, those another of them supersedes.
std::vector<bool> superseded(const std::vector<const Record*>& records);

// A record from a note line's `data` member; nullopt when it lacks the commit, or its verdict or
// road is none of the above.
std::optional<Record> from_data(const Json& data);

// The attestation's members a record keeps (above), in the attestation's order; everything else
// a writer put into the file, at any depth, stays home.
Json known_attestation_fields(const Json& attestation);

// The record the local archive of attestations gives for a commit (`<commit>.yaml` and what the
// end of the commit wrote into it), for a commit judged before notes were written or whose note
// is missing; nullopt when the archive has none or it cannot be read.
std::optional<Record> from_archive(const std::filesystem::path& repo_root, std::string_view commit);

// A person's reword of `commit` stays the work of whoever made that commit, as its record here
// says (the archive's, else its note's own line): where that is an agent, `record` takes its
// `agent` and says a person reworded it (`reworded_by`).
void keep_reworded(const std::filesystem::path& repo_root, const std::string& commit,
                   Record& record);

// Who made the commit a record is of: each maker the record's agent names where the commit
// combines others (`makers`), else its agent, else its attestation's; each once.
std::vector<std::string> makers(const Record& record);

// A fixup or squash names every maker of the commits it combines (`combined`, the one the others
// went into first), as this clone's records of them say (the archive's, else the note's own
// line): where that is more than one, `record`'s agent lists them (`makers`), in that order.
void name_makers(const std::filesystem::path& repo_root, const std::vector<std::string>& combined,
                 Record& record);

// ---- the notes ----------------------------------------------------------------------------------

// The records a note holds for the commit it is attached to: the commit's own (their `commit` is
// that commit) and those a rewrite carried to it (git copies the note of a commit an amend or a
// rebase replaced: their `commit` names the replaced one).
struct CommitRecords {
  std::vector<Record> own;
  std::vector<Record> carried;
  std::size_t skipped = 0;  // lines that are no record of a version this velmor reads
  bool empty() const { return own.empty() && carried.empty(); }
};
CommitRecords records_of(std::string_view commit, NoteRead read);

// The patch id a carried line speaks for: the one its newest rewrite states (velmor carried it
// to a commit a forge made), else the line's own; none when it states none.
const std::string* stated_patch_id(const Record& record);

// The "index" of a carried line whose patch id is of the diff with whole blob ids.
inline constexpr std::string_view FULL_INDEX = "full";
// Whether the patch id a line states is of that form (its newest rewrite says so).
bool states_full_index(const Record& record);

// How many commits the squash holds that a line was carried to, where its newest rewrite is a
// squash; nullopt for any other line.
std::optional<std::int64_t> squash_size(const Record& record);

// What the lines of a commit's note say of it. A line speaks for the commit when it names that
// commit, or when a rewrite (an amend, a rebase) carried it there and the commit's own diff has
// the patch id the line states: the same change, moved or reworded. Any other carried line is of
// another change and speaks only for the commit it names. Speaking lines that disagree (a check
// that passed beside unchecked or refused) vouch for nothing.
//
// Lines a squash carried speak for the squash each for its own part: the commits they name are
// those the squash holds, and it is checked only when each of them was. They count where no
// other line speaks; beside one that does, they are shown as carried.
struct Reading {
  std::vector<const Record*> speaking;  // those of `own` first, then the carried ones that speak
  std::vector<const Record*> carried;   // carried, speaking not
  struct Squash {
    std::int64_t commits = 0;  // those it holds: as its lines state, at least those they name
    std::int64_t checked = 0;  // of those, the ones whose every line passed a check
    std::vector<const Record*> lines;
    const Record* failing = nullptr;  // the first line whose check did not pass
  };
  std::optional<Squash> squash;  // where the commit is a squash its lines speak for
  // The judgement shown for the commit: this clone's own (its archive's verdict) where it has
  // one, else, where the lines disagree, one whose check did not pass; among those, a line that
  // names the commit before a carried one, and the one judged last.
  const Record* shown = nullptr;
  const Record* disagreeing = nullptr;  // a speaking line of the other side than `shown`
};
// `own_patch_id` says whether the commit's own diff has a patch id, in the form with whole ids
// alone where `full_index` (states_full_index), else in any form; it is asked only of the patch
// ids carried lines state. `archived`: this clone's record of the commit from its
// archive, when it has one; it is shown when no speaking line gives its verdict. The pointers
// are into `records` and `archived`.
Reading read_commit(
    const CommitRecords& records,
    const std::function<bool(const std::string& patch_id, bool full_index)>& own_patch_id,
    const Record* archived = nullptr);

// Whether the verdict says a check passed (before the commit or after it).
bool passed(Verdict verdict);

// Of `merges` (commits of two parents), those whose tree is git's own merge of their parents:
// merges that add nothing of their own, their parents answering for them. git merges the parents
// again and finds no difference from the commit (`git log --remerge-diff`, as `git merge-tree
// --write-tree` merges them), for all of them in one run; where git cannot tell (an older git),
// none.
std::set<std::string> clean_merges(const std::filesystem::path& repo_root,
                                   const std::vector<std::string>& merges);

// The note of `commit` as it stands; an empty read when it has none or git cannot tell.
NoteRead read_note(const std::filesystem::path& repo_root, std::string_view commit);

// The notes of many commits, looked up by one run of git: the time it takes grows with the
// number of commits asked for, not with the number of notes. A commit without a note is absent.
// `problem`, when the notes ref is there but is no notes tree (or git could not read it):
// nothing is read, and the caller says it once.
struct NotesRead {
  std::map<std::string, NoteRead> notes;
  std::optional<std::string> problem;
};
NotesRead read_notes(const std::filesystem::path& repo_root,
                     const std::vector<std::string>& commits);

// ---- writing: every note of refs/notes/velmor is written here, and so is the ref moved ------
//
// Whatever writes it keeps a note's lines each once, leaves out a line its complete form
// supersedes, and replaces no one's line but the writer's own. No write moves the ref blind: each
// makes its notes commit aside on the tip it read and swaps the ref to it only where it still
// stands there (`git update-ref <new> <old>`), made again on the new tip where another writer
// (velmor or not) moved it meanwhile. The notes lock lets velmor's writers take turns; it is
// waited for a while only, and the swap is what keeps each writer's notes.

// Writes the record as the note of its commit: its line takes the place of this clone's own
// earlier line of it (the same judgement: written before its seal or its cost finished), while
// every other line stays (a teammate's, carried lines, lines of another version). Never throws,
// and never fails a commit: what fails (a disk full, git failing) is said in the hooks log and
// the record is kept, with why, to be written at the next end of commits
// (`commits/note-<sha>`), as is one whose swap another writer kept missing within the write's
// bound. False when the note was not written now.
bool write_note(const std::filesystem::path& repo_root, const Record& record);

// The records of distinct commits written as write_note writes each, by one commit of the notes
// ref where there are more than one (its old tip read with their notes; made again on the new tip
// where the ref moved meanwhile): where git still refuses, each is written on its own. How many
// notes the ref holds now of those written.
std::size_t write_notes(const std::filesystem::path& repo_root, const std::vector<Record>& records);

// Gives `commit`, which has no note, the lines of `records` as its note, within `git`'s time: a
// note another writer gave it meanwhile stays as it is (git refuses, and the result says so).
repo::GitResult give_note(const record_git::TimedGit& git, const std::string& commit,
                          const std::vector<Record>& records);

// git's merge of the notes commit `ours` into the notes ref `ref` (a merge put together beside
// refs/notes/velmor), a note both sides changed joined line by line (each once).
repo::GitResult merge_notes(const record_git::TimedGit& git, const std::string& ref,
                            const std::string& ours);

// Writes the note of `commit` in the notes ref `ref` (a merge as merge_notes makes it) as the
// join of `merged`, the note the merge holds ("" for none), and `ours`, the note refs/notes/velmor
// held before it: the lines of both, each once, a line its complete form supersedes left out.
// Nothing is written where that is what `merged` holds, unless `always`.
repo::GitResult join_note(const record_git::TimedGit& git, const std::string& ref,
                          const std::string& commit, std::string_view merged, std::string_view ours,
                          bool always);

// The note that holds the lines of `theirs` and `ours`, each once, a line its complete form
// supersedes left out: as join_note writes it, for a notes commit put together aside.
std::string joined_note(std::string_view theirs, std::string_view ours);

// Moves refs/notes/velmor to the notes commit `to`, where it is at `from` (empty: where there is
// none yet). Where another writer moved it on from `from` meanwhile, what that writer added is
// merged into `to` aside (as merge_notes merges) and the ref swapped to that merge, a few times at
// most; a ref set back to where `from` is not is left as it is, and the move fails.
repo::GitResult move_notes(const std::filesystem::path& repo_root, const std::string& to,
                           const std::string& from);

// The records git did not take as notes yet, and why: git's lock of the notes ref left in the
// way (named, as it is while it stays, waiting records or not), else the last reason git gave.
struct WaitingNotes {
  std::size_t count = 0;
  std::optional<std::string> why;
  std::optional<std::filesystem::path> lock;
};
WaitingNotes waiting_notes(const std::filesystem::path& repo_root);

// Lets the writers of `refs/notes/velmor` of a repository (the note of a judged commit, a merge of
// fetched notes) take turns: held for the life of the object, waited for at most `wait`; `held()`
// false when another writer kept it, and the write then goes ahead all the same (every write is a
// swap: see above).
class NotesLock {
 public:
  explicit NotesLock(const std::filesystem::path& repo_root,
                     std::chrono::milliseconds wait = std::chrono::seconds(2));
  ~NotesLock();
  NotesLock(const NotesLock&) = delete;
  NotesLock& operator=(const NotesLock&) = delete;
  bool held() const;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// git's identity for the commits of the notes ref where the user has none (a CI runner): git
// refuses to write a note without one.
inline constexpr std::string_view NOTES_COMMITTER_NAME = "velmor";
inline constexpr std::string_view NOTES_COMMITTER_EMAIL = "velmor@localhost";

// ---- what leaves the machine
// ----------------------------------------------------------------------

// Whether records leave this machine (pushed with the commits, sent to the platform): when the
// project configuration says nothing of `share`, or `share: true`. `share: false`, a value that
// is no boolean (`share: 'false'`, `share: 0`), and a configuration that cannot be read keep
// them home.
bool shared(const std::filesystem::path& repo_root);

// Why the project configuration cannot be read ("<file> is not valid YAML"), when it cannot:
// then nothing leaves, whatever it may say of `share`.
std::optional<std::string> config_unreadable(const std::filesystem::path& repo_root);

// The `share` value of the project configuration, as JSON, when it is there and no boolean.
std::optional<std::string> share_not_boolean(const std::filesystem::path& repo_root);

// ---- the record of a judged commit
// ---------------------------------------------------------------

// The record of a commit as the end of commits judged it: the verdict, the archived attestation
// it was checked with, and the sealed ledgers of the changes it ended (their milestones, review
// rounds, test runs, bypassed controls, times and telemetry).
Record build_record(const std::filesystem::path& repo_root,
                    const attestation::CommitVerdict& verdict);

// Writes the notes of the commits judged (of those whose seal finished now, and of those an end
// of commits cut short judged without writing theirs) and, where records go to the platform,
// queues each for it; how many notes were written.
std::size_t record_judged(const std::filesystem::path& repo_root,
                          const attestation::EndReport& report);

// The changes whose cost waited for a call still being answered when they ended, costed again
// (change_seal::finish_costs): this clone's record of the commit each is sealed at carries the
// change's whole telemetry now, in its note and, where it still waits, in the outbox; the rest of
// the record stays as it was judged. How many notes were written. Never throws.
std::size_t finish_costs(const std::filesystem::path& repo_root);

// The end of commits with their records: the notes still waiting for git, then
// attestation::end_commits, the records written before it marks the commits judged. What every
// command that ends commits calls.
struct Ended {
  attestation::EndReport end;
  std::size_t notes = 0;  // notes written now, those that waited for git included
};
Ended end_commits(const std::filesystem::path& repo_root,
                  const attestation::EndOptions& options = {});

// The records of this clone's archive of attestations (`<sha>.yaml`) whose commit's note lacks
// this clone's line, written now (the note of a commit git no longer has is not asked for). Only
// the archive's entries written since the last time every one was found noted are looked at
// (`commits/archive-noted`; when it is lost, all of them are looked at again). How many notes
// were written. Never throws.
std::size_t write_missing(const std::filesystem::path& repo_root);

}  // namespace velmor::services::commit_record
