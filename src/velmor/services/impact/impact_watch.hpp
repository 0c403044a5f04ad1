#pragma once
// The live impact watch: a file watcher on its own thread hands changed paths to the main
// loop through a queue; the main loop folds them into one monitor state (and redraws its view
// when it changed). The state is touched by the main thread alone.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmor/base/gitignore.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::impact_watch {

using base::Json;

// Paths handed from the watcher's thread to the main loop.
class EventQueue {
 public:
  void push(std::string path);
  // Every path queued so far, in arrival order.
  std::vector<std::string> drain();

 private:
  std::mutex mutex_;
  std::deque<std::string> paths_;
};

// What the view shows: the changed files folded into elements, rules and unmapped paths.
class MonitorState {
 public:
  bool dirty = false;
  std::vector<std::string> changed;               // repository-relative, first change first
  std::unordered_set<std::string> changed_index;  // the same paths, for the look-up
  services::impact::OrderedIndex<std::set<std::string>> touched;
  services::impact::OrderedIndex<services::impact::RuleRecord> rules;
  std::set<std::string> unmapped;
  services::impact::TokenSet tokens;  // words of the changed files, for the facts

  // Forgets every change and asks for a redraw.
  void reset();
};

// The repository's top-level .gitignore; an empty matcher when there is none.
base::GitignoreMatcher load_gitignore(const std::filesystem::path& repo_root);

// Records one changed path (absolute, or relative to the root). Paths outside the root, in
// .git, ignored by `gitignore`, or already recorded change nothing. Returns true when the
// state changed (and is then dirty).
bool handle_event(const std::string& path, const std::filesystem::path& repo_root,
                  const services::impact::FileToElements& file_to_elements,
                  const services::impact::FileToRules& file_to_rules, MonitorState& monitor_state,
                  const base::GitignoreMatcher& gitignore);

// A source of file events: started with a sink called (on any thread) for each changed path,
// stopped by stop() (after which the sink is no longer called).
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Throws std::runtime_error when watching cannot begin.
  virtual void start(const std::filesystem::path& root, std::function<void(std::string)> sink) = 0;
  virtual void stop() = 0;
};

// Watches a tree with inotify: every folder below the root (new ones too) but .git and
// ignored folders, up to MAX_WATCHED_FOLDERS.
inline constexpr std::size_t MAX_WATCHED_FOLDERS = 16384;
std::unique_ptr<EventSource> make_inotify_source(const base::GitignoreMatcher& gitignore);

// The kernel side of a tree watch: inotify in use, a stand-in in tests.
class WatchBackend {
 public:
  virtual ~WatchBackend() = default;
  // The watch of a folder (the one it has when already watched), or -1.
  virtual int add_watch(const std::filesystem::path& dir) = 0;
  virtual void remove_watch(int wd) = 0;
};

// One event as inotify gives it: the watch (-1 for an overflow), the mask, the entry's name.
struct WatchEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::string name;
};

// The folders of a watched tree and what their events mean. A folder that arrives (made,
// renamed, moved in) is watched with all below it and its files are reported, since they may
// have been written before the watch was in place; a folder that leaves loses its watches, so
// nothing is reported under a name it no longer has. After an overflow (events were lost) the
// tree is walked again and every file in it is reported once.
class TreeWatch {
 public:
  TreeWatch(WatchBackend& backend, const base::GitignoreMatcher& gitignore,
            std::filesystem::path root, std::function<void(std::string)> sink);
  // Watches the tree; false when not even the root could be watched.
  bool start();
  void handle(const WatchEvent& event);
  // Watched folders by watch.
  const std::unordered_map<int, std::filesystem::path>& watched() const { return watches_; }

 private:
  void add_dir(const std::filesystem::path& dir);
  bool skipped_dir(const std::filesystem::path& dir) const;
  void add_tree(const std::filesystem::path& top, bool report);
  void forget_tree(const std::filesystem::path& top);
  void rescan();

  WatchBackend& backend_;
  const base::GitignoreMatcher& gitignore_;
  std::filesystem::path root_;
  std::function<void(std::string)> sink_;
  std::unordered_map<int, std::filesystem::path> watches_;
};

}  // namespace velmor::services::impact_watch
