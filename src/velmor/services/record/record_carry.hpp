#pragma once
// The records follow the commits a forge makes of recorded ones. A forge that rebases a pull
// request's commits ("Rebase and merge", "Update with rebase") or squashes them ("Squash and
// merge") makes commits that no hook saw and that no note follows. Where the originals are known
// (the clone that made them, or a job the forge runs on a merge with the pull request's head
// fetched), each such commit without a note of its own gets the records of what it holds:
//   - a commit whose patch id is a recorded commit's (a rebase, a squash of one): that commit's
//     own lines, each with a newest rewrite {"from", "how": "rebase", "at", "patch_id"};
//   - a commit whose patch id is that of a branch's whole diff, from where it leaves the target
//     to its head (a squash of several): the own lines of each commit of the branch, each with a
//     newest rewrite {"from", "how": "squash", "at", "patch_id", "commits": how many the
//     squash holds, clean merges left out};
//   - a commit a merge brought to the target whose own lines only another remote's records hold
//     (a fork's pull request merged with a merge commit): those lines, as they are.
// The rewrite states the patch id of the commit it was carried to, taken over its diff with whole
// blob ids ("index": "full": a binary file's blob may share its first 7 digits with another, never
// its whole id), so the readers' rule holds: a carried line speaks where the commit's own patch id
// in that form is the one it states. `at` is when the forge made the commit (its committer time):
// two clones carrying alike write the same line.
//
// What is looked at, so that carrying costs what the new commits cost and not what the number of
// notes or originals does. The target: the remote's default branch (refs/remotes/<remote>/HEAD),
// else the current branch's upstream, else the current branch or commit. The originals: the
// commits of the other branches (local, fetched, a pull request's head fetched by the job) not on
// the target; their patch ids, and each branch's from where it leaves the target, are read in one
// run of git each for the branches the last carry did not see, and kept beside git's files
// (patch_id_store.hpp), so that a carry cut short leaves what it computed to the next. The last
// carry's marker (`velmor-carried`) names the patch ids it was written with: where they are lost,
// every branch is looked at again. The recorded commits on the target are originals too (a
// stacked pull request's base merged with a merge commit after the forge copied its commits in
// with the branch on top). The commits that may receive: the target's commits since the last
// carry, and since the branches it did not see left the target (a squash merged before its
// originals were fetched); without a last carry, since the other branches left it, and what its
// newest commit merged; and those of the upstreams of local branches not on the target (a branch
// the forge rebased); each without a note. Their notes are read, and an original's only where its
// patch id is a receiver's. A remote's
// records (refs/notes/remotes/<remote>/velmor, fetched beside ours: a fork's, or
// refs/notes/remotes/pull/<n>/velmor, a fork's pull request's) are its word only for the pull
// request's own commits: those its branches (refs/remotes/<remote>/...) hold that no branch of the
// base repository held before. The base held what the target held before its newest commit (a
// merge's first parent; any other commit the base made itself) and what the other branches of the
// remote it stands for hold; a fork cannot vouch for the base's own history.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmor::services::record_carry {

struct CarryReport {
  std::size_t commits = 0;  // the commits given records now, carried
  // The commits given another remote's records as they are (a fork's pull request merged with
  // a merge commit), by remote.
  std::map<std::string, std::size_t> copied;
  std::optional<std::string> problem;  // why carrying stopped short, one line
};

struct CarryOptions {
  // The remote whose default branch the forge merges into (a name; a URL has no branches here).
  std::optional<std::string> remote;
  std::chrono::milliseconds bound = std::chrono::seconds(15);
  // The bound of the whole step the carry is part of, as its line names it (none: `bound`).
  std::optional<std::chrono::milliseconds> whole_bound = std::nullopt;
  // Nothing unless the target moved since the last carry: a push with nothing new costs a file
  // read or two (git's pre-push hook).
  bool only_when_moved = false;
};

// Carries the records as above into refs/notes/velmor. Never throws.
CarryReport carry(const std::filesystem::path& repo_root, const CarryOptions& options = {});

}  // namespace velmor::services::record_carry
