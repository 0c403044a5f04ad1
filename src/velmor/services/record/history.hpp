#pragma once
// The history of a repository's changes: the commits `git log` picks, newest first, each with
// what its record says (the lines of its note in `refs/notes/velmor` that speak for it, else the
// local archive's record, else none; commit_record::read_commit), and on request the changes
// that ended without a commit. One `git log` runs, its output read as it
// comes: each entry is handed over before the next commit is read (behind a merge, once git
// has said which merges of its page are its own merges of their parents, asked for the page at
// once), and nothing of an entry is kept once it was handed over, so memory stays bounded
// whatever the length of the history.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace velmor::services::history {

using base::Json;
using display::json_shape::HistoryChange;
using display::json_shape::HistoryEntry;
using display::json_shape::HistoryTokens;
using display::json_shape::HistoryTotals;

// What to list. Revisions, paths, the time window and the author go to git as they are given;
// the agent and the change are matched here.
struct Query {
  std::vector<std::string> revisions{};  // none: the current branch
  std::vector<std::string> paths{};      // as after `--`, relative to `cwd`
  std::optional<std::int64_t> since{};   // Unix seconds: commits made at or after
  std::optional<std::int64_t> until{};   // Unix seconds: commits made at or before
  std::optional<std::string> author{};   // git's --author pattern
  std::optional<std::string> agent{};    // any spelling of an agent's name
  std::optional<std::string> change{};   // a change's slug
  std::optional<std::int64_t> limit{};   // at most this many entries
  bool abandoned = false;                // also the changes that ended without a commit
  std::filesystem::path cwd{};           // where git runs (empty: the working directory)
};

// git refused the listing (a range it does not know, a path outside the repository): its own
// message, without its "fatal: ".
class HistoryError : public base::Failure {
 public:
  using base::Failure::Failure;
};

struct Summary {
  HistoryTotals totals;
  // Note lines that were no record of this version (a newer velmor's, or damaged): read as
  // no record, for the caller to say once.
  std::size_t unreadable_notes = 0;
  bool no_commits = false;  // the current branch has no commit yet
};

// Gets each entry as it is read; returns false to stop the listing there.
using Visit = std::function<bool(const HistoryEntry&)>;

// Lists the history of the repository at `repo_root` as `query` asks. Throws HistoryError
// when git refuses the listing (or cannot run); a branch without commits lists nothing (or
// only the changes that ended without one) and says so in the summary.
Summary walk(const std::filesystem::path& repo_root, const Query& query, const Visit& visit);

// ---- the steps of a walk, for their tests ---------------------------------------------------

// The arguments of the one `git log` a walk runs.
std::vector<std::string> git_log_args(const Query& query);

// A commit as the walk's `git log` prints it.
struct CommitLine {
  std::string commit;
  std::string parent;  // its first parent; empty for a root commit
  std::string short_commit;
  std::int64_t time = 0;  // committer time, Unix seconds: git's order
  std::string date;       // author date, ISO 8601 with the author's offset
  std::string author;
  std::string subject;
  std::string merged;  // the second parent of a merge of two; else empty
};

// Splits the walk's `git log -z` output into commits and their notes, piece by piece. A commit
// is handed over once the next one begins (a note may hold a NUL of its own) or at finish(); a
// note past `NOTE_CAP` bytes is cut there.
inline constexpr std::size_t NOTE_CAP = std::size_t{1} << 20;
class LogReader {
 public:
  using OnCommit = std::function<void(CommitLine&&, std::string_view note)>;
  explicit LogReader(OnCommit on_commit) : on_commit_(std::move(on_commit)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void segment_done();
  void hand_over();

  OnCommit on_commit_;
  std::string segment_;
  std::optional<CommitLine> pending_;
  std::string pending_note_;
};

// The entry of a commit with what its note says of it (commit_record::read_commit): the
// judgement shown, the changes of every speaking line that agrees with it, the verdict of one
// that disagrees, and the records carried from other changes; a squash by the lines of each
// commit it holds ("checked" only when each was); none speaking: "no record", or "clean merge"
// for a merge `clean` says is git's own merge of its parents. `lines`: the records the note
// holds.
HistoryEntry commit_entry(CommitLine commit, const commit_record::Reading& reading,
                          std::size_t lines, bool clean = false);

// A change as a record's `changes` member holds it; nullopt without a slug.
std::optional<HistoryChange> change_of(const Json& change);

// Whether the entry passes the query's agent and change.
bool matches(const HistoryEntry& entry, const Query& query);

// Adds the entry to the totals (share_checked is set by finish_totals). With `agent`, of a
// commit of several makers only the changes that agent's commits ended.
void add_to_totals(HistoryTotals& totals, const HistoryEntry& entry,
                   const std::optional<std::string>& agent = std::nullopt);
void finish_totals(HistoryTotals& totals);

// The changes of the repository that ended without a commit (their ledger's last record that
// counts is an "abandoned" milestone), newest first.
std::vector<HistoryEntry> abandoned_changes(const std::filesystem::path& repo_root);

}  // namespace velmor::services::history
