#pragma once
// git's own files read without starting git: where a work tree's repository lies, HEAD and the
// refs, the lines of a reflog, whether anything is staged where that is plain, and what a rebase
// in progress says of the commits it makes. Starting git
// costs more than the rest of a short command. Each answer is given only where the files leave
// git no other one; everywhere else the answer is "unsure" (or none), and the caller asks git.
// Nothing here writes or throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base::git_files {

struct GitDirs {
  std::filesystem::path own;     // the work tree's own: HEAD, the index, HEAD's reflog
  std::filesystem::path common;  // shared with the linked work trees: refs, objects, hooks
};

// The git folders of the work tree whose top is `work_tree`, found as git finds them there: a
// `.git` folder, or a `.git` file "gitdir: <folder>" (a linked work tree's, a submodule's), and
// then that folder's `commondir`. None when `.git` is missing or of another kind, a file on the
// way is unreadable or not as git writes it, or the common folder lacks `objects/` or `refs/`
// (git would then look elsewhere or stop). The environment is not consulted: see
// `locate_as_git`.
std::optional<GitDirs> locate(const std::filesystem::path& work_tree);

// What a caller is to read: the refs and reflogs alone, or the index and objects as well.
enum class Reads { refs, index };

// `locate`, unless a variable of the environment makes a git started here read other files of
// the kind `reads`: another repository or set of refs, or another index (commit hooks run with
// GIT_INDEX_FILE). GIT_DIR naming the work tree's own git folder, as in a linked work tree's
// hooks, leaves them where they are.
std::optional<GitDirs> locate_as_git(const std::filesystem::path& work_tree, Reads reads);

// What a ref is, as `git rev-parse --verify` would say.
struct RefValue {
  enum class Kind { unsure, absent, id };
  Kind kind = Kind::unsure;
  std::string id;  // lowercase hex, 40 digits (SHA-1) or 64 (SHA-256), when kind is id
};

// The ref `name` (a full name under refs/ that all work trees share): its loose file, else its
// line in `packed-refs`. Unsure for a symbolic ref, a name git would refuse or keeps per work
// tree, refs kept in a reftable, and any file git would refuse.
RefValue read_ref(const GitDirs& dirs, std::string_view name);

// HEAD of the work tree: a branch (which may not exist yet) or a detached commit.
struct Head {
  enum class Kind { unsure, branch, detached };
  Kind kind = Kind::unsure;
  std::string branch;  // "refs/heads/...", when on a branch
  std::string id;      // lowercase hex, when detached
};
Head read_head(const GitDirs& dirs);

// The commit HEAD names: detached, or its branch's; none when the branch is unborn or the files
// leave it unsure.
std::optional<std::string> head_commit(const GitDirs& dirs);

// The file of HEAD's reflog.
std::filesystem::path head_reflog(const GitDirs& dirs);

// True only when `git diff --cached`, run in `work_tree` (the top of a work tree), is sure to
// list nothing: HEAD's branch is unborn and the index holds no entries. False means "ask git".
bool nothing_staged(const std::filesystem::path& work_tree);

// ---- the texts of git's files, read as git reads them ------------------------------------------

// The folder a `.git` file names: "gitdir: <folder>", its line end dropped.
std::optional<std::string> gitfile_target(std::string_view text);

// The folder a `commondir` file names, its line end dropped.
std::optional<std::string> commondir_target(std::string_view text);

// A loose ref's or HEAD's text: an object id, or "ref: <name>" (a symbolic ref).
struct RefText {
  bool symbolic = false;
  std::string value;  // the id in lowercase hex, or the name a symbolic ref points to
};
std::optional<RefText> ref_text(std::string_view text);

// Whether git takes `name` for a ref under refs/ (`git check-ref-format`).
bool ref_name_ok(std::string_view name);

// The line of `packed` (the whole `packed-refs` file) that names `name`: id, absent when no line
// does, unsure when any line is not as git writes them.
RefValue packed_ref(std::string_view packed, std::string_view name);

// A line of a reflog, its line end dropped: "<old> <new> <who> <when> <zone>\t<message>".
struct ReflogLine {
  std::string_view old_id;
  std::string_view new_id;
  std::string_view message;  // empty when the line has none
};
// None for a line git itself skips as damaged.
std::optional<ReflogLine> reflog_line(std::string_view line);

// Whether the index file `index` (the whole file) holds nothing: a header of no entries followed by
// nothing but its checksum. Any extension, such as a split index's link to the file that holds
// its entries, is not nothing.
bool index_is_empty(std::string_view index);

// What an index file says of one path and of the whole tree, read as git reads it: versions 2 to
// 4, SHA-1 ids. None where the file is not as git writes it, or holds an extension git marks as
// required (its signature's first letter not 'A' to 'Z'): one such says its entries lie partly
// elsewhere (a split index's shared file, a sparse index's folders), and a git that does not know
// one refuses the index.
// `under` names places from the top (a file, or a folder without its final "/"): the entries at
// or below any of them are listed, in the index's order.
struct IndexFacts {
  bool holds = false;               // an entry of `path` (from the top of the work tree)
  std::optional<std::string> tree;  // the tree of the whole index, where its cache holds it
  std::vector<std::string> under;   // the entries at or below the places asked for
};
std::optional<IndexFacts> index_facts(std::string_view index, std::string_view path,
                                      std::span<const std::string_view> under = {});

// The commits `shallow` (the whole file: an id a line) names: those a shallow clone holds
// without their parents. None when a line is not an id.
std::optional<std::vector<std::string>> shallow_ids(std::string_view text);

// Where a branch began, as `branch: Created from <start>`, the first line of its reflog
// (`branch_log`, the whole file), names it. A branch made from HEAD began on the branch HEAD was
// on then: the one HEAD's reflog (`head_log`) says it moved from to `branch` (its short name)
// in the same moment, by the same hand, at the same commit. None where the lines do not say (a
// branch fetched or cloned, or its first line expired).
std::optional<std::string> branch_start(std::string_view branch_log, std::string_view head_log,
                                        std::string_view branch);

// ---- a rebase in progress ---------------------------------------------------------------------

// The step of a rebase's todo list that acts on a commit: a pick (`pick`, `reword`, `edit`), a
// fold into the commit before it (`fixup`, `squash`, after their options), or another step.
struct RebaseStep {
  enum class Kind { pick, fold, other };
  Kind kind = Kind::other;
  std::string commit;  // as the list names it (maybe abbreviated); empty for another step
};

// The last step of `done` (the whole file: the steps a rebase did, one a line, as the todo list
// holds them): its last line that is neither blank nor a comment. None when it holds no step.
std::optional<RebaseStep> last_rebase_step(std::string_view done);

// The commit `rewritten-list` (the whole file: "<old> <new>" a line) says `commit` was made of.
std::optional<std::string> rewritten_from(std::string_view list, std::string_view commit);

// The commits `rewritten-pending` names (the whole file: the commits picked and folded into the
// one the rebase is making, an id a line), in order.
std::vector<std::string> rewritten_pending(std::string_view text);

// The same, read from the rebase's state folder (`rebase-merge`, as git names it): none, or
// nothing, where the file is missing or not as git writes it.
std::optional<RebaseStep> read_last_rebase_step(const std::filesystem::path& state);
std::optional<std::string> read_rewritten_from(const std::filesystem::path& state,
                                               std::string_view commit);
std::vector<std::string> read_rewritten_pending(const std::filesystem::path& state);

// shallow_ids of the repository's `shallow` file: empty where there is none (the clone is not
// shallow). None where git would read another file (GIT_SHALLOW_FILE) or the file is
// unreadable or not as git writes it.
std::optional<std::vector<std::string>> read_shallow(const GitDirs& dirs);

// Where git looks for the hooks: the common folder's `hooks/`, where no configuration git reads
// mentions another (`core.hooksPath`) nor includes a file; none where unsure (either found, the
// configuration given in the environment, or a file unreadable).
std::optional<std::filesystem::path> hooks_dir(const GitDirs& dirs);

// When git wrote the object `id` while it is a file of its own (not yet packed): the file's
// modification time, in nanoseconds since the epoch. None where it is packed or git would look
// in another object folder (GIT_OBJECT_DIRECTORY).
std::optional<std::int64_t> loose_object_written_ns(const GitDirs& dirs, std::string_view id);

// branch_start of the branch `branch_ref` (refs/heads/...), read from its reflog and HEAD's.
struct BranchStart {
  enum class Kind { unsure, none, named };
  Kind kind = Kind::unsure;
  std::string from;  // as the reflog names it, when named
};
BranchStart read_branch_start(const GitDirs& dirs, std::string_view branch_ref);

// index_facts of the index a git started in `work_tree` (its top) would read now: the one
// GIT_INDEX_FILE names (commit hooks run with it), else the work tree's own.
std::optional<IndexFacts> read_index_facts(const std::filesystem::path& work_tree,
                                           std::string_view path,
                                           std::span<const std::string_view> under = {});

}  // namespace velmor::base::git_files
