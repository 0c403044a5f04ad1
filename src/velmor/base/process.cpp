#include "velmor/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

extern char** environ;

namespace velmor::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex g_runner_mutex;
ProcessRunner g_runner;  // empty: the real one

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Both ends close-on-exec; the child's end is dup2'ed into place by the spawn, which
// clears the flag on the copy only.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    std::string name(item.substr(0, item.find('=')));
    if (changes.count(name) == 0) env.emplace_back(item);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::string_view env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& item : env) {
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
        item[name.size()] == '=') {
      return std::string_view(item).substr(name.size() + 1);
    }
  }
  return {};
}

ProcessResult start_failure(int error) {
  ProcessResult result;
  result.started = false;
  result.start_errno = error;
  result.start_error = std::strerror(error);
  return result;
}

// A pidfd turns the child's exit into a poll event; without one (old kernels) poll wakes
// up every few milliseconds to ask waitpid instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Writing to a child that has gone must give EPIPE, not kill us with SIGPIPE. The signal
// is blocked for this thread while we talk to the child, and a SIGPIPE raised meanwhile is
// taken off the pending set before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&only, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_program(std::string_view program, std::string_view path_list) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The parent's side of a started child: its pid and our ends of its pipes (-1 where a
// stream is not piped).
struct Child {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Set-up: finds the program, makes the pipes the request asks for and starts the child
// with its streams, folder, process group and signal state in place. Returns the child,
// or the errno of what failed (nothing is left open then).
std::variant<Child, int> start_child(const ProcessRequest& request) {
  if (request.argv.empty() || request.argv.front().empty()) return EINVAL;

  std::vector<std::string> env = child_environment(request.env);
  std::string_view path_list = "/bin:/usr/bin";
  for (const auto& item : env) {
    if (item.rfind("PATH=", 0) == 0) {
      path_list = env_value(env, "PATH");
      break;
    }
  }
  std::optional<std::string> program = find_program(request.argv.front(), path_list);
  if (!program) return ENOENT;

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fds : {in_pipe, out_pipe, err_pipe}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  const bool feed_stdin = request.stdin_data.has_value();
  const bool capture_out = request.out_mode == StreamMode::capture;
  const bool capture_err = request.err_mode == StreamMode::capture;
  if ((feed_stdin && !make_pipe(in_pipe)) || (capture_out && !make_pipe(out_pipe)) ||
      (capture_err && !make_pipe(err_pipe))) {
    int error = errno;
    close_all();
    return error;
  }

  SpawnSetup setup;
  auto& actions = setup.actions_;
  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else if (!request.inherit_stdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (capture_out) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else if (request.out_mode == StreamMode::discard) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (capture_err) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  } else if (request.err_mode == StreamMode::discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!request.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
  }

  // The child starts with no blocked signals and default actions for the ones a caller
  // commonly ignores or handles.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr_, flags);
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&setup.attr_, &no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                  SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);

  Child child;
  int spawn_error = ::posix_spawn(&child.pid, program->c_str(), &actions, &setup.attr_,
                                  argv.data(), envp.data());
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawn_error != 0) {
    close_all();
    return spawn_error;
  }
  child.in_fd = in_pipe[1];
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

// The I/O loop: feeds standard input, collects (or hands on) the output, enforces the time
// limit and the drain after exit, then reaps the child into the result. Closes every end.
ProcessResult talk_to_child(const ProcessRequest& request, Child child) {
  const pid_t pid = child.pid;
  ProcessResult result;
  result.started = true;
  int in_fd = child.in_fd;
  int out_fd = child.out_fd;
  int err_fd = child.err_fd;
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  std::string_view pending_in;
  if (request.stdin_data) {
    pending_in = *request.stdin_data;
    if (pending_in.empty()) close_fd(in_fd);
  }
  int pidfd = open_pidfd(pid);

  const auto started_at = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (request.timeout) deadline = started_at + *request.timeout;
  std::optional<SteadyClock::time_point> drain_until;
  bool reaped = false;
  bool status_lost = false;
  int status = 0;
  char buffer[65536];

  auto reap = [&](int options) {
    while (!reaped) {
      pid_t done = ::waitpid(pid, &status, options);
      if (done == pid) {
        reaped = true;
      } else if (done == -1 && errno == EINTR) {
        continue;
      } else if (done == -1) {
        // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost.
        reaped = true;
        status_lost = true;
      }
      break;
    }
    if (reaped && !drain_until) {
      drain_until = SteadyClock::now() + request.drain_after_exit;
      close_fd(pidfd);
      // Nobody is left to read what we would write.
      close_fd(in_fd);
    }
  };

  auto kill_child = [&] {
    if (request.new_process_group) {
      ::kill(-pid, SIGKILL);
    } else if (!reaped) {
      ::kill(pid, SIGKILL);
    }
  };

  // Reads what is there; returns false at end of file, on an error, or when the caller asked
  // to stop.
  auto drain = [&](int fd, bool is_out) {
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string_view piece(buffer, static_cast<std::size_t>(n));
        if (is_out && request.on_out) {
          request.on_out(piece);
          if (request.stop && request.stop()) {
            result.stopped = true;
            return false;
          }
        } else {
          (is_out ? result.out : result.err).append(piece);
        }
        continue;
      }
      if (n == -1 && errno == EINTR) continue;
      if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  };

  for (;;) {
    reap(WNOHANG);
    const bool pipes_open = out_fd >= 0 || err_fd >= 0;
    const auto now = SteadyClock::now();
    if (reaped && !pipes_open) break;
    if (deadline && now >= *deadline) {
      result.timed_out = true;
      kill_child();
      break;
    }
    if (reaped && now >= *drain_until) break;

    // How long poll may sleep: up to the deadline, the end of draining, or a short slice
    // when only waitpid can tell that the child is gone.
    std::optional<SteadyClock::time_point> wake = deadline;
    if (reaped && (!wake || *drain_until < *wake)) wake = drain_until;
    int wait_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (!reaped && pidfd < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

    pollfd fds[4];
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (out_fd >= 0) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in_fd, POLLOUT, 0};
    }
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};

    int ready = ::poll(fds, count, wait_ms);
    if (ready == -1) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !drain(out_fd, true)) close_fd(out_fd);
    if (result.stopped) {
      kill_child();
      break;
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !drain(err_fd, false)) close_fd(err_fd);
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      if ((fds[in_slot].revents & POLLOUT) != 0) {
        ssize_t n = ::write(in_fd, pending_in.data(), std::min<std::size_t>(pending_in.size(), 65536));
        if (n > 0) {
          pending_in.remove_prefix(static_cast<std::size_t>(n));
          if (pending_in.empty()) close_fd(in_fd);
        } else if (n == -1 && errno != EINTR && errno != EAGAIN) {
          close_fd(in_fd);  // EPIPE: the child stopped reading
        }
      } else {
        close_fd(in_fd);  // POLLERR / POLLHUP
      }
    }
  }

  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  close_fd(pidfd);
  reap(0);
  if (status_lost) {
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = -result.signal;
  }
  return result;
}

}  // namespace

ProcessResult spawn_process(const ProcessRequest& request) {
  // Held from the spawn until the last write to the child.
  SigpipeGuard sigpipe_guard;
  std::variant<Child, int> started = start_child(request);
  if (const int* error = std::get_if<int>(&started)) return start_failure(*error);
  return talk_to_child(request, std::get<Child>(started));
}

ProcessResult run_process(const ProcessRequest& request) {
  ProcessRunner runner;
  {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    runner = g_runner;
  }
  return runner ? runner(request) : spawn_process(request);
}

ProcessRunner set_process_runner(ProcessRunner runner) {
  std::lock_guard<std::mutex> lock(g_runner_mutex);
  return std::exchange(g_runner, std::move(runner));
}

}  // namespace velmor::base
