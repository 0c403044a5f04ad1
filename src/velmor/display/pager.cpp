#include "velmor/display/pager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "velmor/display/output.hpp"

extern char** environ;

namespace velmor::display::pager {

namespace {

// Our environment with the plan's variables set.
std::vector<std::string> pager_environment(const PagerPlan& plan) {
  std::vector<std::string> env;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view entry(*item);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : plan.env) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : plan.env) env.push_back(key + "=" + value);
  return env;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<PagerPlan> choose(const PagerFacts& facts) {
  if (!facts.stdout_is_terminal || facts.refused) return std::nullopt;
  const char* chosen = facts.git_pager != nullptr ? facts.git_pager
                       : facts.pager != nullptr   ? facts.pager
                                                  : "less";
  const std::string_view command(chosen);
  if (command.empty() || command == "cat") return std::nullopt;
  PagerPlan plan;
  plan.command = std::string(command);
  if (facts.less == nullptr) plan.env.emplace_back("LESS", "FRX");
  if (facts.lv == nullptr) plan.env.emplace_back("LV", "-c");
  return plan;
}

std::optional<PagerPlan> choose(bool refused) {
  return choose(PagerFacts{::isatty(STDOUT_FILENO) == 1, refused, std::getenv("GIT_PAGER"),
                           std::getenv("PAGER"), std::getenv("LESS"), std::getenv("LV")});
}

Pager::Pager(const std::optional<PagerPlan>& plan) {
  if (!plan) return;
  // The consoles decide colour and box drawing from the terminal, before it is the pager's.
  (void)output::console();
  (void)output::err_console();
  std::fflush(stdout);
  std::fflush(stderr);
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;

  const std::vector<std::string> env = pager_environment(*plan);
  std::vector<char*> envp;
  for (const std::string& item : env) envp.push_back(const_cast<char*>(item.c_str()));
  envp.push_back(nullptr);
  std::string shell = "sh";
  std::string dash_c = "-c";
  std::string command = plan->command;
  char* argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_fd(pipe_fds[0]);
  if (spawned != 0) {
    close_fd(pipe_fds[1]);
    return;
  }
  pid_ = pid;
  saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  if (::isatty(STDERR_FILENO) == 1) {
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(pipe_fds[1], STDERR_FILENO);
  }
  close_fd(pipe_fds[1]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &saved_sigpipe_);
}

Pager::~Pager() {
  if (!active()) return;
  // What a pager that quit early did not take is dropped, never shown on the terminal after it.
  for (std::FILE* stream : {stdout, stderr}) {
    if (std::fflush(stream) != 0) ::__fpurge(stream);
    std::clearerr(stream);
  }
  // Our ends of the pipe close here, and the pager reads to its end.
  if (saved_out_ >= 0) ::dup2(saved_out_, STDOUT_FILENO);
  if (saved_err_ >= 0) ::dup2(saved_err_, STDERR_FILENO);
  close_fd(saved_out_);
  close_fd(saved_err_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
  ::sigaction(SIGPIPE, &saved_sigpipe_, nullptr);
}

bool reader_gone() {
  if (std::ferror(stdout) != 0) return true;
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

bool reader_gone_lately() {
  if (std::ferror(stdout) != 0) return true;
  static std::chrono::steady_clock::time_point next;
  const auto now = std::chrono::steady_clock::now();
  if (now < next) return false;
  next = now + std::chrono::milliseconds(50);
  return reader_gone();
}

}  // namespace velmor::display::pager
