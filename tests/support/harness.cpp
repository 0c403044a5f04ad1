#include "support/harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "velmor/base/process.hpp"

extern char** environ;

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// Function-local, because the path is registered during static initialisation of
// another translation unit.
struct BinarySlot {
  std::mutex mutex;
  fs::path path;
};
BinarySlot& binary_slot() {
  static BinarySlot slot;
  return slot;
}

// Folders a test made read-only would stop remove_all; give the owner access back first.
void make_removable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

void write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool has_prefix(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix;
}

// What an end-to-end run must not inherit from the shell that runs the tests: our own
// settings, git's redirections and identity, colour switches, and the variables by which
// agents announce themselves.
bool dropped_from_sandbox(std::string_view name) {
  for (std::string_view prefix :
       {"VELMOR_", "GIT_", "CLAUDE", "CODEX_", "CURSOR_", "GEMINI_", "OPENCODE"}) {
    if (has_prefix(name, prefix)) return true;
  }
  for (std::string_view exact : {"NO_COLOR", "FORCE_COLOR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_STATE_HOME", "XDG_CACHE_HOME", "SSL_CERT_FILE",
                                 "SSL_CERT_DIR"}) {
    if (name == exact) return true;
  }
  return false;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  // The canonical form, so paths compare equal to what a child reports with pwd.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  make_removable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path target = path_ / rel;
  write_file(target, content);
  return target;
}

std::string TempDir::read(const std::string& rel) const { return read_file(path_ / rel); }

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  base::ProcessRequest request;
  request.argv = argv;
  request.cwd = options.cwd;
  request.env = options.env;
  if (!options.stdin_closed) request.stdin_data = options.stdin_data;
  request.timeout = std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));
  base::ProcessResult done = base::spawn_process(request);

  RunResult result;
  result.out = std::move(done.out);
  result.err = std::move(done.err);
  result.timed_out = done.timed_out;
  if (!done.started) {
    result.status = 127;
    result.err = (argv.empty() ? std::string() : argv.front()) + ": " + done.start_error;
  } else if (done.signal != 0) {
    result.status = 128 + done.signal;
  } else {
    result.status = done.exit_code;
  }
  return result;
}

pid_t start_program(const std::vector<std::string>& argv, const RunOptions& options,
                    const fs::path& out_file, const fs::path& err_file) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork: the test process has threads (the fake
  // platform's), and a child that allocates could wait for ever on a lock one of them held.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      variables[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : variables) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  const std::string out = out_file.string();
  const std::string err = err_file.string();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only calls that are safe after a fork from here on.
  for (const auto& [file, target] : {std::pair{&out, 1}, std::pair{&err, 2}}) {
    if (file->empty()) continue;
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
  }
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

void set_velmor_binary(const fs::path& binary) {
  BinarySlot& slot = binary_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.path = binary;
}

fs::path velmor_binary() {
  const char* from_env = std::getenv("VELMOR_BINARY");
  if (from_env != nullptr && *from_env != '\0') return from_env;
  BinarySlot& slot = binary_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.path;
}

bool testing_this_build() {
  const char* from_env = std::getenv("VELMOR_BINARY");
  if (from_env == nullptr || *from_env == '\0') return true;
  BinarySlot& slot = binary_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  std::error_code ec;
  return fs::equivalent(from_env, slot.path, ec);
}

fs::path source_root() { return VELMOR_SOURCE_ROOT; }

RunResult run_velmor(const std::vector<std::string>& args, const RunOptions& options) {
  fs::path binary = velmor_binary();
  if (binary.empty()) {
    ADD_FAILURE() << "no velmor binary: build the test as an end-to-end test or set VELMOR_BINARY";
    return {};
  }
  std::vector<std::string> argv{binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

namespace {

std::map<std::string, std::optional<std::string>> sandbox_env(const fs::path& home) {
  std::map<std::string, std::optional<std::string>> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    std::string name(item.substr(0, item.find('=')));
    if (dropped_from_sandbox(name)) env[name] = std::nullopt;
  }
  env["HOME"] = home.string();
  env["TERM"] = "dumb";
  // No /etc/gitconfig either: only the repository's own settings count.
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  return env;
}

}  // namespace

Sandbox::Sandbox() : repo_(root_.path() / "repo"), home_(root_.path() / "home") {
  fs::create_directories(repo_);
  fs::create_directories(home_);
  // One git process: the settings are written into the new repository's own file.
  git({"init", "-q", "-b", "main"});
  std::ofstream config(repo_ / ".git" / "config", std::ios::binary | std::ios::app);
  config << "[user]\n\tname = Test User\n\temail = test@example.com\n[commit]\n\tgpgsign = false\n";
  config.close();
  if (!config) ADD_FAILURE() << "cannot write " << repo_ / ".git" / "config";
}

fs::path Sandbox::write(const std::string& rel, const std::string& content) const {
  fs::path target = repo_ / rel;
  write_file(target, content);
  return target;
}

std::string Sandbox::read(const std::string& rel) const { return read_file(repo_ / rel); }

std::string Sandbox::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = repo_;
  options.env = sandbox_env(home_);
  options.stdin_closed = true;
  RunResult result = run_program(argv, options);
  if (result.status != 0) {
    std::string shown;
    for (const auto& arg : argv) shown += (shown.empty() ? "" : " ") + arg;
    ADD_FAILURE() << shown << " failed with status " << result.status << ": " << result.err;
  }
  return result.out;
}

RunOptions Sandbox::run_options(const std::string& stdin_data,
                                std::map<std::string, std::optional<std::string>> env) const {
  RunOptions options;
  options.cwd = repo_;
  options.env = sandbox_env(home_);
  for (auto& [name, value] : env) options.env[name] = std::move(value);
  options.stdin_data = stdin_data;
  return options;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdin_data,
                       std::map<std::string, std::optional<std::string>> env) const {
  return run_velmor(args, run_options(stdin_data, std::move(env)));
}

}  // namespace velmor::testing
