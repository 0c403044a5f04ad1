// The doctor's records, git lookups, the git, project-config and rules-cache checks, and the
// runner.

#include "velmor/services/health/health_engine.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/hooks/hook_script.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/precommit_framework.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/health/health_engine_internal.hpp"
#include "velmor/services/rules/rules_local.hpp"

namespace velmor::services::health_engine {

namespace fs = std::filesystem;
namespace installer = velmor::hooks::installer;
using detail::Json;

namespace {

DoctorCheck row(std::string_view id, std::string_view label, CheckStatus status, std::string detail,
                std::string fix = "") {
  return DoctorCheck{std::string(id), std::string(label), status, std::move(detail), std::move(fix)};
}

constexpr std::string_view kGitConfigId = "git_config", kGitConfigLabel = "git config";
constexpr std::string_view kGitHooksId = "git_hooks", kGitHooksLabel = "git hooks";
constexpr std::string_view kProjectConfigId = "project_config", kProjectConfigLabel = "project config";
constexpr std::string_view kRulesCacheId = "rules_cache", kRulesCacheLabel = "rules cache";

constexpr std::string_view kConfigFix = "fix the file or run velmor setup to recreate it";
// Where the repository's own rule documents reach agents.
constexpr std::string_view kReachAgents =
    ", given to agents at session start, before a commit and over MCP";

// Where the first byte that breaks UTF-8 is, in the words other tools use for it.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // `count` bytes from `pos` on cannot be decoded: one is named by its value, more by their span.
  auto message = [&](std::size_t pos, std::size_t count, const char* reason) {
    char buf[128];
    if (count == 1) {
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", at(pos),
                    pos, reason);
    } else {
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos,
                    pos + count - 1, reason);
    }
    return std::string(buf);
  };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return message(i, 1, "invalid start byte");
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) return message(i, n - i, "unexpected end of data");
      const unsigned char c = at(i + k);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) {
        return message(i, k, "invalid continuation byte");  // the bytes before the bad one
      }
    }
    i += length;
  }
  return std::nullopt;
}

// Reads and parses a YAML file; on failure `error` holds the reason (the operating system's,
// the decoder's or the YAML reader's words) and the result is unset.
std::optional<Json> load_yaml_file(const fs::path& path, std::string& error) {
  detail::TextRead read;
  try {
    read = detail::read_utf8_file(path);
  } catch (const UnicodeDecodeError& bad) {
    error = bad.what();
    return std::nullopt;
  }
  if (!read.text) {
    error = read.os_error;
    return std::nullopt;
  }
  base::YamlLoad load = base::load_yaml(*read.text);
  if (!load.ok()) {
    error = load.message;
    return std::nullopt;
  }
  return std::move(load.value);
}

// The hook a check looks at: its file name, the markers and commands that make it velmor's, and
// the problem named when it has a marker but no command.
struct HookLook {
  std::string_view name;
  std::initializer_list<std::string_view> markers;
  std::initializer_list<std::string_view> commands;
  std::string_view command_problem;
};

bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The line of the first of `commands` that stands outside a comment; nullopt when they appear in
// comments only.
std::optional<std::size_t> command_line(std::string_view text,
                                        std::initializer_list<std::string_view> commands) {
  std::size_t number = 0;
  for (std::string_view line : base::split_lines_basic(text)) {
    const std::string_view code = line.substr(0, line.find('#'));
    if (holds_any(code, commands)) return number;
    ++number;
  }
  return std::nullopt;
}

// A hook of velmor's standing in a script that git runs: marker and command there, and the
// command before any exec or exit that ends the script.
std::optional<std::string> script_problem(std::string_view text, const HookLook& hook) {
  const std::string name(hook.name);
  if (!holds_any(text, hook.markers)) return name + " missing velmor marker";
  if (!holds_any(text, hook.commands)) return std::string(hook.command_problem);
  const auto line = command_line(text, hook.commands);
  if (line && !velmor::hooks::hook_script::reach(text).reaches(*line)) {
    return name + ": velmor's lines stand after an exec or exit, where git never runs them";
  }
  return std::nullopt;
}

// A hook the pre-commit framework generated: velmor runs where the framework's configuration
// runs its command at this hook's stage, or from the `.legacy` hook the framework runs first.
std::optional<std::string> framework_problem(const fs::path& repo_root, const fs::path& hooks_dir,
                                             const std::string& config, const HookLook& hook) {
  namespace framework = velmor::hooks::precommit_framework;
  const std::string name(hook.name);
  const std::string lead = name + ": the pre-commit framework runs it, and " + config;
  const std::vector<std::string> commands(hook.commands.begin(), hook.commands.end());
  const fs::path path = repo_root / config;
  std::string error;
  std::optional<Json> value;
  if (base::is_regular_file(path)) value = load_yaml_file(path, error);
  if (value &&
      framework::runs_at(*value, hook.name, commands, installer::published_framework_hooks()))
    return std::nullopt;
  const fs::path legacy = hooks_dir / (name + ".legacy");
  if (base::is_regular_file(legacy) && ::access(legacy.c_str(), X_OK) == 0) {
    const detail::TextRead read = detail::read_utf8_file(legacy);
    if (read.text && !script_problem(*read.text, hook)) return std::nullopt;
  }
  if (!base::is_regular_file(path)) return lead + " is missing";
  if (!value) return lead + " is not valid YAML";
  return lead + " runs no velmor hook at its stage";
}

// The first problem of one hook file, if any.
std::optional<std::string> hook_problem(const fs::path& repo_root, const fs::path& hooks_dir,
                                        const HookLook& hook) {
  const std::string name(hook.name);
  const fs::path file = hooks_dir / name;
  if (!base::is_regular_file(file)) return name + " hook missing";
  const detail::TextRead read = detail::read_utf8_file(file);  // bad UTF-8 crashes the check
  if (!read.text) return name + " hook unreadable";
  if (const auto config = velmor::hooks::precommit_framework::generated_hook_config(*read.text)) {
    return framework_problem(repo_root, hooks_dir, *config, hook);
  }
  return script_problem(*read.text, hook);
}

// What this checkout lacks of the scripts velmor's hook lines run when they are there (a linked
// worktree, set-up's files not committed yet): `missing`, those scripts; `skipping`, the hooks
// whose lines then run nothing at all (an earlier set-up wrote them), where the lines written
// now call velmor itself.
struct CheckoutScripts {
  std::vector<std::string> missing;
  std::vector<std::string> skipping;
};

CheckoutScripts checkout_scripts(const fs::path& repo_root, const fs::path& hooks_dir) {
  CheckoutScripts out;
  for (const installer::GitHook& hook : installer::GIT_HOOKS) {
    const base::FileRead read =
        base::read_regular_file(hooks_dir / hook.name, detail::kMaxReadBytes, false);
    if (!read) continue;
    for (std::string_view script :
         {installer::ATTESTATION_CHECK_SCRIPT, installer::POST_COMMIT_UPLOAD_SCRIPT,
          installer::PRE_PUSH_SCRIPT}) {
      const std::string guard = "[ -f \"" + std::string(script) + "\" ]";
      if (read.data.find(guard) == std::string::npos || base::is_regular_file(repo_root / script))
        continue;
      if (std::find(out.missing.begin(), out.missing.end(), script) == out.missing.end())
        out.missing.emplace_back(script);
      if (!installer::runs_without_script(read.data, hook) &&
          std::find(out.skipping.begin(), out.skipping.end(), hook.name) == out.skipping.end())
        out.skipping.emplace_back(hook.name);
    }
  }
  return out;
}

}  // namespace

std::string_view status_value(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass:
      return "pass";
    case CheckStatus::fail:
      return "fail";
    case CheckStatus::warn:
      return "warn";
  }
  return "fail";
}

const std::array<CheckEntry, 9> DOCTOR_CHECKS = {{
    {kGitConfigId, kGitConfigLabel, &check_git_config},
    {kGitHooksId, kGitHooksLabel, &check_git_hooks},
    {kProjectConfigId, kProjectConfigLabel, &check_project_config},
    {kRulesCacheId, kRulesCacheLabel, &check_rules_cache},
    {"agent_hooks", "agent hooks", &check_agent_hooks},
    {kMcpServerId, kMcpServerLabel, &check_mcp_server},
    {kVelmorHomeId, kVelmorHomeLabel, &check_velmor_home},
    {kCloneStateId, kCloneStateLabel, &check_clone_state},
    {kRecordUploadId, kRecordUploadLabel, &check_record_upload},
}};

namespace detail {

TextRead read_utf8_file(const fs::path& path) {
  TextRead out;
  base::FileRead read = base::read_regular_file(path, kMaxReadBytes);
  switch (read.status) {
    case base::ReadStatus::ok:
      break;
    case base::ReadStatus::missing:
      out.os_error = "No such file or directory: " + base::quoted_form(path.string());
      return out;
    case base::ReadStatus::not_regular:
      out.os_error = "Not a regular file: " + base::quoted_form(path.string());
      return out;
    case base::ReadStatus::too_large:
      out.os_error = "File too large (" + std::to_string(read.size) + " bytes): " +
                     base::quoted_form(path.string());
      return out;
    case base::ReadStatus::failed:
      out.os_error = read.error + ": " + base::quoted_form(path.string());
      return out;
  }
  if (auto bad = utf8_error(read.data)) throw UnicodeDecodeError(*bad);
  out.text = std::move(read.data);
  return out;
}

std::string text_form(const Json& value) { return base::yaml_text_form(value); }

std::optional<std::string> git_config(const fs::path& repo_root, std::string_view key,
                                      std::chrono::milliseconds timeout) {
  try {
    const repo::GitResult result =
        repo::run_git({.args = {"config", std::string(key)}, .cwd = repo_root, .timeout = timeout});
    if (!result.ok()) {
      if (result.timed_out) log().debug("git config {} timed out in {}", key, repo_root.string());
      return std::nullopt;  // not set, git missing, or no answer in time
    }
    const std::string text = base::decode_utf8_lossy(result.out);
    const std::string_view value = base::strip(text);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  } catch (const std::exception& error) {
    log().debug("git config {} failed: {}", key, error.what());
    return std::nullopt;
  }
}

bool is_git_repo(const fs::path& repo_root) {
  std::error_code ec;
  if (fs::exists(repo_root / ".git", ec)) return true;
  // A bare repository has no `.git` entry but answers for core.bare.
  return git_config(repo_root, "core.bare").has_value();
}

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  const std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Drop the namespaces, not what sits inside template arguments.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

}  // namespace detail

DoctorCheck check_git_config(const fs::path& repo_root) {
  const auto make = [](CheckStatus status, std::string detail, std::string fix = "") {
    return row(kGitConfigId, kGitConfigLabel, status, std::move(detail), std::move(fix));
  };
  if (!detail::is_git_repo(repo_root)) {
    return make(CheckStatus::warn, "not a git repository — hook checks may not apply");
  }
  const auto bare = detail::git_config(repo_root, "core.bare");
  if (bare && base::lower(*bare) == "true") {
    return make(CheckStatus::fail, "core.bare is true — velmor hooks require a normal working tree",
                "use a non-bare clone for development");
  }
  if (const auto raw = detail::git_config(repo_root, "core.hooksPath")) {
    // Resolved the way git resolves it, "~" included, so the row shows where git really looks.
    const fs::path resolved = installer::expand_hooks_path(repo_root, *raw);
    std::error_code ec;
    if (!fs::is_directory(resolved, ec)) {
      return make(CheckStatus::fail,
                  "core.hooksPath=" + base::quoted_form(*raw) + " but directory missing (" +
                      resolved.string() + ") — git runs no hooks at all",
                  "git config --unset core.hooksPath  or  mkdir the directory and run velmor setup hooks");
    }
    return make(CheckStatus::pass, "core.hooksPath → " + resolved.string());
  }
  return make(CheckStatus::pass, "default .git/hooks");
}

DoctorCheck check_git_hooks(const fs::path& repo_root) {
  if (!detail::is_git_repo(repo_root)) {
    return row(kGitHooksId, kGitHooksLabel, CheckStatus::warn, "not a git repository — skipped");
  }
  const fs::path hooks_dir = installer::resolve_hooks_dir(repo_root);
  const HookLook looks[] = {
      {installer::PRE_COMMIT_HOOK,
       {installer::VELMOR_MARKER, "velmor-precommit"},
       {"velmor-attestation-check", "velmor check"},
       "pre-commit missing attestation check command"},
      {installer::POST_COMMIT_HOOK,
       {installer::VELMOR_POST_COMMIT_MARKER},
       {"velmor-post-commit-upload"},
       "post-commit missing upload command"},
      {installer::PRE_MERGE_COMMIT_HOOK,
       {installer::VELMOR_PRE_MERGE_COMMIT_MARKER},
       {"velmor-attestation-check", "velmor check"},
       "pre-merge-commit missing attestation check command"},
      {installer::POST_MERGE_HOOK,
       {installer::VELMOR_POST_MERGE_MARKER},
       {"velmor-post-commit-upload"},
       "post-merge missing upload command"},
      {installer::PRE_PUSH_HOOK,
       {installer::VELMOR_PRE_PUSH_MARKER},
       {"velmor-pre-push"},
       "pre-push missing records push command"},
      {installer::COMMIT_MSG_HOOK,
       {installer::VELMOR_COMMIT_MSG_MARKER},
       {"velmor-attestation-check.sh --commit-msg", "velmor check --commit-msg"},
       "commit-msg missing the attestation of a person's commit from its message"},
  };
  std::vector<std::string> problems;
  for (const HookLook& look : looks) {
    if (auto problem = hook_problem(repo_root, hooks_dir, look))
      problems.push_back(std::move(*problem));
  }
  // Hooks whose script this checkout lacks run nothing there, unless their lines run velmor.
  const CheckoutScripts scripts = checkout_scripts(repo_root, hooks_dir);
  if (!scripts.skipping.empty()) {
    problems.push_back("velmor's lines in " + base::join(scripts.skipping, ", ") +
                       " run nothing in this checkout, which has no " +
                       base::join(scripts.missing, ", "));
  }
  // Hooks that cannot find the command they run pass every commit unchecked.
  const bool unreachable = !installer::find_on_path(installer::HOOK_COMMAND);
  std::string fix = problems.empty() ? "" : "velmor setup hooks";
  if (unreachable) {
    problems.push_back(std::string(detail::NOT_ON_PATH));
    fix += std::string(fix.empty() ? "" : "; ") + std::string(detail::NOT_ON_PATH_FIX);
  }
  // A hooks folder the repository shares takes velmor's lines to every clone with a commit.
  std::string where = hooks_dir.string();
  if (const auto shared = installer::shared_hooks_folder(repo_root, hooks_dir))
    where += " (" + installer::shared_hooks_note(*shared) + ")";
  if (problems.empty()) {
    std::string detail = where;
    if (!scripts.missing.empty()) {
      detail += "; this checkout has no " + base::join(scripts.missing, ", ") +
                " (not committed here): the hooks call velmor itself";
    }
    return row(kGitHooksId, kGitHooksLabel, CheckStatus::pass, std::move(detail));
  }
  std::string detail = where + ": " + problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) detail += "; " + problems[i];
  return row(kGitHooksId, kGitHooksLabel, CheckStatus::fail, std::move(detail), std::move(fix));
}

DoctorCheck check_project_config(const fs::path& repo_root) {
  const auto make = [](CheckStatus status, std::string detail, std::string fix = "") {
    return row(kProjectConfigId, kProjectConfigLabel, status, std::move(detail), std::move(fix));
  };
  // The canonical file alone: legacy files are the loader's business, not a health question.
  const fs::path path = paths::config_yaml(repo_root);
  if (!base::is_regular_file(path)) {
    return make(CheckStatus::pass, "no .velmor/.platform/config.yaml (local-only harness)");
  }
  if (repo::tracked_as_own_state(repo_root, path)) {
    return make(CheckStatus::pass,
                "config.yaml is tracked by git and not read: no settings (see clone state)");
  }
  std::string error;
  const auto value = load_yaml_file(path, error);
  if (!value) {
    return make(CheckStatus::fail, "config.yaml unreadable or invalid YAML: " + error, std::string(kConfigFix));
  }
  if (!value->is_object()) {
    return make(CheckStatus::fail, "config.yaml must be a YAML mapping", std::string(kConfigFix));
  }
  const auto project_id = value->find("project_id");
  if (project_id != value->end() && detail::truthy(*project_id)) {
    return make(CheckStatus::pass, "project_id=" + detail::text_form(*project_id));
  }
  return make(CheckStatus::pass, "readable config, no project_id (harness-only / team-scoped rules)");
}

DoctorCheck check_rules_cache(const fs::path& repo_root) {
  // The rules come from a bootstrap (a sync fetches only the state and the diagram), which
  // stops at once where a state is cached unless told to refresh.
  const std::string fix = base::is_regular_file(paths::resolve(repo_root, "velmorstate.yaml"))
                              ? "velmor state bootstrap --refresh"
                              : "velmor state bootstrap";
  const auto fail = [&fix](std::string detail) {
    return row(kRulesCacheId, kRulesCacheLabel, CheckStatus::fail, std::move(detail), fix);
  };
  const fs::path path = paths::rules_yaml(repo_root);
  if (!base::is_regular_file(path)) return fail("ruzizorezed.yaml not found");
  std::string error;
  const auto value = load_yaml_file(path, error);
  if (!value) return fail("ruzizorezed.yaml invalid: " + error);
  if (value->is_null()) return fail("ruzizorezed.yaml is empty");
  const fs::path relative = path.lexically_relative(repo_root);
  if (relative.empty() || *relative.begin() == "..") {
    throw std::invalid_argument(path.string() + " is not beneath " + repo_root.string());
  }
  std::string detail = relative.string();
  if (const auto local = detail::usable_local_rules(repo_root))
    detail += "; local rules: " + *local + std::string(kReachAgents);
  return row(kRulesCacheId, kRulesCacheLabel, CheckStatus::pass, detail);
}

namespace detail {

std::optional<std::string> usable_local_rules(const fs::path& repo_root) {
  // One document given is enough to know: the others are not read.
  const std::optional<rules_local::LocalRules> local =
      rules_local::read_local_rules(repo_root, {.documents = 1, .characters = 1});
  if (!local || local->documents.empty()) return std::nullopt;
  return local->shown;
}

}  // namespace detail

DoctorCheck for_local_mode(const DoctorCheck& check, const fs::path& repo_root) {
  if (check.id != kRulesCacheId || check.status != CheckStatus::fail) return check;
  if (const auto local = detail::usable_local_rules(repo_root)) {
    return row(check.id, check.label, CheckStatus::pass,
               "local rules: " + *local + std::string(kReachAgents));
  }
  return row(check.id, check.label, check.status, check.detail, std::string(detail::LOCAL_RULES_FIX));
}

DoctorCheck check_clone_state(const fs::path& repo_root) {
  const std::vector<std::string> tracked = repo::tracked_own_state(repo_root);
  if (tracked.empty())
    return row(kCloneStateId, kCloneStateLabel, CheckStatus::pass,
               "git tracks nothing where this clone keeps its own state");
  return row(kCloneStateId, kCloneStateLabel, CheckStatus::warn,
             repo::tracked_own_state_text(tracked),
             "git rm -r --cached <path> for each, then commit");
}

std::vector<DoctorCheck> run_doctor_checks(const fs::path& repo_root) {
  std::vector<DoctorCheck> rows;
  rows.reserve(DOCTOR_CHECKS.size());
  for (const CheckEntry& entry : DOCTOR_CHECKS) {
    try {
      rows.push_back(entry.check(repo_root));
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being cancelled is no failure of the check
    } catch (const std::exception& error) {
      log().debug("check {} crashed: {}", entry.id, error.what());
      rows.push_back(row(entry.id, entry.label, CheckStatus::fail,
                         "check crashed: " + detail::error_type_name(error) + ": " + error.what()));
    } catch (...) {
      rows.push_back(row(entry.id, entry.label, CheckStatus::fail, "check crashed: unknown error: "));
    }
  }
  return rows;
}

}  // namespace velmor::services::health_engine

std::size_t std::hash<velmor::services::health_engine::DoctorCheck>::operator()(
    const velmor::services::health_engine::DoctorCheck& row) const noexcept {
  std::size_t seed = std::hash<std::string>{}(row.id);
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(row.label));
  mix(static_cast<std::size_t>(row.status));
  mix(std::hash<std::string>{}(row.detail));
  mix(std::hash<std::string>{}(row.fix));
  return seed;
}
