/*
 * Watches a repository with inotify on a background thread and turns file changes into accumulated
 * impact state. InotifySource::start opens the inotify and wake descriptors, builds a TreeWatch
 * over the root and then starts loop, which passes every event to TreeWatch::handle until stop
 * signals the wake descriptor and joins. TreeWatch keeps a map from watch descriptor to folder: it
 * adds watches for new folders and reports their files, drops folders moved away, and rebuilds
 * everything when events were lost, while sending each changed file path to the sink. handle_event
 * filters such a path and merges its elements, rules, unmapped paths and words into MonitorState.
 * EventQueue is a mutex-guarded list of paths.
 */
#include "velmor/services/impact/impact_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "velmor/base/files.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::services::impact_watch {

namespace fs = std::filesystem;

namespace {

// Words of a changed file feed the facts; more than this of one file is not read.
constexpr std::uintmax_t kTokenBytes = 64 * 1024;
// read_file_capped gives nothing for a larger .gitignore, which then counts as empty.
constexpr std::uintmax_t kGitignoreBytes = 1024 * 1024;

// With the root "/r", "sub/a.c" gives "sub/a.c". The root itself (".") and anything that leaves it
// ("..") give nothing, as does a path with nothing in common with the root.
std::optional<std::string> relative_inside(const std::string& path, const fs::path& repo_root) {
  fs::path p(path);
  if (p.is_relative()) p = repo_root / p;
  const fs::path rel = p.lexically_normal().lexically_relative(repo_root.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return rel.generic_string();
}

// ".gitignore" and ".github/x" do not match, since the folder name must end the text or be
// followed by a slash.
bool in_git_folder(std::string_view rel) { return rel == ".git" || rel.substr(0, 5) == ".git/"; }

// Ignored itself, or below an ignored folder.
bool ignored(const base::GitignoreMatcher& gitignore, const std::string& rel, bool is_dir) {
  if (gitignore.empty()) return false;
  std::size_t slash = rel.find('/');
  while (slash != std::string::npos) {
    if (gitignore.is_ignored(std::string_view(rel).substr(0, slash), true)) return true;
    slash = rel.find('/', slash + 1);
  }
  return gitignore.is_ignored(rel, is_dir);
}

class InotifyBackend final : public WatchBackend {
 public:
  base::UniqueFd fd;

  // IN_ONLYDIR makes the call fail on non-folders, and IN_DONT_FOLLOW keeps it from following a
  // symlink. A failure returns a negative value, which add_dir discards.
  int add_watch(const fs::path& dir) override {
    return inotify_add_watch(fd.get(), dir.c_str(),
                             IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
  }

  void remove_watch(int wd) override { inotify_rm_watch(fd.get(), wd); }
};

class InotifySource final : public EventSource {
 public:
  explicit InotifySource(const base::GitignoreMatcher& gitignore) : gitignore_(gitignore) {}
  ~InotifySource() override { stop(); }

  void start(const fs::path& root, std::function<void(std::string)> sink) override {
    // The order matters: both descriptors must exist before TreeWatch adds watches, and the thread
    // starts only after the watches are in place. A throw leaves no thread, so stop does nothing.
    inotify_.fd = base::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.fd) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    wake_ = base::UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    tree_ = std::make_unique<TreeWatch>(inotify_, gitignore_, root, std::move(sink));
    if (!tree_->start()) throw std::runtime_error("cannot watch " + root.string());
    thread_ = std::thread([this] { loop(); });
  }

  // Repeated calls and the destructor's call are harmless: once joined, the thread is no longer
  // joinable.
  void stop() override {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void loop() {
    // The events are read in place from this buffer, so it is aligned for the event header.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      // Waits with no timeout. An interrupted wait is retried, and any other error ends the
      // thread.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake signal is checked first, so inotify events still pending at stop are dropped.
      if (fds[1].revents != 0) return;
      const ssize_t len = ::read(inotify_.fd.get(), buffer, sizeof buffer);
      // The descriptor is non-blocking, so a read with nothing ready returns -1 and the loop waits
      // again.
      if (len <= 0) continue;
      for (ssize_t off = 0; off < len;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        // Each record is the fixed header followed by len bytes of name, padding included.
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        tree_->handle(
            {event->wd, event->mask, event->len > 0 ? std::string(event->name) : std::string()});
      }
    }
  }

  const base::GitignoreMatcher& gitignore_;
  InotifyBackend inotify_;
  base::UniqueFd wake_;
  std::unique_ptr<TreeWatch> tree_;  // touched by the watcher's thread after start
  std::thread thread_;
};

}  // namespace

TreeWatch::TreeWatch(WatchBackend& backend, const base::GitignoreMatcher& gitignore, fs::path root,
                     std::function<void(std::string)> sink)
    : backend_(backend), gitignore_(gitignore), root_(std::move(root)), sink_(std::move(sink)) {}

// Fails only when not even the root could be watched.
bool TreeWatch::start() {
  add_tree(root_, false);
  return !watches_.empty();
}

void TreeWatch::add_dir(const fs::path& dir) {
  // Past MAX_WATCHED_FOLDERS, further folders go unwatched without notice.
  if (watches_.size() >= MAX_WATCHED_FOLDERS) return;
  const int wd = backend_.add_watch(dir);
  if (wd >= 0) watches_[wd] = dir;
}

bool TreeWatch::skipped_dir(const fs::path& dir) const {
  const std::optional<std::string> rel = relative_inside(dir.string(), root_);
  return rel && (in_git_folder(*rel) || ignored(gitignore_, *rel, true));
}

// With `report`, files already in the tree are reported: a folder that appears while we
// watch may have been filled before its own watch was in place.
void TreeWatch::add_tree(const fs::path& top, bool report) {
  // The walk does not follow symlinks. A symlink, even to a folder, is handled like a file, and a
  // walk error ends it early.
  if (skipped_dir(top)) return;
  add_dir(top);
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_symlink(kind_ec) || !it->is_directory(kind_ec)) {
      if (report) sink_(it->path().string());
      continue;
    }
    // Pruning here keeps the walk out of ignored folders and folders past the cap, not just their
    // watches.
    if (skipped_dir(it->path()) || watches_.size() >= MAX_WATCHED_FOLDERS) {
      it.disable_recursion_pending();
      continue;
    }
    add_dir(it->path());
  }
}

// Drops the watches of a folder that left under this name, and of everything below it.
void TreeWatch::forget_tree(const fs::path& top) {
  // The trailing slash keeps a move of "src" from dropping the watches of "src2".
  const std::string name = top.string();
  const std::string below = name + "/";
  for (auto it = watches_.begin(); it != watches_.end();) {
    const std::string& path = it->second.native();
    if (path == name || path.starts_with(below)) {
      backend_.remove_watch(it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// Events were lost: any folder may have come or gone, any file changed.
void TreeWatch::rescan() {
  // Starting from an empty map lets add_tree rewatch the whole tree and report every file. inotify
  // gives a folder it already watches the same descriptor again, so only descriptors not handed
  // out again are removed.
  std::unordered_map<int, fs::path> before;
  before.swap(watches_);
  add_tree(root_, true);
  for (const auto& [wd, path] : before) {
    if (watches_.count(wd) == 0) backend_.remove_watch(wd);
  }
}

void TreeWatch::handle(const WatchEvent& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    rescan();
    return;
  }
  // The descriptor is now dead and may be reused, so its entry must go before a later watch gets
  // the same number.
  if ((event.mask & IN_IGNORED) != 0) {
    // The folder is gone (or its watch was dropped above).
    watches_.erase(event.wd);
    return;
  }
  auto it = watches_.find(event.wd);
  // Events on a watched folder itself carry no name and are not reported.
  if (it == watches_.end() || event.name.empty()) return;
  const fs::path path = it->second / event.name;
  // A folder deleted in place is cleaned up through its own IN_IGNORED event. A folder moved in or
  // created is walked with reporting, and a move out drops its subtree.
  if ((event.mask & IN_ISDIR) != 0) {
    if ((event.mask & IN_MOVED_FROM) != 0) forget_tree(path);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) add_tree(path, true);
    return;
  }
  // Every file event is reported, deletions included; handle_event decides what counts.
  sink_(path.string());
}

void EventQueue::push(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.push_back(std::move(path));
}

// Takes all the queued paths at once and leaves the queue empty for the next producer.
std::vector<std::string> EventQueue::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(paths_.begin()),
                               std::make_move_iterator(paths_.end()));
  paths_.clear();
  return out;
}

// Leaves the state empty but dirty, so the next check sees a change.
void MonitorState::reset() {
  changed.clear();
  changed_index.clear();
  touched = {};
  rules = {};
  unmapped.clear();
  tokens.clear();
  dirty = true;
}

// A missing or oversized .gitignore gives an empty matcher, and ignored treats an empty matcher as
// ignoring nothing.
base::GitignoreMatcher load_gitignore(const fs::path& repo_root) {
  std::optional<std::string> text =
      base::read_file_capped(repo_root / ".gitignore", kGitignoreBytes);
  return text ? base::GitignoreMatcher::from_text(base::decode_utf8_lossy(*text))
              : base::GitignoreMatcher();
}

// Returns true only when a new file was recorded. Paths outside the root, in .git, ignored,
// folders, or already recorded are skipped.
bool handle_event(const std::string& path, const fs::path& repo_root,
                  const services::impact::FileToElements& file_to_elements,
                  const services::impact::FileToRules& file_to_rules, MonitorState& monitor_state,
                  const base::GitignoreMatcher& gitignore) {
  const std::optional<std::string> rel = relative_inside(path, repo_root);
  if (!rel || in_git_folder(*rel) || ignored(gitignore, *rel, false)) return false;
  std::error_code ec;
  // symlink_status leaves symlinks unfollowed, so a link to a folder is treated as a file. A
  // deleted file is not a folder, so it is still recorded.
  if (fs::is_directory(fs::symlink_status(repo_root / *rel, ec))) return false;
  // A rescan reports every file of the tree: the look-up must not grow with the count.
  if (!monitor_state.changed_index.insert(*rel).second) return false;
  monitor_state.changed.push_back(*rel);
  // Each file is analysed alone and merged. A later file's rule with the same slug replaces the
  // earlier record.
  services::impact::PlanImpact impact =
      services::impact::analyze_plan_impact({*rel}, file_to_elements, file_to_rules);
  for (const auto& [dot_path, files] : impact.touched)
    monitor_state.touched[dot_path].insert(files.begin(), files.end());
  for (const auto& [slug, rule] : impact.triggered_rules) monitor_state.rules[slug] = rule;
  monitor_state.unmapped.insert(impact.unmapped.begin(), impact.unmapped.end());
  // Words come from up to kTokenBytes of the file's content, decoded leniently.
  if (std::optional<std::string> text = base::read_file_capped(repo_root / *rel, kTokenBytes)) {
    services::impact::TokenSet words = services::impact::tokenize(base::decode_utf8_lossy(*text));
    monitor_state.tokens.insert(words.begin(), words.end());
  } else {
    // A file read past its cap, or gone: its words are in its name.
    services::impact::TokenSet words = services::impact::tokenize(*rel);
    monitor_state.tokens.insert(words.begin(), words.end());
  }
  monitor_state.dirty = true;
  return true;
}

std::unique_ptr<EventSource> make_inotify_source(const base::GitignoreMatcher& gitignore) {
  return std::make_unique<InotifySource>(gitignore);
}

}  // namespace velmor::services::impact_watch
