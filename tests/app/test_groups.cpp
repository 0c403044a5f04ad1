// The table of command groups stays consistent with the root group built from it.

#include "velmor/app/groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::app {
namespace {

TEST(Groups, EachEntryDeclaresTheGroupItNames) {
  std::set<std::string> names;
  for (const GroupEntry& entry : registered_groups()) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(names.insert(std::string(entry.name)).second) << "registered twice";
    ASSERT_NE(entry.declare, nullptr);
    const cli::Command group = entry.declare();
    EXPECT_EQ(group.name(), entry.name);
    EXPECT_TRUE(group.is_group());
  }
}

TEST(Groups, EachCommandEntryDeclaresTheCommandItNames) {
  std::set<std::string> names;
  for (const GroupEntry& entry : registered_groups()) names.insert(std::string(entry.name));
  for (const GroupEntry& entry : registered_commands()) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(names.insert(std::string(entry.name)).second) << "registered twice";
    ASSERT_NE(entry.declare, nullptr);
    const cli::Command command = entry.declare();
    EXPECT_EQ(command.name(), entry.name);
    EXPECT_FALSE(command.is_group());
  }
}

TEST(Groups, RootListsExactlyTheRegisteredGroups) {
  std::vector<std::string> expected;
  for (const GroupEntry& entry : registered_groups()) expected.emplace_back(entry.name);
  for (const GroupEntry& entry : registered_commands()) expected.emplace_back(entry.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(main().list_commands(), expected);
  EXPECT_EQ(main().name(), "velmor");
  EXPECT_TRUE(main().is_group());
}

// Only the commands that keep running until they are stopped say so: for them the entry point
// does not keep the heap until exit, which would hold what one long walk needed for good.
TEST(Groups, OnlyTheServerAndTheWatchKeepRunning) {
  std::vector<std::string> lasting;
  for (const std::string& path : cli::subcommand_paths(main())) {
    const cli::Command* command = &main();
    std::istringstream words(path);
    for (std::string word; command != nullptr && words >> word;)
      command = command->get_command(word);
    ASSERT_NE(command, nullptr) << path;
    if (command->is_lasting()) lasting.push_back(path);
  }
  EXPECT_EQ(lasting, (std::vector<std::string>{"loop watch", "mcp serve"}));
}

// A command a message tells the user to run exists. Quoted ("`velmor x y`", "[bold]velmor x y",
// "'velmor x y'"): its first word is registered, and a second word is a subcommand when the
// first is a group. After a bare "run", "try" or "use" only the first word is checked, since
// prose may follow it.
TEST(Groups, EveryCommandMessagesNameExists) {
  const std::regex named(R"((`|\[bold\]|'|[Rr]un |[Tt]ry |[Uu]se )velmor ([a-z][a-z-]*)(?: ([a-z][a-z-]*))?)");
  std::set<std::string> missing;
  std::size_t seen = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(velmor::testing::source_root() / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), named), end; it != end; ++it) {
      ++seen;
      const std::string opener = (*it)[1];
      const std::string first = (*it)[2];
      const bool quoted = opener == "`" || opener == "[bold]" || opener == "'";
      const std::string second = quoted ? std::string((*it)[3]) : std::string();
      const cli::Command* command = main().get_command(first);
      if (command == nullptr) {
        missing.insert("velmor " + first + " (" + entry.path().filename().string() + ")");
      } else if (command->is_group() && !second.empty() && command->get_command(second) == nullptr) {
        missing.insert("velmor " + first + " " + second + " (" + entry.path().filename().string() + ")");
      }
    }
  }
  EXPECT_GT(seen, 0u) << "no message found under " << velmor::testing::source_root() / "src";
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string list;
    for (const std::string& name : missing) list += name + "\n";
    return list;
  }();
}

}  // namespace
}  // namespace velmor::app
