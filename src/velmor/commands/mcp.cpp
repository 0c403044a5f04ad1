#include "velmor/commands/mcp.hpp"

namespace velmor::commands::mcp {

void install_mcp_for_agents(const std::filesystem::path& /*repo_root*/, const std::vector<std::string>& /*agents*/) {
  throw McpUnavailable("this build of velmor has no MCP server to register");
}

}  // namespace velmor::commands::mcp
