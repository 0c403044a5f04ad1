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

  // The child's streams (the pipe ends it gets, -1 where a stream is not piped) and folder.
  void place_streams(const ProcessRequest& request, int in_read, int out_write, int err_write) {
    if (in_read >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, in_read, STDIN_FILENO);
    } else if (!request.inherit_stdin) {
      posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out_write >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, out_write, STDOUT_FILENO);
    } else if (request.out_mode == StreamMode::discard) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err_write >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, err_write, STDERR_FILENO);
    } else if (request.err_mode == StreamMode::discard) {
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!request.cwd.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions_, request.cwd.c_str());
    }
  }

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
  setup.place_streams(request, in_pipe[0], out_pipe[1], err_pipe[1]);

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
  int spawn_error = ::posix_spawn(&child.pid, program->c_str(), &setup.actions_, &setup.attr_,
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
class Conversation {
 public:
  Conversation(const ProcessRequest& request, Child child)
      : request_(request),
        pid_(child.pid),
        in_fd_(child.in_fd),
        out_fd_(child.out_fd),
        err_fd_(child.err_fd) {
    result_.started = true;
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) set_nonblocking(fd);
    }
    if (request.stdin_data) {
      pending_in_ = *request.stdin_data;
      if (pending_in_.empty()) close_fd(in_fd_);
    }
    pidfd_ = open_pidfd(pid_);
    if (request.timeout) deadline_ = SteadyClock::now() + *request.timeout;
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  ProcessResult run() {
    for (;;) {
      reap(WNOHANG);
      const bool pipes_open = out_fd_ >= 0 || err_fd_ >= 0;
      const auto now = SteadyClock::now();
      if (reaped_ && !pipes_open) break;
      if (deadline_ && now >= *deadline_) {
        result_.timed_out = true;
        kill_child();
        break;
      }
      if (reaped_ && now >= *drain_until_) break;

      pollfd fds[4];
      nfds_t count = 0;
      const auto add = [&](int fd, short events) {
        if (fd < 0) return -1;
        fds[count] = {fd, events, 0};
        return static_cast<int>(count++);
      };
      const int out_slot = add(out_fd_, POLLIN);
      const int err_slot = add(err_fd_, POLLIN);
      const int in_slot = add(in_fd_, POLLOUT);
      add(pidfd_, POLLIN);
      const auto ready = [&fds](int slot) { return slot >= 0 && fds[slot].revents != 0; };

      if (::poll(fds, count, wait_ms(now)) == -1) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready(out_slot) && !drain(out_fd_, true)) close_fd(out_fd_);
      if (result_.stopped) {
        kill_child();
        break;
      }
      if (ready(err_slot) && !drain(err_fd_, false)) close_fd(err_fd_);
      if (ready(in_slot)) write_input(fds[in_slot].revents);
    }
    return finish();
  }

 private:
  void reap(int options) {
    while (!reaped_) {
      pid_t done = ::waitpid(pid_, &status_, options);
      if (done == pid_) {
        reaped_ = true;
      } else if (done == -1 && errno == EINTR) {
        continue;
      } else if (done == -1) {
        // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost.
        reaped_ = true;
        status_lost_ = true;
      }
      break;
    }
    if (reaped_ && !drain_until_) {
      drain_until_ = SteadyClock::now() + request_.drain_after_exit;
      close_fd(pidfd_);
      // Nobody is left to read what we would write.
      close_fd(in_fd_);
    }
  }

  void kill_child() {
    if (request_.new_process_group) {
      ::kill(-pid_, SIGKILL);
    } else if (!reaped_) {
      ::kill(pid_, SIGKILL);
    }
  }

  // How long poll may sleep: up to the deadline, the end of draining, or a short slice when
  // only waitpid can tell that the child is gone.
  int wait_ms(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> wake = deadline_;
    if (reaped_ && (!wake || *drain_until_ < *wake)) wake = drain_until_;
    int ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (!reaped_ && pidfd_ < 0) ms = ms < 0 ? 10 : std::min(ms, 10);
    return ms;
  }

  // Reads what is there; returns false at end of file, on an error, or when the caller asked
  // to stop.
  bool drain(int fd, bool is_out) {
    for (;;) {
      ssize_t n = ::read(fd, buffer_, sizeof buffer_);
      if (n > 0) {
        std::string_view piece(buffer_, static_cast<std::size_t>(n));
        if (is_out && request_.on_out) {
          request_.on_out(piece);
          if (request_.stop && request_.stop()) {
            result_.stopped = true;
            return false;
          }
        } else {
          (is_out ? result_.out : result_.err).append(piece);
        }
        continue;
      }
      if (n == -1 && errno == EINTR) continue;
      if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  // Writes what standard input can take now; closes it once all is written or the child
  // stopped reading.
  void write_input(short revents) {
    if ((revents & POLLOUT) == 0) {
      close_fd(in_fd_);  // POLLERR / POLLHUP
      return;
    }
    ssize_t n = ::write(in_fd_, pending_in_.data(), std::min<std::size_t>(pending_in_.size(), 65536));
    if (n > 0) {
      pending_in_.remove_prefix(static_cast<std::size_t>(n));
      if (pending_in_.empty()) close_fd(in_fd_);
    } else if (n == -1 && errno != EINTR && errno != EAGAIN) {
      close_fd(in_fd_);  // EPIPE: the child stopped reading
    }
  }

  ProcessResult finish() {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
    reap(0);
    if (status_lost_) {
      result_.exit_code = -1;
    } else if (WIFEXITED(status_)) {
      result_.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      result_.signal = WTERMSIG(status_);
      result_.exit_code = -result_.signal;
    }
    return std::move(result_);
  }

  const ProcessRequest& request_;
  ProcessResult result_;
  const pid_t pid_;
  int in_fd_;
  int out_fd_;
  int err_fd_;
  int pidfd_ = -1;
  std::string_view pending_in_;
  std::optional<SteadyClock::time_point> deadline_;
  std::optional<SteadyClock::time_point> drain_until_;
  bool reaped_ = false;
  bool status_lost_ = false;
  int status_ = 0;
  char buffer_[65536];
};

}  // namespace

ProcessResult spawn_process(const ProcessRequest& request) {
  // Held from the spawn until the last write to the child.
  SigpipeGuard sigpipe_guard;
  std::variant<Child, int> started = start_child(request);
  if (const int* error = std::get_if<int>(&started)) return start_failure(*error);
  return Conversation(request, std::get<Child>(started)).run();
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

bool start_in_background(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.empty()) return false;
  // The shell ends at once; what it leaves behind is no child of ours to wait for.
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", "trap '' HUP; \"$@\" </dev/null >/dev/null 2>&1 &", "sh"};
  request.argv.insert(request.argv.end(), argv.begin(), argv.end());
  request.cwd = cwd;
  request.out_mode = StreamMode::discard;
  request.err_mode = StreamMode::discard;
  request.timeout = std::chrono::seconds(5);
  try {
    return run_process(request).ok();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmor::base
