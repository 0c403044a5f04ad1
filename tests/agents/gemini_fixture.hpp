#pragma once
// A temporary HOME for the Gemini CLI adapter, with a repository below it, helpers for the
// chat store (`~/.gemini/tmp/<project>/.project_root` and `chats/`) and for files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/gemini_link.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::testing {

class GeminiHome : public ::testing::Test {
 public:
  using Path = std::filesystem::path;

  void SetUp() override {
    root_ = std::filesystem::canonical(tmp_.path());
    home_ = root_ / "home";
    repo_ = home_ / "work" / "repo";
    std::filesystem::create_directories(repo_ / ".git");
    env_.set("HOME", home_.string());
    env_.unset("GEMINI_API_KEY");
    env_.unset("GEMINI_TELEMETRY_OUTFILE");
  }

  static Path write(const Path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }

  Path store() const { return home_ / ".gemini" / "tmp"; }
  // A project folder of the chat store whose marker holds `marker` as written.
  Path project(const std::string& name, const std::string& marker) const {
    const Path dir = store() / name;
    write(dir / ".project_root", marker);
    return dir;
  }
  static Path chat(const Path& project, const std::string& name, const std::string& content) {
    return write(project / "chats" / name, content);
  }
  static std::string chat_json(const std::string& session_id, const std::string& messages = "[]") {
    return R"({"sessionId":")" + session_id + R"(","messages":)" + messages + "}";
  }

  TempDir tmp_;
  EnvGuard env_;
  Path root_;
  Path home_;
  Path repo_;
  agents::gemini_link::GeminiLinkAdapter adapter_{hooks::agent_guidance::skill_files()};
};

}  // namespace velmor::testing
