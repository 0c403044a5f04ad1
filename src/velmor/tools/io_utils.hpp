#pragma once
// Path confinement and file reading for tools that act on a repository for someone else
// (the remote agent, the tool framework, a ledger reference).
//
// Confinement resolves a path fully before judging it: every symbolic link, dangling ones
// included, and every ".." are resolved, and the result must lie on or below the root by
// whole path components ("/work/shop2" is not inside "/work/shop"). Reading opens regular
// files only, never a FIFO or a device, and checks the size before reading.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmor/base/files.hpp"
#include "velmor/base/gitignore.hpp"

namespace velmor::tools::io_utils {

// The absolute path with every symbolic link resolved, "." and ".." collapsed, as the
// operating system would reach it. Unlike canonical(), a missing component is no error:
// the rest is appended as written (a ".." after it drops it again), and a dangling link is
// still replaced by its target. A relative path is taken against the working directory.
// Throws std::filesystem::filesystem_error for a loop (too many levels of symbolic links)
// and for a path of PATH_MAX bytes or more. The walk is linear in the path's length: each
// step looks at one component from a descriptor of the folder reached so far.
std::filesystem::path resolve_fully(const std::filesystem::path& path);

using base::is_within;
// True when `path` lies strictly below `root`.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` relative to `root` with "/" between components, "." for the root itself; nullopt
// when `path` is not within `root`.
std::optional<std::string> relative_text(const std::filesystem::path& path,
                                         const std::filesystem::path& root);

// Confines `path` (relative to `repo_root`, or absolute) to the repository: returns the fully
// resolved target, which may or may not exist and may be a file or a folder, or a refusal
// text beginning "Error: " when the target leaves the root ("Error: Path traversal
// rejected: <path>"), the path holds a NUL character, or it is longer than the system's
// limit ("Error: Path too long: <n> bytes, the system's limit is 4095"). An empty path names the root.
// Callers open what it returns through is_binary_file / read_file_with_fallback or the
// regular-file readers of velmor/base/files.hpp, never with a plain open.
std::variant<std::filesystem::path, std::string> resolve_safe_path(
    std::string_view path, const std::filesystem::path& repo_root);

// Bytes sampled by is_binary_file.
inline constexpr std::size_t BINARY_SAMPLE_BYTES = 8192;
// Largest file read_file_with_fallback reads unless told otherwise.
inline constexpr std::uintmax_t DEFAULT_READ_CAP = 50'000'000;

// True when the file's first BINARY_SAMPLE_BYTES bytes hold a zero byte, and for anything
// that cannot be opened as a regular file (so it is never searched as text).
bool is_binary_file(const std::filesystem::path& path);

// The text of a regular file of at most `cap` bytes, decoded as UTF-8 with U+FFFD in place
// of bad bytes; nullopt when it is missing, not a regular file, too large or unreadable.
std::optional<std::string> read_file_with_fallback(const std::filesystem::path& path,
                                                   std::uintmax_t cap = DEFAULT_READ_CAP);

// Largest ignore file read_root_ignore_rules reads.
inline constexpr std::uintmax_t MAX_IGNORE_FILE_BYTES = 10'000'000;

// The root's ".gitignore" then ".velmorignore" (nothing from subfolders or git's own exclude
// files) as one matcher, later lines overriding earlier ones; nullopt when the two give no
// line at all. A missing, unreadable or non-regular file, or one that resolves outside the
// root, contributes nothing; a file that is not valid UTF-8 is read with U+FFFD; a line that
// cannot be compiled is dropped alone.
std::optional<base::GitignoreMatcher> read_root_ignore_rules(const std::filesystem::path& repo_root);

}  // namespace velmor::tools::io_utils
