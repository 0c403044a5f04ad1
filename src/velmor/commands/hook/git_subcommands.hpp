#pragma once
// Which git subcommands a shell line runs: how the hooks tell a `git commit` or `git push`
// from any other command an agent runs. Apart from the rest of the hook kit, so that it can be
// fuzzed on its own.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::commands::hook_common {

// The git subcommands a shell line runs, in order: for every simple command of the line
// (split at ; & | newlines and parentheses) whose program is git, the first word after git's
// own options. Leading variable assignments and env/command/exec/nohup/time/sudo are
// skipped. Quotes and backslashes are honoured; nothing is expanded.
std::vector<std::string> git_subcommands(std::string_view shell_line);

}  // namespace velmor::commands::hook_common
