#pragma once
// A repository folder named "shop" inside a temporary folder, so that paths can lead out of
// it (to "../shop2", "../outside") and links can point there.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "velmor/bootstrap/tool_runner.hpp"

namespace velmor::bootstrap::tool_runner::test {

namespace fs = std::filesystem;

class ShopRepo : public ::testing::Test {
 protected:
  ShopRepo() : root_(tmp_.path() / "shop") { fs::create_directories(root_); }

  // Writes below the repository root (or, with a leading "../", beside it).
  fs::path write(const std::string& rel, const std::string& content) const {
    const fs::path target = root_ / rel;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
    return target;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(root_ / rel); }
  void link(const std::string& rel, const fs::path& target) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  void fifo(const std::string& rel) const {
    ASSERT_EQ(::mkfifo((root_ / rel).c_str(), 0600), 0);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ToolRunner runner() const { return ToolRunner(root_); }
  const fs::path& root() const { return root_; }
  const fs::path& outer() const { return tmp_.path(); }

 private:
  velmor::testing::TempDir tmp_;
  fs::path root_;
};

}  // namespace velmor::bootstrap::tool_runner::test
