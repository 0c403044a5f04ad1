// list_directory, grep_search, search_files and the tree walk they share.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/wildcard.hpp"
#include "velmor/bootstrap/tool_runner.hpp"
#include "velmor/bootstrap/tool_runner_internal.hpp"
#include "velmor/tools/io_utils.hpp"

namespace velmor::bootstrap::tool_runner {

namespace fs = std::filesystem;
namespace io = velmor::tools::io_utils;

// ---- the walk ------------------------------------------------------------------------------

namespace detail {

namespace {

// Closes a DIR stream on every way out.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) ::closedir(d);
  }
};

struct PendingDir {
  fs::path abs;
  std::string rel;  // "" for the root
};

}  // namespace

void walk_tree(const fs::path& root, const std::function<bool(std::string_view)>& prune,
               const std::function<bool(const WalkFile&)>& visit) {
  std::vector<PendingDir> stack;
  stack.push_back({root, ""});
  std::vector<std::string> dirs;
  while (!stack.empty()) {
    PendingDir current = std::move(stack.back());
    stack.pop_back();
    // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
    const int fd = ::open(current.abs.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    dirs.clear();
    std::string rel;
    fs::path abs;
    const fs::path no_path;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;  // a FIFO, device or socket
      }
      if (type == DT_DIR) {
        dirs.emplace_back(name);
        continue;
      }
      const bool is_link = type == DT_LNK;
      // A link to a folder is neither a file nor entered.
      if (is_link && ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
      rel.assign(current.rel);
      if (!rel.empty()) rel += '/';
      rel += name;
      // Only a link's path is ever looked at; building one per file would cost allocations.
      if (is_link) abs = current.abs / entry->d_name;
      const WalkFile file{name, rel, is_link ? abs : no_path, is_link, type == DT_REG, fd};
      if (!visit(file)) return;
    }
    // Subfolders in listing order: pushed in reverse so the first is walked first.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (prune(*it)) continue;
      std::string sub_rel = current.rel.empty() ? *it : current.rel + "/" + *it;
      stack.push_back({current.abs / *it, std::move(sub_rel)});
    }
  }
}

}  // namespace detail

namespace {

// Whether a file met by a walk may be opened: a link must resolve inside the repository.
bool link_stays_inside(const detail::WalkFile& file, const fs::path& root) {
  if (!file.is_link) return true;
  try {
    return io::is_within(io::resolve_fully(file.abs), root);
  } catch (const std::exception&) {
    return false;
  }
}

// Reads `fd` from its offset into `out` (appending) until `out` holds `limit` bytes or the
// end is reached; false on a read error. A short read of a regular file is its end, so a
// small file costs one read.
bool read_more(int fd, std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::size_t have = out.size();
    const std::size_t want = std::min<std::size_t>(limit - have, std::size_t{1} << 20);
    out.resize(have + want);
    const ssize_t n = ::read(fd, out.data() + have, want);
    if (n < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      return false;
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
  }
  return true;
}

constexpr std::size_t kWholeReadBytes = std::size_t{64} << 10;

// The bytes of a walked file that the grep search reads: a regular file of at most
// MAX_FILE_BYTES whose first BINARY_SAMPLE_BYTES hold no zero byte. The entry is opened
// relative to its open folder (no path walk per file); one that was no link when listed is
// opened without following links, so a link swapped in since then leads nowhere. The open
// neither blocks nor takes a terminal, and anything but a regular file is refused right after
// it, unread.
bool read_searchable(const detail::WalkFile& file, std::string& buffer) {
  const char* const name = file.name.data();
  struct stat st {};
  // An entry listed as a regular file is not looked at before the open (one path lookup
  // less per file): the open refuses a link and the look after it anything else.
  if (!file.is_regular) {
    const int no_follow = file.is_link ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(file.dir_fd, name, &st, no_follow) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  // O_NONBLOCK keeps a FIFO swapped in since the look from blocking the open.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (file.is_link ? 0 : O_NOFOLLOW);
  const base::UniqueFd fd(::openat(file.dir_fd, name, flags));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_BYTES) {
    return false;
  }
  buffer.clear();
  const auto size = static_cast<std::size_t>(st.st_size);
  const auto has_zero = [&] {
    return std::string_view(buffer).substr(0, BINARY_SAMPLE_BYTES).find('\0') !=
           std::string_view::npos;
  };
  // A file of up to kWholeReadBytes is read whole at once (with one byte past its size):
  // one read is cheaper than a sample and the rest. A bigger file's sample comes first.
  if (size >= kWholeReadBytes) {
    const std::size_t first = std::min(size + 1, BINARY_SAMPLE_BYTES);
    if (!read_more(fd.get(), buffer, first) || has_zero()) return false;
    if (buffer.size() < first) return true;
  }
  // Then the rest, with one byte past the size; a file that grew since its size was taken
  // is read on up to one byte past the limit.
  if (!read_more(fd.get(), buffer, size + 1)) return false;
  if (buffer.size() > size && !read_more(fd.get(), buffer, MAX_FILE_BYTES + 1)) return false;
  return buffer.size() <= MAX_FILE_BYTES && !has_zero();
}

// ---- line matching -------------------------------------------------------------------------

// Whether a match found in the whole text proves at least as much as the same search line by
// line: true for patterns whose verdict on a line cannot depend on the text around it.
// Look-arounds, atomic groups, possessive quantifiers, subject anchors, recursion and
// backtracking verbs can; for those every line is searched on its own.
bool whole_text_search_is_sound(std::string_view p) {
  for (std::string_view bad : {"*+", "++", "?+", "}+", "(*", "\\A", "\\z", "\\Z", "\\G", "\\K",
                               "\\g"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  for (std::size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
    std::string_view rest = p.substr(at + 2);
    if (rest.empty()) return false;
    const char c = rest.front();
    if (c == ':' || c == '\'') continue;
    if (c == '<' || (c == 'P' && rest.size() > 1 && rest[1] == '<')) {
      const std::size_t n = c == '<' ? 1 : 2;
      if (rest.size() > n && (std::isalpha(static_cast<unsigned char>(rest[n])) != 0 ||
                              rest[n] == '_')) {
        continue;  // a named group
      }
      return false;
    }
    // Inline flags such as (?i) or (?s:...); extended mode (x) changes how the rest reads.
    std::size_t i = 0;
    while (i < rest.size() && std::strchr("imsn-", rest[i]) != nullptr) ++i;
    if (i == 0 || i >= rest.size() || (rest[i] != ')' && rest[i] != ':')) return false;
  }
  return true;
}

// A plain literal pattern (no regex syntax at all): the longest stretch of it whose bytes
// match only themselves and their ASCII other case, lowercased; empty when there is none
// worth searching for. Case-blind matching lets "k" and "s" match the Kelvin sign and the
// long s, and a non-ASCII letter its other cases, so those end a stretch.
std::string literal_prefilter(std::string_view pattern) {
  constexpr std::string_view kSyntax = "\\.^$|?*+()[]{}#\r\n";
  std::string best;
  std::string run;
  for (const char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (kSyntax.find(c) != std::string_view::npos) return "";
    if (u >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S') {
      run.clear();
      continue;
    }
    run.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (run.size() > best.size()) best = run;
  }
  return best.size() >= 3 ? best : "";
}

class LineSearcher {
 public:
  explicit LineSearcher(const std::string& pattern) {
    base::RegexOptions options;
    options.case_insensitive = true;
    options.python_syntax = true;
    line_ = base::Regex(pattern, options);
    if (line_.ok() && whole_text_search_is_sound(pattern)) {
      options.multiline = true;
      whole_ = base::Regex(pattern, options);
      use_whole_ = whole_.ok();
      empty_line_matches_ = line_.search(std::string_view()).matched();
      if (use_whole_ && !empty_line_matches_) prefilter_ = literal_prefilter(pattern);
    }
  }

  bool ok() const { return line_.ok(); }
  const std::string& error() const { return line_.error(); }

  // Calls `hit(line_number, line)` for each matching line of `text` (split at LF) until it
  // returns false; returns false when it did.
  template <typename Hit>
  bool scan(std::string_view text, Hit&& hit) const {
    std::size_t pos = 0;
    std::int64_t line_no = 1;
    if (use_whole_) {
      // The empty line after a final line end is left to the loop below: in multi-line
      // mode "^" does not match at the very end of the text.
      while (pos < text.size()) {
        // A literal is found by a plain scan for a stretch of it; the line is checked below.
        base::RegexMatch m;
        if (prefilter_.empty()) {
          m = whole_.search(text, pos);
        } else if (const std::size_t at = base::byte_scan::find_caseless(text, prefilter_, pos);
                   at != std::string_view::npos) {
          m.outcome = base::MatchOutcome::match;
          m.start = at;
        }
        if (m.outcome == base::MatchOutcome::limit_hit) break;  // finish line by line
        if (m.outcome != base::MatchOutcome::match) {
          // Nothing more up to the end; only the empty line after a final line end is left.
          if (text.back() != '\n' || !empty_line_matches_) return true;
          line_no += std::count(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), '\n');
          return hit(line_no, std::string_view());
        }
        std::size_t start = pos;
        if (m.start > pos) {
          const void* nl = ::memrchr(text.data() + pos, '\n', m.start - pos);
          if (nl != nullptr) start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        }
        line_no += std::count(text.begin() + static_cast<std::ptrdiff_t>(pos),
                              text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line_.search(line).matched() && !hit(line_no, line)) return false;
        if (end == text.size()) return true;
        pos = end + 1;
        ++line_no;
      }
    }
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(pos, end - pos);
      if (line_.search(line).matched() && !hit(line_no, line)) return false;
      if (end == text.size()) break;
      pos = end + 1;
      ++line_no;
    }
    return true;
  }

 private:
  base::Regex line_;
  base::Regex whole_;
  bool use_whole_ = false;
  bool empty_line_matches_ = false;
  std::string prefilter_;  // see literal_prefilter
};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// ---- list_directory ------------------------------------------------------------------------

std::string ToolRunner::list_directory(std::string_view directory_path) const {
  const std::string shown(directory_path);
  try {
    const fs::path target = resolve_path(directory_path);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return "Error: Directory '" + shown + "' does not exist";
      }
      // The system's words only: local absolute paths stay out of the agent's texts.
      throw std::runtime_error(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return "Error: '" + shown + "' is not a directory";

    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, void (*)(DIR*)> dir(::opendir(target.c_str()),
                                               [](DIR* d) { if (d != nullptr) ::closedir(d); });
      if (!dir) {
        // The system's words only: local absolute paths stay out of the agent's texts.
        throw std::runtime_error(std::strerror(errno));
      }
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
      }
    }
    std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order

    const std::string base_rel = rel_text(target);
    std::vector<std::string> lines;
    for (const std::string& name : names) {
      const std::string rel = base_rel == "." ? name : base_rel + "/" + name;
      if (is_ignored(rel)) continue;
      const fs::path entry = target / name;
      struct stat lst {};
      const bool is_link = ::lstat(entry.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      struct stat est {};
      const bool followed = ::stat(entry.c_str(), &est) == 0;
      if (followed && S_ISDIR(est.st_mode)) {
        if (should_prune_dir(name)) continue;
        if (is_link) {
          fs::path real;
          try {
            real = io::resolve_fully(entry);
          } catch (const std::exception&) {
            continue;
          }
          if (!io::is_below(real, repo_root_)) {
            lines.push_back("  " + name + "/ -> [external symlink]");
            continue;
          }
        }
        lines.push_back("  " + name + "/");
        continue;
      }
      if (is_link) {
        // A link whose target (existing or not) lies outside shows nothing of it.
        try {
          if (!io::is_within(io::resolve_fully(entry), repo_root_)) continue;
        } catch (const std::exception&) {
          continue;
        }
      }
      const std::uintmax_t size = followed ? static_cast<std::uintmax_t>(est.st_size) : 0;
      lines.push_back("  " + name + " (" + std::to_string(size) + " bytes)");
    }
    if (lines.empty()) return "Directory '" + shown + "' is empty or all contents excluded";
    return "Contents of '" + shown + "':\n" + join_lines(lines);
  } catch (const std::invalid_argument& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return "Error listing '" + shown + "': " + e.what();
  }
}

// ---- grep_search ---------------------------------------------------------------------------

std::string ToolRunner::grep_search(std::string_view pattern, std::string_view file_pattern,
                                    std::int64_t max_results) const {
  const std::string pattern_text(pattern);
  const std::size_t length = base::cp_length(pattern);
  if (length > MAX_REGEX_LEN) {
    return "Error: Pattern too long (" + std::to_string(length) + " chars, max 1000)";
  }
  const LineSearcher searcher(pattern_text);
  if (!searcher.ok()) return "Invalid regex: " + searcher.error();
  const base::WildcardPattern wildcard(file_pattern);

  std::vector<std::string> results;
  std::string buffer;
  const auto prune = [](std::string_view name) { return is_always_pruned_dir(name); };
  detail::walk_tree(repo_root_, prune, [&](const detail::WalkFile& file) {
    if (is_ignored(file.rel)) return true;
    if (!wildcard.matches(file.name) && !wildcard.matches(file.rel)) return true;
    if (!link_stays_inside(file, repo_root_)) return true;
    // Opens regular files only; a FIFO, device or dangling link is passed over unopened.
    if (!read_searchable(file, buffer)) return true;
    detail::decode_text(buffer);
    return searcher.scan(buffer, [&](std::int64_t line_no, std::string_view line) {
      std::string entry = file.rel;
      entry += ':';
      entry += std::to_string(line_no);
      entry += ": ";
      entry += base::rstrip(line);
      results.push_back(std::move(entry));
      return static_cast<std::int64_t>(results.size()) < max_results;
    });
  });

  if (results.empty()) return "No matches for '" + pattern_text + "'";
  std::string out = "Found " + std::to_string(results.size()) + " matches for '" + pattern_text +
                    "':\n" + join_lines(results);
  if (static_cast<std::int64_t>(results.size()) >= max_results) {
    out += "\n(limited to " + std::to_string(max_results) + ")";
  }
  return out;
}

// ---- search_files --------------------------------------------------------------------------

std::string ToolRunner::search_files(std::string_view pattern, std::int64_t max_results) const {
  const std::string pattern_text(pattern);
  const base::WildcardPattern wildcard(pattern);
  std::vector<std::string> results;
  const auto prune = [](std::string_view name) { return is_always_pruned_dir(name); };
  detail::walk_tree(repo_root_, prune, [&](const detail::WalkFile& file) {
    if (is_ignored(file.rel)) return true;
    if (!wildcard.matches(file.rel) && !wildcard.matches(file.name)) return true;
    if (!link_stays_inside(file, repo_root_)) return true;
    results.push_back(file.rel);
    return static_cast<std::int64_t>(results.size()) < max_results;
  });
  if (results.empty()) return "No files matching '" + pattern_text + "'";
  return "Found " + std::to_string(results.size()) + " files matching '" + pattern_text +
         "':\n" + join_lines(results);
}

}  // namespace velmor::bootstrap::tool_runner
