/*
 * Feeds command lines to git_subcommands and expects one entry per simple command that runs git:
 * the subcommand found after variable assignments, wrapper commands, a full path and git's own
 * global options. A command where git is only an argument yields nothing.
 */
#include "velmor/repo/git_subcommands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::repo {
namespace {

TEST(GitSubcommands, NamesTheSubcommandOfEachSimpleCommandThatRunsGit) {
  struct Case {
    const char* line;
    std::vector<std::string> subcommands;
  };
  // Separators inside quotes stay in one argument, so 'a; git push' adds no push. A bare git, or a
  // program whose name only starts with git, gives nothing.
  const std::vector<Case> cases = {
      {"git commit -m x", {"commit"}},
      {"git add . && git commit -m 'a; git push'", {"add", "commit"}},
      {"FOO=1 sudo env /usr/bin/git -C sub -c a=b --no-pager push origin", {"push"}},
      {"(cd x; git \"push\")|cat", {"push"}},
      {"echo git commit; ls", {}},
      {"g\\it commit", {"commit"}},
      {"git", {}},
      {"gitk commit", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(git_subcommands(c.line), c.subcommands) << c.line;
}

}  // namespace
}  // namespace velmor::repo
