#pragma once
// The Claude Code adapter: detection, the hook rows velmor installs into
// `.claude/settings.json`, attention items from notifications, skills under
// `.claude/skills/`, and the session logs of `~/.claude/projects/`: which log belongs to a
// repository, one pass over it, and the two views built from that pass (uploaded telemetry
// and local session facts).
//
// Attribution is verified, never inferred: Claude Code names its project folders by an
// undocumented, lossy encoding, so a log counts for a repository only when the working
// directory it recorded lies at or beneath the repository root (or, without a recorded
// directory, when its folder name matched exactly). A wrong attribution is worse than none.
//
// The public operations never throw into their caller, except
// session_facts_failure_reason, which lets an error of its two lookups through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/agents/tool_tally.hpp"
#include "velmor/base/json.hpp"

namespace velmor::agents::claude_link {

using Json = velmor::base::Json;
using base::AgentTelemetry;
using base::AttentionItem;
using base::Capabilities;
using base::HookRow;
using session_facts::CommandRecord;
using session_facts::SessionFacts;
using session_facts::SessionUsage;
using session_facts::TokenTotals;
using session_facts::WrittenFile;
using tool_tally::KeySet;

// The agent id, the registry's key.
inline constexpr std::string_view AGENT_NAME = "claude-code";
// The session-id shape of a log's file name (matched by is_session_uuid, any letter case).
inline constexpr std::string_view UUID_RE =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// The most of a session log the walk reads (exactly this much is still read), not counting
// lines longer than MAX_ENTRY_BYTES, which are skipped as bad lines: one pasted blob does not
// make the whole session unreadable.
inline constexpr std::uintmax_t MAX_SESSION_BYTES = 52428800;
// The longest line (one entry) the walk reads.
inline constexpr std::uintmax_t MAX_ENTRY_BYTES = std::uintmax_t{16} << 20;
// A log larger than this is not looked into at all, whatever its lines.
inline constexpr std::uintmax_t MAX_LOG_FILE_BYTES = std::uintmax_t{2} << 30;
// The usage counts of an assistant entry, in the order they are summed.
inline constexpr std::array<std::string_view, 4> USAGE_TOKEN_KEYS = {
    "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};
// The newest logs verified at most when no session id is given.
inline constexpr std::size_t MAX_SESSIONS_VERIFIED = 25;
// The lines of a log searched for its recorded working directory.
inline constexpr std::size_t CWD_SCAN_LINES = 50;

using base::is_session_uuid;

// Token sums and API calls of one log (or of a session's subagent logs).
struct WalkTotals {
  std::int64_t input_uncached = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cache_read = 0;
  std::int64_t output = 0;
  std::int64_t api_calls = 0;
  // Adds every count, saturating instead of wrapping.
  void add(const WalkTotals& other);
  [[nodiscard]] Json to_json() const;  // the five keys in the order above
  friend bool operator==(const WalkTotals&, const WalkTotals&) = default;
};

// The token totals of the record views: input is the sum of the three input counts.
TokenTotals token_totals(const WalkTotals& totals);

// Everything one pass over a session log gathers. The uploaded view reads only `totals`,
// `histogram` and `first_stable_tokens`; the rest (paths, commands) stays local.
struct ClaudeSessionWalk {
  WalkTotals totals;
  tool_tally::ToolTally histogram;
  session_facts::TraceAgg trace_agg;
  // Files that edit tools touched, first touch first, at most MAX_WRITTEN_FILES.
  std::vector<WrittenFile> written;
  // Tool-use id -> shell command, first-recorded order; a repeated id replaces the
  // record in place.
  std::vector<std::pair<std::string, CommandRecord>> commands_by_id;
  std::optional<Json> latest_usage;  // the usage object of the last assistant entry with one
  std::optional<std::string> latest_model;
  std::optional<std::int64_t> first_stable_tokens;
  std::int64_t valid_entries = 0;
  std::int64_t invalid_entries = 0;
  // Of the invalid entries, the lines that are no JSON at all (a line cut short, one past
  // MAX_ENTRY_BYTES): each may have been a message whose tokens are then not counted.
  std::int64_t unreadable_lines = 0;
  // Every API call, counted once with the usage of its last entry, when the walk was asked for
  // them; complete unless a line could not be read.
  std::optional<SessionUsage> usage;

  // The record of a tool-use id, or nullptr.
  [[nodiscard]] const CommandRecord* command(std::string_view id) const;
};

class ClaudeLinkAdapter final : public base::AgentAdapter {
 public:
  // The skill files come from the layer above (see base::SkillFiles).
  explicit ClaudeLinkAdapter(base::SkillFiles skill_files = {}) : AgentAdapter(skill_files) {}

  // ---- identity ----
  [[nodiscard]] std::string_view name() const override { return AGENT_NAME; }
  [[nodiscard]] std::string_view provider() const override { return "anthropic"; }
  [[nodiscard]] std::span<const std::string_view> session_id_env_vars() const override;
  [[nodiscard]] Capabilities session_context_capabilities() const override;

  // ---- detection, hook rows, attention, skills ----
  // CLAUDECODE "1", else CLAUDE_CODE_ENTRYPOINT "cli", else CLAUDE_CODE "1" (exact values).
  [[nodiscard]] bool detect() const override;
  // The session-sync row: SessionStart, no matcher. Never none.
  [[nodiscard]] std::optional<HookRow> get_session_start_config() const override;
  // The eight phase rows, in installation order; fresh rows on every call.
  [[nodiscard]] std::vector<HookRow> get_hook_configs() const override;
  [[nodiscard]] std::optional<AttentionItem> map_attention_event(const Json& payload) const override;
  // True when a live "velmor-*" link in `.claude/skills/` leads into `.agents/skills/`.
  [[nodiscard]] bool npx_covers_skills(const std::filesystem::path& repo_root) const override;
  // Best effort: failures are logged, never thrown.
  void write_skills(const std::filesystem::path& repo_root,
                    const std::vector<Json>& skills) const override;
  // The same, throwing whatever goes wrong. Refuses a `.claude` or `.claude/skills`
  // that is a symbolic link, so nothing is created outside the repository.
  void write_skills_impl(const std::filesystem::path& repo_root,
                         const std::vector<Json>& skills) const;

  // ---- session logs ----
  [[nodiscard]] std::optional<std::string> get_session_id(
      const std::filesystem::path& repo_root) const override;
  // The verified log of the named session, or of the repository's newest verified one.
  [[nodiscard]] std::optional<std::filesystem::path> resolve_session_file(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const;

  [[nodiscard]] std::optional<SessionFacts> build_session_facts(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const;
  // "store-missing", "session-missing" or "parse-error"; never none.
  [[nodiscard]] std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;

  // ---- the pieces, open to tests ----
  // Every code point that is not an ASCII letter or digit becomes one "-" (an undecodable
  // byte counts as one code point).
  static std::string project_key(std::string_view text);
  // The store's folders whose key is the repository's key or extends it by "-...".
  static std::vector<std::filesystem::path> candidate_project_dirs(
      const std::filesystem::path& repo_root);
  // The first non-empty "cwd" among the first CWD_SCAN_LINES lines of a log.
  static std::optional<std::string> session_cwd(const std::filesystem::path& path);
  static bool session_belongs(const std::filesystem::path& jsonl, const std::filesystem::path& real_repo,
                              bool exact_dir);
  // Whether a ".git" entry lies between the two (a worktree or submodule of its own).
  static bool crosses_nested_checkout(const std::filesystem::path& real_cwd,
                                      const std::filesystem::path& real_repo);
  // One pass over a log; nullopt when it is larger than MAX_SESSION_BYTES or cannot be
  // read. Other errors propagate.
  static std::optional<ClaudeSessionWalk> walk_session(
      const std::filesystem::path& path, const std::optional<KeySet>& memory_keys = std::nullopt,
      bool with_usage = false);
  // The same pass for the API calls alone (the entries' tool calls passed over); nullopt where
  // walk_session gives none.
  static std::optional<SessionUsage> walk_usage(const std::filesystem::path& path);
  // The subagent logs of a session's log (`<session>/subagents/agent-*.jsonl` beside it),
  // regular files only, in listing order.
  static std::vector<std::filesystem::path> subagent_logs(const std::filesystem::path& log);
  // The same pass over the log read in chunks, as walk_session does when the log cannot be
  // mapped or is cut shorter while it is read; the result is the same.
  static std::optional<ClaudeSessionWalk> walk_session_read(
      const std::filesystem::path& path, const std::optional<KeySet>& memory_keys = std::nullopt);

 protected:
  [[nodiscard]] std::optional<AgentTelemetry> extract_telemetry(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const override;
  [[nodiscard]] FailureLog telemetry_failure_log() const override;
  [[nodiscard]] std::optional<SessionFacts> extract_session_facts(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
  [[nodiscard]] std::optional<FailureLog> session_facts_failure_log() const override;
  // The calls of the session's log and of its subagents' logs.
  [[nodiscard]] std::optional<SessionUsage> extract_session_usage(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
};

}  // namespace velmor::agents::claude_link
