// The platform's HTTP client against the fake platform: what goes on the wire, and how each
// kind of failure reads.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/silent_listener.hpp"
#include "support/test_certificates.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/protocol/transport.hpp"

namespace velmor::protocol::http_client {
namespace {

using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::TestCertificates;

constexpr const char* kKey = "sk-test-key-123";
constexpr const char* kFindings = "/api/agent/projects/{project_id}/findings";

class HttpClient : public ::testing::Test {
 protected:
  HttpClient() { fake_.require_api_key(kKey); }

  // The failure text of get_findings, or "" when it succeeded.
  std::string failure(const std::string& url, const std::string& key = kKey) {
    try {
      get_findings(42, key, url, {}, settings_);
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << e.what();
      return e.what();
    }
    return "";
  }

  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
  ClientSettings settings_;
};

TEST_F(HttpClient, FindingsRequestCarriesKeyFiltersAndNothingElse) {
  fake_.on("GET", kFindings, Reply::json(200, Json::parse(R"({"z":1,"findings":[],"a":2})")));
  FindingsFilters filters;
  filters.severity = "error";
  filters.category = "architecture";
  filters.feature_slug = "a&b=c d";
  filters.source = "drift-classifier";
  filters.since = "2w";
  filters.limit = 0;
  const Json answer = get_findings("p/1 é", kKey, fake_.url() + "//", filters, settings_);
  // Members in the order received.
  EXPECT_EQ(answer.dump(), R"({"z":1,"findings":[],"a":2})");

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target,
            "/api/agent/projects/p%2F1%20%C3%A9/findings?severity=error&category=architecture"
            "&featureSlug=a%26b%3Dc%20d&source=drift-classifier&since=2w&limit=0");
  EXPECT_EQ(r.params.at("project_id"), "p/1 é");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "accept", "x-api-key"}));
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(fake_.port()));
  EXPECT_EQ(r.header("user-agent"), "velmor-cli/0.1.0");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("x-api-key"), kKey);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClient, UnsetFiltersAreLeftOut) {
  fake_.on("GET", kFindings, Reply::json(200, Json::parse(R"({"findings":null})")));
  fake_.on("GET", kFindings, Reply::json(200, Json::parse(R"({"findings":[]})")));
  get_findings(42, kKey, fake_.url(), {}, settings_);
  FindingsFilters filters;
  filters.limit = 100;
  filters.category = "drift";
  get_findings("7", kKey, fake_.url(), filters, settings_);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/agent/projects/42/findings");
  EXPECT_EQ(requests[1].target, "/api/agent/projects/7/findings?category=drift&limit=100");
}

TEST_F(HttpClient, BadUtf8InTheAnswerIsReplaced) {
  fake_.on("GET", kFindings, Reply::text(200, "{\"findings\":[{\"title\":\"a\xff\"}]}"));
  const Json answer = get_findings(42, kKey, fake_.url(), {}, settings_);
  EXPECT_EQ(answer["findings"][0]["title"], "a\xef\xbf\xbd");
}

TEST_F(HttpClient, FailureTexts) {
  FakePlatform second(certs_.server());
  second.on("GET", kFindings, Reply::json(200, Json::object()), false);
  const std::string long_body(250, 'x');
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
    std::optional<int> status;
    std::string key = kKey;
  };
  const std::vector<Case> cases = {
      {"wrong key", Reply::json(200, Json::object()), "HTTP 401: Invalid API key", 401, "sk-wrong"},
      {"message first",
       Reply::json(500, Json::parse(R"({"detail":"d","error":"e","message":"m"})")), "HTTP 500: m",
       500},
      {"then error", Reply::json(403, Json::parse(R"({"message":"","error":"forbidden"})")),
       "HTTP 403: forbidden", 403},
      {"then detail", Reply::json(422, Json::parse(R"({"detail":"bad since"})")),
       "HTTP 422: bad since", 422},
      {"detail not text", Reply::json(422, Json::parse(R"({"detail":[{"loc":"since"}]})")),
       R"(HTTP 422: [{"loc":"since"}])", 422},
      {"else the body's start", Reply::text(503, long_body), "HTTP 503: " + std::string(200, 'x'),
       503},
      {"control characters", Reply::text(500, "one\ntwo\x1b[31m"), "HTTP 500: one two [31m", 500},
      {"redirect is not followed",
       Reply::redirect(second.url() + "/api/agent/projects/42/findings"), "HTTP 302: ", 302},
      {"a message that echoes the key",
       Reply::json(400, Json{{"message", std::string("bad key ") + kKey + "!"}}),
       "HTTP 400: bad key ***!", 400},
      {"a body that echoes the key", Reply::text(500, std::string("key=") + kKey),
       "HTTP 500: key=***", 500},
      {"not JSON", Reply::text(200, "<html>"), "HTTP 200: unexpected answer", 200},
      {"not an object", Reply::text(201, "[1, 2]"), "HTTP 201: unexpected answer", 201},
      {"findings not a list", Reply::json(200, Json::parse(R"({"findings":"x"})")),
       "HTTP 200: unexpected answer", 200},
      {"empty body", Reply::text(200, ""), "HTTP 200: unexpected answer", 200},
      {"closed without answer", Reply::close_without_answer(),
       "Network error: connection closed without an answer", std::nullopt},
      {"too slow", Reply::json(200, Json::object()).delayed(60),
       "Network error: timed out waiting for the answer", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake(certs_.server());
    fake.require_api_key(kKey);
    fake.on("GET", kFindings, c.reply);
    // Only the slow case may run into the limit; a loaded machine must not fail the others.
    // Its limit also covers connecting and the TLS handshake, which a loaded machine slows too:
    // when they used it up, the case runs again with twice the limit. Its answer comes later.
    const bool slow = c.name == "too slow";
    for (auto limit = std::chrono::milliseconds(slow ? 2'000 : 20'000);; limit *= 2) {
      settings_.request_timeout = limit;
      try {
        get_findings(42, c.key, fake.url(), {}, settings_);
        ADD_FAILURE() << "no failure";
      } catch (const PlatformError& e) {
        const std::string text = e.what();
        if (slow && limit < std::chrono::seconds(16) &&
            text.find("timed out connecting") != std::string::npos) {
          continue;
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(text.find(c.key), std::string::npos);
        EXPECT_EQ(e.body().find(c.key), std::string::npos) << e.body();
      }
      break;
    }
    EXPECT_EQ(fake.requests().size(), 1u);
  }
  EXPECT_TRUE(second.requests().empty());
}

TEST_F(HttpClient, RefusedBeforeSending) {
  const std::string port = std::to_string(fake_.port());
  struct Case {
    std::string url;
    std::string key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fake_.url(), "", "HTTP 401: no API key configured"},
      {"http://user:hunter2@127.0.0.1:" + port, kKey, "API URL must use HTTPS: http://127.0.0.1:" + port},
      {"https://127.0.0.1:" + port + "?a=1", kKey, "invalid API URL: it holds a query or fragment"},
      {"not a url", kKey, "invalid API URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure(c.url, c.key), c.text);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpClient, UntrustedCertificateIsANetworkError) {
  FakePlatform fake(TestCertificates::untrusted());
  fake.on("GET", kFindings, Reply::json(200, Json::object()), false);
  EXPECT_EQ(failure(fake.url()),
            "Network error: TLS certificate of 127.0.0.1 not trusted: unable to get local issuer certificate");
  EXPECT_TRUE(fake.requests().empty());
}

// A certificate folder that is no folder (a FIFO would block the open for ever) is left out;
// the trust that remains still holds.
TEST_F(HttpClient, ACertificateFolderThatIsNoFolderIsLeftOut) {
  velmor::testing::TempDir dir;
  const std::string fifo = (dir.path() / "certs").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.write("file", "not a folder\n").string();
  const std::vector<std::string> cases = {fifo, file, dir.path().string() + ":" + fifo};
  const char* previous = std::getenv("SSL_CERT_DIR");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    fake_.on("GET", kFindings, Reply::json(200, Json{{"findings", Json::array()}}));
    ::setenv("SSL_CERT_DIR", value.c_str(), 1);
    EXPECT_EQ(failure(fake_.url()), "");
  }
  if (saved) {
    ::setenv("SSL_CERT_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
}

// Only regular files are read in a certificate folder: FIFOs in the places a lookup tries (the
// subject names of the server's chain) would block the handshake for ever. Certificates of
// regular files there are still trusted.
TEST_F(HttpClient, OnlyRegularFilesAreReadInACertificateFolder) {
  velmor::testing::TempDir dir;
  std::vector<std::string> hashes;
  BIO* chain = BIO_new_mem_buf(certs_.server().certificate_pem.data(),
                               static_cast<int>(certs_.server().certificate_pem.size()));
  while (X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    for (const X509_NAME* name : {X509_get_subject_name(cert), X509_get_issuer_name(cert)}) {
      char hash[16];
      std::snprintf(hash, sizeof hash, "%08lx", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
      hashes.push_back(hash);
    }
    X509_free(cert);
  }
  BIO_free(chain);
  ERR_clear_error();
  ASSERT_FALSE(hashes.empty());
  for (const std::string& hash : hashes) {
    for (const char* n : {".0", ".1", ".r0"}) ::mkfifo((dir.path() / (hash + n)).c_str(), 0600);
  }
  const char* previous = std::getenv("SSL_CERT_DIR");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  ::alarm(60);  // a hang ends the run instead of blocking it
  fake_.on("GET", kFindings, Reply::json(200, Json{{"findings", Json::array()}}));
  EXPECT_EQ(failure(fake_.url()), "");

  // The authority in a regular file of the folder, and no longer in SSL_CERT_FILE.
  velmor::testing::TempDir trusted;
  std::filesystem::copy_file(certs_.ca_file(), trusted.path() / "ca.pem");
  BIO* ca = BIO_new_file(certs_.ca_file().c_str(), "r");
  X509* ca_cert = PEM_read_bio_X509(ca, nullptr, nullptr, nullptr);
  BIO_free(ca);
  ASSERT_NE(ca_cert, nullptr);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(ca_cert));
  X509_free(ca_cert);
  std::filesystem::remove(dir.path() / (std::string(hash) + ".0"));
  std::filesystem::create_symlink(trusted.path() / "ca.pem",
                                  dir.path() / (std::string(hash) + ".0"));
  const std::string cert_file = certs_.ca_file().string();
  ::setenv("SSL_CERT_FILE", (dir.path() / "none.pem").c_str(), 1);
  fake_.on("GET", kFindings, Reply::json(200, Json{{"findings", Json::array()}}));
  EXPECT_EQ(failure(fake_.url()), "");
  ::alarm(0);
  ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
  if (saved) {
    ::setenv("SSL_CERT_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
}

// Under a process bound a call ends at the bound, however long its own limits are; a call
// made once the bound has passed ends at once.
TEST_F(HttpClient, ABoundCutsCallsToAPlatformThatNeverAnswers) {
  const velmor::testing::SilentListener silent;
  settings_.connect_timeout = std::chrono::hours(1);
  settings_.request_timeout = std::chrono::hours(1);
  {
    const velmor::protocol::transport::NetworkBound bound(std::chrono::milliseconds(300));
    EXPECT_EQ(failure(silent.url()).rfind("Network error: timed out", 0), 0u);
    EXPECT_EQ(failure(silent.url()).rfind("Network error: timed out", 0), 0u);
  }
  EXPECT_FALSE(velmor::protocol::transport::network_bound().has_value());
}

TEST(HttpClientTexts, StatusFailureText) {
  EXPECT_EQ(status_failure_text(404, R"({"error":"not_found"})"), "HTTP 404: not_found");
  EXPECT_EQ(status_failure_text(400, R"({"error":"expired_token"})", " polling device-flow token"),
            "HTTP 400 polling device-flow token: expired_token");
  // 200 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "é";
  EXPECT_EQ(status_failure_text(500, wide), "HTTP 500: " + wide.substr(0, 400));
}

}  // namespace
}  // namespace velmor::protocol::http_client

namespace velmor::protocol::http_client {
namespace {

// The verdict on a key tells a refusal from a platform not reached (no verdict on the key) and
// from any other failure, and words each as `status` and `auth status` say it.
TEST_F(HttpClient, VerifyKeyAnswersWithoutThrowing) {
  fake_.on("GET", "/api/agent/auth/verify", [](const velmor::testing::Request&) { return Reply::json(200, Json::object()); });
  fake_.on("GET", "/broken/api/agent/auth/verify", Reply::json(500, Json{{"error", "down"}}));
  struct Case {
    std::string key;
    std::string url;
    KeyCheck check;
    std::string problem;  // the start of key_problem()
  };
  const std::vector<Case> cases = {
      {kKey, fake_.url() + "/", KeyCheck::accepted, ""},
      {"sk-wrong", fake_.url(), KeyCheck::rejected,
       "The platform rejected the API key: HTTP 401: Invalid API key"},
      {"", fake_.url(), KeyCheck::rejected,
       "The platform rejected the API key: HTTP 401: no API key configured"},
      {kKey, fake_.url() + "/broken", KeyCheck::failed,
       "The platform could not check the API key: HTTP 500: down"},
      {kKey, "https://127.0.0.1:1", KeyCheck::unreachable,
       "The platform could not be reached: Network error"},
  };
  for (const Case& c : cases) {
    const KeyVerdict verdict = verify_api_key(c.key, c.url, settings_);
    EXPECT_EQ(verdict.check, c.check) << c.key << " " << c.url << ": " << verdict.detail;
    EXPECT_EQ(verdict.ok(), c.problem.empty());
    EXPECT_EQ(key_problem(verdict).rfind(c.problem, 0), 0u) << key_problem(verdict);
    if (verdict.ok()) {
      EXPECT_EQ(verdict.detail, "");
    }
  }
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the empty key sends nothing
  EXPECT_EQ(requests[0].target, "/api/agent/auth/verify");
  EXPECT_EQ(requests[0].header("x-api-key"), kKey);
}

TEST_F(HttpClient, UnauthenticatedPostReturnsJsonErrorAnswersOnlyWhenAsked) {
  const std::string url = fake_.url() + "/api/auth/device/token";
  fake_.on("POST", "/api/auth/device/token", Reply::json(400, Json{{"error", "authorization_pending"}}), false);
  EXPECT_EQ(post_json_unauthenticated(url, Json{{"a", 1}}, " ctx", false, settings_),
            (Json{{"error", "authorization_pending"}}));
  fake_.on("POST", "/api/auth/device/token", Reply::json(400, Json{{"error", "authorization_pending"}}), false);
  EXPECT_THROW(post_json_unauthenticated(url, Json{{"a", 1}}, " ctx", true, settings_),
               PlatformError);
  fake_.on("POST", "/api/auth/device/token", Reply::text(502, "bad gateway"), false);
  try {
    post_json_unauthenticated(url, Json{{"a", 1}}, " ctx", false, settings_);
    ADD_FAILURE() << "a non-JSON error answer must throw";
  } catch (const PlatformError& e) {
    EXPECT_STREQ(e.what(), "HTTP 502 ctx: bad gateway");
  }
  for (const auto& r : fake_.requests()) EXPECT_FALSE(r.header("x-api-key"));
}

}  // namespace
}  // namespace velmor::protocol::http_client
