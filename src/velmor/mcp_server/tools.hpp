#pragma once
// The tools velmor's MCP server offers an agent: read-only views of what the commands already
// show, each answered as text a model reads well and as the same data in a JSON object (some
// agents give their model only the object: it carries everything the text says). One table
// names each tool with its schema and its handler, which calls the services the commands call.
//
//   get_context      the elements, facts, map entries and rules of files (`state context`,
//                    `state lookup`), their impact, the facts a task's words touch, and the
//                    repository's rule documents (`local_rules_path`)
//   get_memories     the memories as `memory show` merges them, or one by its key
//   get_impact       the impact of files, or of the staged or uncommitted change (`state impact`)
//   get_rules        the rules at a phase, or enforced on a shell command, with the rule
//                    documents where the hooks give them (`rules context`)
//   get_loop_status  the caller's change: loop, credited milestones, what is unmet (`loop status`)
//   get_history      the last commits of the branch with their records, tokens and cost (`log`)

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmor/mcp_server/protocol.hpp"

namespace velmor::mcp_server::tools {

// The tool names, as agents list them after the server's name ("mcp__velmor__get_context").
inline constexpr const char* GET_CONTEXT = "get_context";
inline constexpr const char* GET_MEMORIES = "get_memories";
inline constexpr const char* GET_IMPACT = "get_impact";
inline constexpr const char* GET_RULES = "get_rules";
inline constexpr const char* GET_LOOP_STATUS = "get_loop_status";
inline constexpr const char* GET_HISTORY = "get_history";

// How many entries get_history gives without a `limit`, and at most.
inline constexpr std::int64_t HISTORY_DEFAULT_LIMIT = 10;
inline constexpr std::int64_t HISTORY_LIMIT_CAP = 50;

// What one call may ask for, so that no call holds the server for long: files a call names,
// the characters of one file's path, and of any other text argument.
inline constexpr std::int64_t MAX_FILES = 1000;
inline constexpr std::int64_t MAX_PATH_CHARS = 4096;
inline constexpr std::int64_t MAX_TEXT_CHARS = 65536;

struct Options {
  // The repository the tools answer for; nullopt when the server runs outside one (every tool
  // then says so).
  std::optional<std::filesystem::path> repo_root;
  std::optional<std::string> agent;  // the agent that started the server (--agent)
};

// The tool box the server runs with.
std::unique_ptr<protocol::ToolBox> make_tool_box(Options options);

// What the server tells a client about itself at the handshake.
protocol::ServerInfo server_info();

}  // namespace velmor::mcp_server::tools
