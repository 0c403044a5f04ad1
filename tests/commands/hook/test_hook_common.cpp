// The guard every hook command runs under: whatever goes wrong inside ends with status 0.

#include "velmor/commands/hook/hook_common.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/base/log.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::commands::hook_common {
namespace {

const base::Logger& log() { return base::log<"velmor_precommit.test.hook_common">(); }

TEST(HookGuard, EveryFailureEndsWithStatusZeroAndItsReason) {
  struct Case {
    const char* name;
    std::function<int()> body;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"error", []() -> int { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"usage error", []() -> int { throw cli::UsageError("bad --phase"); }, "bad --phase"},
      {"command error", []() -> int { throw cli::CommandError("no repo"); }, "no repo"},
      {"exit with a failure", []() -> int { throw cli::Exit(EXIT_FAILURE); }, "exit status 1"},
      {"exit with the usage status", []() -> int { throw cli::Exit(cli::EXIT_USAGE); },
       "exit status 2"},
      {"not an exception class", []() -> int { throw 42; }, "unexpected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reported;
    EXPECT_EQ(
        guarded(log(), "test", c.body, [&](std::string_view why) { reported.emplace_back(why); }),
        cli::EXIT_OK);
    EXPECT_EQ(reported, std::vector<std::string>{c.reason});
    EXPECT_EQ(guarded(log(), "test", c.body), cli::EXIT_OK);
  }
}

TEST(HookGuard, WhatTheBodyDecidesStands) {
  int reports = 0;
  const auto count = [&](std::string_view) { ++reports; };
  // A deliberate verdict keeps its status (the attestation check's refusal).
  EXPECT_EQ(guarded(
                log(), "test", [] { return EXIT_FAILURE; }, count),
            EXIT_FAILURE);
  EXPECT_EQ(guarded(
                log(), "test", [] { return cli::EXIT_OK; }, count),
            cli::EXIT_OK);
  try {
    guarded(
        log(), "test", []() -> int { throw cli::Exit(cli::EXIT_OK); }, count);
    ADD_FAILURE() << "an exit with status 0 passes through";
  } catch (const cli::Exit& e) {
    EXPECT_EQ(e.status(), cli::EXIT_OK);
  }
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace velmor::commands::hook_common
