/*
 * Keeps one process-wide list of agent adapters behind a mutex and finds them by canonical id,
 * which normalize_agent_name() derives from any spelling or alias. register_adapter() adds an
 * adapter or replaces one of the same name. all_adapters() copies the pointers under the lock and
 * sorts them by DETECTION_ORDER after releasing it. Detection reads only the environment:
 * VELMOR_AGENT first, then RUN_MARKS and each adapter's session id variables, in that sorted
 * order.
 */
#include "velmor/agents/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::registry {

namespace {

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.registry">;

struct Alias {
  std::string_view name;
  std::string_view canonical;
};

// Each entry is matched after trimming, lower-casing and turning separators into "-", so it is
// spelt in that form; any name not listed is returned unchanged.
constexpr Alias kAliases[] = {
    {"claude", "claude-code"},     {"claudecode", "claude-code"},  {"claude-cli", "claude-code"},
    {"codex", "codex-cli"},        {"openai-codex", "codex-cli"},  {"gemini", "gemini-cli"},
    {"google-gemini", "gemini-cli"}, {"cursor-agent", "cursor"},   {"cursor-cli", "cursor"},
    {"cursor-ide", "cursor"},      {"open-code", "opencode"},      {"opencode-ai", "opencode"},
};

struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<AgentAdapter>> adapters;  // registration order
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Returns the name's index in DETECTION_ORDER, or the array's length (5) when it is not listed.
// Every unlisted adapter therefore shares the last rank, and the stable sort keeps those adapters
// in registration order.
std::size_t detection_rank(std::string_view name) {
  const auto* begin = std::begin(DETECTION_ORDER);
  const auto* end = std::end(DETECTION_ORDER);
  const auto* at = std::find(begin, end, name);
  return static_cast<std::size_t>(at - begin);
}

}  // namespace

// Example: " Claude_CLI " strips to "Claude_CLI", lowers to "claude_cli", becomes "claude-cli",
// and the alias table maps it to "claude-code".
std::string normalize_agent_name(std::string_view name) {
  std::string out = velmor::base::lower(velmor::base::strip(name));
  for (char& c : out) {
    if (c == '_' || c == ' ' || c == '\t') c = '-';
  }
  for (const Alias& alias : kAliases) {
    if (alias.name == out) return std::string(alias.canonical);
  }
  return out;
}

void register_adapter(std::unique_ptr<AgentAdapter> adapter) {
  // A null adapter is never stored, so the lookups call name() on entries without checking them.
  if (!adapter) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const std::string_view name = adapter->name();
  auto same = std::find_if(reg.adapters.begin(), reg.adapters.end(),
                           [&](const auto& existing) { return existing->name() == name; });
  // Replacing in place keeps the earlier adapter's registration position and destroys the old
  // adapter. A new name goes to the end.
  if (same != reg.adapters.end()) {
    *same = std::move(adapter);
  } else {
    reg.adapters.push_back(std::move(adapter));
  }
}

void clear_adapters() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.adapters.clear();
}

const AgentAdapter* get_adapter_by_name(std::string_view name) {
  return get_adapter(normalize_agent_name(name));
}

const AgentAdapter* get_adapter(std::string_view canonical) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& adapter : reg.adapters) {
    if (adapter->name() == canonical) return adapter.get();
  }
  return nullptr;
}

std::optional<std::vector<base::HookRow>> installed_hook_rows(std::string_view name) {
  const AgentAdapter* adapter = get_adapter_by_name(name);
  if (adapter == nullptr) return std::nullopt;
  std::vector<base::HookRow> rows;
  // A session-start config with an empty command is dropped, like any other row without a command.
  if (auto start = adapter->get_session_start_config(); start && !start->command.empty()) {
    rows.push_back(std::move(*start));
  }
  for (auto& row : adapter->get_hook_configs()) {
    if (!row.command.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<const AgentAdapter*> all_adapters() {
  Registry& reg = registry();
  std::vector<const AgentAdapter*> out;
  {
    // Only the pointer copy runs under the lock; the sort calls name() on each adapter after the
    // lock is released.
    std::lock_guard lock(reg.mutex);
    for (const auto& adapter : reg.adapters) out.push_back(adapter.get());
  }
  std::stable_sort(out.begin(), out.end(), [](const AgentAdapter* a, const AgentAdapter* b) {
    return detection_rank(a->name()) < detection_rank(b->name());
  });
  return out;
}

bool runs_under(const AgentAdapter& adapter) {
  for (const RunMark& mark : RUN_MARKS) {
    if (mark.agent != adapter.name()) continue;
    // A mark with an empty value matches any value env_value() returns for the variable. Otherwise
    // the value must be equal, so a mark expecting "1" is not met by "0".
    const auto value = velmor::base::env_value(std::string(mark.variable).c_str());
    if (value && (mark.value.empty() || *value == mark.value)) return true;
  }
  for (std::string_view variable : adapter.session_id_env_vars()) {
    if (velmor::base::env_value(std::string(variable).c_str())) return true;
  }
  return false;
}

const AgentAdapter* detect_active_agent() {
  // If VELMOR_AGENT names no registered adapter, detection falls back to the environment scan
  // below.
  if (auto named = velmor::base::env_value("VELMOR_AGENT")) {
    if (const AgentAdapter* adapter = get_adapter_by_name(*named)) return adapter;
  }
  for (const AgentAdapter* adapter : all_adapters()) {
    // A check that throws only skips that adapter, with a debug log line; the scan goes on to the
    // next adapter.
    try {
      if (runs_under(*adapter)) return adapter;
    } catch (const std::exception& error) {
      log().debug("environment check of {} failed: {}", adapter->name(), error.what());
    } catch (...) {
      log().debug("environment check of {} failed", adapter->name());
    }
  }
  return nullptr;
}

std::vector<std::string> adapter_names() {
  std::vector<std::string> names;
  for (const AgentAdapter* adapter : all_adapters()) names.emplace_back(adapter->name());
  return names;
}

std::optional<std::string> detect_source_agent_name() {
  const AgentAdapter* adapter = detect_active_agent();
  if (adapter == nullptr) return std::nullopt;
  return std::string(adapter->name());
}

}  // namespace velmor::agents::registry
