/*
 * Wraps the SQLite C API for the read-only store connection declared in the header. open_read_only
 * opens and configures a handle, and for_each_row prepares a statement, binds each parameter as
 * text, steps it and turns each column into a Cell by its storage class; query and column_names
 * build on the same prepare helper. Every failed call becomes a StoreError carrying SQLite's code.
 * Statements are finalized by the unique_ptr deleter, and the connection closes its handle when
 * destroyed or move-assigned over.
 */
#include "velmor/agents/ocode_link_store.hpp"

#include <sqlite3.h>

#include <charconv>
#include <memory>
#include <utility>

namespace velmor::agents::ocode_link {

namespace fs = std::filesystem;

namespace {

// Prefers the handle's own message, which describes the last failure on it; with no handle it
// falls back to the generic text for the code.
std::string message_of(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return text != nullptr ? text : "SQLite error";
}

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// SQL that is only whitespace or comments prepares with SQLITE_OK but yields no statement, so that
// case is reported as misuse rather than handing back a null statement to step.
Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) throw StoreError(rc, message_of(db, rc));
  if (!statement) throw StoreError(SQLITE_MISUSE, "empty statement");
  return statement;
}

// Text and blob keep their exact byte count, so embedded NUL bytes survive. A null data pointer
// leaves bytes empty. SQLITE_NULL falls to the default case and stays Kind::null.
Cell cell_at(sqlite3_stmt* statement, int column) {
  Cell cell;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      cell.kind = Cell::Kind::integer;
      cell.integer = sqlite3_column_int64(statement, column);
      break;
    case SQLITE_FLOAT:
      cell.kind = Cell::Kind::real;
      cell.real = sqlite3_column_double(statement, column);
      break;
    case SQLITE_TEXT: {
      cell.kind = Cell::Kind::text;
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      if (data != nullptr) cell.bytes.assign(data, static_cast<std::size_t>(size));
      break;
    }
    case SQLITE_BLOB: {
      cell.kind = Cell::Kind::blob;
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      if (data != nullptr) cell.bytes.assign(data, static_cast<std::size_t>(size));
      break;
    }
    default:
      break;
  }
  return cell;
}

// to_chars gives the shortest round-trip form, so 3.0 prints "3" and becomes "3.0", while 1e+20
// keeps its exponent. A buffer failure yields "0.0".
std::string real_text(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0.0";
  std::string text(buffer, end);
  // A whole real keeps its fraction mark, so it never reads as an integer.
  if (text.find_first_of(".einf") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

StoreError::StoreError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}

// The mask reduces an extended code to its primary code, so SQLITE_IOERR_READ counts as
// SQLITE_IOERR. Codes not listed, such as SQLITE_CORRUPT, SQLITE_NOTADB and SQLITE_MISUSE, are not
// operational.
bool StoreError::operational() const {
  switch (code_ & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> Cell::text() const {
  switch (kind) {
    case Kind::null:
      return std::nullopt;
    case Kind::integer:
      return std::to_string(integer);
    case Kind::real:
      return real_text(real);
    case Kind::text:
    case Kind::blob:
      return bytes;
  }
  return std::nullopt;
}

bool Cell::truthy() const {
  switch (kind) {
    case Kind::null:
      return false;
    case Kind::integer:
      return integer != 0;
    case Kind::real:
      return real != 0.0;
    case Kind::text:
    case Kind::blob:
      return !bytes.empty();
  }
  return false;
}

velmor::base::Json Cell::to_json() const {
  switch (kind) {
    case Kind::integer:
      return integer;
    case Kind::real:
      return real;
    case Kind::text:
      return bytes;
    default:
      return nullptr;
  }
}

// No create flag is passed, so a missing file fails with SQLITE_CANTOPEN instead of being created.
StoreConnection StoreConnection::open_read_only(const fs::path& path, int busy_timeout_ms) {
  // An absolute path never begins with "file:", so it is never taken for a URI even where
  // the library reads URIs by default.
  const std::string file = fs::absolute(path).string();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  StoreConnection connection(db);  // closes the handle on every path
  if (rc != SQLITE_OK) throw StoreError(rc, message_of(db, rc));
  // These settings run only on a handle that opened successfully; the busy timeout lets a read
  // wait out OpenCode's write lock instead of failing at once with SQLITE_BUSY.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return connection;
}

// The source is left null, so only one object ever closes the handle.
StoreConnection::StoreConnection(StoreConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

StoreConnection& StoreConnection::operator=(StoreConnection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

StoreConnection::~StoreConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Parameters bind to placeholders 1, 2 and so on in vector order. SQLITE_TRANSIENT makes SQLite
// copy each value. The Row is cleared and refilled for every step, so on_row must copy anything it
// keeps.
void StoreConnection::for_each_row(std::string_view sql, const std::vector<std::string>& params,
                                   const std::function<bool(const Row&)>& on_row) const {
  Statement statement = prepare(db_, sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int rc = sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), params[i].data(),
                                     static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw StoreError(rc, message_of(db_, rc));
  }
  const int columns = sqlite3_column_count(statement.get());
  Row row;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return;
    // The extended code is thrown, so operational() has to mask it.
    if (rc != SQLITE_ROW) throw StoreError(sqlite3_extended_errcode(db_), message_of(db_, rc));
    row.clear();
    for (int column = 0; column < columns; ++column) row.push_back(cell_at(statement.get(), column));
    if (!on_row(row)) return;
  }
}

// A limit of 0 returns before any statement is prepared, so bad SQL goes unreported. With limit 2,
// the callback returns false after the second row and the scan stops there.
std::vector<Row> StoreConnection::query(std::string_view sql, const std::vector<std::string>& params,
                                        std::size_t limit) const {
  std::vector<Row> rows;
  if (limit == 0) return rows;
  for_each_row(sql, params, [&](const Row& row) {
    rows.push_back(row);
    return rows.size() < limit;
  });
  return rows;
}

// The statement is prepared but never stepped. A column whose name comes back null is skipped, so
// the list can be shorter than the column count.
std::vector<std::string> StoreConnection::column_names(std::string_view sql) const {
  Statement statement = prepare(db_, sql);
  std::vector<std::string> names;
  const int columns = sqlite3_column_count(statement.get());
  for (int column = 0; column < columns; ++column) {
    const char* name = sqlite3_column_name(statement.get(), column);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

}  // namespace velmor::agents::ocode_link
