// The agent hook check: every row that each configured agent's adapter would install must be
// present in that agent's hook file in the repository.

#include <string>
#include <utility>
#include <vector>

#include "velmor/agents/hook_stages.hpp"
#include "velmor/agents/known_agents.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/health/health_engine_internal.hpp"

namespace velmor::services::health_engine {

namespace fs = std::filesystem;
using detail::Json;

namespace {
using velmor::base::join;

constexpr std::string_view kId = "agent_hooks";
constexpr std::string_view kLabel = "agent hooks";

std::optional<Json> read_hook_file(const fs::path& path) {
  if (!base::is_regular_file(path)) return std::nullopt;
  const detail::TextRead read = detail::read_utf8_file(path);  // bad UTF-8 crashes the check
  if (!read.text) return std::nullopt;
  return base::parse_json(*read.text);
}

// The entries registered under `event`: hooks -> event -> [...]; empty at any wrong shape.
const Json* event_entries(const Json& document, std::string_view event) {
  if (!document.is_object()) return nullptr;
  const auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return nullptr;
  const auto entries = hooks->find(event);
  if (entries == hooks->end() || !entries->is_array()) return nullptr;
  return &*entries;
}

void collect_command(const Json& handler, std::set<std::string>& out) {
  if (!handler.is_object()) return;
  const auto command = handler.find("command");
  if (command != handler.end() && command->is_string() && !command->get_ref<const std::string&>().empty()) {
    out.insert(command->get<std::string>());
  }
}

}  // namespace

namespace detail {

// The agents the project-local configuration lists: truthy entries of `agents`, as text.
// Anything unusable gives none; the project-config check reports a broken file.
std::vector<std::string> configured_agents(const fs::path& repo_root) {
  std::vector<std::string> agents;
  const fs::path path = paths::config_yaml(repo_root);
  if (!base::is_regular_file(path)) return agents;
  try {
    const TextRead read = read_utf8_file(path);
    if (!read.text) return agents;
    const base::YamlLoad load = base::load_yaml(*read.text);
    if (!load.ok() || !load.value.is_object()) return agents;
    const auto list = load.value.find("agents");
    if (list == load.value.end() || !list->is_array()) return agents;
    for (const Json& entry : *list) {
      if (truthy(entry)) agents.push_back(text_form(entry));
    }
  } catch (const UnicodeDecodeError& error) {
    base::log<"velmor_precommit.services.health_engine">().debug("agents not read: {}",
                                                                 error.what());
  }
  return agents;
}

std::optional<std::vector<ExpectedRow>> expected_agent_hook_rows(const fs::path& /*repo_root*/,
                                                                 std::string_view agent_name) {
  // The rows the installer writes, from the same place.
  const auto installed = agents::registry::installed_hook_rows(agent_name);
  if (!installed) return std::nullopt;
  std::vector<ExpectedRow> rows;
  for (const auto& hook : *installed) rows.push_back({hook.type, hook.event, hook.command});
  return rows;
}

std::set<std::string> commands_at_event(const fs::path& repo_root, std::string_view hook_type,
                                        std::string_view event) {
  // The hook-stage table owns the type-to-file mapping and the file's layout; an unknown type
  // has no file.
  const auto path = agents::hook_stages::hook_file_for(repo_root, hook_type);
  const auto layout = agents::hook_stages::hook_layout_for(hook_type);
  if (!path || !layout) return {};
  return commands_in_hook_file(*path, event, *layout);
}

std::set<std::string> commands_in_hook_file(const fs::path& path, std::string_view event,
                                            agents::hook_stages::HookLayout layout) {
  std::set<std::string> out;
  const auto document = read_hook_file(path);
  if (!document) return out;
  const Json* entries = event_entries(*document, event);
  if (entries == nullptr) return out;
  for (const Json& entry : *entries) {
    for (const Json& handler : agents::hook_stages::handlers_of(entry, layout))
      collect_command(handler, out);
  }
  return out;
}

}  // namespace detail

std::vector<detail::RunNote> agent_run_notes(const fs::path& repo_root,
                                             const std::vector<std::string>& agents) {
  std::vector<detail::RunNote> notes;
  std::set<std::string> seen;  // hook types: two names of one agent are looked at once
  for (const std::string& agent : agents) {
    const auto rows = detail::expected_agent_hook_rows(repo_root, agent);
    if (!rows || rows->empty() || !seen.insert(rows->front().hook_type).second) continue;
    std::vector<detail::RunNote> more;
    if (rows->front().hook_type == "codex-hook") {
      more = detail::codex_run_notes(repo_root, *rows);
      // Codex runs git, and so the git hooks, through a login shell, whose PATH is its own.
      if (hooks::installer::find_on_path(hooks::installer::HOOK_COMMAND)) {
        if (auto shell = detail::login_shell_note()) more.push_back(std::move(*shell));
      }
    } else if (rows->front().hook_type == "gemini-hook") {
      more = detail::gemini_run_notes(repo_root);
      more.push_back(detail::gemini_git_note());
    }
    for (auto& note : more) notes.push_back(std::move(note));
  }
  return notes;
}

DoctorCheck check_agent_hooks(const fs::path& repo_root) {
  const std::vector<std::string> agents = detail::configured_agents(repo_root);
  if (agents.empty()) {
    return DoctorCheck{std::string(kId), std::string(kLabel), CheckStatus::warn,
                       "no agents configured — phase injection hooks not verified",
                       "add agents in .velmor/.platform/config.yaml and run velmor setup hooks"};
  }
  std::vector<std::string> problems;
  std::vector<std::string> verified;
  std::vector<std::string> guidance_only;
  bool has_rows = false;
  for (const std::string& agent : agents) {
    const auto expected = detail::expected_agent_hook_rows(repo_root, agent);
    if (!expected) {
      // Set-up serves some agents with guidance alone (Windsurf, GitHub Copilot): nothing to
      // check. Any other name without an adapter is exactly the silently broken install to catch.
      const agents::known_agents::KnownAgent* known = agents::known_agents::find_known_agent(agent);
      if (known != nullptr && known->guidance_only) {
        guidance_only.push_back(agent);
      } else {
        problems.push_back(agent + ": unknown agent name (no adapter)");
      }
      continue;
    }
    verified.push_back(agent);
    has_rows = has_rows || !expected->empty();
    std::vector<std::string> missing;
    for (const auto& expected_row : *expected) {
      const auto installed = detail::commands_at_event(repo_root, expected_row.hook_type, expected_row.event);
      if (installed.count(expected_row.command) == 0) missing.push_back(expected_row.event);
    }
    if (!missing.empty()) problems.push_back(agent + ": missing " + join(missing, ", "));
  }
  std::string fix = problems.empty() ? "" : "velmor setup hooks";
  // Rows whose command cannot be found fail in the agent with status 127 on every call.
  if (has_rows && !hooks::installer::find_on_path(hooks::installer::HOOK_COMMAND)) {
    problems.push_back(std::string(detail::NOT_ON_PATH));
    fix += std::string(fix.empty() ? "" : "; ") + std::string(detail::NOT_ON_PATH_FIX);
  }
  // Rows in place are not yet rows that run: the agent must trust the project and run them.
  bool fails = !problems.empty();
  for (const detail::RunNote& note : agent_run_notes(repo_root, agents)) {
    fails = fails || note.status == CheckStatus::fail;
    problems.push_back(note.text);
    fix += (fix.empty() ? "" : "; ") + note.fix;
  }
  std::vector<std::string> said = problems;
  if (problems.empty() && !verified.empty()) said.push_back("verified for " + join(verified, ", "));
  if (!guidance_only.empty())
    said.push_back(join(guidance_only, ", ") + ": guidance only, no hook rows to check");
  if (!problems.empty()) {
    return DoctorCheck{std::string(kId), std::string(kLabel),
                       fails ? CheckStatus::fail : CheckStatus::warn, join(said, "; "), fix};
  }
  return DoctorCheck{std::string(kId), std::string(kLabel), CheckStatus::pass, join(said, "; ")};
}

}  // namespace velmor::services::health_engine
