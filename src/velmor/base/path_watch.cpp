#include "velmor/base/path_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velmor::base {

namespace fs = std::filesystem;

PathWatch::PathWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "inotify");
}

bool PathWatch::watching(const fs::path& path) const {
  return std::any_of(paths_.begin(), paths_.end(),
                     [&path](const auto& entry) { return entry.second == path; });
}

bool PathWatch::watch(const fs::path& path, std::uint32_t mask) {
  if (watching(path)) return true;
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(),
                                     mask | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  paths_[wd] = path;
  return true;
}

std::vector<PathWatch::Event> PathWatch::read() {
  std::vector<Event> events;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        events.push_back({{}, {}, event->mask});
        continue;
      }
      const auto found = paths_.find(event->wd);
      if (found == paths_.end()) continue;
      events.push_back(
          {found->second, event->len > 0 ? std::string(event->name) : std::string(), event->mask});
      // Gone from under its name: the name is watched afresh when it is there again.
      if ((event->mask & IN_IGNORED) != 0) {
        paths_.erase(found);
      } else if ((event->mask & IN_MOVE_SELF) != 0) {
        ::inotify_rm_watch(fd_.get(), event->wd);
      }
    }
  }
  return events;
}

}  // namespace velmor::base
