#pragma once
// The git side of the map commands: the changed files of a repository with their status, the
// diff texts, and the form in which a path given by a user is looked up in the map.
//
// git runs in the repository root with core.quotepath off and NUL-separated lists, so file
// names come back as their raw bytes, never quoted. Every call gives up after GIT_TIMEOUT; a
// git that fails, cannot start or times out gives an empty list or text. The staged lists are
// empty without starting git where git's own files show that nothing is staged.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::repo::map_cmd {

inline constexpr std::chrono::seconds GIT_TIMEOUT{10};
// A diff is read for its words only; beyond this many bytes the rest is dropped.
inline constexpr std::size_t MAX_DIFF_BYTES = 8u * 1024 * 1024;

// Changed paths (relative to the root) with a one-letter status ("M", "A", "D", "R", "C",
// "T", "U", and "?" for untracked), in git's order, each path once.
using FileStatuses = std::vector<std::pair<std::string, std::string>>;

FileStatuses get_staged_files_with_status(const std::filesystem::path& repo_root);
// The staged paths as `git diff --cached --name-only` prints them, for the staged impact: the
// output decoded as UTF-8 (undecodable bytes as U+FFFD) and split at every line boundary,
// blank lines left out, the others kept as they are (blanks included). The exit status is not
// examined: a failing git prints nothing.
std::vector<std::string> get_staged_file_names(const std::filesystem::path& repo_root);
// Staged, unstaged and untracked changes together (untracked folders listed file by file).
FileStatuses get_uncommitted_files_with_status(const std::filesystem::path& repo_root);
std::vector<std::string> get_uncommitted_files(const std::filesystem::path& repo_root);

std::string get_staged_diff(const std::filesystem::path& repo_root);
// The working tree against HEAD (against the index before the first commit).
std::string get_uncommitted_diff(const std::filesystem::path& repo_root);

// A user's path in the map's form: relative to the repository root with "/" separators,
// "./" and ".." folded, a trailing "/" kept. A relative path is taken from the working
// folder; a path outside the repository comes back in its folded form.
std::string normalize_filepath(std::string_view filepath, const std::filesystem::path& repo_root);

// Parsers of git's NUL-separated output (exposed for tests).
FileStatuses parse_name_status_z(std::string_view out);
FileStatuses parse_porcelain_z(std::string_view out);

}  // namespace velmor::repo::map_cmd
