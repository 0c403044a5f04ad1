/*
 * Checks how the context makeup estimates the prompt's share of an anchor token count. Characters
 * turn into tokens at four per token, rounded up and clamped at zero. Files found for the agent
 * become labelled rows, and a derived "system" row takes whatever is left of the anchor. A missing
 * or zero anchor gives no makeup at all.
 */
#include "velmor/agents/context_makeup.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace cm = velmor::agents::context_makeup;

namespace {

TEST(ContextMakeup, EstimateRoundsUp) {
  // Pairs of characters and expected tokens: a negative count clamps to 0, and 5 characters round
  // up to 2 because 5/4 is above 1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {-5, 0}, {1, 1}, {4, 1}, {5, 2}, {400, 100}};
  for (const auto& [chars, tokens] : cases) {
    SCOPED_TRACE(chars);
    EXPECT_EQ(cm::estimate_tokens_from_chars(chars), tokens);
  }
}

class ContextMakeupTest : public ::testing::Test {
 protected:
  // HOME points at a temporary folder, so the user instructions are read from home_ and not from
  // the real home directory.
  void SetUp() override { env_.set("HOME", home_.path().string()); }
  velmor::testing::TempDir home_;
  velmor::testing::TempDir repo_;
  velmor::testing::EnvGuard env_;
};

TEST_F(ContextMakeupTest, NoAnchorNoMakeup) {
  repo_.write("CLAUDE.md", "hello");
  EXPECT_EQ(cm::context_makeup(repo_.path(), std::nullopt, "claude-code"), std::nullopt);
  // A zero anchor counts as no anchor, so no makeup is built.
  EXPECT_EQ(cm::context_makeup(repo_.path(), 0, "claude-code"), std::nullopt);
}

TEST_F(ContextMakeupTest, ClaudeFilesSkillsAndTheRest) {
  repo_.write("CLAUDE.md", std::string(400, 'a'));              // 100 tokens
  repo_.write(".claude/CLAUDE.md", std::string(40, 'b'));       // 10
  // Only the front matter between the dashes counts: "name: velmor-x", a newline and "description:
  // d" make 29 characters, and the body is left out.
  repo_.write(".claude/skills/velmor-x/SKILL.md", "---\nname: velmor-x\ndescription: d\n---\n\nBody that is not loaded");
  // A loose file in the skills folder is not a skill, so the menu count stays at 1.
  repo_.write(".claude/skills/notes.txt", "not a skill");
  home_.write(".claude/CLAUDE.md", std::string(8, 'c'));        // 2
  // The trailing "/." must not change which files are found.
  const auto makeup = cm::context_makeup(repo_.path() / ".", 1000, "claude-code");
  ASSERT_TRUE(makeup);
  EXPECT_EQ(makeup->anchor_tokens, 1000);
  ASSERT_EQ(makeup->rows.size(), 4u);
  EXPECT_EQ(makeup->rows[0].label, "Project instructions");
  EXPECT_EQ(makeup->rows[0].count, 2);
  // The two project files add up: 100 + 10 = 110 tokens.
  EXPECT_EQ(makeup->rows[0].tokens, 110);
  EXPECT_EQ(makeup->rows[1].label, "User instructions");
  EXPECT_EQ(makeup->rows[1].tokens, 2);
  EXPECT_EQ(makeup->rows[2].label, "Skills menu");
  EXPECT_EQ(makeup->rows[2].count, 1);
  EXPECT_EQ(makeup->rows[2].tokens, cm::estimate_tokens_from_chars(29));  // the front matter only
  // The system row is the remainder: 1000 - 110 - 2 - 8 (29 characters rounded up) = 880, so all
  // rows sum to the anchor.
  EXPECT_EQ(makeup->rows[3].kind, "system");
  EXPECT_EQ(makeup->rows[3].count, std::nullopt);
  EXPECT_EQ(makeup->rows[3].confidence, "derived");
  std::int64_t total = 0;
  for (const auto& row : makeup->rows) total += row.tokens;
  EXPECT_EQ(total, 1000);
}

TEST_F(ContextMakeupTest, EstimatesAboveTheAnchorLeaveNoSystemRow) {
  // 4000 characters estimate to 1000 tokens, far above the anchor of 10, so no negative system row
  // is added.
  repo_.write("AGENTS.md", std::string(4000, 'a'));
  const auto makeup = cm::context_makeup(repo_.path(), 10, "codex-cli");
  ASSERT_TRUE(makeup);
  ASSERT_EQ(makeup->rows.size(), 1u);
  EXPECT_EQ(makeup->rows[0].tokens, 1000);
  // The same repository under claude-code has no CLAUDE.md, so the whole anchor of 10 goes to the
  // system row.
  const auto bare = cm::context_makeup(repo_.path(), 10, "claude-code");  // no CLAUDE.md
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->rows.size(), 1u);
  EXPECT_EQ(bare->rows[0].kind, "system");
  EXPECT_EQ(bare->rows[0].tokens, 10);
}

}  // namespace
