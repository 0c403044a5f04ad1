#pragma once
// A command group that talks to the platform, run in a sandbox against the fake platform: in
// process (tests that link support/in_process) or through the real binary.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/test_certificates.hpp"

namespace velmor::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// Where the platform checks a key.
inline constexpr const char* kVerify = "/api/agent/auth/verify";

class PlatformCommand : public ::testing::Test {
 protected:
  // `words` stand before every run's arguments ("memory"; "state", "bootstrap"). With `key`, the
  // fake's keyed routes accept that key only.
  explicit PlatformCommand(std::vector<std::string> words,
                           std::optional<std::string> key = std::nullopt)
      : words_(std::move(words)), key_(std::move(key)) {
    if (key_) fake_.require_api_key(*key_);
  }

  // The environment of a run against the fake with `key` (none: signed out), `extra` over it.
  Env env_with(std::optional<std::string> key, const Env& extra = {}) const {
    Env full = platform_env(fake_, certs_, std::move(key));
    for (const auto& [name, value] : extra) full[name] = value;
    return full;
  }
  // Signed in with the fixture's key, or signed out.
  Env env(bool signed_in = true, const Env& extra = {}) const {
    return env_with(signed_in ? key_ : std::nullopt, extra);
  }

  // Links the sandbox's repository to a platform project.
  void link(const std::string& config = "project_id: 42\n") const {
    box_.write(".velmor/.platform/config.yaml", config);
  }

  // `velmor <words> <args>` in process with this environment.
  RunResult run_with(std::vector<std::string> args, const Env& env,
                     const std::string& stdin_data = "") const {
    args.insert(args.begin(), words_.begin(), words_.end());
    return call(box_, args, stdin_data, env);
  }
  // The same through the real binary.
  RunResult run_binary_with(std::vector<std::string> args, const Env& env,
                            const std::string& stdin_data = "") const {
    args.insert(args.begin(), words_.begin(), words_.end());
    return box_.run(args, stdin_data, env);
  }

  // `signed_in` false leaves out the key.
  RunResult run(std::vector<std::string> args, bool signed_in = true,
                const std::string& stdin_data = "") const {
    return run_with(std::move(args), env(signed_in), stdin_data);
  }
  RunResult run_binary(std::vector<std::string> args, bool signed_in = true,
                       const std::string& stdin_data = "") const {
    return run_binary_with(std::move(args), env(signed_in), stdin_data);
  }

  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
  Sandbox box_;

 private:
  std::vector<std::string> words_;
  std::optional<std::string> key_;
};

}  // namespace velmor::testing
