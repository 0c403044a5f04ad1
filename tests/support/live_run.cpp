#include "support/live_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace velmor::testing {

namespace {

// Long enough for a sanitizer build on a busy machine; only a hang reaches it.
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

LiveRun::LiveRun(std::vector<std::string> argv, const RunOptions& options, bool terminal) {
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
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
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

LiveRun::~LiveRun() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
  ::close(err_);
}

bool LiveRun::read_until(const std::function<bool(const std::string&)>& enough) {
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

bool LiveRun::read_until_has(const std::string& text) {
  return read_until([&](const std::string& all) { return all.find(text) != std::string::npos; });
}

int LiveRun::wait() {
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
  // What it printed last and is not read yet.
  for (pollfd fd{out_, POLLIN, 0}; ::poll(&fd, 1, 0) > 0; fd.revents = 0) {
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) break;
    out_text_.append(buffer, static_cast<std::size_t>(got));
  }
  for (ssize_t got; (got = ::read(err_, buffer, sizeof buffer)) > 0;)
    err_text_.append(buffer, static_cast<std::size_t>(got));
  return status_;
}

void LiveRun::type(const std::string& keys) const {
  EXPECT_EQ(::write(out_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void LiveRun::interrupt() const { ::kill(pid_, SIGINT); }

}  // namespace velmor::testing
