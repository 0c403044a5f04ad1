#pragma once
// The agent adapter base: one object per supported coding agent, owned by the registry
// and reached by agent id. An adapter overrides the operations its agent supports; the
// base gives every other one a neutral default (an empty list, none or false).
//
// Adapters never throw into their callers except where their own contract says so; the
// base's defaults never throw.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/session_facts.hpp"
#include "velmor/agents/tool_tally.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"

namespace spdlog {
class logger;
}

namespace velmor::agents::base {

using Json = velmor::base::Json;
using session_facts::ContextMakeup;
using session_facts::MessageUsage;
using session_facts::SessionFacts;
using session_facts::SessionUsage;
using session_facts::TokenTotals;
using session_facts::UsageCounts;
using tool_tally::Counter;
using tool_tally::VelmorToolUsage;

// Any value found in a session log or a database row as a whole number: integers as
// they are, floats cut toward zero, texts holding a decimal integer read as one; 0 for
// null, booleans, other texts, lists, mappings, NaN, infinities and anything beyond
// 64 bits. Never throws.
std::int64_t safe_int(const Json& value);

// True when `text` is 8-4-4-4-12 hexadecimal digits (either case) joined by "-", and
// nothing else (not even a trailing line break): the form of the agents' session ids.
bool is_session_uuid(std::string_view text);

// True when an agent's recorded working directory is the repository root `root` or a
// folder inside it: the text itself, or `root` + "/" followed by parts (split at "/") that
// are neither empty nor "." nor "..". Plain text comparison, nothing resolved.
bool directory_in_repository(std::string_view recorded, std::string_view root);

// A question an adapter cannot answer at all (it cannot tell "no store" from "no home folder"):
// no policy of the base absorbs it into "none".
class UnanswerableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One hook row for the installer. Keys print in the order type, event, matcher, if,
// command, phase; an absent matcher or condition prints no key at all.
struct HookRow {
  std::string type;
  std::string event;
  std::optional<std::string> matcher;
  std::optional<std::string> if_;  // the agent's extra condition (JSON key "if")
  std::string command;
  std::string phase;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const HookRow&, const HookRow&) = default;
};

// Something the human is needed for: kind "permission" or "question".
struct AttentionItem {
  std::string kind;
  std::string text;
  [[nodiscard]] Json to_json() const;
  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

// The uploaded per-session record. Only counts and names, never message text, command
// text or file paths. Fields not set stay none.
struct AgentTelemetry {
  std::optional<TokenTotals> tokens;
  std::optional<std::int64_t> api_call_count;
  std::optional<std::string> completeness;  // "complete" or "partial"
  std::optional<TokenTotals> subagent_tokens;
  std::optional<Counter> tool_breakdown;
  std::optional<VelmorToolUsage> velmor_tool_usage;
  std::optional<Counter> skill_calls;
  std::optional<Counter> memory_reads;
  std::optional<ContextMakeup> context_makeup;
  std::optional<std::vector<std::string>> skills_used;
  std::optional<std::string> session_id_match;  // "explicit" or "heuristic"

  // Every field under its own name, in declaration order, none as null.
  [[nodiscard]] Json to_json() const;
};

// What the session commands get back: the facts, or why there are none
// ("store-missing", "session-missing", "parse-error", or none).
struct SessionFactsResult {
  std::optional<SessionFacts> facts;
  std::optional<std::string> reason;
};

// A capability of `session context`: name and whether the adapter supplies it.
struct Capability {
  std::string_view name;
  bool value = false;
};
using Capabilities = std::span<const Capability>;

// The capability map as a JSON object, in the given order.
Json capabilities_to_json(Capabilities caps);
// True when every value is true (also for an empty map).
bool all_capabilities(Capabilities caps);

// The skill files of the layer above, handed to the adapters that place skills by the app's
// adapter table, so that the adapters need not know who writes them.
struct SkillFiles {
  // Writes `skills` under <repo_root>/<agent_folder>/skills/; `prune` removes velmor's own
  // skill folders no longer listed. Throws what goes wrong.
  void (*write)(const std::filesystem::path& repo_root, std::string_view agent_folder,
                const std::vector<Json>& skills, bool prune) = nullptr;
  // Whether the npx skills installer placed skills in the repository.
  bool (*npx_installed)(const std::filesystem::path& repo_root) = nullptr;
};

// How an agent reads what a hook prints: the `hookSpecificOutput` / `decision` / `systemMessage`
// fields (Claude Code's, read by the other agents too), or Cursor's own `additional_context` and
// `followup_message`, with nothing for a bare notice.
enum class HookAnswerForm { hook_specific_output, cursor };

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  AgentAdapter(const AgentAdapter&) = delete;
  AgentAdapter& operator=(const AgentAdapter&) = delete;

  // ---- identity (the class attributes) ----
  // The agent id: the registry's key and the `--agent` value of the hook rows.
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual std::string_view provider() const = 0;
  // Environment variables that may hold the agent's own session id; none by default.
  [[nodiscard]] virtual std::span<const std::string_view> session_id_env_vars() const {
    return {};
  }
  // The form of the answers the agent reads from its hook rows.
  [[nodiscard]] virtual HookAnswerForm hook_answer_form() const {
    return HookAnswerForm::hook_specific_output;
  }
  // "tokens", "trace", "writes", "steps", "makeup", in this order.
  [[nodiscard]] virtual Capabilities session_context_capabilities() const {
    return default_capabilities();
  }
  // The base's own map, printed when no adapter exists for an agent: all five false.
  [[nodiscard]] static Capabilities default_capabilities();

  // ---- operations with their defaults ----
  [[nodiscard]] virtual bool detect() const { return false; }
  [[nodiscard]] virtual std::vector<HookRow> get_hook_configs() const { return {}; }
  [[nodiscard]] virtual std::optional<HookRow> get_session_start_config() const {
    return std::nullopt;
  }
  [[nodiscard]] virtual std::optional<AttentionItem> map_attention_event(
      const Json& /*payload*/) const {
    return std::nullopt;
  }
  [[nodiscard]] virtual bool npx_covers_skills(const std::filesystem::path& /*repo_root*/) const {
    return false;
  }
  virtual void write_skills(const std::filesystem::path& /*repo_root*/,
                            const std::vector<Json>& /*skills*/) const {}
  [[nodiscard]] virtual std::optional<std::string> get_session_id(
      const std::filesystem::path& /*repo_root*/) const {
    return std::nullopt;
  }
  // The agent's own sessions of a workspace (NativeSessionRow objects with "id",
  // "title", "updated_at"), newest first. Empty by default.
  [[nodiscard]] virtual std::vector<Json> list_sessions(
      const std::filesystem::path& /*repo_root*/) const {
    return {};
  }
  [[nodiscard]] virtual std::vector<std::string> list_session_ids(
      const std::filesystem::path& /*repo_root*/) const {
    return {};
  }
  // The telemetry of a session (or of the newest one); none when the adapter has none or
  // its extraction fails, which is logged at debug level and never reaches the caller.
  [[nodiscard]] std::optional<AgentTelemetry> get_telemetry_for_session(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id = std::nullopt) const;
  // The facts of a session (or of the newest one); none when the adapter has none. When the
  // adapter names a failure log, a failed extraction is logged there at debug level and gives
  // none; otherwise its errors reach the caller. An UnanswerableError always does.
  [[nodiscard]] std::optional<SessionFacts> get_session_facts(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id = std::nullopt) const;
  [[nodiscard]] virtual std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& /*repo_root*/,
      const std::optional<std::string>& /*session_id*/) const {
    return std::nullopt;
  }

  // The API calls of a session (or of the newest one), each counted once, with the time, model
  // and tokens of each; none when the adapter reads no tokens or the session's log is not there
  // or cannot be read at all. Never throws: a failed extraction is logged at debug level.
  [[nodiscard]] std::optional<SessionUsage> get_session_usage(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id = std::nullopt) const;

  // The facts of a session, and when there are none, the adapter's reason. Errors of the
  // two operations pass through to the caller (the session commands guard them).
  [[nodiscard]] SessionFactsResult get_session_facts_result(
      const std::filesystem::path& workspace, const std::optional<std::string>& session_id) const;

 protected:
  AgentAdapter() = default;
  explicit AgentAdapter(SkillFiles skill_files) : skill_files_(skill_files) {}

  // The skill files handed in; std::logic_error when there are none.
  void write_skill_files(const std::filesystem::path& repo_root, std::string_view agent_folder,
                         const std::vector<Json>& skills, bool prune = true) const;
  // False when no check was handed in.
  [[nodiscard]] bool npx_installed_skills(const std::filesystem::path& repo_root) const;

  // Where a failed extraction is logged (debug level) and the words that open the line,
  // "<subject> telemetry extraction failed" or "<subject> session facts extraction failed".
  struct FailureLog {
    const velmor::base::Logger& logger;
    std::string_view subject;
  };

  // What get_telemetry_for_session() returns; errors may escape, the caller absorbs them.
  [[nodiscard]] virtual std::optional<AgentTelemetry> extract_telemetry(
      const std::filesystem::path& /*repo_root*/,
      const std::optional<std::string>& /*session_id*/) const {
    return std::nullopt;
  }
  // Default: the adapters' shared logger and the agent id.
  [[nodiscard]] virtual FailureLog telemetry_failure_log() const;

  // What get_session_usage() returns; errors may escape, the caller absorbs them. Default: the
  // usage the session's facts carry.
  [[nodiscard]] virtual std::optional<SessionUsage> extract_session_usage(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const;

  // What get_session_facts() returns; errors may escape (see get_session_facts).
  [[nodiscard]] virtual std::optional<SessionFacts> extract_session_facts(
      const std::filesystem::path& /*repo_root*/,
      const std::optional<std::string>& /*session_id*/) const {
    return std::nullopt;
  }
  // Default: none, so extraction errors reach the caller.
  [[nodiscard]] virtual std::optional<FailureLog> session_facts_failure_log() const {
    return std::nullopt;
  }

 private:
  // What `extract` gives, or none when it throws: the failure is logged at debug level in the
  // telemetry's failure log, as "<subject> <what> extraction failed".
  template <typename Extract>
  auto absorbing(std::string_view what, Extract&& extract) const -> decltype(extract());

  SkillFiles skill_files_;
};

}  // namespace velmor::agents::base
