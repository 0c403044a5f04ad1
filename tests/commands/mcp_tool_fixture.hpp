#pragma once
// The MCP server's tools called in process, as `velmor mcp serve --agent claude-code` runs them
// in a sandbox's repository: its folder, HOME and environment, the arguments as given.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/commands/mcp_tools.hpp"

namespace velmor::testing {

inline mcp_server::protocol::ToolResult call_tool(const Sandbox& box, const std::string& name,
                                                  const base::Json& arguments) {
  EnvGuard environment;
  for (const auto& [variable, value] : box.run_options().env) environment.set(variable, value);
  const ScopedCwd folder(box.repo());
  const std::unique_ptr<mcp_server::protocol::ToolBox> tools =
      commands::mcp_tools::make_tool_box({.repo_root = box.repo(), .agent = "claude-code"});
  const auto& listed = tools->tools();
  const auto tool = std::find_if(listed.begin(), listed.end(),
                                 [&](const auto& candidate) { return candidate.name == name; });
  if (tool == listed.end()) {
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  return tools->call(*tool, arguments, base::Json::object());
}

}  // namespace velmor::testing
