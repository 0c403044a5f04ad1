#include "velmor/mcp_server/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::mcp_server::protocol {
namespace {

// Two tools: one echoes its arguments, the other fails.
class EchoBox : public ToolBox {
 public:
  EchoBox() {
    Json schema = Json::parse(R"({"type": "object", "properties": {
        "files": {"type": "array", "items": {"type": "string", "maxLength": 3}, "maxItems": 2},
        "staged": {"type": "boolean"},
        "phase": {"type": "string", "enum": ["pre_commit", "pre_push"]},
        "task": {"type": "string", "maxLength": 4}},
        "required": [], "additionalProperties": false})");
    tools_.push_back({"echo", "Echo", "Echoes its arguments.", schema});
    tools_.push_back({"broken", "", "Always fails.", Json::parse(R"({"type": "object"})")});
  }
  const std::vector<Tool>& tools() const override { return tools_; }
  ToolResult call(const Tool& tool, const Json& arguments, const Json& meta) override {
    if (tool.name == "broken") throw std::runtime_error("the cache is gone");
    ToolResult result;
    result.text = "echo " + arguments.dump();
    result.structured = Json::object({{"arguments", arguments}, {"meta", meta}});
    return result;
  }

 private:
  std::vector<Tool> tools_;
};

std::string handshake(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

struct Exchange {
  std::string name;
  std::vector<std::string> before;  // sent first, answers not checked
  std::string request;
  std::string expected;  // "" for no answer at all
};

class ProtocolTable : public ::testing::TestWithParam<Exchange> {};

TEST_P(ProtocolTable, AnswersAsTheProtocolSays) {
  EchoBox box;
  Session session(box, {"velmor", "0.1.0", "velmor", ""});
  for (const std::string& line : GetParam().before) session.handle(line);
  const std::optional<std::string> answer = session.handle(GetParam().request);
  if (GetParam().expected.empty()) {
    EXPECT_FALSE(answer.has_value()) << *answer;
  } else {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Json::parse(*answer), Json::parse(GetParam().expected)) << *answer;
    EXPECT_EQ(answer->find('\n'), std::string::npos);
  }
}

const std::string kInit = handshake("2025-06-18");

INSTANTIATE_TEST_SUITE_P(
    Messages, ProtocolTable,
    ::testing::Values(Exchange{"initialize_known_version",
                               {},
                               handshake("2025-06-18"),
                               R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velmor","version":"0.1.0","title":"velmor"}}})"},
                      Exchange{
                          "initialize_oldest_version_has_no_title",
                          {},
                          handshake("2024-11-05"),
                          R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velmor","version":"0.1.0"}}})"},
                      Exchange{
                          "initialize_unknown_version_gets_latest_handshake",
                          {},
                          handshake("2099-01-01"),
                          R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velmor","version":"0.1.0","title":"velmor"}}})"},
                      Exchange{
                          "initialize_without_version",
                          {},
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: initialize needs protocolVersion as a text"}})"},
                      Exchange{"initialized_is_not_answered",
                               {kInit},
                               R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                               ""},
                      Exchange{"ping",
                               {},
                               R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
                               R"({"jsonrpc":"2.0","id":"p","result":{}})"},
                      Exchange{"list_before_initialized_is_served",
                               {kInit},
                               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                               R"({"jsonrpc":"2.0","id":2,"result":{"tools":[
                   {"name":"echo","title":"Echo","description":"Echoes its arguments.","inputSchema":{"type":"object","properties":{"files":{"type":"array","items":{"type":"string","maxLength":3},"maxItems":2},"staged":{"type":"boolean"},"phase":{"type":"string","enum":["pre_commit","pre_push"]},"task":{"type":"string","maxLength":4}},"required":[],"additionalProperties":false},"annotations":{"title":"Echo","readOnlyHint":true,"openWorldHint":false}},
                   {"name":"broken","description":"Always fails.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"openWorldHint":false}}]}})"},
                      Exchange{
                          "call_with_structured_content",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"staged":true,"files":null}}})",
                          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echo {\"staged\":true}"}],"structuredContent":{"arguments":{"staged":true},"meta":{}},"isError":false}})"},
                      Exchange{
                          "call_before_structured_content_existed",
                          {handshake("2025-03-26")},
                          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})",
                          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echo {}"}],"isError":false}})"},
                      Exchange{
                          "failing_tool_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"broken","arguments":{}}})",
                          R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"broken failed: the cache is gone"}],"isError":true}})"},
                      Exchange{
                          "argument_of_wrong_type_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"files":"a.py"}}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Invalid arguments for echo: 'files' must be a list of texts."}],"isError":true}})"},
                      Exchange{
                          "unknown_argument_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"file":"a.py"}}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Invalid arguments for echo: unknown argument 'file' (this tool takes: files, staged, phase, task)."}],"isError":true}})"},
                      Exchange{
                          "list_over_its_cap_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"files":["a","b","c"]}}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Invalid arguments for echo: 'files' takes at most 2 entries (3 given): ask for the rest in further calls."}],"isError":true}})"},
                      Exchange{
                          "entry_over_its_cap_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"files":["a","long"]}}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Invalid arguments for echo: 'files'[1] takes at most 3 characters (4 given)."}],"isError":true}})"},
                      Exchange{
                          "text_counted_in_characters_not_bytes", {kInit}, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"task":"étés","files":["ééé"]}}})", R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"echo {\"task\":\"étés\",\"files\":[\"ééé\"]}"}],"structuredContent":{"arguments":{"task":"étés","files":["ééé"]},"meta":{}},"isError":false}})"},
                      Exchange{
                          "text_over_its_cap_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"task":"abcde"}}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Invalid arguments for echo: 'task' takes at most 4 characters (5 given)."}],"isError":true}})"},
                      Exchange{
                          "value_outside_enum_is_a_result",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"phase":"stop"}}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Invalid arguments for echo: 'phase' must be one of: pre_commit, pre_push."}],"isError":true}})"},
                      Exchange{
                          "unknown_tool",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})",
                          R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
                      Exchange{
                          "arguments_not_an_object",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
                          R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"},
                      Exchange{
                          "unknown_method",
                          {kInit},
                          R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
                          R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
                      Exchange{
                          "unknown_notification_is_not_answered",
                          {},
                          R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})",
                          ""},
                      Exchange{"clients_response_is_not_answered",
                               {},
                               R"({"jsonrpc":"2.0","id":9,"result":{}})",
                               ""},
                      Exchange{
                          "not_json",
                          {},
                          "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\"",
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the line is not JSON"}})"},
                      Exchange{
                          "not_an_object",
                          {},
                          "42",
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"}})"},
                      Exchange{
                          "object_as_id",
                          {},
                          R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a text or a number"}})"},
                      Exchange{
                          "null_id",
                          {},
                          R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a text or a number"}})"},
                      Exchange{
                          "wrong_jsonrpc",
                          {},
                          R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
                      Exchange{
                          "method_not_text",
                          {},
                          R"({"jsonrpc":"2.0","id":1,"method":7})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the method must be a text"}})"},
                      Exchange{
                          "params_as_list",
                          {},
                          R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
                      Exchange{
                          "batch_refused_after_2025_06_18",
                          {kInit},
                          R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not part of protocol version 2025-06-18"}})"},
                      Exchange{
                          "batch_served_in_2025_03_26",
                          {handshake("2025-03-26")},
                          R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"initialize","params":{}},7])",
                          R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request: initialize cannot be batched"}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"}}])"},
                      Exchange{
                          "empty_batch",
                          {},
                          "[]",
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: an empty batch"}})"},
                      Exchange{"blank_line", {}, "   ", ""},
                      Exchange{
                          "stateless_discover",
                          {},
                          std::string(
                              R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{)") +
                              kModernMeta + "}}",
                          R"({"jsonrpc":"2.0","id":"d","result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"serverInfo":{"name":"velmor","version":"0.1.0"},"ttlMs":3600000,"cacheScope":"public","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"velmor","version":"0.1.0"}}}})"},
                      Exchange{
                          "stateless_list_can_be_kept",
                          {},
                          std::string(
                              R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{)") +
                              kModernMeta + "}}",
                          R"({"jsonrpc":"2.0","id":"l","result":{"resultType":"complete","tools":[
                   {"name":"echo","title":"Echo","description":"Echoes its arguments.","inputSchema":{"type":"object","properties":{"files":{"type":"array","items":{"type":"string","maxLength":3},"maxItems":2},"staged":{"type":"boolean"},"phase":{"type":"string","enum":["pre_commit","pre_push"]},"task":{"type":"string","maxLength":4}},"required":[],"additionalProperties":false},"annotations":{"title":"Echo","readOnlyHint":true,"openWorldHint":false}},
                   {"name":"broken","description":"Always fails.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"openWorldHint":false}}],
                   "ttlMs":3600000,"cacheScope":"public","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"velmor","version":"0.1.0"}}}})"},
                      Exchange{"stateless_call_without_handshake",
                               {},
                               std::string(
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{},)") +
                                   kModernMeta + "}}",
                               R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","content":[{"type":"text","text":"echo {}"}],"structuredContent":{"arguments":{},"meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}},"isError":false,"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"velmor","version":"0.1.0"}}}})"},
                      Exchange{
                          "stateless_unsupported_version",
                          {},
                          R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05","2024-10-07"],"requested":"1900-01-01"}}})"},
                      Exchange{
                          "stateless_without_capabilities",
                          {},
                          R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: _meta lacks io.modelcontextprotocol/clientCapabilities"}})"},
                      Exchange{
                          "discover_without_meta",
                          {},
                          R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
                          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: server/discover needs io.modelcontextprotocol/protocolVersion in _meta"}})"}),
    [](const auto& param_info) { return param_info.param.name; });

// The served loop: a line over the limit is answered without being kept, and what follows is
// still served; the end of input ends it.
TEST(Serve, SkipsAnOversizedLineAndGoesOn) {
  int to_server[2];
  int from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  std::thread writer([&] {
    const std::string big = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"pad\":\"" +
                            std::string(5000, 'x') + "\"}\n";
    const std::string after = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";  // no line end
    for (const std::string& text : {big, after}) {
      ASSERT_EQ(::write(to_server[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ::close(to_server[1]);
  });
  EchoBox box;
  serve(to_server[0], from_server[1], box, {"velmor", "0.1.0", "", ""}, 1024);
  writer.join();
  ::close(from_server[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(from_server[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, got);
  ::close(to_server[0]);
  ::close(from_server[0]);
  EXPECT_EQ(out, Session::oversized_answer(1024) + "\n" +
                     R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
}

TEST(Serve, EndsQuietlyWhenTheClientStopsReading) {
  int to_server[2];
  int from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  ::close(from_server[0]);
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(to_server[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EchoBox box;
  serve(to_server[0], from_server[1], box, {"velmor", "0.1.0", "", ""});  // returns on EPIPE
  ::close(to_server[0]);
  ::close(to_server[1]);
  ::close(from_server[1]);
}

}  // namespace
}  // namespace velmor::mcp_server::protocol
