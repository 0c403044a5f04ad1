/*
 * Implements the Codex CLI adapter: identity, skill writing, detection, hook rows, and the two
 * views built from a rollout. Telemetry and session facts both find the rollout with
 * resolve_session_file, walk it once with walk_session, and read different fields of the resulting
 * CodexSessionWalk. session_facts_failure_reason repeats the lookups to tell which step fails.
 * Token totals come from the latest cumulative token_count mapping, while the context window and
 * its split come from the usage of the latest model call.
 */
#include "velmor/agents/codex_link.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velmor/agents/codex_link_internal.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/process.hpp"

namespace velmor::agents::codex_link {

namespace fs = std::filesystem;

namespace {
using velmor::base::find_member;

// The hook type every row gets.
constexpr std::string_view kHookType = "codex-hook";
// The environment variable returned by session_id_env_vars.
constexpr std::string_view kSessionIdEnvVars[] = {"CODEX_THREAD_ID"};
// Five capability names, each with its flag; makeup's is false and the other four are true.
constexpr base::Capability kCapabilities[] = {
    {"tokens", true}, {"trace", true}, {"writes", true}, {"steps", true}, {"makeup", false}};

// Every row leaves its fourth field empty.
HookRow row(std::string_view event, std::string_view matcher, std::string_view command, std::string_view phase) {
  return HookRow{std::string(kHookType), std::string(event), std::string(matcher), std::nullopt,
                 std::string(command), std::string(phase)};
}

// A missing key hands safe_int an empty Json, so an absent count and a malformed one go through
// the same conversion.
std::int64_t usage_count(const Json& usage, std::string_view key) {
  const Json* value = find_member(usage, key);
  return base::safe_int(value != nullptr ? *value : Json());
}

// Codex CLI counts cached tokens inside input_tokens; the uncached part is derived.
TokenTotals token_totals(const Json& usage) {
  TokenTotals totals;
  totals.input = usage_count(usage, "input_tokens");
  totals.output = usage_count(usage, "output_tokens");
  totals.cache_read = usage_count(usage, "cached_input_tokens");
  totals.cache_creation = 0;
  std::int64_t uncached = 0;
  // The builtin reports overflow instead of wrapping. Subtracting a very negative cached count
  // saturates to the maximum; any other overflow gives 0.
  if (__builtin_sub_overflow(totals.input, totals.cache_read, &uncached)) {
    uncached = totals.cache_read < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  totals.input_uncached = uncached < 0 ? 0 : uncached;
  return totals;
}

// The cached count of the latest call, when it can split the window: a whole number
// (not a truth value, not a fraction) between 0 and `used`.
std::optional<std::int64_t> usable_cached(const Json& usage, std::int64_t used) {
  const Json* cached = find_member(usage, "cached_input_tokens");
  if (cached == nullptr || !cached->is_number_integer()) return std::nullopt;
  if (cached->is_number_unsigned()) {
    const auto value = cached->get<std::uint64_t>();
    if (used < 0 || value > static_cast<std::uint64_t>(used)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  const auto value = cached->get<std::int64_t>();
  if (value < 0 || value > used) return std::nullopt;
  return value;
}

// An absent or zero count adds no context-source row.
bool set(const std::optional<std::int64_t>& tokens) { return tokens && *tokens != 0; }

}  // namespace

// ---- identity ---------------------------------------------------------------------------

std::span<const std::string_view> CodexLinkAdapter::session_id_env_vars() const { return kSessionIdEnvVars; }

Capabilities CodexLinkAdapter::session_context_capabilities() const { return kCapabilities; }

// ---- skills -----------------------------------------------------------------------------

bool CodexLinkAdapter::npx_covers_skills(const fs::path& repo_root) const {
  // Codex CLI reads `.agents/skills/`, the installer's own folder: whatever it installed
  // there, for whichever platform, covers Codex CLI.
  return npx_installed_skills(repo_root);
}

// The root is created first so that write_skill_files has somewhere to write.
void CodexLinkAdapter::write_skills_impl(const fs::path& repo_root, const std::vector<Json>& skills) const {
  fs::create_directories(repo_root);
  // The folder is shared with the npx skills installer and other tools: nothing is pruned.
  write_skill_files(repo_root, ".agents", skills, /*prune=*/false);
}

// Both standard and unknown exceptions are caught, so a skills failure never stops the caller.
void CodexLinkAdapter::write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const {
  try {
    write_skills_impl(repo_root, skills);
  } catch (const std::exception& error) {
    detail::log().debug("Skill distribution to Codex CLI failed (best-effort): {}", error.what());
  } catch (...) {
    detail::log().debug("Skill distribution to Codex CLI failed (best-effort)");
  }
}

// ---- detection, hook rows ---------------------------------------------------------------

bool CodexLinkAdapter::detect() const {
  // Any filesystem error, such as an unreadable working directory, counts as not detected.
  try {
    // Installed for this user: always the home folder, whatever CODEX_HOME says.
    const auto home = velmor::base::home_folder();
    if (!home) return false;
    const fs::path codex = *home / ".codex";
    std::error_code ec;
    // The error_code overload means a missing config gives false here instead of throwing.
    if (!fs::is_regular_file(fs::status(codex / "config.toml", ec))) return false;

    // The checks run from cheapest to costliest: the session variable, then a .codex folder here,
    // then a search of the sessions folder.
    if (velmor::base::env_value("CODEX_CLI_SESSION")) return true;

    const fs::path here = fs::current_path();
    if (fs::is_directory(fs::status(here / ".codex", ec))) return true;

    const fs::path sessions = codex / "sessions";
    if (!fs::is_directory(fs::status(sessions, ec))) return false;
    bool found = false;
    // found is set as soon as one file name passes is_rollout_name.
    detail::search_below(sessions, detail::is_rollout_name, [&](const fs::path&) {
      found = true;
      return false;
    });
    return found;
  } catch (...) {
    return false;
  }
}

// The last PreToolUse row carries no phase flag.
std::vector<HookRow> CodexLinkAdapter::get_hook_configs() const {
  // Codex CLI's matcher sees the tool name only and a row has no condition, so the two
  // gate rows start on every shell call; their emitter checks the git command itself.
  return {
      row("SessionStart", "", "velmor rules context --phase session_start --event SessionStart --agent codex-cli",
          "session_start"),
      row("PreToolUse", "^Bash$", "velmor rules context --phase pre_commit --event PreToolUse --agent codex-cli",
          "pre_commit"),
      row("PreToolUse", "^Bash$", "velmor rules context --phase pre_push --event PreToolUse --agent codex-cli",
          "pre_push"),
      row("PreToolUse", "^Bash$", "velmor rules context --event PreToolUse --agent codex-cli", "enforcement"),
      row("SessionStart", "", "velmor loop status --brief --from-hook --agent codex-cli", "loop_status"),
      row("Stop", "", "velmor loop gate --agent codex-cli", "stop_gate"),
  };
}

// ---- telemetry and session facts --------------------------------------------------------

std::optional<AgentTelemetry> CodexLinkAdapter::extract_codex_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
  const auto rollout = resolve_session_file(repo_root, session_id);
  if (!rollout) return std::nullopt;
  auto walk = walk_session(*rollout);
  if (!walk) return std::nullopt;
  auto [breakdown, usage] = walk->histogram.result();

  AgentTelemetry telemetry;
  // Without token totals, a tool breakdown alone still gives "partial" telemetry; with neither
  // there is nothing to send.
  if (!walk->last_total_token_usage) {
    if (!breakdown) return std::nullopt;  // nothing to upload
    telemetry.completeness = "partial";
  } else {
    telemetry.tokens = token_totals(*walk->last_total_token_usage);
    // Each token_count entry counts as one API call.
    telemetry.api_call_count = walk->token_count_entries;
    telemetry.completeness = "complete";
  }
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.velmor_tool_usage = std::move(usage);
  return telemetry;
}

std::optional<AgentTelemetry> CodexLinkAdapter::extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  return extract_codex_telemetry(repo_root, session_id);
}

CodexLinkAdapter::FailureLog CodexLinkAdapter::telemetry_failure_log() const { return {detail::log(), "Codex CLI"}; }

std::optional<SessionFacts> CodexLinkAdapter::build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
  const auto rollout = resolve_session_file(repo_root, session_id);
  if (!rollout) return std::nullopt;
  // An id the caller gave is kept as given, even when the rollout names another.
  const std::optional<std::string> id = session_id ? session_id : extract_session_id_from_file(*rollout);
  auto walk = walk_session(*rollout);
  if (!walk) return std::nullopt;

  SessionFacts facts;
  facts.session_id = id;
  facts.model = walk->latest_model;
  if (walk->last_turn_usage) {
    // used is the input_tokens of the latest call, cached tokens included.
    const std::int64_t used = usage_count(*walk->last_turn_usage, "input_tokens");
    facts.context_window.used = used;
    if (walk->last_context_window) facts.context_window.window = base::safe_int(*walk->last_context_window);
    std::vector<session_facts::ContextSegment> segments;
    // The two segments always add up to used: 5000 with 4200 cached splits into 4200 cache-read
    // and 800 new input. An unusable cached count leaves a single total segment.
    if (const auto cached = usable_cached(*walk->last_turn_usage, used)) {
      segments.push_back({"cache-read", "Cache read", *cached});
      segments.push_back({"uncached", "New input", used - *cached});
    } else {
      segments.push_back({"total", "Current window usage", used});
    }
    facts.context_window.segments = std::move(segments);
  }

  session_facts::ContextSources sources;
  if (set(walk->context_instruction_tokens)) {
    sources.rows.push_back({"instructions", "Instructions", *walk->context_instruction_tokens, "approx"});
  }
  if (set(walk->context_skill_tokens)) {
    sources.rows.push_back({"skills", "Skills instructions & menu", *walk->context_skill_tokens, "approx"});
  }
  // context_sources stays unset unless at least one row was added.
  if (!sources.rows.empty()) facts.context_sources = std::move(sources);

  facts.trace = walk->trace_agg.finalize();
  facts.trace_supported = walk->saw_tool_event;
  facts.written_files = walk->written;
  // Written files are reported apart from the trace.
  facts.writes_in_trace = false;
  // Always left empty for Codex CLI rollouts.
  facts.first_stable_tokens = std::nullopt;
  if (walk->last_total_token_usage) facts.tokens = token_totals(*walk->last_total_token_usage);
  // The walk is local, so its usage is moved, not copied.
  facts.usage = std::move(walk->usage);
  facts.steps = session_facts::derive_activity_steps(
      facts.trace, facts.written_files, walk->milestone_summary, walk->velmor_shell_calls);
  // The same tally result as in telemetry, second half only.
  facts.velmor_usage = walk->histogram.result().second;
  return facts;
}

std::optional<SessionFacts> CodexLinkAdapter::extract_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  return build_session_facts(repo_root, session_id);
}

std::optional<CodexLinkAdapter::FailureLog> CodexLinkAdapter::session_facts_failure_log() const {
  return FailureLog{detail::log(), "Codex CLI"};
}

// Checks run in order: the store, then the rollout, and only then is parsing blamed. is_directory
// with an error_code cannot throw, but resolve_session_file may.
std::optional<std::string> CodexLinkAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto root = sessions_root();
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return "store-missing";
  if (!resolve_session_file(repo_root, session_id)) return "session-missing";
  // The rollout is there, but it was unreadable or building the facts failed.
  return "parse-error";
}

}  // namespace velmor::agents::codex_link
