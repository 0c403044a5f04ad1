#pragma once
// The `session` command group: the in-flight changes of a repository (`list`), one agent
// session's local facts as the desktop front end polls them (`context`), an agent's native
// session ids of a workspace (`ids`), the caller's own session (`show`, the group's default)
// and the turn-end status line the front end reads (`status`).
//
// `context` and `ids` are fail-safe contracts: whatever goes wrong while gathering, they print
// one well-formed JSON object and exit 0. `show` turns each failure of its extra parts
// (process, shipped commits, staged impact) into an empty value, so the view always renders.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/agents/base.hpp"
#include "velmor/agents/session_resolution.hpp"
#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::session_verbs {

using base::Json;

inline constexpr std::array<std::string_view, 3> VALID_STATUSES = {"done", "needs-human",
                                                                   "needs-another-agent"};
inline constexpr std::size_t NOTE_MAX_LEN = 500;

// Declares the group, registered on the root group as "session".
cli::Command session();

// ---- the contracts, as the commands print them -------------------------------------------

// The version-2 object of `session context`; `cwd` empty or none means the working folder.
Json context_result(std::string_view agent_name, std::string_view session_id,
                    const std::optional<std::string>& cwd);
// The version-1 object of `session ids`.
Json ids_result(std::string_view agent_name, std::string_view cwd);

// ---- session show ------------------------------------------------------------------------

// The record of one session: no adapter gives reason "no-agent"; no facts the adapter's
// reason or "session-missing"; facts fill process, shipped and impact, each best effort.
display::json_shape::SessionShowData gather_session_pane(
    const agents::base::AgentAdapter* adapter, const std::filesystem::path& workspace,
    const agents::session_resolution::ResolvedSession& resolved);

// The commits a session attested: one row {sha, slug, summary, timestamp} per archived
// attestation that carries the line "agent_session_id: <id>", latest timestamp first.
// Never throws; any failure of the lookup as a whole gives an empty list.
Json shipped_commits(const std::filesystem::path& workspace, const std::optional<std::string>& session_id);

// ---- session status ----------------------------------------------------------------------

// Control characters (C0, DEL, C1) removed, then cut to NOTE_MAX_LEN code points.
std::optional<std::string> sanitize_note(const std::optional<std::string>& note);
// Trimmed, every character outside [A-Za-z0-9._-] as "-", outer "-" removed; empty is none.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw);
// The first 12 hexadecimal digits of SHA-256 over the resolved working folder.
std::string cwd_hash();
// Where a status goes, and for which session.
struct StatusFile {
  std::filesystem::path path;
  std::string taken;     // the session found, "<agent> session <id>"; empty when named or none
  bool unbound = false;  // no session found: the folder's file
};
// `~/.velmor/user/session-status/<agent>-<session>.jsonl`: VELMOR_AGENT and VELMOR_SESSION_ID
// when both are set, else the caller's session as every command finds it; the folder's unbound
// file `<agent>-unbound-<hash>.jsonl` when no session is found.
StatusFile status_file();

}  // namespace velmor::commands::session_verbs
