// libFuzzer target for the MCP server's handling of one line from a client.
//
// The input is a sequence of lines (split at line breaks), handed to one session in turn, as a
// client's conversation is. Besides crashes and sanitizer reports it checks that every answer is
// one JSON value on one line: an object with "jsonrpc" "2.0" and either a result or an error,
// or (for a batch) a list of such objects.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/mcp_server/protocol.hpp"

namespace {

namespace protocol = velmor::mcp_server::protocol;
using velmor::base::Json;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property broken: %s\nanswer: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

class Box : public protocol::ToolBox {
 public:
  Box() {
    tools_.push_back({"echo", "Echo", "Echoes.",
                      Json::parse(R"({"type":"object","properties":{"files":{"type":"array",
                          "items":{"type":"string"}},"phase":{"type":"string","enum":["a","b"]},
                          "staged":{"type":"boolean"}},"additionalProperties":false})")});
    tools_.push_back({"throws", "", "Fails.", Json::parse(R"({"type":"object"})")});
  }
  const std::vector<protocol::Tool>& tools() const override { return tools_; }
  protocol::ToolResult call(const protocol::Tool& tool, const Json& arguments,
                            const Json&) override {
    if (tool.name == "throws") throw std::runtime_error("no");
    protocol::ToolResult result;
    result.text = velmor::base::dump_json(arguments);
    result.structured = arguments;
    return result;
  }

 private:
  std::vector<protocol::Tool> tools_;
};

bool is_response(const Json& value) {
  return value.is_object() && value.contains("jsonrpc") && value["jsonrpc"] == "2.0" &&
         value.contains("id") && (value.contains("result") != value.contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Box box;
  protocol::Session session(box, {"velmor", "0", "velmor", ""});
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::optional<std::string> answer = session.handle(input.substr(start, end - start));
    start = end + 1;
    if (!answer) continue;
    if (answer->find('\n') != std::string::npos) fail("an answer of two lines", *answer);
    const std::optional<Json> value = velmor::base::parse_json(*answer);
    if (!value) fail("an answer that is not JSON", *answer);
    if (value->is_array()) {
      if (value->empty()) fail("an empty batch answer", *answer);
      for (const Json& one : *value) {
        if (!is_response(one)) fail("a batch answer that is not a response", *answer);
      }
    } else if (!is_response(*value)) {
      fail("an answer that is not a response", *answer);
    }
  }
  return 0;
}
