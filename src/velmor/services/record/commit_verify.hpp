#pragma once
// `velmor verify`: whether every commit of a range carries a record that vouches for it, as CI
// asks before a merge. The lines of a commit's note that speak for it (commit_record::
// read_commit: those naming it, and those a rewrite carried there whose patch id is the
// commit's own) must agree, and each must hold: the verdict "checked" or "checked late", an
// attestation that states the hash of the commit's own diff (recomputed as `check` computes it:
// the commit's first parent to it, which is how a merge commit is judged too; a rebased commit
// by its patch id, which a rebase keeps), and each sealed ledger it pins still holding its whole
// chain and the pinned record, where that sealed ledger is on this machine. A commit whose note
// has no line that speaks is judged by the local archive's record, where there is one. A merge
// of two parents that no check passed or refused passes when its tree is git's own merge of its
// parents: it adds nothing of its own, and they answer for it (in the range or not). A squash
// a forge made passes when a carried line speaks for each commit it holds and each holds.
//
// What this proves: a record claims a check of exactly this commit's content, and the sealed
// ledger it pins was not changed since. Not who wrote the record: anyone who can push the notes
// ref can write one.
//
// The diffs of the whole range come from one run of `git log -p` and the notes of its commits
// from one run of git that looks each up, whatever the number of notes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"

namespace velmor::services::commit_verify {

using base::Json;

// Why a commit fails, as its line says it.
enum class Failure {
  none,
  no_record,
  unchecked,
  refused,
  diff_differs,
  pin_differs,
  no_parent,
  disagree,
};

struct CommitCheck {
  std::string commit;
  std::string subject;
  Failure failure = Failure::none;
  std::optional<std::string> verdict;  // of the record judged by
  std::string why;                     // the reason in words (empty when it passes)
  bool rebased = false;                // passed by the patch id a rebase kept
  bool clean_merge = false;            // passed as git's own merge of its parents, needing none
  std::optional<std::int64_t> squash_of;  // a squash: how many commits it holds
};

struct VerifyReport {
  std::string range;                 // as given, or what the default stood for
  // Why the range was chosen, where none was given: one line, said before the verdict.
  std::optional<std::string> chosen;
  std::vector<CommitCheck> commits;  // newest first, as git log lists them
  std::size_t failed = 0;
  // Said once: the notes ref is no notes tree, or notes hold lines this velmor cannot read.
  std::optional<std::string> notice;

  bool ok() const { return failed == 0; }
  Json to_json() const;
};

// A range git cannot read (an unknown revision, a shallow clone lacking it); the message is one
// line.
class RangeError : public base::Failure {
 public:
  explicit RangeError(const std::string& text) : base::Failure(text) {}
};

// Verifies the commits of `range` (git log's revisions and ranges). None: the commits the pull
// request's job will check. On a branch, those not on its base, the same before and after it is
// pushed: the branch the forge's client was told (branch.<name>.gh-merge-base), else where the
// branch started as its reflog says (a branch of the team's remote, or a local branch's upstream
// there), else its upstream where that is another branch of the team's remote, else the team's
// remote's default branch (its HEAD as this clone knows it, else its main or master); a start
// or upstream on another remote (a fork) gives that default branch too. With no base known,
// every commit of the branch. On a detached HEAD, that commit alone. Where what was chosen is
// HEAD alone and HEAD is a clean merge (a pull request's checkout), the commits it merged:
// HEAD^1..HEAD^2. Throws RangeError.
VerifyReport verify(const std::filesystem::path& repo_root, const std::vector<std::string>& range);

// The words of a failure ("no record", "unchecked", ...).
std::string_view failure_text(Failure failure);

}  // namespace velmor::services::commit_verify
