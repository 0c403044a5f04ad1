#pragma once
// The `mcp` command group (`velmor mcp serve`: velmor's MCP server over standard input and
// output) and the registration of that server in the coding agents' own project files, which
// set-up runs and its removal undoes.

#include <filesystem>
#include <string>
#include <vector>

#include "velmor/cli/command_line.hpp"
#include "velmor/hooks/mcp_config.hpp"

namespace velmor::commands::mcp {

// Registers velmor's server for each agent (set-up's ids) in the file that agent reads its
// project's MCP servers from: the user's own servers stay, velmor's entry is replaced where it
// stands. An agent without such a file is passed over. A file that cannot be read as its format
// is left as it is and named in the result's problems; other failures (a folder that cannot be
// written) throw.
hooks::mcp_config::Registration install_mcp_for_agents(const std::filesystem::path& repo_root,
                                                       const std::vector<std::string>& agents);

// Takes velmor's entry out of every agent file that holds one, deleting a file left with nothing
// of the user's; says which files changed, which were deleted and which were left as they were.
hooks::mcp_config::Removal remove_mcp_for_agents(const std::filesystem::path& repo_root);

// Declares the group, registered on the root group as "mcp".
cli::Command mcp();

}  // namespace velmor::commands::mcp
