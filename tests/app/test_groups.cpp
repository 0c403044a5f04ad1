// The table of command groups stays consistent with the root group built from it.

#include "velmor/app/groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace velmor::app
