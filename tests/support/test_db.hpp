/*
 * Opens or creates a SQLite file and runs fixture SQL on it. Each SQLite failure is reported as a
 * gtest failure with the SQL text instead of being thrown.
 */
#pragma once
// SQLite files that tests build themselves through the SQLite API (agents' stores).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace velmor::testing {

// A value to bind: null, an integer, a real or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A writable SQLite file for building fixtures.
class TestDb {
 public:
  // Parent folders are made first because sqlite3_open creates the file but not the folders above
  // it.
  explicit TestDb(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot create " << path;
  }
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    // sqlite3_exec runs every statement in the text, and its error message is allocated by SQLite,
    // so it must be released with sqlite3_free.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  void run(const std::string& sql, const std::vector<SqlValue>& values) {
    sqlite3_stmt* statement = nullptr;
    // When prepare fails, run returns at once and binds nothing.
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite parameters count from 1, so values[0] binds to the first placeholder.
      const int at = static_cast<int>(i + 1);
      if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
        sqlite3_bind_int64(statement, at, *n);
      } else if (const auto* d = std::get_if<double>(&values[i])) {
        sqlite3_bind_double(statement, at, *d);
      } else if (const auto* s = std::get_if<std::string>(&values[i])) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the
        // statement.
        sqlite3_bind_text(statement, at, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        // The nullptr alternative binds SQL NULL.
        sqlite3_bind_null(statement, at);
      }
    }
    // Any result other than SQLITE_DONE fails, so a statement that yields rows is reported as
    // well.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sql;
    sqlite3_finalize(statement);
  }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace velmor::testing
