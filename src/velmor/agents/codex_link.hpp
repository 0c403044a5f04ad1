#pragma once
// The Codex CLI adapter: detection, the hook rows velmor installs into
// `.codex/hooks.json`, skills under the repository's shared `.agents/skills/`, and the
// rollout files of `~/.codex/sessions/` (or `$CODEX_HOME/sessions/`): which rollout belongs
// to a session, one streaming pass over it, and the two views built from that pass
// (uploaded telemetry and local session facts).
//
// Attribution is deterministic or nothing: an explicit session id is never replaced by a
// "most recent" guess, and without one only a rollout whose own recorded working
// directory is the repository counts.
//
// The public operations never throw into their caller, except npx_covers_skills and
// session_facts_failure_reason, which let the errors of their lookups through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/agents/tool_tally.hpp"
#include "velmor/base/json.hpp"

namespace velmor::agents::codex_link {

using Json = velmor::base::Json;
using base::AgentTelemetry;
using base::Capabilities;
using base::HookRow;
using session_facts::MilestoneSummary;
using session_facts::PendingMilestone;
using session_facts::SessionFacts;
using session_facts::SessionUsage;
using session_facts::TokenTotals;
using session_facts::WrittenFile;

// The agent id, the registry's key.
inline constexpr std::string_view AGENT_NAME = "codex-cli";

// Codex CLI's function tools that run a shell command.
inline constexpr std::array<std::string_view, 2> CODEX_SHELL_TOOL_NAMES = {"shell_command",
                                                                           "exec_command"};
// The most entries each pending map of a walk holds.
inline constexpr std::size_t MAX_PENDING_CALLS = 200;
// The most rollouts whose recorded working directory one repository search reads.
inline constexpr std::size_t MAX_SCAN_FILES = 300;

// The shape an explicit session id must have (either letter case) before it is used in
// a file-name pattern.
inline constexpr std::string_view UUID_RE =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// A file header of an apply_patch text (multi-line, case-sensitive).
inline constexpr std::string_view APPLY_PATCH_FILE_RE = R"(^\*\*\* (Add|Update|Delete) File: (.+)$)";
// A custom tool's output that reports success, matched at its start.
inline constexpr std::string_view CUSTOM_TOOL_SUCCESS_RE = R"(^Exit code:\s*0(?:\r?\n|$))";
// The exit status line of a shell call's output, searched anywhere.
inline constexpr std::string_view EXIT_CODE_RE = R"(Process exited with code (\d+))";

// Patch verb -> change, and patch event action -> change.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> APPLY_PATCH_ACTION = {{
    {"Add", "added"}, {"Update", "modified"}, {"Delete", "deleted"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PATCH_EVENT_ACTION = {{
    {"add", "added"}, {"update", "modified"}, {"delete", "deleted"}}};

using base::is_session_uuid;

// A map that keeps insertion order; "oldest" is the first inserted key still present.
// Keys are the compact JSON text of a call id, so a text id and a number never meet.
template <typename V>
class PendingMap {
 public:
  // The index points into the list: a copy would point into the original, so only moves.
  PendingMap() = default;
  PendingMap(const PendingMap&) = delete;
  PendingMap& operator=(const PendingMap&) = delete;
  PendingMap(PendingMap&&) noexcept = default;
  PendingMap& operator=(PendingMap&&) noexcept = default;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool contains(const std::string& key) const { return index_.count(key) != 0; }
  [[nodiscard]] const V* find(const std::string& key) const {
    const auto at = index_.find(key);
    return at == index_.end() ? nullptr : &at->second->second;
  }
  // Replaces the value of a present key in place, else appends.
  void put(const std::string& key, V value) {
    const auto at = index_.find(key);
    if (at != index_.end()) {
      at->second->second = std::move(value);
      return;
    }
    entries_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(entries_.end()));
  }
  // Removes a key and hands back its value.
  std::optional<V> pop(const std::string& key) {
    const auto at = index_.find(key);
    if (at == index_.end()) return std::nullopt;
    V value = std::move(at->second->second);
    entries_.erase(at->second);
    index_.erase(at);
    return value;
  }
  void pop_oldest() {
    if (entries_.empty()) return;
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

 private:
  std::list<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

// The pending-map key of a call id as found in a rollout.
std::string call_key(const Json& call_id);

// Everything one pass over a rollout gathers. The uploaded view reads only
// `last_total_token_usage`, `token_count_entries` and `histogram`; the rest (paths,
// command outcomes) stays local.
struct CodexSessionWalk {
  std::optional<Json> last_total_token_usage;  // mapping of the latest token_count totals
  std::int64_t token_count_entries = 0;
  std::optional<Json> last_turn_usage;      // mapping: usage of the latest model call
  std::optional<Json> last_context_window;  // a number, as found
  std::optional<std::int64_t> context_instruction_tokens;
  std::optional<std::int64_t> context_skill_tokens;
  std::optional<std::string> latest_model;  // of the latest turn_context
  tool_tally::ToolTally histogram;
  session_facts::TraceAgg trace_agg;
  bool saw_tool_event = false;
  // Path -> change, first-recorded order, at most MAX_WRITTEN_FILES paths.
  std::vector<WrittenFile> written;
  std::unordered_map<std::string, std::size_t> written_index;
  PendingMap<PendingMilestone> pending_milestones;
  MilestoneSummary milestone_summary;
  std::int64_t milestone_sequence = 0;
  // Shell commands that ran velmor itself (traced as shell calls).
  std::int64_t velmor_shell_calls = 0;
  PendingMap<std::vector<WrittenFile>> pending_patch_changes;
  // Calls of velmor's MCP tools awaiting their output, by call id: the tool's name.
  PendingMap<std::string> pending_velmor_tools;
  // Every model call, from the token counts: what the running total grew by at each count (a
  // count that repeats the total is no call), by the time of its line and the model of its
  // turn. Complete unless a line was no JSON.
  SessionUsage usage;
  std::optional<session_facts::UsageCounts> last_total;  // the running total, priced kinds
  std::int64_t unreadable_lines = 0;
};

class CodexLinkAdapter final : public base::AgentAdapter {
 public:
  // The skill files come from the layer above (see base::SkillFiles).
  explicit CodexLinkAdapter(base::SkillFiles skill_files = {}) : AgentAdapter(skill_files) {}

  // ---- identity ----
  [[nodiscard]] std::string_view name() const override { return AGENT_NAME; }
  [[nodiscard]] std::string_view provider() const override { return "openai"; }
  [[nodiscard]] std::span<const std::string_view> session_id_env_vars() const override;
  [[nodiscard]] Capabilities session_context_capabilities() const override;

  // ---- skills, detection, hook rows ----
  // True when the npx skills installer placed anything for any platform: Codex CLI reads
  // the installer's own folder. Errors of the lookup pass through.
  [[nodiscard]] bool npx_covers_skills(const std::filesystem::path& repo_root) const override;
  // Best effort: failures are logged, never thrown.
  void write_skills(const std::filesystem::path& repo_root,
                    const std::vector<Json>& skills) const override;
  // The same, throwing whatever goes wrong. Refuses a `.agents` or `.agents/skills` that
  // is a symbolic link, so nothing is created outside the repository.
  void write_skills_impl(const std::filesystem::path& repo_root,
                         const std::vector<Json>& skills) const;
  // `~/.codex/config.toml` is a file, and Codex CLI is in use: its session variable, a
  // `.codex` folder in the working directory, or a rollout under `~/.codex/sessions`.
  [[nodiscard]] bool detect() const override;
  // The six rows, in installation order; fresh rows on every call.
  [[nodiscard]] std::vector<HookRow> get_hook_configs() const override;

  // ---- rollout location and session id ----
  [[nodiscard]] std::optional<std::string> get_session_id(
      const std::filesystem::path& repo_root) const override;
  // `$CODEX_HOME/sessions`, else `~/.codex/sessions`; none without a home folder.
  static std::optional<std::filesystem::path> sessions_root();
  static std::optional<std::filesystem::path> find_session_file_by_id(std::string_view session_id);
  static std::optional<std::filesystem::path> find_most_recent_session_file(
      const std::optional<std::string>& cwd = std::nullopt);
  // The working directory the rollout's first object records as its session meta record.
  static std::optional<std::string> rollout_cwd(const std::filesystem::path& path);
  // An explicit id decides alone; without one, the repository's newest rollout.
  static std::optional<std::filesystem::path> resolve_session_file(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id);
  static std::optional<std::string> extract_session_id_from_file(const std::filesystem::path& path);

  // ---- telemetry and session facts ----
  static std::optional<AgentTelemetry> extract_codex_telemetry(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id);
  static std::optional<SessionFacts> build_session_facts(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id);
  // "store-missing", "session-missing" or "parse-error"; never none.
  [[nodiscard]] std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;

  // ---- the rollout walk ----
  template <typename V>
  static void remember_pending(PendingMap<V>& state_map, const std::string& call_id, V value) {
    if (!state_map.contains(call_id) && state_map.size() >= MAX_PENDING_CALLS) state_map.pop_oldest();
    state_map.put(call_id, std::move(value));
  }
  static void record_written_changes(CodexSessionWalk& state, const std::vector<WrittenFile>& changes);
  static std::vector<WrittenFile> raw_patch_changes(const Json& patch_input);
  static std::vector<WrittenFile> structured_patch_changes(const Json& payload);
  // The changes of a completed `FileChange` item (a patch the shell tool applied).
  static std::vector<WrittenFile> file_change_changes(const Json& item);
  // Whether a shell command runs Codex CLI's patch tool (`apply_patch <<'EOF' ...`), also
  // through `bash -lc`.
  static bool runs_apply_patch(std::string_view command);
  static void observe_codex_tool_call(tool_tally::ToolTally& histogram, std::string_view tool_name,
                                      const Json& raw_arguments);
  // One pass over a rollout; nullopt when it cannot be opened or read. Other errors
  // propagate.
  static std::optional<CodexSessionWalk> walk_session(const std::filesystem::path& path);
 protected:
  [[nodiscard]] std::optional<AgentTelemetry> extract_telemetry(
      const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const override;
  [[nodiscard]] FailureLog telemetry_failure_log() const override;
  [[nodiscard]] std::optional<SessionFacts> extract_session_facts(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
  [[nodiscard]] std::optional<FailureLog> session_facts_failure_log() const override;
};

}  // namespace velmor::agents::codex_link
