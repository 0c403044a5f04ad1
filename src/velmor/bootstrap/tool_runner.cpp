// The runner's set-up, path confinement, ignore rules, dispatch and cache writes. The
// reading tools are in tool_runner_read.cpp, listing and searching in tool_runner_search.cpp.
#include "velmor/bootstrap/tool_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/bootstrap/tool_runner_internal.hpp"
#include "velmor/paths.hpp"
#include "velmor/tools/io_utils.hpp"

namespace velmor::bootstrap::tool_runner {

namespace fs = std::filesystem;
namespace io = velmor::tools::io_utils;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.bootstrap.tool_runner">;

// An argument of the wrong kind. Not a value error: the guarded tools report it as a
// failure to read or list, the others through the dispatch's "failed" text.
class ArgumentKindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required argument absent from the call.
struct MissingArgument {
  std::string key;
};

std::string text_arg(const Json& value, std::string_view key) {
  if (!value.is_string()) {
    throw ArgumentKindError("argument '" + std::string(key) + "' must be str, not " +
                            base::kind_name(value));
  }
  return value.get<std::string>();
}

std::int64_t int_arg(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw ArgumentKindError("argument '" + std::string(key) + "' is too large");
  }
  throw ArgumentKindError("argument '" + std::string(key) + "' must be int, not " +
                          base::kind_name(value));
}

const Json& required(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) throw MissingArgument{key};
  return *it;
}

const Json* optional_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// ---- module helpers ------------------------------------------------------------------------

bool is_always_pruned_dir(std::string_view dirname) {
  static const std::unordered_set<std::string_view> names(ALWAYS_PRUNE_DIRS.begin(),
                                                          ALWAYS_PRUNE_DIRS.end());
  return names.count(dirname) != 0;
}

std::optional<base::GitignoreMatcher> load_ignore_spec(const fs::path& repo_root) {
  return io::read_root_ignore_rules(repo_root);
}

bool is_binary(const fs::path& path, std::size_t sample_size) {
  if (sample_size == io::BINARY_SAMPLE_BYTES) return io::is_binary_file(path);
  base::UniqueFd fd = base::open_regular_file(path);
  if (!fd) return true;
  std::string sample(sample_size, '\0');
  std::size_t have = 0;
  while (have < sample_size) {
    const ssize_t n = ::read(fd.get(), sample.data() + have, sample_size - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(sample.data(), have).find('\0') != std::string_view::npos;
}

std::int64_t count_tokens_estimate(std::string_view text) {
  return static_cast<std::int64_t>(base::cp_length(text) / 4);
}

std::string value_text(const Json& value) { return base::text_form(value); }

// ---- the runner ----------------------------------------------------------------------------

ToolRunner::ToolRunner(const fs::path& repo_root, std::optional<std::string> staging)
    : staging_(std::move(staging)) {
  repo_root_ = io::resolve_fully(repo_root.empty() ? fs::path(".") : repo_root);
  root_basename_ = repo_root_.filename().string();
  cache_dir_ = paths::platform_dir(repo_root_);
  // The cache folder must not lead out of the repository through a link (".velmor" or
  // ".velmor/.platform" pointing elsewhere): nothing is created or written there.
  if (!io::is_within(io::resolve_fully(cache_dir_), repo_root_)) {
    throw std::runtime_error("cache folder " + cache_dir_.string() +
                             " resolves outside the repository");
  }
  fs::create_directories(cache_dir_);
  ignore_spec_ = load_ignore_spec(repo_root_);
}

fs::path ToolRunner::resolve_path(std::string_view relative_path) const {
  if (relative_path.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("embedded null byte");
  }
  std::string path(relative_path);
  // The agent often puts the project folder's own name, seen at the top of the tree, in
  // front of its paths. Drop it only when that turns a missing path into an existing one.
  try {
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      std::string part = path.substr(pos, slash - pos);
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      pos = slash + 1;
    }
    if (!parts.empty() && parts.front() == root_basename_) {
      std::string stripped;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!stripped.empty()) stripped += '/';
        stripped += parts[i];
      }
      if (stripped.empty()) stripped = ".";
      const fs::path full_candidate = repo_root_ / path;
      const fs::path stripped_candidate = stripped == "." ? repo_root_ : repo_root_ / stripped;
      std::error_code ec1, ec2;
      if (!fs::exists(full_candidate, ec1) && fs::exists(stripped_candidate, ec2)) {
        path = std::move(stripped);
      }
    }
  } catch (const std::exception&) {
    path = std::string(relative_path);
  }
  if (path == ".") return repo_root_;
  fs::path resolved;
  try {
    resolved = io::resolve_fully(repo_root_ / path);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(e.code().message());  // a link loop; no local path in the text
  }
  if (!io::is_within(resolved, repo_root_)) {
    throw PathRejected("Path traversal rejected: " + path);
  }
  return resolved;
}

bool ToolRunner::is_ignored(std::string_view rel_path) const {
  if (!ignore_spec_ || ignore_spec_->empty()) return false;
  return ignore_spec_->is_ignored(rel_path);
}

std::string ToolRunner::rel_text(const fs::path& inside) const {
  std::optional<std::string> rel = io::relative_text(inside, repo_root_);
  return rel ? *rel : inside.string();
}

// ---- cache writes --------------------------------------------------------------------------

std::string ToolRunner::write_state(std::string_view content) const {
  return write_cache_file("velmorstate.yaml", content);
}

std::string ToolRunner::write_map(std::string_view content) const {
  return write_cache_file("zozidazez.yaml", content);
}

std::string ToolRunner::write_rules(std::string_view content) const {
  return write_cache_file("ruzizorezed.yaml", content);
}

std::string ToolRunner::write_cache_file(std::string_view filename,
                                         std::string_view content) const {
  if (content.size() > MAX_WRITE_BYTES) {
    return "Error: Content too large (" + std::to_string(content.size()) +
           " bytes, max 10000000). Reduce output size.";
  }
  const std::string name(filename);
  try {
    const fs::path target = cache_dir_ / name;
    // Never write through a link, nor into a folder that now leads out of the repository. The
    // checks name the usual cases; the write itself reaches the folder from the repository
    // without following links, so one planted after them cannot redirect it either.
    if (!io::is_within(io::resolve_fully(cache_dir_), repo_root_)) {
      return "Error writing " + name + ": the cache folder resolves outside the repository";
    }
    fs::path folder = cache_dir_.lexically_relative(repo_root_);
    if (staging_) folder /= *staging_;
    const base::UniqueFd dir = base::open_dir_beneath(repo_root_, folder, false);
    if (base::entry_kind_at(dir.get(), name) == S_IFLNK) {
      return "Error writing " + name + ": the file is a symbolic link";
    }
    base::atomic_write_at(dir.get(), name, content, target);
  } catch (const std::exception& e) {
    return "Error writing " + name + ": " + e.what();
  }
  log().debug("wrote {} bytes to {}", content.size(), name);
  return "Wrote " + std::to_string(base::cp_length(content)) + " chars to .velmor/.platform/" +
         name;
}

// ---- dispatch ------------------------------------------------------------------------------

std::string ToolRunner::execute_tool(std::string_view name, const Json& args) const {
  const std::string tool(name);
  using Call = std::function<std::string(const Json&)>;
  // The guarded tools report a wrong kind of argument in their own words.
  auto guarded = [](const Json& args_obj, const char* key, const std::string& prefix,
                    const std::function<std::string()>& run) -> std::string {
    try {
      return run();
    } catch (const ArgumentKindError& e) {
      const Json* shown = optional_arg(args_obj, key);
      return prefix + "'" + (shown != nullptr ? value_text(*shown) : std::string(".")) +
             "': " + e.what();
    }
  };
  const std::vector<std::pair<std::string_view, Call>> table = {
      {"read_file",
       [&](const Json& a) {
         const Json& path = required(a, "file_path");
         return guarded(a, "file_path", "Error reading file ",
                        [&] { return read_file(text_arg(path, "file_path")); });
       }},
      {"read_file_chunked",
       [&](const Json& a) {
         const Json& path = required(a, "file_path");
         const Json* start = optional_arg(a, "start_line");
         const Json* max = optional_arg(a, "max_lines");
         return guarded(a, "file_path", "Error reading file chunk ", [&] {
           // The window is first used once the file has passed its checks.
           return read_chunk(text_arg(path, "file_path"), [&] {
             const std::int64_t max_lines = max != nullptr ? int_arg(*max, "max_lines") : 100;
             const std::int64_t start_line = start != nullptr ? int_arg(*start, "start_line") : 1;
             return std::make_pair(max_lines, start_line);
           });
         });
       }},
      {"list_directory",
       [&](const Json& a) {
         const Json* dir = optional_arg(a, "directory_path");
         return guarded(a, "directory_path", "Error listing ", [&] {
           return list_directory(dir != nullptr ? text_arg(*dir, "directory_path") : ".");
         });
       }},
      {"grep_search",
       [&](const Json& a) {
         const std::string pattern = text_arg(required(a, "pattern"), "pattern");
         const Json* fp = optional_arg(a, "file_pattern");
         const Json* max = optional_arg(a, "max_results");
         return grep_search(pattern, fp != nullptr ? text_arg(*fp, "file_pattern") : "*",
                            max != nullptr ? int_arg(*max, "max_results") : 100);
       }},
      {"search_files",
       [&](const Json& a) {
         const std::string pattern = text_arg(required(a, "pattern"), "pattern");
         const Json* max = optional_arg(a, "max_results");
         return search_files(pattern, max != nullptr ? int_arg(*max, "max_results") : 50);
       }},
      {"write_state",
       [&](const Json& a) { return write_state(text_arg(required(a, "content"), "content")); }},
      {"write_map",
       [&](const Json& a) { return write_map(text_arg(required(a, "content"), "content")); }},
      {"write_rules",
       [&](const Json& a) { return write_rules(text_arg(required(a, "content"), "content")); }},
  };
  try {
    for (const auto& [tool_name, call] : table) {
      if (tool_name != name) continue;
      if (!args.is_object()) {
        throw ArgumentKindError(std::string("arguments must be dict, not ") + base::kind_name(args));
      }
      return call(args);
    }
    return "Unknown tool: " + tool;
  } catch (const MissingArgument& missing) {
    return "Missing required argument '" + missing.key + "' for tool '" + tool + "'";
  } catch (const std::exception& e) {
    return "Tool '" + tool + "' failed: " + e.what();
  }
}

}  // namespace velmor::bootstrap::tool_runner
