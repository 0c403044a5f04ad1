#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>

#include "support/harness.hpp"
#include "velmor/base/log.hpp"

namespace velmor::base {
namespace {

// The logging switch is read once per process, so the cases run this test binary again
// with VELMOR_LOG set, and the child test below writes the log lines.
TEST(LogChild, WritesTwoLoggers) {
  if (std::getenv("VELMOR_LOG_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
  log<"velmor_precommit.services.ledger_engine">().debug("ledger {}", 1);
  log<"velmor_precommit.paths">().debug("paths {}", 2);
}

TEST(Logger, SilentUnlessSwitchedOnFromTheEnvironment) {
  struct Case {
    std::optional<std::string> setting;
    bool ledger;
    bool paths;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"debug", true, true},
      {"info", false, false},
      {"velmor_precommit.paths=debug", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    testing::RunOptions options;
    options.env = {{"VELMOR_LOG", c.setting}, {"VELMOR_LOG_TEST_CHILD", "1"}};
    testing::RunResult r =
        testing::run_program({"/proc/self/exe", "--gtest_filter=LogChild.*"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    const bool ledger = r.err.find("velmor_precommit.services.ledger_engine: ledger 1") != std::string::npos;
    const bool paths = r.err.find("velmor_precommit.paths: paths 2") != std::string::npos;
    EXPECT_EQ(ledger, c.ledger) << r.err;
    EXPECT_EQ(paths, c.paths) << r.err;
    EXPECT_EQ(r.out.find("ledger 1"), std::string::npos);
  }
}

TEST(Logger, OneLoggerPerName) {
  auto first = logger("velmor_precommit.commands.groundwork");
  EXPECT_EQ(first->name(), "velmor_precommit.commands.groundwork");
  EXPECT_EQ(first, logger("velmor_precommit.commands.groundwork"));
  EXPECT_NE(first, logger("velmor_precommit.paths"));
}

// The accessor keyed by name writes through the logger the factory holds for that name.
TEST(Logger, AccessorSharesTheFactorysLogger) {
  constexpr auto& module_log = log<"velmor_precommit.commands.groundwork">;
  EXPECT_EQ(&module_log(), &log<"velmor_precommit.commands.groundwork">());
  EXPECT_EQ(module_log().name(), "velmor_precommit.commands.groundwork");
  EXPECT_NE(&module_log(), &log<"velmor_precommit.paths">());

  const auto backend = logger("velmor_precommit.commands.groundwork");
  const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
  sink->set_pattern("%v");
  const auto level = backend->level();
  backend->sinks().push_back(sink);
  backend->set_level(spdlog::level::debug);
  module_log().debug("seen {} {}", 1, "time");
  log<"velmor_precommit.paths">().debug("not this one");
  backend->set_level(level);
  backend->sinks().pop_back();
  ASSERT_EQ(sink->last_formatted().size(), 1u);
  EXPECT_EQ(sink->last_formatted().front().substr(0, 11), "seen 1 time");
}

}  // namespace
}  // namespace velmor::base
