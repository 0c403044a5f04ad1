/*
 * Checks that generate_directory_tree renders a folder as an indented outline, two spaces per
 * level, with each folder's subfolders listed before its files. It also checks what the outline
 * leaves out: pruned and ignored folders, links that lead outside the root, and entries beyond the
 * depth limit. The TreeRepo fixture makes a "shop" folder inside a temporary folder, so files and
 * links can also be placed beside it. Other tests cover the per-folder and whole-tree line caps
 * and a root that does not exist.
 */
#include "velmor/bootstrap/tree_generator.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "velmor/bootstrap/tool_runner.hpp"

namespace velmor::bootstrap::tree_generator {
namespace {

namespace fs = std::filesystem;

class TreeRepo : public ::testing::Test {
 protected:
  // The root sits one level inside the temporary folder, so a leading "../" in write() lands
  // beside it and still gets cleaned up.
  TreeRepo() : root_(tmp_.path() / "shop") { fs::create_directories(root_); }
  void write(const std::string& rel, const std::string& content = "") const {
    // Parent folders are created first because the ofstream alone would fail on a missing folder.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  velmor::testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(TreeRepo, LayoutExclusionsAndDepth) {
  write("README.md");
  write("src/app.js");
  write("src/lib/util.js");
  write("a/b/c/d/e/deep.txt");
  write("node_modules/x.js");
  write("build/out.js");
  write("gen/skip.js");
  write(".gitignore", "gen/\n*.log\n");
  write("debug.log");
  // Placed beside the root so that out_link below points outside it; the expected tree shows such
  // a link is dropped entirely.
  write("../outside/secret.txt", "s");
  fs::create_symlink(tmp_.path() / "outside", root_ / "out_link");
  // A link that stays inside the root is listed as a folder, but its contents are not repeated.
  fs::create_symlink(root_ / "src", root_ / "src_link");
  // With depth 4, a/b/c/d is the fourth folder level, so e/ and deep.txt are cut. gen/ is still
  // named although .gitignore lists it, but nothing inside it is shown; debug.log matches *.log
  // and is left out.
  EXPECT_EQ(generate_directory_tree(root_, 4),
            "shop/\n"
            "  a/\n"
            "    b/\n"
            "      c/\n"
            "        d/\n"
            "  gen/\n"
            "  src/\n"
            "    lib/\n"
            "      util.js\n"
            "    app.js\n"
            "  src_link/\n"
            "  .gitignore\n"
            "  README.md\n");
  // Depth 1 keeps only the root's direct children, folders still ahead of files.
  EXPECT_EQ(generate_directory_tree(root_, 1),
            "shop/\n  a/\n  gen/\n  src/\n  src_link/\n  .gitignore\n  README.md\n");
}

TEST_F(TreeRepo, BoundedOutput) {
  // Five files past the cap, so the summary line under many/ (four spaces deep) reads "(5 more)".
  for (std::size_t i = 0; i < MAX_ENTRIES_PER_DIR + 5; ++i) {
    write("many/f" + std::to_string(1000 + i));
  }
  const std::string tree = generate_directory_tree(root_);
  EXPECT_NE(tree.find("\n    ... (5 more)\n"), std::string::npos);
  // Forty folders of 150 files each overflow the whole-tree cap, which is then checked by counting
  // newlines.
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 150; ++f) write("wide" + std::to_string(10 + d) + "/f" + std::to_string(f));
  }
  const std::string big = generate_directory_tree(root_);
  EXPECT_LE(static_cast<std::size_t>(std::count(big.begin(), big.end(), '\n')), MAX_TREE_LINES);
  EXPECT_NE(big.find(" more)\n"), std::string::npos);
}

// The tree leaves out exactly the folders the tools never walk.
TEST_F(TreeRepo, SkipsTheToolsPrunedFolders) {
  for (const std::string_view name : tool_runner::ALWAYS_PRUNE_DIRS) {
    write(std::string(name) + "/inside.txt");
  }
  // "Build" differs only in case from a pruned name and is kept, so pruning matches names exactly.
  write("Build/kept.txt");
  EXPECT_EQ(generate_directory_tree(root_), "shop/\n  Build/\n    kept.txt\n");
}

TEST_F(TreeRepo, RootThatIsNoFolder) {
  // A root that is not a folder yields only its own name line.
  EXPECT_EQ(generate_directory_tree(root_ / "missing"), "missing/\n");
}

}  // namespace
}  // namespace velmor::bootstrap::tree_generator
