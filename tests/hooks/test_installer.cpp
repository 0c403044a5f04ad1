#include "velmor/hooks/installer.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/hooks/precommit_framework.hpp"

namespace installer = velmor::hooks::installer;
namespace fs = std::filesystem;
using velmor::testing::EnvGuard;
using velmor::testing::GitSandbox;
using velmor::testing::TempDir;

namespace {

fs::path real(const fs::path& path) { return fs::weakly_canonical(path); }

// The hooks' command is found on PATH as a shell finds it.
TEST(Installer, FindsACommandOnPathAsAShellDoes) {
  TempDir dir;
  const auto runnable = [&](const std::string& rel) {
    const fs::path file = dir.write(rel, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
  };
  runnable("a/velmor");
  runnable("b/velmor");
  dir.write("plain/velmor", "not runnable\n");
  fs::create_directories(dir.path() / "folder/velmor");
  runnable("here/velmor");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  const std::string plain = (dir.path() / "plain").string(), folder = (dir.path() / "folder").string();
  struct Case {
    const char* name;
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string command;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"the first folder wins", a + ":" + b, "velmor", dir.path() / "a/velmor"},
      {"a file that cannot run and a folder are passed over", plain + ":" + folder + ":" + b, "velmor",
       dir.path() / "b/velmor"},
      {"an empty entry is the working folder", plain + "::" + b, "velmor", fs::path(".") / "velmor"},
      {"nowhere", plain + ":" + folder, "velmor", std::nullopt},
      {"PATH unset", std::nullopt, "velmor", std::nullopt},
      {"a name with a slash is no command name", a, "a/velmor", std::nullopt},
  };
  const fs::path before = fs::current_path();
  fs::current_path(dir.path() / "here");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set("PATH", c.path);
    EXPECT_EQ(installer::find_on_path(c.command), c.found);
  }
  fs::current_path(before);
}

TEST(Installer, NamesTheDoctorAndSetUpShare) {
  EXPECT_EQ(installer::ATTESTATION_CHECK_SCRIPT, "scripts/velmor-attestation-check.sh");
  EXPECT_EQ(installer::POST_COMMIT_UPLOAD_SCRIPT, "scripts/velmor-post-commit-upload.sh");
  EXPECT_EQ(installer::PRE_COMMIT_HOOK, "pre-commit");
  EXPECT_EQ(installer::POST_COMMIT_HOOK, "post-commit");
  // Each marker identifies one hook: neither may be found inside the other.
  EXPECT_EQ(installer::VELMOR_MARKER.find(installer::VELMOR_POST_COMMIT_MARKER), std::string_view::npos);
  EXPECT_EQ(installer::VELMOR_POST_COMMIT_MARKER.find(installer::VELMOR_MARKER), std::string_view::npos);
}

TEST(Installer, ExpandHooksPathAsGitDoes) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  const fs::path root = "/repo";
  const passwd* root_user = ::getpwnam("root");
  ASSERT_NE(root_user, nullptr);
  struct Case {
    const char* raw;
    fs::path expected;
  };
  const Case cases[] = {
      {"~", home.path()},
      {"~/hooks", home.path() / "hooks"},
      {"~root/hooks", fs::path(root_user->pw_dir) / "hooks"},
      {"~no-such-user-velmor/hooks", root / "~no-such-user-velmor/hooks"},
      {"/abs/hooks", "/abs/hooks"},
      {".githooks", root / ".githooks"},
      {"a/~b", root / "a/~b"},
      {"./hooks/", root / "hooks"},
      {".//a/./b", root / "a/b"},
      {"../shared/hooks", root / "../shared/hooks"},
      {"~/./hooks", home.path() / "hooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(installer::expand_hooks_path(root, c.raw), c.expected);
  }
  env.unset("HOME");
  EXPECT_EQ(installer::expand_hooks_path(root, "~/hooks"), root / "~/hooks");
}

TEST(Installer, ResolveHooksDirAsksGit) {
  GitSandbox box;
  EnvGuard env;
  EXPECT_EQ(real(installer::resolve_hooks_dir(box.repo())), real(box.repo() / ".git" / "hooks"));

  box.git({"config", "core.hooksPath", ".githooks"});
  EXPECT_EQ(real(installer::resolve_hooks_dir(box.repo())), real(box.repo() / ".githooks"));
  box.git({"config", "core.hooksPath", "~/shared-hooks"});
  EXPECT_EQ(real(installer::resolve_hooks_dir(box.repo())), real(box.home() / "shared-hooks"));
  box.git({"config", "--unset", "core.hooksPath"});

  // A linked worktree shares the main repository's hooks.
  box.git({"commit", "--allow-empty", "-q", "-m", "first"});
  const fs::path worktree = box.repo().parent_path() / "wt";
  box.git({"worktree", "add", "-q", worktree.string()});
  EXPECT_EQ(real(installer::resolve_hooks_dir(worktree)), real(box.repo() / ".git" / "hooks"));

  // Without git the answer comes from disk.
  TempDir no_git;
  env.set("PATH", no_git.path().string());
  EXPECT_EQ(real(installer::resolve_hooks_dir(worktree)), real(box.repo() / ".git" / "hooks"));
  EXPECT_EQ(real(installer::resolve_hooks_dir(box.repo())), real(box.repo() / ".git" / "hooks"));
  EXPECT_EQ(installer::resolve_hooks_dir(no_git.path()), no_git.path() / "hooks");  // taken as bare
}

TEST(Installer, CommonGitDirFromDisk) {
  TempDir dir;
  EXPECT_EQ(installer::common_git_dir(dir.path()), std::nullopt);
  dir.write(".git", "not a pointer\n");
  EXPECT_EQ(installer::common_git_dir(dir.path()), std::nullopt);
  dir.write("main/.git/worktrees/x/commondir", "../..\n");
  dir.write(".git", "gitdir: main/.git/worktrees/x\n");
  // Not yet a repository git would take.
  EXPECT_EQ(installer::common_git_dir(dir.path()), std::nullopt);
  fs::create_directories(dir.path() / "main" / ".git" / "objects");
  fs::create_directories(dir.path() / "main" / ".git" / "refs");
  EXPECT_EQ(real(*installer::common_git_dir(dir.path())), real(dir.path() / "main" / ".git"));
}

// velmor's own hook repository declares, in .pre-commit-hooks.yaml at the top of the source,
// exactly the hooks set-up's `repo: local` item runs: ids, names, commands, stages and the rest,
// in the stage names every version of the framework reads.
TEST(Installer, TheHookRepositoryDeclaresWhatSetUpsItemRuns) {
  namespace framework = velmor::hooks::precommit_framework;
  std::ifstream in(velmor::testing::source_root() / ".pre-commit-hooks.yaml", std::ios::binary);
  const auto manifest =
      velmor::base::load_yaml(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(manifest.ok()) << manifest.message;
  const std::string item = framework::entry_lines(installer::published_framework_hooks(),
                                                  framework::StageNames::former, 0);
  const auto written = velmor::base::load_yaml("repos:\n" + item);
  ASSERT_TRUE(written.ok()) << written.message;
  EXPECT_EQ(manifest.value, written.value["repos"][0]["hooks"])
      << "set-up's item, whose hooks .pre-commit-hooks.yaml lists:\n"
      << item;
}

}  // namespace
