#pragma once
// A small Codex CLI installation for tests: a temporary HOME with `.codex/sessions/`, a
// repository beside it, and helpers to write rollout files line by line.

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/logger_capture.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;
using agents::codex_link::CodexLinkAdapter;

inline constexpr const char* kCodexIdA = "019a2b3c-4d5e-6f70-8a9b-000000000001";
inline constexpr const char* kCodexIdB = "019a2b3c-4d5e-6f70-8a9b-000000000002";

// The first line of a rollout: the session meta record.
inline std::string meta_line(const std::string& cwd, const std::string& id = kCodexIdA) {
  base::Json line = {{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd}}}};
  return base::dump_json(line);
}

// What the adapter's logger writes at debug level while it lives.
class CodexLogCapture : public LoggerCapture {
 public:
  CodexLogCapture() : LoggerCapture("velmor_precommit.agents.codex_link") {}
};

class CodexHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    home_ = root_ / "home";
    fs::create_directories(home_);
    repo_ = root_ / "repo";
    fs::create_directories(repo_ / ".git");
    env_.set("HOME", home_.string());
    env_.unset("CODEX_HOME");
    env_.unset("CODEX_CLI_SESSION");
  }

  fs::path sessions() const { return home_ / ".codex" / "sessions"; }
  // A rollout file name of the given id, as Codex CLI names them.
  static std::string rollout_name(const std::string& id, int n = 1) {
    return "rollout-2026-01-0" + std::to_string(n) + "T10-00-00-" + id + ".jsonl";
  }
  // Writes lines, each followed by "\n"; `age` seconds in the past as modification time.
  fs::path write_rollout(const fs::path& file, const std::vector<std::string>& lines, int age = 0) const {
    fs::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary);
      for (const std::string& line : lines) out << line << '\n';
    }
    fs::last_write_time(file, now_ - std::chrono::seconds(1000 + age));
    return file;
  }
  // A rollout of the repository under the dated folders.
  fs::path repo_rollout(const std::string& id, const std::vector<std::string>& more = {}, int age = 0) const {
    std::vector<std::string> lines = {meta_line(repo_.string(), id)};
    lines.insert(lines.end(), more.begin(), more.end());
    return write_rollout(sessions() / "2026" / "01" / "01" / rollout_name(id), lines, age);
  }

  TempDir tmp_;
  EnvGuard env_;
  fs::path root_;
  fs::path home_;
  fs::path repo_;
  CodexLinkAdapter adapter_{velmor::hooks::agent_guidance::skill_files()};
  fs::file_time_type now_ = fs::file_time_type::clock::now();
};

}  // namespace velmor::testing
