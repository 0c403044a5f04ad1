#pragma once
// The patch ids carrying computed, kept beside git's files (`velmor-patch-ids`), one a line and
// the lines in order:
//   "c <patch id> <commit>"          a commit's own diff, with whole ids;
//   "b <tip> <base> [<patch id>]"    a branch's diff from where it leaves the target, as git's
//                                    plumbing prints it (a filter: a branch it finds is diffed
//                                    again as the readers diff it); none: the tip is on it.
// A diff between two commits never changes, so what one carry computed, cut short or not, serves
// every later one; kept in order, a look-up reads the file and finds its line without taking
// every line apart, so that a carry costs what is new since the last, not what the originals do.
//
// It is a cache: the carry's marker says which branches it saw, and holds only as long as the
// file holds their patch ids. So the first line names the file by a stamp, new at each write,
// and says how long the rest is: "velmor patch ids 2 <stamp> <bytes>". A file missing, cut
// short, grown, of another form or unreadable is not whole: its lines are not read, and no marker
// names its stamp, so the next carry looks at every branch again.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/mapped_file.hpp"

namespace velmor::services::record_carry {

inline constexpr std::string_view PATCH_IDS_FILE = "velmor-patch-ids";

class PatchIdStore {
 public:
  struct BranchDiff {
    std::string base;
    std::string patch_id;  // empty: the branch is on the target
  };

  // The store at `path` (none: nothing is kept, nothing read).
  explicit PatchIdStore(std::optional<std::filesystem::path> path);

  // The stamp of the file as read; empty where it is not whole.
  const std::string& stamp();

  // The commits whose own diff has `patch_id`.
  std::vector<std::string> commits_with(const std::string& patch_id);
  // Of `ids`, those whose patch id is kept; and those whose patch id is not.
  std::vector<std::string> holding(const std::vector<std::string>& ids);
  std::vector<std::string> lacking(const std::vector<std::string>& ids);
  void put_commit(const std::string& id, const std::string& patch_id);

  std::optional<BranchDiff> branch(const std::string& tip);
  void put_branch(const std::string& tip, BranchDiff diff);
  void drop_branch(const std::string& tip);

  // Writes what was computed beside what was kept, under a new stamp, where something was
  // computed or the file is not whole. True where the file now holds it all: stamp() names it.
  bool save(std::string* error = nullptr);

 private:
  std::string_view body();
  template <class Take>
  void each_line_from(const std::string& key, Take&& take);

  std::optional<std::filesystem::path> path_;
  bool mapped_ = false;
  base::MappedFile file_;
  std::string_view body_;
  std::string stamp_;
  std::map<std::string, std::string> commits_;  // computed now: commit, patch id
  std::map<std::string, BranchDiff> branches_;  // computed now, by tip
  std::set<std::string> dropped_;               // tips whose kept line no longer holds
};

}  // namespace velmor::services::record_carry
