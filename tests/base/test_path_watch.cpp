#include "velmor/base/path_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::base {
namespace {

namespace fs = std::filesystem;

// The events ready once the descriptor says so; none when it stays quiet for a while (a test of
// nothing happening waits that long, never longer).
std::vector<PathWatch::Event> next_events(PathWatch& watch, int quiet_ms = 30000) {
  pollfd fd{watch.fd(), POLLIN, 0};
  if (::poll(&fd, 1, quiet_ms) <= 0) return {};
  return watch.read();
}

bool has(const std::vector<PathWatch::Event>& events, const fs::path& watched,
         const std::string& name, std::uint32_t mask) {
  for (const PathWatch::Event& event : events) {
    if (event.watched == watched && event.name == name && (event.mask & mask) != 0) return true;
  }
  return false;
}

// A folder that is not there yet is taken once it is; a folder removed is watched no more, and
// taken again when it returns; a file tells of its writes.
TEST(PathWatch, FoldersAreTakenWhenTheyComeAndForgottenWhenTheyGo) {
  testing::TempDir dir;
  const fs::path inner = dir.path() / "inner";
  PathWatch watch;
  EXPECT_TRUE(watch.watch(dir.path(), IN_CREATE | IN_DELETE));
  EXPECT_FALSE(watch.watch(inner, IN_CREATE | IN_CLOSE_WRITE));
  EXPECT_FALSE(watch.watching(inner));

  fs::create_directory(inner);
  EXPECT_TRUE(has(next_events(watch), dir.path(), "inner", IN_CREATE));
  EXPECT_TRUE(watch.watch(inner, IN_CREATE | IN_CLOSE_WRITE));
  EXPECT_TRUE(watch.watch(inner, IN_CREATE | IN_CLOSE_WRITE));  // once is enough
  dir.write("inner/a.jsonl", "{}\n");
  EXPECT_TRUE(has(next_events(watch), inner, "a.jsonl", IN_CLOSE_WRITE));
  EXPECT_TRUE(watch.watch(inner / "a.jsonl", IN_MODIFY));
  dir.write("inner/a.jsonl", "{}\n{}\n");
  EXPECT_TRUE(has(next_events(watch), inner / "a.jsonl", "", IN_MODIFY));

  fs::remove_all(inner);
  std::vector<PathWatch::Event> gone;
  while (watch.watching(inner)) {
    const std::vector<PathWatch::Event> more = next_events(watch);
    ASSERT_FALSE(more.empty());
    gone.insert(gone.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(has(gone, inner, "", IN_DELETE_SELF));
  EXPECT_FALSE(watch.watching(inner / "a.jsonl"));
  fs::create_directory(inner);
  EXPECT_TRUE(watch.watch(inner, IN_CREATE));
  EXPECT_TRUE(watch.watching(inner));
  // Nothing happens: nothing is ready.
  (void)next_events(watch);
  EXPECT_TRUE(next_events(watch, 0).empty());
}

}  // namespace
}  // namespace velmor::base
