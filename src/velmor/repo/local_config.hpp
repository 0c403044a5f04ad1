#pragma once
// The project-local configuration with its legacy forms, legacy clean-up and `.gitignore`
// upkeep.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"

namespace velmor::repo {

using base::Json;

// A write refused because it would destroy or leak something: a configuration file that
// exists but cannot be parsed, a target outside the repository or behind a symbolic link.
class RefusedWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The project-local configuration (a new mapping per call): the canonical
// `.velmor/.platform/config.yaml`; without it the legacy `.velmor/config.yaml` (first
// converted from `.velmor/config.json` when only that exists), or a plain-file `.velmor`
// holding a JSON object. A canonical file that exists but is unusable reads as empty and hides
// the legacy places. A `config.json` that is a symbolic link is not converted. Never fails.
Json load_local_config(const std::filesystem::path& repo_root);

// The same mapping load_local_config() gives, for commands that only read: a legacy
// `.velmor/config.json` is read where it is (a symbolic link is ignored, as the conversion
// ignores it) and nothing is converted or written. Never fails.
Json read_local_config(const std::filesystem::path& repo_root);

// Why the file read_local_config() takes cannot be read, as "<file> is <why>" with the file
// named from the repository's top ("... is not valid YAML", "is unreadable (...)", "is not valid
// UTF-8", "is not a mapping"); nullopt when it reads, or there is none (an empty file reads as no
// settings). For what must not go ahead on the empty mapping such a file reads as.
std::optional<std::string> local_config_problem(const std::filesystem::path& repo_root);

// The one way to change the project-local configuration. Under an exclusive lock on
// `.velmor/.platform/config.yaml.lock` (reached without following a link; a lock not had
// within 10 seconds is an error), loads it as load_local_config() does, hands the mapping to
// `change`, and saves it as save_local_config() does when `change` altered it; returns the
// mapping as it now stands. Whatever `change` throws passes through and nothing is saved.
//
//   repo::update_local_config(repo_root, [&](Json& config) { config["project_id"] = id; });
Json update_local_config(const std::filesystem::path& repo_root,
                         const std::function<void(Json&)>& change);

// Writes `config` (a mapping) as the whole canonical file under the same lock, keys sorted
// at every level, creating the folders; 0600 through a temporary file and a rename. Prefer
// update_local_config() for a change. Refuses (RefusedWriteError) when the canonical file
// exists but cannot be read or parsed as a mapping, is a symbolic link, or would land outside
// the repository (a link on the way); other failures (filesystem_error, runtime_error for the
// lock) reach the caller.
void save_local_config(const std::filesystem::path& repo_root, const Json& config);

// True when the canonical, the legacy YAML or the legacy JSON file exists (not for a
// plain-file `.velmor`).
bool local_config_exists(const std::filesystem::path& repo_root);

namespace detail {
// Turns `.velmor/config.json` into `.velmor/config.yaml` when only the JSON file exists.
// Never fails; what it cannot read or parse stays untouched.
void migrate_local_config_json_to_yaml(const std::filesystem::path& repo_root);
}  // namespace detail

using base::resolves_inside;

// The lines the tool keeps in a repository's `.gitignore`, in this order. Each names a path at
// the top level only: an unanchored "agent/" would hide every folder of that name at any depth.
inline constexpr std::array<std::string_view, 8> VELMOR_GITIGNORE_ENTRIES = {
    ".velmor/.platform/", ".velmor/changes/", ".velmor/.loop-override", "/velmor/", "/.entire/",
    "/.agents/",          "/agent/",          "/skills-lock.json",
};

// Moves `.velmor/attestations`, `.velmor/cache` and `.velmor/log.jsonl` into
// `.velmor/.platform/.trash/<UTC date>/` and folds `.velmor/config.yaml` into the canonical
// configuration (canonical keys win), deleting it once that is saved. Returns the names
// handled, in that order. Does nothing unless both `.velmor/` and `.velmor/.platform/` are
// directories inside the repository; a legacy `config.yaml` that is a symbolic link is not
// merged. Failures of single steps leave their entry where it is.
std::vector<std::string> cleanup_legacy_repo_residue(const std::filesystem::path& repo_root);

// Turns a plain-file `.velmor` holding a JSON object into the `.velmor/` directory with that
// object as the canonical configuration. The file is kept aside until the configuration is
// saved, and put back if saving fails (the error then reaches the caller). A file that is not
// a JSON object is given up and `.velmor/` becomes an empty directory; one that is not UTF-8,
// and a symbolic link, stay where they are.
void migrate_velmor_file_to_dir(const std::filesystem::path& repo_root);

// The entries that would hide files velmor did not create, in order: a path the repository
// tracks something under, or one holding untracked files git does not ignore yet (someone's
// work). Ignoring them would keep those files out of every commit without a word. Below
// `.velmor/`, velmor's own tree, only tracked files count. An entry git cannot be asked about
// counts as hiding nothing.
std::vector<std::string> gitignore_entries_hiding_work(const std::filesystem::path& repo_root,
                                                       std::span<const std::string_view> entries);

// Appends to `<repo_root>/.gitignore` every entry that is not already a whole line of it
// (LF, CR LF or CR ending a line) and returns those added, in order. An entry anchored with a
// leading "/" is also present as the unanchored line older releases wrote. Rewrites the file only
// when something was added, with LF line ends and one final line break. Read and write
// errors and a `.gitignore` that is not UTF-8 reach the caller; one that is a symbolic link is
// refused (RefusedWriteError).
std::vector<std::string> ensure_gitignore(const std::filesystem::path& repo_root,
                                          std::span<const std::string_view> entries);

// Keeps `pattern` in the repository's own exclude file (`info/exclude` in git's folder, shared
// by its worktrees), which no commit carries: appended as a line of its own unless the line is
// there (an anchored pattern also as its unanchored form). Returns the file when the line was
// added, nullopt when it was there. Throws when git cannot name the file and for read and
// write errors; a link in the file's place is refused (RefusedWriteError).
std::optional<std::filesystem::path> ensure_git_exclude(const std::filesystem::path& repo_root,
                                                        std::string_view pattern);

// What velmor writes into a repository besides set-up's files: its records, caches and
// configuration (`.velmor/.platform/`, `.velmor/changes/`) and the pending attestation
// (`.commit-attestation.yaml`), in the working folder's checkout and in the checkout that keeps
// a linked worktree's records. Those a command makes where git does not ignore them yet (a
// repository never set up) are kept out of `git add -A` with a line each in the repository's own
// exclude file, as removal keeps `.velmor/` there. Taken before the command, kept after it.
struct OwnEntries {
  struct Absent {
    std::filesystem::path root;
    std::size_t place;  // which of the places
  };
  std::vector<Absent> absent;  // the places not there before the command
};
OwnEntries own_entries_before();
// Never throws and prints nothing (a hook's run ends as it would have); what fails is logged.
void keep_new_entries_out_of_git(const OwnEntries& before);

}  // namespace velmor::repo
