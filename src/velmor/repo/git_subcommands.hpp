#pragma once
// Which git subcommands a shell line runs: how the hooks tell a `git commit` or `git push`
// from any other command an agent runs. The line is split into shell words here, with quotes
// and backslashes honoured and nothing expanded.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::repo {

// The words of each simple command of a shell line (split at ; & | newlines, parentheses and
// backquotes). Quotes group, a backslash escapes the next character; nothing is expanded.
std::vector<std::vector<std::string>> simple_commands(std::string_view line);

// The git subcommands a shell line runs, in order: for every simple command of the line
// (split at ; & | newlines and parentheses) whose program is git, the first word after git's
// own options. Leading variable assignments and env/command/exec/nohup/time/sudo are
// skipped. Quotes and backslashes are honoured; nothing is expanded.
std::vector<std::string> git_subcommands(std::string_view shell_line);

}  // namespace velmor::repo
