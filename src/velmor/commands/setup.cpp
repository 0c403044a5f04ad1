#include "velmor/commands/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/agents/known_agents.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/hooks/agent_guidance.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/mcp_config.hpp"
#include "velmor/hooks/removal.hpp"
#include "velmor/hooks/scripts.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/attestation.hpp"
#include "velmor/services/commit_record.hpp"
#include "velmor/services/device_login.hpp"
#include "velmor/services/health_engine.hpp"
#include "velmor/services/project_link.hpp"
#include "velmor/services/record_exchange.hpp"
#include "velmor/services/record_outbox.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;
namespace guidance = hooks::agent_guidance;
namespace installer = hooks::installer;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.setup">;

std::string label_of(std::string_view agent) {
  const agents::known_agents::KnownAgent* known = agents::known_agents::find_known_agent(agent);
  return std::string(known != nullptr ? known->label : agent);
}

std::string file_of(std::string_view agent) { return std::string(guidance::agent_file_for(agent).value_or("")); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The path as printed: relative to the repository root, with "/" separators.
std::string shown_path(const fs::path& path, const fs::path& repo_root) {
  return path.lexically_relative(repo_root).generic_string();
}

// A folder or file of the set-up must not lead out of the repository through a link.
void refuse_outside(const fs::path& path, const fs::path& repo_root) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path root = fs::weakly_canonical(repo_root, ec);
  const fs::path rel = real.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == "..") {
    throw groundwork::RefusedWriteError("refusing to write " + shown_path(path, repo_root) +
                                        ": it leads out of the repository");
  }
  // A link anywhere on the way counts, not only one in the path's own place.
  if (const auto link = base::first_link_beneath(repo_root, path.lexically_relative(repo_root))) {
    throw groundwork::RefusedWriteError("refusing to write through the symbolic link " + shown_path(*link, repo_root));
  }
}

// The folder opened from the repository root down, never through a link (so one planted after
// the look above is refused as well), created as needed.
base::UniqueFd open_folder(const fs::path& folder, const fs::path& repo_root) {
  refuse_outside(folder, repo_root);
  return base::open_dir_beneath(repo_root, folder.lexically_relative(repo_root), true);
}

// What writing one file of the set-up did.
enum class Written { created, updated, unchanged };

// The file as it stands, when it is a regular file holding `text` with the mode `mode` asks
// for: then there is nothing to write.
bool already_holds(int dir, const std::string& name, const fs::path& shown, std::string_view text,
                   std::optional<mode_t> mode) {
  if (base::entry_kind_at(dir, name) != S_IFREG) return false;
  try {
    const base::UniqueFd fd = base::open_file_at(dir, name, O_RDONLY, shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (mode && (st.st_mode & 07777) != *mode) return false;
    const base::FileRead read = base::read_open_file(fd.get(), text.size() + 1);
    return read && read.data == text;
  } catch (const std::exception&) {
    return false;  // written anew below, which reports what stands in the way
  }
}

// Writes a file of the set-up inside the repository, unless it already holds the text;
// `mode` as for base::atomic_write.
Written write_file(const fs::path& path, const fs::path& repo_root, std::string_view text,
                   std::optional<mode_t> mode = std::nullopt) {
  const base::UniqueFd dir = open_folder(path.parent_path(), repo_root);
  refuse_outside(path, repo_root);
  const std::string name = path.filename().string();
  const bool existed = base::entry_kind_at(dir.get(), name).has_value();
  if (existed && already_holds(dir.get(), name, path, text, mode)) return Written::unchanged;
  base::atomic_write_at(dir.get(), name, text, path, mode);
  return existed ? Written::updated : Written::created;
}

// "Created X", "Updated X" or "X unchanged", as a success line.
void report_written(Written what, const fs::path& path, const fs::path& repo_root) {
  const std::string shown = output::escape(shown_path(path, repo_root));
  switch (what) {
    case Written::created: output::success("Created " + shown); return;
    case Written::updated: output::success("Updated " + shown); return;
    case Written::unchanged: output::success(shown + " unchanged"); return;
  }
}

void write_script(const fs::path& repo_root, std::string_view rel, const std::string& text) {
  const fs::path path = repo_root / rel;
  // Readable and runnable by all, as git hooks call it.
  report_written(write_file(path, repo_root, text, 0755), path, repo_root);
}

bool done(const installer::HookOutcome& outcome) {
  return outcome.status != installer::HookStatus::refused;
}

void report_hook(std::string_view prefix, const installer::HookOutcome& outcome,
                 std::vector<std::string>& to_add_shown) {
  const std::string line = std::string(prefix) + output::escape(outcome.message);
  if (done(outcome)) {
    output::success(line);
  } else {
    output::warning(line);
  }
  // The lines to add by hand, once, as they are to be copied.
  if (outcome.to_add.empty() || contains(to_add_shown, outcome.to_add)) return;
  to_add_shown.push_back(outcome.to_add);
  for (std::string_view text : base::split_lines_basic(outcome.to_add)) {
    output::err_console().print(output::escape(std::string(text)));
  }
}

void report_git_hooks(const installer::InstallResult& result) {
  std::vector<std::string> to_add_shown;
  report_hook("Pre-commit hook: ", result.pre_commit, to_add_shown);
  report_hook("Post-commit hook: ", result.post_commit, to_add_shown);
  report_hook("Pre-merge-commit hook: ", result.pre_merge_commit, to_add_shown);
  report_hook("Post-merge hook: ", result.post_merge, to_add_shown);
  report_hook("Pre-push hook: ", result.pre_push, to_add_shown);
  report_hook("Commit-msg hook: ", result.commit_msg, to_add_shown);
}

// A pre-commit framework configuration that is not valid YAML is never rewritten, and fails the
// set-up: commits are not checked until it is mended.
void fail_on_invalid_config(const installer::InstallResult& result) {
  for (const installer::HookOutcome* outcome :
       {&result.pre_commit, &result.post_commit, &result.pre_merge_commit, &result.post_merge,
        &result.pre_push, &result.commit_msg}) {
    if (outcome->status == installer::HookStatus::invalid) {
      throw cli::CommandError("Git hooks not installed: " + outcome->message +
                              ". Fix the file, then run velmor setup hooks.");
    }
  }
}

std::string rows_text(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? " row" : " rows");
}

// "wrote <file>", "updated <file>" or "<file> unchanged".
std::string what_became_of(const std::string& path, bool created, bool changed) {
  if (created) return "wrote " + path;
  if (changed) return "updated " + path;
  return path + " unchanged";
}

// Every agent hook file the installer wrote or found in place, so the user sees what changed
// in files they may share with their own rows.
void report_agent_files(const installer::InstallResult& result) {
  for (const auto& agent : result.agents) {
    for (const installer::HookFileOutcome& file : agent.files) {
      std::string line = "Agent hooks: " + what_became_of(file.path, file.created, file.changed);
      line += " (" + rows_text(file.rows, "velmor");
      if (file.own_rows > 0) line += "; " + rows_text(file.own_rows, "own") + " of yours kept";
      line += ")";
      output::success(output::escape(line));
    }
  }
}

// Each agent file that holds velmor's MCP server, as registration left it.
void report_mcp_files(const hooks::mcp_config::Registration& registration) {
  for (const hooks::mcp_config::FileOutcome& file : registration.files) {
    std::string line = "MCP server: " + what_became_of(file.path, file.created, file.changed);
    if (file.user_servers > 0) {
      line += " (" + std::to_string(file.user_servers) + " server" +
              (file.user_servers == 1 ? "" : "s") + " of yours kept)";
    }
    output::success(output::escape(line));
  }
}

// Claude Code's model calls velmor's tools only where a permission rule allows them. Set-up
// offers the rule when it registers the server for Claude Code and no settings file rules on
// the tools yet; without a yes, the warnings below name the rule and its place, as they name the
// server's approval. Asked with the other questions, before anything is written: no answer
// (Ctrl-D, Ctrl-C) leaves the repository as it was.
bool ask_claude_permission(const fs::path& repo_root, const std::vector<std::string>& chosen,
                           bool yes) {
  namespace mcp_config = hooks::mcp_config;
  const mcp_config::AgentFile* claude = mcp_config::agent_file("claude-code");
  const bool chose = std::any_of(chosen.begin(), chosen.end(), [&](const std::string& agent) {
    return mcp_config::agent_file(agent) == claude;
  });
  // A file velmor cannot read gets no server, so the rule would allow nothing.
  if (!chose ||
      mcp_config::check_entry(repo_root, *claude).state == mcp_config::EntryState::unreadable ||
      services::health_engine::detail::claude_permission_ruled(repo_root))
    return false;
  if (yes) return true;
  return cli::confirm(
      "Let Claude Code's model call velmor's MCP tools (they only read) without asking each "
      "time? This adds \"" +
          std::string(mcp_config::CLAUDE_PERMISSION_RULE) + "\" to permissions.allow in " +
          std::string(mcp_config::CLAUDE_SETTINGS),
      true);
}

// Adds the rule the user agreed to, once Claude Code's server is registered.
void allow_claude_permission(const fs::path& repo_root) {
  namespace mcp_config = hooks::mcp_config;
  if (mcp_config::check_entry(repo_root, *mcp_config::agent_file("claude-code")).state !=
      mcp_config::EntryState::registered)
    return;
  const std::string rule(mcp_config::CLAUDE_PERMISSION_RULE);
  try {
    if (mcp_config::allow_claude_tools(repo_root)) {
      output::success("Claude Code may call velmor's MCP tools: added " + rule +
                      " to permissions.allow in " + std::string(mcp_config::CLAUDE_SETTINGS));
    }
  } catch (const cli::Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    output::warning("Claude Code's permission not added: " + output::escape(error.what()));
  }
}

constexpr std::string_view kChangedCodexHooks =
    "Codex CLI asks to approve velmor's changed hooks at its next start: choose \"Trust all and "
    "continue\"";

std::string shorter_paths(std::string text, const fs::path& root);

// What keeps the agents that got rows from running them, one line each with its fix; the same
// notes as the doctor's agent-hooks row, with paths as the doctor shows them.
void report_run_notes(const fs::path& repo_root, const std::vector<std::string>& chosen,
                      const installer::InstallResult& result) {
  std::vector<std::string> lines;
  // An agent's trust of the project gates its hook rows and its MCP servers alike: one line
  // with its fix is enough.
  std::vector<std::string> fixes;
  const auto line_of = [&repo_root](const services::health_engine::detail::RunNote& note) {
    return output::escape(shorter_paths(note.text, repo_root)) + ": " +
           output::escape(shorter_paths(note.fix, repo_root));
  };
  for (const auto& note : services::health_engine::agent_run_notes(repo_root, chosen)) {
    lines.push_back(line_of(note));
    fixes.push_back(note.fix);
  }
  for (const auto& note : services::health_engine::mcp_run_notes(repo_root, chosen)) {
    if (contains(fixes, note.fix)) continue;
    lines.push_back(line_of(note));
    fixes.push_back(note.fix);
  }
  // Codex CLI keeps its approval of each hook by its content: changed rows need a new one.
  for (const auto& agent : result.agents) {
    for (const installer::HookFileOutcome& file : agent.files) {
      if (file.path == ".codex/hooks.json" && file.changed && !file.created && lines.empty()) {
        lines.emplace_back(kChangedCodexHooks);
      }
    }
  }
  if (lines.empty()) return;
  // On the stream the status lines use, so the gap stays right above the warnings.
  output::err_console().print();
  for (const std::string& line : lines) output::warning(line);
}

// Agent hook files that could not be written are a failure of the set-up: they are named and
// left as they were.
void fail_on_agent_rows(const installer::InstallResult& result) {
  std::vector<std::string> problems;
  for (const auto& agent : result.agents) {
    if (!agent.ok) problems.push_back(agent.message);
  }
  if (problems.empty()) return;
  throw cli::CommandError("Agent hooks not installed: " + base::join(problems, "; ") +
                          ". Fix the file, then run velmor setup hooks.");
}

// Registers velmor's MCP server with the agents as far as that succeeds, and says what became
// of each agent file; returns the files velmor cannot read (named, and left as they were).
std::vector<std::string> register_mcp(const fs::path& repo_root,
                                      const std::vector<std::string>& agents) {
  try {
    const hooks::mcp_config::Registration registration =
        hooks::mcp_config::register_server(repo_root, agents);
    if (registration.registered()) output::success("MCP server registered for configured agents");
    report_mcp_files(registration);
    return registration.problems;
  } catch (const cli::Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    log().debug("MCP registration failed: {}", error.what());
    output::warning("MCP registration skipped (best-effort)");
  }
  return {};
}

// An agent file velmor cannot read fails the command, as for the hook rows; `again` is the
// command that finishes the job once the file is mended.
void fail_on_mcp_problems(const std::vector<std::string>& problems, std::string_view again) {
  if (problems.empty()) return;
  throw cli::CommandError("MCP server not registered: " + base::join(problems, "; ") +
                          ". Fix the file, then run " + std::string(again) + ".");
}

installer::InstallResult run_install_hooks(const fs::path& repo_root, std::vector<std::string> agents) {
  return installer::install_hooks(repo_root, installer::set_up_options(std::move(agents)));
}

// Runs a command body; failures of files and configuration become one error line and exit 1.
int guarded(const std::function<int()>& body) {
  return cli::run_reporting_failures(body, [](const std::exception& e) {
    output::error(output::escape(e.what()));
    return EXIT_FAILURE;
  });
}

// The hooks run `velmor` by name: without it on PATH every agent hook fails and commits go
// through unchecked; another file there runs whatever build that is.
void warn_about_path() {
  const std::optional<fs::path> found = installer::find_on_path(installer::HOOK_COMMAND);
  if (!found) {
    output::warning(
        "velmor is not on PATH, so the git hooks and agent hook rows cannot run it: install it with "
        "bash scripts/install.sh in velmor's source");
    return;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (!fs::equivalent(*found, self, ec) && !ec) {
    output::warning("velmor on PATH (" + output::escape(found->string()) + ") is another file than this one (" +
                    output::escape(self.string()) + "): the hooks will run that one");
  }
}

// Runs a step of set-up that writes into the repository, keeping a record of each file it
// changed as it was before, so that `setup remove` can put it back exactly.
void recorded(const fs::path& root, const std::function<void()>& step) {
  const hooks::removal::Snapshot before = hooks::removal::snapshot(root);
  try {
    step();
  } catch (...) {
    hooks::removal::keep_record(root, before);
    throw;
  }
  hooks::removal::keep_record(root, before);
}

int run_setup(const cli::Context& ctx) {
  return guarded([&] {
    const fs::path root = groundwork::get_repo_root();
    recorded(root, [&] {
      install_guardrails(
          root, GuardrailOptions{!ctx.flag("no_hooks"), ctx.flag("yes"), ctx.flag("no_share")});
    });
    warn_about_path();
    return cli::EXIT_OK;
  });
}

void report_removed(const hooks::removal::FileOutcome& outcome) {
  using hooks::removal::Action;
  const std::string path = output::escape(outcome.path);
  const std::string detail = output::escape(outcome.detail);
  const std::string note = output::escape(outcome.note);
  switch (outcome.action) {
    case Action::restored: output::success("Restored " + path + " " + detail + note); return;
    case Action::changed: output::success("Removed " + detail + " from " + path + note); return;
    case Action::deleted:
      output::success("Deleted " + path + (detail.empty() ? "" : " (" + detail + ")") + note);
      return;
    case Action::left:
      if (outcome.refused) {
        output::error(path + " left as it is: " + detail);
      } else {
        output::warning(path + " left as it is: " + detail);
      }
      return;
  }
}

// Takes velmor's MCP server entries out of the files set-up's record did not put back, and says
// what became of each; true when a file velmor cannot read was refused.
bool remove_mcp_entries(const fs::path& root) {
  bool refused = false;
  const hooks::mcp_config::Removal mcp = hooks::mcp_config::remove_server(root);
  for (const std::string& path : mcp.changed)
    output::success("Removed velmor's MCP server from " + output::escape(path));
  for (const std::string& path : mcp.deleted)
    output::success("Deleted " + output::escape(path) + " (it held only velmor's MCP server)");
  for (std::size_t i = 0; i < mcp.left.size() && i < mcp.problems.size(); ++i) {
    // A server of the user's named velmor is theirs to keep; a file velmor cannot read is
    // refused, as set-up refuses it.
    bool unreadable = true;
    for (const hooks::mcp_config::AgentFile& file : hooks::mcp_config::AGENT_FILES) {
      if (file.path == mcp.left[i]) {
        unreadable = hooks::mcp_config::check_entry(root, file).state ==
                     hooks::mcp_config::EntryState::unreadable;
      }
    }
    if (unreadable) {
      output::error(output::escape(mcp.problems[i]));
      refused = true;
    } else {
      output::warning(output::escape(mcp.problems[i]));
    }
  }
  return refused;
}

constexpr std::string_view kKeptData =
    "ledgers, loop state, sealed changes, attestations, cache and configuration";

// "Kept .velmor/ (...)", and that git still ignores it: removal took set-up's lines out of
// .gitignore, and ledgers, attestations and the configuration must not reach a commit.
std::string kept_data(const fs::path& root) {
  std::string line = "Kept .velmor/ (" + std::string(kKeptData) + ")";
  try {
    line += ", still ignored by git (/.velmor/ in " +
            output::escape(hooks::removal::keep_data_ignored(root)) + ")";
  } catch (const std::exception& e) {
    output::warning("git no longer ignores .velmor/: " + output::escape(e.what()) +
                    "; add the line /.velmor/ to .git/info/exclude");
  }
  return line;
}

int remove_cmd(bool yes, bool purge) {
  return guarded([&] {
    const fs::path root = groundwork::get_repo_root();
    const fs::path data = paths::repo_dir(root);
    const fs::path pending = root / ".commit-attestation.yaml";
    std::error_code ec;
    const bool has_data = fs::exists(fs::symlink_status(data, ec));
    const bool has_pending = base::is_regular_file(pending, false);
    const auto plan = hooks::removal::remove_setup(root, true);
    bool mcp_entries = false;
    for (const hooks::mcp_config::AgentFile& file : hooks::mcp_config::AGENT_FILES) {
      mcp_entries = mcp_entries || hooks::mcp_config::check_entry(root, file).state ==
                                       hooks::mcp_config::EntryState::registered;
    }
    if (plan.empty() && !mcp_entries && !has_data) {
      output::info("This repository was never set up for velmor: nothing to remove");
      return cli::EXIT_OK;
    }
    if (plan.empty() && !mcp_entries && !purge) {
      output::info(
          "Nothing to remove: velmor's hooks, rows and files are out of this repository already");
      output::info(kept_data(root) + ": velmor setup remove --purge deletes it");
      return cli::EXIT_OK;
    }
    if (!yes) {
      const std::string question =
          purge ? "Remove velmor from this repository and delete .velmor/ with its " +
                      std::string(kKeptData) + "?"
                : "Remove velmor's hooks, agent rows, guidance and scripts from this repository?";
      if (!cli::confirm(question, false)) throw cli::Abort();
    }

    const auto outcomes = hooks::removal::remove_setup(root);
    bool refused = false;
    bool codex_rows = false;
    for (const auto& outcome : outcomes) {
      report_removed(outcome);
      refused = refused || outcome.refused;
      codex_rows = codex_rows || (outcome.path == ".codex/hooks.json" &&
                                  outcome.action != hooks::removal::Action::left);
    }
    refused = remove_mcp_entries(root) || refused;
    if (services::record_exchange::stop_carrying_on_rewrite(root)) {
      output::success(
          "Removed refs/notes/velmor from notes.rewriteRef (the commit records stay in git)");
    }
    if (codex_rows && services::health_engine::codex_keeps_hook_approvals(root)) {
      output::info(
          "Codex CLI keeps its approvals of velmor's hooks in ~/.codex/config.toml under "
          "[hooks.state] "
          "until you delete those tables");
    }
    if (purge && !refused) {
      if (has_data) {
        fs::remove_all(data);
        output::success("Deleted .velmor/ (" + std::string(kKeptData) + ")");
      }
      if (has_pending) {
        fs::remove(pending);
        output::success("Deleted .commit-attestation.yaml (the attestation of a commit not made)");
      }
    } else if (has_data) {
      output::info(kept_data(root) + (purge ? ": it goes once the files above can be changed"
                                            : ": velmor setup remove --purge deletes it"));
    }
    if (refused) {
      output::error(
          "Not everything was removed: fix the files named above, then run velmor setup remove "
          "again");
      return EXIT_FAILURE;
    }
    return cli::EXIT_OK;
  });
}

std::string status_cell(services::health_engine::CheckStatus status) {
  using services::health_engine::CheckStatus;
  switch (status) {
    case CheckStatus::pass:
      return "[green]PASS[/green]";
    case CheckStatus::fail:
      return "[red]FAIL[/red]";
    case CheckStatus::warn:
      return "[yellow]WARN[/yellow]";
  }
  return "FAIL";
}

// A row's text as the table shows it: paths inside the repository relative to it, the home
// folder as "~", so that they do not take the table's width.
// A path between double quotes belongs to a command to copy (`export PATH="..."`): there "~"
// would not expand and a relative path would name another folder, so the home is "$HOME".
std::string shorter_paths(std::string text, const fs::path& root) {
  const auto replace_all = [&text](const std::string& from, const std::string& to,
                                   const std::string& quoted) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos;) {
      const bool in_quotes =
          std::count(text.begin(), text.begin() + static_cast<long>(at), '"') % 2;
      const std::string& by = in_quotes ? quoted : to;
      text.replace(at, from.size(), by);
      at = text.find(from, at + by.size());
    }
  };
  replace_all(root.string() + "/", "", root.string() + "/");
  if (const std::optional<fs::path> home = base::home_folder();
      home && !home->empty() && *home != "/")
    replace_all(home->string() + "/", "~/", "$HOME/");
  return text;
}

// Off a terminal (a file, a pipe) the table fits 80 columns; COLUMNS, or the terminal, say
// otherwise.
constexpr std::size_t kDoctorWidth = 80;

int doctor(bool as_json, bool strict) {
  const fs::path root = groundwork::get_repo_root();
  bool local = false;
  try {
    local = groundwork::resolve_context_mode().mode == "local";
  } catch (const std::exception&) {
    // The rows stand as the checks gave them.
  }
  std::vector<services::health_engine::DoctorCheck> rows;
  for (const auto& checked : services::health_engine::run_doctor_checks(root)) {
    rows.push_back(local ? services::health_engine::for_local_mode(checked, root) : checked);
  }
  const bool failed = std::any_of(rows.begin(), rows.end(), [](const auto& row) {
    return row.status == services::health_engine::CheckStatus::fail;
  });
  // Only --strict turns a failed row into a failed run: the report itself is the result.
  const int status = strict && failed ? EXIT_FAILURE : cli::EXIT_OK;
  if (as_json) {
    Json checks = Json::array();
    for (const auto& row : rows) {
      checks.push_back(
          Json{{"id", row.id},
               {"check", row.label},
               {"status", std::string(services::health_engine::status_value(row.status))},
               {"detail", row.detail},
               {"fix", row.fix}});
    }
    Json data = Json::object();
    data["checks"] = std::move(checks);
    data["failed"] = failed;
    display::json_shape::emit_json(data);
    return status;
  }
  output::Table table;
  table.title = "velmor doctor";
  table.add_column("Status", display::table::Justify::left, "bold");
  table.add_column("Check", display::table::Justify::left, "");
  table.add_column("Detail", display::table::Justify::left, "");
  table.add_column("Fix", display::table::Justify::left, "dim");
  for (const auto& row : rows) {
    table.add_row({status_cell(row.status), output::escape(row.label),
                   output::escape(shorter_paths(row.detail, root)),
                   output::escape(shorter_paths(row.fix, root))});
  }
  output::Console& console = output::console();
  std::optional<std::size_t> width = console.width();
  if (!width) width = output::terminal_width(-1);  // COLUMNS alone
  console.write_line(display::table::render(table, console.is_decorated(),
                                            width.value_or(kDoctorWidth), console.ascii()));
  return status;
}

std::vector<std::string> configured_agents(const fs::path& root) {
  std::vector<std::string> agents;
  const Json config = groundwork::load_local_config(root);
  const Json* list = base::find_member(config, "agents");
  if (list == nullptr || !list->is_array()) return agents;
  for (const Json& entry : *list) {
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) agents.push_back(entry.get<std::string>());
  }
  return agents;
}

int hooks_cmd() {
  return guarded([] {
    const fs::path root = groundwork::get_repo_root();
    const std::vector<std::string> agents = configured_agents(root);
    const bool claude_permission = ask_claude_permission(root, agents, false);
    installer::InstallResult result;
    recorded(root, [&] { result = run_install_hooks(root, agents); });
    report_git_hooks(result);
    report_agent_files(result);
    fail_on_invalid_config(result);
    fail_on_agent_rows(result);
    // The agents reach velmor's tools through its MCP server: the hooks without it are half.
    std::vector<std::string> mcp_problems;
    recorded(root, [&] {
      mcp_problems = register_mcp(root, agents);
      if (claude_permission) allow_claude_permission(root);
    });
    fail_on_mcp_problems(mcp_problems, "velmor setup hooks");
    return cli::EXIT_OK;
  });
}

// Takes the link to a project out of the repository's configuration and of the global mapping;
// where the key goes (api_url, api_key_env) is not the link and stays.
int unlink_cmd() {
  return guarded([] {
    const fs::path root = groundwork::get_repo_root();
    const Json config = groundwork::load_local_config(root);
    const Json* linked = base::find_member(config, "project_id");
    if (linked == nullptr || !base::truthy(*linked)) {
      output::info("No project linked here: nothing to unlink");
      return cli::EXIT_OK;
    }
    const std::string id = services::project_link::project_id_text(*linked);
    groundwork::update_local_config(root, [](Json& local) {
      if (local.is_object()) local.erase("project_id");
    });
    output::success("Updated .velmor/.platform/config.yaml");
    bool mapped = false;
    config::settings::update_config([&](Json& global) {
      Json* projects = global.contains("projects") ? &global["projects"] : nullptr;
      mapped = projects != nullptr && projects->is_object() && projects->erase(root.string()) > 0;
    });
    if (mapped) output::success("Removed the project mapping from global config");
    // What was queued for that project goes nowhere now: the notes keep it.
    if (const std::size_t dropped = services::record_outbox::drop_waiting(root); dropped > 0) {
      output::info("Dropped " + std::to_string(dropped) +
                   (dropped == 1 ? " commit record" : " commit records") + " queued for project " +
                   output::escape(id) + " (the git notes keep them)");
    }
    output::success("Unlinked this repository from project " + output::escape(id) +
                    ": velmor works in local mode here");
    return cli::EXIT_OK;
  });
}

int project_cmd(const std::optional<std::string>& pid, bool unlink) {
  if (unlink) {
    if (pid) throw cli::UsageError("Cannot use --unlink with PROJECT_ID.");
    return unlink_cmd();
  }
  if (!pid) throw cli::UsageError("Missing argument 'PROJECT_ID'.");
  return guarded([&] {
    const std::string id(base::strip(*pid));
    if (id.empty()) throw cli::UsageError("PROJECT_ID must not be empty.");
    const fs::path root = groundwork::get_repo_root();
    const groundwork::ApiContext api = groundwork::resolve_api_context(root);
    // A link without a key reaches nothing: said, as creating a project says it.
    if (api.api_key.empty()) {
      output::error(
          "No API key found. Set VELMOR_API_KEY or run [bold]velmor setup auth <key>[/bold] "
          "first.");
      return EXIT_FAILURE;
    }
    // Digits are a platform id and stored as the number `project create` stores.
    const auto number = base::parse_int(id);
    services::project_link::connect_repo(
        root, number && std::to_string(*number) == id ? Json(*number) : Json(id), api.api_url,
        [](const std::string& line) { output::success(line); });
    output::info(
        "Run [bold]velmor state bootstrap[/bold] to cache the project's state, map and rules here "
        "([bold]velmor sync[/bold] then keeps the state fresh).");
    return cli::EXIT_OK;
  });
}

// The key from standard input (`--with-token`, so that it stays out of the shell's history and
// the process list) or from the argument; "-" names no key and is refused like an empty one.
std::string key_given(const std::optional<std::string>& argument, bool with_token) {
  if (with_token && argument) throw cli::UsageError("Cannot use --with-token with KEY.");
  if (!with_token && !argument) {
    throw cli::UsageError(
        "Missing argument 'KEY'. Or give the key on standard input: velmor setup auth "
        "--with-token < FILE");
  }
  const std::string key(base::strip(with_token ? cli::read_all_input() : *argument));
  if (key.empty())
    throw cli::UsageError(with_token ? "No key on standard input." : "KEY must not be empty.");
  if (key == "-") {
    throw cli::UsageError(
        "KEY must not be \"-\": to give the key on standard input, use --with-token.");
  }
  return key;
}

int auth_cmd(const std::optional<std::string>& argument, bool with_token) {
  const std::string key = key_given(argument, with_token);
  const fs::path saved = base::in_context_any(
      "Could not save the API key", [&] { return services::device_login::save_api_key(key); });
  output::success("API key saved to " + output::escape(saved.string()));
  const groundwork::ApiContext api = groundwork::resolve_api_context();
  const protocol::http_client::KeyVerdict verdict =
      protocol::http_client::verify_api_key(key, api.api_url);
  if (!verdict.ok()) {
    output::warning("Saved the key, but verification failed: " +
                    output::escape(base::blank_controls(verdict.detail)));
    return cli::EXIT_OK;
  }
  output::success("API key verified.");
  return cli::EXIT_OK;
}

constexpr const char* kSetupHelp =
    "Set up this repository for velmor: git hooks, agent hooks and guidance.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup\n"
    "    velmor setup --yes\n"
    "    velmor setup doctor";

constexpr const char* kRemoveHelp =
    "Take velmor out of this repository: what set-up put in goes, your own lines, rows and files "
    "stay.\n"
    "\n"
    "Each agent's hook file loses velmor's rows (and goes when nothing of yours is left), the git "
    "hooks velmor's lines (a hook left with only its first line goes), the guidance files "
    "velmor's section; the scripts go, and the lines set-up added to .gitignore and "
    ".git/info/exclude. A file still as set-up left it is put back exactly as it was before. A "
    "hook file that is not valid JSON, or is a symbolic link, is left as it is and named. "
    ".velmor/ stays unless --purge is given.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup remove\n"
    "    velmor setup remove --yes --purge";

constexpr const char* kInitHelp = "Set up this repository for velmor (same as velmor setup).";

constexpr const char* kAuthHelp =
    "Store an API key in the global configuration and check it.\n"
    "\n"
    "Give the key on standard input with --with-token: as KEY it stays in the shell's history "
    "and shows in the process list while the command runs.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup auth --with-token < key.txt\n"
    "    pass show velmor | velmor setup auth --with-token";

constexpr const char* kProjectHelp =
    "Link this repository to a platform project, or take the link out.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup project 42\n"
    "    velmor setup project --unlink";

void add_setup_options(cli::Command& command) {
  command.flag({"--no-hooks"}, "no_hooks").help("Skip git hooks, agent hooks and MCP registration.");
  command.flag({"--yes"}, "yes")
      .help("Take the detected agents, and say yes to what set-up offers, without asking.");
  command.flag({"--no-share"}, "no_share")
      .help(
          "Keep the commit records on this machine: no push with the commits, no upload "
          "(share: false in .velmor/.platform/config.yaml).");
}

// The commits' records: git carries them through amend and rebase, and one line says where they
// go.
void set_up_records(const fs::path& repo_root, bool no_share, bool hooks) {
  if (no_share) {
    groundwork::update_local_config(repo_root, [](Json& local) {
      if (!local.is_object()) local = Json::object();
      local["share"] = false;
    });
  }
  if (!hooks) {
    // Without hooks nothing travels, and git's configuration is left as it is.
    if (no_share) output::info("Commit records stay on this machine (share: false)");
    return;
  }
  const services::record_exchange::Carry carry =
      services::record_exchange::carry_on_rewrite(repo_root);
  if (carry.problem) {
    output::warning("Commit records: notes.rewriteRef not set (" + output::escape(*carry.problem) +
                    "): an amend or a rebase leaves a commit's record behind");
  } else if (carry.added) {
    output::success("Commit records: git carries them through amend and rebase (notes.rewriteRef)");
  }
  if (!services::commit_record::shared(repo_root)) {
    output::info(
        "Commit records stay on this machine (share: false in .velmor/.platform/config.yaml)");
  } else {
    output::info(
        "Commit records (refs/notes/velmor) go with each git push, and to the platform when a "
        "project is linked; velmor setup --no-share keeps them home");
  }
}

// The answer to the agent menu: the agents chosen, or the line that says none was.
struct AgentAnswer {
  std::vector<std::string> choice;
  std::string nothing_chosen;  // the info line when `choice` is empty
};

// Asks which coding agents the repository serves (or, with `yes`, takes the detected ones).
// Writes nothing: set-up asks before it writes, so an answer never given leaves nothing behind.
AgentAnswer ask_agents(const fs::path& repo_root, bool yes) {
  std::vector<std::string> offered;
  for (const auto& entry : agents::known_agents::KNOWN_AGENTS) offered.emplace_back(entry.id);
  const std::vector<std::string> detected = guidance::detect_agents(repo_root);
  const std::vector<std::string> defaults = detected.empty() ? guidance::detect_agents_global() : detected;

  AgentAnswer answer;
  std::vector<std::string>& choice = answer.choice;
  if (yes) {
    // The agents an earlier set-up stored count as found, so a second run takes what the first
    // one chose (a guidance file velmor wrote alone is no trace of an agent).
    const std::vector<std::string> stored = configured_agents(repo_root);
    for (const std::string& agent : offered) {
      if (contains(detected, agent) || contains(stored, agent)) choice.push_back(agent);
    }
    if (choice.empty()) choice = defaults.empty() ? offered : defaults;
    return answer;
  }
  output::Console& console = output::console();
  console.print();
  console.print("[bold]Agent instruction files[/bold]");
  console.print(
      "Select which coding agents you use \u2014 velmor writes its guidance into the file shown "
      "for each.");
  console.print();
  std::vector<std::string> default_numbers;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const std::string& agent = offered[i];
    const std::string marker = contains(detected, agent) ? " [dim](detected)[/dim]" : "";
    console.print("  " + std::to_string(i + 1) + ". " + output::escape(label_of(agent)) + marker +
                  "  \u2192  " + output::escape(file_of(agent)));
    if (contains(defaults, agent)) default_numbers.push_back(std::to_string(i + 1));
  }
  console.print();
  const std::string default_answer =
      default_numbers.empty() ? "none" : base::join(default_numbers, ",");
  const std::string reply =
      cli::prompt("Which agents? (comma-separated numbers, or 'none' to skip)", default_answer);
  if (base::lower(base::strip(reply)) == "none") {
    answer.nothing_chosen =
        "No agents selected \u2014 you can add them later in .velmor/.platform/config.yaml";
    return answer;
  }
  std::string_view rest = reply;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = base::strip(rest.substr(0, comma));
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      const auto n = base::parse_int(part);
      if (n && *n >= 1 && static_cast<std::size_t>(*n) <= offered.size())
        choice.push_back(offered[*n - 1]);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (choice.empty()) answer.nothing_chosen = "No valid agents selected";
  return answer;
}

// Stores the agents chosen under `agents` and writes their guidance; returns them. An answer
// that chose none is said and leaves the configuration as it was.
std::vector<std::string> select_agents(const fs::path& repo_root, const AgentAnswer& answer) {
  if (answer.choice.empty()) {
    output::info(answer.nothing_chosen);
    return {};
  }
  const std::vector<std::string>& choice = answer.choice;
  // One locked load-change-save, so a concurrent writer's keys survive.
  groundwork::update_local_config(repo_root, [&](Json& local) {
    if (!local.is_object()) local = Json::object();
    local["agents"] = choice;
  });
  for (const std::string& agent : choice) {
    output::info("Agent registered: " + output::escape(label_of(agent)) + " \u2192 " + output::escape(file_of(agent)));
  }
  // Linked or not, the guidance comes from here: nothing fetches it from the platform.
  std::vector<std::string> unchanged;
  std::vector<std::string> written;
  for (std::string& name : guidance::seed_agents(repo_root, choice, &unchanged)) {
    if (!contains(unchanged, name)) written.push_back(std::move(name));
  }
  if (!written.empty())
    output::success("Agent guidance installed: " + output::escape(base::join(written, ", ")));
  if (!unchanged.empty())
    output::success("Agent guidance unchanged: " + output::escape(base::join(unchanged, ", ")));
  return choice;
}

// Records an earlier version wrote readable by others (ledgers, sealed changes, archived
// attestations, pointers, locks) become the user's alone, as they are written now. One that
// cannot be changed is logged; set-up goes on.
void make_records_private(const fs::path& repo_root) {
  std::size_t changed = 0;
  for (const fs::path& place : paths::private_places(fs::path())) {
    const base::MadePrivate made = base::make_private_beneath(repo_root, place);
    changed += made.changed;
    for (const std::string& why : made.failed) log().debug("not made private: {}", why);
  }
  if (changed > 0) {
    output::info("Made " + std::to_string(changed) +
                 " record files and folders under .velmor/.platform private (0600, folders 0700)");
  }
}

}  // namespace

void install_guardrails(const fs::path& repo_root, const GuardrailOptions& options) {
  // Every question first: an answer never given leaves nothing behind.
  const AgentAnswer answer = ask_agents(repo_root, options.yes);
  const bool claude_permission =
      options.hooks && ask_claude_permission(repo_root, answer.choice, options.yes);
  const base::UniqueFd repo_dir = open_folder(paths::repo_dir(repo_root), repo_root);
  open_folder(paths::platform_dir(repo_root), repo_root);
  make_records_private(repo_root);

  const fs::path example = paths::example_attestation(repo_root);
  report_written(write_file(example, repo_root, hooks::scripts::example_attestation()), example,
                 repo_root);

  const fs::path obsolete = paths::repo_dir(repo_root) / "example-attestation.md";
  struct stat obsolete_stat {};
  const std::string obsolete_name = obsolete.filename().string();
  if (::fstatat(repo_dir.get(), obsolete_name.c_str(), &obsolete_stat, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::unlinkat(repo_dir.get(), obsolete_name.c_str(), 0) != 0) {
      throw fs::filesystem_error("cannot remove", obsolete, std::error_code(errno, std::generic_category()));
    }
    output::info("Removed obsolete " + output::escape(shown_path(obsolete, repo_root)));
  }

  open_folder(repo_root / "scripts", repo_root);
  write_script(repo_root, installer::ATTESTATION_CHECK_SCRIPT, hooks::scripts::attestation_pre_commit_script());
  write_script(repo_root, installer::POST_COMMIT_UPLOAD_SCRIPT, hooks::scripts::post_commit_upload_script());
  write_script(repo_root, installer::PRE_PUSH_SCRIPT, hooks::scripts::pre_push_script());

  // An entry that would hide files velmor did not create (tracked, or someone's untracked work)
  // would keep them out of every commit without a word: it is left out, and said so.
  const std::vector<std::string> hiding =
      groundwork::gitignore_entries_hiding_work(repo_root, groundwork::VELMOR_GITIGNORE_ENTRIES);
  std::vector<std::string_view> entries;
  for (std::string_view entry : groundwork::VELMOR_GITIGNORE_ENTRIES) {
    if (!contains(hiding, entry)) entries.push_back(entry);
  }
  const auto added = groundwork::ensure_gitignore(repo_root, entries);
  if (!added.empty()) output::info("Added to .gitignore: " + output::escape(base::join(added, ", ")));
  if (!hiding.empty()) {
    output::warning("Not added to .gitignore: " + output::escape(base::join(hiding, ", ")) +
                    " (it would hide files velmor did not create)");
  }
  // The attestation of each commit is archived after it and never belongs in history; the
  // repository's own exclude file keeps it out without a line in the shared .gitignore.
  if (const auto exclude = groundwork::ensure_git_exclude(repo_root, "/.commit-attestation.yaml")) {
    const fs::path rel = exclude->lexically_relative(repo_root);
    const bool inside = !rel.empty() && *rel.begin() != "..";
    output::info("Added to " + output::escape(inside ? rel.generic_string() : exclude->string()) +
                 ": /.commit-attestation.yaml");
  }

  const std::vector<std::string> chosen = select_agents(repo_root, answer);

  installer::cleanup_entire(repo_root);

  if (!options.hooks) {
    output::info("Skipping hook installation (--no-hooks)");
    set_up_records(repo_root, options.no_share, false);
    return;
  }

  const auto result = run_install_hooks(repo_root, chosen);
  // From here on velmor judges the commits; those made before are nobody's to judge.
  services::attestation::mark_history_judged(repo_root);
  report_git_hooks(result);
  set_up_records(repo_root, options.no_share, true);
  report_agent_files(result);
  fail_on_invalid_config(result);
  fail_on_agent_rows(result);

  const std::vector<std::string> mcp_problems = register_mcp(repo_root, chosen);
  if (claude_permission) allow_claude_permission(repo_root);
  report_run_notes(repo_root, chosen, result);
  fail_on_mcp_problems(mcp_problems, "velmor setup");
}

cli::Command setup() {
  cli::Command group = cli::Command::group("setup", kSetupHelp);
  add_setup_options(group);
  group.invoke_without_command();
  group.callback([](cli::Context& ctx) {
    if (ctx.invoked_subcommand()) return cli::EXIT_OK;
    return run_setup(ctx);
  });
  cli::Command& doctor_cmd =
      group.command("doctor", "Check this repository's velmor installation, one row per check.");
  doctor_cmd.flag({"--json"}, "as_json")
      .help("Print the checks as JSON: {\"v\": 1, \"data\": {...}}.");
  doctor_cmd.flag({"--strict"}, "strict").help("Exit with status 1 when a check fails.");
  doctor_cmd.callback(
      [](cli::Context& ctx) { return doctor(ctx.flag("as_json"), ctx.flag("strict")); });
  group
      .command("hooks",
               "Install the git hooks, and the configured agents' hook rows and MCP server.")
      .callback([](cli::Context&) { return hooks_cmd(); });
  cli::Command& remove = group.command("remove", kRemoveHelp);
  remove.flag({"--yes"}, "yes").help("Remove without asking.");
  remove.flag({"--purge"}, "purge")
      .help("Delete .velmor/ too: ledgers, loop state, sealed changes, attestations.");
  remove.callback([](cli::Context& ctx) { return remove_cmd(ctx.flag("yes"), ctx.flag("purge")); });
  cli::Command& link = group.command("project", kProjectHelp);
  link.argument("project_id").required(false);
  link.flag({"--unlink"}, "unlink")
      .help("Take the link out: this repository's project id, and its global mapping.");
  link.callback(
      [](cli::Context& ctx) { return project_cmd(ctx.text("project_id"), ctx.flag("unlink")); });
  cli::Command& auth = group.command("auth", kAuthHelp);
  auth.argument("key").required(false);
  auth.flag({"--with-token"}, "with_token").help("Read the key from standard input, not from KEY.");
  auth.callback([](cli::Context& ctx) {
    return verb_common::answering_placed(
        [&] { return auth_cmd(ctx.text("key"), ctx.flag("with_token")); },
        [](const base::Failure& failure) {
          output::error(output::escape(failure.message()));
          return EXIT_FAILURE;
        });
  });
  return group;
}

cli::Command init() {
  // Declared as a group without subcommands, like every entry of the root: it runs itself.
  cli::Command command = cli::Command::group("init", kInitHelp);
  add_setup_options(command);
  command.invoke_without_command();
  command.callback([](cli::Context& ctx) { return run_setup(ctx); });
  return command;
}

}  // namespace velmor::commands::setup
