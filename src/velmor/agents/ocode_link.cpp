/*
 * Implements the OpenCode adapter's store lookups, session id, native session list and skill
 * distribution. Two kinds of store are read. One is the user-wide opencode.db located by
 * current_db, whose session table is narrowed to the repository by detail::RepositoryFilter. The
 * other, consulted only when no user-wide store exists, is a store file in the repository's
 * .opencode folder. Each read opens its store read-only and checks the needed columns with
 * has_columns before querying. Query failures become nullopt or an empty list, and get_session_id
 * and write_skills add a debug log around their throwing counterparts.
 */
#include "velmor/agents/ocode_link.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "velmor/agents/ocode_link_internal.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"

namespace velmor::agents::ocode_link {

namespace fs = std::filesystem;

namespace detail {

// Every .db file comes before every .sqlite file, each group in directory iteration order, which
// is unspecified. Listing uses the throwing directory_iterator, so an unreadable folder throws to
// the caller.
std::vector<fs::path> store_candidates(const fs::path& folder) {
  std::vector<fs::path> db_files;
  std::vector<fs::path> sqlite_files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".db")) {
      db_files.push_back(entry.path());
    } else if (name.ends_with(".sqlite")) {
      sqlite_files.push_back(entry.path());
    }
  }
  db_files.insert(db_files.end(), sqlite_files.begin(), sqlite_files.end());
  return db_files;
}

// The SQL condition keeps an exact match or a prefix of root plus "/". For root "/home/u/repo" it
// keeps "/home/u/repo" and "/home/u/repo/src" but not "/home/u/repo2". params fills its three
// placeholders in order.
RepositoryFilter::RepositoryFilter(const fs::path& repo_root)
    : root(OcodeLinkAdapter::repo_match_text(repo_root)),
      // Only narrows the rows: `holds` has the last word on each.
      condition("(directory = ? OR substr(directory, 1, length(?)) = ?)"),
      params{root, root + "/", root + "/"} {}

// A non-text directory cell (null) gives false, so callers skip that row.
bool RepositoryFilter::holds(const Cell& directory) const {
  const auto text = directory.text();
  return text && base::directory_in_repository(*text, root);
}

}  // namespace detail

namespace {

// The flags reported for OpenCode sessions: all are on except makeup.
constexpr base::Capability kCapabilities[] = {
    {"tokens", true}, {"trace", true}, {"writes", true}, {"steps", true}, {"makeup", false}};

// The error_code form of status turns an unreadable path into "not a folder" instead of an
// exception.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// A session id read from a store; a null id names no session.
std::optional<std::string> id_text(const std::vector<Row>& rows) {
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().front().text();
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------

Capabilities OcodeLinkAdapter::session_context_capabilities() const { return kCapabilities; }

// ---- stores -----------------------------------------------------------------------------

std::optional<fs::path> OcodeLinkAdapter::current_db() {
  // A path that cannot be inspected counts as absent rather than throwing.
  const auto is_store = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
  };
  // OpenCode keeps its data under XDG_DATA_HOME when that names an absolute folder; a
  // store in the default place (older versions) is still found.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored. If the XDG store is missing, the default location is
  // still tried.
  if (data_home != nullptr && fs::path(data_home).is_absolute()) {
    const fs::path path = fs::path(data_home) / "opencode" / "opencode.db";
    if (is_store(path)) return path;
  }
  const auto home = velmor::base::home_folder();
  // Throws only when no XDG store was found and there is no home folder. list_sessions calls
  // current_db before its try, so there the exception reaches list_sessions' caller.
  if (!home) throw NoHomeFolder();
  const fs::path path = *home / ".local" / "share" / "opencode" / "opencode.db";
  if (!is_store(path)) return std::nullopt;
  return path;
}

bool OcodeLinkAdapter::has_columns(const StoreConnection& conn, std::string_view table,
                                   const std::set<std::string>& required) {
  // The table name is the one piece of statement text not fixed here, so only the three
  // known names ever reach it.
  if (table != "session" && table != "message" && table != "part") return false;
  try {
    std::set<std::string> columns;
    conn.for_each_row("PRAGMA table_info(" + std::string(table) + ")", {}, [&](const Row& row) {
      if (row.size() > 1) {
        if (auto name = row[1].text()) columns.insert(std::move(*name));
      }
      return true;
    });
    // Every required name must be present. A missing table yields no rows, so any non-empty
    // requirement fails.
    for (const std::string& name : required) {
      if (columns.count(name) == 0) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Prefers .opencode/opencode.db when it is a regular file, else the first of store_candidates.
// That listing may throw, because it is outside any try.
std::optional<fs::path> OcodeLinkAdapter::find_db_for_repo(const fs::path& repo_root) {
  const fs::path folder = repo_root / ".opencode";
  if (!is_folder(folder)) return std::nullopt;
  const fs::path preferred = folder / "opencode.db";
  std::error_code ec;
  if (fs::is_regular_file(fs::status(preferred, ec))) return preferred;
  const auto candidates = detail::store_candidates(folder);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

// weakly_canonical resolves links for the part of the path that exists. For example, "repo/" run
// from /home/u becomes "/home/u/repo/" and is trimmed to "/home/u/repo". The root "/" has no
// relative path and is kept as it is.
std::string OcodeLinkAdapter::repo_match_text(const fs::path& repo_root) {
  fs::path resolved = fs::weakly_canonical(fs::absolute(repo_root));
  // A trailing separator is no part of the path OpenCode records.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved.string();
}

// ---- detection and session id -----------------------------------------------------------

bool OcodeLinkAdapter::detect() const {
  // Checks the working folder, not repo_root. A current_path failure is caught and gives false.
  try {
    const fs::path cwd = fs::current_path();
    std::error_code ec;
    if (fs::is_regular_file(fs::status(cwd / ".opencode.json", ec))) return true;
    return is_folder(cwd / ".opencode");
  } catch (...) {
    return false;
  }
}

std::optional<std::string> OcodeLinkAdapter::read_session_id(const fs::path& repo_root) const {
  if (const auto global = current_db()) {
    // The user-wide store alone decides, whatever it holds.
    try {
      const auto conn = StoreConnection::open_read_only(*global, STORE_BUSY_TIMEOUT_MS);
      // A user-wide store lacking these columns gives nullopt without falling back to the
      // repository store.
      if (!has_columns(conn, "session", {"id", "directory", "time_updated"})) return std::nullopt;
      const detail::RepositoryFilter filter(repo_root);
      std::optional<std::string> found;
      conn.for_each_row("SELECT id,directory FROM session WHERE " + filter.condition +
                            " ORDER BY time_updated DESC",
                        filter.params, [&](const Row& row) {
                          // Rows the SQL prefix let through but holds rejects are skipped. The
                          // first accepted row, the newest by time_updated, ends the scan by
                          // returning false.
                          if (!filter.holds(row[1])) return true;
                          found = row[0].text();  // the newest session decides, a null id too
                          return false;
                        });
      return found;
    } catch (...) {
      return std::nullopt;
    }
  }
  const fs::path folder = repo_root / ".opencode";
  if (!is_folder(folder)) return std::nullopt;
  const auto candidates = detail::store_candidates(folder);
  if (candidates.empty()) return std::nullopt;
  try {
    // The repository's own store: every session in it is the repository's.
    const auto conn = StoreConnection::open_read_only(candidates.front(), STORE_BUSY_TIMEOUT_MS);
    // The repository store is read with a different schema (sessions, created_at) and without
    // has_columns. A missing table throws, and the catch turns it into nullopt.
    return id_text(conn.query("SELECT id FROM sessions ORDER BY created_at DESC LIMIT 1", {}, 1));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> OcodeLinkAdapter::get_session_id(const fs::path& repo_root) const {
  try {
    return read_session_id(repo_root);
  } catch (const std::exception& error) {
    // The only throw that can reach here is NoHomeFolder from current_db, which read_session_id
    // calls outside its try.
    detail::log().debug("Failed to read OpenCode session ID: {}", error.what());
  } catch (...) {
    detail::log().debug("Failed to read OpenCode session ID");
  }
  return std::nullopt;
}

// ---- native session list ----------------------------------------------------------------

std::vector<Json> OcodeLinkAdapter::list_sessions(const fs::path& repo_root) const {
  const auto global = current_db();
  if (!global) return {};
  try {
    const auto conn = StoreConnection::open_read_only(*global, STORE_BUSY_TIMEOUT_MS);
    if (!has_columns(conn, "session", {"id", "directory", "title", "time_updated"})) return {};
    std::vector<Json> sessions;
    const detail::RepositoryFilter filter(repo_root);
    conn.for_each_row("SELECT id,title,time_updated,directory FROM session WHERE " +
                          filter.condition + " ORDER BY time_updated DESC",
                      filter.params, [&](const Row& row) {
                        // Rows with a falsy id, or outside the repository, are skipped without
                        // ending the scan. A falsy title becomes "", and updated_at goes through
                        // base::safe_int.
                        if (!row[0].truthy() || !filter.holds(row[3])) return true;
                        Json entry = Json::object();
                        entry["id"] = *row[0].text();
                        entry["title"] = row[1].truthy() ? *row[1].text() : std::string();
                        entry["updated_at"] = base::safe_int(row[2].to_json());
                        sessions.push_back(std::move(entry));
                        return true;
                      });
    return sessions;
  } catch (...) {
    return {};
  }
}

std::vector<std::string> OcodeLinkAdapter::list_session_ids(const fs::path& repo_root) const {
  std::vector<std::string> ids;
  // Every entry list_sessions builds carries a string "id", so at() and get() here rely on that
  // shape.
  for (const Json& row : list_sessions(repo_root)) ids.push_back(row.at("id").get<std::string>());
  return ids;
}

// ---- skills -----------------------------------------------------------------------------

void OcodeLinkAdapter::write_skills_impl(const fs::path& repo_root, const std::vector<Json>& skills) const {
  // OpenCode's folder is never created here: without it OpenCode is not in use.
  if (!is_folder(repo_root / ".opencode")) return;
  write_skill_files(repo_root, ".opencode", skills);
}

// Swallows every exception and logs it at debug level only, so callers never learn whether the
// skills were written.
void OcodeLinkAdapter::write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const {
  try {
    write_skills_impl(repo_root, skills);
  } catch (const std::exception& error) {
    detail::log().debug("Skill distribution to OpenCode failed (best-effort): {}", error.what());
  } catch (...) {
    detail::log().debug("Skill distribution to OpenCode failed (best-effort)");
  }
}

}  // namespace velmor::agents::ocode_link
