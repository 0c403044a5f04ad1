#include "velmor/mcp_server/cache.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace velmor::mcp_server::cache {
namespace {

TEST(LoadCache, ReadsTheThreeFilesInStateMapRulesOrder) {
  testing::TempDir repo;
  repo.write(".velmor/.platform/velmorstate.yaml", "architecture: {}\n");
  repo.write(".velmor/.platform/zozidazez.yaml", "architecture.api:\n- src/a.ts\n");
  CacheTriple triple = load_cache(repo.path());
  ASSERT_TRUE(triple.state && triple.map);
  EXPECT_EQ(*triple.state, Json::parse(R"({"architecture": {}})"));
  EXPECT_EQ(*triple.map, Json::parse(R"({"architecture.api": ["src/a.ts"]})"));
  EXPECT_FALSE(triple.rules);  // missing
}

TEST(LoadCache, BrokenFilesReadAsNone) {
  testing::TempDir repo;
  repo.write(".velmor/.platform/zozidazez.yaml", "- a list\n");
  repo.write(".velmor/.platform/ruzizorezed.yaml", "a: [unclosed\n");
  repo.write(".velmor/.platform/velmorstate.yaml", "");
  CacheTriple triple = load_cache(repo.path());
  EXPECT_FALSE(triple.map);
  EXPECT_FALSE(triple.rules);
  ASSERT_TRUE(triple.state);
  EXPECT_EQ(*triple.state, Json::object());
}

}  // namespace
}  // namespace velmor::mcp_server::cache
