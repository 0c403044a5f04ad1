#pragma once
// The tool framework's content search: every line below a path of the repository that a
// regular expression matches, as "<relative path>:<line number>:<line>", up to a cap.
// Case-sensitive; files over MAX_FILE_SIZE, binary files and files below skipped folders
// are passed over. It never writes anything.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "velmor/tools/executor.hpp"

namespace velmor::tools::search_kit {

// Files larger than this are not searched (a file of exactly this size is).
inline constexpr std::uintmax_t MAX_FILE_SIZE = 1048576;

// Folder names whose contents a directory search leaves out; "*.egg-info" is a wildcard
// (every name ending in ".egg-info"), the others match exactly.
inline constexpr std::array<std::string_view, 16> SKIP_DIRS = {
    ".git",  ".hg",  ".svn", "node_modules",  "__pycache__",  ".venv",       "venv", ".env",
    ".tox",  ".pytest_cache", ".mypy_cache",  ".ruff_cache",  "dist",        "build", ".eggs",
    "*.egg-info"};

// True for a folder name that starts with "." or matches an entry of SKIP_DIRS.
bool should_skip_dir(std::string_view dir_name);

// Searches the file or folder `path` (relative to `repo_root`) for `pattern`. Success
// carries the list of match texts in `data` (empty when nothing matched); failure an
// `error` text: "Invalid regex pattern: <pattern>", the confinement's refusal, "Path not
// found: <path>", "File too large: <path>", "Cannot access file: <path>", "Cannot read
// file: <path>", "Invalid path type: <path>". The pattern is checked before the path. A
// search stops once it holds `max_results` matches; reaching the cap adds no marker.
// Throws only for failures of the file system that the cases above do not name.
executor::ToolResult grep(std::string_view pattern, const std::filesystem::path& repo_root,
                          std::string_view path = ".", std::int64_t max_results = 100);

}  // namespace velmor::tools::search_kit
