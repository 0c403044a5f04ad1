// Which Claude Code session log belongs to a repository. Claude Code names a project
// folder after the directory it was launched in, by an encoding it does not document; we
// fold both sides to one lossy key, then verify every candidate by the working directory
// the log itself recorded.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/claude_link_internal.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::agents::claude_link {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The error of a path that is simply not there (also through a dangling link or a
// link loop): such an entry is no folder, and no reason to give up on the others.
bool missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// Absolute, links resolved, no "." or ".."; a missing tail is kept as written.
std::optional<fs::path> real_path(const fs::path& path) {
  // A NUL would cut the text short at the system call: it names no path at all.
  if (path.native().find('\0') != fs::path::string_type::npos) return std::nullopt;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  if (out.is_relative()) {
    out = fs::absolute(out, ec);
    if (ec) return std::nullopt;
  }
  return out;
}

bool starts_with_dir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == fs::path::preferred_separator;
}

// Without a home folder there is no store (never a path relative to the working folder).
std::optional<fs::path> store_dir() {
  const auto home = velmor::base::home_folder();
  if (!home) return std::nullopt;
  return *home / ".claude" / "projects";
}

bool has_jsonl_suffix(const std::string& name) {
  return name.size() >= 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0;
}

double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

std::string ClaudeLinkAdapter::project_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (is_ascii_alnum(byte)) {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    velmor::base::next_code_point(text, pos);
    // A well-formed character is one "-"; undecodable bytes are one "-" each, as a file
    // name read with surrogate escapes would be.
    const std::string_view piece = text.substr(start, pos - start);
    out.append(velmor::base::is_valid_utf8(piece) ? 1 : piece.size(), '-');
  }
  return out;
}

std::vector<fs::path> ClaudeLinkAdapter::candidate_project_dirs(const fs::path& repo_root) {
#ifdef _WIN32
  // Drive-letter colons cannot stand in a folder name: the encoding does not carry over.
  (void)repo_root;
  return {};
#else
  const auto store_path = store_dir();
  if (!store_path) return {};
  const fs::path& store = *store_path;
  std::error_code ec;
  if (!fs::is_directory(store, ec)) return {};
  const auto real_repo = real_path(repo_root);
  const auto real_store = real_path(store);
  if (!real_repo || !real_store) return {};
  const std::string root_key = project_key(real_repo->string());
  const std::string store_text = real_store->string();

  std::vector<fs::path> out;
  fs::directory_iterator it(store, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const auto status = fs::status(entry, ec);
    if (ec && !missing(ec)) return {};
    ec.clear();
    if (!fs::is_directory(status)) continue;  // dangling links too
    const std::string name = entry.filename().string();
    const std::string key = project_key(name);
    // A session launched in a subdirectory lives in a folder whose key extends ours.
    if (key != root_key && !(key.size() > root_key.size() && key.starts_with(root_key) &&
                             key[root_key.size()] == '-')) {
      continue;
    }
    const auto real_entry = real_path(entry);
    if (!real_entry) return {};
    // A linked folder that leads out of the store is not ours to read.
    if (!starts_with_dir(real_entry->string(), store_text)) continue;
    out.push_back(store / name);
  }
  if (ec) return {};
  return out;
#endif
}

std::optional<std::string> ClaudeLinkAdapter::session_cwd(const fs::path& path) {
  std::optional<std::string> found;
  velmor::base::JsonlReader reader;
  // Blank and unparsable lines count towards the limit; the reader numbers every line.
  reader.read_file(path, [&](velmor::base::JsonlLine& line) {
    if (line.number() > CWD_SCAN_LINES) return false;
    if (!line.is_object()) return true;
    auto cwd = line.get_string({"cwd"});
    if (!cwd || cwd->empty()) return true;
    found = std::move(cwd);
    return false;
  });
  return found;
}

bool ClaudeLinkAdapter::crosses_nested_checkout(const fs::path& real_cwd, const fs::path& real_repo) {
  fs::path current = real_cwd;
  while (current != real_repo && current.parent_path() != current) {
    std::error_code ec;
    const auto status = fs::symlink_status(current / ".git", ec);
    // A ".git" of any kind (folder, worktree file, even a dangling link) marks a checkout
    // of its own; an error counts the same, so nothing is attributed on a doubt.
    if (ec && !missing(ec)) return true;
    if (!ec && fs::exists(status)) return true;
    current = current.parent_path();
  }
  return false;
}

bool ClaudeLinkAdapter::session_belongs(const fs::path& jsonl, const fs::path& real_repo, bool exact_dir) {
  const auto recorded = session_cwd(jsonl);
  // Without a recorded directory only an exact folder match decides: a prefix match fits a
  // neighbouring repository as well as a subdirectory.
  if (!recorded) return exact_dir;
  const auto real_cwd = real_path(fs::path(*recorded));
  if (!real_cwd) return false;
  if (*real_cwd == real_repo) return true;
  if (!starts_with_dir(real_cwd->string(), real_repo.string())) return false;
  std::error_code ec;
  if (!fs::is_directory(*real_cwd, ec)) return false;
  return !crosses_nested_checkout(*real_cwd, real_repo);
}

std::optional<fs::path> ClaudeLinkAdapter::resolve_session_file(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const std::vector<fs::path> dirs = candidate_project_dirs(repo_root);
  if (dirs.empty()) return std::nullopt;
  const auto real_repo = real_path(repo_root);
  if (!real_repo) return std::nullopt;
  const std::string root_key = project_key(real_repo->string());

  if (session_id) {
    if (!is_session_uuid(*session_id)) {
      detail::log().debug("Rejecting non-UUID session_id: {}",
                          velmor::base::quoted_form(velmor::base::cp_cut(*session_id, 50)));
      return std::nullopt;
    }
    // The id names the session; the search stays inside the repository's folders.
    for (const fs::path& dir : dirs) {
      const fs::path log = dir / (*session_id + ".jsonl");
      std::error_code ec;
      if (fs::is_regular_file(log, ec)) return log;
    }
    return std::nullopt;
  }

  std::vector<std::pair<double, fs::path>> candidates;
  for (const fs::path& dir : dirs) {
    std::vector<std::pair<double, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!has_jsonl_suffix(name) || !is_session_uuid(std::string_view(name).substr(0, name.size() - 6))) {
        continue;  // sub-agent logs and anything else not named by a session id
      }
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found.emplace_back(mtime_seconds(st), it->path());
    }
    if (ec) continue;  // this folder only
    std::move(found.begin(), found.end(), std::back_inserter(candidates));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  const std::size_t verified = std::min(candidates.size(), MAX_SESSIONS_VERIFIED);
  for (std::size_t i = 0; i < verified; ++i) {
    const fs::path& log = candidates[i].second;
    const bool exact = project_key(log.parent_path().filename().string()) == root_key;
    if (session_belongs(log, *real_repo, exact)) return log;
  }
  if (candidates.size() > MAX_SESSIONS_VERIFIED) {
    detail::log().debug("No session verified in the {} newest of {} candidates for {}",
                        MAX_SESSIONS_VERIFIED, candidates.size(), repo_root.string());
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeLinkAdapter::get_session_id(const fs::path& repo_root) const {
  try {
    const auto log = resolve_session_file(repo_root, std::nullopt);
    if (!log) return std::nullopt;
    return log->stem().string();
  } catch (const std::exception& error) {
    detail::log().debug("Failed to resolve Claude Code session ID: {}", error.what());
  } catch (...) {
    detail::log().debug("Failed to resolve Claude Code session ID");
  }
  return std::nullopt;
}

}  // namespace velmor::agents::claude_link
