// The patch ids carrying keeps beside git's files: what one carry wrote the next reads, and a
// file that is not whole as written (missing, empty, cut short, grown, of another form, a
// folder) is read as holding nothing, with no stamp a marker could name.

#include "velmor/services/record/patch_id_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/files.hpp"

namespace velmor::services::record_carry {
namespace {

namespace fs = std::filesystem;

const std::string kCommit(40, 'a');
const std::string kPatchId(40, 'b');
const std::string kTip(40, 'c');
const std::string kBase(40, 'd');

// A store written with one commit's patch id and one branch's diff.
fs::path written(const testing::TempDir& dir) {
  const fs::path path = dir.path() / std::string(PATCH_IDS_FILE);
  PatchIdStore store(path);
  store.put_commit(kCommit, kPatchId);
  store.put_branch(kTip, {kBase, kPatchId});
  EXPECT_TRUE(store.save());
  return path;
}

std::string read(const fs::path& path) {
  const base::FileRead read = base::read_regular_file(path, 1 << 20, false);
  return read ? read.data : "";
}

TEST(PatchIdStore, WhatOneCarryKeptTheNextReadsUnderTheStampItWrote) {
  const testing::TempDir dir;
  const fs::path path = written(dir);
  PatchIdStore store(path);
  const std::string stamp = store.stamp();
  EXPECT_EQ(stamp.size(), 16u);
  EXPECT_EQ(store.commits_with(kPatchId), std::vector<std::string>{kCommit});
  EXPECT_TRUE(store.lacking({kCommit, kTip}) == std::vector<std::string>{kTip});
  EXPECT_TRUE(store.holding({kCommit, kTip}) == std::vector<std::string>{kCommit});
  ASSERT_TRUE(store.branch(kTip));
  EXPECT_EQ(store.branch(kTip)->base, kBase);

  // Written again with nothing new: the same file, the same stamp.
  EXPECT_TRUE(store.save());
  EXPECT_EQ(PatchIdStore(path).stamp(), stamp);
  // With something new: a new stamp, the old lines kept beside the new.
  const std::string other(40, 'e');
  store.put_commit(other, kPatchId);
  store.drop_branch(kTip);
  EXPECT_TRUE(store.save());
  PatchIdStore again(path);
  EXPECT_NE(again.stamp(), stamp);
  EXPECT_EQ(again.commits_with(kPatchId), (std::vector<std::string>{kCommit, other}));
  EXPECT_FALSE(again.branch(kTip));
}

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> make;
};

TEST(PatchIdStore, AFileNotWholeAsWrittenHoldsNothingAndIsWrittenAnew) {
  const auto rewrite = [](const std::function<std::string(std::string)>& change) {
    return [change](const fs::path& path) {
      EXPECT_TRUE(base::atomic_write(path, change(read(path))));
    };
  };
  const std::vector<Damage> damages = {
      {"missing", [](const fs::path& path) { fs::remove(path); }},
      {"empty", rewrite([](const std::string&) { return std::string(); })},
      {"cut short at a line's end", rewrite([](const std::string& text) {
         return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
       })},
      {"cut short in a line",
       rewrite([](const std::string& text) { return text.substr(0, text.size() - 5); })},
      {"grown", rewrite([](const std::string& text) { return text + "c x y\n"; })},
      {"garbage", rewrite([](const std::string&) { return std::string("\0\xff\n\n", 4); })},
      {"of the first form", rewrite([](const std::string& text) {
         return "velmor patch ids 1\n" + text.substr(text.find('\n') + 1);
       })},
      {"a stamp that is not one", rewrite([](const std::string& text) {
         std::string out = text;
         out.replace(std::string_view("velmor patch ids 2 ").size(), 1, "Z");
         return out;
       })},
      {"a folder",
       [](const fs::path& path) {
         fs::remove(path);
         fs::create_directories(path / "in");
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const testing::TempDir dir;
    const fs::path path = written(dir);
    damage.make(path);
    PatchIdStore store(path);
    EXPECT_EQ(store.stamp(), "");
    EXPECT_TRUE(store.commits_with(kPatchId).empty());
    EXPECT_FALSE(store.branch(kTip));
    EXPECT_EQ(store.lacking({kCommit}), std::vector<std::string>{kCommit});
    // Written anew from what was computed since, whole; a folder in its way is not replaced.
    store.put_commit(kCommit, kPatchId);
    const bool saved = store.save();
    EXPECT_EQ(saved, std::string(damage.name) != "a folder");
    if (saved) {
      PatchIdStore again(path);
      EXPECT_EQ(again.stamp(), store.stamp());
      EXPECT_EQ(again.commits_with(kPatchId), std::vector<std::string>{kCommit});
    }
  }
}

}  // namespace
}  // namespace velmor::services::record_carry
