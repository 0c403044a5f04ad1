#pragma once
// Taking velmor out of a repository: what set-up put in goes, the user's own lines, rows and
// files stay. Set-up keeps a record of every file it changed as it found it (and of the folders
// it made); a file still as set-up left it is put back from that record byte for byte. The
// record lives in git's own folder of the work tree, which no clone or checkout carries: a
// repository cannot bring a record that would write its own bytes into a hook. Any
// other file (changed since, or set up where no record is kept, as in another clone) loses only
// velmor's parts: its rows in the agents' hook files, the lines between its markers in the git
// hooks and guidance files, its lines in `.gitignore` and the exclude file, its two scripts.
// A hook file that is not valid JSON, and every file behind a symbolic link, is left as it is.

#include <sys/types.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/agents/hook_stages.hpp"
#include "velmor/base/json.hpp"

namespace velmor::hooks::removal {

// The record, in the work tree's git folder (`git rev-parse --absolute-git-dir`).
inline constexpr std::string_view RECORD_FILE = "velmor-setup-record.json";

// The git hooks velmor may hold lines in, each between "# >>> velmor <hook> hook >>>" and
// "# <<< velmor <hook> hook <<<".
inline constexpr std::string_view GIT_HOOKS[] = {"pre-commit", "post-commit", "pre-merge-commit",
                                                 "post-merge", "pre-push",    "commit-msg"};

// ---- the record set-up keeps --------------------------------------------------------------------

struct FileState {
  std::optional<std::string> content;  // none: no regular file there (or not one set-up could read)
  mode_t mode = 0644;
};

// The files and folders set-up may change, as they stand before it runs.
struct Snapshot {
  std::map<std::filesystem::path, FileState> files;  // by absolute path
  std::set<std::filesystem::path> missing_folders;   // absolute; inside the repository
};
Snapshot snapshot(const std::filesystem::path& repo_root);

// After set-up (also after one that failed half-way): adds each file it changed, as the snapshot
// found it, to the record, and each folder it made. A file that an earlier set-up recorded and
// nobody changed since keeps its first recorded form. Never throws: without a record the removal
// still takes velmor's parts out.
void keep_record(const std::filesystem::path& repo_root, const Snapshot& before);

// ---- removal ------------------------------------------------------------------------------------

enum class Action { restored, changed, deleted, left };

struct FileOutcome {
  FileOutcome(std::string where, Action what, std::string why, bool refusal)
      : path(std::move(where)), action(what), detail(std::move(why)), refused(refusal) {}
  std::string path;  // relative to the repository root when inside it
  Action action = Action::left;
  std::string detail;    // what went, or why the file was left
  bool refused = false;  // left because it is not valid JSON (or cannot be read)
  std::string note;      // what the user must do now, said after the rest ("; stage it ...")
};

// Takes velmor's parts out of every file set-up writes, and the folders it made that are left
// empty; also out of the git hooks the record lists where the hooks folder no longer is
// (`core.hooksPath` set since). Files without anything of velmor's are not named. The record
// goes once every file is done (it stays while one was refused, for the next run).
// With `dry_run`, nothing is written: the outcomes say what a run would do (folders aside).
std::vector<FileOutcome> remove_setup(const std::filesystem::path& repo_root, bool dry_run = false);

// What removal leaves of velmor (`.velmor/`: ledgers, attestations, the configuration) stays out
// of git once set-up's lines are gone: "/.velmor/" in the repository's exclude file. Returns the
// file as shown (relative to the repository root when inside it); throws when it cannot be
// written (as repo::ensure_git_exclude).
std::string keep_data_ignored(const std::filesystem::path& repo_root);
// Once `.velmor/` is deleted (`--purge`), the lines velmor added for it to the exclude file go
// too. Returns the file as shown when it changed; throws when it cannot be written.
std::optional<std::string> forget_data_ignored(const std::filesystem::path& repo_root);

// ---- the pieces, on text ------------------------------------------------------------------------

// How the writer of a block set it off from the text before it: with an empty line whenever
// there was text (guidance files), or only when the line before was not empty (git hooks).
enum class Separator { always, after_text_line };

// The text without the lines from `begin` to `end` (both whole lines), and without the empty
// line its writer put before it. nullopt when `begin` is not there; throws std::runtime_error
// when `end` does not follow it.
std::optional<std::string> without_block(std::string_view text, std::string_view begin,
                                         std::string_view end, Separator separator);

// A git hook without velmor's block for `hook`; nullopt when it holds none. An empty text means
// the hook goes (nothing of the user's was left but its first line).
std::optional<std::string> hook_without_velmor(std::string_view text, std::string_view hook);

// An agent's hook file without velmor's rows (groups, events and "hooks" left empty go with
// them; a flat file's "version" goes when nothing else is left) and without the permission rule
// for velmor's MCP tools (mcp_config.hpp); nullopt when it holds none of them. An
// empty text means the file goes. Throws std::runtime_error naming `shown` when the text is
// not a JSON object.
std::optional<std::string> rows_without_velmor(std::string_view text,
                                               agents::hook_stages::HookLayout layout,
                                               const std::string& shown);

// A text without the whole lines equal to one of `lines` (line ends kept as they were); nullopt
// when it holds none.
std::optional<std::string> without_lines(std::string_view text,
                                         const std::vector<std::string_view>& lines);

}  // namespace velmor::hooks::removal
