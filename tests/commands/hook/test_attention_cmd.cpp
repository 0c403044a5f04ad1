// The attention file's bound, in process: what many notifications leave behind.

#include "velmor/commands/hook/attention_cmd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::commands::attention_cmd {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Short items never reach a size bound: the count alone keeps the file to the newest items.
TEST(AttentionFile, KeepsTheNewestItemsUpToTheBound) {
  const struct {
    int appended;
    int kept;
  } cases[] = {{1, 1}, {49, 49}, {50, 50}, {51, 50}, {120, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appended);
    testing::TempDir home;
    const std::filesystem::path file = home.path() / ".velmor" / "attention.jsonl";
    for (int i = 0; i < c.appended; ++i) append_attention_item(file, base::Json{{"n", i}});
    const std::vector<std::string> lines = lines_of(file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.kept));
    EXPECT_EQ(lines.front(), "{\"n\":" + std::to_string(c.appended - c.kept) + "}");
    EXPECT_EQ(lines.back(), "{\"n\":" + std::to_string(c.appended - 1) + "}");
  }
}

}  // namespace
}  // namespace velmor::commands::attention_cmd
