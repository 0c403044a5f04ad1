// `loop watch` run as the binary, on a pseudo-terminal and without one, while changes are marked
// and abandoned beside it; and what it says when the repository goes away.

#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/live_run.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

// `velmor loop watch` started in the sandbox's repository, its output read as it comes: through
// a pipe, or through the pseudo-terminal it runs on (standard input too).
class Watch : public velmor::testing::LiveRun {
 public:
  Watch(const Sandbox& box, const std::vector<std::string>& args, bool terminal)
      : LiveRun(argv_of(args),
                box.run_options("", {{"TERM", "xterm"}, {"COLUMNS", "150"}, {"LINES", "40"}}),
                terminal) {}

 private:
  static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {velmor::testing::velmor_binary().string(), "loop", "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// The lines printed so far without their time (the first word).
std::vector<std::string> told(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    const std::size_t space = line.find("  ");
    lines.push_back(space == std::string::npos ? line : line.substr(space + 2));
  }
  return lines;
}

RunResult run(const Sandbox& box, const std::vector<std::string>& args) { return call(box, args); }

// Whether `wanted` come in `lines` in this order, other lines between them or not.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// Without a terminal: one line per change when it is first seen and each time it changes, none
// for a change `--slug` leaves out; Ctrl-C ends it with status 0 and nothing said.
TEST(LoopWatch, WithoutATerminalEachChangeOfAChangeIsALine) {
  Sandbox box;
  ASSERT_EQ(
      run(box, {"loop", "start", "feat-a", "--agent", "claude-code", "--session", "s1"}).status, 0);
  ASSERT_EQ(run(box, {"loop", "start", "feat-b"}).status, 0);
  Watch all(box, {}, false);
  Watch one(box, {"--slug", "feat-a"}, false);
  const std::string first =
      "feat-a  loop spec  milestones none  gate missing spec-approved  sessions claude-code s1  "
      "tokens unknown  cost unknown";
  ASSERT_TRUE(all.read_until_has("feat-b  loop spec")) << all.out();
  ASSERT_TRUE(one.read_until_has(first)) << one.out();

  ASSERT_EQ(run(box, {"ledger", "mark", "spec-approved", "--slug", "feat-a"}).status, 0);
  const std::string marked =
      "feat-a  loop spec  milestones spec-approved  gate met  sessions claude-code s1  tokens "
      "unknown  cost unknown";
  ASSERT_TRUE(all.read_until_has(marked)) << all.out();
  ASSERT_TRUE(one.read_until_has(marked)) << one.out();
  ASSERT_EQ(run(box, {"loop", "abandon", "feat-b", "--reason", "not needed"}).status, 0);
  ASSERT_TRUE(all.read_until_has("feat-b  no longer in flight")) << all.out();
  ASSERT_EQ(run(box, {"loop", "advance", "feat-a", "--to", "commit"}).status, 0);
  const std::string committing =
      "feat-a  loop commit  milestones spec-approved  gate missing tests-run, dod-checked, "
      "review-clean  "
      "sessions claude-code s1  tokens unknown  cost unknown";
  ASSERT_TRUE(one.read_until_has(committing)) << one.out();
  ASSERT_TRUE(all.read_until_has(committing)) << all.out();

  for (Watch* watch : {&all, &one}) {
    watch->interrupt();
    EXPECT_EQ(watch->wait(), 0);
    EXPECT_EQ(watch->err(), "");
  }
  EXPECT_EQ(told(one.out()), (std::vector<std::string>{first, marked, committing}));
  // Beside it the other change, seen and gone (the abandon's two moves may be seen apart): begun
  // at a terminal, no session spent anything on it.
  EXPECT_TRUE(in_order(told(all.out()),
                       {first,
                        "feat-b  loop spec  milestones none  gate missing spec-approved  sessions "
                        "none  tokens 0  cost $0.00",
                        marked, "feat-b  no longer in flight", committing}))
      << all.out();
}

// On a terminal: the view is drawn in place, redrawn when a change is marked, and `q` ends it
// with status 0, the terminal's mode put back.
TEST(LoopWatch, OnATerminalTheViewIsRedrawnAndQEndsIt) {
  Sandbox box;
  ASSERT_EQ(run(box, {"loop", "start", "feat-a"}).status, 0);
  Watch watch(box, {}, true);
  // The newest frame: what follows the last move of the cursor home.
  const auto frame = [&watch] {
    const std::string& out = watch.out();
    const std::size_t home = out.rfind("\x1b[H");
    return home == std::string::npos ? std::string() : out.substr(home);
  };
  ASSERT_TRUE(watch.read_until([&](const std::string&) {
    return frame().find("missing spec-approved") != std::string::npos &&
           frame().find("\x1b[J") != std::string::npos;
  })) << watch.out();
  EXPECT_NE(frame().find("loop watch"), std::string::npos);
  EXPECT_NE(frame().find("1 change in flight"), std::string::npos);
  EXPECT_NE(frame().find("feat-a"), std::string::npos);

  ASSERT_EQ(run(box, {"ledger", "mark", "spec-approved", "--slug", "feat-a"}).status, 0);
  ASSERT_TRUE(watch.read_until([&](const std::string&) {
    return frame().find("missing spec-approved") == std::string::npos &&
           frame().find("\x1b[J") != std::string::npos;
  })) << watch.out();
  EXPECT_NE(frame().find("met"), std::string::npos);

  watch.type("q");
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_EQ(watch.err(), "");
  termios mode{};
  ASSERT_EQ(::tcgetattr(watch.terminal(), &mode), 0);
  EXPECT_NE(mode.c_lflag & ICANON, 0u);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
}

// The repository removed under it: one line on standard error, status 1.
TEST(LoopWatch, TheRepositoryGoingAwayEndsItWithOneLine) {
  Sandbox box;
  ASSERT_EQ(run(box, {"loop", "start", "feat-a"}).status, 0);
  Watch watch(box, {}, false);
  ASSERT_TRUE(watch.read_until_has("feat-a  loop spec")) << watch.out();
  fs::remove_all(box.repo());
  EXPECT_EQ(watch.wait(), 1);
  EXPECT_EQ(watch.err(),
            "\u2717 the repository " + box.repo().string() + " is gone: nothing left to watch\n");
}

}  // namespace
