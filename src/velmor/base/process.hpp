#pragma once
// Child processes: an argument vector (never a shell string) run on posix_spawn in its own
// process group, with captured output, optional standard input and a time limit that kills
// the whole group. Tests swap the runner to script what "git" and friends answer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// Where a child's standard output or error goes.
enum class StreamMode {
  capture,  // into ProcessResult::out / err (or the on_out callback)
  inherit,  // our own stream
  discard,  // /dev/null
};

struct ProcessRequest {
  // argv[0] without a "/" is looked up on the PATH the child will see (after `env`).
  std::vector<std::string> argv;
  // Empty: our own working directory.
  std::filesystem::path cwd;
  // Changes to our environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Bytes written to the child's standard input, which is then closed; nullopt gives the
  // child /dev/null (or our own standard input with inherit_stdin).
  std::optional<std::string> stdin_data;
  bool inherit_stdin = false;
  StreamMode out_mode = StreamMode::capture;
  StreamMode err_mode = StreamMode::capture;
  // Receives standard output in pieces instead of ProcessResult::out (bounded memory for
  // big outputs). Only with out_mode capture.
  std::function<void(std::string_view)> on_out;
  // Asked after each piece handed to on_out: true ends the child there, as a time-out does (its
  // whole group with a new process group), and the result says `stopped`.
  std::function<bool()> stop;
  // nullopt: no limit. When it passes, the whole process group gets SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
  // After the child itself has exited, how long to keep reading pipes that a leftover
  // grandchild still holds open before giving up on them (it is not killed).
  std::chrono::milliseconds drain_after_exit{500};
  // A new process group makes a time-out kill everything the child started. Interactive
  // children that read the terminal need to stay in ours.
  bool new_process_group = true;
};

struct ProcessResult {
  bool started = false;     // false: the program could not be started at all
  std::string start_error;  // why not, e.g. "No such file or directory"
  int start_errno = 0;
  int exit_code = -1;       // the exit status; -N when killed by signal N
  int signal = 0;           // the signal that ended the child, 0 if it exited
  bool timed_out = false;   // the time limit passed and the group was killed
  bool stopped = false;     // the request's `stop` asked to end it, and it was killed
  std::string out;
  std::string err;

  // Started, exited by itself with status 0.
  bool ok() const { return started && !timed_out && signal == 0 && exit_code == 0; }
};

using ProcessRunner = std::function<ProcessResult(const ProcessRequest&)>;

// Runs through the current runner (the real one unless a test swapped it).
ProcessResult run_process(const ProcessRequest& request);

// The real runner, whatever is swapped in.
ProcessResult spawn_process(const ProcessRequest& request);

// Replaces the runner; an empty function restores the real one. Returns the previous one.
ProcessRunner set_process_runner(ProcessRunner runner);

// Swaps the runner for the life of the object.
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner runner)
      : previous_(set_process_runner(std::move(runner))) {}
  ~ScopedProcessRunner() { set_process_runner(std::move(previous_)); }
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  ProcessRunner previous_;
};

// An environment variable's value when it is set and not empty.
std::optional<std::string> env_value(const char* name);

// The full path of `program` on `path_list` (a PATH value), or nullopt. A name holding a
// "/" is returned unchanged.
std::optional<std::string> find_program(std::string_view program, std::string_view path_list);

// Starts `argv` (its program a path) in the background, in `cwd`, its input and output closed
// and hang-ups ignored, and returns at once: what it does outlives whoever started it, and is
// no child of the caller's to wait for. False when it could not be started.
bool start_in_background(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace velmor::base
