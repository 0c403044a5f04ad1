// `loop watch` run as the binary, on a pseudo-terminal and without one, while changes are marked
// and abandoned beside it; and what it says when the repository goes away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

// Long enough for a sanitizer build on a busy machine; only a hang reaches it.
constexpr auto kPatience = std::chrono::seconds(60);

// `velmor loop watch` started in the sandbox's repository, its output read as it comes: through
// a pipe, or through the pseudo-terminal it runs on (standard input too).
class Watch {
 public:
  Watch(const Sandbox& box, const std::vector<std::string>& args, bool terminal) {
    velmor::testing::RunOptions options =
        box.run_options("", {{"TERM", "xterm"}, {"COLUMNS", "150"}, {"LINES", "40"}});
    std::vector<std::string> argv = {velmor::testing::velmor_binary().string(), "loop", "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    int err[2] = {-1, -1};
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int out[2] = {-1, -1};
    if (terminal) {
      winsize size{};
      size.ws_row = 40;
      size.ws_col = 150;
      pid_ = ::forkpty(&out_, nullptr, nullptr, &size);
    } else {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      pid_ = ::fork();
      out_ = out[0];
    }
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      if (!terminal) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
      }
      ::dup2(err[1], STDERR_FILENO);
      for (const auto& [name, value] : options.env) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> words;
      for (std::string& word : argv) words.push_back(word.data());
      words.push_back(nullptr);
      ::execv(words[0], words.data());
      ::_exit(127);
    }
    ::close(err[1]);
    if (!terminal) ::close(out[1]);
    err_ = err[0];
  }
  ~Watch() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Reads what it prints until `enough` holds of all of it; false when it never does.
  bool read_until(const std::function<bool(const std::string&)>& enough) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!enough(out_text_)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return enough(out_text_);
      out_text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  bool read_until_has(const std::string& text) {
    return read_until([&](const std::string& all) { return all.find(text) != std::string::npos; });
  }

  // Its exit status once it ended (within the patience), and all it said on standard error.
  int wait() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) return -1;
      // What it prints meanwhile is read, so that it never waits on a full pipe.
      pollfd fd{out_, POLLIN, 0};
      char buffer[4096];
      if (::poll(&fd, 1, 100) > 0) {
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got > 0) out_text_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char buffer[4096];
    for (ssize_t got; (got = ::read(err_, buffer, sizeof buffer)) > 0;)
      err_text_.append(buffer, static_cast<std::size_t>(got));
    return status_;
  }

  void type(const std::string& keys) const {
    EXPECT_EQ(::write(out_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void interrupt() const { ::kill(pid_, SIGINT); }
  int terminal() const { return out_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string out_text_;
  std::string err_text_;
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
  // Beside it the other change, seen and gone (the abandon's two moves may be seen apart).
  EXPECT_TRUE(in_order(told(all.out()),
                       {first,
                        "feat-b  loop spec  milestones none  gate missing spec-approved  sessions "
                        "none  tokens unknown  cost unknown",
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
