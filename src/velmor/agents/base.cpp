#include "velmor/agents/base.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::base {

namespace {
using velmor::base::optional_json;

constexpr Capability kDefaultCapabilities[] = {
    {"tokens", false}, {"trace", false}, {"writes", false}, {"steps", false}, {"makeup", false}};

}  // namespace

std::int64_t safe_int(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Beyond 64 signed bits is not a usable number: never wrap.
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or past it (or NaN) does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    return velmor::base::parse_int(value.get_ref<const std::string&>()).value_or(0);
  }
  return 0;
}

Json HookRow::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  out["event"] = event;
  if (matcher) out["matcher"] = *matcher;
  if (if_) out["if"] = *if_;
  out["command"] = command;
  out["phase"] = phase;
  return out;
}

Json AttentionItem::to_json() const { return Json{{"kind", kind}, {"text", text}}; }

Json AgentTelemetry::to_json() const {
  Json out = Json::object();
  out["tokens"] = optional_json(tokens);
  out["api_call_count"] = optional_json(api_call_count);
  out["completeness"] = optional_json(completeness);
  out["subagent_tokens"] = optional_json(subagent_tokens);
  out["tool_breakdown"] = optional_json(tool_breakdown);
  out["velmor_tool_usage"] = optional_json(velmor_tool_usage);
  out["skill_calls"] = optional_json(skill_calls);
  out["memory_reads"] = optional_json(memory_reads);
  out["context_makeup"] = optional_json(context_makeup);
  out["skills_used"] = optional_json(skills_used);
  out["session_id_match"] = optional_json(session_id_match);
  return out;
}

Json capabilities_to_json(Capabilities caps) {
  Json out = Json::object();
  for (const Capability& cap : caps) out[std::string(cap.name)] = cap.value;
  return out;
}

bool all_capabilities(Capabilities caps) {
  for (const Capability& cap : caps) {
    if (!cap.value) return false;
  }
  return true;
}

Capabilities AgentAdapter::default_capabilities() { return kDefaultCapabilities; }

SessionFactsResult AgentAdapter::get_session_facts_result(
    const std::filesystem::path& workspace, const std::optional<std::string>& session_id) const {
  SessionFactsResult result;
  result.facts = get_session_facts(workspace, session_id);
  if (!result.facts) result.reason = session_facts_failure_reason(workspace, session_id);
  return result;
}

template <typename Extract>
auto AgentAdapter::absorbing(std::string_view what, Extract&& extract) const
    -> decltype(extract()) {
  try {
    return extract();
  } catch (const std::exception& error) {
    const FailureLog log = telemetry_failure_log();
    log.logger.debug("{} {} extraction failed: {}", log.subject, what, error.what());
  } catch (...) {
    const FailureLog log = telemetry_failure_log();
    log.logger.debug("{} {} extraction failed", log.subject, what);
  }
  return std::nullopt;
}

std::optional<AgentTelemetry> AgentAdapter::get_telemetry_for_session(
    const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const {
  // Telemetry is an extra of the upload: a failing adapter costs the record its numbers,
  // never the command its run.
  return absorbing("telemetry", [&] { return extract_telemetry(repo_root, session_id); });
}

std::optional<SessionUsage> AgentAdapter::get_session_usage(
    const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const {
  // A change's cost is an extra of its seal and of the session views: a failing adapter costs
  // them the figures, never the command its run.
  return absorbing("usage", [&] { return extract_session_usage(repo_root, session_id); });
}

std::optional<SessionUsage> AgentAdapter::extract_session_usage(
    const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const {
  std::optional<SessionFacts> facts = extract_session_facts(repo_root, session_id);
  if (!facts) return std::nullopt;
  return std::move(facts->usage);
}

std::optional<SessionFacts> AgentAdapter::get_session_facts(
    const std::filesystem::path& repo_root, const std::optional<std::string>& session_id) const {
  const std::optional<FailureLog> log = session_facts_failure_log();
  if (!log) return extract_session_facts(repo_root, session_id);
  try {
    return extract_session_facts(repo_root, session_id);
  } catch (const UnanswerableError&) {
    throw;
  } catch (const std::exception& error) {
    log->logger.debug("{} session facts extraction failed: {}", log->subject, error.what());
  } catch (...) {
    log->logger.debug("{} session facts extraction failed", log->subject);
  }
  return std::nullopt;
}

void AgentAdapter::write_skill_files(const std::filesystem::path& repo_root,
                                     std::string_view agent_folder, const std::vector<Json>& skills,
                                     bool prune) const {
  if (skill_files_.write == nullptr)
    throw std::logic_error("no skill-file writer for " + std::string(name()));
  skill_files_.write(repo_root, agent_folder, skills, prune);
}

bool AgentAdapter::npx_installed_skills(const std::filesystem::path& repo_root) const {
  return skill_files_.npx_installed != nullptr && skill_files_.npx_installed(repo_root);
}

AgentAdapter::FailureLog AgentAdapter::telemetry_failure_log() const {
  return {velmor::base::log<"velmor_precommit.agents.base">(), name()};
}

bool is_session_uuid(std::string_view text) {
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_at ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool directory_in_repository(std::string_view recorded, std::string_view root) {
  if (recorded == root) return true;
  if (root.empty() || root.back() == '/' || recorded.size() <= root.size() + 1) return false;
  if (!recorded.starts_with(root) || recorded[root.size()] != '/') return false;
  std::string_view rest = recorded.substr(root.size() + 1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace velmor::agents::base
