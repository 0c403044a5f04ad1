// Carrying the records to the commits a forge made, in process, over what it keeps beside git's
// files: its marker of the branches it saw holds only with the patch ids it kept of them, so a
// store lost, damaged or never written, or a carry killed between the two, makes the next carry
// look at every branch again, and a forge's copy of a commit they hold gets its record.

#include "velmor/services/record/record_carry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "services/record_fixture.hpp"
#include "velmor/base/files.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/patch_id_store.hpp"

namespace velmor::services::record_carry {
namespace {

namespace fs = std::filesystem;
using commit_record::Record;
using testing::records::RecordRepo;

constexpr std::chrono::seconds ROOMY{120};

// main, and a branch `topic` off it holding a recorded commit.
struct CarryRepo {
  RecordRepo repo;
  CarryRepo() {
    repo.commit("base.txt");
    branch("topic", "x.txt");
  }
  fs::path git_dir() const { return repo.box.repo() / ".git"; }
  fs::path store() const { return git_dir() / PATCH_IDS_FILE; }
  fs::path marker() const { return git_dir() / "velmor-carried"; }

  // A branch off main with a recorded commit of `file`.
  void branch(const std::string& name, const std::string& file) const {
    repo.box.git({"checkout", "-q", "-b", name, "main"});
    EXPECT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(repo.commit(file))));
    repo.box.git({"checkout", "-q", "main"});
  }
  CarryReport carry_now() const {
    CarryOptions options;
    options.bound = ROOMY;
    return carry(repo.box.repo(), options);
  }
  // What a forge's "Rebase and merge" makes of `branch`'s commit on main: a copy, no note (its
  // message says whence: in the same second, a copy onto the same parent is the same commit).
  std::string copy_onto_main(const std::string& branch) const {
    repo.box.git({"cherry-pick", "-x", branch});
    return repo.head();
  }
  std::string read(const fs::path& path) const {
    const base::FileRead read = base::read_regular_file(path, 1 << 20, false);
    return read ? read.data : "";
  }
};

struct Loss {
  const char* name;
  std::function<void(const CarryRepo&)> before;        // before the first carry
  std::function<std::string(const CarryRepo&)> after;  // the branch whose commit is copied
};

void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

std::vector<Loss> losses() {
  const auto none = [](const CarryRepo&) {};
  const auto write = [](const fs::path& path, const std::string& text) {
    EXPECT_TRUE(base::atomic_write(path, text));
  };
  const auto topic = [](const std::function<void(const CarryRepo&)>& damage) {
    return [damage](const CarryRepo& r) {
      damage(r);
      return std::string("topic");
    };
  };
  // A second branch carried, then one of the two files put back as it was before that carry.
  const auto put_back = [write](bool store) {
    return [write, store](const CarryRepo& r) {
      const fs::path path = store ? r.store() : r.marker();
      const std::string kept = r.read(path);
      r.branch("topic2", "y.txt");
      EXPECT_FALSE(r.carry_now().problem);
      write(path, kept);
      return std::string("topic2");
    };
  };
  return {
      {"missing", none, topic([](const CarryRepo& r) { fs::remove(r.store()); })},
      {"empty", none, topic([write](const CarryRepo& r) { write(r.store(), ""); })},
      {"cut short", none, topic([write](const CarryRepo& r) {
         const std::string text = r.read(r.store());
         write(r.store(), text.substr(0, text.size() - 20));
       })},
      {"grown", none, topic([write](const CarryRepo& r) {
         write(r.store(), r.read(r.store()) + "c 0123 4567\n");
       })},
      {"garbage", none, topic([write](const CarryRepo& r) {
         write(r.store(), std::string("\x7f"
                                      "ELF\0\xff\n",
                                      7));
       })},
      {"of the first form", none,
       topic([write](const CarryRepo& r) { write(r.store(), "velmor patch ids 1\n"); })},
      {"unreadable (a folder)", none, topic([](const CarryRepo& r) {
         fs::remove(r.store());
         fs::create_directories(r.store() / "in");
       })},
      // The first carry could not write it: the marker it left must not name the branch seen.
      {"not writable at the first carry",
       [](const CarryRepo& r) { fs::create_directories(r.store() / "in"); },
       topic([](const CarryRepo& r) {
         EXPECT_FALSE(fs::exists(r.marker()));
         fs::remove_all(r.store());
       })},
      // Killed between the two writes, either way round.
      {"older than the marker (killed after the marker)", none, put_back(true)},
      {"newer than the marker (killed before the marker)", none, put_back(false)},
  };
}

class LostPatchIds : public ::testing::TestWithParam<Loss> {};

// Whatever became of the patch ids, the next carry computes them afresh and carries the record
// of the branch's commit to the forge's copy of it; then the store is whole and the marker names
// it, or, where it cannot be written, there is no marker.
TEST_P(LostPatchIds, TheNextCarryComputesAfreshAndCarries) {
  const Loss& loss = GetParam();
  const CarryRepo r;
  loss.before(r);
  const CarryReport first = r.carry_now();
  EXPECT_FALSE(first.problem) << *first.problem;
  const std::string branch = loss.after(r);
  const std::string original = r.repo.box.git({"rev-parse", branch}).substr(0, 40);
  const std::string copy = r.copy_onto_main(branch);

  const CarryReport carried = r.carry_now();
  EXPECT_FALSE(carried.problem) << *carried.problem;
  EXPECT_EQ(carried.commits, 1u);
  const commit_record::CommitRecords lines =
      commit_record::records_of(copy, commit_record::parse_note(r.repo.note(copy)));
  ASSERT_EQ(lines.carried.size(), 1u) << r.repo.note(copy);
  EXPECT_EQ(lines.carried[0].commit, original);
  EXPECT_EQ(lines.carried[0].rewrites.back()["how"], "rebase");

  // A folder in its way stays: no marker, and each carry looks again.
  if (fs::is_directory(r.store())) {
    EXPECT_FALSE(fs::exists(r.marker()));
    return;
  }
  PatchIdStore store(r.store());
  EXPECT_FALSE(store.stamp().empty());
  EXPECT_NE(r.read(r.marker()).find("\nstore " + store.stamp() + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Losses, LostPatchIds, ::testing::ValuesIn(losses()),
                         [](const ::testing::TestParamInfo<Loss>& loss) {
                           std::string name;
                           for (const char c : std::string(loss.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// Stacked branches, `topic` and `stacked` on top of it: the forge copies both onto main (a
// rebase merge of `stacked`), then merges `topic` with a merge commit, and main moves on. A
// clone that never saw them off main carries the records of both to the copies: `topic`'s
// original is on main now, brought by the merge its window of `stacked` leaves out.
TEST(RecordCarry, ACopyWhoseOriginalReachedTheTargetByAMergeIsCarried) {
  const CarryRepo r;
  r.repo.box.git({"checkout", "-q", "-b", "stacked", "topic"});
  EXPECT_TRUE(commit_record::write_note(r.repo.box.repo(), r.repo.vouching(r.repo.commit("y"))));
  r.repo.box.git({"checkout", "-q", "main"});
  const std::string original = r.repo.box.git({"rev-parse", "topic"}).substr(0, 40);
  r.repo.box.git({"cherry-pick", "-x", "main..stacked"});
  const std::string copied = r.repo.box.git({"rev-parse", "HEAD^"}).substr(0, 40);
  r.repo.box.git({"merge", "-q", "--no-ff", "-m", "Merge topic", "topic"});
  r.repo.box.git({"branch", "-q", "-D", "topic"});
  r.repo.commit("after.txt");

  const CarryReport carried = r.carry_now();
  EXPECT_FALSE(carried.problem) << *carried.problem;
  EXPECT_EQ(carried.commits, 2u);
  const commit_record::CommitRecords lines =
      commit_record::records_of(copied, commit_record::parse_note(r.repo.note(copied)));
  ASSERT_EQ(lines.carried.size(), 1u) << r.repo.note(copied);
  EXPECT_EQ(lines.carried[0].commit, original);
}

}  // namespace
}  // namespace velmor::services::record_carry
