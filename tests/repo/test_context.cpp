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

namespace {

// git's errors about a remote name its URL: each URL in a line is shown as an API URL is, without
// a password or the values of its query, whatever stands around it.
TEST(UrlsForMessage, EachUrlInATextLosesItsSecrets) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"unable to access 'https://git.example.com/shop.git?access_token=s3cr3t/': Could not "
       "resolve host",
       "unable to access 'https://git.example.com/shop.git?access_token=': Could not resolve "
       "host"},
      {"repository 'https://dev:pw@host/x.git' not found",
       "repository 'https://host/x.git' not found"},
      {"from https://h/a?t=1&u=2 and ssh://me@h:22/b#k=3",
       "from https://h/a?t=&u= and ssh://h:22/b#k="},
      {"no URL here: shop.git", "no URL here: shop.git"},
      {"://", "://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velmor::repo::urls_for_message(c.text), c.shown);
  }
}

}  // namespace
