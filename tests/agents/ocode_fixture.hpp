#pragma once
// OpenCode stores for tests: a temporary HOME, a repository beside it, and SQLite files the
// tests build themselves (the user-wide store and per-repository stores).

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/logger_capture.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "support/test_db.hpp"
#include "velmor/agents/ocode_link.hpp"
#include "velmor/base/log.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;
using agents::ocode_link::OcodeLinkAdapter;

inline constexpr const char* kSessionTable =
    "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated INTEGER, "
    "tokens_input INTEGER, tokens_output INTEGER, tokens_cache_read INTEGER, tokens_cache_write INTEGER)";
inline constexpr const char* kPartTable = "CREATE TABLE part (id TEXT, session_id TEXT, data TEXT)";

class OcodeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    repo_ = fs::canonical(tmp_.path()) / "repo";
    fs::create_directories(repo_ / ".git");
    env_.set("HOME", home_.string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CONFIG_HOME");
  }

  fs::path global_path() const { return home_ / ".local" / "share" / "opencode" / "opencode.db"; }
  // The user-wide store with OpenCode's session and part tables.
  TestDb& global(const char* session_schema = kSessionTable, const char* part_schema = kPartTable) {
    if (!global_) {
      global_.emplace(global_path());
      global_->exec(session_schema);
      if (part_schema != nullptr) global_->exec(part_schema);
    }
    return *global_;
  }
  void add_session(const std::string& id, const std::string& directory, std::int64_t updated,
                   const SqlValue& title = std::string("a title"), std::int64_t input = 0,
                   std::int64_t output = 0, std::int64_t cache_read = 0, std::int64_t cache_write = 0) {
    global().run("INSERT INTO session VALUES (?,?,?,?,?,?,?,?)",
                 {id, directory, title, updated, input, output, cache_read, cache_write});
  }
  void add_part(const std::string& session, const SqlValue& data) {
    global().run("INSERT INTO part (session_id, data) VALUES (?,?)", {session, data});
  }
  std::string repo_text() const { return repo_.string(); }

  TempDir tmp_;
  EnvGuard env_;
  fs::path home_;
  fs::path repo_;
  std::optional<TestDb> global_;
  OcodeLinkAdapter adapter_{velmor::hooks::agent_guidance::skill_files()};
};

// What the adapter's logger writes at debug level while it lives.
class OcodeLog : public LoggerCapture {
 public:
  OcodeLog() : LoggerCapture("velmor_precommit.agents.ocode_link") {}
};

}  // namespace velmor::testing
