#pragma once
// Steps the hook commands (`rules context`, `loop status`, `loop gate`, `attention record`,
// `sync`, `check`) share: reading the payload's members, running git, one
// resolution of agent, session and slug per run, the answers in each agent's own format, and
// the guard that turns a hook's own failure into a silent status 0.
//
// An agent reads what a hook prints as its verdict, and Claude Code and Codex CLI read exit
// status 2 as "block". So a hook path prints only a finished answer, once, at its end, and
// every failure of ours ends with status 0, no output, and a debug log line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace spdlog {
class logger;
}

namespace velmor::commands::hook_common {

using base::Json;

// ---- payload ----------------------------------------------------------------------------------

// The member when it is non-empty text, else nullptr.
const std::string* text_member(const Json& object, std::string_view key);

using groundwork::payload_session_id;

// The shell command of a tool call: `tool_input.command` as text, or a list of texts joined
// by blanks (the argument-vector form); nullopt for anything else.
std::optional<std::string> shell_command(const Json& payload);

// The payload's `hook_event_name`, else `event`, else `fallback`.
std::string event_name(const std::optional<Json>& payload, std::string_view fallback);

// ---- git --------------------------------------------------------------------------------------

// `git <args>` in the repository through the git runner, ended after `limit` (none: no limit).
repo::GitResult run_git(const std::filesystem::path& repo_root, std::vector<std::string> args,
                        std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10));

// ---- the session of a hook run ----------------------------------------------------------------

// The agent a hook run answers, its name normalised once where it comes in.
class HookAgent {
 public:
  HookAgent() = default;
  // From a name as an option, VELMOR_AGENT or detection spells it; none or blank: unknown.
  static HookAgent named(const std::optional<std::string>& name);
  // The agent an identity found (its name already canonical).
  static HookAgent found(const services::loop_engine::FoundIdentity& found);

  // The canonical agent id; empty when unknown.
  const std::string& id() const { return id_; }
  bool known() const { return !id_.empty(); }
  // The registered adapter of the agent, or nullptr.
  const agents::base::AgentAdapter* adapter() const { return adapter_; }
  // The form of the agent's answers; an agent without an adapter reads the common form.
  agents::base::HookAnswerForm answer_form() const;

 private:
  std::string id_;
  const agents::base::AgentAdapter* adapter_ = nullptr;
};

struct HookSession {
  HookAgent agent;                        // --agent, VELMOR_AGENT or detection
  std::optional<std::string> session_id;  // from the payload
  std::optional<services::ledger_engine::Slug> slug;  // bound to exactly this session
};

// Resolves agent, session and bound slug once, as every command forms its identity: the
// payload's session stands for a command's --session, and without one the agent's own
// session is looked up.
HookSession resolve_hook_session(const std::filesystem::path& repo_root,
                                 const std::optional<Json>& payload,
                                 const std::optional<std::string>& agent_option);

// A hook run on a change: the payload, the repository and the session bound to the change.
struct BoundHookRun {
  std::optional<Json> payload;
  std::filesystem::path repo_root;
  HookSession session;  // its slug is set
  const services::ledger_engine::Slug& slug() const { return *session.slug; }
};

// Reads the payload and resolves the session in the current repository; nullopt outside a
// repository or when no change is bound to the session (the hook then has nothing to say).
std::optional<BoundHookRun> bound_hook_run(const std::optional<std::string>& agent_option);

// ---- answers ----------------------------------------------------------------------------------

// Context for the agent: Cursor's `{"additional_context": ...}`; for every other agent
// `{"hookSpecificOutput": {"hookEventName", "additionalContext"}}`. It never carries a
// permission decision, so the agent's own permission rules stay in charge.
std::string injection_answer(agents::base::HookAnswerForm form, std::string_view event,
                             std::string_view text);

// Holds back the end of a turn: Cursor's `{"followup_message": ...}`; Claude Code's and
// Codex CLI's `{"decision": "block", "reason": ...}`.
std::string block_answer(agents::base::HookAnswerForm form, std::string_view reason);

// A message for the user that decides nothing (`systemMessage`); nullopt for Cursor, whose
// stop answer has no such field.
std::optional<std::string> notice_answer(agents::base::HookAnswerForm form,
                                         std::string_view message);

// ---- status text ------------------------------------------------------------------------------

// One line on a change: its loop, credited milestones, waves, review round, what bypassed a
// control (a commit no check passed) and records.
std::string brief_status(const services::loop_engine::StatusSummary& summary);

// What the session-start context tells an agent whose session no change is bound to, in a
// repository set up for velmor (it has its local configuration); nullopt elsewhere, and when
// the payload named no session (a payload that cannot be read says nothing about a binding).
std::optional<std::string> start_hint(const std::filesystem::path& repo_root,
                                      const HookSession& session);

// ---- the guard --------------------------------------------------------------------------------

using groundwork::guarded;
using groundwork::HOOK_NETWORK_BOUND;

}  // namespace velmor::commands::hook_common
