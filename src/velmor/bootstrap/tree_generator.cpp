/*
 * Produces an indented text listing of a directory tree, walking it with POSIX opendir, readdir,
 * lstat and stat. generate_directory_tree resolves the root and hands it to TreeWriter. TreeWriter
 * loads the root's ignore rules once, then recurses through write_dir, which asks entries for each
 * folder's children after filtering and sorting them. The output text, the line count and the
 * truncation flag belong to the writer and are shared by the whole recursion. Once the line budget
 * is spent, the flag makes every level still open stop at once.
 */
#include "velmor/bootstrap/tree_generator.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmor/base/gitignore.hpp"
#include "velmor/tools/io_utils.hpp"

namespace velmor::bootstrap::tree_generator {

namespace fs = std::filesystem;
namespace io = velmor::tools::io_utils;

namespace {

// The folders the bootstrap tools never list or walk; the tree leaves them out as well.
constexpr std::array<std::string_view, 34> kSkipDirs = {
    ".git",   ".svn",  ".hg",     "node_modules", "__pycache__",   ".venv",       "venv",
    "env",    ".pytest_cache",    ".mypy_cache",  ".ruff_cache",   ".tox",        ".eggs",
    ".cache", ".coverage",        ".idea",        ".vscode",       ".next",       ".nuxt",
    ".yarn",  ".pnp",  "htmlcov", "coverage",     "dist",          "build",       "target",
    "out",    "output",           "bower_components",              "vendor",      "tmp",
    "temp",   "logs",  "log"};

bool skipped_dir(std::string_view name) {
  // The set is built on the first call only. Its views point into kSkipDirs, which lives for the
  // whole program, so they never dangle.
  static const std::unordered_set<std::string_view> names(kSkipDirs.begin(), kSkipDirs.end());
  return names.count(name) != 0;
}

struct Entry {
  std::string name;
  bool is_dir = false;
};

class TreeWriter {
 public:
  TreeWriter(fs::path root, int max_depth)
      : root_(std::move(root)), max_depth_(max_depth), ignore_(load_rules(root_)) {}

  std::string run() {
    std::string name = root_.filename().string();
    // A root such as "/" has an empty filename, so the full path string is used as its name
    // instead.
    if (name.empty()) name = root_.string();
    out_ = name + "/\n";
    // The name line counts as the first line, so the MAX_TREE_LINES check in write_dir includes
    // it.
    lines_ = 1;
    struct stat st {};
    // When stat fails or the root is not a directory, the result is the name line alone.
    if (::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) write_dir(root_, "", 1);
    return out_;
  }

 private:
  // Any exception while reading the rules leaves ignore_ empty, and then nothing is ignored; the
  // tree is still built.
  static std::optional<base::GitignoreMatcher> load_rules(const fs::path& root) {
    try {
      return io::read_root_ignore_rules(root);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // rel is the path relative to the root with "/" separators, e.g. "src/a.c"; with no rules loaded
  // this is always false.
  bool ignored(const std::string& rel) const { return ignore_ && ignore_->is_ignored(rel); }

  std::vector<Entry> entries(const fs::path& dir, const std::string& rel) const {
    std::vector<Entry> found;
    // The closedir deleter closes the handle on every return, including when an exception leaves
    // the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
    if (!handle) return found;
    while (const dirent* d = ::readdir(handle.get())) {
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      // At the top level rel is empty, so the entry "src" gives "src"; inside "src" the entry
      // "a.c" gives "src/a.c".
      const std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (ignored(child_rel)) continue;
      const fs::path child = dir / d->d_name;
      struct stat lst {};
      // lstat does not follow links, so links can be recognised below. An entry that vanished
      // after readdir is dropped.
      if (::lstat(child.c_str(), &lst) != 0) continue;
      bool is_dir = S_ISDIR(lst.st_mode);
      if (S_ISLNK(lst.st_mode)) {
        // A link shows up only when it stays inside the repository; it is never opened.
        try {
          // The link is followed to its final target. A link that cannot be resolved, or whose
          // target lies outside root_, is left out.
          if (!io::is_within(io::resolve_fully(child), root_)) continue;
        } catch (const std::exception&) {
          continue;
        }
        struct stat st {};
        is_dir = ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
          // The name of a link to a directory gets the "/" while is_dir stays false. write_dir
          // then prints it with the slash but never recurses into it, and the sort still counts it
          // as a directory.
          found.push_back({std::string(name), false});  // shown, not entered
          found.back().name += "/";
          continue;
        }
      }
      // The skip list applies only to real directories, so a file named "build" is still listed.
      // Links to directories already left the loop above.
      if (is_dir && skipped_dir(name)) continue;
      found.push_back({std::string(name), is_dir});
    }
    // Directories, including links to directories that carry a trailing "/", sort before files;
    // within each group names compare byte by byte.
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
      const bool a_dir = a.is_dir || (!a.name.empty() && a.name.back() == '/');
      const bool b_dir = b.is_dir || (!b.name.empty() && b.name.back() == '/');
      if (a_dir != b_dir) return a_dir;
      return a.name < b.name;
    });
    return found;
  }

  void add_line(const std::string& line) {
    out_ += line;
    out_ += '\n';
    ++lines_;
  }

  // depth is the level of the entries listed here and sets the indent: level 1 gets two spaces,
  // level 2 gets four.
  void write_dir(const fs::path& dir, const std::string& rel, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    const std::vector<Entry> found = entries(dir, rel);
    for (std::size_t i = 0; i < found.size(); ++i) {
      // A deeper call that hit the line limit set truncated_, which also ends this loop and every
      // outer one.
      if (truncated_) return;
      // The count includes the current entry. With 250 entries, reaching i == 200 prints "... (50
      // more)".
      const std::string more = indent + "... (" + std::to_string(found.size() - i) + " more)";
      if (i == MAX_ENTRIES_PER_DIR) {
        add_line(more);
        return;
      }
      if (lines_ + 1 >= MAX_TREE_LINES) {
        add_line(more);
        truncated_ = true;
        return;
      }
      const Entry& entry = found[i];
      add_line(indent + entry.name + (entry.is_dir ? "/" : ""));
      // Recursion stops at max_depth: with 4, directories on level 4 are printed but not opened.
      if (entry.is_dir && depth < max_depth_) {
        // entry.name has no trailing "/" for real directories, so it can be appended to both the
        // path and rel directly.
        write_dir(dir / entry.name, rel.empty() ? entry.name : rel + "/" + entry.name, depth + 1);
      }
    }
  }

  fs::path root_;
  int max_depth_;
  std::optional<base::GitignoreMatcher> ignore_;
  // out_ and lines_ grow only through add_line, which keeps the count equal to the number of lines
  // written.
  std::string out_;
  std::size_t lines_ = 0;
  bool truncated_ = false;
};

}  // namespace

std::string generate_directory_tree(const fs::path& root, int max_depth) {
  fs::path resolved;
  try {
    // When full resolution throws, the fallback is the absolute, lexically normalised path, with
    // links left as they are.
    resolved = io::resolve_fully(root);
  } catch (const std::exception&) {
    resolved = fs::absolute(root).lexically_normal();
  }
  return TreeWriter(resolved, max_depth).run();
}

}  // namespace velmor::bootstrap::tree_generator
