#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/env_guard.hpp"
#include "support/framework_hook.hpp"
#include "support/harness.hpp"
#include "velmor/agents/known_agents.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/hooks/agent_guidance.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/scripts.hpp"

namespace installer = velmor::hooks::installer;
namespace guidance = velmor::hooks::agent_guidance;
namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::EnvGuard;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;

namespace {

// A stand-in for the pre-commit framework first on PATH, saying it is of `version`.
void framework_on_path(EnvGuard& env, const TempDir& bin, const std::string& version = "3.0.4") {
  const fs::path program = bin.write("pre-commit", "#!/bin/sh\necho pre-commit " + version + "\n");
  fs::permissions(program, fs::perms::owner_all);
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
}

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
  options.pre_push_command = "bash scripts/velmor-pre-push.sh";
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
    velmor::testing::GitSandbox box;
    fs::remove_all(box.repo() / ".git" / "hooks");  // created when missing
    if (c.before) box.write(".git/hooks/pre-commit", *c.before);
    const installer::InstallResult result = install(box);
    EXPECT_EQ(result.pre_commit.value(), c.status) << result.pre_commit.message;
    EXPECT_EQ(result.post_commit.value(), "installed");
    EXPECT_EQ(result.pre_merge_commit.value(), "installed");
    EXPECT_EQ(result.post_merge.value(), "installed");
    EXPECT_EQ(result.pre_push.value(), "installed");
    EXPECT_EQ(result.commit_msg.value(), "installed");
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
  velmor::testing::GitSandbox box;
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
  velmor::testing::GitSandbox box;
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
  velmor::testing::GitSandbox box;
  install(box);
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.git({"commit", "-q", "-m", "no scripts yet"});  // fails the test if the hook blocks
  box.write("scripts/velmor-attestation-check.sh", "echo refused >&2\nexit 1\n");
  box.write("b.txt", "b\n");
  box.git({"add", "b.txt"});
  velmor::testing::RunOptions options;
  options.cwd = box.repo();
  // No velmor on PATH: the checkout's script runs in its place.
  options.env = {
      {"HOME", box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", "/usr/bin:/bin"}};
  const auto blocked = velmor::testing::run_program({"git", "commit", "-q", "-m", "refused"}, options);
  EXPECT_NE(blocked.status, 0);
  EXPECT_NE(blocked.err.find("refused"), std::string::npos);
}

// A sandbox whose git and hooks run with its own HOME and no system configuration, and no velmor
// on PATH: the checkout's scripts stand in for it.
struct GitBox {
  GitBox() { env.set("PATH", "/usr/bin:/bin"); }
  velmor::testing::GitSandbox box;
  EnvGuard env;
  std::string hook(const std::string& name) const { return box.read(".git/hooks/" + name); }
  // git run the way a user runs it, hooks included; its status.
  velmor::testing::RunResult git_run(const std::vector<std::string>& args) const {
    velmor::testing::RunOptions options;
    options.cwd = box.repo();
    options.env = {{"HOME", box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return velmor::testing::run_program(argv, options);
  }
};

std::string block_of(const std::string& hook_name) {
  for (const installer::GitHook& hook : installer::GIT_HOOKS) {
    if (hook.name != hook_name) continue;
    return std::string(hook.begin) +
           "\n# Managed by velmor (velmor setup hooks); edit outside these lines.\n"
           "if command -v velmor >/dev/null 2>&1; then\n"
           "  velmor check || [ $? -ne 1 ] || exit 1\n"
           "elif [ -f \"scripts/velmor-attestation-check.sh\" ]; then\n"
           "  bash scripts/velmor-attestation-check.sh || exit $?\n"
           "else\n"
           "  echo \"velmor: not found on PATH, nor its script in this checkout: commit not "
           "checked\" >&2\n"
           "fi\n" +
           std::string(hook.end) + "\n";
  }
  return "";
}

// With velmor off PATH a commit or a merge is let through with one line that it was not checked,
// from its pre-commit (or pre-merge-commit) hook: commit-msg, which runs after it, says nothing.
TEST(InstallerWrite, ACommitWithoutVelmorSaysOnceThatItWasNotChecked) {
  struct Case {
    const char* name;
    bool scripts;  // the checkout has set-up's check script
    const char* said;
  };
  const Case cases[] = {
      {"with the script", true, "velmor: not found on PATH, attestation check skipped"},
      {"without it", false,
       "velmor: not found on PATH, nor its script in this checkout: commit not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitBox git;
    install(git.box);
    if (c.scripts) {
      git.box.write(std::string(installer::ATTESTATION_CHECK_SCRIPT),
                    velmor::hooks::scripts::attestation_pre_commit_script());
    }
    git.env.set("PATH", "/usr/bin:/bin");
    git.box.write("a.txt", "a\n");
    ASSERT_EQ(git.git_run({"add", "-A"}).status, 0);
    const auto commit = git.git_run({"commit", "-q", "-m", "first"});
    ASSERT_EQ(commit.status, 0) << commit.err;
    EXPECT_EQ(commit.err, std::string(c.said) + "\n");
    ASSERT_EQ(git.git_run({"checkout", "-q", "-b", "side"}).status, 0);
    git.box.write("b.txt", "b\n");
    ASSERT_EQ(git.git_run({"add", "b.txt"}).status, 0);
    ASSERT_EQ(git.git_run({"commit", "-q", "-m", "side"}).status, 0);
    ASSERT_EQ(git.git_run({"checkout", "-q", "-"}).status, 0);
    git.box.write("c.txt", "c\n");
    ASSERT_EQ(git.git_run({"add", "c.txt"}).status, 0);
    ASSERT_EQ(git.git_run({"commit", "-q", "-m", "main"}).status, 0);
    const auto merge = git.git_run({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    ASSERT_EQ(merge.status, 0) << merge.err;
    EXPECT_EQ(merge.err, std::string(c.said) + "\n");
  }
}

// velmor's lines go where git runs them: before a final exec or exit, and out from behind one
// that an earlier set-up put them after.
TEST(InstallerWrite, PlacesItsLinesWhereGitRunsThem) {
  const std::string block = block_of("pre-commit");
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: refused, left as it was
    std::string_view status;
  };
  const Case cases[] = {
      {"runs to its end", "#!/bin/sh\necho mine\n", "#!/bin/sh\necho mine\n\n" + block,
       "added_to_existing"},
      {"a final exec", velmor::testing::exec_hook(),
       "#!/usr/bin/env bash\nARGS=(hook-impl --hook-type=pre-commit)\n\n" + block +
           "exec true \"${ARGS[@]}\"\n",
       "added_to_existing"},
      {"an if that execs on every branch",
       "#!/bin/sh\nif [ -x a ]; then\n  exec a\nelse\n  exit 1\nfi\n",
       "#!/bin/sh\n\n" + block + "if [ -x a ]; then\n  exec a\nelse\n  exit 1\nfi\n",
       "added_to_existing"},
      {"velmor's lines after the exec, from an earlier set-up",
       velmor::testing::exec_hook() + "\n" + block,
       "#!/usr/bin/env bash\nARGS=(hook-impl --hook-type=pre-commit)\n\n" + block +
           "exec true \"${ARGS[@]}\"\n",
       "updated"},
      {"velmor's lines already before the exec", "#!/bin/sh\n" + block + "exec true\n",
       "#!/bin/sh\n" + block + "exec true\n", "updated"},
      {"an exit sharing its line", "#!/bin/sh\necho a; exit 0\n", std::nullopt, "refused"},
      {"a script velmor cannot read", "#!/bin/sh\necho 'unclosed\nexit 0\n", std::nullopt,
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitBox git;
    git.box.write(".git/hooks/pre-commit", c.before);
    const installer::InstallResult result = install(git.box);
    EXPECT_EQ(result.pre_commit.value(), c.status) << result.pre_commit.message;
    EXPECT_EQ(git.hook("pre-commit"), c.after.value_or(c.before));
    if (!c.after) {
      EXPECT_NE(result.pre_commit.message.find(
                    "add \"bash scripts/velmor-attestation-check.sh\" to it yourself"),
                std::string::npos);
    }
  }
}

TEST(InstallerWrite, AReadOnlyHookIsLeftAlone) {
  GitBox git;
  const fs::path hook = git.box.write(".git/hooks/pre-commit", "#!/bin/sh\necho mine\n");
  fs::permissions(hook, fs::perms::owner_read | fs::perms::owner_exec);
  const installer::InstallResult result = install(git.box);
  EXPECT_EQ(result.pre_commit.value(), "refused");
  EXPECT_EQ(
      result.pre_commit.message.rfind(".git/hooks/pre-commit is not writable; left unchanged", 0),
      0U)
      << result.pre_commit.message;
  EXPECT_EQ(git.hook("pre-commit"), "#!/bin/sh\necho mine\n");
}

// The issue's reproduction and git merge, against a real git: a commit and a merge commit both
// run velmor's check, here a script that refuses; a merge it lets through runs the upload.
TEST(InstallerWrite, ACommitBehindAnExecAndAMergeAreChecked) {
  GitBox git;
  git.box.write("a.txt", "a\n");
  git.box.git({"add", "a.txt"});
  git.box.git({"commit", "-q", "-m", "first"});
  git.box.write(".git/hooks/pre-commit", velmor::testing::exec_hook("true"));
  fs::permissions(git.box.repo() / ".git/hooks/pre-commit", fs::perms::owner_all);
  install(git.box);
  git.box.write("scripts/velmor-attestation-check.sh", "echo refused by the check >&2\nexit 1\n");
  git.box.write("b.txt", "b\n");
  git.box.git({"add", "b.txt"});
  const auto commit = git.git_run({"commit", "-q", "-m", "unattested"});
  EXPECT_NE(commit.status, 0);
  EXPECT_NE(commit.err.find("refused by the check"), std::string::npos) << commit.err;

  git.box.git({"commit", "-q", "--no-verify", "-m", "past the check"});
  git.box.git({"checkout", "-q", "-b", "side", "HEAD~1"});
  git.box.write("c.txt", "c\n");
  git.box.git({"add", "c.txt"});
  git.box.git({"commit", "-q", "--no-verify", "-m", "side"});
  git.box.git({"checkout", "-q", "main"});
  const auto merge = git.git_run({"merge", "--no-ff", "-m", "merge", "side"});
  EXPECT_NE(merge.status, 0);
  EXPECT_NE(merge.err.find("refused by the check"), std::string::npos) << merge.err;
  EXPECT_EQ(git.box.git({"rev-list", "--count", "HEAD"}), "2\n");

  // A merge the check lets through is ended at once: post-merge runs what post-commit runs.
  git.box.git({"merge", "--abort"});
  git.box.write("scripts/velmor-attestation-check.sh", "exit 0\n");
  git.box.write("scripts/velmor-post-commit-upload.sh", "git rev-parse HEAD > ended.txt\n");
  const auto merged = git.git_run({"merge", "--no-ff", "-m", "merge", "side"});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(git.box.read("ended.txt"), git.box.git({"rev-parse", "HEAD"}));
}

// In a user's hook that stops at the first failure (`set -e`), velmor's lines stop the commit only
// on the check's refusal: velmor ending by a fault of its own (a crash, an option it does not
// know) lets the commit through, as it does in a hook without `set -e`.
TEST(InstallerWrite, AUsersSetEHookStopsTheCommitOnlyOnTheChecksRefusal) {
  struct Case {
    int check_status;  // what `velmor check` ends with
    bool committed;
  };
  const Case cases[] = {{0, true}, {1, false}, {2, true}, {134, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check_status);
    GitBox git;
    for (const char* name : {"pre-commit", "commit-msg"}) {
      git.box.write(std::string(".git/hooks/") + name, "#!/bin/sh\nset -e\necho mine >&2\n");
      fs::permissions(git.box.repo() / ".git/hooks" / name, fs::perms::owner_all);
    }
    install(git.box);
    const TempDir bin;
    const fs::path velmor = bin.write("velmor", "#!/bin/sh\n[ \"$1\" = check ] && exit " +
                                                    std::to_string(c.check_status) + "\nexit 0\n");
    fs::permissions(velmor, fs::perms::owner_all);
    git.env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    git.box.write("a.txt", "a\n");
    git.box.git({"add", "a.txt"});
    const auto commit = git.git_run({"commit", "-q", "-m", "first"});
    EXPECT_EQ(commit.status == 0, c.committed) << commit.err;
    EXPECT_NE(commit.err.find("mine"), std::string::npos) << commit.err;
  }
}

// git push runs velmor's pre-push lines with the remote's name, and a failure of theirs never
// fails the push.
TEST(InstallerWrite, APushRunsThePrePushLinesWithTheRemote) {
  GitBox git;
  TempDir remote;
  git.box.git({"init", "-q", "--bare", remote.path().string()});
  git.box.git({"remote", "add", "origin", remote.path().string()});
  git.box.write("a.txt", "a\n");
  git.box.git({"add", "a.txt"});
  git.box.git({"commit", "-q", "-m", "first"});
  install(git.box);
  EXPECT_NE(git.hook("pre-push")
                .find("if command -v velmor >/dev/null 2>&1; then\n  velmor sync "
                      "--pre-push=\"$1\" || true\nelif [ -f \"scripts/velmor-pre-push.sh\" ]; "
                      "then\n  bash scripts/velmor-pre-push.sh \"$@\" || true\nfi\n"),
            std::string::npos)
      << git.hook("pre-push");
  git.box.write("scripts/velmor-pre-push.sh", "echo \"$1 $2\" > pushed.txt\nexit 1\n");
  const auto pushed = git.git_run({"push", "-q", "origin", "main"});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(git.box.read("pushed.txt"), "origin " + remote.path().string() + "\n");
}

// Hooks the pre-commit framework generated: velmor's item goes into the framework's
// configuration, the hook files stay the framework's, and the hook types it does not run get
// velmor's own hook.
TEST(InstallerWrite, HooksOfThePreCommitFrameworkGetAnItemInItsConfiguration) {
  const std::string config =
      "# team hooks\nrepos:\n-   repo: local\n    hooks:\n    -   id: lint\n        entry: make "
      "lint\n        language: system\n";
  GitBox git;
  const std::string framework_pre = velmor::testing::framework_hook("pre-commit");
  const std::string framework_post = velmor::testing::framework_hook("post-commit");
  // What an earlier set-up left: its lines after the framework's exec, and its own hook, which
  // the framework kept as post-commit.legacy when it took the hook over.
  git.box.write(".git/hooks/pre-commit", framework_pre + "\n" + block_of("pre-commit"));
  git.box.write(".git/hooks/post-commit", framework_post);
  git.box.write(".git/hooks/post-commit.legacy",
                "#!/bin/sh\n" + std::string(installer::VELMOR_POST_COMMIT_MARKER) +
                    "\nbash scripts/velmor-post-commit-upload.sh || true\n" +
                    std::string(installer::VELMOR_POST_COMMIT_END_MARKER) + "\n");
  git.box.write(".pre-commit-config.yaml", config);
  TempDir bin;
  framework_on_path(git.env, bin);  // before 3.2: the former stage names

  const installer::InstallResult first = install(git.box);
  EXPECT_EQ(first.pre_commit.value(), "added_to_existing");
  EXPECT_EQ(first.pre_commit.message,
            "added velmor's hooks to .pre-commit-config.yaml (the pre-commit framework runs "
            ".git/hooks/pre-commit); "
            "velmor's lines moved out of .git/hooks/pre-commit; stage it (git add "
            ".pre-commit-config.yaml): the "
            "framework runs nothing while it has unstaged changes");
  EXPECT_EQ(first.post_commit.value(), "added_to_existing");
  EXPECT_NE(first.post_commit.message.find("moved out of .git/hooks/post-commit.legacy"),
            std::string::npos);
  EXPECT_EQ(first.pre_merge_commit.value(), "installed");
  EXPECT_EQ(first.post_merge.value(), "installed");
  EXPECT_EQ(git.hook("pre-commit"), framework_pre);
  EXPECT_EQ(git.hook("post-commit"), framework_post);
  EXPECT_FALSE(fs::exists(git.box.repo() / ".git/hooks/post-commit.legacy"));

  const std::string written = git.box.read(".pre-commit-config.yaml");
  EXPECT_EQ(written.rfind(config, 0), 0U);
  const Json repos = velmor::base::load_yaml(written).value["repos"];
  ASSERT_EQ(repos.size(), 2U);
  EXPECT_EQ(repos[1]["repo"], "local");
  EXPECT_EQ(repos[1]["hooks"][0]["id"], "velmor-attestation-check");
  EXPECT_EQ(repos[1]["hooks"][0]["stages"], Json::parse(R"(["commit", "merge-commit"])"));
  EXPECT_EQ(repos[1]["hooks"][1]["id"], "velmor-post-commit-upload");
  EXPECT_EQ(repos[1]["hooks"][1]["stages"], Json::parse(R"(["post-commit", "post-merge"])"));
  EXPECT_EQ(repos[1]["hooks"][2]["id"], "velmor-pre-push");
  EXPECT_EQ(repos[1]["hooks"][2]["stages"], Json::parse(R"(["push"])"));
  EXPECT_EQ(repos[1]["hooks"][3]["id"], "velmor-commit-msg");
  EXPECT_EQ(repos[1]["hooks"][3]["stages"], Json::parse(R"(["commit-msg"])"));
  EXPECT_EQ(repos[1]["hooks"][3]["entry"],
            "sh -c 'if [ -f scripts/velmor-attestation-check.sh ]; then exec bash "
            "scripts/velmor-attestation-check.sh --commit-msg; elif command -v velmor >/dev/null "
            "2>&1; then velmor check --commit-msg; [ $? -ne 1 ] || exit 1; fi'");
  // Not generated by the framework: velmor's own hook, which git gives the message file.
  EXPECT_EQ(first.commit_msg.value(), "installed");
  EXPECT_NE(git.hook("commit-msg")
                .find("bash scripts/velmor-attestation-check.sh --commit-msg \"$1\" || exit $?"),
            std::string::npos);

  const installer::InstallResult second = install(git.box);
  EXPECT_EQ(
      second.pre_commit.message,
      ".pre-commit-config.yaml unchanged (the pre-commit framework runs .git/hooks/pre-commit)");
  EXPECT_EQ(git.box.read(".pre-commit-config.yaml"), written);

  // Where each of velmor's pieces stands, for a removal.
  const auto placements = installer::velmor_placements(git.box.repo());
  ASSERT_EQ(placements.size(), 5U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(placements[i].kind, installer::Placement::Kind::hook_block);
    EXPECT_TRUE(placements[i].only_velmor);
  }
  const fs::path hooks_dir = installer::resolve_hooks_dir(git.box.repo());
  EXPECT_EQ(placements[0].file, hooks_dir / "pre-merge-commit");
  EXPECT_EQ(placements[1].file, hooks_dir / "post-merge");
  EXPECT_EQ(placements[2].file, hooks_dir / "pre-push");
  EXPECT_EQ(placements[3].file, hooks_dir / "commit-msg");
  EXPECT_EQ(placements[4].kind, installer::Placement::Kind::framework_entry);
  EXPECT_FALSE(placements[4].only_velmor);
  EXPECT_EQ(written.substr(placements[4].begin, placements[4].end - placements[4].begin)
                .rfind("# >>> velmor hooks", 0),
            0U);
}

TEST(InstallerWrite, AFrameworkConfigurationVelmorCannotChangeSafely) {
  const std::string but = "the pre-commit framework runs .git/hooks/pre-commit, but ";
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string_view status;
    std::string message;
    bool to_add;
  };
  const Case cases[] = {
      {"not YAML", "repos: [\n  - {\n", "invalid",
       but + ".pre-commit-config.yaml is not valid YAML (", false},
      {"not UTF-8", "repos: []\n# \xff\n", "invalid",
       but + ".pre-commit-config.yaml is not valid YAML (not UTF-8 text)", false},
      {"a flow list", "repos: []\n", "refused",
       but + "velmor's hooks cannot be placed in .pre-commit-config.yaml safely (it has no "
             "top-level repos list written "
             "one item a line); left unchanged: add these lines to its repos list yourself",
       true},
      {"missing: created", std::nullopt, "installed",
       "created .pre-commit-config.yaml with velmor's hooks", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitBox git;
    TempDir bin;
    framework_on_path(git.env, bin, "4.0.1");
    git.box.write(".git/hooks/pre-commit", velmor::testing::framework_hook("pre-commit"));
    if (c.config) git.box.write(".pre-commit-config.yaml", *c.config);
    const installer::InstallResult result = install(git.box);
    EXPECT_EQ(result.pre_commit.value(), c.status);
    EXPECT_EQ(result.pre_commit.message.rfind(c.message, 0), 0U) << result.pre_commit.message;
    EXPECT_EQ(!result.pre_commit.to_add.empty(), c.to_add);
    if (c.config) {
      EXPECT_EQ(git.box.read(".pre-commit-config.yaml"), *c.config);
    }
    EXPECT_EQ(git.hook("pre-commit"), velmor::testing::framework_hook("pre-commit"));
  }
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
  // A guidance file holding velmor's section alone is a sign of its agent, but for the file two
  // agents share; OpenCode's own configuration is a sign of OpenCode.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {{"AGENTS.md"}, {}},
      {{"AGENTS.md", "opencode.json"}, {"opencode"}},
      {{"CLAUDE.md", ".github/copilot-instructions.md"}, {"claude-code", "copilot"}},
  };
  for (const Case& c : cases) {
    TempDir seeded;
    for (const std::string& file : c.files) {
      if (file.ends_with(".md")) {
        fs::create_directories((seeded.path() / file).parent_path());
        for (const auto& agent : velmor::agents::known_agents::KNOWN_AGENTS) {
          if (agent.guidance_file == file)
            guidance::seed_agents(seeded.path(), {std::string(agent.id)});
        }
      } else {
        seeded.write(file, "{}\n");
      }
    }
    EXPECT_EQ(guidance::detect_agents(seeded.path()), c.found) << velmor::base::join(c.files, " ");
  }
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
