/*
 * Checks read_cache on the memories file: it accepts a top-level array or an array under memories
 * or items, counting every element, and finds nothing for other shapes, broken JSON or a missing
 * file.
 */
#include "velmor/repo/memory_cache.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "support/harness.hpp"

namespace mc = velmor::repo::memory_cache;

namespace {

TEST(MemoryCache, Shapes) {
  velmor::testing::TempDir repo;
  EXPECT_TRUE(mc::read_cache(repo.path()).empty());
  const std::pair<const char*, std::size_t> cases[] = {
      {R"([{"key":"a"},{"key":"b"}])", 2},
      {R"({"memories":[{"key":"a"}]})", 1},
      {R"({"items":[{"key":"a"},3]})", 2},
      {R"({"other":[1]})", 0},
      {R"("text")", 0},
      {"{broken", 0},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    repo.write(".velmor/.platform/memories.json", text);
    EXPECT_EQ(mc::read_cache(repo.path()).size(), count);
  }
}

}  // namespace
