#pragma once
// The commit attestation, `.commit-attestation.yaml`: its vocabulary and field checks, the
// staged-diff hash it states, the check that git's pre-commit hook runs on it, and what happens
// to it after the commit (archived under the commit's id, the changes it names sealed).
// `check`, `sync`, `loop` and `attest` call this; it prints nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::attestation {

using base::Json;

// ---- vocabulary and fields --------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> V2_PRIMITIVES = {
    "architecture", "data_model",   "data_flows",        "rules",
    "capabilities", "surface_area", "external_services", "tech_stack",
};
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES = {"spec", "ticket",
                                                                           "bug-fix", "ad-hoc"};
inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES = {
    "feature", "bug-fix", "refactor", "docs", "test", "chore"};

// The attestation of the next commit, in the repository root.
inline constexpr const char* PENDING_ATTESTATION = ".commit-attestation.yaml";
// An attestation is a small YAML file; anything larger (1 MiB) is not one.
inline constexpr std::uintmax_t PENDING_ATTESTATION_CAP = 1024 * 1024;

// Why the attestation's place in the repository root holds no regular file, for a user: what
// stands there (a folder, a symbolic link or a submodule, in git's tree or not) and the command
// that takes it out of the way.
std::string not_a_file(const std::filesystem::path& repo_root);

// (errors, warnings) of a parsed attestation, in the order the checks produce them.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_attestation_fields(
    const Json& data);

// The changes provenance.velmor_change_specs names, each a valid slug (Slug::parse), in list
// order; empty for any other shape.
std::vector<ledger_engine::Slug> named_changes(const Json& parsed);
// The same as texts.
std::vector<std::string> extract_change_spec_slugs(const Json& parsed);

// The values of the example attestation that stand for what each commit writes itself; an
// attestation copied without replacing them attests nothing. `field` is a dotted path.
struct ExamplePlaceholder {
  std::string_view field;
  std::string_view value;
};
inline constexpr std::array<ExamplePlaceholder, 5> EXAMPLE_PLACEHOLDERS = {{
    {"staged_diff_hash", "<hash of the staged diff>"},
    {"agent_session_id", "<the agent's session id>"},
    {"summary", "Add retry with backoff to the upload client"},
    {"provenance.velmor_change_specs", "upload-retry"},
    {"changes.data_flows.summary", "Uploads retry three times with exponential backoff"},
}};

// One line per field that still holds its example placeholder (in a list: as one of its
// entries), in the order of EXAMPLE_PLACEHOLDERS.
std::vector<std::string> example_placeholders_left(const Json& attestation);

// ---- the text ---------------------------------------------------------------------------------

// The text without a leading and a trailing "---" line, trimmed, lines joined with LF.
std::string strip_yaml_delimiters(std::string_view content);

// The YAML an attestation file holds, its "---" delimiter lines dropped.
base::YamlLoad parse_attestation(std::string_view text);

// The attestation text with its `agent_session_id` line written plain when it is quoted and
// the id reads the same without quotes, so the line has one form wherever it is looked for.
// Any other text comes back unchanged.
std::string with_plain_session_id(std::string_view text);

// The attestation text with the top-level line `slug: <slug>` added first (after a leading
// "---" line), when it has no `slug` of its own: the change an archived attestation shows for its
// commit. Any text that would not read back as the same mapping plus that member comes back
// unchanged.
std::string with_top_level_slug(std::string_view text, std::string_view slug);

// ---- the staged-diff hash ---------------------------------------------------------------------

// The staged-diff hash an attestation states, taken as the field check takes it:
// `staged_diff_hash`, or `diff_hash` when that holds nothing; trimmed. nullopt when the value
// taken is not non-blank text (the field check refuses such an attestation). The check
// compares it with the staged diff and the end of a commit with the diff of that commit, so
// both must read it alike.
std::optional<std::string> attested_hash(const Json& attestation);

// The hash of `git diff <args>` by the rule attestations state the staged diff with (SHA-256 of
// the bytes, every CR LF folded to LF, the attestation file left out). nullopt when git cannot
// run, fails or runs out of time, and then `why` (when given) says which.
// Variables set for git alone: another index (GIT_INDEX_FILE), as git's hooks see for
// `git commit -a` and `git commit <paths>`.
using GitEnv = std::map<std::string, std::optional<std::string>>;

std::optional<std::string> diff_hash(
    const std::filesystem::path& repo_root, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10),
    std::string* why = nullptr, GitEnv env = {});

// The staged-diff hash exactly as the check computes it (`git diff --staged`, no time limit).
std::optional<std::string> staged_diff_hash(const std::filesystem::path& repo_root,
                                            std::string* why = nullptr, GitEnv env = {});

// A diff's hash (as diff_hash takes it) and its patch id (repo::DiffDigest), of one run of git.
struct DiffPrint {
  std::string hash;
  std::string patch_id;
};
std::optional<DiffPrint> diff_print(
    const std::filesystem::path& repo_root, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10),
    std::string* why = nullptr, GitEnv env = {});

// ---- the check before a commit ----------------------------------------------------------------

struct CheckReport {
  std::vector<std::string> problems;   // each refuses the commit
  std::vector<std::string> notes;      // warnings and what could not be decided
  std::size_t milestone_problems = 0;  // of the problems, those of the changes' ledgers
  // The patch id of the staged diff, when its hash is the attested one: the commit's record
  // keeps it, so that a rebase that moves the commit is still seen to carry the same change.
  std::optional<std::string> patch_id{};
};

// Every check of the pending attestation in the repository: its fields, the example's
// placeholders, its hash against the staged diff and, fail-open, the required milestones of
// the changes it names. `staged`: the staged diff's print, where the caller has just read it.
CheckReport check_attestation(const std::filesystem::path& repo_root, const GitEnv& git_env = {},
                              const std::optional<DiffPrint>& staged = std::nullopt);

// The check of an attestation already parsed, all but its staged-diff hash: the fields, the
// example's placeholders and the required milestones of the changes it names. After a commit
// this judges the attestation again, the commit itself standing for the staged diff.
CheckReport check_committed(const std::filesystem::path& repo_root, const Json& attestation);

// Records that the check passed for what is staged now (the tree the index would commit) with
// the attestation as it stands, so that the end of the commit knows a check passed for this
// very commit. What cannot be recorded only costs that knowledge (the commit then counts as
// unchecked and is judged after it). `patch_id`: the report's, kept for the commit's record.
void record_check_pass(const std::filesystem::path& repo_root,
                       const std::optional<std::string>& patch_id = std::nullopt);

// ---- after the commit ---------------------------------------------------------------------------
//
// Every commit made in the repository is judged as it was made, once: the commits git's
// post-commit hook runs for, and the ones it does not (a shell that switches git's hooks off),
// which `loop start`, an agent's session start and `sync` find in the reflog afterwards.
//   - A check passed for its tree before it was made (the pre-commit check): "checked".
//   - None did, but the pending attestation attests it (`git diff <parent> <commit>`, never the
//     index): the check is made now, of the commit itself and of the ledger records written up
//     to its committer time: "checked late", or "refused". So is a person's revert or
//     cherry-pick, attested from its message as the commit-msg hook attests a person's commit.
//   - Else: "unchecked".
// The attestation of a checked commit is archived as `<sha>.yaml` with what was found (a refused
// one too, to show it); the changes a passing one names are sealed, the seal retried until each
// is sealed or refused for good. A commit that no check passed, while a change is in flight for
// whoever made it (as evidence tells: see note_commit_call), records "bypassed-control" in that
// change's ledger. An amend moves the record of a change sealed at the commit it replaced to
// the new commit; so does a rebase that picks a checked commit unchanged (the same patch id)
// onto another base: the pick is judged as the commit it replaces was. A fixup or squash that
// git applied without a conflict resolved by hand is judged from the commits it combines:
// checked when each of them was.

// What judging a commit found, as the records say it: "checked" (a check passed before it was
// made), "checked late", "refused", "unchecked".
enum class Verdict { checked, checked_late, refused, unchecked };
std::string_view verdict_text(Verdict verdict);
std::optional<Verdict> parse_verdict(std::string_view text);
// A verdict that seals the changes the attestation names.
inline bool seals(Verdict verdict) {
  return verdict == Verdict::checked || verdict == Verdict::checked_late;
}

// How git made a commit: "commit", "merge", "revert", "cherry-pick", "amend", "rebase", "am".
enum class Road { commit, merge, revert, cherry_pick, amend, rebase, am };
std::string_view road_text(Road road);
std::optional<Road> parse_road(std::string_view text);
// The road git's own words for a commit name: the reflog's ("commit (amend)", "rebase -i
// (pick)", "Merge made by ...") or the archive's, which keeps them.
std::optional<Road> road_of_git_words(std::string_view how);

// Who made a commit: a person (no agent ran it) or an agent's session.
struct Committer {
  bool person = false;
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
};

// What the end of one commit found.
struct CommitVerdict {
  std::string commit;
  std::string how;  // git's own words: "commit", "commit (amend)", "cherry-pick", "merge", ...
  Road road = Road::commit;
  Verdict check = Verdict::unchecked;
  std::string reason;                   // why refused; for unchecked, why none passed
  std::optional<std::string> archived;  // the attestation's file name in the archive
  std::vector<std::string> bypassed;    // the changes "bypassed-control" was recorded in
  // The commit it took the place of: the one an amend replaced, or the one a rebase picked
  // (when the rebase still says which); empty for the other roads.
  std::string replaced{};
  // A fixup or squash of a rebase: the commits it combines, as the rebase picked them.
  std::vector<std::string> combined{};
  // A person's reword (a rewrite that adds nothing to `replaced`): the commit stays the work of
  // whoever made the one it rewords.
  bool reworded_by_person = false;
  // Who made it, where known: the committer's own process at post-commit, else its attestation,
  // else the agent's shell call that made it.
  // A person's commit that passed no check is recorded in its commit record, never in an
  // agent's change.
  std::optional<Committer> committer;
};

// A change sealed at a commit.
struct Sealed {
  std::string slug;
  std::string commit;
  bool late = false;  // its commit was checked after it was made
  // Its seal was begun earlier (by the post-commit hook or an earlier command) and left
  // unfinished: cut short, or its ledger held; finished now.
  bool resumed = false;
};

struct EndReport {
  std::vector<CommitVerdict> commits;  // judged now, oldest first
  std::vector<Sealed> sealed;          // sealed now (also seals retried)
  std::vector<std::string> waiting;    // one line each: a change whose seal is retried later
  std::vector<std::string> refused;    // one line each: a change its commit cannot seal
  // With `take_notices`: the commits that failed their check after they were made, judged now
  // or earlier and not told yet, one line each.
  std::vector<std::string> notices;
  std::optional<std::string> archived_pending;  // a pending attestation of no commit, archived
  // Judged (and archived) by an earlier end of commits that was cut short before it marked them
  // judged: their records may be unwritten.
  std::vector<std::string> unrecorded;
};

struct EndOptions {
  // Git's post-commit hook runs this: the process is the committer's own.
  bool post_commit = false;
  // The change bound to whoever runs this, if any; asked only at post-commit, of the commit
  // just made when it passed no check (finding a session may cost a look at the agent's
  // records). Who judges a commit later is not who made it: see note_commit_call.
  std::function<std::optional<std::string>()> caller_change{};
  // Who runs this, asked at post-commit for the commit just made.
  std::function<Committer()> committer{};
  // At post-commit, for the commit just made when it is a revert or a cherry-pick that nothing
  // attests (git runs no pre-commit or commit-msg hook for one): the attestation the commit-msg
  // hook would have written from its message, stating `diff_hash` (the commit's own diff);
  // nullopt where that hook would not have taken the commit (an agent's, or a person's with a
  // change of their own in flight).
  std::function<std::optional<std::string>(const std::string& commit, const std::string& diff_hash)>
      message_attestation{};
  // `sync`: a pending attestation that attests no commit is archived as pending-<UTC time>.
  bool archive_stale_pending = false;
  // `sync` by hand and an agent's session start: the failed late checks not told yet are told
  // (handed over in `notices`) and forgotten.
  bool take_notices = false;
  // Writes the records of what was judged, given the report so far, before the last commit
  // judged is marked so: a kill before the mark leaves the commits to the next end of commits.
  std::function<void(const EndReport&)> record{};
  // Given the names in the commit records' folder, listed once before anything is judged, when
  // there are any (what waits there for another step, such as records git has not taken yet).
  std::function<void(const std::vector<std::string>& names)> listed{};
};

// Finishes the seals still pending, then judges the commits made since the last judged one.
// Never throws for what it finds; errors of its own are in `waiting`/`refused` or logged.
EndReport end_commits(const std::filesystem::path& repo_root, const EndOptions& options = {});

// Marks the commits made so far as judged where nothing was judged yet: commits made before
// set-up were made without velmor and get no verdict. Never throws.
void mark_history_judged(const std::filesystem::path& repo_root);

// Adds a line for the user to `.velmor/.platform/hooks.log` (what a git hook could not do: the
// hooks themselves print nothing); never throws.
void log_for_user(const std::filesystem::path& repo_root, const std::string& line);

// ---- who made a commit no hook saw
// ---------------------------------------------------------------
//
// An agent's hook row runs before each of its shell calls, git's hooks switched off or not. A
// call that runs git to make commits is kept with its session, the change bound to it and the
// time; a commit judged later that git made that way within a shell call's bound after it is that
// session's own, when one session alone fits and the call may still have made it (a call whose
// `git commit` git's hooks saw, refused or made, made no commit that no hook saw; a call of a turn
// that ended before the commit made none of it). A person's
// terminal runs no hook row: without such a call or an attestation naming a change, a commit no
// hook saw is charged to no change.

// The git subcommands of a shell line that make commits (commit, merge, revert, cherry-pick, am,
// rebase, pull), in order; empty for any other line.
std::vector<std::string> commit_making_git(std::string_view shell_line);

// Keeps the shell call of an agent's session that runs `git` (commit_making_git of its line),
// with `change`, the change bound to the session. Never throws: what cannot be kept is logged.
void note_commit_call(const std::filesystem::path& repo_root, const Committer& caller,
                      const std::optional<std::string>& change,
                      const std::vector<std::string>& git);

// Git's hooks ran in the process of `caller`'s newest shell call that runs `git commit` or `git
// merge` (the check before the commit, run by git): that invocation made no commit that no hook
// saw. A call whose every such invocation is seen, or made a commit judged its own, is no
// evidence for a later commit. Never throws.
void note_hooks_ran(const std::filesystem::path& repo_root, const Committer& caller);

// `caller`'s turn ended (its Stop row): every shell call of its session kept so far has ended,
// and is no evidence for a commit made after now. Never throws.
void end_session_calls(const std::filesystem::path& repo_root, const Committer& caller);

// What the archived attestation of the commit that sealed a change pins of its sealed ledger.
struct LedgerPin {
  std::string folder;  // the sealed folder's number
  std::string head;    // the hash of the ledger's last record
  std::int64_t records = 0;
};
std::optional<LedgerPin> archived_pin(const std::filesystem::path& repo_root,
                                      const std::string& commit, const std::string& slug);

// A sealed change's ledger against a pin of it: the one verdict every reader of a sealed ledger
// gives of it (`ledger show --verify`, `verify`, the change's status). It holds when its whole
// chain verifies and the pinned record is in it, at the pinned place, followed by nothing but the
// records of the rewrites (amend, rebase) that moved the change to the commit now in history.
struct SealCheck {
  enum class State {
    matches,   // the pin holds
    differs,   // the ledger is not the one pinned: cut or grown after the seal
    broken,    // its chain breaks: a record was changed after the seal
    unsealed,  // the ledger holds no "sealed" record that counts
    unpinned,  // there is no pin to compare with
  };
  State state = State::unpinned;
  std::string sealed_at;     // the commit the counting "sealed" record names
  LedgerPin pin;             // matches, differs: the pin compared with
  std::int64_t records = 0;  // what the ledger holds, as a pass counts it
  std::string head;          // the hash of its last record ("" when none is text)
  std::int64_t broken_at = 0;  // broken: the seq the chain breaks at
  bool broken() const { return state != State::matches && state != State::unpinned; }
};
// `records`: the sealed ledger's; `folder`: the sealed folder's name (its number). `pin`: the
// pin to compare with (a commit record's); without one, what the archived attestation of the
// commit the change was sealed at pins.
SealCheck check_sealed(const std::filesystem::path& repo_root, const std::string& slug,
                       const std::vector<Json>& records, const std::string& folder,
                       const std::optional<LedgerPin>& pin = std::nullopt);

}  // namespace velmor::services::attestation
