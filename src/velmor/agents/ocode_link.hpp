#pragma once
// The OpenCode adapter: detection, the repository's current OpenCode session, its session
// facts and native session list, skills under `.opencode/skills/`, and token telemetry.
// OpenCode gets no hook rows.
//
// OpenCode keeps its sessions in SQLite. The user-wide store lives at
// `$XDG_DATA_HOME/opencode/opencode.db` (by default `~/.local/share/opencode/`) and records
// each session's working directory; a session belongs to a repository when that directory
// is the repository's resolved path or a folder inside it. Older OpenCode versions kept one
// store per repository inside `.opencode/`.
// Both are only ever read, afresh on every call.
//
// The public operations never throw into their caller, with one exception: when the home
// folder cannot be determined, get_session_facts, session_facts_failure_reason,
// list_sessions and list_session_ids throw (there is no way to tell "no store" from "no
// home"); get_session_id absorbs it.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/ocode_link_store.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/base/json.hpp"

namespace velmor::agents::ocode_link {

using Json = velmor::base::Json;
using base::AgentTelemetry;
using base::Capabilities;
using session_facts::SessionFacts;
using session_facts::TokenTotals;

// The agent id, the registry's key.
inline constexpr std::string_view AGENT_NAME = "opencode";
// How long a read waits for OpenCode's lock on a store.
inline constexpr int STORE_BUSY_TIMEOUT_MS = 1000;

// The user's home folder could not be determined.
class NoHomeFolder : public base::UnanswerableError {
 public:
  NoHomeFolder() : base::UnanswerableError("cannot determine the home folder") {}
};

class OcodeLinkAdapter final : public base::AgentAdapter {
 public:
  // The skill files come from the layer above (see base::SkillFiles).
  explicit OcodeLinkAdapter(base::SkillFiles skill_files = {}) : AgentAdapter(skill_files) {}

  // ---- identity ----
  [[nodiscard]] std::string_view name() const override { return AGENT_NAME; }
  [[nodiscard]] std::string_view provider() const override { return "opencode"; }
  // tokens, trace, writes and steps; no context makeup.
  [[nodiscard]] Capabilities session_context_capabilities() const override;

  // ---- detection and session id ----
  // The working folder holds a regular file `.opencode.json` or a folder `.opencode`.
  [[nodiscard]] bool detect() const override;
  // The id of the repository's most recently updated OpenCode session, or none.
  [[nodiscard]] std::optional<std::string> get_session_id(
      const std::filesystem::path& repo_root) const override;
  // The same; store trouble gives none, but a missing home folder or an unreadable
  // `.opencode/` folder throws.
  [[nodiscard]] std::optional<std::string> read_session_id(const std::filesystem::path& repo_root) const;

  // ---- session facts ----
  // "store-missing", "session-missing" or "parse-error".
  [[nodiscard]] std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;

  // ---- native session list ----
  [[nodiscard]] std::vector<std::string> list_session_ids(
      const std::filesystem::path& repo_root) const override;
  // NativeSessionRow objects {"id", "title", "updated_at"}, newest first.
  [[nodiscard]] std::vector<Json> list_sessions(const std::filesystem::path& repo_root) const override;

  // ---- telemetry ----
  // Sums the per-message token records of the session (or of the newest session when
  // `session_id` is empty) in a per-repository store whose schema is probed. A table
  // without a session column is summed whole, except for an id the caller asked for
  // (`explicit_id`): that gives none. Operational store errors give none; others throw.
  [[nodiscard]] static std::optional<AgentTelemetry> query_token_usage(
      const StoreConnection& conn, const std::optional<std::string>& session_id, bool explicit_id);

  // ---- skills ----
  // Best effort: failures are logged, never thrown.
  void write_skills(const std::filesystem::path& repo_root, const std::vector<Json>& skills) const override;
  // Writes into `.opencode/skills/` when `.opencode/` exists; throws on failure. Refuses a
  // `.opencode` or `.opencode/skills` that is a symbolic link.
  void write_skills_impl(const std::filesystem::path& repo_root, const std::vector<Json>& skills) const;

  // ---- the stores, open to tests ----
  // `$XDG_DATA_HOME/opencode/opencode.db` (an absolute XDG_DATA_HOME only), else
  // `<home>/.local/share/opencode/opencode.db`, whichever is first an existing regular file.
  // Throws NoHomeFolder when the first is not there and the home folder is unknown.
  [[nodiscard]] static std::optional<std::filesystem::path> current_db();
  // Whether `table` ("session", "message" or "part"; any other name is refused without a
  // statement) has every column of `required`. False on any store error.
  [[nodiscard]] static bool has_columns(const StoreConnection& conn, std::string_view table,
                                        const std::set<std::string>& required);
  // The per-repository store: `.opencode/opencode.db`, else the first "*.db", else the
  // first "*.sqlite" entry of `.opencode/`. Throws when the folder cannot be listed.
  [[nodiscard]] static std::optional<std::filesystem::path> find_db_for_repo(
      const std::filesystem::path& repo_root);
  // The text a session's recorded directory must equal, or lie inside: the root made
  // absolute with its symbolic links resolved.
  [[nodiscard]] static std::string repo_match_text(const std::filesystem::path& repo_root);
 protected:
  [[nodiscard]] std::optional<AgentTelemetry> extract_telemetry(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const override;
  [[nodiscard]] FailureLog telemetry_failure_log() const override;
  [[nodiscard]] std::optional<SessionFacts> extract_session_facts(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
  [[nodiscard]] std::optional<FailureLog> session_facts_failure_log() const override;
};

}  // namespace velmor::agents::ocode_link
