/*
 * Tests the grep tool and its folder-skip rule on a temporary repo: failure messages, matches in a
 * single file, what a directory walk leaves out, which characters end a line, and how a regex that
 * runs into the engine's limits is treated. Matches come back as "path:line:text" strings relative
 * to the root, and the sorted helper orders them so the checks do not depend on the order in which
 * they arrive.
 */
#include "velmor/tools/search_kit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace velmor::tools::search_kit {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

class GrepRepo : public ::testing::Test {
 protected:
  GrepRepo() : root_(tmp_.path() / "repo") { fs::create_directories(root_); }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // The match texts of a successful search, sorted.
  V sorted(const executor::ToolResult& result) const {
    // A failed search is reported here with its error text, and only whatever data it carries is
    // returned.
    EXPECT_TRUE(result.success) << result.error.value_or("");
    V lines;
    if (result.data) {
      for (const auto& item : *result.data) lines.push_back(item.get<std::string>());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  velmor::testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(GrepRepo, FailureTexts) {
  write("f.txt", "x\n");
  // One byte over the cap, so the size check refuses it.
  write("big.txt", std::string(MAX_FILE_SIZE + 1, 'a'));
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string pattern;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"(", "f.txt", "Invalid regex pattern: ("},
      {"(", "../../nowhere", "Invalid regex pattern: ("},  // the pattern is tested first
      {"x", "missing/dir", "Path not found: missing/dir"},
      {"x", "../outside", "Path traversal rejected: ../outside"},
      {"x", "big.txt", "File too large: big.txt"},
      {"x", "pipe", "Invalid path type: pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.path);
    // Every failure carries no data and exactly the error text listed.
    const executor::ToolResult result = grep(c.pattern, root_, c.path);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.data.has_value());
    EXPECT_EQ(result.error, c.error);
  }
}

TEST_F(GrepRepo, SingleFile) {
  write("src/lib/util.c", "TODO one\ntodo two\r\nTODO: a:b \nTODO four");
  // Exactly MAX_FILE_SIZE bytes (the size minus 4, a line feed and "hit"), which is still
  // searched.
  write("exact.txt", std::string(MAX_FILE_SIZE - 4, 'a') + "\nhit");
  // A file holding a NUL byte gives a successful search with no matches.
  write("bin.dat", std::string("TODO\0", 5));
  EXPECT_EQ(sorted(grep("TODO", root_, "src/lib/util.c")),
            (V{"src/lib/util.c:1:TODO one", "src/lib/util.c:3:TODO: a:b ",
               "src/lib/util.c:4:TODO four"}));
  EXPECT_EQ(sorted(grep("TODO", root_, "src/lib/util.c", 2)),
            (V{"src/lib/util.c:1:TODO one", "src/lib/util.c:3:TODO: a:b "}));
  // The carriage return of the CRLF line is gone before matching, so two$ matches and the text is
  // printed without it.
  EXPECT_EQ(sorted(grep("two$", root_, "src/lib/util.c")), (V{"src/lib/util.c:2:todo two"}));
  EXPECT_EQ(sorted(grep("hit", root_, "exact.txt")), (V{"exact.txt:2:hit"}));
  EXPECT_EQ(sorted(grep("TODO", root_, "bin.dat")), V{});
}

TEST_F(GrepRepo, DirectoryWalkSkipsAndCaps) {
  write("src/a.c", "needle\n");
  write("node_modules/m.js", "needle\n");
  write("build/b.c", "needle\n");
  write(".git/config", "needle\n");
  write("pkg.egg-info/PKG", "needle\n");
  write(".env", "needle\n");
  write("src/.hidden/h.c", "needle\n");
  // MAX_FILE_SIZE plus six bytes, left out of the walk without failing it.
  write("src/big.txt", std::string(MAX_FILE_SIZE, 'a') + "needle");
  write("../outside/s.txt", "needle\n");
  // Links to a file and to a folder outside the root, both left out of the walk, as is the pipe
  // below.
  fs::create_symlink(tmp_.path() / "outside/s.txt", root_ / "leak.txt");
  fs::create_symlink(tmp_.path() / "outside", root_ / "leakdir");
  ASSERT_EQ(::mkfifo((root_ / "src/pipe").c_str(), 0600), 0);
  // Only .env and src/a.c are found: skipped folders, hidden folders, the oversized file, the
  // links and the pipe all drop out, while a hidden file is still read.
  EXPECT_EQ(sorted(grep("needle", root_)), (V{".env:1:needle", "src/a.c:1:needle"}));
  // A skipped folder given explicitly as the path is searched all the same.
  EXPECT_EQ(sorted(grep("needle", root_, "node_modules")), (V{"node_modules/m.js:1:needle"}));
  EXPECT_EQ(sorted(grep("needle", root_, "src")), (V{"src/a.c:1:needle"}));
  // A cap of 1 yields exactly one line, a cap of 0 none.
  EXPECT_EQ(sorted(grep("needle", root_, ".", 1)).size(), 1u);
  EXPECT_EQ(sorted(grep("needle", root_, ".", 0)), V{});
  EXPECT_EQ(sorted(grep("nothing", root_)), V{});
}

TEST_F(GrepRepo, CaseSensitiveAndLineBreaks) {
  write("f.txt", "TODO\ntodo\nx\x0bTODO\xe2\x80\xa8TODO\n");
  EXPECT_EQ(sorted(grep("TODO", root_)), (V{"f.txt:1:TODO", "f.txt:4:TODO", "f.txt:5:TODO"}));
}

// A line on which the engine runs into its limits counts as no match; the search goes on.
TEST_F(GrepRepo, LimitHitCountsAsNoMatch) {
  write("f.txt", "ok\n" + std::string(40, 'a') + "!\nok\n");
  // Nested quantifiers over forty a's followed by "!" push the engine to its limit on the second
  // line only.
  EXPECT_EQ(sorted(grep("(a+)+$|ok", root_, "f.txt")), (V{"f.txt:1:ok", "f.txt:3:ok"}));
}

TEST(SearchKit, SkipDirRule) {
  // Names starting with a dot, ending in .egg-info or listed by name are skipped; the check is
  // exact and case-sensitive, so Build, env, egg-info and *.egg-info2 are not.
  for (const char* name : {".git", ".anything", "node_modules", "dist", "x.egg-info", "venv"}) {
    EXPECT_TRUE(should_skip_dir(name)) << name;
  }
  for (const char* name : {"src", "Build", "egg-info", "env", "*.egg-info2"}) {
    EXPECT_FALSE(should_skip_dir(name)) << name;
  }
}

}  // namespace
}  // namespace velmor::tools::search_kit
