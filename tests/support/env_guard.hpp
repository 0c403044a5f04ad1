#pragma once
// Sets or unsets environment variables, or changes the working folder, for one test and puts
// them back afterwards; a Sandbox whose git the test process runs as the harness does.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/harness.hpp"

namespace velmor::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Guards one variable from the start.
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    if (!dir.empty()) std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

// A Sandbox whose git reads its home and no system configuration also where the test process
// runs git itself (the in-process git calls of the code under test), until it goes.
class GitSandbox : public Sandbox {
 public:
  GitSandbox() {
    env_.set("HOME", home().string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
  }

 private:
  EnvGuard env_;
};

}  // namespace velmor::testing
