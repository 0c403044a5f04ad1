#include "velmor/utils/filelock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/harness.hpp"

namespace velmor::utils::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, WorksBeforeTheGuardedFilesFolderExists) {
  testing::TempDir dir;
  const fs::path guarded = dir.path() / "a" / "b" / "ledger.jsonl";
  {
    Lock lock = locked(guarded);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "ledger.jsonl.lock"));
    EXPECT_FALSE(fs::exists(guarded));
  }
  // The lock file stays: removing it could let two holders in.
  EXPECT_TRUE(fs::exists(lock_file_for(guarded)));
}

TEST(FileLock, ExcludesASecondHolderUntilReleased) {
  // flock() belongs to the open file, so a second open in this process contends exactly
  // as another process would.
  testing::TempDir dir;
  const fs::path guarded = dir.path() / "x.jsonl";
  Lock first = locked(guarded);
  ASSERT_TRUE(first.held());
  {
    Lock second = locked(guarded, 0ms);
    EXPECT_FALSE(second.held());
  }
  first.release();
  EXPECT_FALSE(first.held());
  Lock third = locked(guarded, 0ms);
  EXPECT_TRUE(third.held());
}

TEST(FileLock, TimeOutRunsTheBlockWithoutTheLockAndLetsGoLater) {
  testing::TempDir dir;
  const fs::path guarded = dir.path() / "x.jsonl";
  Lock first = locked(guarded);
  ASSERT_TRUE(first.held());
  Lock waited = locked(guarded, 20ms);
  EXPECT_FALSE(waited.held());
  first.release();
  // The abandoned waiter gets the lock once it is free and drops it at once, so the next
  // holder gets it (it waits for that hand-over if needed).
  Lock next = locked(guarded);
  EXPECT_TRUE(next.held());
}

TEST(FileLock, ALockFileThatCannotBeOpenedIsAnErrorNotAFreePass) {
  // Going ahead without the lock here would let every writer in at once, for good.
  testing::TempDir dir;
  dir.write("plain", "a file where a folder should be");
  EXPECT_THROW((void)locked(dir.path() / "plain" / "x.jsonl"), LockError);
  // A folder in the lock file's place.
  fs::create_directories(dir.path() / "d.jsonl.lock");
  EXPECT_THROW((void)locked(dir.path() / "d.jsonl"), LockError);
  // A link planted as the lock file is not followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "y.jsonl.lock");
  EXPECT_THROW((void)locked(dir.path() / "y.jsonl"), LockError);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  try {
    (void)locked(dir.path() / "d.jsonl");
  } catch (const LockError& e) {
    EXPECT_NE(std::string(e.what()).find("d.jsonl.lock"), std::string::npos) << e.what();
  }
}

TEST(FileLock, MovingHandsTheLockOver) {
  testing::TempDir dir;
  const fs::path guarded = dir.path() / "x.jsonl";
  Lock outer;
  {
    Lock inner = locked(guarded);
    outer = std::move(inner);
    EXPECT_FALSE(inner.held());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(outer.held());
  EXPECT_FALSE(locked(guarded, 0ms).held());
}

}  // namespace
}  // namespace velmor::utils::filelock
