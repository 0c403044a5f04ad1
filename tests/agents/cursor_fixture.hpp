#pragma once
// A temporary HOME with Cursor's chats store (`~/.cursor/chats/<hash>/<session>/`), and
// helpers that write a session's meta.json and build its store.db through the SQLite API.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/cursor.hpp"

namespace velmor::testing {

// One row of the blobs table: `data` stored as a binary value, or as text.
struct BlobRow {
  std::string data;
  bool binary = true;
};

// A stored message holding one tool-call block per name.
inline std::string tool_calls(const std::vector<std::string>& names) {
  std::string blocks;
  for (const std::string& name : names) {
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"type":"tool-call","toolCallId":"c","toolName":")" + name + R"(","args":{"command":"secret"}})";
  }
  return R"({"role":"assistant","content":[)" + blocks + "]}";
}

class CursorHome : public ::testing::Test {
 public:
  using Path = std::filesystem::path;

  void SetUp() override {
    home_ = std::filesystem::canonical(tmp_.path()) / "home";
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.unset("CURSOR_TRACE_ID");
  }

  Path chats() const { return home_ / ".cursor" / "chats"; }

  static Path write(const Path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }

  // A session folder with its meta.json written as given.
  Path session(const std::string& hash, const std::string& id, const std::string& meta) const {
    const Path dir = chats() / hash / id;
    write(dir / "meta.json", meta);
    return dir;
  }
  static std::string meta(const std::string& cwd, const std::string& extra = "") {
    return R"({"cwd":")" + cwd + "\"" + (extra.empty() ? "" : "," + extra) + "}";
  }

  // Builds a store.db with the meta table and, unless `with_blobs` is false, the blobs
  // table holding the rows in order.
  static Path store_db(const Path& file, const std::vector<BlobRow>& rows, bool with_blobs = true) {
    std::filesystem::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    exec(db, "CREATE TABLE meta (key TEXT, value TEXT)");
    if (with_blobs) {
      exec(db, "CREATE TABLE blobs (id TEXT, data BLOB)");
      exec(db, "BEGIN");
      sqlite3_stmt* insert = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO blobs (id, data) VALUES (?, ?)", -1, &insert, nullptr),
                SQLITE_OK);
      int n = 0;
      for (const BlobRow& row : rows) {
        const std::string id = "r" + std::to_string(n++);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (row.binary) {
          sqlite3_bind_blob(insert, 2, row.data.data(), static_cast<int>(row.data.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_text(insert, 2, row.data.c_str(), -1, SQLITE_TRANSIENT);
        }
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      exec(db, "COMMIT");
    }
    sqlite3_close(db);
    return file;
  }

  static void exec(sqlite3* db, const char* sql) {
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  TempDir tmp_;
  EnvGuard env_;
  Path home_;
  agents::cursor::CursorAdapter adapter_;
};

}  // namespace velmor::testing
