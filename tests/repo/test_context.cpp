#include "velmor/repo/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"

namespace fs = std::filesystem;
using velmor::testing::TempDir;

namespace {

// The root above a given folder: the innermost `.git` entry wins, and a `.git` link counts
// without being followed (a dangling one too), so the walk never leaves through a link.
TEST(RepoRootOf, NearestGitEntryAboveTheFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "outer/.git");
  fs::create_directories(dir.path() / "outer/a/b");
  dir.write("outer/inner/.git", "gitdir: /elsewhere\n");
  fs::create_directories(dir.path() / "outer/linked/src");
  fs::create_symlink(dir.path() / "missing", dir.path() / "outer/linked/.git");
  fs::create_directories(dir.path() / "plain/x");
  struct Case {
    const char* dir;
    const char* root;  // nullptr: none
  };
  const Case cases[] = {
      {"outer", "outer"},
      {"outer/a/b", "outer"},
      {"outer/a/b/not-yet", "outer"},
      {"outer/a/../inner", "outer/inner"},
      {"outer/linked/src", "outer/linked"},
      {"plain/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto root = velmor::repo::find_repo_root_of(dir.path() / c.dir);
    if (c.root == nullptr) {
      EXPECT_FALSE(root.has_value());
    } else {
      ASSERT_TRUE(root.has_value());
      EXPECT_EQ(*root, (dir.path() / c.root).lexically_normal());
    }
  }
}

}  // namespace
