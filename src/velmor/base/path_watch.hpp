#pragma once
// A few named paths watched with inotify: folders for what happens to their entries, files for
// their content, each also for its own removal or move. Paths that are not there yet are taken
// whenever watch() is asked again, so a caller may name a folder before it exists. The caller
// waits on fd() (poll) and reads what is ready: nothing here waits, wakes or ticks by itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "velmor/base/files.hpp"

namespace velmor::base {

class PathWatch {
 public:
  // What one event concerned: the watched path, the entry's name inside it (empty for the path
  // itself), and inotify's mask. An overflow (events lost) comes as one event with an empty
  // path and IN_Q_OVERFLOW.
  struct Event {
    std::filesystem::path watched;
    std::string name;
    std::uint32_t mask = 0;
  };

  // Throws std::system_error when inotify cannot be had.
  PathWatch();

  // The descriptor to wait on for readable events.
  int fd() const { return fd_.get(); }

  // Watches `path` for `mask` (inotify's IN_* events; its own removal and move are added) unless
  // it is watched already; false when it cannot be (missing, no permission). A link is not
  // followed.
  bool watch(const std::filesystem::path& path, std::uint32_t mask);
  // Whether `path` is watched now.
  bool watching(const std::filesystem::path& path) const;

  // The events ready now, without waiting. A path removed or moved away is watched no more.
  std::vector<Event> read();

 private:
  UniqueFd fd_;
  std::map<int, std::filesystem::path> paths_;  // by watch descriptor
};

}  // namespace velmor::base
