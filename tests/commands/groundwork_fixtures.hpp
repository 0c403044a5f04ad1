#pragma once
// Process-wide state the groundwork tests change for a while: environment variables, the
// working directory, standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/env_guard.hpp"

namespace velmor::testing {

// Sets (or unsets, with nullopt) variables; puts the old values back on destruction.
using ScopedEnv = EnvGuard;

// Puts `fd` (or nothing, with -1) in place of standard input for a while.
class ScopedStdin {
 public:
  explicit ScopedStdin(int fd) : saved_(::dup(STDIN_FILENO)) {
    if (fd >= 0) {
      ::dup2(fd, STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  ~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_;
};

}  // namespace velmor::testing
