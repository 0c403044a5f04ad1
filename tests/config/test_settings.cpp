#include "velmor/config/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/harness.hpp"

namespace fs = std::filesystem;
namespace settings = velmor::config::settings;
using velmor::base::Json;

namespace {

class GlobalConfig : public ::testing::Test {
 protected:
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
  EXPECT_EQ(loaded.begin().key(), "workspaces");
}

TEST_F(GlobalConfig, KeyFileIsPrivate) {
  settings::save_config(Json{{"api_key", "secret"}});
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  // A second save replaces the file and keeps it private.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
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
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    home_.write(".velmor/config.yaml", content);
    EXPECT_EQ(settings::load_config(), Json::object());
    EXPECT_THROW(settings::save_config(Json{{"api_key", "new"}}), settings::ConfigError);
    EXPECT_EQ(read(), content);
  }
}

TEST_F(GlobalConfig, EmptyFileReadsEmptyAndMayBeSaved) {
  home_.write(".velmor/config.yaml", "");
  EXPECT_EQ(settings::load_config(), Json::object());
  settings::save_config(Json{{"api_url", "https://x.example"}});
  EXPECT_EQ(settings::load_config(), (Json{{"api_url", "https://x.example"}}));
}

TEST_F(GlobalConfig, OnlyMappingsAreSaved) {
  EXPECT_THROW(settings::save_config(Json::array({1, 2})), settings::ConfigError);
  EXPECT_FALSE(fs::exists(file()));
}

// A configuration kept elsewhere through a link (dotfile managers) stays linked.
TEST_F(GlobalConfig, LinkedFileIsWrittenWhereItLives) {
  fs::path real = home_.write("dotfiles/velmor.yaml", "api_url: https://a.example\n");
  fs::create_directories(file().parent_path());
  fs::create_symlink(real, file());
  Json config = settings::load_config();
  config["api_key"] = "k";
  settings::save_config(config);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(settings::load_config(), (Json{{"api_url", "https://a.example"}, {"api_key", "k"}}));
}

}  // namespace
