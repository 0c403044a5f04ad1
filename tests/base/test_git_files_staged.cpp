#include "velmor/base/git_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "velmor/repo/map_cmd.hpp"

namespace velmor::base::git_files {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::GitSandbox;

// The variables that send git elsewhere, cleared so that the test's own environment (a test
// run from inside a git hook) cannot decide a row.
void clear_git_redirects(EnvGuard& guard) {
  for (const char* name :
       {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_REPLACE_REF_BASE"})
    guard.unset(name);
}

void overwrite(const fs::path& file, const std::string& bytes) {
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void commit_one(const GitSandbox& sandbox) {
  sandbox.write("a.txt", "a\n");
  sandbox.write("dir/b.txt", "b\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "one"});
}

// A repository of a fresh `git init` before each row's steps, or one with a first commit.
enum class Start { fresh, committed };

struct StagedRow {
  const char* name;
  Start start;
  std::function<void(GitSandbox&)> then;
  std::optional<bool> sure;        // none: either answer, as long as a "sure" is right
  const char* work_tree = "repo";  // beside the sandbox's repository, the one asked about
  std::vector<std::pair<std::string, std::string>> env{};
};

void stage_change(GitSandbox& s) {
  s.write("a.txt", "changed\n");
  s.git({"add", "a.txt"});
}

// A linked work tree on a branch of its own not yet born, without an index.
void add_unborn_linked_work_tree(GitSandbox& s) {
  const fs::path linked = s.repo().parent_path() / "linked";
  s.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  s.git({"-C", linked.string(), "checkout", "-q", "--orphan", "fresh"});
  fs::remove(s.repo() / ".git" / "worktrees" / "linked" / "index");
}

const std::vector<StagedRow>& staged_rows() {
  static const std::vector<StagedRow> table = {
      {"fresh repository", Start::fresh, nullptr, true},
      {"unborn with a staged file", Start::fresh, stage_change, false},
      {"unborn, staged and taken back", Start::fresh,
       [](GitSandbox& s) {
         stage_change(s);
         s.git({"rm", "-q", "--cached", "a.txt"});
       },
       true},
      {"unborn with an empty index of version 4", Start::fresh,
       [](GitSandbox& s) {
         s.git({"update-index", "--index-version", "4"});
       },
       true},
      {"unborn with an empty index and its cached tree", Start::fresh,
       [](GitSandbox& s) {
         s.git({"read-tree", "--empty"});
       },
       false},
      {"unborn with a split index", Start::fresh,
       [](GitSandbox& s) {
         // An entry older than the index goes to the shared index: this one then counts none.
         const fs::path file = s.write("a.txt", "a\n");
         fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
         s.git({"add", "a.txt"});
         s.git({"update-index", "--split-index"});
         EXPECT_EQ(read_bytes(s.repo() / ".git" / "index").substr(8, 4), std::string(4, '\0'));
       },
       false},
      {"unborn with an empty index cut short", Start::fresh,
       [](GitSandbox& s) {
         s.git({"update-index", "--index-version", "2"});
         const fs::path index = s.repo() / ".git" / "index";
         overwrite(index, read_bytes(index).substr(0, 20));
       },
       false},
      {"unborn in a linked work tree", Start::committed, add_unborn_linked_work_tree, true,
       "linked"},
      {"unborn in a linked work tree, a file staged", Start::committed,
       [](GitSandbox& s) {
         add_unborn_linked_work_tree(s);
         s.git({"-C", (s.repo().parent_path() / "linked").string(), "add", "a.txt"});
       },
       false, "linked"},
      // After the first commit git answers.
      {"clean after a commit", Start::committed, nullptr, false},
      {"a file staged after a commit", Start::committed, stage_change, false},
      {"GIT_INDEX_FILE names another index",
       Start::fresh,
       nullptr,
       false,
       "repo",
       {{"GIT_INDEX_FILE", "/nonexistent/index"}}},
  };
  return table;
}

// Each row: the expected answer where there is one, and in every row a "sure" that git agrees
// with (its list empty).
TEST(NothingStaged, SureOnlyWhereGitListsNothing) {
  for (const StagedRow& row : staged_rows()) {
    SCOPED_TRACE(row.name);
    GitSandbox sandbox;
    EnvGuard clean;
    clear_git_redirects(clean);
    if (row.start == Start::committed) commit_one(sandbox);
    if (row.then) row.then(sandbox);
    const fs::path tree = sandbox.repo().parent_path() / row.work_tree;
    // What git prints, also where it refuses a damaged repository.
    const std::string listed =
        testing::run_program({"git", "-C", tree.string(), "diff", "--cached", "--name-only"}).out;
    EnvGuard env;
    for (const auto& [name, value] : row.env) env.set(name, value);
    const bool sure = nothing_staged(tree);
    if (row.sure) {
      EXPECT_EQ(sure, *row.sure);
    }
    if (sure) {
      EXPECT_EQ(listed, "");
    }
  }
}

// The staged lists still come from git whenever something is staged.
TEST(NothingStaged, StagedListsStillNameTheStagedFile) {
  GitSandbox sandbox;
  EnvGuard clean;
  clear_git_redirects(clean);
  commit_one(sandbox);
  EXPECT_TRUE(repo::map_cmd::get_staged_file_names(sandbox.repo()).empty());
  EXPECT_TRUE(repo::map_cmd::get_staged_files_with_status(sandbox.repo()).empty());
  stage_change(sandbox);
  EXPECT_EQ(repo::map_cmd::get_staged_file_names(sandbox.repo()),
            std::vector<std::string>{"a.txt"});
  EXPECT_EQ(repo::map_cmd::get_staged_files_with_status(sandbox.repo()),
            (repo::map_cmd::FileStatuses{{"a.txt", "M"}}));
}

// A cut empty index is never read as sure, and no damaged one crashes the reader.
TEST(NothingStaged, DamagedIndexNeverCrashesNorMisleads) {
  GitSandbox sandbox;
  EnvGuard clean;
  clear_git_redirects(clean);
  const fs::path index = sandbox.repo() / ".git" / "index";
  for (const char* version : {"2", "4"}) {
    fs::remove(index);
    sandbox.git({"update-index", "--index-version", version});
    ASSERT_TRUE(nothing_staged(sandbox.repo())) << "version " << version;
    const std::string whole = read_bytes(index);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      overwrite(index, whole.substr(0, cut));
      EXPECT_FALSE(nothing_staged(sandbox.repo())) << "version " << version << " cut at " << cut;
    }
    for (std::size_t at = 0; at < whole.size(); ++at) {
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
      overwrite(index, damaged);
      (void)nothing_staged(sandbox.repo());
    }
    overwrite(index, whole + "TREE");
    EXPECT_FALSE(nothing_staged(sandbox.repo())) << "version " << version << " with more after it";
  }
}

}  // namespace
}  // namespace velmor::base::git_files
