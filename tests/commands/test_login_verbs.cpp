// `auth login` end to end with a temporary HOME, talking to the fake platform: in process, and the
// real binary where a browser opener is found on PATH or Ctrl-C is sent.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"

namespace {

using velmor::base::Json;
using velmor::testing::Env;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;

// These are the device-flow paths on the fake platform: one to start the flow and one to poll for
// its token.
constexpr const char* kInit = "/api/auth/device/init";
constexpr const char* kToken = "/api/auth/device/token";
using velmor::testing::kVerify;
// This is the key the token endpoint hands out in the successful flows.
constexpr const char* kNewKey = "sk-minted-1";

class AuthLogin : public velmor::testing::PlatformCommand {
 protected:
  // Verification requests are answered with an empty object by default; each test adds the start
  // and token answers it needs.
  AuthLogin() : PlatformCommand({"auth", "login"}, kNewKey) {
    fake_.on("GET", kVerify, [](const velmor::testing::Request&) { return Reply::json(200, Json::object()); });
    // An opener that records what it was handed, one argument a line.
    const auto opener = bin_.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened\"\n");
    // Setting owner_all makes the script executable, so it can be found and run from PATH.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  void start_answers(const std::string& user_code = "WX-42") {
    // The device code stays fixed, so later checks can look for it in output and config, while the
    // user code can vary per test.
    fake_.on("POST", kInit, Reply::json(200, Json{{"device_code", "dc-secret"}, {"user_code", user_code}}), false);
  }
  // The status parameter lets a test answer the poll with an error status.
  void token_answers(const Json& answer, int status = 200) {
    fake_.on("POST", kToken, Reply::json(status, answer), false);
  }

  RunResult run(std::vector<std::string> args, const Env& env = {},
                const std::string& input = "") const {
    // Runs the command in process with the signed-out environment plus the test's overrides.
    return run_with(std::move(args), login_env(env), input);
  }
  RunResult run_binary(std::vector<std::string> args, const Env& env) const {
    return run_binary_with(std::move(args), login_env(env));
  }
  // Signed out, with no display to open a browser on; `env` over it.
  Env login_env(const Env& env) const {
    // The display variables are unset, so no browser is tried unless a test sets one again.
    Env full =
        env_with(std::nullopt, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    // Entries from env override the defaults, which is how a test puts a display back.
    for (const auto& [name, value] : env) full[name] = value;
    return full;
  }

  std::string config_path() const { return (box_.home() / ".velmor" / "config.yaml").string(); }
  std::string page() const { return fake_.url() + "/auth/device"; }
  // This is the text printed before polling, and it matches only the default user code WX-42.
  std::string instructions() const {
    return "\n  If the browser doesn't open, visit " + page() +
           " and enter the code:\n\n    WX-42\n\n  Waiting for approval...\n";
  }

  TempDir bin_;
};

TEST_F(AuthLogin, SignInOpensTheBrowserStoresTheKeyPrivatelyAndVerifiesIt) {
  // The user code holds a space and a slash, to check how it is put into the page URL.
  start_answers("WX 42/a");
  token_answers(Json{{"api_key", kNewKey}, {"user_email", "ada@example.com"}});
  // The config has the API URL and a project map but no key, so no consent question is asked and
  // the other keys can be checked after saving.
  box_.write("../home/.velmor/config.yaml", "api_url: " + fake_.url() + "\nprojects:\n  /r: '1'\n");
  // The opener directory goes first on PATH, and the built binary is run so that it looks up the
  // opener there.
  const std::string path = std::string(bin_.path().string()) + ":" + std::getenv("PATH");
  const RunResult r = run_binary({}, {{"DISPLAY", ":99"}, {"PATH", path}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "  Opening browser to " + page() + "\n\n  If the browser doesn't open, visit " + page() +
                       " and enter the code:\n\n    WX 42/a\n\n  Waiting for approval...\n"
                       "  \u2713 Authenticated as ada@example.com\n"
                       "  \u2713 API key saved to " + config_path() + "\n"
                       "  \u2713 Authentication verified.\n\n"
                       "  Run `velmor setup` to connect a project.\n");
  // One argument, the page with the code, never a shell line.
  EXPECT_EQ(box_.read("../home/opened"), page() + "?code=WX%2042/a\n");

  // The other keys survive; the device code is never kept.
  const std::string stored = box_.read("../home/.velmor/config.yaml");
  for (const std::string& part : {"api_url: " + fake_.url(), std::string("/r"), std::string("api_key: sk-minted-1"),
                                  std::string("credential_scope: user")}) {
    EXPECT_NE(stored.find(part), std::string::npos) << part << "\n" << stored;
  }
  // The device code from the start answer must never reach the file.
  EXPECT_EQ(stored.find("dc-secret"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(config_path().c_str(), &info), 0);
  // Only the owner may read or write the saved config, which means mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto requests = fake_.requests();
  // There are three requests, in this order: the start, one token poll, and the verification.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, std::string(R"({"client_name":"velmor-cli/)") + "0.1.0" + R"("})");
  EXPECT_EQ(requests[1].body, R"({"device_code":"dc-secret"})");
  // Neither device-flow request carries an API key; only the verification sends the new one.
  EXPECT_FALSE(requests[0].header("x-api-key"));
  EXPECT_FALSE(requests[1].header("x-api-key"));
  EXPECT_EQ(requests[2].target, kVerify);
  EXPECT_EQ(requests[2].header("x-api-key"), kNewKey);
  // Neither the device code nor the new key is printed.
  EXPECT_EQ(r.out.find("dc-secret"), std::string::npos);
  EXPECT_EQ(r.out.find(kNewKey), std::string::npos);
}

TEST_F(AuthLogin, WithoutBrowserOrEmailAndARejectedKeyTheKeyStaysStored) {
  start_answers();
  token_answers(Json{{"api_key", "sk-rejected"}});
  // Trailing slashes on the URL still reach the same fake. The key is saved first, then
  // verification fails, and the command still exits with status 0.
  const RunResult r = run({"--no-browser"}, {{"VELMOR_API_URL", fake_.url() + "//"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a user email in the token answer, the success line names no one.
  EXPECT_EQ(r.out, instructions() + "  \u2713 Authenticated.\n  \u2713 API key saved to " + config_path() +
                       "\n  \u26a0 Saved the key, but verification failed: HTTP 401: Invalid API key\n"
                       "    The key is stored anyway. Try `velmor status` to diagnose.\n");
  EXPECT_NE(box_.read("../home/.velmor/config.yaml").find("sk-rejected"), std::string::npos);
}

TEST_F(AuthLogin, NoDisplayMeansTheBrowserCouldNotBeAsked) {
  start_answers();
  token_answers(Json{{"api_key", kNewKey}});
  const RunResult r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  // Using rfind at position 0 checks a prefix: the browser notice comes directly before the
  // instructions.
  EXPECT_EQ(r.out.rfind("  Could not open browser automatically. Visit the URL below.\n" + instructions(), 0), 0u)
      << r.out;
}

TEST_F(AuthLogin, AnExistingKeyIsReplacedOnlyAfterConsentOrForce) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool flow_runs;
  };
  const std::string question = "You are already authenticated.\nRe-authenticate and replace the stored key? [y/N]: ";
  // Declining with "n" or an empty line (the default is No) stops before any request. Answering
  // "y" or passing --force runs the whole flow, and --force asks nothing and reads no input.
  for (const Case& c : std::vector<Case>{{{"--no-browser"}, "n\n", false},
                                         {{"--no-browser"}, "\n", false},
                                         {{"--no-browser"}, "y\n", true},
                                         {{"--no-browser", "--force"}, "", true}}) {
    // Each case gets its own sandbox, while the fake platform and its request log are shared
    // across cases.
    Sandbox box;
    if (c.flow_runs) {
      start_answers();
      token_answers(Json{{"api_key", kNewKey}});
    }
    // A key in the environment counts as already authenticated, which triggers the question.
    Env env = env_with("sk-from-env");
    env["DISPLAY"] = std::nullopt;
    std::vector<std::string> args = {"auth", "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = velmor::testing::call(box, args, c.input, env);
    // The failure label is the input given, plus "force" for the forced case.
    const std::string label = c.input + (c.args.size() > 1 ? "force" : "");
    ASSERT_EQ(r.status, 0) << label << r.err;
    const std::string asked = c.args.size() > 1 ? "" : question;
    if (!c.flow_runs) {
      EXPECT_EQ(r.out, asked + "Cancelled. No changes made.\n") << label;
      // Declining writes no config file.
      EXPECT_FALSE(std::filesystem::exists(box.home() / ".velmor" / "config.yaml")) << label;
      continue;
    }
    EXPECT_EQ(r.out.rfind(asked + instructions(), 0), 0u) << label << r.out;
    const std::string stored = box.read("../home/.velmor/config.yaml");
    EXPECT_NE(stored.find(kNewKey), std::string::npos) << label;
    // The new key is stored, and the key from the environment is not copied into the file.
    EXPECT_EQ(stored.find("sk-from-env"), std::string::npos) << label;
  }
  // Each completed flow makes three requests (start, poll, verify), and two flows ran, giving 6;
  // the declined cases add none.
  EXPECT_EQ(fake_.requests().size(), 6u);  // two whole flows
}

TEST_F(AuthLogin, ATrustBundleThatIsAFifoIsLeftOutInsteadOfWaitedOn) {
  start_answers();
  const std::string fifo = (bin_.path() / "bundle.pem").string();
  // A FIFO blocks a reader until a writer opens it, so reading it as a trust bundle would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without the test's own authority the platform is not trusted: a network error, at once.
  const RunResult r = run({"--no-browser"}, {{"SSL_CERT_FILE", fifo}});
  // The run must end on its own rather than through the harness timeout.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("\u2717 Network error starting device flow: ", 0), 0u) << r.err;
}

TEST_F(AuthLogin, FailuresPrintOneRedLineAndMaybeAHint) {
  struct Case {
    std::optional<Reply> start;  // nullopt: the flow starts
    std::optional<Reply> token;
    std::string err;
  };
  // Failures at the start print no instructions. Failures while polling print the instructions
  // first, and their message begins with a blank line. An answer of slow_down is treated as
  // unexpected, and in the unexpected answer the device code and refresh token values are masked
  // wherever they appear.
  const std::vector<Case> cases = {
      {Reply::json(503, Json{{"message", "maintenance"}}), std::nullopt,
       "\u2717 HTTP 503 starting device flow: maintenance\n"},
      {Reply::json(200, Json{{"device_code", "d"}}), std::nullopt,
       "\u2717 Server returned an incomplete device-flow response. Try again later, or check the velmor status "
       "page.\n"},
      {std::nullopt, Reply::json(400, Json{{"error", "expired_token"}}),
       "\n\u2717 The device code expired or was never approved.\n"
       "  Run `velmor auth login` again to get a new code.\n"},
      {std::nullopt, Reply::json(400, Json{{"error", "access_denied"}}),
       "\n\u2717 The authorization request was denied.\n"},
      {std::nullopt, Reply::json(400, Json{{"error", "slow_down"}}),
       "\n\u2717 Unexpected response from server: {\"error\":\"slow_down\"}\n"},
      // An answer it did not expect is shown without the device code or any key in it.
      {std::nullopt,
       Reply::json(400, Json{{"error", "weird"}, {"device_code", "dc-secret"}, {"refresh_token", "rt-1"},
                             {"hint", "retry dc-secret"}}),
       "\n\u2717 Unexpected response from server: {\"error\":\"weird\",\"device_code\":\"***\","
       "\"refresh_token\":\"***\",\"hint\":\"retry ***\"}\n"},
      {std::nullopt, Reply::close_without_answer(), ""},
  };
  for (const Case& c : cases) {
    // A failing start answer replaces the handler for the start request; otherwise the normal
    // start runs and the token handler supplies the failure.
    if (c.start) {
      fake_.on("POST", kInit, *c.start, false);
    } else {
      start_answers();
      fake_.on("POST", kToken, *c.token, false);
    }
    const RunResult r = run({"--no-browser"});
    EXPECT_EQ(r.status, 1) << c.err;
    // An empty expected message marks the connection closed without an answer. That network
    // error's text varies, so only its start and its hint are checked.
    if (c.err.empty()) {
      EXPECT_EQ(r.err.rfind("\n\u2717 Network error polling device-flow token: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("\n  Run `velmor auth login` again once your connection is back.\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // The instructions appear only once the flow has started.
    EXPECT_EQ(r.out, c.start ? "" : instructions()) << c.err;
    // No failure writes a config file.
    EXPECT_FALSE(std::filesystem::exists(box_.home() / ".velmor" / "config.yaml"));
  }
}

TEST_F(AuthLogin, AKeyThatCannotBeSavedIsNotReportedAsSaved) {
  // The config cannot be parsed, so merging the new key into it fails.
  box_.write("../home/.velmor/config.yaml", "api_url: [unclosed\n");
  start_answers();
  token_answers(Json{{"api_key", kNewKey}});
  const RunResult r = run({"--no-browser"});
  EXPECT_EQ(r.status, 1);
  // Authentication itself succeeded, so its line is printed before the save fails.
  EXPECT_EQ(r.out, instructions() + "  \u2713 Authenticated.\n");
  EXPECT_EQ(r.err.rfind("\u2717 Could not save the API key: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(kNewKey), std::string::npos);
  // The broken file is left byte for byte as it was.
  EXPECT_EQ(box_.read("../home/.velmor/config.yaml"), "api_url: [unclosed\n");
}

TEST_F(AuthLogin, APlainHttpUrlStopsBeforeAnyRequest) {
  // The URL is checked before anything else: an http URL ends the command with status 1, and the
  // fake sees no request.
  const RunResult r = run({}, {{"VELMOR_API_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\u2717 API URL must use HTTPS: http://127.0.0.1:1\n");
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace

namespace {

// Ctrl-C while waiting: sent once the fake has answered the first poll, so the command is
// surely polling (in the request or in the pause after it).
TEST_F(AuthLogin, CtrlCWhilePollingCancelsWithStatus130AndStoresNothing) {
  // The 60-second interval keeps the command waiting between polls long enough for the signal to
  // arrive.
  fake_.on("POST", kInit, Reply::json(200, Json{{"device_code", "d"}, {"user_code", "WX-42"}, {"interval", 60}}), false);
  // The flag is set from the fake's handler and read by the test thread, which is why it is
  // atomic.
  std::atomic<bool> polled{false};
  fake_.on("POST", kToken, [&](const velmor::testing::Request&) {
    polled = true;
    return Reply::json(400, Json{{"error", "authorization_pending"}});
  }, false);
  const std::filesystem::path out_file = bin_.path() / "out";
  velmor::testing::RunOptions options;
  // The environment is spelled out for the real binary: the test's HOME and CA file, a dumb
  // terminal, and no API key or display.
  options.env = {{"HOME", box_.home().string()},
                 {"VELMOR_API_URL", fake_.url()},
                 {"SSL_CERT_FILE", certs_.ca_file().string()},
                 {"TERM", "dumb"},
                 {"VELMOR_API_KEY", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  // The program's output goes to out_file, which is read after the program exits.
  const pid_t pid = velmor::testing::start_program(
      {velmor::testing::velmor_binary().string(), "auth", "login", "--no-browser"}, options,
      out_file, {});
  ASSERT_GE(pid, 0);
  // A loaded machine may take long to start the sanitized program and shake hands: the limit
  // only catches a command that never polls.
  for (int i = 0; i < 12000 && !polled; ++i) {
    // The wait is at most 12000 steps of 10 ms, 120 seconds in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(polled);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status 130 is 128 plus 2, the number of SIGINT, which is the usual code for an
  // interrupted program.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::ifstream in(out_file);
  std::stringstream text;
  text << in.rdbuf();
  // Only the instructions and the cancel notice are printed.
  EXPECT_EQ(text.str(), instructions() + "\nCancelled.\n");
  EXPECT_FALSE(std::filesystem::exists(box_.home() / ".velmor" / "config.yaml"));
}

// `auth status` and `auth logout`, as `gh auth status/logout` answer: where the key comes from
// and whether the platform takes it (never the key, only its last four characters), and the
// stored key taken out, naming a key that stays in use.
TEST_F(AuthLogin, StatusAndLogoutSayWhereTheKeyIsAndNeverShowIt) {
  const std::string key = "sk-live-0123456789abcd";
  // The fake takes this key, and the case with a different key expects HTTP 401 from it.
  fake_.require_api_key(key);
  const std::string config = box_.home().string() + "/.velmor/config.yaml";
  struct Case {
    std::string name;
    std::string stored;              // the global configuration; empty for none
    std::optional<std::string> env;  // VELMOR_API_KEY
    std::vector<std::string> args;
    int status;
    std::string out;  // after the URL line for `status`
    std::string err;
  };
  // The shown key keeps only its last four characters (****abcd), and the 8-character wrong key
  // shows only the stars.
  const std::vector<Case> cases = {
      {"status without a key",
       "",
       std::nullopt,
       {"status"},
       1,
       "",
       "\u2717 Not logged in: no API key is set. Run `velmor auth login`.\n"},
      {"status with the stored key",
       "api_key: " + key + "\n",
       std::nullopt,
       {"status"},
       0,
       "  - API key: ****abcd, from ~/.velmor/config.yaml\n"
       "  \u2713 Logged in: the platform takes the key.\n",
       ""},
      {"status with a key the platform refuses",
       "api_key: sk-wrong\n",
       std::nullopt,
       {"status"},
       1,
       "  - API key: ****, from ~/.velmor/config.yaml\n",
       "\u2717 The platform rejected the API key: HTTP 401: Invalid API key\n"},
      {"logout keeps every other key",
       "api_key: " + key + "\ncredential_scope: user\nworkspaces:\n- /w\n",
       std::nullopt,
       {"logout"},
       0,
       "\u2713 Logged out: the API key is gone from " + config + "\n",
       ""},
      {"logout with nothing stored",
       "workspaces:\n- /w\n",
       std::nullopt,
       {"logout"},
       1,
       "",
       "\u2717 Not logged in: " + config + " holds no API key.\n"},
      {"logout while the environment still has one",
       "api_key: " + key + "\n",
       key,
       {"logout"},
       0,
       "\u2713 Logged out: the API key is gone from " + config +
           "\n! Commands here still use the API key from VELMOR_API_KEY.\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no global configuration.
    std::filesystem::remove_all(box_.home() / ".velmor");
    if (!c.stored.empty()) box_.write("../home/.velmor/config.yaml", c.stored);
    std::vector<std::string> args = {"auth"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = velmor::testing::call(box_, args, "", env_with(c.env));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The status command prints the platform URL before its other lines.
    EXPECT_EQ(r.out, (c.args[0] == "status" ? fake_.url() + "\n" : "") + c.out);
    EXPECT_EQ(r.err, c.err);
    // The full key never appears on either stream.
    EXPECT_EQ((r.out + r.err).find(key), std::string::npos);
    // Only logout changes the file, so the file checks below apply to it alone.
    if (c.args[0] != "logout") continue;
    const std::string left = box_.read("../home/.velmor/config.yaml");
    // Both the key and its credential scope are removed.
    EXPECT_EQ(left.find("api_key"), std::string::npos) << left;
    EXPECT_EQ(left.find("credential_scope"), std::string::npos) << left;
    // The workspace list is kept exactly when it was stored.
    EXPECT_EQ(left.find("- /w") != std::string::npos, c.stored.find("- /w") != std::string::npos);
    if (c.status != 0) continue;  // nothing to write, nothing written
    // The rewritten file keeps owner-only read and write.
    EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// A platform not reached is no verdict on the key: `auth status` says so in the line `velmor
// status` ends with.
TEST_F(AuthLogin, StatusWithThePlatformNotReachedSaysSoAsStatusDoes) {
  Env env = env_with("sk-live-0123456789abcd");
  // Nothing answers on port 1 of the local host here, so reaching the platform fails with a
  // network error.
  env["VELMOR_API_URL"] = "https://127.0.0.1:1";
  const RunResult auth = velmor::testing::call(box_, {"auth", "status"}, "", env);
  const RunResult status = velmor::testing::call(box_, {"status"}, "", env);
  EXPECT_EQ(auth.status, 1) << auth.out << auth.err;
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  const std::string line = "The platform could not be reached: Network error";
  // Only the prefix is checked, because the network error text varies.
  ASSERT_EQ(auth.err.rfind("\u2717 " + line, 0), 0u) << auth.err;
  // The whole error line from auth status appears inside the error output of status.
  EXPECT_NE(status.err.find(auth.err), std::string::npos) << status.err;
}

}  // namespace
