#pragma once
// The doctor: a read-only health check of a repository's velmor installation, one row per
// check (git configuration, git hooks, project configuration, rules cache, agent hooks, and
// the user's own velmor folder).
//
// It prints nothing, writes nothing and changes no git setting. The runner never lets a
// check's failure escape: a check that breaks becomes a FAIL row naming the error, and the
// checks after it still run. A missing, unreadable or malformed file is reported in its
// check's row, never passed over.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/hook_stages.hpp"

namespace velmor::services::health_engine {

enum class CheckStatus { pass, fail, warn };

// "pass", "fail", "warn": how a consumer shows or stores a status.
std::string_view status_value(CheckStatus status);

// One row of the report; immutable once built.
struct DoctorCheck {
  const std::string id;
  const std::string label;
  const CheckStatus status;
  const std::string detail = "";
  const std::string fix = "";

  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

// Bytes that are not valid UTF-8 where a check needs text it can trust (a hook file). The
// message names the first bad byte and its position.
class UnicodeDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using CheckFunction = DoctorCheck (*)(const std::filesystem::path& repo_root);

struct CheckEntry {
  std::string_view id;
  std::string_view label;
  CheckFunction check;
};

// The checks in the order they run and are reported.
extern const std::array<CheckEntry, 9> DOCTOR_CHECKS;

// Runs every check of DOCTOR_CHECKS against `repo_root`: always one row per check, in table
// order.
std::vector<DoctorCheck> run_doctor_checks(const std::filesystem::path& repo_root);

DoctorCheck check_git_config(const std::filesystem::path& repo_root);
DoctorCheck check_git_hooks(const std::filesystem::path& repo_root);
DoctorCheck check_project_config(const std::filesystem::path& repo_root);
DoctorCheck check_rules_cache(const std::filesystem::path& repo_root);
DoctorCheck check_agent_hooks(const std::filesystem::path& repo_root);
// Whether each configured agent will start velmor's MCP server: registered in its project file,
// velmor on PATH, and the agent's approval or trust given.
inline constexpr std::string_view kMcpServerId = "mcp_server", kMcpServerLabel = "MCP server";
DoctorCheck check_mcp_server(const std::filesystem::path& repo_root);
// The user's `~/.velmor/`, whatever the repository: FAIL naming what cannot be read or written
// there (a folder that cannot be written, a configuration file that cannot be used).
inline constexpr std::string_view kVelmorHomeId = "velmor_home", kVelmorHomeLabel = "velmor home";
DoctorCheck check_velmor_home(const std::filesystem::path& repo_root);
// The commit records waiting for the platform: how many, since when (WARN while any wait).
inline constexpr std::string_view kRecordUploadId = "record_upload",
                                  kRecordUploadLabel = "record upload";
DoctorCheck check_record_upload(const std::filesystem::path& repo_root);
// Files git tracks where this clone keeps its own state (`.velmor/.platform/`, `.velmor/changes/`,
// `.velmor/.loop-override`): WARN naming them, since they are not read as this clone's.
inline constexpr std::string_view kCloneStateId = "clone_state", kCloneStateLabel = "clone state";
DoctorCheck check_clone_state(const std::filesystem::path& repo_root);

// The row as the doctor shows it in local mode, where no rules can be fetched: a failing
// rules cache passes when `local_rules_path` names rule documents in the repository (they are
// the rules there, and the row says they reach agents), else its fix names the ways to get
// rules. Other rows come back unchanged.
DoctorCheck for_local_mode(const DoctorCheck& check, const std::filesystem::path& repo_root);

// Whether Codex CLI's config.toml holds an approval of a hook of the project's
// `.codex/hooks.json` (its `[hooks.state]` tables outlive the rows they approved).
bool codex_keeps_hook_approvals(const std::filesystem::path& repo_root);

namespace detail {

inline constexpr std::chrono::milliseconds GIT_CONFIG_TIMEOUT{10'000};

// The problem and the fix of hook rows whose command is not on PATH.
inline constexpr std::string_view NOT_ON_PATH = "velmor not found on PATH (the hooks run it by name)";
inline constexpr std::string_view NOT_ON_PATH_FIX = "put velmor on PATH: bash scripts/install.sh in velmor's source";
inline constexpr std::string_view LOCAL_RULES_FIX =
    "set local_rules_path in .velmor/.platform/config.yaml, or velmor auth login and velmor setup "
    "project <id>, "
    "then velmor state bootstrap";

// The rule documents that `local_rules_path` of the project-local configuration names, when
// agents are given at least one of them (services/rules/rules_local.hpp). Shown relative to the
// root.
std::optional<std::string> usable_local_rules(const std::filesystem::path& repo_root);

// One git setting as git reports it in `repo_root` (any scope), trimmed; nullopt when it is
// unset or blank, or when git cannot be started or does not answer within `timeout`.
std::optional<std::string> git_config(const std::filesystem::path& repo_root, std::string_view key,
                                       std::chrono::milliseconds timeout = GIT_CONFIG_TIMEOUT);

// A `.git` entry directly under the root, or else any value of "core.bare".
bool is_git_repo(const std::filesystem::path& repo_root);

// The name of an error's type for the crash row ("UnicodeDecodeError", "filesystem_error").
std::string error_type_name(const std::exception& error);

// Something that keeps an agent from running velmor's rows, in one line, with its fix.
struct RunNote {
  CheckStatus status;  // warn: the agent asks the user first; fail: it will not run them
  std::string text;
  std::string fix;
  friend bool operator==(const RunNote&, const RunNote&) = default;
};

inline constexpr std::chrono::milliseconds LOGIN_SHELL_TIMEOUT{5'000};

// A login shell (`bash -lc`, as Codex CLI runs commands) that finds no velmor; nullopt when
// it finds one, or when it cannot be asked (no bash, no answer within `timeout`).
std::optional<RunNote> login_shell_note(std::chrono::milliseconds timeout = LOGIN_SHELL_TIMEOUT);

// What a hook row of an agent must look like when installed.
struct ExpectedRow {
  std::string hook_type;
  std::string event;
  std::string command;
  friend bool operator==(const ExpectedRow&, const ExpectedRow&) = default;
};

// The rows the agent's adapter would install (its session-start row first), nullopt when the
// registry has no adapter for the name. `repo_root` is not consulted.
std::optional<std::vector<ExpectedRow>> expected_agent_hook_rows(const std::filesystem::path& repo_root,
                                                                 std::string_view agent_name);

// Codex CLI's trust of the project and its approval of velmor's `rows` in `.codex/hooks.json`,
// from its config.toml (CODEX_HOME, else ~/.codex).
std::vector<RunNote> codex_run_notes(const std::filesystem::path& repo_root,
                                     const std::vector<ExpectedRow>& rows);

// What Claude Code wants before it starts velmor's server of `.mcp.json`: an approval the
// user's own settings give, and no settings file turning it off; nullopt when nothing is
// wanted.
std::optional<RunNote> claude_mcp_note(const std::filesystem::path& repo_root);

// What Claude Code does with its model's calls of velmor's tools: nullopt when a permission rule
// of its settings (the user's, the project's shared or local ones) allows them all; else a note
// (warn: the calls are refused unless a person approves each; fail: a rule denies them).
std::optional<RunNote> claude_permission_note(const std::filesystem::path& repo_root);

// Whether a settings file of Claude Code's allows or denies velmor's tools already (trust
// aside): then set-up has no rule to offer.
bool claude_permission_ruled(const std::filesystem::path& repo_root);

// Codex CLI's trust level of the project ("trusted", "untrusted"), from its config.toml; nullopt
// when it has none.
std::optional<std::string> codex_trust_level(const std::filesystem::path& repo_root);

// What Codex CLI's trust of the project keeps it from: `what` ends the note's text ("runs none
// of velmor's rows"); nullopt when it trusts the project.
std::optional<RunNote> codex_trust_note(const std::filesystem::path& repo_root,
                                        std::string_view what);

// The same of Gemini CLI's trust of the folder.
std::optional<RunNote> gemini_trust_note(const std::filesystem::path& repo_root,
                                         std::string_view what);

// Gemini CLI's trust of the folder, from its trusted folders file
// (GEMINI_CLI_TRUSTED_FOLDERS_PATH, else ~/.gemini/trustedFolders.json under GEMINI_CLI_HOME
// or the home folder), unless its user settings turn folder trust off.
std::vector<RunNote> gemini_run_notes(const std::filesystem::path& repo_root);

// Gemini CLI's shell runs git with hooks switched off (and without the user's git settings):
// the git hooks never check or seal a commit made there.
RunNote gemini_git_note();

// The commands installed at one event in the hook file of one hook type; empty for a hook
// type without a file.
std::set<std::string> commands_at_event(const std::filesystem::path& repo_root,
                                        std::string_view hook_type, std::string_view event);

// The commands at one event of a hook file of the given layout. A missing, unreadable or
// malformed file gives no commands; bytes that are not UTF-8 throw UnicodeDecodeError.
std::set<std::string> commands_in_hook_file(const std::filesystem::path& path,
                                            std::string_view event,
                                            agents::hook_stages::HookLayout layout);

}  // namespace detail

// What keeps the given agents (set-up's or the registry's names) from running velmor's rows in
// this repository: the agent's trust of it and its approval of the rows, for Codex CLI a login
// shell that finds no velmor, and for Gemini CLI a shell that runs git without its hooks.
std::vector<detail::RunNote> agent_run_notes(const std::filesystem::path& repo_root,
                                             const std::vector<std::string>& agents);

// What keeps each agent of `agents` whose project file holds velmor's MCP server from starting
// it: Claude Code's approval, Codex CLI's and Gemini CLI's trust of the project, Cursor's switch.
std::vector<detail::RunNote> mcp_run_notes(const std::filesystem::path& repo_root,
                                           const std::vector<std::string>& agents);

}  // namespace velmor::services::health_engine

template <>
struct std::hash<velmor::services::health_engine::DoctorCheck> {
  std::size_t operator()(const velmor::services::health_engine::DoctorCheck& row) const noexcept;
};
