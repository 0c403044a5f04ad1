/*
 * Finds the git subcommands a shell line runs. The line is first split into simple commands by a
 * small tokenizer that honours quotes and backslashes. Then, for each command, leading NAME=value
 * words and wrapper programs are skipped, and git is recognised by the last path component of the
 * program word. git's own options are skipped, along with the values of those that take one, and
 * the next word is the subcommand.
 */
#include "velmor/repo/git_subcommands.hpp"

#include <cstddef>
#include <utility>

namespace velmor::repo {

namespace {

// A NAME=value word needs a non-empty name of letters, digits and underscores that does not start
// with a digit. "A1=x" counts; "1A=x" and "=x" do not.
bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_wrapper(std::string_view word) {
  return word == "env" || word == "command" || word == "exec" || word == "nohup" ||
         word == "time" || word == "sudo";
}

bool is_git(std::string_view word) {
  // Only the last path component is compared, so "/usr/bin/git" counts as git and "git-foo" does
  // not.
  const std::size_t slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == "git";
}

// git's own options that take the next word as their value.
bool takes_value(std::string_view option) {
  return option == "-C" || option == "-c" || option == "--git-dir" || option == "--work-tree" ||
         option == "--namespace" || option == "--config-env" || option == "--super-prefix";
}

}  // namespace

std::vector<std::vector<std::string>> simple_commands(std::string_view line) {
  // The result always ends with an empty command: end_command appends one after every non-empty
  // command, and separators in a row add nothing, so callers must pass over empty entries.
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) commands.back().push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!commands.back().empty()) commands.emplace_back();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // An unclosed single quote runs to the end of the line. A bare '' still makes an empty word,
    // because in_word is set before anything is appended.
    if (c == '\'') {
      in_word = true;
      const std::size_t close = line.find('\'', i + 1);
      const std::size_t stop = close == std::string_view::npos ? line.size() : close;
      word.append(line.substr(i + 1, stop - i - 1));
      i = stop;
    } else if (c == '"') {
      in_word = true;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
    } else if (c == '\\') {
      in_word = true;
      if (i + 1 < line.size()) word += line[++i];
    } else if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '(' || c == ')' || c == '`') {
      end_command();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else {
      in_word = true;
      word += c;
    }
  }
  end_command();
  return commands;
}

std::vector<std::string> git_subcommands(std::string_view shell_line) {
  std::vector<std::string> found;
  for (const std::vector<std::string>& words : simple_commands(shell_line)) {
    std::size_t i = 0;
    while (i < words.size() && (is_assignment(words[i]) || is_wrapper(words[i]))) ++i;
    if (i >= words.size() || !is_git(words[i])) continue;
    // For example, "git -C repo -c a=b commit -m x" skips -C with repo and -c with a=b, and yields
    // commit. An option written as "--git-dir=x" is one word and takes nothing after it.
    for (++i; i < words.size() && !words[i].empty() && words[i][0] == '-'; ++i) {
      if (takes_value(words[i])) ++i;
    }
    if (i < words.size()) found.push_back(words[i]);
  }
  return found;
}

}  // namespace velmor::repo
