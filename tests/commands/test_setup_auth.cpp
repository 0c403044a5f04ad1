// `velmor setup auth` against a fake platform.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/setup_fixture.hpp"
#include "support/agent_trust.hpp"
#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/framework_hook.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/live_run.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"

namespace {

using velmor::testing::lines_of;

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::FakePlatform;
using velmor::testing::platform_env;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;
using velmor::testing::setup::count;
using velmor::testing::setup::Setup;
using velmor::testing::setup::SetupPlatform;
using velmor::testing::setup::this_program;
using velmor::testing::setup::with_velmor_on_path;

TEST_F(SetupPlatform, AuthStoresAndVerifiesTheKeyWithoutPrintingIt) {
  fake_.require_api_key("sk-new");
  fake_.on("GET", "/api/agent/auth/verify", Reply::json(200, Json::object()));
  const RunResult r = run({"setup", "auth", "sk-new"}, "", env(std::nullopt));
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("API key verified."), std::string::npos) << all(r);
  EXPECT_EQ(all(r).find("sk-new"), std::string::npos);
  const fs::path file = box_.home() / ".velmor" / "config.yaml";
  EXPECT_EQ(velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value["api_key"],
            "sk-new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(fake_.requests().size(), 1U);
  EXPECT_EQ(fake_.requests()[0].header("x-api-key"), "sk-new");

  const RunResult rejected = run({"setup", "auth", "sk-wrong"}, "", env(std::nullopt));
  EXPECT_EQ(rejected.status, 0);
  EXPECT_NE(all(rejected).find("Saved the key, but verification failed: HTTP 401: Invalid API key"),
            std::string::npos)
      << all(rejected);
}

// The key on standard input (--with-token) stays out of the shell's history and the process
// list; "-", an empty key and both forms at once are refused, and the stored key stays.
TEST_F(SetupPlatform, AuthReadsTheKeyFromStandardInput) {
  fake_.require_api_key("sk-piped");
  fake_.on("GET", "/api/agent/auth/verify", Reply::json(200, Json::object()));
  const RunResult piped = run({"setup", "auth", "--with-token"}, "  sk-piped\n", env(std::nullopt));
  ASSERT_EQ(piped.status, 0) << all(piped);
  EXPECT_NE(all(piped).find("API key verified."), std::string::npos) << all(piped);
  EXPECT_EQ(all(piped).find("sk-piped"), std::string::npos) << all(piped);
  const auto stored = [&] {
    return velmor::base::load_yaml(box_.read("../home/.velmor/config.yaml")).value["api_key"];
  };
  EXPECT_EQ(stored(), "sk-piped");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"-"}, "", "KEY must not be \"-\": to give the key on standard input, use --with-token."},
      {{"--with-token"},
       "-\n",
       "The key on standard input is \"-\", which names no key: put the key itself on standard "
       "input."},
      {{"  "}, "", "KEY must not be empty."},
      {{"--with-token"}, " \n\n", "No key on standard input."},
      {{"--with-token"}, "", "No key on standard input."},
      {{"--with-token", "sk-other"}, "sk-piped\n", "Cannot use --with-token with KEY."},
      {{}, "sk-piped\n", "Missing argument 'KEY'. Or give the key on standard input"},
      // Only a bounded first line is read, and a key is printable ASCII without blanks.
      {{"--with-token"},
       "sk-bad" + std::string(5000, 'k') + "\n",
       "The key on standard input is longer than 4096 bytes"},
      {{"--with-token"}, "sk-bad" + std::string(8 << 20, '\xff'), "longer than 4096 bytes"},
      {{"--with-token"}, std::string("sk-bad\0x\n", 9), "not printable ASCII"},
      {{"--with-token"}, "sk-bad\x1b[31mx\n", "a control character"},
      {{"--with-token"}, "sk-bad\xc3\xa9\n", "not printable ASCII"},
      {{"--with-token"}, "sk-bad key\n", "a space"},
      {{"sk-bad\tkey"}, "", "a space"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"setup", "auth"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args, c.input, env(std::nullopt));
    SCOPED_TRACE(velmor::base::join(args, " ").substr(0, 80));
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // A key read from standard input is never answered with advice to do just that.
    if (c.args == std::vector<std::string>{"--with-token"}) {
      EXPECT_EQ(r.err.find("use --with-token"), std::string::npos) << r.err;
    }
    EXPECT_EQ(all(r).find("sk-bad"), std::string::npos) << all(r);
    EXPECT_EQ(stored(), "sk-piped");
  }
  EXPECT_EQ(fake_.requests().size(), 1U);
  // What follows the first line is not read; a CR LF line end is a line end.
  ASSERT_EQ(
      run({"setup", "auth", "--with-token"}, "sk-next\r\nsk-other\n", env(std::nullopt)).status, 0);
  EXPECT_EQ(stored(), "sk-next");
}

// An API URL that would send the key in the clear is refused before the key is saved: nothing
// is written, nothing is asked of the platform, and no line says the key was saved.
TEST_F(SetupPlatform, AuthSavesNothingForAnApiUrlItRefuses) {
  std::map<std::string, std::optional<std::string>> insecure = env(std::nullopt);
  insecure["VELMOR_API_URL"] = "http://127.0.0.1:9/";
  const RunResult r = run({"setup", "auth", "--with-token"}, "sk-kept-out\n", insecure);
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_NE(r.err.find("API URL must use HTTPS: http://127.0.0.1:9/"), std::string::npos) << r.err;
  EXPECT_EQ(all(r).find("API key saved"), std::string::npos) << all(r);
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor" / "config.yaml"));
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
