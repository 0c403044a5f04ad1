// `velmor setup remove` in a temporary repository: after set-up and removal every file that was
// there before set-up is back byte for byte (and nothing set-up made is left), whether set-up's
// record of the files is there or not (another clone); the user's own rows, hooks and files
// stay; links, broken hook files, a second run and a repository never set up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/agent_trust.hpp"
#include "support/e2e_lines.hpp"
#include "support/framework_hook.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::testing::call;
using velmor::testing::lines_of;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

// Every file of the repository with its mode and bytes: the work tree, and of git's folder its
// configuration, exclude file and hooks. `.velmor/` (kept by removal) is left out.
std::map<std::string, std::string> files_of(const Sandbox& box) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(box.repo());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), box.repo()).generic_string();
    const bool kept_of_git = rel.starts_with(".git/hooks") || rel == ".git/info" ||
                             rel == ".git/info/exclude" || rel == ".git/config";
    if (rel == ".velmor" || rel.ends_with(".sample") ||
        (rel.starts_with(".git/") && !kept_of_git)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      files[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const auto mode =
          static_cast<unsigned>(fs::status(it->path()).permissions() & fs::perms::mask);
      files[rel] = std::to_string(mode) + ":" + box.read(rel);
    } else if (it->is_directory() && fs::is_empty(it->path())) {
      files[rel + "/"] = "";
    }
  }
  return files;
}

std::string all(const RunResult& r) { return r.out + r.err; }

// The entries that differ, for a readable failure.
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, text] : a) {
    const auto other = b.find(path);
    if (other == b.end()) {
      out += "only before: " + path + "\n";
    } else if (other->second != text) {
      out += path + ":\n  before: " + text + "\n  after:  " + other->second + "\n";
    }
  }
  for (const auto& [path, text] : b) {
    if (a.count(path) == 0) out += "only after: " + path + "\n";
  }
  return out;
}

// Without the empty folders (nothing tells which of them set-up made when its record is gone).
std::map<std::string, std::string> without_folders(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& entry) { return entry.first.ends_with("/"); });
  return files;
}

// The files as they were, and the line that keeps what removal leaves (`.velmor/`) out of git.
std::map<std::string, std::string> with_data_ignored(std::map<std::string, std::string> files) {
  std::string& exclude = files[".git/info/exclude"];
  exclude = (exclude.empty() ? "420:" : exclude) + "/.velmor/\n";
  return files;
}

RunResult velmor(const Sandbox& box, const std::vector<std::string>& args,
                 const std::string& input = "") {
  return call(box, args, input, {{"NO_COLOR", "1"}});
}

void make_executable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

struct Start {
  std::string name;
  std::function<void(const Sandbox&)> lay;
  // Whether velmor's parts alone can be taken out to the same bytes: true where the user's files
  // are in the form set-up writes (a record of the first form is needed otherwise).
  bool without_record = true;
};

const std::vector<Start>& starts() {
  static const std::vector<Start> table = {
      {"empty", [](const Sandbox&) {}},
      {"the README's example: .claude/ and .codex/ folders",
       [](const Sandbox& box) {
         fs::create_directories(box.repo() / ".claude");
         fs::create_directories(box.repo() / ".codex");
       }},
      {"the user's own rows, hooks and files",
       [](const Sandbox& box) {
         box.write(".gitignore", "node_modules/\n");
         box.write(".git/hooks/pre-commit", "#!/bin/sh\nmake lint\nexit 0\n");
         make_executable(box.repo() / ".git/hooks/pre-commit");
         box.write(".claude/settings.json",
                   "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ]\n  },\n  "
                   "\"hooks\": {\n"
                   "    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n            "
                   "\"type\": \"command\",\n"
                   "            \"command\": \"echo mine\"\n          }\n        ]\n      }\n    "
                   "]\n  }\n}\n");
         box.write(".cursor/hooks.json",
                   "{\n  \"version\": 1,\n  \"hooks\": {\n    \"stop\": [\n      {\n        "
                   "\"command\": \"echo mine\"\n"
                   "      }\n    ]\n  }\n}\n");
         box.write("CLAUDE.md", "# Notes\n\nKeep it short.\n");
         box.write("AGENTS.md", "Use tabs.\n");
       }},
      {"the user's files in forms of their own",
       [](const Sandbox& box) {
         box.write(".gitignore", "/agent/\r\nnode_modules/");
         box.write(".git/hooks/post-commit", "#!/bin/bash\necho done\n\n");
         // Four blanks and one line: a file set-up rewrites is put back as written.
         box.write(".claude/settings.json",
                   "{\n    \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n    \"hooks\": "
                   "{\"Stop\": [{\"hooks\": "
                   "[{\"type\": \"command\", \"command\": \"echo mine\"}]}]}\n}\n");
         box.write(".codex/hooks.json", "{\"hooks\": {}}");
         box.write("AGENTS.md", "no final line end");
       },
       false},
      {"the pre-commit framework",
       [](const Sandbox& box) {
         box.write(".pre-commit-config.yaml",
                   "repos:\n  - repo: local\n    hooks:\n      - id: lint\n        name: lint\n    "
                   "    entry: make lint\n"
                   "        language: system\n");
         box.write(".git/hooks/pre-commit",
                   "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n"
                   "# ID: 138fd403232d2ddd5efb44317e38bf03\nexec pre-commit hook-impl "
                   "--hook-type=pre-commit "
                   "--hook-dir \"$(cd \"$(dirname \"$0\")\" && pwd)\" -- \"$@\"\n");
         make_executable(box.repo() / ".git/hooks/pre-commit");
         fs::create_directories(box.repo() / ".claude");
       }},
      {"hooks in core.hooksPath",
       [](const Sandbox& box) {
         box.git({"config", "core.hooksPath", ".githooks"});
         box.write(".githooks/pre-commit", "#!/bin/sh\n# team hook\ntest -z \"$SKIP\"\n");
         make_executable(box.repo() / ".githooks/pre-commit");
         fs::create_directories(box.repo() / ".codex");
       }},
  };
  return table;
}

TEST(SetupRemove, PutsEveryFileBackAsItWasBeforeSetUp) {
  for (const bool with_record : {true, false}) {
    for (const Start& start : starts()) {
      if (!with_record && !start.without_record) continue;
      SCOPED_TRACE(start.name + (with_record ? "" : ", without set-up's record"));
      Sandbox box;
      start.lay(box);
      const auto before = files_of(box);

      const RunResult setup = velmor(box, {"setup", "--yes"});
      ASSERT_EQ(setup.status, 0) << all(setup);
      // Twice: the second run changes nothing, and the record keeps the first form.
      ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
      ASSERT_NE(files_of(box), before);
      if (!with_record) {
        ASSERT_TRUE(fs::remove(box.repo() / ".git/velmor-setup-record.json"));
      }

      const RunResult removed = velmor(box, {"setup", "remove", "--yes"});
      ASSERT_EQ(removed.status, 0) << all(removed);
      const auto after = files_of(box);
      // What removal keeps stays out of git: one line more in the exclude file, and the last
      // line says so.
      const auto expected = with_data_ignored(with_record ? before : without_folders(before));
      EXPECT_EQ(differences(expected, with_record ? after : without_folders(after)), "")
          << all(removed);
      EXPECT_EQ(lines_of(removed.out).back(),
                "\u2022 Kept .velmor/ (ledgers, loop state, sealed changes, attestations, cache "
                "and configuration), still ignored by git (/.velmor/ in .git/info/exclude): "
                "velmor setup remove --purge deletes it")
          << all(removed);
      EXPECT_TRUE(fs::exists(box.repo() / ".velmor/.platform/config.yaml"));
      box.git({"check-ignore", "-q", ".velmor/.platform/config.yaml"});

      const RunResult again = velmor(box, {"setup", "remove", "--yes"});
      EXPECT_EQ(again.status, 0);
      EXPECT_NE(all(again).find("Nothing to remove"), std::string::npos) << all(again);
      EXPECT_EQ(files_of(box), after);

      // --purge deletes .velmor/, and the line that kept it out of git goes with it.
      const RunResult purged = velmor(box, {"setup", "remove", "--yes", "--purge"});
      EXPECT_EQ(purged.status, 0) << all(purged);
      EXPECT_NE(purged.out.find("\u2713 Removed /.velmor/ from .git/info/exclude\n"),
                std::string::npos)
          << all(purged);
      EXPECT_FALSE(fs::exists(box.repo() / ".velmor"));
      EXPECT_EQ(differences(with_record ? before : without_folders(before),
                            with_record ? files_of(box) : without_folders(files_of(box))),
                "")
          << all(purged);
    }
  }
}

// Removal finds velmor's parts where set-up put them, and says what is left to do.
TEST(SetupRemove, FindsWhatSetUpWroteAndSaysWhatIsLeftToDo) {
  struct Case {
    std::string name;
    std::function<void(const Sandbox&)> lay;          // before set-up
    std::function<void(const Sandbox&)> after_setup;  // between set-up and removal
    std::string said;
    std::vector<std::string> gone;
    std::vector<std::string> kept = {};  // still there, as the user left it
  };
  const std::string config = "repos:\n- repo: local\n  hooks:\n  - id: lint\n    entry: make\n";
  const std::vector<Case> cases = {
      {"core.hooksPath set after set-up: the hooks set-up wrote go from where they are",
       [](const Sandbox& box) { fs::create_directories(box.repo() / ".githooks"); },
       [](const Sandbox& box) {
         box.git({"config", "core.hooksPath", ".githooks"});
       },
       "\u2713 Deleted .git/hooks/pre-commit (set-up made it)\n",
       {".git/hooks/pre-commit", ".git/hooks/post-commit", ".git/hooks/pre-merge-commit",
        ".git/hooks/post-merge", ".git/hooks/commit-msg"}},
      {"a committed pre-commit framework configuration: its change is to be staged",
       [&config](const Sandbox& box) {
         box.write(".pre-commit-config.yaml", config);
         box.write(".git/hooks/pre-commit", velmor::testing::framework_hook("pre-commit"));
         make_executable(box.repo() / ".git/hooks/pre-commit");
         box.git({"add", ".pre-commit-config.yaml"});
         box.git({"commit", "-q", "--no-verify", "-m", "framework"});
       },
       [](const Sandbox& box) {
         box.git({"add", ".pre-commit-config.yaml"});
         box.git({"commit", "-q", "--no-verify", "-m", "velmor's hooks"});
       },
       "\u2713 Restored .pre-commit-config.yaml as it was before set-up; stage it (git add "
       ".pre-commit-config.yaml): the framework runs nothing while it has unstaged changes\n",
       {}},
      {"a script the user edited since set-up is theirs: kept, and said",
       [](const Sandbox&) {},
       [](const Sandbox& box) {
         box.write("scripts/velmor-pre-push.sh",
                   box.read("scripts/velmor-pre-push.sh") + "echo my own step\n");
       },
       "scripts/velmor-pre-push.sh left as it is: it is not what set-up wrote (changed since); "
       "delete it yourself if it is no longer wanted\n",
       {"scripts/velmor-attestation-check.sh", "scripts/velmor-post-commit-upload.sh"},
       {"scripts/velmor-pre-push.sh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.lay(box);
    ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
    c.after_setup(box);
    const RunResult removed = velmor(box, {"setup", "remove", "--yes"});
    ASSERT_EQ(removed.status, 0) << all(removed);
    EXPECT_NE(all(removed).find(c.said), std::string::npos) << all(removed);
    for (const std::string& file : c.gone) EXPECT_FALSE(fs::exists(box.repo() / file)) << file;
    for (const std::string& file : c.kept) EXPECT_TRUE(fs::exists(box.repo() / file)) << file;
  }
}

TEST(SetupRemove, KeepsWhatTheUserChangedSinceSetUpAndSetUpPutsItAllBack) {
  Sandbox box;
  fs::create_directories(box.repo() / ".claude");
  ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
  const auto set_up = files_of(box);
  // A row of the user's own, added after set-up: the file is no longer as set-up left it.
  std::string settings = box.read(".claude/settings.json");
  settings.replace(settings.find("\"hooks\": {"), 10,
                   "\"hooks\": {\n    \"PreCompact\": [{\"hooks\": [{\"type\": "
                   "\"command\", \"command\": \"notify-send hi\"}]}],");
  box.write(".claude/settings.json", settings);

  const RunResult removed = velmor(box, {"setup", "remove", "--yes"});
  ASSERT_EQ(removed.status, 0) << all(removed);
  EXPECT_NE(all(removed).find("Removed velmor's hook rows from .claude/settings.json"),
            std::string::npos)
      << all(removed);
  const std::string kept = box.read(".claude/settings.json");
  EXPECT_NE(kept.find("notify-send hi"), std::string::npos);
  EXPECT_EQ(kept.find("velmor"), std::string::npos) << kept;

  // Set-up puts everything back (the user's row beside velmor's).
  box.write(".claude/settings.json", "{}\n");
  ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
  auto again = files_of(box);
  EXPECT_EQ(again.erase(".claude/settings.json"), 1U);
  auto first = set_up;
  first.erase(".claude/settings.json");
  // The line that kept .velmor/ out of git while velmor was out stays.
  std::string& exclude = first[".git/info/exclude"];
  exclude.insert(exclude.find("/.commit-attestation.yaml"), "/.velmor/\n");
  EXPECT_EQ(again, first);
}

TEST(SetupRemove, LeavesLinksAndBrokenHookFilesAndSaysSo) {
  Sandbox box;
  fs::create_directories(box.repo() / ".claude");
  fs::create_directories(box.repo() / ".codex");
  ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
  box.write(".codex/hooks.json", box.read(".codex/hooks.json") + "}");  // no longer valid JSON
  // The git hook replaced by a link to a file of velmor's lines elsewhere.
  box.write("elsewhere/pre-commit", box.read(".git/hooks/pre-commit"));
  fs::remove(box.repo() / ".git/hooks/pre-commit");
  fs::create_symlink(box.repo() / "elsewhere/pre-commit", box.repo() / ".git/hooks/pre-commit");
  const std::string broken = box.read(".codex/hooks.json");
  const std::string linked = box.read("elsewhere/pre-commit");

  const RunResult removed = velmor(box, {"setup", "remove", "--yes", "--purge"});
  EXPECT_EQ(removed.status, 1) << all(removed);
  EXPECT_NE(
      all(removed).find(".codex/hooks.json left as it is: .codex/hooks.json is not valid JSON"),
      std::string::npos)
      << all(removed);
  EXPECT_NE(all(removed).find(".git/hooks/pre-commit left as it is: it is a symbolic link"),
            std::string::npos)
      << all(removed);
  EXPECT_EQ(box.read(".codex/hooks.json"), broken);
  EXPECT_EQ(box.read("elsewhere/pre-commit"), linked);
  // The rest went; .velmor/ stays while a file could not be done.
  EXPECT_FALSE(fs::exists(box.repo() / ".claude/settings.json"));
  EXPECT_FALSE(fs::exists(box.repo() / ".git/hooks/post-commit"));
  EXPECT_TRUE(fs::exists(box.repo() / ".velmor"));
  EXPECT_NE(all(removed).find("Kept .velmor/"), std::string::npos) << all(removed);

  // Mended, the next run finishes and --purge says what it deletes.
  box.write(".codex/hooks.json", broken.substr(0, broken.size() - 1));
  box.write(".commit-attestation.yaml", "change: x\n");
  const RunResult purged = velmor(box, {"setup", "remove", "--yes", "--purge"});
  EXPECT_EQ(purged.status, 0) << all(purged);
  EXPECT_NE(all(purged).find("Deleted .codex/hooks.json"), std::string::npos) << all(purged);
  EXPECT_NE(all(purged).find("Deleted .velmor/ (ledgers, loop state, sealed changes, attestations"),
            std::string::npos)
      << all(purged);
  EXPECT_NE(all(purged).find("Deleted .commit-attestation.yaml"), std::string::npos) << all(purged);
  EXPECT_FALSE(fs::exists(box.repo() / ".velmor"));
  EXPECT_TRUE(fs::is_symlink(box.repo() / ".git/hooks/pre-commit"));
}

// Codex CLI's approvals of the removed rows are named only when Codex recorded any.
TEST(SetupRemove, NamesCodexApprovalsOnlyWhenCodexKeepsSome) {
  Sandbox box;
  fs::create_directories(box.repo() / ".codex");
  const std::string keeps = "Codex CLI keeps its approvals of velmor's hooks";
  ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
  const RunResult never_approved = velmor(box, {"setup", "remove", "--yes"});
  ASSERT_EQ(never_approved.status, 0) << all(never_approved);
  EXPECT_NE(all(never_approved).find("Deleted .codex/hooks.json"), std::string::npos)
      << all(never_approved);
  EXPECT_EQ(all(never_approved).find(keeps), std::string::npos) << all(never_approved);

  ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
  velmor::testing::trust_like_the_agents(box.home(), box.repo(), box.home() / "bin");
  const RunResult approved = velmor(box, {"setup", "remove", "--yes"});
  ASSERT_EQ(approved.status, 0) << all(approved);
  EXPECT_NE(approved.out.find(keeps), std::string::npos) << all(approved);
}

TEST(SetupRemove, AsksFirstAndChangesNothingInARepositoryNeverSetUp) {
  Sandbox box;
  box.write(".gitignore", "/agent/\n");
  const auto before = files_of(box);
  const RunResult never = velmor(box, {"setup", "remove"});
  EXPECT_EQ(never.status, 0);
  EXPECT_NE(all(never).find("never set up for velmor: nothing to remove"), std::string::npos)
      << all(never);
  EXPECT_EQ(files_of(box), before);

  ASSERT_EQ(velmor(box, {"setup", "--yes"}).status, 0);
  const auto set_up = files_of(box);
  const RunResult declined = velmor(box, {"setup", "remove"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(all(declined).find("[y/N]"), std::string::npos) << all(declined);
  EXPECT_EQ(files_of(box), set_up);
  const RunResult agreed = velmor(box, {"setup", "remove"}, "y\n");
  EXPECT_EQ(agreed.status, 0) << all(agreed);
  EXPECT_EQ(files_of(box), with_data_ignored(before));
}

}  // namespace
