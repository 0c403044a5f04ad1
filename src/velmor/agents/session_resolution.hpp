#pragma once
// Which agent and which native session an invocation belongs to. Every command that asks
// "which session is this" asks here, so that a change bound by one command is found by the
// next.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/agents/base.hpp"

namespace velmor::agents::session_resolution {

// The session of one invocation and how it was found:
//   "harness"       VELMOR_LOOP_SESSION_ID, else VELMOR_SESSION_ID (set by the spawning harness)
//   "option"        the session id the command was given (after VELMOR_LOOP_SESSION_ID)
//   "agent-env"     one of the adapter's session_id_env_vars
//   "session-start" the session the agent last started in this workspace (its session-start
//                   hook told us; see remember_session_start)
//   "transcript"    the adapter's own lookup in the workspace's records (get_session_id)
//   "none"          nothing found
struct ResolvedSession {
  std::optional<std::string> session_id;
  std::string source = "none";
  friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
};

// The agent that runs a command and its session.
struct CallerSession {
  std::optional<std::string> agent;             // canonical agent name, when one is known
  const base::AgentAdapter* adapter = nullptr;  // that agent's adapter, when registered
  ResolvedSession session;
};

// The one rule: the agent is `agent` when not blank, else VELMOR_AGENT, else the agent whose
// shell runs this process (registry::detect_active_agent, environment only). The session id
// is the first of VELMOR_LOOP_SESSION_ID, `session_id`, VELMOR_SESSION_ID and, with an
// adapter, native_session(). `workspace` is the repository the command works in (nullopt: the
// one holding the working folder). Never throws.
CallerSession caller_session(const std::optional<std::string>& agent,
                             const std::optional<std::string>& session_id,
                             const std::optional<std::filesystem::path>& workspace = std::nullopt);

// `adapter` may be null: then only the harness variables are asked; else as native_session().
ResolvedSession resolve_session(const base::AgentAdapter* adapter,
                                const std::filesystem::path& workspace);

// The agent's own current session in `workspace`: its session variables, else the session it
// last started there (when that was at most SESSION_START_TTL_SECONDS ago), else its own
// lookup. Never throws.
ResolvedSession native_session(const base::AgentAdapter& adapter,
                               const std::filesystem::path& workspace);

// native_session() of the agent (canonical agent name) for the repository of the working
// directory (the working directory itself outside a repository); nullopt without an adapter.
std::optional<std::string> native_session_id(std::string_view agent);

// ---- session starts ---------------------------------------------------------------------
//
// An agent whose shell carries no session id (Gemini CLI) names its session only to its hooks.
// Its session-start hook keeps that id in `.velmor/.platform/sessions/session-starts.json`
// (the folder 0700, the file 0600, neither reached through a symbolic link), one entry per
// agent: {"<agent>": {"session_id": "...", "started_at": "<UTC>"}}. The last start wins.

// A remembered start counts this long (the life of a session binding).
inline constexpr std::int64_t SESSION_START_TTL_SECONDS = 21600;

// Remembers that `agent` started `session_id` in the repository, unless no adapter has that name,
// the repository is not set up for velmor (no `.velmor/.platform/`) or the id is not one a
// session id can be (empty, longer than 256 bytes, control characters). Throws what goes
// wrong (a link on the way, a file that cannot be written).
void remember_session_start(const std::filesystem::path& repo_root, std::string_view agent,
                            std::string_view session_id);

// The session `agent` last started in the repository while that start counts; nullopt when
// there is none or the file cannot be read. Never throws.
std::optional<std::string> remembered_session_start(const std::filesystem::path& repo_root,
                                                    std::string_view agent);

}  // namespace velmor::agents::session_resolution
