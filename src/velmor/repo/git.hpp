#pragma once
// The one way velmor runs git, and the git questions asked of the repository: the staged-diff
// hash, the user's name and the commit author.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"

namespace velmor::repo {

using base::Json;

// git could not be started at all (not on PATH); carries the operating system's words.
class GitStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What git prints is kept up to this many bytes unless a request sets its own limit.
inline constexpr std::size_t GIT_OUTPUT_LIMIT = 64u * 1024 * 1024;

struct GitRequest {
  std::vector<std::string> args{};                     // what follows `git -c core.quotepath=off`
  std::filesystem::path cwd{};                         // empty: the working directory
  std::optional<std::chrono::milliseconds> timeout{};  // none: no limit
  // Bytes of standard output kept; git runs to its end, what comes beyond is dropped.
  std::size_t limit = GIT_OUTPUT_LIMIT;
  // Standard output handed over piece by piece instead of kept (`limit` then does not apply).
  std::function<void(std::string_view)> on_out{};
  // Asked after each piece handed to on_out: true ends git there (the result says `stopped`).
  std::function<bool()> stop{};
  // Keeps what git says on standard error in `err` (its own message for a refusal).
  bool keep_errors = false;
  // Variables set (or, with nullopt, removed) for git alone.
  std::map<std::string, std::optional<std::string>> env{};
  // Off only where git's own quoting of names must stay as a user's git prints it.
  bool raw_paths = true;
  // Written to git's standard input, which is then closed; none: /dev/null.
  std::optional<std::string> input{};
};

struct GitResult : base::ProcessResult {
  bool cut = false;  // git printed more than the limit; `out` holds the first `limit` bytes
};

// Runs git from an argument vector, never through a shell, with names printed as their bytes
// (core.quotepath off). Standard error is dropped unless kept apart (`keep_errors`), so it can
// never mix into the data read.
// Does not throw for git itself: a git that cannot start comes back with `started` false.
GitResult run_git(GitRequest request);

// What git answered to one question, or that it could not be asked: a git that failed (not
// started, out of time, killed, a `fatal:` of its own) is never read as a negative answer.
struct GitAnswer {
  std::optional<std::string> value{};  // the output, trimmed; nullopt: git answered "none"
  std::string failure{};               // non-empty: git could not answer, and why

  bool failed() const { return !failure.empty(); }
  // The answer, for a caller that must not go on without one: throws GitFailedError.
  const std::optional<std::string>& checked() const;
};

// git could not answer a question whose answer decides what happens next.
class GitFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks git: exit status 0 is an answer, a status in `none` the answer that there is none
// (`rev-parse -q --verify` exits 1 for no such revision); anything else is a failure, worded
// with the subcommand and git's first line on standard error.
GitAnswer ask_git(GitRequest request, std::initializer_list<int> none = {});

// The commit `rev` names in the repository at `repo_root` (10 seconds at most): its id, none when
// git has no such commit, or why git could not be asked.
GitAnswer resolve_commit(const std::filesystem::path& repo_root, std::string_view rev);

// The team's remote: the one remote whose records are this clone's to merge and whose default
// branch a pull request goes to, whatever branch is checked out. `velmor.remote` where set, else
// the remote the forge's client marks as the base (`remote.<name>.gh-resolved` = `base`), else
// `origin`, else the only remote; none when git names none of these (no remote, several without
// an `origin`) or could not be asked. A branch's upstream never decides it: a branch may track a
// fork.
std::optional<std::string> team_remote(const std::filesystem::path& repo_root);

// A whole object id as git prints it: 40 hex digits (SHA-1) or 64 (SHA-256), lowercase.
inline bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// git's empty tree in the hash of `commit`'s repository: the parent side of a first commit's diff.
inline std::string_view empty_tree(std::string_view commit) {
  return commit.size() == 64 ? "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321"
                             : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

// The attestation's path itself left out of a diff, whatever it is, and nothing under it (git's
// plain exclude would leave out a folder of that name with everything in it). What counts is
// AttestationFileFilter's (attestation_filter.hpp); this form of it is for a shell, and for a
// diff in which git would pair the attestation file with another file.
inline constexpr std::string_view ATTESTATION_EXCLUDE_PATHSPEC =
    ":(top,exclude,glob).commit-attestation.yam[l]";

// The shell pipeline that prints the staged-diff hash, for a user to paste; it runs git diff as
// hash_diff does, and gives its hash wherever no link or submodule of the attestation's name is
// staged or removed.
inline constexpr std::string_view STAGED_DIFF_HASH_COMMAND =
    "git diff --staged --no-ext-diff --no-color -- ':(top,exclude,glob).commit-attestation.yam[l]' "
    "| sed 's/\\r$//' | sha256sum | cut -d' ' -f1";

// The two digests of a diff, taken in one pass over what git prints:
//   - the hash attestations state: SHA-256 of every byte, CR LF folded to LF;
//   - a patch id that stays the same when the same change is applied to another base (a
//     rebase): the SHA-256 of the same lines without the blob ids of `index` lines and without
//     the line numbers and context of hunk headers. A binary file's `index` line stays: its blob
//     ids are its content.
class DiffDigest {
 public:
  DiffDigest& update(std::string_view bytes);
  // Both digests, once everything is in (the first call ends the input).
  const std::string& hash_hex();
  const std::string& patch_id_hex();

 private:
  void finish();
  void take_line(std::string_view line);
  void emit(std::string_view line);

  base::CrlfFoldingSha256 hash_;
  base::Sha256 patch_;
  base::LineStream lines_;     // the lines as the bytes come
  std::string held_index_;     // an `index` line, until it is known whether its file is binary
  std::int64_t old_left_ = 0;  // lines of the current hunk still to come, old and new side
  std::int64_t new_left_ = 0;
  bool finished_ = false;
  std::string hash_hex_;
  std::string patch_id_hex_;
};

struct DiffHash {
  base::ProcessResult result;  // how git ran; its output is hashed, not kept
  std::string hex;             // SHA-256 (lowercase hex) of what it printed, CR LF folded to LF
  std::string patch_id;        // the patch id of what it printed (see DiffDigest)
  bool blank = true;           // it printed nothing but white space
};

// Every hash of a diff is taken this one way: `git diff <args>` with the attestation file left
// out (run_counted_diff), and without an external diff program or colour, so that neither a user's
// settings nor an agent's shell (Gemini CLI sets an empty diff.external) changes the bytes hashed.
// Runs in `cwd` (empty: the working directory), standard error dropped, ended after `limit` (none:
// no limit). `env` is set for git alone (another index: GIT_INDEX_FILE).
DiffHash hash_diff(std::vector<std::string> args, const std::filesystem::path& cwd = {},
                   std::optional<std::chrono::milliseconds> limit = std::nullopt,
                   std::map<std::string, std::optional<std::string>> env = {});

// The hash_diff of `git diff --staged` in the working directory, without a time limit; the exit
// status is not examined. Throws GitStartError when git cannot be started.
std::string get_staged_diff_hash();

// `git config user.name`, trimmed, or "unknown". Runs in the working directory.
std::string get_git_user_name();

// {"git_author_name", "git_author_email"} from git's settings in `repo_root` (one run of git,
// 5 seconds at most), an empty one filled from GIT_AUTHOR_NAME / GIT_AUTHOR_EMAIL; members only
// when non-empty; nullopt when both are empty, or when git times out or cannot be started.
std::optional<Json> detect_git_author(const std::filesystem::path& repo_root);

// The (key, value) pairs `git config -z --get-regexp` printed, in its order (the last of a key
// is the one git takes).
std::vector<std::pair<std::string_view, std::string_view>> config_entries(std::string_view out);

// detect_git_author's answer from what `git config -z --get-regexp` printed of user.name and
// user.email (other keys are passed over), for a caller that read them with other settings.
std::optional<Json> git_author_from(std::string_view settings);

}  // namespace velmor::repo
