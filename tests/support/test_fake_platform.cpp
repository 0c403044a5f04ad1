// The fake platform's own contract, which later platform tests rely on: answers per route
// from a queue or a handler, 404 and a flag for what nobody scripted, 401 on keyed routes,
// and a faithful record of each request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"
#include "support/test_certificates.hpp"
#include "velmor/protocol/transport.hpp"

namespace velmor::testing {
namespace {

namespace net = velmor::protocol::transport;
using base::Json;

// Sends real HTTPS requests to a fake platform through the product's own transport code.
class FakePlatformTest : public ::testing::Test {
 protected:
  // Each request uses a fresh event loop with default limits, sent to the fake's URL with target
  // appended, and returns whatever reply the fake gives.
  net::HttpReply send(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = {}) {
    net::EventLoop loop(net::Limits{}, nullptr);
    const auto endpoint = net::parse_url(fake_.url() + target);
    EXPECT_TRUE(endpoint.has_value());
    return loop.request(method, *endpoint, headers, body);
  }

  // certs_ is declared before fake_ so that the server identity exists when fake_ is built. Its
  // SSL_CERT_FILE setting lets the client trust the fake.
  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
};

TEST_F(FakePlatformTest, QueueThenNotFound) {
  const std::string route = "/api/agent/projects/{project_id}/metadata";
  // Two answers queued on one route pattern are served in order, one per request.
  fake_.on("GET", route, Reply::json(200, Json{{"title", "Shop"}}), false);
  fake_.on("GET", route, Reply::text(503, "busy"), false);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Traced: the first GET takes 200 and the second 503, then the third finds the queue empty. The
  // POST has no route for its method, and an empty segment fills no placeholder, so these last
  // three get the 404 body.
  const std::vector<Case> cases = {
      {"GET", "/api/agent/projects/7/metadata", 200, R"({"title":"Shop"})"},
      {"GET", "/api/agent/projects/7/metadata", 503, "busy"},
      {"GET", "/api/agent/projects/7/metadata", 404, R"({"error":"not_found","message":"No scripted answer"})"},
      {"POST", "/api/agent/projects/7/metadata", 404, R"({"error":"not_found","message":"No scripted answer"})"},
      {"GET", "/api/agent/projects//metadata", 404, R"({"error":"not_found","message":"No scripted answer"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const net::HttpReply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Only those three 404s count as unscripted, in request order, while all five requests are
  // recorded.
  const auto unscripted = fake_.unscripted();
  ASSERT_EQ(unscripted.size(), 3u);
  EXPECT_EQ(unscripted[1].method, "POST");
  EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_F(FakePlatformTest, KeyedRoutesCheckTheKey) {
  // A route added without the false flag is keyed, while the device route added with false answers
  // without any key.
  fake_.require_api_key("sk-right");
  fake_.on("GET", "/api/agent/auth/verify", Reply::json(200, Json{{"ok", true}}));
  fake_.on("POST", "/api/auth/device/init", Reply::json(200, Json{{"device_code", "d"}}), false);
  const std::string denied = R"({"error":"unauthorized","message":"Invalid API key"})";
  // A missing key and a wrong key both get 401 with the same body.
  EXPECT_EQ(send("GET", "/api/agent/auth/verify").body, denied);
  EXPECT_EQ(send("GET", "/api/agent/auth/verify", {{"x-api-key", "sk-wrong"}}).status, 401);
  // The refusals took nothing from the queue.
  EXPECT_EQ(send("GET", "/api/agent/auth/verify", {{"x-api-key", "sk-right"}}).body, R"({"ok":true})");
  EXPECT_EQ(send("POST", "/api/auth/device/init").status, 200);
  // Refused requests are not counted as unscripted.
  EXPECT_TRUE(fake_.unscripted().empty());
}

TEST_F(FakePlatformTest, RecordsEachRequest) {
  // A handler builds each reply from the request and reads the placeholders by name.
  fake_.on("POST", "/api/agent/scopes/{scope}/{scope_id}/memories", [](const Request& request) {
    return Reply::json(201, Json{{"scope", request.params.at("scope")},
                                 {"scope_id", request.params.at("scope_id")}});
  });
  const net::HttpReply reply =
      send("POST", "/api/agent/scopes/team/me%2F1/memories?category=a%20b&resolved=false&tag=x+y",
           {{"Content-Type", "application/json"}, {"X-Api-Key", "k"}}, R"({"content":"c","tags":[]})");
  EXPECT_EQ(reply.status, 201);
  // The placeholder value arrives decoded: me%2F1 becomes me/1.
  EXPECT_EQ(reply.body, R"({"scope":"team","scope_id":"me/1"})");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // The raw target is kept as sent, while path and query are decoded; in the query both %20 and +
  // become a space.
  EXPECT_EQ(r.target, "/api/agent/scopes/team/me%2F1/memories?category=a%20b&resolved=false&tag=x+y");
  EXPECT_EQ(r.path, "/api/agent/scopes/team/me/1/memories");
  EXPECT_EQ(r.query, (Headers{{"category", "a b"}, {"resolved", "false"}, {"tag", "x y"}}));
  // Header lookup ignores case, and the first recorded header is host, in lower case.
  EXPECT_EQ(r.header("x-api-key"), "k");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"host", "127.0.0.1:" + std::to_string(fake_.port())}));
  EXPECT_EQ(r.body, R"({"content":"c","tags":[]})");
  ASSERT_TRUE(r.json.has_value());
  EXPECT_EQ(*r.json, (Json{{"content", "c"}, {"tags", Json::array()}}));
  // A request counts as scripted when a queue or a handler answered it.
  EXPECT_TRUE(r.scripted);
  EXPECT_FALSE(r.websocket);
}

}  // namespace
}  // namespace velmor::testing
