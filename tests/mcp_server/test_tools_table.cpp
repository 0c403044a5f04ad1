// A client lists the server's tools and calls each once: every tool the table names is answered
// as a tool result, never as a protocol error.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/harness.hpp"
#include "support/mcp_tool_fixture.hpp"
#include "velmor/base/json.hpp"
#include "velmor/mcp_server/protocol.hpp"
#include "velmor/mcp_server/tools.hpp"

namespace {

using velmor::base::Json;
namespace protocol = velmor::mcp_server::protocol;
namespace tools = velmor::mcp_server::tools;

// Arguments each tool's schema accepts; a tool missing here fails the listing check.
const std::map<std::string, Json>& table_call_arguments() {
  static const std::map<std::string, Json> arguments = {
      {tools::GET_CONTEXT, Json::object({{"files", Json::array({"README.md"})}})},
      {tools::GET_MEMORIES, Json::object()},
      {tools::GET_IMPACT, Json::object({{"staged", true}})},
      {tools::GET_RULES, Json::object({{"phase", "session_start"}})},
      {tools::GET_LOOP_STATUS, Json::object()},
      {tools::GET_HISTORY, Json::object({{"limit", 1}})},
  };
  return arguments;
}

Json table_answer(protocol::Session& session, const Json& request) {
  const std::optional<std::string> line = session.handle(request.dump());
  if (!line) return nullptr;
  return Json::parse(*line);
}

TEST(ToolTable, AClientListsEveryToolAndCallsEachOnce) {
  const velmor::testing::Sandbox box;
  box.write("README.md", "hello\n");
  const velmor::testing::ServerPlace place(box);
  const std::unique_ptr<protocol::ToolBox> box_tools =
      tools::make_tool_box({.repo_root = box.repo(), .agent = "claude-code"});
  protocol::Session session(*box_tools, tools::server_info());
  table_answer(session,
               Json::object({{"jsonrpc", "2.0"},
                             {"id", 0},
                             {"method", "initialize"},
                             {"params", Json::object({{"protocolVersion", "2025-11-25"},
                                                      {"capabilities", Json::object()}})}}));
  session.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  const Json listed = table_answer(
      session, Json::object({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  std::set<std::string> called;
  int id = 2;
  for (const Json& tool : listed["result"]["tools"]) {
    const std::string name = tool["name"].get<std::string>();
    const auto arguments = table_call_arguments().find(name);
    ASSERT_NE(arguments, table_call_arguments().end()) << "no arguments for " << name;
    const Json answer = table_answer(
        session,
        Json::object(
            {{"jsonrpc", "2.0"},
             {"id", id++},
             {"method", "tools/call"},
             {"params", Json::object({{"name", name}, {"arguments", arguments->second}})}}));
    EXPECT_FALSE(answer.contains("error")) << name << ": " << answer.dump();
    ASSERT_TRUE(answer.contains("result")) << name << ": " << answer.dump();
    const Json& text = answer["result"]["content"][0]["text"];
    EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty()) << name;
    called.insert(name);
  }
  EXPECT_EQ(called.size(), table_call_arguments().size());
}

// No argument lets a call ask for unbounded work: every list and free text of every tool has its
// cap in the schema the client reads, and a call past it is answered at once with the cap.
TEST(ToolTable, EveryListAndTextHasACapThatACallMeets) {
  const velmor::testing::Sandbox box;
  const std::unique_ptr<protocol::ToolBox> box_tools =
      tools::make_tool_box({.repo_root = box.repo(), .agent = "claude-code"});
  for (const protocol::Tool& tool : box_tools->tools()) {
    for (const auto& [name, property] : tool.input_schema["properties"].items()) {
      SCOPED_TRACE(tool.name + " " + name);
      if (property["type"] == "array") {
        EXPECT_TRUE(property.contains("maxItems"));
        EXPECT_TRUE(property["items"].contains("maxLength"));
      } else if (property["type"] == "string" && !property.contains("enum")) {
        EXPECT_TRUE(property.contains("maxLength"));
      }
    }
  }
  protocol::Session session(*box_tools, tools::server_info());
  Json names = Json::array();
  for (std::int64_t i = 0; i <= tools::MAX_FILES; ++i)
    names.push_back("src/f" + std::to_string(i) + ".py");
  const Json answer = table_answer(
      session,
      Json::object({{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", Json::object({{"name", tools::GET_CONTEXT},
                                             {"arguments", Json::object({{"files", names}})}})}}));
  EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["content"][0]["text"],
            "Invalid arguments for get_context: 'files' takes at most " +
                std::to_string(tools::MAX_FILES) + " entries (" +
                std::to_string(tools::MAX_FILES + 1) +
                " given): ask for the rest in further calls.");
}

}  // namespace
