// The scoped calls of the platform client: the S paths with "me" for a missing id, encoding,
// the shapes they accept, and which statuses are refused values.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/test_certificates.hpp"
#include "velmor/protocol/http_client.hpp"

namespace {

using namespace velmor::protocol::http_client;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::TestCertificates;

constexpr const char* kKey = "sk-scope-key";

class Scopes : public ::testing::Test {
 protected:
  Scopes() { fake_.require_api_key(kKey); }
  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
};

TEST_F(Scopes, PathsUseMeForAMissingIdAndEncodeEveryPart) {
  EXPECT_EQ(scope_path("team", nullptr), "/api/agent/scopes/team/me");
  EXPECT_EQ(scope_path("system", 7), "/api/agent/scopes/system/7");
  EXPECT_EQ(scope_path("project", "a/b c"), "/api/agent/scopes/project/a%2Fb%20c");

  fake_.on("GET", "/api/agent/scopes/{scope}/{id}/memories",
           Reply::json(200, Json::parse(R"({"memories": [{"key": "a"}, "junk", 3], "facets": {}})")));
  MemoryQuery query;
  query.source_agent = "claude code";
  query.resolved = false;
  query.status = "archived";
  Json answer = fetch_scoped_memories_with_facets("project", "p/1", kKey, fake_.url(), query);
  EXPECT_EQ(answer["memories"], Json::parse(R"([{"key": "a"}])")) << "entries that are not objects are dropped";
  EXPECT_EQ(fake_.requests().at(0).target,
            "/api/agent/scopes/project/p%2F1/memories?sourceAgent=claude%20code&resolved=false&status=archived");
}

TEST_F(Scopes, AnswersOfTheWrongShapeAreUnexpected) {
  struct Case {
    std::string route;
    std::string body;
    std::function<void()> call;
  };
  const std::string url = fake_.url();
  const std::vector<Case> cases = {
      {"/memories", R"({"memories": []})",
       [&] { fetch_scoped_memories_with_facets("team", nullptr, kKey, url); }},
      {"/memories", R"({"memories": {}, "facets": {}})",
       [&] { fetch_scoped_memories_with_facets("team", nullptr, kKey, url); }},
      {"/skills", R"("text")", [&] { fetch_scoped_skills("team", nullptr, kKey, url); }},
      {"/skills", R"({"skills": 5})", [&] { fetch_scoped_skills("team", nullptr, kKey, url); }},
      {"/rules", R"([])", [&] { fetch_scoped_rules("team", nullptr, kKey, url); }},
  };
  for (const Case& c : cases) {
    fake_.on("GET", "/api/agent/scopes/{scope}/{id}" + c.route, Reply::text(200, c.body));
    try {
      c.call();
      ADD_FAILURE() << c.body;
    } catch (const PlatformError& e) {
      EXPECT_STREQ(e.what(), "HTTP 200: unexpected answer") << c.body;
    }
  }
  fake_.on("POST", "/api/agent/scopes/{scope}/{id}/memories", Reply::text(200, R"({"memory": {"key": 5}})"));
  EXPECT_THROW(save_memory("team", nullptr, kKey, url, Json::object()), PlatformError);
}

TEST_F(Scopes, RefusedValuesAreValueErrorsOnlyForTheMemoryWrites) {
  struct Case {
    int status;
    bool rejected;
  };
  const std::vector<Case> cases = {{400, true}, {404, true}, {409, true}, {422, true},
                                   {401, false}, {403, false}, {500, false}, {302, false}};
  const std::string url = fake_.url();
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      const std::string method = round == 0 ? "POST" : "PATCH";
      const std::string route = round == 0 ? "/api/agent/scopes/{scope}/{id}/memories"
                                           : "/api/agent/scopes/{scope}/{id}/memories/{key}";
      fake_.on(method, route, Reply::json(c.status, Json{{"message", "nope"}}));
      try {
        if (round == 0) {
          save_memory("team", 3, kKey, url, Json{{"content", "c"}});
        } else {
          set_scoped_memory_archived("team", 3, "k", true, kKey, url);
        }
        ADD_FAILURE() << c.status;
      } catch (const PlatformRejected& e) {
        EXPECT_TRUE(c.rejected) << c.status;
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(std::string(e.what()), "HTTP " + std::to_string(c.status) + ": nope");
      } catch (const PlatformError& e) {
        EXPECT_FALSE(c.rejected) << c.status << " " << e.what();
      }
    }
  }
  fake_.on("POST", "/api/agent/scopes/{scope}/{id}/skills", Reply::json(409, Json{{"message", "taken"}}));
  EXPECT_THROW(write_scoped_skill("team", nullptr, kKey, url, Json::object()), PlatformError);
}

}  // namespace
