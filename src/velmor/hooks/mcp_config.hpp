#pragma once
// velmor's MCP server in each coding agent's own project file, the form that agent reads:
//
//   Claude Code  .mcp.json              {"mcpServers": {"velmor": {"type": "stdio", ...}}}
//   Codex CLI    .codex/config.toml     [mcp_servers.velmor]
//   Gemini CLI   .gemini/settings.json  {"mcpServers": {"velmor": {...}}}
//   OpenCode     opencode.json          {"mcp": {"velmor": {"type": "local", ...}}}
//   Cursor       .cursor/mcp.json       {"mcpServers": {"velmor": {...}}}
//
// Merged as the hook rows are: the user's own servers and every other setting stay, velmor's
// entry is replaced where it stands. A file that cannot be read as its format (or through a
// symbolic link) is never rewritten: it is named in the result and left as it was.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::hooks::mcp_config {

// The name velmor's server is registered under, and so the middle of its tools' names
// ("mcp__velmor__get_context").
inline constexpr std::string_view SERVER_NAME = "velmor";

enum class Format { json, toml };

struct AgentFile {
  std::string_view agent;  // the registry's name of the agent
  std::string_view label;  // as messages name it
  std::string_view path;   // relative to the repository root
  Format format;
  std::string_view container;  // the member (JSON) or table (TOML) holding the servers
};

inline constexpr std::array<AgentFile, 5> AGENT_FILES = {{
    {"claude-code", "Claude Code", ".mcp.json", Format::json, "mcpServers"},
    {"codex-cli", "Codex CLI", ".codex/config.toml", Format::toml, "mcp_servers"},
    {"gemini-cli", "Gemini CLI", ".gemini/settings.json", Format::json, "mcpServers"},
    {"opencode", "OpenCode", "opencode.json", Format::json, "mcp"},
    {"cursor", "Cursor", ".cursor/mcp.json", Format::json, "mcpServers"},
}};

// The file of an agent named as set-up or the registry names it; nullptr for an agent that
// reads no project MCP file velmor writes.
const AgentFile* agent_file(std::string_view agent);

// The arguments the agent starts `velmor` with.
std::vector<std::string> server_args(const AgentFile& file);

// velmor's entry in a JSON file of that agent.
base::Json json_entry(const AgentFile& file);

// One agent's file as registration left it.
struct FileOutcome {
  std::string agent;  // as given
  std::string label;
  std::string path;  // relative to the repository root
  bool created = false;
  bool changed = false;
  std::size_t user_servers = 0;  // other servers in it, kept
};

struct Registration {
  std::vector<FileOutcome> files;     // velmor's server is in each
  std::vector<std::string> problems;  // one line per agent whose file was left as it was
  bool registered() const { return !files.empty(); }
};

// Registers the server for each agent of `agents` (set-up's ids; repeats and agents without a
// file are passed over). Failures other than an unreadable file (a folder that cannot be made
// or written) throw.
Registration register_server(const std::filesystem::path& repo_root,
                             const std::vector<std::string>& agents);

struct Removal {
  std::vector<std::string> changed;   // velmor's entry taken out, the rest kept
  std::vector<std::string> deleted;   // nothing of the user's was left
  std::vector<std::string> left;      // an entry named velmor that is not velmor's, or a file that
                                      // cannot be read: left as it was
  std::vector<std::string> problems;  // why, for each file left
};

// Takes velmor's entry (the server named velmor that runs velmor) out of every agent file.
Removal remove_server(const std::filesystem::path& repo_root);

// What an agent's file holds of velmor's server.
enum class EntryState { no_file, unreadable, absent, registered, other };

struct EntryCheck {
  EntryState state = EntryState::no_file;
  std::string detail;  // why it is unreadable, or what the entry runs instead
};

EntryCheck check_entry(const std::filesystem::path& repo_root, const AgentFile& file);

// ---- Claude Code's permission to call the tools ---------------------------------------------
// Claude Code starts the server, but runs its tools only when a permission rule allows them
// (or `--allowedTools` does): a rule naming the server allows every tool of it.

inline constexpr std::string_view CLAUDE_PERMISSION_RULE = "mcp__velmor";
// The project's shared settings, where set-up writes its hook rows too.
inline constexpr std::string_view CLAUDE_SETTINGS = ".claude/settings.json";

// Whether a permission rule names every tool of velmor's server ("mcp__velmor" or
// "mcp__velmor__*").
bool names_whole_server(std::string_view rule);

// Adds the rule to `permissions.allow` of the project's settings, every other setting kept;
// true when the file changed. A file that cannot be read as a JSON object, or is behind a
// symbolic link, is left as it was (std::runtime_error naming it and why).
bool allow_claude_tools(const std::filesystem::path& repo_root);

// The settings without the rule in `permissions.allow` (an allow list, then a `permissions`,
// left empty by it go too); false when they held none.
bool without_claude_permission(base::Json& settings);

}  // namespace velmor::hooks::mcp_config
