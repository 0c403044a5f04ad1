#include "velmor/hooks/agent_guidance.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/harness.hpp"

namespace ag = velmor::hooks::agent_guidance;
namespace fs = std::filesystem;
using velmor::base::Json;

namespace {

class SkillFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write(".git/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(skills_dir());
  }
  fs::path skills_dir() const { return repo_.path() / ".claude" / "skills"; }
  velmor::testing::TempDir repo_;
};

TEST(SkillSlug, Sources) {
  EXPECT_EQ(ag::skill_slug(Json{{"slug", "review"}}), "review");
  EXPECT_EQ(ag::skill_slug(Json{{"slug", "velmor-review"}}), "review");
  EXPECT_EQ(ag::skill_slug(Json{{"slug", ""}, {"metadata", {{"slug", "meta"}}}}), "meta");
  EXPECT_EQ(ag::skill_slug(Json{{"contextType", "skill:from-type"}}), "from-type");
  EXPECT_EQ(ag::skill_slug(Json{{"contextType", "memory:x"}}), std::nullopt);
  EXPECT_EQ(ag::skill_slug(Json{{"slug", 5}}), std::nullopt);
  EXPECT_EQ(ag::skill_slug(Json("review")), std::nullopt);
}

TEST(SkillSlug, SafeAsFolderName) {
  const std::pair<const char*, bool> cases[] = {
      {"review", true},   {"a.b_c-1", true}, {"", false},      {".", false},  {"..", false},
      {"a..b", false},    {"a/b", false},    {"a\\b", false},  {"/abs", false}, {"tab\tx", false},
      {"\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& [slug, safe] : cases) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(ag::is_safe_skill_slug(slug), safe);
  }
}

TEST_F(SkillFilesTest, WritesOneFolderPerSkill) {
  const std::vector<Json> skills = {
      {{"slug", "review"}, {"content", "# Review\n\nLook closely."}, {"metadata", {{"description", "How we review"}}}},
      {{"contextType", "skill:tests"}, {"content", "Run them."}, {"metadata", {{"name", "Testing: yes"}}}},
  };
  const auto result = ag::write_skill_files_to_dir(skills_dir(), skills);
  EXPECT_EQ(result.written, (std::vector<std::string>{"velmor-review", "velmor-tests"}));
  EXPECT_TRUE(result.refused.empty());
  EXPECT_EQ(repo_.read(".claude/skills/velmor-review/SKILL.md"),
            "---\nname: velmor-review\ndescription: How we review\n---\n\n# Review\n\nLook closely.\n");
  EXPECT_EQ(repo_.read(".claude/skills/velmor-tests/SKILL.md"),
            "---\nname: velmor-tests\ndescription: 'Testing: yes'\n---\n\nRun them.\n");
  EXPECT_TRUE(fs::is_regular_file(skills_dir() / "velmor-review" / ag::MANAGED_MARKER));
}

TEST_F(SkillFilesTest, BadSlugsAreRefusedOthersWritten) {
  const std::vector<Json> skills = {
      {{"slug", "../escape"}}, {{"slug", "a/b"}}, {{"slug", "a\\b"}}, {{"slug", ""}}, {{"slug", "/etc"}},
      Json("not a mapping"),   {{"slug", "ok"}},
  };
  const auto result = ag::write_skill_files_to_dir(skills_dir(), skills);
  EXPECT_EQ(result.written, std::vector<std::string>{"velmor-ok"});
  EXPECT_EQ(result.refused.size(), 6u);
  EXPECT_FALSE(fs::exists(repo_.path() / ".claude" / "escape"));
  EXPECT_FALSE(fs::exists(repo_.path() / ".claude" / "velmor-escape"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(skills_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SkillFilesTest, LinksAreNeverFollowed) {
  velmor::testing::TempDir outside;
  fs::create_symlink(outside.path(), skills_dir() / "velmor-linked");
  fs::create_directories(skills_dir() / "velmor-filelink");
  fs::create_symlink(outside.path() / "target.md", skills_dir() / "velmor-filelink" / "SKILL.md");
  const auto result = ag::write_skill_files_to_dir(
      skills_dir(), {Json{{"slug", "linked"}}, Json{{"slug", "filelink"}}, Json{{"slug", "fine"}}});
  EXPECT_EQ(result.written, std::vector<std::string>{"velmor-fine"});
  EXPECT_EQ(result.refused, (std::vector<std::string>{"velmor-linked", "velmor-filelink"}));
  EXPECT_FALSE(fs::exists(outside.path() / "SKILL.md"));
  EXPECT_FALSE(fs::exists(outside.path() / "target.md"));
}

TEST_F(SkillFilesTest, FolderOutsideTheRepositoryIsRefused) {
  velmor::testing::TempDir outside;
  fs::create_symlink(outside.path(), repo_.path() / ".gemini");
  EXPECT_THROW(ag::write_skill_files_to_dir(repo_.path() / ".gemini", {Json{{"slug", "x"}}}),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(outside.path() / "velmor-x"));
}

// A link to a folder inside the repository is refused too: it could be turned elsewhere.
TEST_F(SkillFilesTest, ALinkedFolderOnTheWayIsRefused) {
  fs::create_directories(repo_.path() / "real/skills");
  fs::create_symlink("real", repo_.path() / ".codex");
  EXPECT_THROW(ag::write_skill_files_to_dir(repo_.path() / ".codex/skills", {Json{{"slug", "x"}}}),
               std::runtime_error);
  EXPECT_TRUE(fs::is_empty(repo_.path() / "real/skills"));
}

TEST_F(SkillFilesTest, PruneRemovesOnlyOwnStaleFolders) {
  ag::write_skill_files_to_dir(skills_dir(), {Json{{"slug", "old"}}, Json{{"slug", "kept"}}});
  repo_.write(".claude/skills/velmor-user-made/SKILL.md", "mine");
  repo_.write(".claude/skills/other/SKILL.md", "theirs");

  auto result = ag::write_skill_files_to_dir(skills_dir(), {Json{{"slug", "kept"}}}, {.prune = false});
  EXPECT_TRUE(result.pruned.empty());
  EXPECT_TRUE(fs::exists(skills_dir() / "velmor-old"));

  result = ag::write_skill_files_to_dir(skills_dir(), {Json{{"slug", "kept"}}});
  EXPECT_EQ(result.pruned, std::vector<std::string>{"velmor-old"});
  EXPECT_FALSE(fs::exists(skills_dir() / "velmor-old"));
  EXPECT_TRUE(fs::exists(skills_dir() / "velmor-kept" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills_dir() / "velmor-user-made" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills_dir() / "other" / "SKILL.md"));
}

TEST_F(SkillFilesTest, FlatFilesAndUnknownFormat) {
  const auto result = ag::write_skill_files_to_dir(skills_dir(), {Json{{"slug", "flat"}, {"content", "x"}}},
                                                   {.use_subdirs = false});
  EXPECT_EQ(result.written, std::vector<std::string>{"velmor-flat"});
  EXPECT_TRUE(fs::is_regular_file(skills_dir() / "velmor-flat.md"));
  EXPECT_THROW(ag::write_skill_files_to_dir(skills_dir(), {}, {.fmt = "toml"}), std::invalid_argument);
}

TEST_F(SkillFilesTest, InstalledPlatformSlugs) {
  EXPECT_TRUE(ag::installed_platform_slugs(repo_.path()).empty());
  ag::write_skill_files_to_dir(repo_.path() / ".claude" / "skills", {Json{{"slug", "ours"}}});
  EXPECT_TRUE(ag::installed_platform_slugs(repo_.path()).empty());  // velmor's own writes do not count

  repo_.write(".agents/skills/velmor-npx/SKILL.md", "---\nname: velmor-npx\n---\n");
  EXPECT_EQ(ag::installed_platform_slugs(repo_.path()), (std::set<std::string>{"universal"}));
  fs::create_symlink(repo_.path() / ".agents" / "skills" / "velmor-npx",
                     skills_dir() / "velmor-npx");
  EXPECT_EQ(ag::installed_platform_slugs(repo_.path()), (std::set<std::string>{"claude-code", "universal"}));
}

// The section set-up leaves in each agent's instruction file tells the agent what it does itself:
// the loop, the attestation before a commit, velmor's MCP tools; linking the repository and
// fetching the project's rules are a person's. A second set-up replaces it where it stands.
TEST(AgentGuidance, SpeaksToTheAgentOfWhatItDoes) {
  velmor::testing::TempDir repo;
  const std::string old_section = std::string(ag::GUIDANCE_BEGIN) +
                                  "\n## velmor\n\n- Run `velmor state bootstrap`.\n" +
                                  std::string(ag::GUIDANCE_END) + "\n";
  repo.write("CLAUDE.md", "# Mine\n\n" + old_section + "\n## Also mine\n");
  EXPECT_EQ(ag::seed_agents(repo.path(), {"claude-code", "codex", "gemini-cli"}),
            (std::vector<std::string>{"CLAUDE.md", "AGENTS.md", "GEMINI.md"}));
  const std::string said[] = {"`velmor loop start <slug>`",
                              "`velmor ledger mark <kind>`",
                              "`velmor loop advance --to <loop>`",
                              "`velmor loop status`",
                              "Before `git commit`",
                              "`velmor attest --summary",
                              "--type <type>`",
                              "`get_context`",
                              "`get_memories`",
                              "`get_impact`",
                              "`get_rules`",
                              "`get_loop_status`"};
  for (const char* file : {"CLAUDE.md", "AGENTS.md", "GEMINI.md"}) {
    SCOPED_TRACE(file);
    const std::string text = repo.read(file);
    for (const std::string& part : said) EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const char* unsaid : {"state bootstrap", "setup project", "--agent"})
      EXPECT_EQ(text.find(unsaid), std::string::npos) << unsaid;
    EXPECT_EQ(text.find(ag::GUIDANCE_BEGIN), text.rfind(ag::GUIDANCE_BEGIN));
  }
  const std::string claude = repo.read("CLAUDE.md");
  EXPECT_EQ(claude.rfind("# Mine\n\n" + std::string(ag::GUIDANCE_BEGIN), 0), 0u) << claude;
  EXPECT_TRUE(claude.ends_with(std::string(ag::GUIDANCE_END) + "\n\n## Also mine\n")) << claude;
}

}  // namespace
