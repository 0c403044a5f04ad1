#pragma once
// The Model Context Protocol as a server speaks it over standard input and output: JSON-RPC 2.0,
// one message a line. It answers the handshake of the revisions that open with `initialize`
// (version negotiation, `notifications/initialized`), the revisions that carry their version and
// the client's capabilities in every request's `_meta` instead (`server/discover`), `ping`,
// `tools/list` and `tools/call`; what the tools do is the ToolBox's.
//
// Nothing here knows velmor: the tools come from the caller. The engine never throws for
// anything a client sends: every line gets the answer the protocol gives it (an error response,
// or nothing for a notification), and a tool that fails answers a result with `isError`.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::mcp_server::protocol {

using base::Json;

// The longest line read; a longer one is skipped unread and answered with an error.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{16} << 20;

// The revisions served, newest first. The newest carries its version in each request's `_meta`
// (no handshake); the others open with `initialize`.
inline constexpr std::array<std::string_view, 6> PROTOCOL_VERSIONS = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
inline constexpr std::string_view STATELESS_VERSION = "2026-07-28";
// What `initialize` answers a version it does not know with.
inline constexpr std::string_view LATEST_HANDSHAKE_VERSION = "2025-11-25";

// The `_meta` keys of a request that needs no handshake.
inline constexpr std::string_view META_PROTOCOL_VERSION = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view META_CLIENT_CAPABILITIES =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view META_SERVER_INFO = "io.modelcontextprotocol/serverInfo";

enum ErrorCode : int {
  PARSE_ERROR = -32700,
  INVALID_REQUEST = -32600,
  METHOD_NOT_FOUND = -32601,
  INVALID_PARAMS = -32602,
  INTERNAL_ERROR = -32603,
  UNSUPPORTED_PROTOCOL_VERSION = -32022,
};

// A tool as `tools/list` names it. The input schema is a JSON Schema object of the plain kind
// the engine checks arguments against itself: "type": "object", "properties" whose types are
// "string", "boolean", "integer" or "array" of "string" (optionally an "enum"; "maxLength" on
// a text, "maxItems" on a list), "required", and "additionalProperties": false.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json input_schema;
};

// What a tool gives: text for the model, the same data as a JSON object (null for none), and
// whether the call failed (the text then says why).
struct ToolResult {
  std::string text;
  Json structured = nullptr;
  bool is_error = false;

  static ToolResult failure(std::string reason);
};

class ToolBox {
 public:
  virtual ~ToolBox() = default;
  virtual const std::vector<Tool>& tools() const = 0;
  // Runs `tool` with arguments that passed its input schema. `meta` is the request's `_meta`
  // (an empty object when it has none). A thrown exception becomes an `isError` result
  // naming it.
  virtual ToolResult call(const Tool& tool, const Json& arguments, const Json& meta) = 0;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string title;
  std::string instructions;  // empty: none
};

// Why arguments do not fit a tool's input schema, in words; nullopt when they do.
std::optional<std::string> argument_problem(const Json& schema, const Json& arguments);

// One client's conversation: the negotiated revision of a handshake, if any.
class Session {
 public:
  Session(ToolBox& tools, ServerInfo info);

  // The answer to one line: a JSON text without a line break, or nullopt when the line is
  // answered with nothing (a notification, a client's response, a blank line).
  std::optional<std::string> handle(std::string_view line);

  // The answer to a line longer than MAX_MESSAGE_BYTES, which was not read.
  static std::string oversized_answer(std::size_t limit = MAX_MESSAGE_BYTES);

  // The revision `initialize` agreed on, if it ran.
  const std::optional<std::string>& negotiated() const { return version_; }

 private:
  std::optional<Json> answer(const Json& message);
  Json dispatch(const Json& id, const std::string& method, const Json& params);
  Json initialize(const Json& id, const Json& params);
  Json list_tools(const Json& id, bool stateless) const;
  Json call_tool(const Json& id, const Json& params, bool stateless);

  ToolBox& tools_;
  ServerInfo info_;
  std::optional<std::string> version_;
  bool initialized_ = false;
};

// Serves one client: reads lines from `in_fd`, writes each answer as one line to `out_fd`, until
// input ends. A closed `out_fd` (EPIPE) ends it too, quietly: SIGPIPE is ignored from here on. A
// line longer than `max_line` bytes is skipped without being held whole and answered with an
// error.
void serve(int in_fd, int out_fd, ToolBox& tools, const ServerInfo& info,
           std::size_t max_line = MAX_MESSAGE_BYTES);

}  // namespace velmor::mcp_server::protocol
