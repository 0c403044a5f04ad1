// Device-code sign-in against the fake platform, with a test clock that makes polling instant.
#include "velmor/services/platform/device_login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/env_guard.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/process.hpp"
#include "velmor/config/settings.hpp"

namespace velmor::services::device_login {
namespace {

using base::Json;
using velmor::testing::EnvGuard;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::TestCertificates;

// Endpoint paths the fake platform is scripted on; the requests are checked against them.
constexpr const char* kInit = "/api/auth/device/init";
constexpr const char* kToken = "/api/auth/device/token";
// Thrown as a plain DeviceAuthError, with no hint, whenever the init answer lacks a usable device
// code or user code, or has an interval or expiry that cannot be read.
constexpr const char* kIncomplete =
    "Server returned an incomplete device-flow response. Try again later, or check the velmor "
    "status page.";

// Fixture that replaces the clock and the sleep with fake time, so polling loops run at once and
// their pauses can be inspected.
class DeviceLogin : public ::testing::Test {
 protected:
  DeviceLogin() {
    // monotonic returns now_, which only the sleep advances; the clock starts at 1000 rather than
    // zero.
    pacing_.monotonic = [this] { return now_; };
    // Each pause is recorded in sleeps_ and moves the fake clock forward by the same amount.
    pacing_.sleep = [this](double seconds) {
      sleeps_.push_back(seconds);
      now_ += seconds;
    };
  }

  // The kind of the error that `call` throws, its message and hint; "none" when it returns.
  template <class F>
  static std::tuple<std::string, std::string, std::string> failure(F call) {
    try {
      call();
    } catch (const DeviceFlowExpiredError& e) {
      return {"expired", e.what(), e.hint.value_or("-")};
    } catch (const DeviceFlowDeniedError& e) {
      return {"denied", e.what(), e.hint.value_or("-")};
    } catch (const DeviceFlowNetworkError& e) {
      // A network error must carry the underlying cause.
      EXPECT_TRUE(e.cause);
      return {"network", e.what(), e.hint.value_or("-")};
    } catch (const DeviceAuthError& e) {
      return {"auth", e.what(), e.hint.value_or("-")};
    }
    return {"none", "", ""};
  }

  TestCertificates certs_;
  // certs_ is declared first so it is constructed before fake_, which takes its server side.
  FakePlatform fake_{certs_.server()};
  double now_ = 1000;
  std::vector<double> sleeps_;
  // Passed to poll_for_token so that its waiting goes through the fake clock.
  Pacing pacing_;
};

TEST_F(DeviceLogin, StartPostsTheClientNameWithoutKeyAndBuildsTheUrisLocally) {
  fake_.on("POST", kInit, Reply::json(200, Json::parse(R"({"device_code":"dc-1","user_code":"AB CD/é",
      "verification_uri":"https://evil.example/x","verification_uri_complete":"https://evil.example/y"})")),
           false);
  // Trailing slashes of the base URL are dropped. The verification URIs in the answer are ignored,
  // and both are built from the base URL instead.
  const DeviceFlow flow = start_device_flow(fake_.url() + "///", "velmor-cli/9");
  const std::string page = fake_.url() + "/auth/device";
  // Without interval or expiry in the answer the defaults 5 s and 900 s apply. In the query the
  // user code is percent-encoded: the blank becomes %20 and é becomes %C3%A9, while the slash
  // stays.
  EXPECT_EQ(flow, (DeviceFlow{"dc-1", "AB CD/é", 5, 900, page, page + "?code=AB%20CD/%C3%A9"}));

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kInit);
  // The body holds only the client name.
  EXPECT_EQ(requests[0].body, R"({"client_name":"velmor-cli/9"})");
  // The init request carries no API key header.
  EXPECT_FALSE(requests[0].header("x-api-key"));
}

// Interval and expiry may be numbers or numeric text and are cut to whole seconds: 60.9 gives 60
// and 2.5 gives 2. A missing or null value takes its default, and an interval of 0 becomes 1.
TEST_F(DeviceLogin, StartReadsIntervalAndExpiryOrRefusesTheAnswer) {
  struct Case {
    const char* answer;
    std::int64_t interval;   // -1: refused as incomplete
    std::int64_t expires_in;
  };
  // The refused answers are non-numeric text, a number too large to hold, an empty or missing
  // code, a code that is not text, and an answer that is a list rather than an object.
  const std::vector<Case> cases = {
      {R"({"device_code":"d","user_code":"u","interval":"7","expires_in":60.9})", 7, 60},
      {R"({"device_code":"d","user_code":"u","interval":0,"expires_in":null})", 1, 900},
      {R"({"device_code":"d","user_code":"u","interval":2.5})", 2, 900},
      {R"({"device_code":"d","user_code":"u","expires_in":"soon"})", -1, 0},
      {R"({"device_code":"d","user_code":"u","interval":99999999999999999999})", -1, 0},
      {R"({"device_code":"d","user_code":""})", -1, 0},
      {R"({"user_code":"u"})", -1, 0},
      {R"({"device_code":"d","user_code":7})", -1, 0},
      {R"(["d","u"])", -1, 0},
  };
  for (const Case& c : cases) {
    fake_.on("POST", kInit, Reply::text(200, c.answer), false);
    // A refusal is the plain auth kind, never the network kind, and has no hint.
    if (c.interval < 0) {
      EXPECT_EQ(failure([&] { start_device_flow(fake_.url(), "c"); }),
                std::make_tuple(std::string("auth"), std::string(kIncomplete), std::string("-")))
          << c.answer;
      continue;
    }
    const DeviceFlow flow = start_device_flow(fake_.url(), "c");
    EXPECT_EQ(flow.interval, c.interval) << c.answer;
    EXPECT_EQ(flow.expires_in, c.expires_in) << c.answer;
  }
}

// An HTTP error status while starting is a network error; the message field of a JSON body follows
// the status in the message.
TEST_F(DeviceLogin, StartFailuresOfTheClientAreNetworkErrorsWithoutHint) {
  fake_.on("POST", kInit, Reply::json(503, Json{{"message", "down for maintenance"}}), false);
  EXPECT_EQ(failure([&] { start_device_flow(fake_.url(), "c"); }),
            std::make_tuple(std::string("network"),
                            std::string("HTTP 503 starting device flow: down for maintenance"), std::string("-")));
  // The wording after the fixed prefix comes from the connection failure itself, so only the
  // prefix is checked.
  fake_.on("POST", kInit, Reply::close_without_answer(), false);
  const auto [kind, message, hint] = failure([&] { start_device_flow(fake_.url(), "c"); });
  EXPECT_EQ(kind, "network");
  EXPECT_EQ(message.rfind("Network error starting device flow: ", 0), 0u) << message;
}

// With interval 3, each authorization_pending answer costs one on_pending call and one 3-second
// pause before the next request.
TEST_F(DeviceLogin, PollOutcomes) {
  const std::string offline = "Run `velmor auth login` again once your connection is back.";
  struct Case {
    std::vector<Reply> replies;
    std::string kind, message, hint;
    std::size_t pending;  // on_pending calls (and pauses of 3 s)
    std::string email = {};
  };
  // authorization_pending comes with status 400 and is not an error; an empty api_key next to it
  // is ignored.
  const Json pending = Json{{"error", "authorization_pending"}};
  // expired_token gives the expired kind with a hint to log in again, and access_denied gives the
  // denied kind. slow_down and other unknown bodies are unexpected answers, and a 5xx status is a
  // network error with the offline hint. Messages mask the device code wherever it appears, and
  // also client_key and access_token values, even nested ones.
  const std::vector<Case> cases = {
      {{Reply::json(400, pending), Reply::json(200, Json{{"api_key", "k1"}, {"user_email", "a@b.c"}})},
       "none", "", "", 1, "a@b.c"},
      {{Reply::json(400, Json{{"error", "authorization_pending"}, {"api_key", ""}}),
        Reply::json(200, Json{{"api_key", "k1"}, {"user_email", nullptr}})},
       "none", "", "", 1},
      {{Reply::json(400, Json{{"error", "expired_token"}})}, "expired",
       "The device code expired or was never approved.", "Run `velmor auth login` again to get a new code.", 0},
      {{Reply::json(400, pending), Reply::json(400, Json{{"error", "access_denied"}})}, "denied",
       "The authorization request was denied.", "-", 1},
      {{Reply::json(400, Json{{"error", "slow_down"}, {"interval", 10}})}, "auth",
       R"(Unexpected response from server: {"error":"slow_down","interval":10})", "-", 0},
      {{Reply::json(200, Json::array({1, 2}))}, "auth", "Unexpected response from server: [1,2]", "-", 0},
      {{Reply::json(200, Json(7))}, "auth", "Unexpected response from server: 7", "-", 0},
      {{Reply::text(500, "<html>oops</html>")}, "network",
       "HTTP 500 polling device-flow token: <html>oops</html>", offline, 0},
      // Secrets in answers are never shown: the device code wherever it is, and any key.
      {{Reply::json(400, Json{{"error", "weird"}, {"device_code", "dc-9"}, {"client_key", "sk-live"},
                              {"note", "for dc-9"}, {"nested", {{"access_token", "t"}}}})},
       "auth",
       R"(Unexpected response from server: {"error":"weird","device_code":"***","client_key":"***",)"
       R"("note":"for ***","nested":{"access_token":"***"}})",
       "-", 0},
      {{Reply::text(500, "unknown code dc-9")}, "network", "HTTP 500 polling device-flow token: unknown code ***",
       offline, 0},
  };
  for (const Case& c : cases) {
    // The replies are registered in the order the token requests should receive them.
    for (const Reply& reply : c.replies) fake_.on("POST", kToken, reply, false);
    std::size_t calls = 0;
    sleeps_.clear();
    std::optional<DeviceToken> token;
    const auto outcome = failure([&] {
      // A trailing slash is dropped here too; token is set only when poll_for_token returns
      // normally.
      token = poll_for_token(fake_.url() + "/", "dc-9", 3, 900, [&] { ++calls; }, pacing_);
    });
    EXPECT_EQ(outcome, std::make_tuple(c.kind, c.message, c.hint)) << c.message;
    EXPECT_EQ(calls, c.pending) << c.message;
    // Pauses follow pending answers only, never before the first request or after the final
    // answer.
    EXPECT_EQ(sleeps_, std::vector<double>(c.pending, 3.0)) << c.message;
    if (c.kind == "none") {
      ASSERT_TRUE(token);
      EXPECT_EQ(token->api_key, "k1");
      // A null user_email becomes empty text.
      EXPECT_EQ(token->user_email, c.email);
    }
  }
  // Every poll posts only the device code and sends no API key header.
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.target, kToken);
    EXPECT_EQ(r.body, R"({"device_code":"dc-9"})");
    EXPECT_FALSE(r.header("x-api-key"));
  }
  // No request arrived without a scripted reply, so each case stopped polling at its final answer.
  EXPECT_TRUE(fake_.unscripted().empty());
}

// An expiry of 0 means the deadline has already passed, so no request is sent. With expiry 12 and
// interval 5, requests go out at fake seconds 0, 5 and 10, and the next one, at 15, would be past
// the deadline.
TEST_F(DeviceLogin, PollStopsAtTheDeadlineAndNeverBeforeTheFirstRequest) {
  const std::string timed_out = "Timed out waiting for approval. Run `velmor auth login` again.";
  // A timeout is the expired kind with no hint, unlike an expired_token answer, which carries one.
  EXPECT_EQ(failure([&] { poll_for_token(fake_.url(), "d", 5, 0, {}, pacing_); }),
            std::make_tuple(std::string("expired"), timed_out, std::string("-")));
  EXPECT_TRUE(fake_.requests().empty());

  // One handler answers every request, in place of the queued replies used above.
  fake_.on("POST", kToken, [](const velmor::testing::Request&) {
    return Reply::json(400, Json{{"error", "authorization_pending"}});
  }, false);
  EXPECT_EQ(failure([&] { poll_for_token(fake_.url(), "d", 5, 12, {}, pacing_); }),
            std::make_tuple(std::string("expired"), timed_out, std::string("-")));
  EXPECT_EQ(fake_.requests().size(), 3u);  // at 0, 5 and 10 seconds
}

// Fixture pointing HOME at a temporary folder, so that save_api_key writes its config there; the
// guard restores HOME afterwards.
class SavedKey : public ::testing::Test {
 protected:
  velmor::testing::TempDir home_;
  // Declared after home_ so the folder exists when the guard is built.
  EnvGuard guard_{"HOME", home_.path().string()};
};

TEST_F(SavedKey, OnlyTheKeyAndItsScopeChangeAndTheFileIsPrivate) {
  home_.write(".velmor/config.yaml",
              "api_url: https://example.test\napi_key: old\nprojects:\n  /r: '7'\nworkspaces:\n- /w\n");
  // save_api_key returns the path of the user config file it wrote.
  const auto path = save_api_key("sk-new");
  EXPECT_EQ(path, config::settings::get_config_file());
  // Every other entry survives; api_key is replaced and credential_scope is set to "user".
  EXPECT_EQ(config::settings::load_config(),
            Json::parse(R"({"api_url":"https://example.test","api_key":"sk-new","projects":{"/r":"7"},
                            "workspaces":["/w"],"credential_scope":"user"})"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The written file is left readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// With no existing file, the saved config holds just the key and credential_scope.
TEST_F(SavedKey, WithoutAFileJustTheTwoKeys) {
  save_api_key("sk-1");
  EXPECT_EQ(config::settings::load_config(), Json::parse(R"({"api_key":"sk-1","credential_scope":"user"})"));
}

// xdg-open runs only when DISPLAY is non-empty text (WAYLAND_DISPLAY is cleared here). The result
// is true whenever the opener starts, whatever its exit code.
TEST(Browser, OpenerGetsAnArgumentVectorAndOnlyItsStartCounts) {
  struct Case {
    std::optional<std::string> display;
    bool starts;
    int exit_code;
    bool expected;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {":0", true, 0, true, 1},
      {":0", true, 3, true, 1},     // found no browser: still handed over
      {":0", false, -1, false, 1},  // no opener installed
      {std::nullopt, true, 0, false, 0},
      {"", true, 0, false, 0},
  };
  // The URI holds a semicolon and shell syntax; it must reach the runner unchanged, as one
  // argument.
  const std::string uri = "https://h/auth/device?code=A%20B;$(touch x)";
  for (const Case& c : cases) {
    EnvGuard display("DISPLAY", c.display);
    EnvGuard wayland("WAYLAND_DISPLAY", std::nullopt);
    std::vector<std::vector<std::string>> seen;
    // Process launching goes to this callback for the runner's lifetime, and each argument vector
    // is recorded.
    base::ScopedProcessRunner runner([&](const base::ProcessRequest& request) {
      seen.push_back(request.argv);
      base::ProcessResult result;
      result.started = c.starts;
      result.exit_code = c.exit_code;
      return result;
    });
    EXPECT_EQ(open_verification_browser(uri), c.expected);
    ASSERT_EQ(seen.size(), c.runs);
    if (c.runs == 1) {
      EXPECT_EQ(seen[0], (std::vector<std::string>{"xdg-open", uri}));
    }
  }
}

}  // namespace
}  // namespace velmor::services::device_login
