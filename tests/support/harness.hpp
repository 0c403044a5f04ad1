#pragma once
// Test helpers: temporary folders, git repositories, a temporary HOME, and running the
// built velmor binary with arguments, environment and standard input.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` below the folder, creating parent folders.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status; 128+N when killed by signal N; 127 when it could not start
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;                          // empty: the current folder
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  std::string stdin_data;                             // piped to standard input
  bool stdin_closed = false;                          // no standard input at all (/dev/null)
  double timeout_seconds = 60;                        // then the process group is killed
};

// Runs any program (argv[0] looked up on PATH) and captures its output.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts a program (argv[0] a path) and returns its process id without waiting for it, -1 when
// it could not: options' cwd and env apply, standard output and error go to the files named
// (empty: the test's own), standard input is the test's.
pid_t start_program(const std::vector<std::string>& argv, const RunOptions& options,
                    const std::filesystem::path& out_file, const std::filesystem::path& err_file);

// The velmor binary under test: the environment variable VELMOR_BINARY when set, else the
// path an end-to-end test was compiled with (see below).
std::filesystem::path velmor_binary();
void set_velmor_binary(const std::filesystem::path& binary);
// Whether the binary under test is the one this build made. scripts/test.sh runs the end-to-end
// tests once more with VELMOR_BINARY naming the shipped program, which lacks what only the test
// build has: the kill points (VELMOR_TEST_KILL_AT).
bool testing_this_build();

// The source tree the tests were built from, as the build names it: never looked for from where
// the binary lies, since a build folder may lie anywhere (`cmake -S <src> -B <elsewhere>`).
std::filesystem::path source_root();

// Runs the velmor binary under test.
RunResult run_velmor(const std::vector<std::string>& args, const RunOptions& options = {});

// A temporary git repository (`git init` on branch main, user "Test User" <test@example.com>,
// commit.gpgsign false) with a temporary HOME beside it that holds no ~/.gitconfig.
// git() and run() work inside the repository with HOME pointing there, TERM=dumb,
// GIT_CONFIG_NOSYSTEM=1, and without these variables of the outer environment: VELMOR_*,
// GIT_*, CLAUDE*, CODEX_*, CURSOR_*, GEMINI_*, OPENCODE*, NO_COLOR, FORCE_COLOR, XDG_*_HOME,
// SSL_CERT_FILE, SSL_CERT_DIR. The `env` given to run() applies last.
class Sandbox {
 public:
  Sandbox();
  const std::filesystem::path& repo() const { return repo_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  // Runs git in the repository; fails the test when git fails.
  std::string git(const std::vector<std::string>& args) const;
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_data = "",
                std::map<std::string, std::optional<std::string>> env = {}) const;
  // The options run() runs velmor with.
  RunOptions run_options(const std::string& stdin_data = "",
                         std::map<std::string, std::optional<std::string>> env = {}) const;

 private:
  TempDir root_;
  std::filesystem::path repo_;
  std::filesystem::path home_;
};

// End-to-end tests are compiled with VELMOR_BINARY naming the built binary; including this
// header there registers it before main() runs.
#ifdef VELMOR_BINARY
inline const bool velmor_binary_registered = (set_velmor_binary(VELMOR_BINARY), true);
#endif

// The first line of a test that needs the test build's program (`what` it needs, as "kill
// points"): against another it is skipped, and says so.
#define VELMOR_NEEDS_TEST_BUILD(what) \
  if (!::velmor::testing::testing_this_build()) GTEST_SKIP() << "needs the test build's " << (what)

}  // namespace velmor::testing
