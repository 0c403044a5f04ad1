#pragma once
// Read-only access to OpenCode's SQLite stores. A store is OpenCode's own file and may be
// written by OpenCode while we read it, so it is opened read-only by its plain path (never
// created, never parsed as a URI), in defensive mode with the schema untrusted, and every
// outside value reaches a statement only as a bound parameter.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

struct sqlite3;

namespace velmor::agents::ocode_link {

// A failed SQLite call with its primary result code.
class StoreError : public std::runtime_error {
 public:
  StoreError(int code, const std::string& what);
  [[nodiscard]] int code() const { return code_; }
  // Locks, missing tables or columns, statements that cannot be prepared, I/O trouble:
  // the store is not as we expect right now. Damage ("not a database", corruption) and
  // misuse are not operational.
  [[nodiscard]] bool operational() const;

 private:
  int code_;
};

// One value of a result row, by its storage class.
struct Cell {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // the text or blob

  // The value as text: integers and reals in their usual decimal form, text and blob as
  // their bytes; none for null.
  [[nodiscard]] std::optional<std::string> text() const;
  // False for null, 0, 0.0 and empty text or blob.
  [[nodiscard]] bool truthy() const;
  // As a JSON value for safe_int: numbers as numbers, text as text, null and blob as null.
  [[nodiscard]] velmor::base::Json to_json() const;
};
using Row = std::vector<Cell>;

class StoreConnection {
 public:
  // Opens an existing store file read-only, waiting up to `busy_timeout_ms` for a lock.
  // Throws StoreError.
  static StoreConnection open_read_only(const std::filesystem::path& path, int busy_timeout_ms);

  StoreConnection(StoreConnection&& other) noexcept;
  StoreConnection& operator=(StoreConnection&& other) noexcept;
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;
  ~StoreConnection();

  // Runs `sql` with `params` bound as text in order and hands every row to `on_row`, which
  // returns false to stop. Throws StoreError.
  void for_each_row(std::string_view sql, const std::vector<std::string>& params,
                    const std::function<bool(const Row&)>& on_row) const;
  // Up to `limit` rows of `sql`.
  [[nodiscard]] std::vector<Row> query(std::string_view sql, const std::vector<std::string>& params = {},
                                       std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // The names of the columns a statement would return, without running it.
  [[nodiscard]] std::vector<std::string> column_names(std::string_view sql) const;

 private:
  explicit StoreConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace velmor::agents::ocode_link
