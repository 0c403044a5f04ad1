// `velmor setup hooks`, and the installation of the git hooks, agent rows and MCP server that
// the bare set-up runs as well.

#include "velmor/commands/setup_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/output.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/mcp_config.hpp"
#include "velmor/services/health/health_engine.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;
namespace installer = hooks::installer;

namespace {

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

std::string rows_text(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? " row" : " rows");
}

// "wrote <file>", "updated <file>" or "<file> unchanged".
std::string what_became_of(const std::string& path, bool created, bool changed) {
  if (created) return "wrote " + path;
  if (changed) return "updated " + path;
  return path + " unchanged";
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

}  // namespace

void report_git_hooks(const fs::path& repo_root, const installer::InstallResult& result) {
  std::vector<std::string> to_add_shown;
  report_hook("Pre-commit hook: ", result.pre_commit, to_add_shown);
  report_hook("Post-commit hook: ", result.post_commit, to_add_shown);
  report_hook("Pre-merge-commit hook: ", result.pre_merge_commit, to_add_shown);
  report_hook("Post-merge hook: ", result.post_merge, to_add_shown);
  report_hook("Pre-push hook: ", result.pre_push, to_add_shown);
  report_hook("Commit-msg hook: ", result.commit_msg, to_add_shown);
  // Git hooks are each clone's own, unless git uses a folder the repository shares.
  if (const auto shared =
          installer::shared_hooks_folder(repo_root, installer::resolve_hooks_dir(repo_root))) {
    output::warning(output::escape(shared->folder + " (core.hooksPath) is " +
                                   installer::shared_hooks_note(*shared) +
                                   ", so commit them only once every teammate has velmor"));
  }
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

namespace {

// A no to Claude Code's permission, kept in the project's configuration so that `setup hooks`
// does not ask it again.
constexpr std::string_view kDeclinedKey = "claude_mcp_permission";
constexpr std::string_view kDeclined = "declined";

bool declined_before(const fs::path& repo_root) {
  const base::Json config = groundwork::load_local_config(repo_root);
  const base::Json* value = base::find_member(config, kDeclinedKey);
  return value != nullptr && value->is_string() &&
         value->get_ref<const std::string&>() == kDeclined;
}

}  // namespace

// Claude Code's model calls velmor's tools only where a permission rule allows them. Set-up
// offers the rule when it registers the server for Claude Code and no settings file rules on
// the tools yet; without a yes, the warnings below name the rule and its place, as they name the
// server's approval. Asked with the other questions, before anything is written: no answer
// (Ctrl-D, Ctrl-C) leaves the repository as it was.
Permission ask_claude_permission(const fs::path& repo_root, const std::vector<std::string>& chosen,
                                 bool yes, bool again) {
  namespace mcp_config = hooks::mcp_config;
  const mcp_config::AgentFile* claude = mcp_config::agent_file("claude-code");
  const bool chose = std::any_of(chosen.begin(), chosen.end(), [&](const std::string& agent) {
    return mcp_config::agent_file(agent) == claude;
  });
  // A file velmor cannot read gets no server, so the rule would allow nothing.
  if (!chose ||
      mcp_config::check_entry(repo_root, *claude).state == mcp_config::EntryState::unreadable ||
      services::health_engine::detail::claude_permission_ruled(repo_root))
    return Permission::none;
  if (yes) return Permission::allow;
  if (again && declined_before(repo_root)) return Permission::none;
  const std::string question =
      "Let Claude Code's model call velmor's MCP tools (they only read) without asking each "
      "time? This adds \"" +
      std::string(mcp_config::CLAUDE_PERMISSION_RULE) + "\" to permissions.allow in " +
      std::string(mcp_config::CLAUDE_SETTINGS);
  try {
    return cli::confirm(question, true) ? Permission::allow : Permission::decline;
  } catch (const cli::Abort&) {
    // Putting the hooks back waits for no answer: without one the rule is left out.
    if (!again) throw;
    output::console().print();
    return Permission::none;
  }
}

void settle_claude_permission(const fs::path& repo_root, Permission answer) {
  namespace mcp_config = hooks::mcp_config;
  if (answer == Permission::none) return;
  const bool declined = answer == Permission::decline;
  if (declined != declined_before(repo_root)) {
    groundwork::update_local_config(repo_root, [&](base::Json& local) {
      if (!local.is_object()) local = base::Json::object();
      if (declined) {
        local[std::string(kDeclinedKey)] = kDeclined;
      } else {
        local.erase(std::string(kDeclinedKey));
      }
    });
  }
  if (declined) return;
  if (mcp_config::check_entry(repo_root, *mcp_config::agent_file("claude-code")).state !=
      mcp_config::EntryState::registered)
    return;
  const std::string rule(mcp_config::CLAUDE_PERMISSION_RULE);
  best_effort(
      [&] {
        if (mcp_config::allow_claude_tools(repo_root)) {
          output::success("Claude Code may call velmor's MCP tools: added " + rule +
                          " to permissions.allow in " + std::string(mcp_config::CLAUDE_SETTINGS));
        }
      },
      [](const std::exception& error) {
        output::warning("Claude Code's permission not added: " + output::escape(error.what()));
      });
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
  std::vector<std::string> problems;
  best_effort(
      [&] {
        const hooks::mcp_config::Registration registration =
            hooks::mcp_config::register_server(repo_root, agents);
        if (registration.registered())
          output::success("MCP server registered for configured agents");
        report_mcp_files(registration);
        problems = registration.problems;
      },
      [](const std::exception& error) {
        log().debug("MCP registration failed: {}", error.what());
        output::warning("MCP registration skipped (best-effort)");
      });
  return problems;
}

// An agent file velmor cannot read fails the command, as for the hook rows; `again` is the
// command that finishes the job once the file is mended.
void fail_on_mcp_problems(const std::vector<std::string>& problems, std::string_view again) {
  if (problems.empty()) return;
  throw cli::CommandError("MCP server not registered: " + base::join(problems, "; ") +
                          ". Fix the file, then run " + std::string(again) + ".");
}

installer::InstallResult run_install_hooks(const fs::path& repo_root,
                                           std::vector<std::string> agents) {
  return installer::install_hooks(repo_root, installer::set_up_options(std::move(agents)));
}

namespace {

int hooks_cmd(bool yes) {
  return guarded([&] {
    const fs::path root = groundwork::get_repo_root();
    const std::vector<std::string> agents = configured_agents(root);
    const Permission claude_permission = ask_claude_permission(root, agents, yes, true);
    installer::InstallResult result;
    recorded(root, [&] { result = run_install_hooks(root, agents); });
    report_git_hooks(root, result);
    report_agent_files(result);
    fail_on_invalid_config(result);
    fail_on_agent_rows(result);
    // The agents reach velmor's tools through its MCP server: the hooks without it are half.
    std::vector<std::string> mcp_problems;
    recorded(root, [&] {
      mcp_problems = register_mcp(root, agents);
      settle_claude_permission(root, claude_permission);
    });
    fail_on_mcp_problems(mcp_problems, "velmor setup hooks");
    return cli::EXIT_OK;
  });
}

}  // namespace

void add_hooks(cli::Command& group) {
  cli::Command& command = group.command(
      "hooks", "Install the git hooks, and the configured agents' hook rows and MCP server.");
  command.flag({"--yes"}, "yes").help("Say yes to what set-up offers, without asking.");
  command.callback([](cli::Context& ctx) { return hooks_cmd(ctx.flag("yes")); });
}

}  // namespace velmor::commands::setup
