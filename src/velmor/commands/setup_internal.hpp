#pragma once
// Between the files of the set-up group: what the bare set-up and its verbs share, and each
// verb's declaration on the group.

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/log.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/hooks/installer.hpp"

namespace velmor::commands::setup {

inline constexpr auto& log = base::log<"velmor_precommit.commands.setup">;

bool contains(const std::vector<std::string>& list, std::string_view item);

// Runs a command body; failures of files and configuration become one error line and exit 1.
int guarded(const std::function<int()>& body);

// Runs a step set-up does as far as it can: a failure is said by `warn` and set-up goes on; an
// interrupt still ends it.
void best_effort(const std::function<void()>& step,
                 const std::function<void(const std::exception&)>& warn);

// Runs a step of set-up that writes into the repository, keeping a record of each file it
// changed as it was before, so that `setup remove` can put it back exactly.
void recorded(const std::filesystem::path& root, const std::function<void()>& step);

// ---- the agents (setup_agents.cpp) ----

// The answer to the agent menu: the agents chosen, or the line that says none was.
struct AgentAnswer {
  std::vector<std::string> choice;
  std::string nothing_chosen;  // the info line when `choice` is empty
};

// Asks which coding agents the repository serves (or, with `yes`, takes the detected ones).
// Writes nothing: set-up asks before it writes, so an answer never given leaves nothing behind.
AgentAnswer ask_agents(const std::filesystem::path& repo_root, bool yes);

// Stores the agents chosen under `agents` and writes their guidance; returns them. An answer
// that chose none is said and leaves the configuration as it was.
std::vector<std::string> select_agents(const std::filesystem::path& repo_root,
                                       const AgentAnswer& answer);

// The agents the repository's configuration names.
std::vector<std::string> configured_agents(const std::filesystem::path& root);

// ---- the hooks and the MCP server (setup_hooks.cpp) ----

// The answer about Claude Code's permission to call velmor's tools: none when it was not asked
// (nothing to offer, or no answer came).
enum class Permission { none, allow, decline };

// Whether to add Claude Code's permission to call velmor's tools; asked with the other
// questions, before anything is written. `again` (`setup hooks`) asks nothing where an earlier
// answer declined it, and takes no answer (no terminal) as none, so the hooks still go in.
Permission ask_claude_permission(const std::filesystem::path& repo_root,
                                 const std::vector<std::string>& chosen, bool yes,
                                 bool again = false);
// Adds the rule the user agreed to, once Claude Code's server is registered; a no is remembered
// for `setup hooks`.
void settle_claude_permission(const std::filesystem::path& repo_root, Permission answer);

hooks::installer::InstallResult run_install_hooks(const std::filesystem::path& repo_root,
                                                  std::vector<std::string> agents);
// The git hooks as the installer left them, and whether a commit shares them with every clone.
void report_git_hooks(const std::filesystem::path& repo_root,
                      const hooks::installer::InstallResult& result);
// Every agent hook file the installer wrote or found in place.
void report_agent_files(const hooks::installer::InstallResult& result);
// A pre-commit framework configuration that is not valid YAML fails the set-up.
void fail_on_invalid_config(const hooks::installer::InstallResult& result);
// Agent hook files that could not be written fail the set-up.
void fail_on_agent_rows(const hooks::installer::InstallResult& result);

// Registers velmor's MCP server with the agents as far as that succeeds, and says what became
// of each agent file; returns the files velmor cannot read (named, and left as they were).
std::vector<std::string> register_mcp(const std::filesystem::path& repo_root,
                                      const std::vector<std::string>& agents);
// An agent file velmor cannot read fails the command, as for the hook rows; `again` is the
// command that finishes the job once the file is mended.
void fail_on_mcp_problems(const std::vector<std::string>& problems, std::string_view again);

// ---- the doctor (setup_doctor.cpp) ----

// A row's text as the table shows it: paths inside the repository relative to it, the home
// folder as "~".
std::string shorter_paths(std::string text, const std::filesystem::path& root);

// ---- the verbs, each declared on the group by its own file ----

void add_doctor(cli::Command& group);
void add_hooks(cli::Command& group);
void add_remove(cli::Command& group);
void add_project(cli::Command& group);
void add_auth(cli::Command& group);

}  // namespace velmor::commands::setup
