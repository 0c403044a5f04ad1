/*
 * Tests the global configuration file under HOME/.velmor: where it lives, how load_config and
 * save_config round-trip a mapping with key order kept, its private modes, and what happens with
 * unusable, linked or empty files. update_config is exercised as a locked read-modify-write that
 * writes only after the change returns, keeps every update from concurrent threads and clears
 * stale temporaries. home_problems is checked for the messages it gives about a broken or
 * unwritable folder, with the stored key value kept out of them. The GlobalConfig fixture points
 * HOME at a temp folder for each test and restores it afterwards, so every settings call reads and
 * writes only there.
 */
#include "velmor/config/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace fs = std::filesystem;
namespace settings = velmor::config::settings;
using velmor::base::Json;

namespace {

class GlobalConfig : public ::testing::Test {
 protected:
  // HOME points at this test's temp folder for its run; TearDown puts back the earlier value, or
  // unsets HOME if there was none.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  fs::path file() const { return home_.path() / ".velmor" / "config.yaml"; }
  std::string read() const { return home_.read(".velmor/config.yaml"); }
  // Permission bits of the path, following a link to its target.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  velmor::testing::TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(GlobalConfig, FileLivesUnderHome) { EXPECT_EQ(settings::get_config_file(), file()); }

TEST_F(GlobalConfig, MissingFileReadsEmpty) {
  EXPECT_EQ(settings::load_config(), Json::object());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(GlobalConfig, RoundTripKeepsEveryKeyAndOrder) {
  Json config = Json::parse(R"({
    "workspaces": ["/b", "/a"],
    "projects": {"/z": "7", "/a": "42"},
    "api_key": "k-123",
    "credential_scope": "user",
    "extra": {"nested": [1, true, null]}
  })");
  settings::save_config(config);
  Json loaded = settings::load_config();
  EXPECT_EQ(loaded, config);
  // The workspace union reads `projects` in stored order, so order must survive a save.
  EXPECT_EQ(loaded["projects"].begin().key(), "/z");
  // Top-level key order must survive too, not just equality.
  EXPECT_EQ(loaded.begin().key(), "workspaces");
}

TEST_F(GlobalConfig, KeyFileIsPrivate) {
  settings::save_config(Json{{"api_key", "secret"}});
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  // A second save replaces the file and keeps it private.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  // The file was widened to 0644 just before; the save must still leave it at 0600.
  settings::save_config(Json{{"api_key", "other"}});
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(settings::load_config()["api_key"], "other");
}

// A file the user can still repair is never replaced by a save.
TEST_F(GlobalConfig, UnusableFileReadsEmptyAndIsNeverOverwritten) {
  const char* contents[] = {
      "api_key: [unclosed\n",        // not YAML
      "- a\n- b\n",                  // a list, not a mapping
      "api_key: \xff\xfe\n",         // not UTF-8
      "a: 1\n---\nb: 2\n",           // two documents
  };
  // For each unusable content, load reads empty, save throws ConfigError, and the bytes on disk
  // stay unchanged.
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    home_.write(".velmor/config.yaml", content);
    EXPECT_EQ(settings::load_config(), Json::object());
    EXPECT_THROW(settings::save_config(Json{{"api_key", "new"}}), settings::ConfigError);
    EXPECT_EQ(read(), content);
  }
}

// What of ~/.velmor cannot be read or written is named, with what is lost and never a value
// of the file; a home with nothing of velmor's in it yet, or all in order, has no problem.
TEST_F(GlobalConfig, HomeProblemsNameWhatCannotBeReadOrWritten) {
  // Each case puts ~/.velmor in one broken or sound state and lists, in order, a piece of text
  // each reported problem must contain; needs_unprivileged marks cases that only hold where
  // permissions are enforced.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> said;  // one part of each problem's text, in order
    bool needs_unprivileged = false;
  };
  const fs::path dir = home_.path() / ".velmor";
  const Case cases[] = {
      {"nothing there yet", [] {}, {}},
      {"all in order", [&] { home_.write(".velmor/config.yaml", "api_key: sk-secret\n"); }, {}},
      {"a file in the folder's place",
       [&] { home_.write(".velmor", "x"); },
       {dir.string() +
        " is not a folder: the configuration, logins and attention items cannot be saved"}},
      {"a FIFO for the configuration",
       [&] {
         fs::create_directories(dir);
         ::mkfifo(file().c_str(), 0600);
       },
       {file().string() + " cannot be used: it is not a regular file; its settings, the API key "
                          "included, are ignored"}},
      {"a configuration of 60 MB",
       [&] {
         fs::create_directories(dir);
         home_.write(".velmor/config.yaml", "");
         fs::resize_file(file(), 60u << 20);
       },
       {"cannot be used: it is too large to be a configuration"}},
      {"a configuration that is not YAML",
       [&] { home_.write(".velmor/config.yaml", "api_key: sk-secret\n: [\n"); },
       {"cannot be used: it is not valid YAML"}},
      {"a folder that cannot be written",
       [&] {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0500);
       },
       {dir.string() + " cannot be written (Permission denied)"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(dir.c_str(), 0700);
    // The chmod above lets remove_all delete a folder that the previous case left read-only.
    fs::remove_all(dir);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root writes anyway
    c.prepare();
    const std::vector<settings::HomeProblem> problems = settings::home_problems();
    // ASSERT stops the case on a count mismatch, before said is indexed with the problems' index.
    ASSERT_EQ(problems.size(), c.said.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_NE(problems[i].text.find(c.said[i]), std::string::npos) << problems[i].text;
      // The key value written in the all-in-order and not-YAML cases must never appear in a
      // problem's text.
      EXPECT_EQ(problems[i].text.find("sk-secret"), std::string::npos);
      EXPECT_FALSE(problems[i].fix.empty());
    }
  }
  ::chmod(dir.c_str(), 0700);
}

// Unlike the unusable contents, an empty file reads as an empty mapping and may be replaced by a
// save.
TEST_F(GlobalConfig, EmptyFileReadsEmptyAndMayBeSaved) {
  home_.write(".velmor/config.yaml", "");
  EXPECT_EQ(settings::load_config(), Json::object());
  settings::save_config(Json{{"api_url", "https://x.example"}});
  EXPECT_EQ(settings::load_config(), (Json{{"api_url", "https://x.example"}}));
}

// Saving anything but a mapping throws and creates no file.
TEST_F(GlobalConfig, OnlyMappingsAreSaved) {
  EXPECT_THROW(settings::save_config(Json::array({1, 2})), settings::ConfigError);
  EXPECT_FALSE(fs::exists(file()));
}

// A configuration kept elsewhere through a link (dotfile managers) stays linked.
TEST_F(GlobalConfig, LinkedFileIsWrittenWhereItLives) {
  // home_.write returns the path it wrote, which becomes the link's target.
  fs::path real = home_.write("dotfiles/velmor.yaml", "api_url: https://a.example\n");
  fs::create_directories(file().parent_path());
  fs::create_symlink(real, file());
  Json config = settings::load_config();
  config["api_key"] = "k";
  settings::save_config(config);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(settings::load_config(), (Json{{"api_url", "https://a.example"}, {"api_key", "k"}}));
}

// Six threads each append eight entries to one list through update_config; all 48 surviving shows
// no update was lost to a concurrent read-modify-write, and the file still ends at 0600.
TEST_F(GlobalConfig, UpdatesFromManyWritersAtOnceAllStick) {
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        settings::update_config([&](Json& config) {
          config["entries"].push_back(std::to_string(t) + "-" + std::to_string(i));
        });
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(settings::load_config().at("entries").size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A throwing change leaves the file as it was and its exception passes through; an empty change
// returns the current mapping; an unusable file makes update_config throw before the change is
// ever called.
TEST_F(GlobalConfig, UpdateSavesOnlyAChangeAndNothingWhenTheChangeGivesUp) {
  settings::update_config([](Json& config) { config["a"] = 1; });
  EXPECT_EQ(read(), "a: 1\n");
  EXPECT_THROW(settings::update_config([](Json& config) {
                 config["a"] = 2;
                 throw std::runtime_error("no");
               }),
               std::runtime_error);
  EXPECT_EQ(read(), "a: 1\n");
  const Json now = settings::update_config([](Json&) {});
  EXPECT_EQ(now, Json({{"a", 1}}));
  // An unusable file is refused before the change sees it.
  home_.write(".velmor/config.yaml", "a: [\n");
  bool called = false;
  EXPECT_THROW(settings::update_config([&](Json&) { called = true; }), settings::ConfigError);
  EXPECT_FALSE(called);
  EXPECT_EQ(read(), "a: [\n");
}

// update_config throws ConfigError when a folder sits where its lock file goes, and, without root,
// when .velmor is read-only; neither attempt alters the file.
TEST_F(GlobalConfig, AFailedSaveIsAnErrorAndALockInTheWayToo) {
  settings::update_config([](Json& config) { config["a"] = 1; });
  // A folder where the lock file belongs: no lock, no write.
  fs::remove(home_.path() / ".velmor" / "config.yaml.lock");
  fs::create_directories(home_.path() / ".velmor" / "config.yaml.lock");
  EXPECT_THROW(settings::update_config([](Json& config) { config["a"] = 2; }), settings::ConfigError);
  fs::remove(home_.path() / ".velmor" / "config.yaml.lock");
  // Root can write into a read-only folder, so this part runs only unprivileged.
  if (::geteuid() != 0) {
    fs::permissions(home_.path() / ".velmor", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(settings::update_config([](Json& config) { config["a"] = 3; }), settings::ConfigError);
    fs::permissions(home_.path() / ".velmor", fs::perms::owner_all);
  }
  EXPECT_EQ(read(), "a: 1\n");
}

// An update removes an old temporary whose pid has no process and an old one whose name carries no
// pid, but keeps an old one of a running process and a recent one even with a gone pid.
TEST_F(GlobalConfig, StaleTemporariesOfAKilledWriterGoAndALiveWritersStay) {
  settings::update_config([](Json& config) { config["a"] = 1; });
  const fs::path dir = home_.path() / ".velmor";
  // A process id that is surely gone: a child that has exited and been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = ".config.yaml.tmp-" + std::to_string(child) + "-aaaaaaaaaaaa";
  const std::string live = ".config.yaml.tmp-" + std::to_string(::getppid()) + "-bbbbbbbbbbbb";
  const std::string fresh = ".config.yaml.tmp-" + std::to_string(child) + "-cccccccccccc";
  const std::string foreign = ".config.yaml.tmp-old";
  for (const std::string& name : {dead, live, fresh, foreign}) home_.write(".velmor/" + name, "api_key: k\n");
  // Two hours back ages three of the four files; fresh keeps its new time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const std::string& name : {dead, live, foreign}) fs::last_write_time(dir / name, old);
  settings::update_config([](Json& config) { config["a"] = 2; });
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_FALSE(fs::exists(dir / foreign));
  EXPECT_TRUE(fs::exists(dir / live));   // its writer still runs
  EXPECT_TRUE(fs::exists(dir / fresh));  // too recent to judge
}

// A 0755 folder keeps its mode while the file holds no key; the first save with api_key narrows
// the folder to 0700.
TEST_F(GlobalConfig, AnOpenFolderIsClosedWhenAKeyIsWrittenIntoIt) {
  const fs::path dir = home_.path() / ".velmor";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  settings::update_config([](Json& config) { config["workspaces"] = Json::array({"/x"}); });
  EXPECT_EQ(mode_of(dir), 0755u);  // no key, nothing to hide
  settings::update_config([](Json& config) { config["api_key"] = "k-1"; });
  EXPECT_EQ(mode_of(dir), 0700u);
}

}  // namespace
