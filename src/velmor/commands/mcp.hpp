#pragma once
// Registration of velmor's MCP server with coding agents. This build ships no MCP server, so
// registration always fails with the reason; set-up reports it as skipped.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::commands::mcp {

class McpUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws McpUnavailable: there is no server to register.
void install_mcp_for_agents(const std::filesystem::path& repo_root, const std::vector<std::string>& agents);

}  // namespace velmor::commands::mcp
