// The `ledger` group in a temporary repository, called in process: the change `process` and
// `show` resolve, and the group's help.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/ledger_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using namespace velmor::testing::ledger;

namespace {

using velmor::testing::lines_of;

// Each view command goes through four situations: nothing in flight, two changes in flight,
// exactly one, and a malformed slug. Unlike `ledger mark`, neither view may mint an ad-hoc change
// when nothing is in flight.
TEST(LedgerViews, ResolveTheChangeWithoutMinting) {
  for (const char* command : {"process", "show"}) {
    SCOPED_TRACE(command);
    {
      Sandbox box;
      const RunResult r = call(box, {"ledger", command});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "\u2717 no active change \u2014 run `velmor loop start <slug>` first\n");
      // The repository's velmor folder must still be absent, so a failed resolve leaves nothing
      // behind, not even an empty folder.
      EXPECT_FALSE(fs::exists(velmor::paths::repo_dir(box.repo())));
    }
    {
      Sandbox box;
      // The folders are added out of order, so the expected message proves the names are listed
      // sorted: feat-a, then feat-b.
      add_change_folder(box, "feat-b");
      add_change_folder(box, "feat-a");
      const RunResult r = call(box, {"ledger", command});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                std::string("\u2717 no active change \u2014 in flight: feat-a, feat-b; name one: "
                            "`velmor ledger ") +
                    command + " --slug <slug>`\n");
      // The ambiguity is reported without binding either change, so no loop folder may appear.
      EXPECT_FALSE(fs::exists(velmor::paths::loop_dir(box.repo())));
    }
    {
      SCOPED_TRACE("the single change in flight");
      Sandbox box;
      // One recorded milestone makes feat-a the only change in flight.
      mark(box, {"dod-checked", "--slug", "feat-a"});
      const RunResult r = call(box, {"ledger", command});
      EXPECT_EQ(r.status, 0) << r.err;
      // Without --slug the output must equal the explicit --slug feat-a output byte for byte, so
      // resolution lands on that same change.
      EXPECT_EQ(r.out, call(box, {"ledger", command, "--slug", "feat-a"}).out);
      // This keeps the previous comparison from passing only because both outputs are empty.
      EXPECT_NE(r.out, "");
    }
    {
      Sandbox box;
      // "../x" would climb out of the ledger folder, so the slug rule rejects it before any lookup
      // happens.
      const RunResult r = call(box, {"ledger", command, "--slug", "../x"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "\u2717 invalid slug: '../x' (a slug holds lower-case letters, digits, \"-\" and "
                "\"_\", starts with a letter or digit, and has at most 128 characters)\n");
    }
  }
}

TEST(LedgerGroup, HelpKeepsTheKindBlocks) {
  Sandbox box;
  // COLUMNS is unset so the test's terminal width cannot change the wrapping that the literal
  // fragments below expect.
  const RunResult r = box.run({"ledger", "--help"}, "", {{"COLUMNS", std::nullopt}});
  EXPECT_EQ(r.status, 0);
  // Fragments are searched for instead of comparing the whole text, so each kind block and example
  // line must come through the help formatter unwrapped and with this exact indent.
  EXPECT_NE(r.out.find("  Record and inspect the process ledger for in-flight changes.\n\n"
                       "  Milestone kinds \u2014 how the work went:\n"
                       "      spec-approved     a human approved the plan (--ref captures its hash)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      velmor ledger mark bypassed-control --evidence control=tests --evidence why=\"flaky "
                       "suite, tracked in #412\"\n"),
            std::string::npos)
      << r.out;
  // The group's Commands section must list mark with its one-line summary.
  EXPECT_NE(r.out.find("\nCommands:\n  mark     Append a validated milestone to the active change's ledger.\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
