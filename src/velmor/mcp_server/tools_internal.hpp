#pragma once
// What the tools' files share: the call a handler gets, the handlers the table names, and the
// steps several of them take.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/mcp_server/protocol.hpp"
#include "velmor/services/impact/state_views.hpp"

namespace velmor::mcp_server::tools::detail {

using base::Json;
using protocol::ToolResult;

// One call of a tool, in a repository.
struct Call {
  const std::filesystem::path& root;
  const std::optional<std::string>& agent;    // the agent that started the server
  services::state_views::MapCacheMemo& maps;  // kept between calls: the map loads once
  const Json& arguments;
  const Json& meta;  // the request's `_meta`

  // The same call with other arguments, for a tool that answers with another's answer.
  Call with(const Json& other) const { return {root, agent, maps, other, meta}; }
};

using Handler = ToolResult (*)(const Call& call);

ToolResult get_context(const Call& call);
ToolResult get_memories(const Call& call);
ToolResult get_impact(const Call& call);
ToolResult get_rules(const Call& call);
ToolResult get_loop_status(const Call& call);
ToolResult get_history(const Call& call);

// A text argument, or nullopt when absent, of another kind or blank.
std::optional<std::string> text_argument(const Json& arguments, std::string_view key);

// The member `key` when it is a text, else nullptr.
const Json* text_member(const Json& arguments, std::string_view key);

// The lines as one text, control characters blanked.
std::string joined_lines(const std::vector<std::string>& lines);

}  // namespace velmor::mcp_server::tools::detail
