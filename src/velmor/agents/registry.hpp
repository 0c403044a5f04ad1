#pragma once
// The agent registry: owns one adapter per agent id. The application registers the
// adapters at start-up (register_adapter); everything else finds them here by id, or
// asks which agent the process runs under.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"

namespace velmor::agents::registry {

using base::AgentAdapter;

// The canonical agent id of a name as users, hook rows or VELMOR_AGENT spell it:
// trimmed, lower-cased, "_" and blanks as "-", and the known aliases mapped
// ("claude" -> "claude-code", "codex" -> "codex-cli", "gemini" -> "gemini-cli",
// "cursor-agent" -> "cursor", "open-code" -> "opencode", ...). Idempotent.
std::string normalize_agent_name(std::string_view name);

// Takes ownership; an adapter of the same name replaces the earlier one.
void register_adapter(std::unique_ptr<AgentAdapter> adapter);
// Drops every adapter (tests).
void clear_adapters();

// The adapter of a name (normalised first), or nullptr.
const AgentAdapter* get_adapter_by_name(std::string_view name);
// The adapter of a canonical agent id (a name normalize_agent_name() gave), or nullptr.
const AgentAdapter* get_adapter(std::string_view canonical);

// The hook rows velmor installs for an agent (name normalised first): its session-start row
// first, then its other rows, each without a command left out. nullopt without an adapter.
// The installer writes these and the doctor looks for them.
std::optional<std::vector<base::HookRow>> installed_hook_rows(std::string_view name);

// Every registered adapter, in detection order.
std::vector<const AgentAdapter*> all_adapters();
// Their names (the canonical agent ids), in the same order.
std::vector<std::string> adapter_names();

// The order in which detection asks the adapters: the agents whose environment marks
// are most specific first; adapters not listed follow in registration order.
inline constexpr std::string_view DETECTION_ORDER[] = {"claude-code", "cursor", "codex-cli",
                                                       "opencode", "gemini-cli"};

// The variables an agent sets in the processes it starts, with the value that counts
// ("" for any non-empty value). Besides these, an adapter's own session_id_env_vars
// holding a value mark its agent.
struct RunMark {
  std::string_view agent;
  std::string_view variable;
  std::string_view value;
};
inline constexpr RunMark RUN_MARKS[] = {
    {"claude-code", "CLAUDECODE", "1"},     {"claude-code", "CLAUDE_CODE_ENTRYPOINT", "cli"},
    {"claude-code", "CLAUDE_CODE", "1"},    {"cursor", "CURSOR_TRACE_ID", ""},
    {"codex-cli", "CODEX_CLI_SESSION", ""}, {"gemini-cli", "GEMINI_CLI", "1"},
    {"opencode", "OPENCODE", "1"},
};

// Whether this process's environment shows it runs under the adapter's agent.
bool runs_under(const AgentAdapter& adapter);

// The adapter of the agent this process runs under, or nullptr, judged from this process's
// environment only: the adapter named by VELMOR_AGENT when that names a registered one,
// else the first adapter, in detection order, that runs_under() marks. Files on disk only
// say which agents are installed (detect(), for set-up), never who runs this process: a
// command typed in a plain terminal belongs to no agent.
const AgentAdapter* detect_active_agent();
// The name of that adapter, or nullopt.
std::optional<std::string> detect_source_agent_name();

}  // namespace velmor::agents::registry
