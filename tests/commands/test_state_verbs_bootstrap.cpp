// `state bootstrap` end to end: the real binary in a temporary repository, talking to the fake
// platform over HTTPS and WSS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
using velmor::base::Json;
using velmor::testing::error_line;
using velmor::testing::info_line;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::warning_line;
using velmor::testing::WsStep;

// API key the fixture hands to PlatformCommand; the success test checks that it reaches the
// platform as the x-api-key header of the session request.
constexpr const char* kBootstrapKey = "sk-bootstrap-1";
// Route pattern registered with the fake platform; the client fills in {project_id}, so with the
// linked p-1 the request target becomes /api/agent/projects/p-1/bootstrap/session.
constexpr const char* kSessionRoute = "/api/agent/projects/{project_id}/bootstrap/session";
// The trailing slash lets helpers build paths by plain concatenation, e.g. kCache + "config.yaml"
// gives ".velmor/.platform/config.yaml".
constexpr const char* kCache = ".velmor/.platform/";
// Where a session's files wait, below the cache folder, until it completes.
const std::string kStaged = ".bootstrap-staging/";

// Builds a frame for the platform to send to the client: type, tool name, arguments and a numeric
// id that tells the calls of one script apart.
Json tool_call(const char* name, Json args, int id) {
  Json frame = Json::object();
  frame["type"] = "tool_call";
  frame["name"] = name;
  frame["args"] = std::move(args);
  frame["id"] = id;
  return frame;
}

// The write tools (write_state, write_map, write_rules) take their whole file text under the
// single argument "content".
Json write_call(const char* tool, const std::string& content, int id) {
  return tool_call(tool, Json{{"content", content}}, id);
}

// Frame that carries only a type, such as "complete" to end a session.
Json typed(const char* type) { return Json{{"type", type}}; }

// Every test starts with project p-1 linked and one source file in the repository, then runs the
// real binary against the scripted fake platform.
class StateBootstrap : public velmor::testing::PlatformCommand {
 protected:
  StateBootstrap() : PlatformCommand({"state", "bootstrap"}, kBootstrapKey) {
    link("project_id: p-1\n");
    box_.write("src/app.py", "print('hi')\n");
  }

  // Runs the binary and waits for it; `extra` overrides environment entries, and a std::nullopt
  // value removes one, as the preconditions test does with VELMOR_API_KEY.
  RunResult run(std::vector<std::string> args = {}, const velmor::testing::Env& extra = {}) {
    return run_binary_with(std::move(args), env(true, extra));
  }

  // A session needs two scripted parts: the HTTPS POST that answers with the fake's socket URL and
  // a token, and the socket steps the fake plays on /ws.
  void script(std::vector<WsStep> steps) {
    Json answer = Json::object();
    answer["ws_url"] = fake_.ws_url();
    answer["token"] = "tok-1";
    fake_.on("POST", kSessionRoute, Reply::json(200, answer));
    fake_.on_socket("/ws", std::move(steps));
  }

  // Writes a file below the cache folder inside the sandbox repository.
  void cache(const std::string& name, const std::string& content) const { box_.write(kCache + name, content); }
  // Starts `state bootstrap --refresh` in a child process (for a signal mid-session); its
  // standard output and error go to `out_file` and `err_file`.
  pid_t start_refresh(const fs::path& out_file, const fs::path& err_file) const {
    // Same launch as `start`, with --refresh as the only option.
    return start({"--refresh"}, out_file, err_file);
  }
  // Launches the binary without waiting so a test can signal it mid-session; a negative pid means
  // the launch failed, which the tests assert against.
  pid_t start(const std::vector<std::string>& options, const fs::path& out_file,
              const fs::path& err_file) const {
    // argv[0] is the built binary, followed by the verb and then the caller's options.
    std::vector<std::string> argv = {velmor::testing::velmor_binary().string(), "state",
                                     "bootstrap"};
    argv.insert(argv.end(), options.begin(), options.end());
    return velmor::testing::start_program(argv, box_.run_options("", env()), out_file, err_file);
  }
  // Only checks existence, so it also works for folders such as .bootstrap-staging.
  bool cached(const std::string& name) const { return fs::exists(box_.repo() / kCache / name); }
  std::string cached_text(const std::string& name) const { return box_.read(kCache + name); }
  // Waits (generously: a loaded machine starts a sanitized program slowly) until the client has
  // sent `messages` messages on the session's socket `session` (counted from 0); false if never.
  bool sent_on(std::size_t session, std::size_t messages) const {
    // Up to 12000 polls 10 ms apart, about two minutes in all; the zero timeout makes each
    // sockets() call return at once.
    for (int i = 0; i < 12000; ++i) {
      const std::vector<velmor::testing::WsConnection> sockets =
          fake_.sockets(std::chrono::milliseconds(0));
      // Sockets are indexed in connection order, and the count includes the client's
      // bootstrap_init, so 3 means init plus two tool results.
      if (sockets.size() > session && sockets[session].messages.size() >= messages) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A missing or unreadable config.yaml falls back to a default Json, so contains() checks still
  // run.
  Json config() const {
    return velmor::base::load_yaml_mapping_file(box_.repo() / kCache / "config.yaml").value_or(Json());
  }
};

TEST_F(StateBootstrap, SuccessWritesTheCacheAndRecordsTheBootstrap) {
  // Two writes, each answered with a tool_result, then complete: the happy path through staging
  // into the cache.
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "architecture: {}\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(write_call("write_map", "architecture.api: []\n", 2)),
          WsStep::receive("tool_result"), WsStep::send(typed("complete"))});
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Bootstrap complete!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(info_line("State saved locally and synced to velmor servers.") +
                       info_line("Run velmor state show to review the generated state.") +
                       info_line("Run velmor sync on other machines to pull this state.")),
            std::string::npos)
      << r.out;
  // After completion the staging folder is gone and the staged files sit directly in the cache.
  EXPECT_FALSE(cached(".bootstrap-staging"));
  EXPECT_EQ(cached_text("velmorstate.yaml"), "architecture: {}\n");
  EXPECT_EQ(cached_text("zozidazez.yaml"), "architecture.api: []\n");

  // A first run records serial 1, method websocket and a UTC completion time in the form
  // YYYY-MM-DDTHH:MM:SSZ.
  const Json stored = config();
  EXPECT_EQ(stored["project_id"], "p-1");
  const Json& record = stored["state_bootstrap"];
  EXPECT_EQ(record["method"], "websocket");
  EXPECT_EQ(record["serial"], 1);
  ASSERT_TRUE(record["completed_at"].is_string()) << record.dump();
  EXPECT_TRUE(std::regex_match(record["completed_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The keys of the record are written sorted.
  const std::string text = box_.read(std::string(kCache) + "config.yaml");
  // Comparing positions in the raw text proves the order completed_at, method, serial.
  EXPECT_LT(text.find("completed_at"), text.find("method"));
  EXPECT_LT(text.find("method"), text.find("serial"));

  const auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  // The first request is the session POST with the project id filled into the route.
  EXPECT_EQ(requests[0].target, "/api/agent/projects/p-1/bootstrap/session");
  EXPECT_EQ(requests[0].header("x-api-key"), kBootstrapKey);
}

// When a state file already exists, the run stops with status 0 and a warning, and the state is
// left untouched.
TEST_F(StateBootstrap, AlreadyBootstrappedStopsWithoutASession) {
  struct Case {
    const char* name;
    std::string state;
    std::string categories;
  };
  // Only a mapping lists categories, and the metadata key is left out; a list, an empty file or
  // broken YAML prints no Categories line. A key with markup is escaped so it prints as written.
  const std::vector<Case> cases = {
      {"mapping", "metadata: {commit: a}\narchitecture: {}\ntech_stack: {}\n",
       info_line("  Categories: architecture, tech_stack")},
      {"key with markup prints literally", "'[bold]x': 1\n", info_line("  Categories: " + output::escape("[bold]x"))},
      {"a list", "- a\n", ""},
      {"empty", "", ""},
      {"not YAML", "a: [\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the state file before its run.
    cache("velmorstate.yaml", c.state);
    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, info_line("Current state:") + c.categories);
    EXPECT_EQ(r.err, warning_line("State already exists. Use --refresh to re-analyze."));
    EXPECT_EQ(cached_text("velmorstate.yaml"), c.state);
  }
  // No case ever reached the platform or wrote a bootstrap record.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(config().contains("state_bootstrap"));
}

TEST_F(StateBootstrap, PreconditionsStopBeforeTheCache) {
  // A map file that exists before the runs proves that neither failing precondition touches the
  // cache.
  cache("zozidazez.yaml", "kept: 1\n");
  // The API key is checked first, so the unset variable alone causes exit 1.
  RunResult r = run({}, {{"VELMOR_API_KEY", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("No API key configured. Set VELMOR_API_KEY or add api_key to config."));

  // An empty project_id counts as missing.
  box_.write(std::string(kCache) + "config.yaml", "project_id: ''\n");
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      error_line(
          "No project_id in .velmor/.platform/config.yaml. Run velmor setup project <pid> first."));
  EXPECT_EQ(cached_text("zozidazez.yaml"), "kept: 1\n");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StateBootstrap, RefreshSendsTheStateAndCountsTheSerial) {
  // A stored record with serial 4, so a successful refresh must raise it to 5.
  box_.write(std::string(kCache) + "config.yaml",
             "project_id: p-1\nstate_bootstrap:\n  method: websocket\n  serial: 4\n");
  cache("velmorstate.yaml", "architecture: {old: {}}\n");
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "architecture: {new: {}}\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(typed("complete"))});
  const RunResult r = run({"--refresh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(cached_text("velmorstate.yaml"), "architecture: {new: {}}\n");
  EXPECT_EQ(config()["state_bootstrap"]["serial"], 5);
  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 1u);
  // The client's first message carries the old state text verbatim under existing_state.
  EXPECT_EQ(sockets[0].message_json(0)["existing_state"], "architecture: {old: {}}\n");
}

// A failed session leaves the cache exactly as it was backed up: files it created are gone.
TEST_F(StateBootstrap, FailureRestoresTheCacheByteForByte) {
  // CRLF line endings and trailing bytes outside ASCII, so any rewrite that normalizes text would
  // not match the original.
  const std::string state = "architecture:\r\n  api: {}\r\n\xef\xbb\xbf";
  const std::string map = "a: 1\n";
  cache("velmorstate.yaml", state);
  cache("zozidazez.yaml", map);
  const fs::path state_path = box_.repo() / kCache / "velmorstate.yaml";
  // The mode is restricted to owner read and write so the test can check that the restore keeps
  // permissions too.
  fs::permissions(state_path, fs::perms::owner_read | fs::perms::owner_write);
  // The session overwrites the state and creates a rules file that did not exist, then sends an
  // error frame.
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "broken: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(write_call("write_rules", "new: 1\n", 2)),
          WsStep::receive("tool_result"), WsStep::send(Json{{"type", "error"}, {"message", "analysis failed"}})});
  const RunResult r = run({"--refresh"});
  EXPECT_EQ(r.status, 1);
  // The platform's error message is echoed on standard output; standard error gets only the
  // failure line.
  EXPECT_NE(r.out.find("Bootstrap error: analysis failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, error_line("Bootstrap failed. Previous state has been restored."));
  EXPECT_EQ(cached_text("velmorstate.yaml"), state);
  EXPECT_EQ(fs::status(state_path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cached_text("zozidazez.yaml"), map);
  // The rules file the session created must not survive the failure.
  EXPECT_FALSE(cached("ruzizorezed.yaml"));
  EXPECT_FALSE(config().contains("state_bootstrap"));
}

// Without --refresh the map and rules beside a missing state are still the user's: a failed
// run puts them back and removes only what the session wrote.
TEST_F(StateBootstrap, FailureWithoutRefreshKeepsTheFilesThatWereThere) {
  // Map and rules exist without a state file, so nothing qualifies as already bootstrapped and the
  // run proceeds without --refresh.
  cache("zozidazez.yaml", "a: 1\n");
  cache("ruzizorezed.yaml", "b: 1\n");
  // The platform cuts the connection in the middle of the session.
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "half: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(write_call("write_map", "half: 2\n", 2)),
          WsStep::receive("tool_result"), WsStep::drop()});
  const RunResult r = run();
  EXPECT_EQ(r.status, 1);
  // A dropped connection is reported as a WebSocket error rather than a platform error.
  EXPECT_NE(r.out.find("WebSocket error: connection closed without a close frame"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, error_line("Bootstrap failed. Previous state has been restored."));
  EXPECT_FALSE(cached("velmorstate.yaml"));
  EXPECT_EQ(cached_text("zozidazez.yaml"), "a: 1\n");
  EXPECT_EQ(cached_text("ruzizorezed.yaml"), "b: 1\n");

  // With nothing there before, nothing is left.
  fs::remove(box_.repo() / kCache / "zozidazez.yaml");
  fs::remove(box_.repo() / kCache / "ruzizorezed.yaml");
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "half: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::drop()});
  const RunResult empty = run();
  EXPECT_EQ(empty.status, 1);
  // With no prior files the failure message points at the errors instead of claiming a restore.
  EXPECT_EQ(empty.err, error_line("Bootstrap failed. Check the errors above and try again."));
  for (const char* name : {"velmorstate.yaml", "zozidazez.yaml", "ruzizorezed.yaml"}) EXPECT_FALSE(cached(name)) << name;
}

TEST_F(StateBootstrap, ToolCallOutsideTheRepositoryIsRefused) {
  // The file lands outside the repository, one level above it.
  box_.write("../outside/secret.txt", "top secret\n");
  // Two read_file calls, one relative with "../" and one absolute, both pointing at the outside
  // file.
  script({WsStep::receive("bootstrap_init"),
          WsStep::send(tool_call("read_file", Json{{"file_path", "../outside/secret.txt"}}, 1)),
          WsStep::receive("tool_result"),
          WsStep::send(tool_call("read_file", Json{{"file_path", (box_.repo() / "../outside/secret.txt").string()}}, 2)),
          WsStep::receive("tool_result"), WsStep::send(typed("complete"))});
  const RunResult r = run();
  // Refused reads do not fail the session; it still completes with status 0.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 1u);
  // Three messages: bootstrap_init plus one tool_result for each read, which is why the loop
  // starts at 1.
  ASSERT_EQ(sockets[0].messages.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string result = sockets[0].message_json(i)["result"].get<std::string>();
    // Each answer must reject the path and must not carry the file's text.
    EXPECT_EQ(result.find("top secret"), std::string::npos) << result;
    EXPECT_NE(result.find("Path traversal rejected"), std::string::npos) << result;
  }
}

// Ctrl-C while the session runs: the backups go back, what the session created goes away, 130.
TEST_F(StateBootstrap, CtrlCRestoresTheBackupsAndExits130) {
  const std::string state = "architecture: {old: {}}\n";
  cache("velmorstate.yaml", state);
  // The 300 pause keeps the session open after both writes so the test can signal it in between.
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "new: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(write_call("write_rules", "rules: 1\n", 2)),
          WsStep::receive("tool_result"), WsStep::pause(300), WsStep::send(typed("complete"))});

  // Output files live in the sandbox home, outside the repository, so they never mix with the
  // cache.
  const fs::path out_file = box_.home() / "out";
  const fs::path err_file = box_.home() / "err";
  const pid_t pid = start_refresh(out_file, err_file);
  ASSERT_GE(pid, 0);
  // Both writes answered (staged), so the session is waiting in the pause, which only has to
  // outlast the test's steps: Ctrl-C ends it.
  ASSERT_TRUE(sent_on(0, 3));
  // The created rules file exists only in staging at this point.
  ASSERT_TRUE(cached(kStaged + "ruzizorezed.yaml"));
  EXPECT_EQ(cached_text("velmorstate.yaml"), state);  // the cache waits for the session's end
  ::kill(pid, SIGINT);
  int wait_status = 0;
  // Reaping the child; WIFEXITED shows the binary handled the signal and exited on its own instead
  // of dying from it.
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(wait_status));
  // 130 is 128 plus SIGINT.
  EXPECT_EQ(WEXITSTATUS(wait_status), 130);
  std::stringstream err, out;
  err << std::ifstream(err_file).rdbuf();
  out << std::ifstream(out_file).rdbuf();
  EXPECT_EQ(err.str(), error_line("Bootstrap cancelled."));
  EXPECT_NE(out.str().find(info_line("Restored previous state files.")), std::string::npos)
      << out.str();
  // The staging folder is cleared and the cache holds only the backed-up state.
  EXPECT_FALSE(cached(".bootstrap-staging"));
  EXPECT_EQ(cached_text("velmorstate.yaml"), state);
  EXPECT_FALSE(cached("ruzizorezed.yaml"));
  EXPECT_FALSE(cached("zozidazez.yaml"));
  EXPECT_FALSE(config().contains("state_bootstrap"));
}

// A signal that ends the run mid-session, with or without --refresh: what was there before comes
// back byte for byte, what the session wrote goes away.
TEST_F(StateBootstrap, AnInterruptPutsBackWhatWasThere) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int signal;
    int status;
  };
  // Expected statuses follow 128 plus the signal number, e.g. SIGTERM (15) gives 143.
  const std::vector<Case> cases = {
      {"Ctrl-C without --refresh", {}, SIGINT, 130},
      {"SIGTERM without --refresh", {}, SIGTERM, 128 + SIGTERM},
      {"SIGHUP with --refresh", {"--refresh"}, SIGHUP, 128 + SIGHUP},
      {"SIGTERM with --refresh", {"--refresh"}, SIGTERM, 128 + SIGTERM},
      {"SIGQUIT without --refresh", {}, SIGQUIT, 128 + SIGQUIT},
      {"SIGQUIT with --refresh", {"--refresh"}, SIGQUIT, 128 + SIGQUIT},
  };
  const std::string map = "architecture.api: [src/app.py]\n";
  const std::string rules = "rules: []\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no state file but with map and rules present; the session writes a new
    // map and a new state.
    fs::remove(box_.repo() / kCache / "velmorstate.yaml");
    cache("zozidazez.yaml", map);
    cache("ruzizorezed.yaml", rules);
    // Each loop iteration registers a fresh script before its run.
    script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_map", "new: 1\n", 1)),
            WsStep::receive("tool_result"), WsStep::send(write_call("write_state", "new: 2\n", 2)),
            WsStep::receive("tool_result"), WsStep::pause(300), WsStep::send(typed("complete"))});
    const fs::path err_file = box_.home() / "err";
    const pid_t pid = start(c.options, box_.home() / "out", err_file);
    ASSERT_GE(pid, 0);
    // The fake keeps every connection across iterations, so the case index is the session index;
    // the third case waits on sockets[2].
    ASSERT_TRUE(sent_on(static_cast<std::size_t>(&c - cases.data()), 3));
    // By now the second write has been answered, so the staged state file must already exist.
    ASSERT_TRUE(cached(kStaged + "velmorstate.yaml"));
    ::kill(pid, c.signal);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    // On failure the message shows which signal killed the process.
    ASSERT_TRUE(WIFEXITED(wait_status)) << "ended by signal " << WTERMSIG(wait_status);
    EXPECT_EQ(WEXITSTATUS(wait_status), c.status);
    std::stringstream err;
    err << std::ifstream(err_file).rdbuf();
    EXPECT_EQ(err.str(), error_line("Bootstrap cancelled."));
    // The state never existed before, so it must be absent; map and rules come back unchanged.
    EXPECT_FALSE(cached("velmorstate.yaml"));
    EXPECT_EQ(cached_text("zozidazez.yaml"), map);
    EXPECT_EQ(cached_text("ruzizorezed.yaml"), rules);
    EXPECT_FALSE(config().contains("state_bootstrap"));
  }
}

// A cache folder swapped for a link while the session ran: the restore neither deletes nor
// writes where the link leads.
TEST_F(StateBootstrap, RestoreNeverFollowsACacheFolderLinkedDuringTheSession) {
  // The old state gives the restore something it would write back.
  cache("velmorstate.yaml", "architecture: {old: {}}\n");
  // The pause only has to outlast the test's steps below; Ctrl-C ends it.
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "new: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::pause(300), WsStep::send(typed("complete"))});
  const fs::path err_file = box_.home() / "err";
  const pid_t pid = start_refresh(box_.home() / "out", err_file);
  ASSERT_GE(pid, 0);
  // The tool's answer reached the platform: the session wrote what it had to and waits.
  ASSERT_TRUE(sent_on(0, 2));
  ASSERT_EQ(cached_text(kStaged + "velmorstate.yaml"), "new: 1\n");
  const fs::path outside = box_.home() / "outside";
  const fs::path platform = box_.repo() / ".velmor" / ".platform";
  // Moves the real cache folder out of the repository and leaves a directory symlink to it in its
  // place.
  fs::rename(platform, outside);
  fs::create_directory_symlink(outside, platform);
  ::kill(pid, SIGINT);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 130);
  std::stringstream err;
  err << std::ifstream(err_file).rdbuf();
  // Standard error must begin with the cancel line (rfind at position 0) and also report the open
  // it refused.
  EXPECT_EQ(err.str().rfind(error_line("Bootstrap cancelled."), 0), 0u) << err.str();
  EXPECT_NE(err.str().find("Could not open"), std::string::npos) << err.str();
  // Neither removed nor overwritten.
  std::stringstream left, staged;
  // The original state is still in the moved folder, unchanged.
  left << std::ifstream(outside / "velmorstate.yaml").rdbuf();
  EXPECT_EQ(left.str(), "architecture: {old: {}}\n");
  // The staged file is still in the moved folder as well, so the cleanup did not delete through
  // the link either.
  staged << std::ifstream(outside / ".bootstrap-staging" / "velmorstate.yaml").rdbuf();
  EXPECT_EQ(staged.str(), "new: 1\n");
}

// A run killed outright (SIGKILL: nothing can be put back) leaves the cache as it was before the
// run: the session's files wait apart until it completes. The next run clears them.
TEST_F(StateBootstrap, AKilledRunLeavesTheCacheAsItWas) {
  // The old state must survive a kill, because the session only writes into staging until it
  // completes.
  const std::string state = "architecture: {old: {}}\n";
  cache("velmorstate.yaml", state);
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_state", "new: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(write_call("write_map", "new: 2\n", 2)),
          WsStep::receive("tool_result"), WsStep::pause(300), WsStep::send(typed("complete"))});
  const pid_t pid = start_refresh(box_.home() / "out", box_.home() / "err");
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(sent_on(0, 3));
  // The map is written only to staging; the cache never receives it.
  ASSERT_TRUE(cached(kStaged + "zozidazez.yaml"));
  ::kill(pid, SIGKILL);
  int wait_status = 0;
  // No exit-status check: SIGKILL cannot be handled, so the process always dies from the signal.
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  EXPECT_EQ(cached_text("velmorstate.yaml"), state);
  EXPECT_FALSE(cached("zozidazez.yaml"));

  // A second refresh writes only rules and must clear the leftover staging files of the killed
  // run.
  script({WsStep::receive("bootstrap_init"), WsStep::send(write_call("write_rules", "r: 1\n", 1)),
          WsStep::receive("tool_result"), WsStep::send(typed("complete"))});
  const RunResult r = run({"--refresh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The state is unchanged because the second session never wrote one.
  EXPECT_EQ(cached_text("velmorstate.yaml"), state);
  EXPECT_EQ(cached_text("ruzizorezed.yaml"), "r: 1\n");
  EXPECT_FALSE(cached("zozidazez.yaml"));  // the killed run's file never reaches the cache
  EXPECT_FALSE(cached(".bootstrap-staging"));
}

}  // namespace

namespace {

// Uses a bare sandbox: no linked project or API key is needed to print help.
TEST(StateBootstrapHelp, ParagraphsPrintAsWritten) {
  Sandbox box;
  const RunResult r = box.run({"state", "bootstrap", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The help text is matched in two parts, so whatever is printed between them is not checked.
  for (const std::string part :
       {"\n  The platform's analysis agent reads your code through velmor, which shows\n"
        "  each file it reads; no model key of your own is needed. Its results land in\n"
        "  .velmor/.platform/ (velmorstate.yaml, zozidazez.yaml, ruzizorezed.yaml) once\n"
        "  the run completes. Needs a linked project and an API key.\n\n"
        "  Alternatively, connect your GitHub repo at ",
        " for automatic\n  state generation on every PR merge.\n\n"
        "  Examples:\n"
        "      velmor state bootstrap              # First-time state generation\n"
        "      velmor state bootstrap --refresh    # Re-analyze to update existing state\n"}) {
    // Each part is only required to appear somewhere in standard output.
    EXPECT_NE(r.out.find(part), std::string::npos) << r.out;
  }
}

}  // namespace
