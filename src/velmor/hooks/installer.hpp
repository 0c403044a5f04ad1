#pragma once
// The git-hook side of velmor's installer: the markers that identify the hook files velmor
// writes, the names of the scripts those hooks run, and where git looks for a repository's
// hooks. Writing and merging the hook files builds on these; everything here only reads.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/hooks/precommit_framework.hpp"

namespace velmor::hooks::installer {

// Written into the generated `pre-commit`, `post-commit`, `pre-merge-commit`, `post-merge` and
// `pre-push` files so that velmor recognises its own hooks (and the lines it owns inside a hook
// that was there before).
inline constexpr std::string_view VELMOR_MARKER = "# >>> velmor pre-commit hook >>>";
inline constexpr std::string_view VELMOR_POST_COMMIT_MARKER = "# >>> velmor post-commit hook >>>";
inline constexpr std::string_view VELMOR_PRE_MERGE_COMMIT_MARKER =
    "# >>> velmor pre-merge-commit hook >>>";
inline constexpr std::string_view VELMOR_POST_MERGE_MARKER = "# >>> velmor post-merge hook >>>";
inline constexpr std::string_view VELMOR_PRE_PUSH_MARKER = "# >>> velmor pre-push hook >>>";
inline constexpr std::string_view VELMOR_COMMIT_MSG_MARKER = "# >>> velmor commit-msg hook >>>";

// The git hook files velmor installs, inside the hooks directory. `git merge` runs
// pre-merge-commit instead of pre-commit for the merge commit it makes, and post-merge instead
// of post-commit after it. `git push` runs pre-push, which takes the commits' records along.
inline constexpr std::string_view PRE_COMMIT_HOOK = "pre-commit";
inline constexpr std::string_view POST_COMMIT_HOOK = "post-commit";
inline constexpr std::string_view PRE_MERGE_COMMIT_HOOK = "pre-merge-commit";
inline constexpr std::string_view POST_MERGE_HOOK = "post-merge";
inline constexpr std::string_view PRE_PUSH_HOOK = "pre-push";
// Runs once the message is final (after the editor closed): a person's commit is attested from
// its message there.
inline constexpr std::string_view COMMIT_MSG_HOOK = "commit-msg";

// The scripts the hooks run, relative to the repository root.
inline constexpr std::string_view ATTESTATION_CHECK_SCRIPT = "scripts/velmor-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_UPLOAD_SCRIPT = "scripts/velmor-post-commit-upload.sh";
inline constexpr std::string_view PRE_PUSH_SCRIPT = "scripts/velmor-pre-push.sh";

// How long one git query may take before it counts as unanswered.
inline constexpr std::chrono::seconds GIT_TIMEOUT{10};

// The directory in which git looks for this repository's hooks: what git itself reports
// (`core.hooksPath` with "~" expanded, resolved against the working tree; else the hooks
// folder of the common git directory, shared by linked worktrees). When git cannot be asked,
// the same is worked out from disk without `core.hooksPath`; a repository without a `.git`
// entry is taken to be bare, with its hooks in `<repo_root>/hooks`. Never fails.
std::filesystem::path resolve_hooks_dir(const std::filesystem::path& repo_root);

// A `core.hooksPath` value as git reads it: a leading "~" or "~user" expanded to that home
// folder (left as it is when the home folder is unknown), then a relative path taken from
// the repository root. "." and empty components are dropped ("./hooks/" -> <root>/hooks).
std::filesystem::path expand_hooks_path(const std::filesystem::path& repo_root, std::string_view raw);

// The common git directory from disk: `.git` itself, or the folder a `.git` file points to
// (following its `commondir` for a linked worktree), as `base::git_files::locate` finds it.
// nullopt where git's files there do not say it for sure.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& repo_root);

// The hooks folder git uses (`hooks_dir`, as resolve_hooks_dir gives it), where it is a folder of
// the repository's own, whose hooks a commit shares with every clone (husky's `.husky/`, say):
// `tracked`, git tracks velmor's hooks there; else `git add -A` would take them. nullopt in git's
// own folder (git is not asked then), where git ignores them, and where git cannot be asked.
struct SharedHooks {
  std::string folder;  // relative to the repository root
  bool tracked = false;
};
std::optional<SharedHooks> shared_hooks_folder(const std::filesystem::path& repo_root,
                                               const std::filesystem::path& hooks_dir);
// What that means, said by set-up and the doctor: "tracked in this repository: ...".
std::string shared_hooks_note(const SharedHooks& shared);

// The command every git hook script and agent hook row runs, found on PATH by its name.
inline constexpr std::string_view HOOK_COMMAND = "velmor";

// The first executable regular file `name` in the folders of PATH (an empty entry is the
// working folder), as a shell would find it; nullopt when there is none or PATH is unset.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// ---- writing the hooks ------------------------------------------------------------------------

// The end of velmor's lines inside a hook file; the start is the hook's marker above.
inline constexpr std::string_view VELMOR_END_MARKER = "# <<< velmor pre-commit hook <<<";
inline constexpr std::string_view VELMOR_POST_COMMIT_END_MARKER = "# <<< velmor post-commit hook <<<";
inline constexpr std::string_view VELMOR_PRE_MERGE_COMMIT_END_MARKER =
    "# <<< velmor pre-merge-commit hook <<<";
inline constexpr std::string_view VELMOR_POST_MERGE_END_MARKER = "# <<< velmor post-merge hook <<<";
inline constexpr std::string_view VELMOR_PRE_PUSH_END_MARKER = "# <<< velmor pre-push hook <<<";
inline constexpr std::string_view VELMOR_COMMIT_MSG_END_MARKER = "# <<< velmor commit-msg hook <<<";

// The commit-msg hook runs the check script with these after it; git names the message file.
inline constexpr std::string_view COMMIT_MSG_OPTION = "--commit-msg";
inline constexpr std::string_view COMMIT_MSG_ARGS = " --commit-msg \"$1\"";

// One git hook velmor writes: its file name and markers, whether a refusal of its command
// stops git (a post-commit hook's status changes nothing), what its command is given (pre-push:
// the hook's own arguments, the remote's name and URL), and what runs where the checkout has no
// copy of the script the command names (a linked worktree, set-up's files not committed yet):
// velmor itself, with what the script would give it.
struct GitHook {
  std::string_view name;
  std::string_view begin;
  std::string_view end;
  bool blocking;
  std::string_view args = "";
  std::string_view direct = "";
};
inline constexpr GitHook GIT_HOOKS[] = {
    {PRE_COMMIT_HOOK, VELMOR_MARKER, VELMOR_END_MARKER, true, "", "velmor check"},
    {POST_COMMIT_HOOK, VELMOR_POST_COMMIT_MARKER, VELMOR_POST_COMMIT_END_MARKER, false, "",
     "velmor sync --git-hook >/dev/null 2>&1"},
    {PRE_MERGE_COMMIT_HOOK, VELMOR_PRE_MERGE_COMMIT_MARKER, VELMOR_PRE_MERGE_COMMIT_END_MARKER,
     true, "", "velmor check"},
    {POST_MERGE_HOOK, VELMOR_POST_MERGE_MARKER, VELMOR_POST_MERGE_END_MARKER, false, "",
     "velmor sync --git-hook >/dev/null 2>&1"},
    {PRE_PUSH_HOOK, VELMOR_PRE_PUSH_MARKER, VELMOR_PRE_PUSH_END_MARKER, false, " \"$@\"",
     "velmor sync --pre-push=\"$1\""},
    {COMMIT_MSG_HOOK, VELMOR_COMMIT_MSG_MARKER, VELMOR_COMMIT_MSG_END_MARKER, true, COMMIT_MSG_ARGS,
     "velmor check --commit-msg \"$1\""},
};

// Whether velmor's lines in a hook file call velmor itself where the checkout has no copy of
// their script (lines an earlier set-up wrote skip the hook there).
bool runs_without_script(std::string_view hook_text, const GitHook& hook);

// The ids of velmor's hooks in a pre-commit framework configuration.
inline constexpr std::string_view FRAMEWORK_CHECK_ID = "velmor-attestation-check";
inline constexpr std::string_view FRAMEWORK_UPLOAD_ID = "velmor-post-commit-upload";
inline constexpr std::string_view FRAMEWORK_PUSH_ID = "velmor-pre-push";
inline constexpr std::string_view FRAMEWORK_COMMIT_MSG_ID = "velmor-commit-msg";

// What happened to one git hook. The first three count as done; "refused" leaves the file as
// it was (a link, a hook in another language or that cannot be written, a hooks folder outside
// the repository, a place velmor's lines would not be reached); "invalid" leaves a pre-commit
// framework configuration that is not valid YAML as it was, and fails the set-up.
enum class HookStatus { installed, added_to_existing, updated, refused, invalid };

struct HookOutcome {
  HookStatus status = HookStatus::refused;
  std::string message;
  // When refused: the lines the user can add by hand, where the message says.
  std::string to_add;
  // "installed", "added_to_existing", "updated", "refused", "invalid".
  std::string_view value() const;
};

// One agent hook file as the installer left it.
struct HookFileOutcome {
  std::string path;           // relative to the repository root
  std::size_t rows = 0;       // velmor's rows in it
  std::size_t own_rows = 0;   // the user's rows, kept as they were
  bool created = false;       // the file did not exist
  bool changed = false;       // its content was written
};

// One agent's rows: written (or already in place), or not, with the reason.
struct AgentRowsOutcome {
  std::string agent;
  bool ok = false;
  std::string message;
  std::vector<HookFileOutcome> files;
};

struct InstallResult {
  HookOutcome pre_commit;
  HookOutcome post_commit;
  HookOutcome pre_merge_commit;
  HookOutcome post_merge;
  HookOutcome pre_push;
  HookOutcome commit_msg;
  std::vector<AgentRowsOutcome> agents;
};

struct InstallOptions {
  std::string pre_commit_command;   // also run by pre-merge-commit, and by commit-msg with
                                    // COMMIT_MSG_ARGS
  std::string post_commit_command;  // also run by post-merge
  std::string pre_push_command;     // given the hook's arguments where git runs it
  std::vector<std::string> agents;  // set-up's agent ids
};

// Writes velmor's lines into the git hooks above (GIT_HOOKS), in the folder
// git uses (a new file, added to a hook that is there, or replaced between the markers), where
// git reaches them: before a hook's final `exec` or `exit`, and for a hook the pre-commit
// framework generated, as an item of the framework's configuration (see precommit_framework.hpp),
// then each agent's rows into its own hook file. Agent rows are tagged with their phase; the user's
// own rows stay where they are, and velmor's earlier rows (tagged, or untagged with a command of an
// earlier version) are replaced where they stand, never duplicated. A hook file that cannot be
// parsed, is not a JSON object, or holds `hooks` of the wrong kind is left untouched and reported
// in `agents`. Folder and file failures of the git hooks reach the caller.
InstallResult install_hooks(const std::filesystem::path& repo_root, const InstallOptions& options);

// The options `velmor setup` installs with: its scripts as the commands, for `agents`.
InstallOptions set_up_options(std::vector<std::string> agents = {});

// velmor's hooks as set-up's `repo: local` item of the pre-commit framework runs them: also what
// velmor's own hook repository declares (.pre-commit-hooks.yaml at the top of its source), for a
// configuration that names that repository with `repo:` and `rev:` instead.
std::vector<precommit_framework::FrameworkHook> published_framework_hooks();

// One agent's rows (see install_hooks); agents without rows, or without an adapter, are ok
// with nothing written.
AgentRowsOutcome install_agent_rows(const std::filesystem::path& repo_root, std::string_view agent);

// Where velmor's lines stand, so that a removal can undo exactly what set-up wrote: its block in
// each git hook (and in the `.legacy` copy the pre-commit framework keeps of a hook it replaced),
// and its item in the framework's configuration.
struct Placement {
  enum class Kind { hook_block, framework_entry };
  Kind kind = Kind::hook_block;
  std::filesystem::path file;
  std::size_t begin = 0;  // byte span of velmor's lines, markers and their line breaks included
  std::size_t end = 0;
  // Nothing else is in the file but an interpreter line "#!/bin/sh" (a hook) or "repos:" (a
  // configuration) and blank lines: set-up created it.
  bool only_velmor = false;
};
std::vector<Placement> velmor_placements(const std::filesystem::path& repo_root);

// The pre-commit framework's configuration files that set-up may write in this repository: the
// framework's default one, and those its generated hooks name; absolute, inside the repository.
std::vector<std::filesystem::path> framework_configs(const std::filesystem::path& repo_root);
// Said after a change to the framework's configuration `where` (shown as given): "; stage it
// (git add <where>): ..." (the framework runs nothing while it has unstaged changes).
std::string framework_stage_note(const std::string& where);

// Whether a handler found in an agent's hook file is one of velmor's rows: tagged with a phase
// velmor knows (current or retired), or untagged with the exact command of an earlier version.
bool is_velmor_row(const base::Json& handler);

// Clean-up of the retired Entire session-capture integration, run by every set-up. Only what
// velmor itself wrote may go; this build never wrote any of it, and the user's own `.entire/`
// set-up is not ours to touch, so nothing is removed. Returns what was removed.
std::vector<std::string> cleanup_entire(const std::filesystem::path& repo_root);

// Writes a script file (atomically, keeping nothing of an earlier copy). A symbolic link in its
// place is refused (std::runtime_error); other failures throw filesystem_error.
void write_shell_script(const std::filesystem::path& path, std::string_view text);

// Adds the execute bits to the read bits the file has (0644 -> 0755).
void make_executable(const std::filesystem::path& path);

}  // namespace velmor::hooks::installer
