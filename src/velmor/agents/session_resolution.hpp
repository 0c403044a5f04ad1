#pragma once
// Which native session an invocation belongs to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/agents/base.hpp"

namespace velmor::agents::session_resolution {

// The session of one invocation and how it was found:
//   "harness"    VELMOR_LOOP_SESSION_ID, else VELMOR_SESSION_ID (set by the spawning harness)
//   "agent-env"  one of the adapter's session_id_env_vars
//   "transcript" the adapter's own lookup in the workspace's transcripts (get_session_id)
//   "none"       nothing found
struct ResolvedSession {
  std::optional<std::string> session_id;
  std::string source = "none";
  friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
};

// `adapter` may be null: then only the harness variables are asked.
ResolvedSession resolve_session(const base::AgentAdapter* adapter,
                                const std::filesystem::path& workspace);

// The agent's own current session id (canonical agent name), or nullopt: its session
// environment variables, else its lookup for the repository of the working directory
// (the working directory itself outside a repository). Never throws.
std::optional<std::string> native_session_id(std::string_view agent);

}  // namespace velmor::agents::session_resolution
