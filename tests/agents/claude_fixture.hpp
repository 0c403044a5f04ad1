#pragma once
// A small Claude Code store for tests: a temporary HOME with `.claude/projects/`, a
// repository beside it, and helpers to write session logs line by line.

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/logger_capture.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/base/log.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;
using agents::claude_link::ClaudeLinkAdapter;

inline constexpr const char* kUuidA = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";
inline constexpr const char* kUuidB = "0b6e2a0e-3c1d-4c5e-9f1a-000000000002";

// Numbered session ids: uuid_n(7) -> "...-000000000007".
inline std::string uuid_n(int n) {
  std::string digits = std::to_string(n);
  return "0b6e2a0e-3c1d-4c5e-9f1a-" + std::string(12 - digits.size(), '0') + digits;
}

// One JSON line holding the working directory a session recorded.
inline std::string cwd_line(const fs::path& cwd) {
  return std::string(R"({"type":"user","cwd":)") + base::dump_json(base::Json(cwd.string())) + "}";
}

class ClaudeStore : public ::testing::Test {
 protected:
  // The repository's folder name below the temporary root.
  explicit ClaudeStore(std::string repo_name = "my.repo") : repo_name_(std::move(repo_name)) {}

  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    repo_ = fs::canonical(tmp_.path()) / repo_name_;
    fs::create_directories(repo_ / ".git");
    env_.set("HOME", home_.string());
  }

  fs::path store() const { return home_ / ".claude" / "projects"; }
  std::string repo_key() const { return ClaudeLinkAdapter::project_key(repo_.string()); }

  // A store folder by name (created).
  fs::path project(const std::string& folder) const {
    const fs::path dir = store() / folder;
    fs::create_directories(dir);
    return dir;
  }
  // The folder Claude Code would use for the repository itself.
  fs::path exact_project() const { return project(repo_key()); }

  // Writes lines, each followed by "\n"; `age` seconds in the past as modification time.
  fs::path write_log(const fs::path& file, const std::vector<std::string>& lines, int age = 0) const {
    fs::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary);
      for (const std::string& line : lines) out << line << '\n';
    }
    set_age(file, age);
    return file;
  }
  // Appends lines the walk reads (each under its line limit) until the log is past the size
  // cap, keeping its modification time.
  static void pad_past_cap(const fs::path& log) {
    const auto time = fs::last_write_time(log);
    const std::string line =
        "{\"type\":\"pad\",\"pad\":\"" + std::string(std::size_t{9} << 20, 'p') + "\"}\n";
    std::ofstream out(log, std::ios::binary | std::ios::app);
    for (int i = 0; i < 6; ++i) out << line;
    out.close();
    fs::last_write_time(log, time);
  }
  // Ages count from one instant, so equal ages give equal times.
  void set_age(const fs::path& file, int age) const {
    fs::last_write_time(file, now_ - std::chrono::seconds(1000 + age));
  }

  TempDir tmp_;
  EnvGuard env_;
  std::string repo_name_;
  fs::path home_;
  fs::path repo_;
  ClaudeLinkAdapter adapter_;
  fs::file_time_type now_ = fs::file_time_type::clock::now();
};

// What the adapter's logger writes at debug level while it lives.
class LogCapture : public LoggerCapture {
 public:
  LogCapture() : LoggerCapture("velmor_precommit.agents.claude_link") {}
};

}  // namespace velmor::testing
