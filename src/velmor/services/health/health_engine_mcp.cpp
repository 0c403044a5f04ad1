// Whether each configured agent will start velmor's MCP server: its entry in the agent's project
// file, velmor on PATH (the entry runs it by name), and what the agent wants first: Claude Code an
// approval of the project's servers (and a permission rule before its model may call the tools),
// Codex CLI and Gemini CLI a project they trust, Cursor the server switched on in its settings
// (which velmor cannot read).

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/mcp_config.hpp"
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/health/health_engine_internal.hpp"

namespace velmor::services::health_engine {

namespace fs = std::filesystem;
namespace mcp_config = hooks::mcp_config;
using detail::Json;
using detail::RunNote;

namespace {

constexpr std::string_view kNotStarted = "starts no velmor MCP server here";

std::optional<Json> read_json(const fs::path& path) {
  if (!base::is_regular_file(path)) return std::nullopt;
  try {
    const detail::TextRead read = detail::read_utf8_file(path);
    if (!read.text) return std::nullopt;
    return base::parse_json(*read.text);
  } catch (const std::exception& error) {
    log().debug("{} not read: {}", path.string(), error.what());
    return std::nullopt;
  }
}

bool lists_velmor(const Json& settings, std::string_view key) {
  const Json* list = base::find_member(settings, key);
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& name : *list) {
    if (name.is_string() && name == mcp_config::SERVER_NAME) return true;
  }
  return false;
}

fs::path claude_user_settings() {
  if (const auto dir = base::env_value("CLAUDE_CONFIG_DIR"))
    return fs::path(*dir) / "settings.json";
  return fs::path(base::env_value("HOME").value_or("")) / ".claude" / "settings.json";
}

// Whether Claude Code trusts the repository as a workspace: it takes permission rules from a
// project's own settings files only then. The trust dialog's answer is kept per folder (a
// parent's does not count) in its global configuration.
bool claude_trusts(const fs::path& repo_root) {
  const fs::path config = base::env_value("CLAUDE_CONFIG_DIR")
                              ? fs::path(*base::env_value("CLAUDE_CONFIG_DIR")) / ".claude.json"
                              : fs::path(base::env_value("HOME").value_or("")) / ".claude.json";
  const std::optional<Json> global = read_json(config);
  if (!global) return false;
  const Json& projects = base::object_member(*global, "projects");
  std::error_code ec;
  for (const fs::path& folder : {repo_root, fs::weakly_canonical(repo_root, ec)}) {
    const Json* accepted =
        base::find_member(base::object_member(projects, folder.string()), "hasTrustDialogAccepted");
    if (accepted != nullptr && accepted->is_boolean() && accepted->get<bool>()) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::optional<RunNote> claude_mcp_note(const fs::path& repo_root) {
  const fs::path user = claude_user_settings();
  // Any settings file may turn a server of .mcp.json off; only the user's own may approve one
  // (Claude Code takes no approval from the repository it would run).
  for (const fs::path& file : {user, repo_root / ".claude" / "settings.json",
                               repo_root / ".claude" / "settings.local.json"}) {
    if (const std::optional<Json> settings = read_json(file);
        settings && lists_velmor(*settings, "disabledMcpjsonServers")) {
      return RunNote{CheckStatus::fail,
                     "Claude Code has velmor's MCP server turned off in " + file.string(),
                     "take velmor out of disabledMcpjsonServers in " + file.string()};
    }
  }
  if (const std::optional<Json> settings = read_json(user)) {
    const Json* all = base::find_member(*settings, "enableAllProjectMcpServers");
    if (lists_velmor(*settings, "enabledMcpjsonServers") ||
        (all != nullptr && all->is_boolean() && all->get<bool>())) {
      return std::nullopt;
    }
  }
  return RunNote{CheckStatus::warn,
                 "Claude Code asks before it starts velmor's MCP server from .mcp.json",
                 "approve velmor when claude asks at its next start, or add "
                 "\"enabledMcpjsonServers\": [\"velmor\"] "
                 "to " +
                     user.string()};
}

namespace {

// What Claude Code's settings files (the user's, the project's shared and local ones) say of
// velmor's tools: the first that denies them, and whether the user's or the project's allow them.
struct PermissionRules {
  std::optional<fs::path> denied_in;
  bool by_user = false;
  bool by_project = false;
};

PermissionRules permission_rules(const fs::path& repo_root) {
  const auto names_server = [](const Json& permissions, std::string_view key) {
    const Json* list = base::find_member(permissions, key);
    if (list == nullptr || !list->is_array()) return false;
    return std::any_of(list->begin(), list->end(), [](const Json& rule) {
      return rule.is_string() && mcp_config::names_whole_server(rule.get_ref<const std::string&>());
    });
  };
  PermissionRules rules;
  const fs::path user = claude_user_settings();
  for (const fs::path& file : {user, repo_root / mcp_config::CLAUDE_SETTINGS,
                               repo_root / ".claude" / "settings.local.json"}) {
    const std::optional<Json> settings = read_json(file);
    if (!settings) continue;
    const Json& permissions = base::object_member(*settings, "permissions");
    if (names_server(permissions, "deny")) {
      rules.denied_in = file;
      return rules;
    }
    (file == user ? rules.by_user : rules.by_project) |= names_server(permissions, "allow");
  }
  return rules;
}

}  // namespace

bool claude_permission_ruled(const fs::path& repo_root) {
  const PermissionRules rules = permission_rules(repo_root);
  return rules.denied_in || rules.by_user || rules.by_project;
}

std::optional<RunNote> claude_permission_note(const fs::path& repo_root) {
  const std::string rule(mcp_config::CLAUDE_PERMISSION_RULE);
  const auto [denied_in, by_user, by_project] = permission_rules(repo_root);
  if (denied_in) {
    return RunNote{CheckStatus::fail,
                   "Claude Code refuses its model's calls of velmor's MCP tools: " +
                       denied_in->string() + " denies them",
                   "take " + rule + " out of permissions.deny in " + denied_in->string()};
  }
  if (by_user || (by_project && claude_trusts(repo_root))) return std::nullopt;
  if (by_project) {
    return RunNote{CheckStatus::warn,
                   "velmor's MCP server is registered, but Claude Code ignores the project's "
                   "permission rule " +
                       rule +
                       " until it trusts this workspace, and refuses its model's calls of "
                       "velmor's MCP tools",
                   "run claude here once and accept the trust dialog"};
  }
  return RunNote{CheckStatus::warn,
                 "velmor's MCP server is registered, but Claude Code refuses its model's calls of "
                 "velmor's MCP tools "
                 "unless a person approves each (no permission rule " +
                     rule + ")",
                 "add \"" + rule + "\" to permissions.allow in " +
                     std::string(mcp_config::CLAUDE_SETTINGS) +
                     " (velmor setup offers it), or start claude with --allowedTools " + rule};
}

}  // namespace detail

std::vector<RunNote> mcp_run_notes(const fs::path& repo_root,
                                   const std::vector<std::string>& agents) {
  std::vector<RunNote> notes;
  std::set<const mcp_config::AgentFile*> seen;
  for (const std::string& agent : agents) {
    const mcp_config::AgentFile* file = mcp_config::agent_file(agent);
    if (file == nullptr || !seen.insert(file).second) continue;
    if (mcp_config::check_entry(repo_root, *file).state != mcp_config::EntryState::registered)
      continue;
    std::optional<RunNote> note;
    if (file->agent == "claude-code") {
      note = detail::claude_mcp_note(repo_root);
      if (note) notes.push_back(std::move(*note));
      note = detail::claude_permission_note(repo_root);
    } else if (file->agent == "codex-cli") {
      note = detail::codex_trust_note(repo_root, kNotStarted);
    } else if (file->agent == "gemini-cli") {
      note = detail::gemini_trust_note(repo_root, kNotStarted);
    } else if (file->agent == "cursor") {
      note = RunNote{CheckStatus::warn, "Cursor starts velmor's MCP server once it is switched on",
                     "switch velmor on in Cursor's settings, under MCP"};
    }
    if (note) notes.push_back(std::move(*note));
  }
  return notes;
}

DoctorCheck check_mcp_server(const fs::path& repo_root) {
  const std::string id(kMcpServerId);
  const std::string label(kMcpServerLabel);
  const std::vector<std::string> agents = detail::configured_agents(repo_root);
  std::vector<std::string> said;
  std::vector<std::string> fixes;
  CheckStatus status = CheckStatus::pass;
  const auto worse = [&](CheckStatus other) {
    if (other == CheckStatus::fail || (other == CheckStatus::warn && status == CheckStatus::pass))
      status = other;
  };
  std::set<const mcp_config::AgentFile*> seen;
  bool any = false;
  for (const std::string& agent : agents) {
    const mcp_config::AgentFile* file = mcp_config::agent_file(agent);
    if (file == nullptr || !seen.insert(file).second) continue;
    any = true;
    const mcp_config::EntryCheck entry = mcp_config::check_entry(repo_root, *file);
    const std::string where(file->path);
    switch (entry.state) {
      case mcp_config::EntryState::no_file:
      case mcp_config::EntryState::absent:
        said.push_back(agent + ": not registered in " + where);
        fixes.emplace_back("velmor setup");
        worse(CheckStatus::fail);
        continue;
      case mcp_config::EntryState::unreadable:
        said.push_back(agent + ": " + entry.detail);
        fixes.push_back("fix " + where + ", then run velmor setup");
        worse(CheckStatus::fail);
        continue;
      case mcp_config::EntryState::other:
        said.push_back(agent + ": " + where + ": " + entry.detail);
        fixes.emplace_back("velmor setup");
        worse(CheckStatus::fail);
        continue;
      case mcp_config::EntryState::registered: break;
    }
    std::vector<RunNote> notes = mcp_run_notes(repo_root, {agent});
    if (notes.empty()) {
      // Claude Code's model calls the tools only where a rule allows them: said when it does.
      said.push_back(agent + ": starts it" +
                     (file->agent == "claude-code" ? ", its tools allowed" : ""));
      continue;
    }
    if (file->agent == "cursor") {
      // Cursor keeps its choice where velmor cannot look: said, not counted against the row.
      said.push_back(agent + ": starts it once switched on in Cursor's MCP settings");
      continue;
    }
    std::vector<std::string> texts;
    for (const RunNote& note : notes) {
      texts.push_back(note.text);
      fixes.push_back(note.fix);
      worse(note.status);
    }
    said.push_back(agent + ": " + base::join(texts, "; "));
  }
  if (!any)
    return DoctorCheck{id, label, CheckStatus::pass,
                       "no configured agent reads a project MCP file"};
  // The entries name velmor without a folder: without it on PATH no agent can start the server.
  if (!hooks::installer::find_on_path(hooks::installer::HOOK_COMMAND)) {
    said.emplace_back(detail::NOT_ON_PATH);
    fixes.emplace_back(detail::NOT_ON_PATH_FIX);
    worse(CheckStatus::fail);
  }
  std::vector<std::string> unique_fixes;
  for (std::string& fix : fixes) {
    if (std::find(unique_fixes.begin(), unique_fixes.end(), fix) == unique_fixes.end())
      unique_fixes.push_back(std::move(fix));
  }
  return DoctorCheck{id, label, status, base::join(said, "; "), base::join(unique_fixes, "; ")};
}

}  // namespace velmor::services::health_engine
