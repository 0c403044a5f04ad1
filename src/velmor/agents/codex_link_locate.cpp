// Which Codex CLI rollout belongs to a session. Codex CLI files its rollouts by date, not
// by project, so a rollout counts for a repository only when its own first record names
// the repository as its working directory.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/codex_link_internal.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::codex_link {

namespace fs = std::filesystem;

namespace detail {

// The size check keeps the prefix and suffix from overlapping, so "rollout.jsonl" fails while
// "rollout-.jsonl" (8 + 6 = 14 characters, empty middle) passes.
bool is_rollout_name(std::string_view name) {
  constexpr std::string_view prefix = "rollout-";
  constexpr std::string_view suffix = ".jsonl";
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// Uses an explicit stack of folders rather than recursion. An entry is offered to `visit` before
// its folder is listed. So an entry that is both wanted and a folder is visited and then still
// entered.
void search_below(const fs::path& root, const std::function<bool(std::string_view)>& wanted,
                  const std::function<bool(const fs::path&)>& visit) {
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> subfolders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A listing error, at the start or midway, ends that folder quietly, and the search continues
    // with the folders still pending.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      // Returning here also abandons every folder still pending, so the first match `visit`
      // accepts ends the whole search.
      if (wanted(entry.filename().native()) && !visit(entry)) return;
      std::error_code status_ec;
      // `is_directory` gives false when the status cannot be read, so such entries are never
      // entered.
      if (it->is_directory(status_ec) && !it->is_symlink(status_ec)) subfolders.push_back(entry);
    }
    // Depth first, in listing order.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
}

// Zero means the reader failed without a system error number. A nonzero value gets the generic
// category's text for that errno.
std::string read_error_text(int error_number) {
  return error_number != 0 ? std::generic_category().message(error_number) : std::string("not a regular file");
}

}  // namespace detail

namespace {

// The fully resolved path; none when it cannot be resolved (gone, a loop, no access).
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  // `canonical` requires the path to exist, so a vanished file yields none here.
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool inside(const fs::path& resolved_file, const fs::path& resolved_root) {
  // The trailing separator stops a sibling such as "/h/.codex/sessions-old/r.jsonl" from counting
  // as inside "/h/.codex/sessions". The root itself never counts as inside.
  const std::string root_text = resolved_root.string() + static_cast<char>(fs::path::preferred_separator);
  return resolved_file.string().starts_with(root_text);
}

// A regular file (links followed) whose resolved path stays inside the resolved root.
bool qualifies(const fs::path& entry, const fs::path& resolved_root) {
  std::error_code ec;
  // `status` follows links. On error it gives a type that is not regular, so unreadable entries
  // are rejected.
  if (!fs::is_regular_file(fs::status(entry, ec))) return false;
  const auto real = resolved(entry);
  return real && inside(*real, resolved_root);
}

// The text of a path as the recorded working directories are compared with it: repeated
// separators and "." components folded, no trailing separator.
std::string path_text(const fs::path& path) {
  // Traced: "/repo//./src/" splits into "", "repo", "", ".", "src", "" and becomes "/repo/src".
  // Both "" and "./" become ".". A ".." part is kept as it is.
  const std::string raw = path.string();
  std::string out;
  if (raw.starts_with('/')) out = "/";
  std::size_t pos = 0;
  // Using `<=` with `min(find, size)` lets the last segment, which has no slash after it, be taken
  // before `pos` passes the end.
  while (pos <= raw.size()) {
    const std::size_t end = std::min(raw.find('/', pos), raw.size());
    const std::string_view part(raw.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      // Skipped when `out` is just the leading "/", so no double slash appears.
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(part);
    }
    pos = end + 1;
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

// CODEX_HOME wins. Otherwise the home folder's ".codex/sessions" is used, and there is none when
// no home folder is known.
std::optional<fs::path> CodexLinkAdapter::sessions_root() {
  // An empty CODEX_HOME names no folder: it would make the search relative to the
  // working directory.
  if (const auto codex_home = velmor::base::env_value("CODEX_HOME"))
    return fs::path(*codex_home) / "sessions";
  const auto home = velmor::base::home_folder();
  if (!home) return std::nullopt;
  return *home / ".codex" / "sessions";
}

// Gives the first qualifying match in depth-first listing order, not the newest one.
std::optional<fs::path> CodexLinkAdapter::find_session_file_by_id(std::string_view session_id) {
  // The id becomes part of a file-name pattern: nothing but a UUID gets that far.
  if (!is_session_uuid(session_id)) {
    detail::log().debug("Rejecting non-UUID codex session_id: {}",
                        velmor::base::quoted_form(velmor::base::cp_cut(session_id, 50)));
    return std::nullopt;
  }
  const auto root = sessions_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return std::nullopt;
  const auto real_root = resolved(*root);
  if (!real_root) return std::nullopt;

  // The length test in `wanted` stops the dash of "rollout-" from doubling as the tail's leading
  // dash. A name of at least "rollout-" plus "-<id>.jsonl" is needed.
  const std::string tail = "-" + std::string(session_id) + ".jsonl";
  const auto wanted = [&](std::string_view name) {
    return name.size() >= 8 + tail.size() && name.starts_with("rollout-") && name.ends_with(tail);
  };
  std::optional<fs::path> found;
  detail::search_below(*root, wanted, [&](const fs::path& entry) {
    // Entries that are not regular files, or that resolve outside the root, are skipped, and the
    // search goes on.
    if (!qualifies(entry, *real_root)) return true;
    found = entry;
    return false;
  });
  return found;
}

// Gathers every qualifying rollout and sorts it newest first by modification time in seconds, then
// nanoseconds. The stable sort keeps listing order for equal times. `cwd` must already be in the
// form `path_text` gives, because the match is exact text equality.
std::optional<fs::path> CodexLinkAdapter::find_most_recent_session_file(
    const std::optional<std::string>& cwd) {
  const auto root = sessions_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return std::nullopt;
  const auto real_root = resolved(*root);
  if (!real_root) return std::nullopt;

  struct Candidate {
    std::int64_t sec;
    std::int64_t nsec;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  detail::search_below(*root, detail::is_rollout_name, [&](const fs::path& entry) {
    if (!qualifies(entry, *real_root)) return true;
    struct stat st {};
    // `::stat` follows links, like `qualifies`, so the time is that of the resolved file.
    if (::stat(entry.c_str(), &st) != 0) return true;  // gone meanwhile, or no access
    candidates.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, entry});
    return true;
  });
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
  });

  if (!cwd) {
    if (candidates.empty()) return std::nullopt;
    return candidates.front().path;
  }
  // Only the newest rollouts are read: an older one of this repository is not a current
  // session anyway.
  const std::size_t scanned = std::min(candidates.size(), MAX_SCAN_FILES);
  for (std::size_t i = 0; i < scanned; ++i) {
    // A rollout that cannot be read, or that records no cwd, is skipped rather than ending the
    // scan.
    const auto recorded = rollout_cwd(candidates[i].path);
    if (recorded && *recorded == *cwd) return candidates[i].path;
  }
  return std::nullopt;
}

// Only the first JSON object line is consulted; non-object and unparsed lines before it are
// skipped. The result is none when that object is not session_meta with an object payload, or when
// its cwd is missing or not text.
std::optional<std::string> CodexLinkAdapter::rollout_cwd(const fs::path& path) {
  std::optional<std::string> found;
  velmor::base::JsonlReader reader;
  const auto result = reader.read_file(path, [&](velmor::base::JsonlLine& line) {
    if (!line.is_object()) return true;
    // The first object decides.
    if (line.get_string({"type"}) != "session_meta") return false;
    const auto payload = line.kind({"payload"});
    if (payload != velmor::base::JsonKind::object) return false;
    found = line.get_string({"payload", "cwd"});
    return false;
  });
  // A read failure discards any cwd already found.
  if (result.status != velmor::base::JsonlStatus::ok) {
    detail::log().debug("Codex session JSONL read failed: {}: {}", path.string(),
                        detail::read_error_text(result.error_number));
    return std::nullopt;
  }
  return found;
}

// Unlike `rollout_cwd`, this scans past other records until a session_meta carries a truthy id. An
// integer id is turned into its JSON text, so 42 becomes "42".
std::optional<std::string> CodexLinkAdapter::extract_session_id_from_file(const fs::path& path) {
  std::optional<std::string> found;
  velmor::base::JsonlReader reader;
  const auto result = reader.read_file(path, [&](velmor::base::JsonlLine& line) {
    if (!line.is_object()) return true;
    if (line.get_string({"type"}) != "session_meta") return true;
    if (line.kind({"payload"}) != velmor::base::JsonKind::object) return true;
    const auto id = line.get_json({"payload", "id"});
    if (!id || !velmor::base::truthy(*id)) return true;
    if (id->is_string()) {
      found = id->get<std::string>();
    } else if (id->is_number_integer()) {
      found = velmor::base::dump_json(*id);
    } else {
      found = velmor::base::display_form(*id);
    }
    return false;
  });
  // A read failure after an id was found still returns that id.
  if (result.status != velmor::base::JsonlStatus::ok && !found) return std::nullopt;
  return found;
}

std::optional<fs::path> CodexLinkAdapter::resolve_session_file(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
  // An empty id counts as none and falls back to the newest rollout for the repository. A non-UUID
  // id gives none with no fallback.
  if (session_id && !session_id->empty()) return find_session_file_by_id(*session_id);
  return find_most_recent_session_file(path_text(repo_root));
}

std::optional<std::string> CodexLinkAdapter::get_session_id(const fs::path& repo_root) const {
  // Any exception from the search or the reads is logged at debug level and turned into none. The
  // id always comes from the newest rollout whose cwd matches the repository.
  try {
    const auto rollout = find_most_recent_session_file(path_text(repo_root));
    if (!rollout) return std::nullopt;
    return extract_session_id_from_file(*rollout);
  } catch (const std::exception& error) {
    detail::log().debug("Failed to resolve Codex CLI session ID: {}", error.what());
  } catch (...) {
    detail::log().debug("Failed to resolve Codex CLI session ID");
  }
  return std::nullopt;
}

}  // namespace velmor::agents::codex_link
