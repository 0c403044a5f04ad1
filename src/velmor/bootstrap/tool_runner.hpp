#pragma once
// The local side of the bootstrap's tools: the remote analysis agent reads, lists, searches
// and writes the repository only through one ToolRunner, which keeps every path inside the
// repository root and answers every call with exactly one text (failures included). The
// texts are read by the remote agent, so they never change wording.
//
// Confinement: a path is resolved fully (every symbolic link, dangling ones too, and "..")
// and compared with the root on whole path components. Walks never follow a link to a
// directory and skip entries whose real path leaves the root; only regular files are opened
// (never a FIFO or a device); regular expressions run under match, depth and heap limits,
// and a limit that is hit counts as no match. Cache files are replaced atomically and never
// through a symbolic link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/base/gitignore.hpp"
#include "velmor/base/json.hpp"

namespace velmor::bootstrap::tool_runner {

// ---- limits -------------------------------------------------------------------------------

inline constexpr std::uintmax_t MAX_FILE_BYTES = 5'000'000;           // read_file, grep_search
inline constexpr std::uintmax_t MAX_CHUNKED_FILE_BYTES = 50'000'000;  // read_file_chunked
inline constexpr std::uintmax_t MAX_WRITE_BYTES = 10'000'000;         // UTF-8 bytes of a write
inline constexpr std::int64_t MAX_CHUNK_LINES = 1000;                 // cap on max_lines
inline constexpr std::size_t MAX_REGEX_LEN = 1000;                    // code points of a pattern
inline constexpr std::size_t BINARY_SAMPLE_BYTES = 8192;              // the binary test's sample
inline constexpr std::int64_t LARGE_FILE_TOKENS = 10'000;             // read_file warns above

// Directory names never listed or walked (exact, case-sensitive match on the bare name).
inline constexpr std::array<std::string_view, 34> ALWAYS_PRUNE_DIRS = {
    ".git",   ".svn",         ".hg",        "node_modules",  "__pycache__", ".venv",
    "venv",   "env",          ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox",
    ".eggs",  ".cache",       ".coverage",  ".idea",         ".vscode",     ".next",
    ".nuxt",  ".yarn",        ".pnp",       "htmlcov",       "coverage",    "dist",
    "build",  "target",       "out",        "output",        "bower_components",
    "vendor", "tmp",          "temp",       "logs",          "log"};
bool is_always_pruned_dir(std::string_view dirname);

// ---- helpers of the module ----------------------------------------------------------------

// The root's ".gitignore" then ".velmorignore" as one matcher; nullopt when neither gives a
// pattern line. An unreadable file contributes nothing; one that is not valid UTF-8 is read
// with U+FFFD in place of the bad bytes; a line that cannot be compiled is dropped alone.
std::optional<base::GitignoreMatcher> load_ignore_spec(const std::filesystem::path& repo_root);

// True when the first `sample_size` bytes of the file hold a zero byte, and for every file
// that cannot be opened as a regular file (missing, unreadable, FIFO, device). An empty file
// is text.
bool is_binary(const std::filesystem::path& path, std::size_t sample_size = BINARY_SAMPLE_BYTES);

// Code points of `text` divided by 4, rounded down.
std::int64_t count_tokens_estimate(std::string_view text);

// The text of a JSON argument value as it appears inside a result text: a string is
// itself, other values their display form (None, True, 5, [1, 2], {'k': 'v'}). The
// bootstrap client uses it too, to show a call's arguments.
std::string value_text(const base::Json& value);

// The refusal of a path outside the repository; what() is "Path traversal rejected: <path>".
class PathRejected : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- the runner ---------------------------------------------------------------------------

class ToolRunner {
 public:
  // Resolves `repo_root` (relative to the working directory when relative; every link
  // resolved, missing components tolerated), creates the platform cache folder
  // `.velmor/.platform/` with its parents, and reads the ignore files once. Throws
  // (std::filesystem::filesystem_error, std::runtime_error) when the folder cannot be
  // created or would lie outside the repository through a symbolic link.
  // With `staging`, the write tools put their files into that folder of the cache folder
  // (which must exist) instead of the cache folder itself, for the caller to move them into
  // the cache once the whole session succeeded.
  explicit ToolRunner(const std::filesystem::path& repo_root,
                      std::optional<std::string> staging = std::nullopt);

  const std::filesystem::path& repo_root() const { return repo_root_; }
  const std::string& root_basename() const { return root_basename_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::optional<base::GitignoreMatcher>& ignore_spec() const { return ignore_spec_; }

  // Runs the tool `name` with the call's argument object and returns its text; never
  // throws for an ordinary failure. Unknown names: "Unknown tool: <name>"; a missing
  // required argument: "Missing required argument '<key>' for tool '<name>'"; an argument
  // of the wrong kind, or `args` that is no object: "Tool '<name>' failed: <message>" (or
  // the tool's own error text for the tools that guard their whole run).
  std::string execute_tool(std::string_view name, const base::Json& args) const;

  // The tools (each returns its result or error text; none throws).
  std::string read_file(std::string_view file_path) const;
  std::string read_file_chunked(std::string_view file_path, std::int64_t start_line = 1,
                                std::int64_t max_lines = 100) const;
  std::string list_directory(std::string_view directory_path = ".") const;
  std::string grep_search(std::string_view pattern, std::string_view file_pattern = "*",
                          std::int64_t max_results = 100) const;
  std::string search_files(std::string_view pattern, std::int64_t max_results = 50) const;
  std::string write_state(std::string_view content) const;
  std::string write_map(std::string_view content) const;
  std::string write_rules(std::string_view content) const;

  // The absolute, fully resolved path inside the root that the agent's path names. A
  // leading component equal to the root's own name is dropped when only that makes a
  // missing path an existing one. Throws PathRejected for a path outside the root, and
  // std::invalid_argument for a path holding a NUL character.
  std::filesystem::path resolve_path(std::string_view relative_path) const;
  // Whether the ignore rules exclude a repository-relative path ("a/b", no trailing "/").
  bool is_ignored(std::string_view rel_path) const;
  // Whether a bare directory name is never listed or walked.
  static bool should_prune_dir(std::string_view dirname) { return is_always_pruned_dir(dirname); }

 private:
  // read_file_chunked with its window taken from `window` (max_lines, start_line) only after
  // the file passed its checks and was read, so a window argument of the wrong kind is
  // reported as a failure to read the chunk, not ahead of a missing or ignored file.
  using ChunkWindow = std::function<std::pair<std::int64_t, std::int64_t>()>;
  std::string read_chunk(std::string_view file_path, const ChunkWindow& window) const;
  std::string write_cache_file(std::string_view filename, std::string_view content) const;
  std::string rel_text(const std::filesystem::path& inside) const;

  std::filesystem::path repo_root_;
  std::string root_basename_;
  std::filesystem::path cache_dir_;
  std::optional<std::string> staging_;
  std::optional<base::GitignoreMatcher> ignore_spec_;
};

}  // namespace velmor::bootstrap::tool_runner
