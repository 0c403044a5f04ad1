/*
 * Implements the Claude Code adapter's operations on top of its log-walking pieces. Detection
 * reads three environment variables, the hook rows are fixed values built fresh on each call, and
 * attention items come from Notification payloads. The session operations share one path:
 * resolve_session_file picks a verified log, walk_session or walk_usage makes one pass over it,
 * and the subagent logs beside it are walked and added in. Telemetry keeps only counts and names,
 * while build_session_facts also gathers the trace, written files, commands and context window for
 * local use. Best-effort failures are logged at debug level through detail::log().
 */
#include "velmor/agents/claude_link.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velmor/agents/claude_link_internal.hpp"
#include "velmor/agents/claude_window.hpp"
#include "velmor/agents/context_makeup.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::claude_link {

namespace fs = std::filesystem;

namespace {
using velmor::base::find_member;
using velmor::base::truthy;

// The type field of every hook row this adapter returns.
constexpr std::string_view kHookType = "claude-code-hook";
// Returned by session_id_env_vars as a span; static storage keeps it valid after the call.
constexpr std::string_view kSessionIdEnvVars[] = {"CLAUDE_CODE_SESSION_ID"};
// All five true, in the order the base declares, so all_capabilities gives true for this adapter.
constexpr base::Capability kCapabilities[] = {
    {"tokens", true}, {"trace", true}, {"writes", true}, {"steps", true}, {"makeup", true}};

// True only when the variable is set and equals `value` exactly: "1 " or "true" does not match
// "1".
bool env_is(const char* name, std::string_view value) {
  const char* found = std::getenv(name);
  return found != nullptr && value == found;
}

// Every row gets kHookType; a matcher or condition left none prints no key, while an empty string
// still prints one.
HookRow row(std::string_view event, std::optional<std::string> matcher,
            std::optional<std::string> condition, std::string_view command, std::string_view phase) {
  return HookRow{std::string(kHookType), std::string(event), std::move(matcher), std::move(condition),
                 std::string(command), std::string(phase)};
}

// Up to three segments, in this order, leaving out counts of zero or below; e.g. read 9000,
// creation 0, input 200 gives "stable" 9000, then "conversation" 200.
std::vector<session_facts::ContextSegment> segments_of(std::int64_t read, std::int64_t creation,
                                                       std::int64_t input) {
  std::vector<session_facts::ContextSegment> out;
  if (read > 0) out.push_back({"stable", "Cached context (system, tools, conversation)", read});
  if (creation > 0) out.push_back({"cache-write", "Newly cached this turn", creation});
  if (input > 0) out.push_back({"conversation", "New input this turn", input});
  return out;
}

// The calls of the subagents a session started: their own logs, beside the session's. A log
// that cannot be read leaves the session's usage incomplete.
void add_subagent_usage(const fs::path& log, SessionUsage& usage) {
  // Each readable subagent log appends its calls to `usage`; one that walk_usage gives none for
  // only marks the whole as incomplete.
  for (const fs::path& subagent : ClaudeLinkAdapter::subagent_logs(log)) {
    if (const std::optional<SessionUsage> sub = ClaudeLinkAdapter::walk_usage(subagent)) {
      usage.append(*sub);
    } else {
      usage.complete = false;
    }
  }
}

// An absent key counts 0; a present value goes through safe_int, so "12" reads as 12 and null as
// 0.
std::int64_t usage_count(const Json& usage, std::string_view key) {
  const Json* value = find_member(usage, key);
  return value != nullptr ? base::safe_int(*value) : 0;
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------

std::span<const std::string_view> ClaudeLinkAdapter::session_id_env_vars() const {
  return kSessionIdEnvVars;
}

Capabilities ClaudeLinkAdapter::session_context_capabilities() const { return kCapabilities; }

// ---- detection, hook rows, attention ----------------------------------------------------

bool ClaudeLinkAdapter::detect() const {
  // Checked in this order, the first match wins; any exception gives false.
  try {
    return env_is("CLAUDECODE", "1") || env_is("CLAUDE_CODE_ENTRYPOINT", "cli") ||
           env_is("CLAUDE_CODE", "1");
  } catch (...) {
    return false;
  }
}

std::optional<HookRow> ClaudeLinkAdapter::get_session_start_config() const {
  // The sync archives a pending attestation: on SessionStart only, never before a tool call.
  return row("SessionStart", std::nullopt, std::nullopt, "velmor sync --session-start", "session_sync");
}

std::vector<HookRow> ClaudeLinkAdapter::get_hook_configs() const {
  // The two gate rows start only for shell calls that run git; each emitter then checks
  // its own subcommand and stays silent otherwise. Enforcement sees every shell call.
  return {
      row("SessionStart", "", std::nullopt,
          "velmor rules context --phase session_start --event SessionStart", "session_start"),
      row("PreToolUse", "Bash", "Bash(git *)",
          "velmor rules context --phase pre_commit --event PreToolUse", "pre_commit"),
      row("PreToolUse", "Bash", "Bash(git *)",
          "velmor rules context --phase pre_push --event PreToolUse", "pre_push"),
      row("PreToolUse", "Bash", std::nullopt,
          "velmor rules context --event PreToolUse --agent claude-code", "enforcement"),
      row("SessionStart", "", std::nullopt,
          "velmor loop status --brief --from-hook --agent claude-code", "loop_status"),
      row("Stop", "", std::nullopt, "velmor loop gate --agent claude-code", "stop_gate"),
      row("PostToolUse", "ExitPlanMode", std::nullopt,
          "velmor ledger mark spec-approved --from-hook --agent claude-code",
          "auto_mark_spec_approved"),
      row("Notification", "", std::nullopt,
          "velmor attention record --from-hook --agent claude-code", "attention"),
  };
}

// The event name comes from "hook_event_name", or from "event" when that is absent or falsy; only
// "Notification" with a non-blank string "message" gives an item.
std::optional<AttentionItem> ClaudeLinkAdapter::map_attention_event(const Json& payload) const {
  try {
    if (!payload.is_object()) return std::nullopt;
    const Json* event = find_member(payload, "hook_event_name");
    if (event == nullptr || !truthy(*event)) event = find_member(payload, "event");
    if (event == nullptr || !event->is_string() || event->get_ref<const std::string&>() != "Notification") {
      return std::nullopt;
    }
    const Json* message = find_member(payload, "message");
    if (message == nullptr || !message->is_string()) return std::nullopt;
    const std::string& text = message->get_ref<const std::string&>();
    if (velmor::base::is_blank(text)) return std::nullopt;
    // A substring test on purpose: Claude Code words its permission prompts freely.
    const std::string lowered = velmor::base::lower(text);
    // Case-insensitive: "Claude needs your permission to use Bash" becomes "permission", "Claude
    // is waiting for your input" becomes "question".
    const bool permission = lowered.find("permission") != std::string::npos ||
                            lowered.find("approve") != std::string::npos ||
                            lowered.find("allow") != std::string::npos;
    return AttentionItem{permission ? "permission" : "question", text};
  } catch (const std::exception& error) {
    // Any std::exception from reading the payload becomes none after a debug line.
    detail::log().debug("attention mapping failed: {}", error.what());
    return std::nullopt;
  }
}

// ---- skills -----------------------------------------------------------------------------

bool ClaudeLinkAdapter::npx_covers_skills(const fs::path& repo_root) const {
  try {
    const fs::path skills = repo_root / ".claude" / "skills";
    std::error_code ec;
    // The target is `.agents/skills` made absolute and resolved as far as it exists; an error
    // there gives false.
    const fs::path target = fs::weakly_canonical(fs::absolute(repo_root / ".agents" / "skills", ec), ec);
    if (ec) return false;
    // Iteration stops on the first error, including a missing `.claude/skills`, and the result is
    // then false.
    fs::directory_iterator it(skills, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      if (!entry.filename().string().starts_with("velmor-")) continue;
      std::error_code entry_ec;
      // Only symbolic links named "velmor-*" that still resolve count; a real folder or a dangling
      // link is passed over.
      if (!fs::is_symlink(fs::symlink_status(entry, entry_ec))) continue;
      if (!fs::exists(fs::status(entry, entry_ec))) continue;  // dangling
      const fs::path resolved = fs::canonical(entry, entry_ec);
      if (entry_ec) continue;
      // One such link into the target is enough.
      if (velmor::base::is_within(resolved, target)) return true;
    }
    return false;
  } catch (const std::exception& error) {
    detail::log().debug("npx skills check failed: {}", error.what());
    return false;
  }
}

void ClaudeLinkAdapter::write_skills_impl(const fs::path& repo_root, const std::vector<Json>& skills) const {
  // prune is left at its default true, so velmor's skill folders no longer listed are removed.
  write_skill_files(repo_root, ".claude", skills);
}

void ClaudeLinkAdapter::write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const {
  try {
    write_skills_impl(repo_root, skills);
  } catch (const std::exception& error) {
    detail::log().debug("Skill distribution to Claude Code failed (best-effort): {}", error.what());
  } catch (...) {
    detail::log().debug("Skill distribution to Claude Code failed (best-effort)");
  }
}

// ---- telemetry and session facts --------------------------------------------------------

std::optional<AgentTelemetry> ClaudeLinkAdapter::extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  // No verified log gives none without a log line.
  const auto log = resolve_session_file(repo_root, session_id);
  if (!log) return std::nullopt;
  // Memory keys are passed here, so telemetry counts memory reads; the facts pass none.
  const auto memory_keys = tool_tally::governed_memory_keys(repo_root);

  auto walk = walk_session(*log, memory_keys);
  // A main log without API calls gives nothing, whatever its subagents did.
  if (!walk || walk->totals.api_calls == 0) return std::nullopt;

  AgentTelemetry telemetry;
  telemetry.tokens = token_totals(walk->totals);
  telemetry.api_call_count = walk->totals.api_calls;
  // Set unconditionally: subagent logs that cannot be walked are skipped below without changing
  // it.
  telemetry.completeness = "complete";

  tool_tally::ToolTally& parent = walk->histogram;
  WalkTotals sums;
  // Each readable subagent log adds its token sums and merges its tool histogram into the main
  // log's.
  for (const fs::path& log_of_subagent : subagent_logs(*log)) {
    const auto sub = walk_session(log_of_subagent, memory_keys);
    if (!sub) continue;
    sums.add(sub->totals);
    parent.merge_subagent(sub->histogram);
  }
  // Stays none unless the subagents made at least one API call.
  if (sums.api_calls > 0) telemetry.subagent_tokens = token_totals(sums);

  auto [breakdown, usage] = parent.result();
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.velmor_tool_usage = std::move(usage);
  telemetry.skill_calls = parent.skill_calls();
  telemetry.memory_reads = parent.memory_reads();
  telemetry.context_makeup =
      context_makeup::context_makeup(repo_root, walk->first_stable_tokens, AGENT_NAME);
  // skills_used lists the skill names in entries() order, and only when at least one skill was
  // called.
  if (telemetry.skill_calls && !telemetry.skill_calls->empty()) {
    std::vector<std::string> names;
    for (const auto& [skill, calls] : telemetry.skill_calls->entries()) names.push_back(skill);
    telemetry.skills_used = std::move(names);
  }
  return telemetry;
}

// Lines then read "Claude Code session telemetry extraction failed".
ClaudeLinkAdapter::FailureLog ClaudeLinkAdapter::telemetry_failure_log() const { return {detail::log(), "Claude Code session"}; }

std::optional<SessionFacts> ClaudeLinkAdapter::build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto log = resolve_session_file(repo_root, session_id);
  if (!log) return std::nullopt;
  // No memory keys: the facts show no memory reads.
  auto walk = walk_session(*log, std::nullopt, true);
  if (!walk) return std::nullopt;
  // A log whose every parsed line was invalid gives none; a log with no entries at all still gives
  // facts with empty fields.
  if (walk->valid_entries == 0 && walk->invalid_entries > 0) return std::nullopt;

  SessionFacts facts;
  // The session id is the log's file name without its extension.
  facts.session_id = log->stem().string();
  if (walk->latest_usage && walk->latest_usage->is_object()) {
    const Json& usage = *walk->latest_usage;
    const std::int64_t input = usage_count(usage, "input_tokens");
    const std::int64_t read = usage_count(usage, "cache_read_input_tokens");
    const std::int64_t creation = usage_count(usage, "cache_creation_input_tokens");
    std::int64_t used = 0;
    // The sum saturates at the largest int64 instead of wrapping; e.g. input 100, read 50000,
    // creation 2000 give used 52100.
    if (__builtin_add_overflow(input, read, &used) || __builtin_add_overflow(used, creation, &used)) {
      used = std::numeric_limits<std::int64_t>::max();
    }
    facts.context_window.used = used;
    facts.context_window.segments = segments_of(read, creation, input);
  }
  // The figure Claude Code reported for the session wins; the model's name is the fallback.
  facts.context_window.window = claude_window::remembered(log->stem().string());
  if (!facts.context_window.window) {
    facts.context_window.window = session_facts::claude_window_for(
        walk->latest_model ? std::optional<std::string_view>(*walk->latest_model) : std::nullopt);
  }
  facts.model = walk->latest_model;
  facts.trace = walk->trace_agg.finalize();
  facts.trace_supported = true;
  // Claude Code writes an approved plan to its own folder under the home folder: that is no
  // change of the session's.
  const auto home = velmor::base::home_folder();
  // A write is dropped only when the home folder is known, the path is absolute, and it lies
  // strictly inside ~/.claude/plans: ~/.claude/plans/x.md is dropped, while
  // ~/.claude/settings.json relates as "../settings.json" and is kept, as is the plans folder
  // itself (".").
  for (const session_facts::WrittenFile& file : walk->written) {
    const fs::path plans = home ? *home / ".claude" / "plans" : fs::path();
    const fs::path inside = fs::path(file.path).lexically_normal().lexically_relative(plans);
    if (home && fs::path(file.path).is_absolute() && !inside.empty() && *inside.begin() != ".." &&
        inside != ".") {
      continue;
    }
    facts.written_files.push_back(file);
  }
  facts.writes_in_trace = true;
  facts.first_stable_tokens = walk->first_stable_tokens;
  std::vector<CommandRecord> commands;
  commands.reserve(walk->commands_by_id.size());
  // Commands keep the walk's first-recorded order.
  for (const auto& [id, record] : walk->commands_by_id) commands.push_back(record);
  facts.steps = session_facts::derive_activity_steps(facts.trace, facts.written_files, commands);
  // tokens stays none for a log without API calls, unlike telemetry, which gives nothing at all
  // then.
  if (walk->totals.api_calls > 0) facts.tokens = token_totals(walk->totals);
  facts.velmor_usage = walk->histogram.result().second;
  facts.usage = std::move(walk->usage);
  // The subagents' calls are added to the main log's usage, as in extract_session_usage.
  add_subagent_usage(*log, *facts.usage);
  // A failure here is logged and leaves context_makeup none, so the other facts are still
  // returned.
  try {
    facts.context_makeup = context_makeup::context_makeup(repo_root, walk->first_stable_tokens, AGENT_NAME);
  } catch (const std::exception& error) {
    detail::log().debug("context_makeup computation failed: {}", error.what());
  } catch (...) {
    detail::log().debug("context_makeup computation failed");
  }
  return facts;
}

std::optional<SessionFacts> ClaudeLinkAdapter::extract_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  // Errors of the build reach the base, which logs and absorbs them because
  // session_facts_failure_log names a log.
  return build_session_facts(repo_root, session_id);
}

std::optional<SessionUsage> ClaudeLinkAdapter::extract_session_usage(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto log = resolve_session_file(repo_root, session_id);
  if (!log) return std::nullopt;
  // An unreadable main log gives none even when subagent logs exist.
  std::optional<SessionUsage> usage = walk_usage(*log);
  if (usage) add_subagent_usage(*log, *usage);
  return usage;
}

std::optional<ClaudeLinkAdapter::FailureLog> ClaudeLinkAdapter::session_facts_failure_log() const {
  // Lines then read "Claude Code session facts extraction failed"; naming a log here makes the
  // base absorb extraction errors.
  return FailureLog{detail::log(), "Claude Code"};
}

std::optional<std::string> ClaudeLinkAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  // Checked in order: no candidate project folder, then no verified log; whatever remains is
  // reported as a parse error.
  if (candidate_project_dirs(repo_root).empty()) return "store-missing";
  if (!resolve_session_file(repo_root, session_id)) return "session-missing";
  // Too large, unreadable, only invalid lines, or an error while building.
  return "parse-error";
}

}  // namespace velmor::agents::claude_link
