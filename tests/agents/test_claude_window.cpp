// The context-window figure Claude Code reports in its hook payloads, kept per session.
#include "velmor/agents/claude_window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace claude_window = velmor::agents::claude_window;
using velmor::base::Json;
using velmor::testing::ClaudeStore;
using velmor::testing::kUuidA;

// A hook payload in the shape Claude Code 2.1.346 sends.
Json payload(const Json& session, const Json& size, const Json& model = "claude-opus-4-7") {
  // Only the session id and the size of context_window decide what is kept; the tests below vary
  // these two and the model, and leave the remaining keys fixed so they cannot explain any
  // difference.
  return Json{{"session_id", session},
              {"transcript_path", "/tmp/t.jsonl"},
              {"cwd", "/tmp"},
              {"hook_event_name", "SessionStart"},
              {"source", "startup"},
              {"model", model},
              {"context_window", {{"context_window_size", size}}}};
}

// folder() and file() build the expected layout independently of claude_window, so a figure_file
// result is compared against a path the test spells out itself.
class ClaudeWindow : public ClaudeStore {
 protected:
  fs::path folder() const { return home_ / ".velmor" / "user" / "session-status"; }
  fs::path file(const std::string& id) const {
    return folder() / ("claude-code-" + id + ".window.json");
  }
};

TEST_F(ClaudeWindow, KeptPrivatelyAndReadBack) {
  claude_window::remember(payload(kUuidA, 1000000));
  EXPECT_EQ(claude_window::figure_file(kUuidA), file(kUuidA));
  ASSERT_TRUE(fs::is_regular_file(file(kUuidA)));
  // Masking with perms::all drops the set-id and sticky bits, so only the nine access bits are
  // compared: the file must be 0600 and the folder 0700.
  EXPECT_EQ(fs::status(file(kUuidA)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(claude_window::remembered(kUuidA), 1000000);
  std::ifstream in(file(kUuidA));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stored text holds the size key and a trailing newline, and nothing from the model or the
  // other payload keys.
  EXPECT_EQ(text, R"({"context_window_size":1000000})"
                  "\n");

  // A model object names its id; a new figure replaces the old one.
  claude_window::remember(
      payload(kUuidA, 200000, Json{{"id", "claude-sonnet-4-6"}, {"display_name", "Sonnet"}}));
  EXPECT_EQ(claude_window::remembered(kUuidA), 200000);
  // A well-formed id that was never remembered reads back as nullopt, not as a default figure.
  EXPECT_EQ(claude_window::remembered("0b6e2a0e-3c1d-4c5e-9f1a-00000000000f"), std::nullopt);
}

// Only the figure is kept, so an unchanged figure is not written again whatever else the payload
// holds (a model of a megabyte, another model with the same window).
TEST_F(ClaudeWindow, AnUnchangedFigureIsNotWrittenAgain) {
  // 1 << 20 gives 1,048,576 characters; the first file staying under 100 bytes shows the model is
  // not copied into it.
  const std::string huge(1 << 20, 'm');
  claude_window::remember(payload(kUuidA, 1000000, huge));
  struct stat before {};
  ASSERT_EQ(::stat(file(kUuidA).c_str(), &before), 0);
  EXPECT_LT(before.st_size, 100);
  // Three different models (the huge text, another name, an object whose id is huge), each paired
  // with the same figure of 1000000.
  for (const Json& model : {Json(huge), Json("claude-sonnet-4-6"), Json{{"id", huge}}}) {
    claude_window::remember(payload(kUuidA, 1000000, model));
  }
  struct stat after {};
  ASSERT_EQ(::stat(file(kUuidA).c_str(), &after), 0);
  // A rewrite goes through a new file and a rename: the same inode means no write.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(claude_window::remembered(kUuidA), 1000000);
}

TEST_F(ClaudeWindow, PayloadsThatKeepNothing) {
  struct Case {
    const char* name;
    Json payload;
  };
  // Built from a full payload and then stripped, so the missing window is the only thing wrong
  // with this case.
  Json no_window = payload(kUuidA, 1);
  no_window.erase("context_window");
  const std::vector<Case> cases = {
      {"no window", no_window},
      {"window not an object", Json{{"session_id", kUuidA}, {"context_window", 1000000}}},
      {"zero", payload(kUuidA, 0)},
      {"negative", payload(kUuidA, -5)},
      {"text", payload(kUuidA, "1000000")},
      {"fraction", payload(kUuidA, 1000000.5)},
      {"no session", Json{{"context_window", {{"context_window_size", 1000000}}}}},
      {"session not text", payload(42, 1000000)},
      {"not an object", Json::array({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claude_window::remember(c.payload);
    // No folder is made before the loop, so any case that wrote would create the folder;
    // SCOPED_TRACE names the first offender, and every later case then fails too.
    EXPECT_FALSE(fs::exists(folder()));
  }
}

TEST_F(ClaudeWindow, OnlySlugLikeSessionIdsReachAPath) {
  // Each id breaks the slug form in one way: traversal, a slash, empty, a leading dot, upper case,
  // a leading dash, a space, a newline, a dot.
  for (const char* id : {"../../etc/passwd", "a/b", "", ".hidden", "Upper-Case", "-lead", "a b",
                         "x\n", "0b6e2a0e.json"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(claude_window::figure_file(id), std::nullopt);
    claude_window::remember(payload(id, 1000000));
    EXPECT_EQ(claude_window::remembered(id), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(folder()));
  // The length bound is exact: 128 characters still give a path and 129 do not.
  EXPECT_EQ(claude_window::figure_file(std::string(129, 'a')), std::nullopt);
  EXPECT_TRUE(claude_window::figure_file(std::string(128, 'a')));
  // Lower case, digits, underscores and an inner hyphen are all accepted together.
  EXPECT_TRUE(claude_window::figure_file("ses_2a9f_x-1"));
}

TEST_F(ClaudeWindow, TroubleWithTheFolderIsQuiet) {
  // The status folder as a link to elsewhere: refused, nothing written there.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(folder().parent_path());
  // The status folder is replaced by a link that points at an existing, empty folder outside it.
  fs::create_directory_symlink(elsewhere, folder());
  claude_window::remember(payload(kUuidA, 1000000));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(claude_window::remembered(kUuidA), std::nullopt);

  // `~/.velmor` a plain file.
  fs::remove_all(home_ / ".velmor");
  // With `~/.velmor` a plain file, the folder cannot be created; remember must return without
  // throwing, since a throw fails the test.
  std::ofstream(home_ / ".velmor") << "a file\n";
  claude_window::remember(payload(kUuidA, 1000000));
  EXPECT_EQ(claude_window::remembered(kUuidA), std::nullopt);
}

TEST_F(ClaudeWindow, UnusableFilesAreNoFigure) {
  fs::create_directories(folder());
  // Empty text, text that is not JSON, a JSON array, the size as text, a zero size and an object
  // without the key each read as no figure.
  for (const char* text : {"", "not json", "[1]", R"({"context_window_size":"1000000"})",
                           R"({"context_window_size":0})", R"({"model":"x"})"}) {
    SCOPED_TRACE(text);
    std::ofstream(file(kUuidA), std::ios::trunc) << text;
    EXPECT_EQ(claude_window::remembered(kUuidA), std::nullopt);
  }
  fs::remove(file(kUuidA));
  // A folder where the figure file belongs is also no figure.
  fs::create_directory(file(kUuidA));
  EXPECT_EQ(claude_window::remembered(kUuidA), std::nullopt);
}

}  // namespace
