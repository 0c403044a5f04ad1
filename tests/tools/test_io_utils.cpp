/*
 * Exercises the path and file helpers of io_utils against real files under a temporary directory:
 * resolution that follows every symlink, containment checks on whole path components, resolution
 * that must stay inside a repository root, guarded file reading and loading of the root ignore
 * files. The IoRepo fixture gives each test its own repo folder inside a temp dir, so files and
 * links placed beside the repo can stand for things outside it. Returned paths are compared
 * exactly, which pins down how dots, trailing slashes and missing components come out.
 */
#include "velmor/tools/io_utils.hpp"

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace velmor::tools::io_utils {
namespace {

namespace fs = std::filesystem;

class IoRepo : public ::testing::Test {
 protected:
  // tmp_ is declared before root_, so it is constructed first and root_ can be built from its
  // path; swapping the two fields would read a TempDir that does not exist yet.
  IoRepo() : root_(tmp_.path() / "repo") { fs::create_directories(root_); }
  // Writes content byte for byte at root_/rel, creating any missing parent folders first; rel may
  // climb out with "..", which the tests use to put files beside the repo.
  fs::path write(const std::string& rel, const std::string& content) const {
    const fs::path target = root_ / rel;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
    return target;
  }
  velmor::testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(IoRepo, ResolveFullyFollowsDanglingLinksAndToleratesMissingParts) {
  const fs::path outer = tmp_.path();
  fs::create_directories(root_ / "real/sub");
  fs::create_symlink("real", root_ / "rel_link");
  fs::create_symlink(outer / "nowhere/file", root_ / "dangling");
  // A relative link two levels up from real, so root_/real/up names the temp dir itself.
  fs::create_symlink("../..", root_ / "real/up");
  // Two links pointing at each other, which resolution can never finish.
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  EXPECT_EQ(resolve_fully(root_ / "rel_link/sub"), root_ / "real/sub");
  EXPECT_EQ(resolve_fully(root_ / "dangling"), outer / "nowhere/file");
  // A component that does not exist is still cancelled by the following "..", and the "." and the
  // trailing slash vanish from the result.
  EXPECT_EQ(resolve_fully(root_ / "missing/../real/./sub/"), root_ / "real/sub");
  // Once nothing further exists, the rest of the path is kept as written.
  EXPECT_EQ(resolve_fully(root_ / "missing/deeper/x"), root_ / "missing/deeper/x");
  EXPECT_EQ(resolve_fully(root_ / "real/up/x"), outer / "x");  // ".." after the link
  // ".." at the filesystem root stays at the root.
  EXPECT_EQ(resolve_fully("/.."), fs::path("/"));
  EXPECT_THROW(resolve_fully(root_ / "loop_a"), fs::filesystem_error);
}

TEST_F(IoRepo, ResolveFullyWalksFilesDeepTreesAndLongPaths) {
  write("docs/spec.md", "x");
  // Components below a regular file do not stop the walk: spec.md/.. leads back to docs.
  EXPECT_EQ(resolve_fully(root_ / "docs/spec.md/../spec.md"), root_ / "docs/spec.md");
  EXPECT_EQ(resolve_fully(root_ / "docs/spec.md/x/../.."), root_ / "docs");
  // A deep real tree, a link inside it, and a walk back out of it.
  fs::path deep = root_;
  std::string relative;
  // Sixty levels: deep ends as root_/d/.../d and relative as "d/" repeated sixty times.
  for (int i = 0; i < 60; ++i) {
    deep /= "d";
    relative += "d/";
  }
  fs::create_directories(deep);
  // An absolute link from the bottom of the deep tree back to docs, which must be followed from
  // inside the chain.
  fs::create_symlink(root_ / "docs", deep / "to_docs");
  EXPECT_EQ(resolve_fully(root_ / (relative + "to_docs/spec.md")), root_ / "docs/spec.md");
  std::string back = relative;
  // Sixty ".." steps undo the sixty "d" components, ending at root_ before "docs" is added.
  for (int i = 0; i < 60; ++i) back += "../";
  EXPECT_EQ(resolve_fully(root_ / (back + "docs")), root_ / "docs");
  // Longer than the system's limit: refused, not walked.
  std::string huge;
  while (huge.size() < 130'000) huge += "a/";
  EXPECT_THROW(resolve_fully(root_ / huge), fs::filesystem_error);
  // resolve_safe_path reports the same refusal as text instead of throwing, quoting the byte count
  // and PATH_MAX minus one, since PATH_MAX counts the terminating NUL.
  const auto refused = resolve_safe_path(huge, root_);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "Error: Path too long: 130000 bytes, the system's limit is " + std::to_string(PATH_MAX - 1));
  // Just under it: resolved (it does not exist, so it is taken as written).
  std::string long_ok;
  while (long_ok.size() < 3'000) long_ok += "a/";
  // 3001 bytes in all: 1500 "a" folders followed by z.
  long_ok += "z";
  const auto resolved = resolve_safe_path(long_ok, root_);
  ASSERT_TRUE(std::holds_alternative<fs::path>(resolved));
  EXPECT_EQ(std::get<fs::path>(resolved), root_ / long_ok);
}

// is_within accepts the root itself while is_below needs at least one more component; both compare
// whole components, so /work/shop2 and /work/sho are not inside /work/shop.
TEST(IoUtils, ContainmentOnWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
    bool below;
  };
  const std::vector<Case> cases = {
      {"/work/shop", "/work/shop", true, false},
      {"/work/shop/a", "/work/shop", true, true},
      {"/work/shop2/a", "/work/shop", false, false},
      {"/work/sho", "/work/shop", false, false},
      {"/work", "/work/shop", false, false},
      {"/anything", "/", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(is_within(c.path, c.root), c.within);
    EXPECT_EQ(is_below(c.path, c.root), c.below);
  }
  // relative_text gives the part below the root, "." for the root itself and nullopt when the path
  // is not within it.
  EXPECT_EQ(relative_text("/work/shop/a/b", "/work/shop"), "a/b");
  EXPECT_EQ(relative_text("/work/shop", "/work/shop"), ".");
  EXPECT_EQ(relative_text("/work/shop2", "/work/shop"), std::nullopt);
}

TEST_F(IoRepo, ResolveSafePathTable) {
  write("docs/spec.md", "x");
  // Lands in tmp_/repo2, a sibling folder outside the root.
  write("../repo2/x", "sibling");
  fs::create_symlink(tmp_.path() / "repo2/x", root_ / "out_link");
  // A link to a missing file outside the root; it is refused even though its target does not
  // exist.
  fs::create_symlink(tmp_.path() / "repo2/none", root_ / "dangling_out");
  // An absolute link that stays inside the root, accepted as the file it points to.
  fs::create_symlink(root_ / "docs/spec.md", root_ / "in_link");
  struct Case {
    std::string path;
    std::string expected;  // below the root, or the refusal text
  };
  const std::vector<Case> cases = {
      {"docs/spec.md", "docs/spec.md"},
      {"docs/missing.md", "docs/missing.md"},  // may not exist
      {"", ""},
      {"in_link", "docs/spec.md"},
      {(root_ / "docs/spec.md").string(), "docs/spec.md"},
      {"../repo2/x", "Error: Path traversal rejected: ../repo2/x"},
      {"docs/../../x", "Error: Path traversal rejected: docs/../../x"},
      {"/etc/passwd", "Error: Path traversal rejected: /etc/passwd"},
      {"out_link", "Error: Path traversal rejected: out_link"},
      {"dangling_out", "Error: Path traversal rejected: dangling_out"},
      {std::string("a\0b", 3), "Error: Path contains a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = resolve_safe_path(c.path, root_);
    if (c.expected.starts_with("Error: ")) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
      // An empty input resolves to the root itself; any other accepted input comes back as root_
      // joined with the expected relative path.
      EXPECT_EQ(std::get<fs::path>(result), c.expected.empty() ? root_ : root_ / c.expected);
    }
  }
}

TEST_F(IoRepo, ReadingOpensRegularFilesOnly) {
  // A named pipe, which would block a reader until some writer opened it.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_TRUE(is_binary_file(root_ / "pipe"));  // never opened, so never blocks
  EXPECT_EQ(read_file_with_fallback(root_ / "pipe"), std::nullopt);
  // A directory and a missing file also read as nullopt, like the pipe.
  EXPECT_EQ(read_file_with_fallback(root_), std::nullopt);
  EXPECT_EQ(read_file_with_fallback(root_ / "missing"), std::nullopt);
  // An empty file counts as text, one holding a NUL byte as binary.
  EXPECT_FALSE(is_binary_file(write("empty", "")));
  EXPECT_TRUE(is_binary_file(write("nul", std::string("a\0", 2))));
  // The invalid byte is replaced by the three-byte UTF-8 replacement character while the bytes
  // around it are kept.
  EXPECT_EQ(read_file_with_fallback(write("bad", "a\xff" "b")), "a\xef\xbf\xbd" "b");
  // The size cap is inclusive: the five-byte file is refused with a cap of 4 and read with a cap
  // of 5.
  EXPECT_EQ(read_file_with_fallback(write("big", "12345"), 4), std::nullopt);
  EXPECT_EQ(read_file_with_fallback(root_ / "big", 5), "12345");
}

TEST_F(IoRepo, RootIgnoreRulesDegradeLineByLine) {
  // With neither ignore file present there are no rules at all, rather than an empty rule set.
  EXPECT_FALSE(read_root_ignore_rules(root_).has_value());
  // The unusable lines, an inverted range and a lone invalid byte, are dropped one by one while
  // *.log still takes effect.
  write(".gitignore", "*.log\n[z-a]\n\xff\n");
  // Rules from both files combine: the negation in .velmorignore, despite its CRLF ending,
  // re-includes keep.log, and secret/ ignores what lies under the folder but not the bare name.
  write(".velmorignore", "!keep.log\r\nsecret/\n");
  const auto rules = read_root_ignore_rules(root_);
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(rules->is_ignored("a/x.log"));
  EXPECT_FALSE(rules->is_ignored("keep.log"));
  EXPECT_TRUE(rules->is_ignored("secret/k"));
  EXPECT_FALSE(rules->is_ignored("secret"));
  // An ignore file that leads out of the repository is not read.
  fs::remove(root_ / ".gitignore");
  fs::remove(root_ / ".velmorignore");
  std::ofstream(tmp_.path() / "foreign") << "*\n";
  // A .gitignore that is a link to a file outside the root; as the only ignore file it again
  // yields no rules.
  fs::create_symlink(tmp_.path() / "foreign", root_ / ".gitignore");
  EXPECT_FALSE(read_root_ignore_rules(root_).has_value());
}

}  // namespace
}  // namespace velmor::tools::io_utils
