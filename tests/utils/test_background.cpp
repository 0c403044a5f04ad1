/*
 * Checks that start_velmor finds velmor through PATH, passes it the arguments and runs it in the
 * given folder, and that it returns false when PATH holds no velmor.
 */
#include "velmor/utils/background.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace velmor::utils::background {
namespace {

namespace fs = std::filesystem;

// The velmor on PATH gets the arguments, in the folder given; without one nothing starts.
TEST(StartVelmor, RunsTheVelmorOnPathWithTheArguments) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("PATH", (dir.path() / "bin").string());
  fs::create_directories(dir.path() / "bin");
  EXPECT_FALSE(start_velmor({"sync"}, dir.path()));

  // The script writes to a temporary name and then renames it, so args appears only once it is
  // complete.
  const fs::path velmor =
      dir.write("bin/velmor", "#!/bin/sh\necho \"$*\" > args.tmp && mv args.tmp args\n");
  ::chmod(velmor.c_str(), 0755);
  // /usr/bin and /bin are added so the script can find mv.
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(start_velmor({"sync", "--send-records"}, dir.path()));
  const fs::path args = dir.path() / "args";
  // Polls every 10 ms, for up to 60 seconds, for the script's output.
  for (int i = 0; i < 6000 && !fs::exists(args); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(args);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "sync --send-records");
}

}  // namespace
}  // namespace velmor::utils::background
