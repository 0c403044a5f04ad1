#pragma once
// Shared by the files of the end of commits (the reflog read, the judging of one commit, the
// rewrites, the seal intents, the loop over them); not part of the attestation's interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"

namespace velmor::services::attestation::detail {

using base::Json;

inline std::string short_commit(std::string_view commit) {
  return std::string(commit.substr(0, 7));
}

// ---- the reflog: the commits made here ---------------------------------------------------------

struct Made {
  std::string replaced;  // the commit HEAD named before (an amend replaces it)
  std::string commit;
  std::string how;  // git's own words, kept as they are in the records
  Road road;
  Json before;  // the marker of the reflog line before this one; null when it was not read
};

// The reflog's lines after the one last judged (`marker`: the byte offset after it and the
// hash of the line), the newest `kCommitsAtOnce` at most; with no marker, or one that no longer
// holds (a reflog cut or rewritten), the newest line alone. `end` is set to the marker of the
// newest line.
std::vector<Made> made_since(const std::filesystem::path& repo_root,
                             const std::optional<Json>& marker, Json& end);

// Every commit the reflog's last lines say git made, judged or not, oldest first: as far back
// as made_since reads.
std::vector<Made> made_lately(const std::filesystem::path& repo_root);

// ---- the intent of a seal ----------------------------------------------------------------------

std::string intent_name(const std::string& commit);

Json pin_json(const change_seal::SealPin& pin);

// Tries the seal of every change the intent still has open; the intent is rewritten after each,
// and removed (its pins written into the archived attestation) once none is open. `resumed`: the
// intent was written by an earlier run, whose seal was left unfinished.
void finish_intent(const std::filesystem::path& repo_root, Json intent, EndReport& report,
                   bool resumed);

// Every seal still open, oldest intent first.
void finish_intents(const std::filesystem::path& repo_root, EndReport& report,
                    const std::vector<std::string>& names);

// ---- one commit ---------------------------------------------------------------------------------

// Throws repo::GitFailedError when git could not answer: no such revision is an answer.
std::optional<std::string> rev_parse(const std::filesystem::path& repo_root,
                                     const std::string& rev);

// The check's pass a commit took, kept until the commit is marked judged.
std::string passed_name(const std::string& commit);

struct Pending {
  std::string text;
  Json attestation;  // null when it is no YAML
  // When the file's content was last written, in whole seconds and in nanoseconds: its mtime.
  // Never its ctime, which a chmod, or a copy that keeps the file's times (`cp -a`, `rsync -a`),
  // moves without writing anything.
  std::int64_t written = 0;
  std::int64_t written_ns = 0;
  // It is the file in the repository root (not one written from a commit's message).
  bool in_root = true;
};

std::optional<Pending> read_pending(const std::filesystem::path& repo_root);

// The parent side of a commit's own diff: its first parent, or the empty tree.
std::string parent_of(const std::filesystem::path& repo_root, const std::string& commit);

// The commit's own diff (its first parent to it) as an attestation would state it, when the
// pending attestation states it; for an amend also what the amend added to the commit it
// replaces (what its check saw). nullopt when the attestation attests neither.
struct Attested {
  DiffPrint print;  // the form that matched
  bool own = true;  // of the commit's own diff
};
std::optional<Attested> attests(const std::filesystem::path& repo_root, const Pending& pending,
                                const Made& made);

// Writes the pending attestation into the archive as `<stem>.yaml` (with `block` as velmor's
// member when given) and removes it from the repository root. The archived copy carries the
// plain `agent_session_id: <id>` line by which a session finds its commits, and the change it
// belongs to (the first it names) as its `slug`.
std::string archive(const std::filesystem::path& repo_root, const Pending& pending,
                    const std::string& stem, const std::optional<Json>& block);

// What speaks for a commit before it is judged: a check that passed for its tree, the pending
// attestation.
struct Witness {
  std::optional<std::string> tree;  // none when git no longer has the commit
  std::optional<Json> passed;       // the record of a check that passed for its tree
  bool attested = false;            // the pending attestation attests it
  std::optional<Attested> match;    // how it does, when found by the commit's own diff
  std::int64_t committed = 0;       // its committer time; 0 when unknown
  std::string parents;              // its header's parent lines
};

// A commit's tree and committer time, from one run of git; nullopt when git no longer has it.
// Throws repo::GitFailedError when git could not answer.
struct CommitHead {
  std::string tree;
  std::string parents;  // the header's parent lines, as they stand
  std::int64_t committed = 0;
};
std::optional<CommitHead> commit_head(const std::filesystem::path& repo_root,
                                      const std::string& commit);

// The heads of many commits, read by one run of git (a batch judged pays for one reader, not
// one a commit); a commit git no longer has maps to nullopt. Throws repo::GitFailedError when
// git could not answer.
using CommitHeads = std::map<std::string, std::optional<CommitHead>, std::less<>>;
CommitHeads commit_heads(const std::filesystem::path& repo_root,
                         const std::vector<std::string>& commits);

// Judges one commit and adds what it found to the report; `newest`: the last commit git made,
// the one a post-commit hook runs for; `heads`: those of the commits judged together, read at
// once (a commit not among them is read alone). Throws repo::GitFailedError when git could not
// answer.
void judge(const std::filesystem::path& repo_root, const Made& made, const EndOptions& options,
           bool newest, const CommitHeads& heads, std::optional<Pending>& root_pending,
           EndReport& report);

// ---- the rewrites ------------------------------------------------------------------------------

// Where a change's sealed ledger ended at `replaced` and an amend or a rebase (`how`) made
// `commit` of it: the record moves to the new commit, and the archive of the commit that sealed
// it pins the ledger anew. The pins of the changes moved, by slug.
Json follow_rewrite(const std::filesystem::path& repo_root, const std::string& replaced,
                    const std::string& commit, Road how, Verdict check);

// Nothing speaks for it: unchecked, unless a rebase picked a commit judged here before, unchanged,
// or combined commits judged here before without a person's hand.
void judge_unchecked(const std::filesystem::path& repo_root, const Made& made, bool pending,
                     CommitVerdict& verdict);

// A rewrite that adds nothing to the commit it replaces (`git commit --amend -m`, a rebase's
// reword): the same parents and the same tree.
bool adds_nothing(const std::filesystem::path& repo_root, const Made& made,
                  const CommitHeads& heads, const Witness& witness);

}  // namespace velmor::services::attestation::detail
