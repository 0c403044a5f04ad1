#pragma once
// The `mcp` command group (`velmor mcp serve`: velmor's MCP server over standard input and
// output). Set-up registers the server in the coding agents' own project files
// (hooks/mcp_config).

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::mcp {

// Declares the group, registered on the root group as "mcp".
cli::Command mcp();

}  // namespace velmor::commands::mcp
