// The live impact view with an injected event source and tick, and the inotify source itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/monitor.hpp"
#include "velmor/commands/state_verbs_live.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
namespace monitor = velmor::commands::monitor;
namespace state_verbs = velmor::commands::state_verbs;
namespace output = velmor::display::output;
using velmor::testing::TempDir;

// Delivers its scripted paths as soon as it starts, before the first tick.
class ScriptedSource : public monitor::EventSource {
 public:
  explicit ScriptedSource(std::vector<std::string> paths, std::atomic<bool>* stopped)
      : paths_(std::move(paths)), stopped_(stopped) {}
  void start(const fs::path&, std::function<void(std::string)> sink) override {
    for (const std::string& p : paths_) sink(p);
  }
  void stop() override { *stopped_ = true; }

 private:
  std::vector<std::string> paths_;
  std::atomic<bool>* stopped_;
};

state_verbs::MapCache fixture_cache() {
  state_verbs::MapCache cache;
  cache.file_to_elements = velmor::commands::watch_feed::build_file_to_elements(
      velmor::base::load_yaml("architecture.api: [src/api.py]\nservices.db: [src/db/]\n").value);
  cache.has_rules = false;
  return cache;
}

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
  hooks.make_source = [&](const velmor::base::GitignoreMatcher&) {
    return std::make_unique<ScriptedSource>(
        std::vector<std::string>{(dir.path() / "src/api.py").string(), (dir.path() / "src/api.py").string(),
                                 (dir.path() / "build/out.o").string(), (dir.path() / ".git/index").string(),
                                 (dir.path() / "src/db/new.sql").string(), "/elsewhere/x.py"},
        &stopped);
  };
  hooks.sleep = [&](double seconds) {
    EXPECT_DOUBLE_EQ(seconds, 0.05);  // a debounce of 0 is raised to the shortest tick
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ++ticks <= 3;
  };
  const int status = state_verbs::_run_live_watcher(dir.path(), fixture_cache(), false, 0, false, hooks);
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
  EXPECT_EQ(text.substr(text.size() - 12), "\n  Stopped.\n");
}

TEST(LiveWatcher, AWatcherThatCannotStartIsAnError) {
  struct Failing : monitor::EventSource {
    void start(const fs::path&, std::function<void(std::string)>) override { throw std::runtime_error("no inotify"); }
    void stop() override {}
  };
  TempDir dir;
  state_verbs::LiveHooks hooks;
  hooks.make_source = [](const velmor::base::GitignoreMatcher&) { return std::make_unique<Failing>(); };
  EXPECT_THROW(state_verbs::_run_live_watcher(dir.path(), fixture_cache(), false, 500, false, hooks),
               velmor::cli::CommandError);
}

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
  fs::create_directories(dir.path() / "new/deeper");
  dir.write("new/deeper/c.txt", "1");
  EXPECT_TRUE(wait_for("new/deeper/c.txt"));
  source->stop();
  for (const std::string& p : seen) EXPECT_EQ(p.find("ignored/"), std::string::npos) << p;
}

}  // namespace
