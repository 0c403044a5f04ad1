#include "velmor/agents/cursor.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::agents::cursor {

namespace fs = std::filesystem;

namespace {

using velmor::base::find_member;
using velmor::base::Json;

constexpr std::string_view kHookType = "cursor-hook";
constexpr base::Capability kCapabilities[] = {
    {"tokens", false}, {"trace", true}, {"writes", false}, {"steps", true}, {"makeup", false}};

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.cursor">;

// ---- files ------------------------------------------------------------------------------

using velmor::base::examine;
using Kind = velmor::base::PathEntry::Kind;

// ~/.cursor/chats; without a home folder there is no store.
std::optional<fs::path> chats_dir() {
  const auto home = velmor::base::home_folder();
  if (!home) return std::nullopt;
  return *home / ".cursor" / "chats";
}

bool chats_exist(const std::optional<fs::path>& chats) {
  return chats && examine(*chats).kind == Kind::directory;
}

// The parsed meta.json of a session folder; nullopt when it is no regular file, cannot
// be read, is not UTF-8 or not JSON.
std::optional<Json> read_meta(const fs::path& session_dir) {
  const fs::path meta = session_dir / "meta.json";
  if (examine(meta).kind != Kind::regular) return std::nullopt;
  const auto text = velmor::base::read_file_capped(meta, MAX_META_BYTES);
  if (!text || !velmor::base::is_valid_utf8(*text)) return std::nullopt;
  return velmor::base::parse_json(*text);
}

// Whether a session started in `cwd` belongs to the repository `target`: the same text,
// or `cwd` a folder above it (the prefix ends at a "/").
bool cwd_matches(const std::string& cwd, const std::string& target) {
  if (cwd == target) return true;
  std::string_view parent = cwd;
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return target.size() > parent.size() && target.starts_with(parent) && target[parent.size()] == '/';
}

// ---- ranking by timestamp ---------------------------------------------------------------

bool is_numeric(const Json& value) { return value.is_number() || value.is_boolean(); }

long double numeric(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
  return static_cast<long double>(value.get<double>());
}

bool same(const Json& a, const Json& b) {
  if (is_numeric(a) && is_numeric(b)) return numeric(a) == numeric(b);
  return a == b;
}

// Whether `a` ranks above `b`. Numbers compare with numbers, texts with texts and lists
// element by element; any other pair has no order and throws.
bool ranks_above(const Json& a, const Json& b) {
  if (is_numeric(a) && is_numeric(b)) return numeric(a) > numeric(b);
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() > b.get_ref<const std::string&>();
  if (a.is_array() && b.is_array()) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (!same(a[i], b[i])) return ranks_above(a[i], b[i]);
    }
    return a.size() > b.size();
  }
  throw std::runtime_error("session timestamps cannot be compared");
}

Json timestamp_of(const Json& meta) {
  for (const char* key : {"updatedAtMs", "createdAtMs"}) {
    const Json* value = find_member(meta, key);
    if (value != nullptr && velmor::base::truthy(*value)) return *value;
  }
  return 0;
}

// ---- the store ----------------------------------------------------------------------------

// A database error while reading: the walk ends with none.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database {
 public:
  // Read-only, by its plain path (never a URI), with defensive mode on and the schema
  // untrusted: the file is Cursor's, not ours.
  explicit Database(const fs::path& path) {
    const std::string name = fs::absolute(path).string();  // never read as a URI
    const int rc = sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error("cannot open " + name + ": " + reason);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, const char* sql) : db_(db.get()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True for a row, false at the end.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Counts the tool calls of one stored message; anything that is no message is skipped.
void observe_message(std::string_view bytes, CursorSessionWalk& walk) {
  const auto message = velmor::base::parse_json(bytes);  // bad UTF-8 decodes as U+FFFD
  if (!message || !message->is_object()) return;
  const Json* content = find_member(*message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const Json& block : *content) {
    const Json* type = find_member(block, "type");
    // Only the call: its result is a block of its own, so each call counts once.
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "tool-call") continue;
    const Json* tool = find_member(block, "toolName");
    if (tool == nullptr || !tool->is_string() || tool->get_ref<const std::string&>().empty()) continue;
    const std::string_view name = tool->get_ref<const std::string&>();
    walk.histogram.observe(name);
    ++walk.tool_call_count;
    session_facts::classify_generic_tool(name, walk.trace_agg);
  }
}

}  // namespace

Capabilities CursorAdapter::session_context_capabilities() const { return kCapabilities; }

bool CursorAdapter::detect() const {
  try {
    return velmor::base::env_value("CURSOR_TRACE_ID").has_value();
  } catch (...) {
    return false;
  }
}

std::vector<HookRow> CursorAdapter::get_hook_configs() const {
  // The sync's output is dropped so that what Cursor passes to the model is the
  // emitter's alone; ";" runs the emitter whatever the sync's outcome. There are no
  // pre-tool rows: Cursor shows a shell hook's text only when it denies the command.
  return {
      HookRow{std::string(kHookType), "sessionStart", std::nullopt, std::nullopt,
              "velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start --agent cursor",
              "session_start"},
      HookRow{std::string(kHookType), "stop", std::nullopt, std::nullopt, "velmor loop gate --agent cursor",
              "stop_gate"},
  };
}

// ---- session discovery ------------------------------------------------------------------

std::optional<std::string> CursorAdapter::get_session_id(const fs::path& repo_root) const {
  try {
    const auto chats = chats_dir();
    if (!chats_exist(chats)) return std::nullopt;
    const std::string& target = repo_root.native();
    std::optional<std::string> best;
    Json best_timestamp;
    for (const fs::directory_entry& hash_entry : fs::directory_iterator(*chats)) {
      if (examine(hash_entry.path()).kind != Kind::directory) continue;
      for (const fs::directory_entry& session : fs::directory_iterator(hash_entry.path())) {
        const auto meta = read_meta(session.path());
        if (!meta) continue;
        if (!meta->is_object()) throw std::runtime_error("meta.json is not an object");
        const Json* cwd = find_member(*meta, "cwd");
        if (cwd == nullptr || !cwd->is_string()) continue;
        if (!cwd_matches(cwd->get_ref<const std::string&>(), target)) continue;
        Json timestamp = timestamp_of(*meta);
        if (!best || ranks_above(timestamp, best_timestamp)) {
          best = session.path().filename().string();
          best_timestamp = std::move(timestamp);
        }
      }
    }
    return best;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> CursorAdapter::resolve_store_db(const fs::path& repo_root,
                                                        const std::optional<std::string>& session_id) const {
  const auto chats = chats_dir();
  if (!chats_exist(chats)) return std::nullopt;
  std::string id;
  if (session_id) {
    // The id becomes a folder name: nothing but a UUID may.
    if (!is_session_uuid(*session_id)) {
      log().debug("Rejecting non-UUID cursor session_id: {}",
                  velmor::base::quoted_form(velmor::base::cp_cut(*session_id, 50)));
      return std::nullopt;
    }
    id = *session_id;
  } else {
    auto found = get_session_id(repo_root);
    if (!found) return std::nullopt;
    id = std::move(*found);
  }
  for (const fs::directory_entry& hash_entry : fs::directory_iterator(*chats)) {
    if (examine(hash_entry.path()).kind != Kind::directory) continue;
    fs::path candidate = hash_entry.path() / id / "store.db";
    if (examine(candidate).kind == Kind::regular) return candidate;
  }
  return std::nullopt;
}

// ---- the walk and its views -------------------------------------------------------------

std::optional<CursorSessionWalk> CursorAdapter::walk_session(const fs::path& db_path) {
  CursorSessionWalk walk;
  Database db(db_path);
  try {
    db.exec("PRAGMA busy_timeout=1000");  // Cursor may hold a lock for a moment
    Statement rows(db, "SELECT id, data FROM blobs");
    std::int64_t count = 0;
    while (rows.step()) {
      if (++count > MAX_BLOB_ROWS) {
        log().debug("Cursor store.db blob scan truncated at {} rows", MAX_BLOB_ROWS);
        break;
      }
      // Messages are JSON stored as binary; other binary rows are index data.
      if (sqlite3_column_type(rows.get(), 1) != SQLITE_BLOB) continue;
      const auto* data = static_cast<const char*>(sqlite3_column_blob(rows.get(), 1));
      const int size = sqlite3_column_bytes(rows.get(), 1);
      if (data == nullptr || size <= 0 || data[0] != '{') continue;
      observe_message(std::string_view(data, static_cast<std::size_t>(size)), walk);
    }
  } catch (const StoreError&) {
    return std::nullopt;
  }
  return walk;
}

std::optional<AgentTelemetry> CursorAdapter::extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto db_path = resolve_store_db(repo_root, session_id);
  if (!db_path) return std::nullopt;
  auto walk = walk_session(*db_path);
  if (!walk) return std::nullopt;
  auto [breakdown, usage] = walk->histogram.result();
  if (!breakdown && !usage) return std::nullopt;
  AgentTelemetry telemetry;
  telemetry.tokens = std::nullopt;  // kept on Cursor's servers, not in the store
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.velmor_tool_usage = std::move(usage);
  telemetry.completeness = "complete";
  telemetry.session_id_match = session_id ? "explicit" : "heuristic";
  return telemetry;
}

CursorAdapter::FailureLog CursorAdapter::telemetry_failure_log() const { return {log(), "Cursor session"}; }

std::optional<SessionFacts> CursorAdapter::build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto db_path = resolve_store_db(repo_root, session_id);
  if (!db_path) return std::nullopt;
  const auto walk = walk_session(*db_path);
  if (!walk) return std::nullopt;
  SessionFacts facts;
  facts.session_id = session_id ? session_id : get_session_id(repo_root);
  facts.context_window.used = std::nullopt;
  facts.context_window.window = std::nullopt;
  facts.trace = walk->trace_agg.finalize();
  facts.trace_supported = walk->tool_call_count > 0;
  facts.written_files = {};
  facts.writes_in_trace = false;
  facts.first_stable_tokens = std::nullopt;
  facts.steps = session_facts::derive_activity_steps(facts.trace, facts.written_files,
                                                     session_facts::MilestoneSummary{});
  facts.tokens = std::nullopt;
  facts.velmor_usage = walk->histogram.result().second;
  return facts;
}

std::optional<SessionFacts> CursorAdapter::extract_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  return build_session_facts(repo_root, session_id);
}

std::optional<CursorAdapter::FailureLog> CursorAdapter::session_facts_failure_log() const {
  return FailureLog{log(), "Cursor"};
}

std::optional<std::string> CursorAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  if (!chats_exist(chats_dir())) return "store-missing";
  if (!resolve_store_db(repo_root, session_id)) return "session-missing";
  // The store file is there: the walk or the building of the facts failed.
  return "parse-error";
}

}  // namespace velmor::agents::cursor
