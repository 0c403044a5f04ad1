#pragma once
// The Cursor adapter: detection, the two rows velmor installs into `.cursor/hooks.json`,
// the current Cursor session of a repository in Cursor's chats store
// (`~/.cursor/chats/<hash>/<session id>/`), and one pass over a session's `store.db`
// into uploaded telemetry (the tool histogram) or local session facts (the trace).
//
// The walk reads only the type of each content block and the name of each tool call:
// never message text, reasoning, tool arguments or results. So there are no written
// files, no context window and no token counts (Cursor keeps those on its servers).
//
// The public operations never throw into their caller, except
// session_facts_failure_reason, which lets errors of looking at the store through.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/agents/tool_tally.hpp"

namespace velmor::agents::cursor {

using base::AgentTelemetry;
using base::Capabilities;
using base::HookAnswerForm;
using base::HookRow;
using session_facts::SessionFacts;

// The agent id, the registry's key.
inline constexpr std::string_view AGENT_NAME = "cursor";
// The shape an explicitly given session id must have (any letter case) before it is
// used as a folder name.
inline constexpr std::string_view UUID_RE =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// The most rows of the blobs table one walk examines.
inline constexpr std::int64_t MAX_BLOB_ROWS = 20000;
// The largest meta.json read; a larger one is skipped like an unreadable one.
inline constexpr std::uintmax_t MAX_META_BYTES = 1048576;

using base::is_session_uuid;

// What one pass over a store gathers.
struct CursorSessionWalk {
  tool_tally::ToolTally histogram;
  session_facts::TraceAgg trace_agg;
  std::int64_t tool_call_count = 0;
};

class CursorAdapter final : public base::AgentAdapter {
 public:
  CursorAdapter() = default;

  // ---- identity ----
  [[nodiscard]] std::string_view name() const override { return AGENT_NAME; }
  [[nodiscard]] std::string_view provider() const override { return "anysphere"; }
  [[nodiscard]] HookAnswerForm hook_answer_form() const override { return HookAnswerForm::cursor; }
  [[nodiscard]] Capabilities session_context_capabilities() const override;

  // CURSOR_TRACE_ID set and non-empty (Cursor sets it in its agent shell).
  [[nodiscard]] bool detect() const override;
  // The id of the newest session started in `repo_root` (its text as given) or in a
  // folder above it; nullopt when there is none or anything goes wrong.
  [[nodiscard]] std::optional<std::string> get_session_id(
      const std::filesystem::path& repo_root) const override;
  // The `store.db` of the given session (which must look like a UUID), or of the one
  // get_session_id finds. Throws when the store cannot be listed.
  [[nodiscard]] std::optional<std::filesystem::path> resolve_store_db(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const;
  // One pass over a store, opened read-only. Nullopt on a database error while reading;
  // a failure to open it throws.
  static std::optional<CursorSessionWalk> walk_session(const std::filesystem::path& db_path);
  // "store-missing", "session-missing" or "parse-error"; never none.
  [[nodiscard]] std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
  // The facts without the guard: errors reach the caller.
  [[nodiscard]] std::optional<SessionFacts> build_session_facts(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const;
  // The session-start and stop rows; fresh rows on every call.
  [[nodiscard]] std::vector<HookRow> get_hook_configs() const override;
 protected:
  [[nodiscard]] std::optional<AgentTelemetry> extract_telemetry(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const override;
  [[nodiscard]] FailureLog telemetry_failure_log() const override;
  [[nodiscard]] std::optional<SessionFacts> extract_session_facts(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
  [[nodiscard]] std::optional<FailureLog> session_facts_failure_log() const override;
};

}  // namespace velmor::agents::cursor
