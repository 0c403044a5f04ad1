// The pager: which one runs when, and the output going through it.

#include "velmor/display/pager.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/harness.hpp"
#include "velmor/display/output.hpp"

namespace velmor::display::pager {
namespace {

TEST(PagerChoice, AsGitChoosesItsPager) {
  const PagerPlan less{"less", {{"LESS", "FRX"}, {"LV", "-c"}}};
  const struct {
    std::string name;
    PagerFacts facts;
    std::optional<PagerPlan> plan;
  } cases[] = {
      {"a terminal, nothing set", {.stdout_is_terminal = true}, less},
      {"not a terminal", {.stdout_is_terminal = false, .pager = "more"}, std::nullopt},
      {"--no-pager", {.stdout_is_terminal = true, .refused = true}, std::nullopt},
      {"PAGER",
       {.stdout_is_terminal = true, .pager = "more -s"},
       PagerPlan{"more -s", {{"LESS", "FRX"}, {"LV", "-c"}}}},
      {"GIT_PAGER before PAGER",
       {.stdout_is_terminal = true, .git_pager = "delta", .pager = "more"},
       PagerPlan{"delta", {{"LESS", "FRX"}, {"LV", "-c"}}}},
      {"an empty GIT_PAGER is none",
       {.stdout_is_terminal = true, .git_pager = "", .pager = "more"},
       std::nullopt},
      {"cat is none", {.stdout_is_terminal = true, .pager = "cat"}, std::nullopt},
      {"LESS and LV as the user set them",
       {.stdout_is_terminal = true, .less = "-S", .lv = ""},
       PagerPlan{"less", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c.facts), c.plan);
  }
}

TEST(Pager, OutputGoesThroughThePagerAndComesBackAfterIt) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "paged").string();
  {
    const Pager paging(
        PagerPlan{"cat > '" + file + "'; echo \"$LESS\" >> '" + file + "'", {{"LESS", "FRX"}}});
    ASSERT_TRUE(paging.active());
    output::console().write_line("one");
    output::console().write_line("two");
    EXPECT_FALSE(reader_gone());
  }
  EXPECT_EQ(dir.read("paged"), "one\ntwo\nFRX\n");
}

TEST(Pager, APagerThatQuitsEarlyEndsNoOne) {
  const Pager paging(PagerPlan{"exit 0", {}});
  ASSERT_TRUE(paging.active());
  for (int i = 0; i < 2000 && !reader_gone(); ++i)
    output::console().write_line(std::string(100, 'x'));
  EXPECT_TRUE(reader_gone());
}

}  // namespace
}  // namespace velmor::display::pager
