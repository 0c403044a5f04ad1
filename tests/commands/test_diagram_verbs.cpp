// `diagram show` end to end: the JSON line the desktop front end reads, byte for byte.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"

namespace {

using velmor::base::Json;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TestCertificates;
using velmor::testing::platform_env;

constexpr const char* kDiagramKey = "sk-diagram";

constexpr const char* kDiagram = R"(metadata:
  geometry_available: true
elements:
  api-server:
    name: API
    type: service
    position: {x: 10, y: 20.5, z: 1}
    dimensions: {width: 100, height: 50}
    parent: backend
    is_boundary: 1
  db:
    name: 5
    position: {x: 1}
    dimensions: {width: 3, height: 4}
  junk: just text
connections:
  - {source: api-server, target: db, type: reads, protocol: sql}
  - {source: db, target: api-server}
  - nope
data_flow_element_index:
  api: api-server
)";

constexpr const char* kDiagramState = R"(data_flows:
  checkout:
    steps:
      - {element: api, description: calls}
      - {element: unknown}
      - {description: no element}
      - junk
  broken: text
  empty: {steps: null}
)";

const std::string kElements =
    R"("elements":[{"slug":"api-server","name":"API","type":"service","position":{"x":10.0,"y":20.5},)"
    R"("dimensions":{"width":100.0,"height":50.0},"parent":"backend","is_boundary":true},)"
    R"({"slug":"db","name":null,"type":null,"position":null,"dimensions":{"width":3.0,"height":4.0},)"
    R"("parent":null,"is_boundary":false}],)"
    R"("connections":[{"source":"api-server","target":"db","type":"reads","protocol":"sql"},)"
    R"({"source":"db","target":"api-server","type":"","protocol":null}],)";

class DiagramShow : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
    args.insert(args.begin(), {"diagram", "show"});
    return box_.run(args, "", env);
  }
  void cache(const std::string& name, const std::string& content) const {
    box_.write(".velmor/.platform/" + name, content);
  }

  Sandbox box_;
};

TEST_F(DiagramShow, EachModeFromTheCache) {
  cache("velmordiagram.yaml", kDiagram);
  cache("velmorstate.yaml", kDiagramState);
  RunResult r = run({"architecture", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({"v":1,"data":{"available":true,"mode":"architecture","geometry_available":true,)" + kElements +
                       R"("flows":[],"reason":null}})" + "\n");

  r = run({"data-flow", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"v":1,"data":{"available":true,"mode":"data-flow","geometry_available":true,)" + kElements +
                       R"("flows":[{"name":"checkout","steps":[)"
                       R"({"element":"api-server","raw_element":"api","description":"calls"},)"
                       R"({"element":null,"raw_element":"unknown","description":null},)"
                       R"({"element":null,"raw_element":null,"description":"no element"}]},)"
                       R"({"name":"empty","steps":[]}],"reason":null}})" + "\n");
}

TEST_F(DiagramShow, WithoutGeometryOrAnalysis) {
  RunResult r = run({"data-flow", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"v":1,"data":{"available":false,"mode":"data-flow","geometry_available":false,)"
                   R"("elements":[],"connections":[],"flows":[],"reason":"no_analysis"}})"
                   "\n");

  // An empty mapping is a cached diagram; members of the wrong kind read as missing.
  for (const char* diagram : {"{}\n", "metadata: 1\nelements: [a]\nconnections: {a: 1}\n"}) {
    SCOPED_TRACE(diagram);
    cache("velmordiagram.yaml", diagram);
    r = run({"architecture", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"v":1,"data":{"available":true,"mode":"architecture","geometry_available":false,)"
                     R"("elements":[],"connections":[],"flows":[],"reason":"geometry_unavailable"}})"
                     "\n");
  }
}

TEST_F(DiagramShow, UsageErrorsComeBeforeAnyCacheRead) {
  RunResult r = run({"architecture"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: velmor diagram show currently requires --json."), std::string::npos) << r.err;
  r = run({"Architecture", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// A missing diagram, and a missing state in the data-flow view, are fetched once each.
TEST_F(DiagramShow, MissingCachesAreFetchedOnce) {
  TestCertificates certs;
  FakePlatform fake(certs.server());
  fake.require_api_key(kDiagramKey);
  fake.on("GET", "/api/agent/projects/{project_id}/cache/velmordiagram",
          Reply::json(200, Json{{"content", "elements:\n  web: {name: Web}\n"}}));
  fake.on("GET", "/api/agent/projects/{project_id}/cache/velmorstate", Reply::json(404, Json::object()));
  box_.write(".velmor/.platform/config.yaml", "project_id: p-9\n");
  const RunResult r = run({"data-flow", "--json"}, platform_env(fake, certs, kDiagramKey));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"v":1,"data":{"available":true,"mode":"data-flow","geometry_available":false,)"
                   R"("elements":[{"slug":"web","name":"Web","type":null,"position":null,"dimensions":null,)"
                   R"("parent":null,"is_boundary":false}],"connections":[],"flows":[],)"
                   R"("reason":"geometry_unavailable"}})"
                   "\n");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/agent/projects/p-9/cache/velmordiagram");
  EXPECT_EQ(requests[1].path, "/api/agent/projects/p-9/cache/velmorstate");
}

}  // namespace
