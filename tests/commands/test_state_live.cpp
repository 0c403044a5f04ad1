// The live impact view with an injected event source and tick, and the inotify source itself.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/state_verbs_live.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/impact/impact_watch.hpp"

namespace {

namespace fs = std::filesystem;
namespace monitor = velmor::services::impact_watch;
namespace state_verbs = velmor::commands::state_verbs;
namespace output = velmor::display::output;
using velmor::testing::TempDir;

// Delivers its scripted paths as soon as it starts, before the first tick.
class ScriptedSource : public monitor::EventSource {
 public:
  // Keeps the paths to replay and a pointer to a flag owned by the test, which must outlive the
  // source; the source only ever sets that flag, never owns or clears it.
  explicit ScriptedSource(std::vector<std::string> paths, std::atomic<bool>* stopped)
      : paths_(std::move(paths)), stopped_(stopped) {}
  // Calls the sink once per scripted path, in order and on the caller's thread, before returning,
  // so every event is already queued when the watcher reaches its first tick; the root argument is
  // ignored.
  void start(const fs::path&, std::function<void(std::string)> sink) override {
    for (const std::string& p : paths_) sink(p);
  }
  // Only raises the test's flag, which lets a test check that the watcher stopped its source
  // before returning.
  void stop() override { *stopped_ = true; }

 private:
  std::vector<std::string> paths_;
  std::atomic<bool>* stopped_;
};

state_verbs::MapCache fixture_cache() {
  state_verbs::MapCache cache;
  cache.file_to_elements = velmor::services::impact::build_file_to_elements(
      velmor::base::load_yaml("architecture.api: [src/api.py]\nservices.db: [src/db/]\n").value);
  cache.has_rules = false;
  return cache;
}

// Of the six scripted paths only the first src/api.py and src/db/new.sql should count: the second
// api.py repeats, build/out.o matches the .gitignore written here, .git/index is in the
// repository's own folder and /elsewhere/x.py lies outside the root. The expected footer is thus 2
// files and 2 elements.
TEST(LiveWatcher, FoldsQueuedEventsIntoOneRedrawAndStopsCleanly) {
  TempDir dir;
  dir.write("src/api.py", "x\n");
  dir.write(".gitignore", "build/\n");
  std::atomic<bool> stopped{false};
  std::ostringstream out;
  output::Console console(out, false);
  int ticks = 0;
  state_verbs::LiveHooks hooks;
  hooks.console = &console;
  // The hook receives the watcher's gitignore matcher and ignores it; the output checks below show
  // the watcher itself drops the ignored and foreign paths.
  hooks.make_source = [&](const velmor::base::GitignoreMatcher&) {
    return std::make_unique<ScriptedSource>(
        std::vector<std::string>{(dir.path() / "src/api.py").string(), (dir.path() / "src/api.py").string(),
                                 (dir.path() / "build/out.o").string(), (dir.path() / ".git/index").string(),
                                 (dir.path() / "src/db/new.sql").string(), "/elsewhere/x.py"},
        &stopped);
  };
  // Stands in for the tick: it returns true for ticks one to three and false on the fourth call,
  // which ends the watch.
  hooks.sleep = [&](double seconds) {
    EXPECT_DOUBLE_EQ(seconds, 0.05);  // a debounce of 0 is raised to the shortest tick
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ++ticks <= 3;
  };
  const int status =
      state_verbs::run_live_watcher(dir.path(), fixture_cache(), false, 0, false, hooks);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(stopped);
  const std::string text = out.str();
  EXPECT_EQ(text.find("\u2726 state impact --live\n  Watching "), 0u) << text;
  EXPECT_NE(text.find("  2 files tracked across map\n  Press Ctrl+C to stop.\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Rules loaded"), std::string::npos);
  // One redraw for all events; the repeated, ignored, .git and outside paths add nothing.
  EXPECT_EQ(text.find("state impact --live", 10), text.rfind("state impact --live")) << text;
  EXPECT_NE(text.find("Api (architecture.api)\n      src/api.py\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Db (services.db)\n      src/db/new.sql\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("out.o"), std::string::npos);
  EXPECT_EQ(text.find("index"), std::string::npos);
  EXPECT_NE(text.find("2 files \u00b7 2 elements \u00b7 0 rules"), std::string::npos) << text;
  // The closing "\n  Stopped.\n" is exactly 12 characters: a newline, two spaces, eight letters
  // and a newline.
  EXPECT_EQ(text.substr(text.size() - 12), "\n  Stopped.\n");
}

// A source whose start throws must reach the caller as a CommandError rather than the raw
// runtime_error; no sleep hook is set, since the failure comes before any tick.
TEST(LiveWatcher, AWatcherThatCannotStartIsAnError) {
  struct Failing : monitor::EventSource {
    void start(const fs::path&, std::function<void(std::string)>) override { throw std::runtime_error("no inotify"); }
    void stop() override {}
  };
  TempDir dir;
  state_verbs::LiveHooks hooks;
  hooks.make_source = [](const velmor::base::GitignoreMatcher&) { return std::make_unique<Failing>(); };
  EXPECT_THROW(state_verbs::run_live_watcher(dir.path(), fixture_cache(), false, 500, false, hooks),
               velmor::cli::CommandError);
}

// Uses the real inotify source, so events arrive from another thread and the test polls the queue
// instead of expecting them at once; ignored/ is matched by the gitignore handed to the source.
TEST(InotifySource, ReportsFilesWrittenInNewAndOldFolders) {
  TempDir dir;
  dir.write("src/keep.txt", "");
  dir.write("ignored/x.txt", "");
  const velmor::base::GitignoreMatcher gitignore = velmor::base::GitignoreMatcher::from_text("ignored/\n");
  std::unique_ptr<monitor::EventSource> source = monitor::make_inotify_source(gitignore);
  monitor::EventQueue queue;
  source->start(dir.path(), [&queue](std::string p) { queue.push(std::move(p)); });
  dir.write("src/a.txt", "1");
  dir.write("ignored/b.txt", "1");
  std::vector<std::string> seen;
  // Drains the queue up to 40 times, 10 ms apart, about 400 ms in all, and returns true once any
  // collected path ends with the name; seen grows across calls, so paths from earlier waits still
  // count.
  const auto wait_for = [&](const std::string& name) {
    for (int i = 0; i < 40; ++i) {
      for (std::string& p : queue.drain()) seen.push_back(std::move(p));
      for (const std::string& p : seen) {
        if (p.size() >= name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(wait_for("src/a.txt"));
  // This folder exists only after start, so its file is reported only if the source adds watches
  // for folders created while it runs, down to the nested one.
  fs::create_directories(dir.path() / "new/deeper");
  dir.write("new/deeper/c.txt", "1");
  EXPECT_TRUE(wait_for("new/deeper/c.txt"));
  source->stop();
  // Checked after stop, once nothing more can be added to seen.
  for (const std::string& p : seen) EXPECT_EQ(p.find("ignored/"), std::string::npos) << p;
}

// handle_event should return true only the first time a path counts: the absolute and the
// root-relative spelling of src/api.py are the same path, so the second call returns false, and
// after reset it counts again.
TEST(MonitorState, APathCountsOnceUntilAReset) {
  TempDir dir;
  dir.write("src/api.py", "x\n");
  const state_verbs::MapCache cache = fixture_cache();
  const velmor::base::GitignoreMatcher gitignore;
  monitor::MonitorState state;
  const auto handle = [&](const std::string& path) {
    return monitor::handle_event(path, dir.path(), cache.file_to_elements, cache.file_to_rules,
                                 state, gitignore);
  };
  EXPECT_TRUE(handle((dir.path() / "src/api.py").string()));
  EXPECT_FALSE(handle("src/api.py"));
  state.reset();
  EXPECT_TRUE(handle("src/api.py"));
  // changed holds the root-relative form, and a single entry, since reset cleared the first.
  EXPECT_EQ(state.changed, std::vector<std::string>{"src/api.py"});
}

// Collects what a running source reports until a path ending in `suffix` is among it.
bool wait_for(monitor::EventQueue& queue, std::vector<std::string>& seen, const std::string& suffix) {
  // Polls up to 100 times, 10 ms apart, about one second, before giving up.
  for (int i = 0; i < 100; ++i) {
    for (std::string& p : queue.drain()) seen.push_back(std::move(p));
    for (const std::string& p : seen) {
      if (p.ends_with(suffix)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A folder renamed into the root must be watched with everything below it, its existing file
// reported and later writes inside followed; a folder renamed out must stop being followed, so
// late.txt, written after it left, must never appear.
TEST(InotifySource, FollowsFoldersMovedInAndOut) {
  TempDir dir;
  TempDir outside;
  dir.write("leaving/x.txt", "");
  outside.write("arriving/sub/y.txt", "");
  const velmor::base::GitignoreMatcher gitignore;
  std::unique_ptr<monitor::EventSource> source = monitor::make_inotify_source(gitignore);
  monitor::EventQueue queue;
  source->start(dir.path(), [&queue](std::string p) { queue.push(std::move(p)); });
  std::vector<std::string> seen;
  fs::rename(outside.path() / "arriving", dir.path() / "arriving");
  EXPECT_TRUE(wait_for(queue, seen, "/arriving/sub/y.txt"));
  dir.write("arriving/sub/z.txt", "1");
  EXPECT_TRUE(wait_for(queue, seen, "/arriving/sub/z.txt"));
  fs::rename(dir.path() / "leaving", outside.path() / "leaving");
  outside.write("leaving/late.txt", "1");
  // Written after late.txt; the test stops collecting once this file is seen.
  dir.write("marker.txt", "1");
  EXPECT_TRUE(wait_for(queue, seen, "/marker.txt"));
  source->stop();
  for (const std::string& p : seen) EXPECT_FALSE(p.ends_with("late.txt")) << p;
}

// Hands out a new watch number per folder path, as inotify does per folder, and keeps what was dropped.
class FakeBackend : public monitor::WatchBackend {
 public:
  // Returns -1 for anything that is not a folder; symlink_status makes a link to a folder count as
  // no folder. A known path keeps its number and a new one takes next, which only grows, so
  // numbers start at 1 and are never reused.
  int add_watch(const fs::path& dir) override {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return -1;
    auto [it, fresh] = by_path.try_emplace(dir.string(), next);
    if (fresh) ++next;
    return it->second;
  }
  // Records the dropped number and erases every path mapped to it, so adding that path again
  // yields a fresh number.
  void remove_watch(int wd) override {
    removed.insert(wd);
    std::erase_if(by_path, [wd](const auto& entry) { return entry.second == wd; });
  }
  std::map<std::string, int> by_path;
  std::set<int> removed;
  int next = 1;
};

// A tree watch over a temporary folder; reports are kept relative to the root.
struct TreeFixture {
  // Members are built in declaration order, so dir, gitignore, backend and reported exist before
  // tree, which uses them all; tree must stay declared last.
  TempDir dir;
  velmor::base::GitignoreMatcher gitignore = velmor::base::GitignoreMatcher::from_text("build/\n");
  FakeBackend backend;
  std::vector<std::string> reported;
  // Each report is stored relative to the root with forward slashes, e.g. <root>/src/a.txt becomes
  // src/a.txt.
  monitor::TreeWatch tree{backend, gitignore, dir.path(), [this](std::string p) {
                            reported.push_back(fs::path(p).lexically_relative(dir.path()).generic_string());
                          }};

  // Scans the tree's table for the folder; the empty string stands for the root, and -1 means the
  // folder is not watched.
  int wd(const std::string& rel) const {
    const fs::path want = rel.empty() ? dir.path() : dir.path() / rel;
    for (const auto& [wd, path] : tree.watched()) {
      if (path == want) return wd;
    }
    return -1;
  }
  // The root itself appears as ".", since a path made relative to itself is ".".
  std::set<std::string> watched() const {
    std::set<std::string> out;
    for (const auto& [wd, path] : tree.watched()) out.insert(path.lexically_relative(dir.path()).generic_string());
    return out;
  }
  std::vector<std::string> take() {
    // The moved-from vector is cleared because its state after a move is unspecified; sorting
    // makes comparisons independent of report order.
    std::vector<std::string> out = std::move(reported);
    reported.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
};

// keep.txt existed at start and is never expected in the reports, so start watches folders without
// reporting their files; only the moved-in folder's file is reported.
TEST(TreeWatch, AFolderMovedInIsWatchedWithAllBelowItAndItsFilesReported) {
  TreeFixture t;
  t.dir.write("src/keep.txt", "");
  ASSERT_TRUE(t.tree.start());
  TempDir outside;
  outside.write("moved/sub/f.txt", "x");
  fs::rename(outside.path() / "moved", t.dir.path() / "src/moved");
  // The event names the watch of the parent folder, the mask bits and the entry's name, as an
  // inotify event does.
  t.tree.handle({t.wd("src"), IN_MOVED_TO | IN_ISDIR, "moved"});
  EXPECT_EQ(t.take(), (std::vector<std::string>{"src/moved/sub/f.txt"}));
  EXPECT_EQ(t.watched(), (std::set<std::string>{".", "src", "src/moved", "src/moved/sub"}));
  t.tree.handle({t.wd("src/moved/sub"), IN_CLOSE_WRITE, "g.txt"});
  EXPECT_EQ(t.take(), (std::vector<std::string>{"src/moved/sub/g.txt"}));
}

// A rename within the root arrives as MOVED_FROM then MOVED_TO on the root's watch. Both old
// watches are expected removed, new ones made for b and b/sub, and the file already inside
// reported under its new name.
TEST(TreeWatch, ARenamedFolderIsWatchedUnderItsNewNameOnly) {
  TreeFixture t;
  t.dir.write("a/sub/x.txt", "");
  ASSERT_TRUE(t.tree.start());
  const int old_a = t.wd("a");
  const int old_sub = t.wd("a/sub");
  fs::rename(t.dir.path() / "a", t.dir.path() / "b");
  t.tree.handle({t.wd(""), IN_MOVED_FROM | IN_ISDIR, "a"});
  t.tree.handle({t.wd(""), IN_MOVED_TO | IN_ISDIR, "b"});
  EXPECT_EQ(t.watched(), (std::set<std::string>{".", "b", "b/sub"}));
  EXPECT_EQ(t.backend.removed, (std::set<int>{old_a, old_sub}));
  EXPECT_EQ(t.take(), (std::vector<std::string>{"b/sub/x.txt"}));
  // A late event of the old watch names no path; the new watch names the new one.
  t.tree.handle({old_sub, IN_CLOSE_WRITE, "y.txt"});
  t.tree.handle({t.wd("b/sub"), IN_CLOSE_WRITE, "z.txt"});
  EXPECT_EQ(t.take(), (std::vector<std::string>{"b/sub/z.txt"}));
}

// Three destinations for folder a: out of the tree, into build (ignored by the fixture's "build/"
// rule) and into kept. Only kept keeps watches; in every case a late event on the old a/sub watch
// must yield no path under a/.
TEST(TreeWatch, AFolderThatLeavesOrBecomesIgnoredLosesItsWatches) {
  struct Case {
    std::string to;  // "" = moved out of the tree
    std::set<std::string> watched;
  };
  for (const Case& c : {Case{"", {"."}}, Case{"build", {"."}}, Case{"kept", {".", "kept", "kept/sub"}}}) {
    TreeFixture t;
    t.dir.write("a/sub/x.txt", "");
    ASSERT_TRUE(t.tree.start());
    const int old_sub = t.wd("a/sub");
    TempDir outside;
    fs::rename(t.dir.path() / "a", c.to.empty() ? outside.path() / "a" : t.dir.path() / c.to);
    t.tree.handle({t.wd(""), IN_MOVED_FROM | IN_ISDIR, "a"});
    if (!c.to.empty()) t.tree.handle({t.wd(""), IN_MOVED_TO | IN_ISDIR, c.to});
    EXPECT_EQ(t.watched(), c.watched) << c.to;
    t.tree.handle({old_sub, IN_CLOSE_WRITE, "late.txt"});
    for (const std::string& p : t.take()) EXPECT_EQ(p.find("a/"), std::string::npos) << c.to << ": " << p;
  }
}

// IN_IGNORED arrives when a watch is gone, here because its folder was deleted; the entry must
// then leave the table, leaving only the root.
TEST(TreeWatch, AGoneFolderFreesItsPlaceInTheTable) {
  TreeFixture t;
  t.dir.write("a/x.txt", "");
  ASSERT_TRUE(t.tree.start());
  const int a = t.wd("a");
  fs::remove_all(t.dir.path() / "a");
  t.tree.handle({a, IN_IGNORED, ""});
  EXPECT_EQ(t.watched(), (std::set<std::string>{"."}));
}

// An overflow means events were lost, so the tree is walked again: each file present is reported
// once, build/ and .git are skipped, the deleted folder's watch is removed and the new folders
// gain watches.
TEST(TreeWatch, AnOverflowRewatchesTheTreeAndReportsEveryFileOnce) {
  TreeFixture t;
  t.dir.write("a/x.txt", "");
  t.dir.write("gone/y.txt", "");
  t.dir.write("build/out.o", "");
  t.dir.write(".git/index", "");
  ASSERT_TRUE(t.tree.start());
  const int gone = t.wd("gone");
  // Changes whose events were lost.
  fs::remove_all(t.dir.path() / "gone");
  t.dir.write("new/deep/z.txt", "");
  t.dir.write("top.txt", "");
  t.tree.handle({-1, IN_Q_OVERFLOW, ""});
  EXPECT_EQ(t.take(), (std::vector<std::string>{"a/x.txt", "new/deep/z.txt", "top.txt"}));
  EXPECT_EQ(t.watched(), (std::set<std::string>{".", "a", "new", "new/deep"}));
  EXPECT_EQ(t.backend.removed, (std::set<int>{gone}));
  t.tree.handle({t.wd("new/deep"), IN_MODIFY, "z.txt"});
  EXPECT_EQ(t.take(), (std::vector<std::string>{"new/deep/z.txt"}));
}

// Replays inotify events through a tree watch when started, as the watcher's thread would.
class ReplaySource : public monitor::EventSource {
 public:
  explicit ReplaySource(std::function<void(monitor::TreeWatch&, const fs::path&)> script)
      : script_(std::move(script)) {}
  // Builds a tree watch over the fake backend with a default gitignore matcher, then runs the
  // script on the calling thread before returning; a failed ASSERT_TRUE returns from start and
  // skips the script.
  void start(const fs::path& root, std::function<void(std::string)> sink) override {
    // Kept as a member so it outlives start; backend_ and gitignore_ are declared before tree_, so
    // they are built before it and destroyed after it.
    tree_ = std::make_unique<monitor::TreeWatch>(backend_, gitignore_, root, std::move(sink));
    ASSERT_TRUE(tree_->start());
    script_(*tree_, root);
  }
  void stop() override {}

 private:
  std::function<void(monitor::TreeWatch&, const fs::path&)> script_;
  FakeBackend backend_;
  velmor::base::GitignoreMatcher gitignore_;
  std::unique_ptr<monitor::TreeWatch> tree_;
};

// The moved-in folder reports a.sql and b.sql, and the overflow rescan reports them again along
// with src/api.py; the view must still list each file once, giving 3 files over 2 elements.
TEST(LiveWatcher, AFolderMovedInAndAnOverflowShowEveryFileOnceInTheView) {
  TempDir dir;
  dir.write("src/api.py", "x\n");
  TempDir outside;
  outside.write("db/a.sql", "");
  outside.write("db/b.sql", "");
  std::ostringstream out;
  output::Console console(out, false);
  int ticks = 0;
  state_verbs::LiveHooks hooks;
  hooks.console = &console;
  hooks.make_source = [&](const velmor::base::GitignoreMatcher&) {
    return std::make_unique<ReplaySource>([&](monitor::TreeWatch& tree, const fs::path& root) {
      fs::rename(outside.path() / "db", root / "src/db");
      int src = -1;
      // Picks the watch number whose path is root/src; it stays -1 if src is not in the table.
      for (const auto& [wd, path] : tree.watched()) src = path == root / "src" ? wd : src;
      tree.handle({src, IN_MOVED_TO | IN_ISDIR, "db"});
      tree.handle({-1, IN_Q_OVERFLOW, ""});
    });
  };
  // Lets one tick pass, then ends the watch.
  hooks.sleep = [&](double) { return ++ticks <= 1; };
  EXPECT_EQ(state_verbs::run_live_watcher(dir.path(), fixture_cache(), false, 0, false, hooks), 0);
  const std::string text = out.str();
  EXPECT_NE(text.find("Db (services.db)\n      src/db/a.sql\n      src/db/b.sql\n"), std::string::npos) << text;
  EXPECT_NE(text.find("3 files \u00b7 2 elements \u00b7 0 rules"), std::string::npos) << text;
}


}  // namespace
