// `velmor status` in-process against the fake platform: what the key check makes of each
// answer within its bound, where the URL and key came from, the project, the mode and the
// cache files; then the command end to end for its lines and exit statuses.

#include "velmor/commands/status_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/groundwork_fixtures.hpp"
#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/display/json_shape.hpp"

namespace {

namespace fs = std::filesystem;
namespace status_cmd = velmor::commands::status_cmd;
using velmor::base::Json;
using velmor::display::json_shape::StatusData;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::ScopedCwd;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;

constexpr const char* kStatusKey = "sk-status-secret-key";
using velmor::testing::kVerify;

std::string json_text(const StatusData& data) {
  std::ostringstream out;
  velmor::display::json_shape::emit(data, out);
  return out.str();
}

class Status : public ::testing::Test {
 protected:
  Status() {
    fake_.require_api_key(kStatusKey);
    repo_.write(".git/HEAD", "ref: refs/heads/main\n");
    env_.set("HOME", home_.path().string());
    env_.set("VELMOR_API_URL", fake_.url());
    env_.set("VELMOR_API_KEY", std::string(kStatusKey));
  }
  StatusData gather(std::chrono::milliseconds bound = status_cmd::VERIFY_TIMEOUT) const {
    ScopedCwd cwd(repo_.path());
    return status_cmd::gather_status(status_cmd::StatusOptions{bound});
  }

  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
  TempDir home_;
  TempDir repo_;
  ScopedEnv env_;
};

TEST_F(Status, KeyCheckOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    const char* key;
    const char* check;
    const char* detail_start;
    int exit;
  };
  const Case cases[] = {
      {"accepted", Reply::json(200, Json::object()), kStatusKey, "accepted", nullptr, 0},
      {"rejected", Reply::json(200, Json::object()), "sk-wrong", "rejected", "HTTP 401", 1},
      {"forbidden", Reply::json(403, Json{{"message", "revoked"}}), kStatusKey, "rejected",
       "HTTP 403: revoked", 1},
      {"platform error", Reply::json(500, Json{{"message", "down"}}), kStatusKey, "failed",
       "HTTP 500: down", 1},
      {"echoes the key", Reply::json(400, Json{{"message", std::string("bad ") + kStatusKey}}),
       kStatusKey, "failed", "HTTP 400: bad ***", 1},
      {"closes without answer", Reply::close_without_answer(), kStatusKey, "unreachable",
       "Network error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake(certs_.server());
    fake.require_api_key(kStatusKey);
    fake.on("GET", kVerify, c.reply);
    env_.set("VELMOR_API_URL", fake.url());
    env_.set("VELMOR_API_KEY", std::string(c.key));
    const StatusData data = gather();
    EXPECT_TRUE(data.key_set);
    EXPECT_EQ(data.key_check, c.check);
    if (c.detail_start != nullptr) {
      ASSERT_TRUE(data.key_check_detail);
      EXPECT_TRUE(data.key_check_detail->starts_with(c.detail_start)) << *data.key_check_detail;
    } else {
      EXPECT_FALSE(data.key_check_detail);
    }
    EXPECT_EQ(status_cmd::exit_status(data), c.exit);
    EXPECT_EQ(json_text(data).find(c.key), std::string::npos) << json_text(data);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>(c.key));
  }
}

TEST_F(Status, APlatformThatNeverAnswersEndsWithinTheBound) {
  fake_.on("GET", kVerify, Reply::json(200, Json::object()).delayed(600));
  const StatusData data = gather(std::chrono::milliseconds(200));
  EXPECT_EQ(data.key_check, "unreachable");
  ASSERT_TRUE(data.key_check_detail);
  EXPECT_TRUE(data.key_check_detail->starts_with("Network error")) << *data.key_check_detail;
  EXPECT_EQ(status_cmd::exit_status(data), 1);
}

TEST_F(Status, NoKeyMeansLocalModeAndNoCall) {
  repo_.write(".velmor/.platform/config.yaml", "project_id: p-7\n");
  env_.set("VELMOR_API_KEY", std::nullopt);
  const StatusData data = gather();
  EXPECT_FALSE(data.key_set);
  EXPECT_FALSE(data.key_source);
  EXPECT_EQ(data.key_check, "not_checked");
  EXPECT_EQ(data.project_id, std::optional<std::string>("p-7"));
  EXPECT_EQ(data.mode, "local");
  EXPECT_FALSE(data.problem);
  EXPECT_EQ(status_cmd::exit_status(data), 0);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Status, SourcesOfTheUrlAndTheKey) {
  fake_.on("GET", kVerify, [](const velmor::testing::Request&) { return Reply::json(200, Json::object()); });
  const std::string url = fake_.url();
  struct Case {
    const char* name;
    std::string global;  // ~/.velmor/config.yaml
    std::string local;   // .velmor/.platform/config.yaml
    std::optional<std::string> env_url;
    std::optional<std::string> env_key;
    std::optional<std::string> named_variable;  // LOCAL_KEY_VAR
    const char* url_source;
    const char* key_source;  // "" for none
  };
  const std::vector<Case> cases = {
      {"environment", "", "", url, std::string(kStatusKey), std::nullopt, "environment",
       "environment"},
      {"global", "api_key: " + std::string(kStatusKey) + "\napi_url: " + url + "\n", "",
       std::nullopt, std::nullopt, std::nullopt, "global", "global"},
      {"project literal", "", "api_key: " + std::string(kStatusKey) + "\napi_url: " + url + "\n",
       std::nullopt, std::nullopt, std::nullopt, "project", "project"},
      {"project variable", "api_url: " + url + "\n", "api_key_env: LOCAL_KEY_VAR\n", std::nullopt,
       std::nullopt, std::string(kStatusKey), "global", "project_env"},
      {"nothing", "", "", std::nullopt, std::nullopt, std::nullopt, "default", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write(".velmor/config.yaml", c.global);
    repo_.write(".velmor/.platform/config.yaml", c.local);
    env_.set("VELMOR_API_URL", c.env_url);
    env_.set("VELMOR_API_KEY", c.env_key);
    env_.set("LOCAL_KEY_VAR", c.named_variable);
    const StatusData data = gather();
    EXPECT_EQ(data.api_url_source, c.url_source);
    EXPECT_EQ(data.key_source.value_or(""), c.key_source);
    if (std::string(c.key_source).empty()) {
      EXPECT_EQ(data.key_check, "not_checked");
    } else {
      EXPECT_EQ(data.api_url, url);
      EXPECT_EQ(data.key_check, "accepted");
    }
  }
}

TEST_F(Status, AKeyTheRepositoryMayNotRouteIsNeverSent) {
  env_.set("VELMOR_API_URL", std::nullopt);
  home_.write(".velmor/config.yaml", "api_url: " + fake_.url() + "\n");
  repo_.write(".velmor/.platform/config.yaml", "project_id: 1\napi_url: https://elsewhere.invalid\n");
  const StatusData data = gather();
  ASSERT_TRUE(data.problem);
  EXPECT_NE(data.problem->find("Refusing to send your API key to elsewhere.invalid"), std::string::npos);
  EXPECT_EQ(data.api_url_source, "project");
  EXPECT_EQ(data.key_check, "not_checked");
  EXPECT_EQ(data.mode, "local");
  EXPECT_EQ(status_cmd::exit_status(data), 1);
  EXPECT_TRUE(fake_.requests().empty());
}

// A URL is shown without what may be a secret in it: its user and password, and the values of
// its query and fragment.
TEST_F(Status, AUrlShownWithoutItsSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@plain.invalid/", "http://plain.invalid/"},
      {"http://plain.invalid/api?token=tok_secret&region=eu",
       "http://plain.invalid/api?token=&region="},
      {"http://plain.invalid/?tok_secret", "http://plain.invalid/?"},
      {"http://u:p@plain.invalid/x?a=tok_secret;b=c#access_token=tok_secret",
       "http://plain.invalid/x?a=;b=#access_token="},
  };
  env_.set("VELMOR_API_KEY", std::nullopt);
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    env_.set("VELMOR_API_URL", url);
    const StatusData data = gather();
    EXPECT_EQ(data.api_url, shown);
    ASSERT_TRUE(data.problem);
    EXPECT_EQ(*data.problem, "API URL must use HTTPS: " + shown);
    EXPECT_EQ(status_cmd::exit_status(data), 1);
  }
}

TEST_F(Status, LinkedProjectWithAcceptedKeyIsConnectedAndListsCacheFiles) {
  fake_.on("GET", kVerify, Reply::json(200, Json::object()));
  repo_.write(".velmor/.platform/config.yaml", "project_id: 42\n");
  velmor::base::FakeClock clock;
  velmor::base::ScopedClock scoped(clock);
  const fs::path folder = repo_.path() / ".velmor/.platform";
  repo_.write(".velmor/.platform/velmorstate.yaml", "a: 1\n");
  fs::last_write_time(folder / "velmorstate.yaml",
                      std::chrono::file_clock::from_sys(clock.now() - std::chrono::hours(2)));
  repo_.write(".velmor/.platform/agent-guidance.md", "x\n");
  fs::last_write_time(folder / "agent-guidance.md",
                      std::chrono::file_clock::from_sys(clock.now() + std::chrono::hours(1)));
  fs::create_directories(folder / "ruzizorezed.yaml");

  const StatusData data = gather();
  EXPECT_EQ(data.mode, "connected");
  EXPECT_EQ(data.project_id, std::optional<std::string>("42"));
  ASSERT_EQ(data.cache_files.size(), 3u);
  EXPECT_EQ(data.cache_files[0].name, "velmorstate.yaml");
  EXPECT_EQ(data.cache_files[0].age_seconds, std::optional<std::int64_t>(7200));
  EXPECT_EQ(data.cache_files[1].name, "ruzizorezed.yaml");
  EXPECT_FALSE(data.cache_files[1].regular);
  EXPECT_FALSE(data.cache_files[1].age_seconds);
  EXPECT_EQ(data.cache_files[2].name, "agent-guidance.md");
  EXPECT_EQ(data.cache_files[2].age_seconds, std::optional<std::int64_t>(0));  // written "in the future"
  EXPECT_EQ(status_cmd::exit_status(data), 0);
}

TEST(StatusAge, Texts) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0 s"},      {59, "59 s"},  {60, "1 min"}, {3599, "59 min"},
               {3600, "1 h"},   {86399, "23 h"}, {86400, "1 d"}, {10 * 86400, "10 d"}};
  for (const auto& c : cases) EXPECT_EQ(status_cmd::age_text(c.seconds), c.text) << c.seconds;
}

// ---- the command -------------------------------------------------------------------------------

class StatusCommand : public velmor::testing::PlatformCommand {
 protected:
  StatusCommand() : PlatformCommand({"status"}) {}

  RunResult run(std::vector<std::string> args, std::optional<std::string> key) const {
    return run_binary_with(std::move(args),
                           env_with(std::move(key), {{"NO_COLOR", "1"}, {"COLUMNS", "200"}}));
  }
};

TEST_F(StatusCommand, LinesAndExitStatuses) {
  fake_.require_api_key(kStatusKey);
  fake_.on("GET", kVerify, [](const velmor::testing::Request&) { return Reply::json(200, Json::object()); });
  box_.write(".velmor/.platform/config.yaml", "project_id: p-9\n");
  struct Case {
    const char* name;
    std::optional<std::string> key;
    int status;
    std::vector<std::string> out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"local",
       std::nullopt,
       0,
       {"API URL:   " + fake_.url() + " (from VELMOR_API_URL)\n", "API key:   not set\n",
        "Key check: not checked (no key)\n", "Project:   p-9\n", "Mode:      local\n",
        "Cache:     no cache files\n"},
       ""},
      {"accepted",
       std::string(kStatusKey),
       0,
       {"API key:   set (from VELMOR_API_KEY)\n", "Key check: accepted by the platform\n",
        "Mode:      connected\n"},
       ""},
      {"rejected",
       std::string("sk-wrong"),
       1,
       {"Key check: rejected by the platform\n", "Mode:      connected\n"},
       "The platform rejected the API key: HTTP 401: Invalid API key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run({}, c.key);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, velmor::testing::error_line(c.err));
    }
    if (c.key) {
      EXPECT_EQ((r.out + r.err).find(*c.key), std::string::npos);
    }
  }
}

// A configuration that cannot be read no longer passes as "API key: not set" without a word.
TEST_F(StatusCommand, SaysWhatOfTheHomeFolderCannotBeRead) {
  const fs::path config = box_.home() / ".velmor" / "config.yaml";
  fs::create_directories(config.parent_path());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  const std::string said =
      config.string() +
      " cannot be used: it is not a regular file; its settings, the API key included, are ignored";
  const RunResult r = run({}, std::nullopt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("API key:   not set\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, velmor::testing::warning_line(said));
  const RunResult json = run({"--json"}, std::nullopt);
  EXPECT_EQ(velmor::testing::envelope(json.out)["data"]["home_problems"], Json::array({said}));
}

TEST_F(StatusCommand, JsonEnvelope) {
  const RunResult r = run({"--json"}, std::nullopt);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json parsed = velmor::testing::envelope(r.out);
  EXPECT_EQ(parsed["v"], 1);
  EXPECT_EQ(parsed["data"]["key_set"], false);
  EXPECT_EQ(parsed["data"]["key_check"], "not_checked");
  EXPECT_EQ(parsed["data"]["mode"], "local");
  EXPECT_EQ(parsed["data"]["api_url_source"], "environment");
}

}  // namespace
