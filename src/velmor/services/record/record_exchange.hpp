#pragma once
// The records travel with the commits: `refs/notes/velmor` pushed to the remote a push goes to
// (git's pre-push hook), fetched from a remote into a notes ref of its own
// (`refs/notes/remotes/<remote>/velmor`) and merged into ours (`velmor sync`, `velmor log
// --fetch`): the records of other commits are added, and where both sides hold different records
// of one commit, both lines stay. And set-up's part: git carries a commit's note to the commit an
// amend or a rebase makes of it (`notes.rewriteRef`).
//
// Every exchange is bounded in time as a whole (a remote that hangs is cut off), never prompts
// for credentials, and reports what it could not do in one line instead of failing.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::services::record_exchange {

// How long a push from git's pre-push hook may take, fetch and retry included.
inline constexpr std::chrono::seconds PUSH_BOUND{5};
// How long a fetch asked for by hand may take.
inline constexpr std::chrono::seconds FETCH_BOUND{15};
// Where the fetch and merge of a `sync` by hand go on past their bound (a remote holding many
// records new to this clone), the time after which they are cut all the same: a remote that
// never answers.
inline constexpr std::chrono::minutes BY_HAND_LIMIT{30};

// A remote's name or URL as a line shows it: a URL without its password or query values.
std::string shown_remote(std::string_view remote);

// The notes ref a remote's records are fetched into. A remote given as a URL (git push <url>),
// or under a name that cannot be part of a ref, gets one named after the URL's hash.
std::string tracking_ref(std::string_view remote);

struct FetchReport {
  std::string remote;   // fetched from (as given: shown_remote for a line); empty when the
                        // repository has no remote to ask
  bool absent = false;  // the remote holds no records yet
  bool merged = false;  // records came in: refs/notes/velmor changed
  std::optional<std::string> problem;  // why nothing came in, one line
  std::size_t carried = 0;             // commits a forge made given records (record_carry)
  // Commits given another remote's records as they are (record_carry), by that remote.
  std::map<std::string, std::size_t> copied;
  std::optional<std::string> carry_problem;
  std::optional<std::string> notice;  // what the merge says though it went through, one line
};

// Fetches the records of `remote` (none: the team's, repo::team_remote, whatever branch is checked
// out) and merges them into refs/notes/velmor, every line of both sides kept:
// a line of ours that the remote's notes dropped (a teammate's `git notes remove` or `notes add
// -f`) stays here and goes back with our next push. Only a record's early line that meets its
// complete form in a note the merge changed goes (commit_record::supersedes). The merge is put
// together beside ours and takes its place at once, so one cut short by the bound changes nothing
// here; what git merged before the bound stays aside for the next attempt. Its cost grows with what
// the two sides changed since they last met, not with the number of notes. A note of the remote's
// is read only where ours holds a note of that commit too, and then within commit_record::NOTE_CAP:
// one past it is merged within it (lines that are the same kept once) and named in `notice`. Then
// the records are carried to the commits a forge made of recorded ones (record_carry), within a
// bound of its own. Another remote named here (a fork, a second remote) is fetched and never
// merged, whatever branch tracks it: record_carry reads its records for its pull requests' own
// commits alone.
//
// With `past_bound` (a `sync` by hand) the bound cuts neither the fetch nor the merge: where they
// are still at it when it passes, `past_bound` is given one line saying so (from another thread),
// and they go on to their end, BY_HAND_LIMIT at most; the carry keeps its share. Without it (a
// hook, `log --fetch`) they are cut at the bound, keep what git finished (the fetched ref, the
// merge aside), and the problem says to run velmor sync to finish.
using PastBoundSay = std::function<void(const std::string&)>;
FetchReport fetch_records(const std::filesystem::path& repo_root, std::optional<std::string> remote,
                          std::chrono::milliseconds bound = FETCH_BOUND,
                          const PastBoundSay& past_bound = {});

struct PushReport {
  bool pushed = false;   // the remote holds our records now
  bool nothing = false;  // nothing to push: no records, the remote has them, or they stay home
  std::optional<std::string> problem;  // why not: the one line the hook prints
  std::optional<std::string> notice;   // what the merge before it said though it went through
};

// Sends `remote` (a remote's name or a URL, as git's pre-push hook is given it) the records of
// ours of the commits it holds (its branches as this clone last saw them) or gets with this push
// (`sending`: the commits the push sends, as git's pre-push hook is told them), and no others:
// the rest go with the push that takes their commit. They go as a notes commit put together
// aside, the remote's records (as last fetched) with ours on top, pushed as a fast-forward of
// its `refs/notes/velmor`; where another clone pushed first, theirs are fetched beside ours and
// ours go on top of them once more, the bound covering all of it. Only the team's records
// (repo::team_remote) are then merged into ours; another remote's (a fork, a second remote) are
// never taken. Nothing is asked of git when the remote had every record of ours at the last
// exchange. Records are carried first to the commits a forge made, where the target moved since
// the last carry (record_carry).
PushReport push_records(const std::filesystem::path& repo_root, std::string_view remote,
                        std::chrono::milliseconds bound = PUSH_BOUND,
                        const std::vector<std::string>& sending = {});

// The remote the current branch goes to (`git push` with no arguments, `@{push}`): its push
// remote, else its upstream's; none on a detached HEAD or a branch that names neither.
std::optional<std::string> branch_push_remote(const std::filesystem::path& repo_root);

// The remotes whose branches (as this clone last saw them) hold any of `commits`: a commit
// pushed with git's hooks off, whose record is written only now, is there without it. Never
// throws.
std::vector<std::string> remotes_holding(const std::filesystem::path& repo_root,
                                         const std::vector<std::string>& commits);

// Leaves the push of the records to `remote` to a velmor of its own (`velmor sync
// --pre-push=REMOTE`, found on PATH as the hooks find it) that outlives the caller: an agent's
// hook row never waits on the network. Nothing is started when the remote had our records at
// the last exchange or the records stay home. Never throws.
void push_in_background(const std::filesystem::path& repo_root, const std::string& remote);

// ---- set-up
// ---------------------------------------------------------------------------------------

// `notes.rewriteRef` names refs/notes/velmor (added beside the user's own values, which stay),
// with the mode of keep_lines_once_on_rewrite(): `added` when set-up added it now. `problem` when
// git could not be asked or told.
struct Carry {
  bool added = false;
  std::optional<std::string> problem;
};
Carry carry_on_rewrite(const std::filesystem::path& repo_root);

// Has git keep lines that are the same once when it copies a note through a rewrite (its
// default copies them again each time): `notes.rewriteMode` cat_sort_uniq, set where velmor's is
// the only ref git carries and no mode was chosen (another ref's notes would be sorted too).
// carry_on_rewrite() does it, and the fetch of records for a clone set up before. Never throws.
void keep_lines_once_on_rewrite(const std::filesystem::path& repo_root);

// Takes refs/notes/velmor out of the repository's `notes.rewriteRef` (the user's own values
// stay); whether it was there.
bool stop_carrying_on_rewrite(const std::filesystem::path& repo_root);

}  // namespace velmor::services::record_exchange
