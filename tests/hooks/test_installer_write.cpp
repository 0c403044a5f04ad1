#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/known_agents.hpp"
#include "velmor/hooks/agent_guidance.hpp"
#include "velmor/hooks/installer.hpp"

namespace installer = velmor::hooks::installer;
namespace guidance = velmor::hooks::agent_guidance;
namespace fs = std::filesystem;
using velmor::testing::EnvGuard;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;

namespace {

TEST(InstallerWrite, MakeExecutableFollowsTheReadBits) {
  TempDir dir;
  struct Case {
    fs::perms before;
    fs::perms after;
  };
  const Case cases[] = {{fs::perms(0644), fs::perms(0755)}, {fs::perms(0600), fs::perms(0700)}, {fs::perms(0640), fs::perms(0750)}};
  for (const Case& c : cases) {
    const fs::path file = dir.write("script.sh", "echo\n");
    fs::permissions(file, c.before);
    installer::make_executable(file);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, c.after);
  }
}

TEST(InstallerWrite, ShellScriptReplacesAFileButNeverWritesThroughALink) {
  TempDir dir;
  const fs::path script = dir.write("a.sh", "old, longer content\n");
  installer::write_shell_script(script, "new\n");
  EXPECT_EQ(dir.read("a.sh"), "new\n");
  const fs::path target = dir.write("elsewhere", "keep\n");
  fs::create_symlink(target, dir.path() / "b.sh");
  EXPECT_THROW(installer::write_shell_script(dir.path() / "b.sh", "x\n"), std::runtime_error);
  EXPECT_EQ(dir.read("elsewhere"), "keep\n");
}

installer::InstallResult install(const Sandbox& box) {
  installer::InstallOptions options;
  options.pre_commit_command = "bash scripts/velmor-attestation-check.sh";
  options.post_commit_command = "bash scripts/velmor-post-commit-upload.sh";
  return installer::install_hooks(box.repo(), options);
}

TEST(InstallerWrite, GitHookStatuses) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string_view status;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "installed"},
      {"no interpreter line", "echo mine\n", "added_to_existing"},
      {"zsh", "#!/usr/bin/env zsh\necho mine\n", "added_to_existing"},
      {"node", "#!/usr/bin/env node\nconsole.log(1)\n", "refused"},
      {"start marker alone", "#!/bin/sh\n# >>> velmor pre-commit hook >>>\necho half\n", "refused"},
      {"not UTF-8", "#!/bin/sh\necho \xff\n", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    EnvGuard env;
    env.set("HOME", box.home().string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    fs::remove_all(box.repo() / ".git" / "hooks");  // created when missing
    if (c.before) box.write(".git/hooks/pre-commit", *c.before);
    const installer::InstallResult result = install(box);
    EXPECT_EQ(result.pre_commit.value(), c.status) << result.pre_commit.message;
    EXPECT_EQ(result.post_commit.value(), "installed");
    const std::string text = box.read(".git/hooks/pre-commit");
    if (c.status == "refused") {
      EXPECT_EQ(text, *c.before);
    } else {
      EXPECT_NE(text.find(installer::VELMOR_MARKER), std::string::npos);
      EXPECT_NE(text.find(installer::VELMOR_END_MARKER), std::string::npos);
      if (c.before) {
        EXPECT_EQ(text.rfind(*c.before, 0), 0U);
      }
      EXPECT_NE(fs::status(box.repo() / ".git/hooks/pre-commit").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
  }
}

// A link to a folder inside the repository is still refused: only the path written is checked,
// and the link could be turned elsewhere between the check and the write.
TEST(InstallerWrite, ALinkAnywhereOnTheWayToTheHooksIsRefused) {
  Sandbox box;
  EnvGuard env;
  env.set("HOME", box.home().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  fs::create_directories(box.repo() / "real/hooks");
  fs::create_symlink("real", box.repo() / "linked");
  box.git({"config", "core.hooksPath", "linked/hooks"});
  const installer::InstallResult result = install(box);
  EXPECT_EQ(result.pre_commit.value(), "refused");
  EXPECT_EQ(result.pre_commit.message, "linked is a symbolic link; left unchanged");
  EXPECT_EQ(result.post_commit.value(), "refused");
  EXPECT_TRUE(fs::is_empty(box.repo() / "real/hooks"));
}

// A linked worktree shares the hooks of the main repository's git folder.
TEST(InstallerWrite, ALinkedWorktreeWritesTheSharedHooks) {
  Sandbox box;
  EnvGuard env;
  env.set("HOME", box.home().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.git({"commit", "-q", "-m", "first"});
  const fs::path worktree = box.repo().parent_path() / "linked-tree";
  box.git({"worktree", "add", "-q", "-b", "side", worktree.string()});
  installer::InstallOptions options;
  options.pre_commit_command = "bash scripts/velmor-attestation-check.sh";
  options.post_commit_command = "bash scripts/velmor-post-commit-upload.sh";
  const installer::InstallResult result = installer::install_hooks(worktree, options);
  EXPECT_EQ(result.pre_commit.value(), "installed") << result.pre_commit.message;
  EXPECT_NE(box.read(".git/hooks/pre-commit").find(installer::VELMOR_MARKER), std::string::npos);
}

TEST(InstallerWrite, ACommitRunsTheHookAndAMissingScriptDoesNotBlockIt) {
  Sandbox box;
  EnvGuard env;
  env.set("HOME", box.home().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  install(box);
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.git({"commit", "-q", "-m", "no scripts yet"});  // fails the test if the hook blocks
  box.write("scripts/velmor-attestation-check.sh", "echo refused >&2\nexit 1\n");
  box.write("b.txt", "b\n");
  box.git({"add", "b.txt"});
  velmor::testing::RunOptions options;
  options.cwd = box.repo();
  options.env = {{"HOME", box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  const auto blocked = velmor::testing::run_program({"git", "commit", "-q", "-m", "refused"}, options);
  EXPECT_NE(blocked.status, 0);
  EXPECT_NE(blocked.err.find("refused"), std::string::npos);
}

TEST(AgentGuidance, DetectionInTheRepositoryAndTheHomeFolder) {
  TempDir repo;
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  EXPECT_TRUE(guidance::detect_agents(repo.path()).empty());
  EXPECT_TRUE(guidance::detect_agents_global().empty());
  repo.write("GEMINI.md", "x");
  repo.write(".cursor/rules/a.mdc", "x");
  repo.write("AGENTS.md", "x");
  EXPECT_EQ(guidance::detect_agents(repo.path()),
            (std::vector<std::string>{"gemini-cli", "cursor", "codex", "opencode"}));
  home.write(".claude/settings.json", "{}");
  home.write(".config/opencode/x", "x");
  EXPECT_EQ(guidance::detect_agents_global(), (std::vector<std::string>{"claude-code", "opencode"}));
  for (const auto& entry : velmor::agents::known_agents::KNOWN_AGENTS) {
    EXPECT_EQ(guidance::agent_file_for(entry.id), entry.guidance_file);
  }
  EXPECT_EQ(guidance::agent_file_for("codex-cli"), std::nullopt);
}

TEST(AgentGuidance, SeedWritesASharedFileOnce) {
  TempDir repo;
  const auto written = guidance::seed_agents(repo.path(), {"codex", "opencode", "cursor", "unknown"});
  EXPECT_EQ(written, (std::vector<std::string>{"AGENTS.md", ".cursor/rules/velmor.mdc"}));
  const std::string first = repo.read("AGENTS.md");
  guidance::seed_agents(repo.path(), {"codex"});
  EXPECT_EQ(repo.read("AGENTS.md"), first);
  repo.write("GEMINI.md", "\xff\xfe");
  EXPECT_THROW(guidance::seed_agents(repo.path(), {"gemini-cli"}), std::runtime_error);
  EXPECT_EQ(repo.read("GEMINI.md"), "\xff\xfe");
}

TEST(AgentGuidance, SeedSkipsAFileBehindALinkedFolder) {
  TempDir repo;
  fs::create_directories(repo.path() / "real/rules");
  fs::create_symlink("real", repo.path() / ".cursor");
  EXPECT_EQ(guidance::seed_agents(repo.path(), {"cursor", "gemini-cli"}), (std::vector<std::string>{"GEMINI.md"}));
  EXPECT_TRUE(fs::is_empty(repo.path() / "real/rules"));
}

// A start marker left without its end: a second block appended after it would let the next
// run replace everything from the stray marker on, so the file is left as it is.
TEST(AgentGuidance, StrayStartMarkerLeavesTheFileAlone) {
  TempDir repo;
  const std::string text = "# Notes\n<!-- >>> velmor guidance >>> -->\nmy own lines\n";
  repo.write("AGENTS.md", text);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(guidance::seed_agents(repo.path(), {"codex"}), std::vector<std::string>{});
    EXPECT_EQ(repo.read("AGENTS.md"), text);
  }
}

}  // namespace
