#include "velmor/commands/completion_cmd.hpp"

#include <exception>
#include <string>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/build_info.hpp"
#include "velmor/cli/completion.hpp"
#include "velmor/cli/manual.hpp"

namespace velmor::commands::completion_cmd {

namespace {

constexpr const char* kProgram = "velmor";

constexpr const char* kCompletionHelp =
    "Print the completion script for a shell: commands, options and the values velmor knows "
    "(agent ids, milestone kinds, phases, task types), and the changes in flight, which the "
    "script asks velmor for as you type.\n"
    "\n"
    "scripts/install.sh and the Debian package install the scripts where each shell looks; "
    "to install one by hand:\n"
    "\n"
    "\b\n"
    "    velmor completion bash > ~/.local/share/bash-completion/completions/velmor\n"
    "    velmor completion zsh > ~/.zfunc/_velmor   # with fpath+=(~/.zfunc) before compinit in "
    "~/.zshrc\n"
    "    velmor completion fish > ~/.config/fish/completions/velmor.fish";

constexpr const char* kSummary =
    "keeps coding agents in step with your project: architecture state, rules, change loop and "
    "ledger";

const cli::Command& tree() {
  const cli::Command* root = cli::root_command();
  if (root == nullptr) throw cli::CommandError("no command tree to describe");
  return *root;
}

// What the help texts do not say: exit statuses, the environment, the files.
std::vector<cli::manual::Section> closing_sections() {
  return {
      {"Exit status",
       "0 success, 1 failure, 2 usage error, 130 interrupted. The commands that agents' hook rows "
       "and "
       "git hooks run (those with --from-hook, and rules context, loop gate, sync --git-hook) end "
       "with 0 and log the reason of a failure instead."},
      {"Environment",
       "\b\n"
       "VELMOR_API_KEY, VELMOR_API_URL   the platform key and URL (they win over every "
       "configuration file)\n"
       "VELMOR_LOG                       logging on standard error: debug, or <logger>=debug\n"
       "VELMOR_AGENT, VELMOR_SESSION_ID  the agent and session a command speaks for\n"
       "NO_COLOR, FORCE_COLOR, TERM=dumb colour off, colour on, plain text"},
      {"Files",
       "\b\n"
       "~/.velmor/config.yaml               the user's settings (API key and URL)\n"
       ".velmor/.platform/config.yaml       the repository's settings (agents, project, local "
       "rules)\n"
       ".velmor/.platform/ledger/<slug>.jsonl  the ledger of a change\n"
       "scripts/velmor-attestation-check.sh the script the pre-commit hook runs\n"
       ".commit-attestation.yaml            the attestation a commit carries"},
      {"See also",
       "git(1), git-hooks(5). The README of velmor's source tells the whole story, with examples."},
  };
}

// The commands `velmor help` offers: those of the root's help page.
std::vector<std::string> top_commands() {
  std::vector<std::string> names;
  for (const std::string& name : tree().list_commands()) {
    const cli::Command* command = tree().get_command(name);
    if (command != nullptr && !command->is_hidden()) names.push_back(name);
  }
  return names;
}

constexpr const char* kHelpHelp =
    "Show the help page of a command, as --help after it shows it.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor help ledger mark\n"
    "    velmor help setup";

}  // namespace

cli::Command completion() {
  cli::Command command("completion", kCompletionHelp);
  command.argument("shell").choice(cli::completion::shell_names());
  command.callback([](cli::Context& ctx) {
    const auto shell = cli::completion::shell_named(ctx.text("shell").value_or(""));
    if (!shell)
      ctx.fail("unknown shell; known: " + base::join(cli::completion::shell_names(), ", "));
    cli::echo(cli::completion::script(tree(), kProgram, *shell), cli::Stream::out, false);
    return cli::EXIT_OK;
  });
  return command;
}

cli::Command manual() {
  cli::Command command("manual", "Print the manual page velmor.1 (roff).");
  command.hidden();
  command.callback([](cli::Context&) {
    cli::manual::Page page{kProgram, build_info::version_text(), kSummary, closing_sections()};
    cli::echo(cli::manual::page(tree(), page), cli::Stream::out, false);
    return cli::EXIT_OK;
  });
  return command;
}

cli::Command complete() {
  cli::Command command("__complete",
                       "Print the values a completion script asks for at completion time, one a "
                       "line: KEY is \"<command path>|<option>\" or \"<command path>|<n>\".");
  command.hidden();
  command.argument("key").required(false);
  command.callback([](cli::Context& ctx) {
    // Completing goes on whatever happens here: nothing but the values is ever printed.
    try {
      for (const std::string& value :
           cli::completion::live_values(tree(), ctx.text("key").value_or(""))) {
        cli::echo(value);
      }
    } catch (const std::exception&) {
    }
    return cli::EXIT_OK;
  });
  return command;
}

cli::Command help() {
  cli::Command command("help", kHelpHelp);
  command.argument("command").required(false).multiple().offers(&top_commands);
  command.callback([](cli::Context& ctx) {
    std::vector<std::string> words = ctx.texts("command");
    words.emplace_back("--help");
    return cli::run(tree(), words, cli::current_io());
  });
  return command;
}

}  // namespace velmor::commands::completion_cmd
