#include "velmor/tools/search_kit.hpp"

#include <sys/stat.h>

#include <exception>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/tools/io_utils.hpp"

namespace velmor::tools::search_kit {

namespace fs = std::filesystem;
using executor::ToolResult;

namespace {

// Drops every "Error: " from a refusal text.
std::string without_error_prefix(std::string text) {
  const std::string_view prefix = "Error: ";
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.erase(at, prefix.size());
  }
  return text;
}

struct Search {
  const base::Regex& regex;
  const fs::path& root;
  std::int64_t max_results;
  base::Json matches = base::Json::array();

  bool full() const { return static_cast<std::int64_t>(matches.size()) >= max_results; }

  // Matches the lines of one file's text; stops as soon as the cap is reached.
  void scan(const fs::path& file, std::string_view text) {
    std::optional<std::string> rel = io_utils::relative_text(file, root);
    const std::string shown = rel && *rel != "." ? *rel : file.filename().string();
    std::int64_t line_no = 0;
    for (const std::string_view line : base::split_lines(text)) {
      ++line_no;
      // A line whose search runs into the engine's limits counts as no match.
      if (regex.search(line).matched()) {
        std::string entry = shown;
        entry += ':';
        entry += std::to_string(line_no);
        entry += ':';
        entry += line;
        matches.push_back(std::move(entry));
        if (full()) return;
      }
    }
  }
};

}  // namespace

bool should_skip_dir(std::string_view dir_name) {
  if (!dir_name.empty() && dir_name.front() == '.') return true;
  for (const std::string_view entry : SKIP_DIRS) {
    if (entry == dir_name) return true;
  }
  constexpr std::string_view egg = ".egg-info";
  return dir_name.size() >= egg.size() && dir_name.substr(dir_name.size() - egg.size()) == egg;
}

ToolResult grep(std::string_view pattern, const fs::path& repo_root, std::string_view path,
                std::int64_t max_results) {
  const std::string shown_path(path);
  base::RegexOptions options;
  options.python_syntax = true;
  const base::Regex regex(pattern, options);
  if (!regex.ok()) return ToolResult::fail("Invalid regex pattern: " + std::string(pattern));

  std::variant<fs::path, std::string> safe = io_utils::resolve_safe_path(path, repo_root);
  if (auto* refusal = std::get_if<std::string>(&safe)) {
    return ToolResult::fail(without_error_prefix(*refusal));
  }
  const fs::path target = std::get<fs::path>(safe);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      return ToolResult::fail("Path not found: " + shown_path);
    }
    throw fs::filesystem_error("cannot examine path", target,
                               std::error_code(errno, std::generic_category()));
  }
  const fs::path root = io_utils::resolve_fully(repo_root);
  Search search{regex, root, max_results};

  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_SIZE) {
      return ToolResult::fail("File too large: " + shown_path);
    }
    if (io_utils::is_binary_file(target)) return ToolResult::ok(base::Json::array());
    std::optional<std::string> text = io_utils::read_file_with_fallback(target, MAX_FILE_SIZE);
    if (!text) return ToolResult::fail("Cannot read file: " + shown_path);
    search.scan(target, *text);
    return ToolResult::ok(std::move(search.matches));
  }
  if (!S_ISDIR(st.st_mode)) return ToolResult::fail("Invalid path type: " + shown_path);

  // Links to folders are not followed; what lies below a skipped folder is never reported,
  // so such folders are not entered at all.
  std::error_code ec;
  fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    if (search.full()) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const bool is_link = entry.is_symlink(type_ec);
    if (!is_link && entry.is_directory(type_ec)) {
      if (should_skip_dir(entry.path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(type_ec)) continue;
    if (is_link) {
      try {
        if (!io_utils::is_within(io_utils::resolve_fully(entry.path()), root)) continue;
      } catch (const std::exception&) {
        continue;
      }
    }
    std::error_code size_ec;
    const std::uintmax_t size = entry.file_size(size_ec);
    if (size_ec || size > MAX_FILE_SIZE) continue;
    if (io_utils::is_binary_file(entry.path())) continue;
    std::optional<std::string> text = io_utils::read_file_with_fallback(entry.path(), MAX_FILE_SIZE);
    if (!text) continue;
    search.scan(entry.path(), *text);
  }
  // A folder that cannot be read for a reason other than permissions ends the walk; the
  // search then fails rather than passing off what it found so far as the whole answer.
  if (ec) throw fs::filesystem_error("cannot walk folder", target, ec);
  return ToolResult::ok(std::move(search.matches));
}

}  // namespace velmor::tools::search_kit
