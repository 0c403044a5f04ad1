// The workspace list's union and folder normal form, without the binary.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/commands/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::commands::workspace::resolved;
using velmor::commands::workspace::union_of;

using Row = std::pair<std::string, std::optional<std::string>>;

// Flattens union_of's result into (path, project id) pairs so each case needs one EXPECT_EQ; the
// optional id tells an absent id apart from an empty one.
std::vector<Row> rows(const Json& config) {
  std::vector<Row> out;
  for (const auto& w : union_of(config)) out.emplace_back(w.path, w.project_id);
  return out;
}

// Registered workspaces come first in their listed order, then paths found only in projects, in
// stored key order; a repeated path keeps its first place, a registered path takes its id from
// projects, and paths match by exact text, so /A and /A/ are two rows.
TEST(WorkspaceUnion, OrderAndDuplicates) {
  const struct {
    const char* name;
    const char* config;
    std::vector<Row> expected;
  } cases[] = {
      {"nothing", R"({})", {}},
      {"empty values", R"({"workspaces":[],"projects":{},"api_key":"k"})", {}},
      {"null values", R"({"workspaces":null,"projects":null})", {}},
      {"registered first, then mapped only",
       R"({"workspaces":["/B","/A"],"projects":{"/C":"7","/A":"3"}})",
       {{"/B", std::nullopt}, {"/A", "3"}, {"/C", "7"}}},
      {"same text twice", R"({"workspaces":["/A","/B","/A"]})", {{"/A", std::nullopt}, {"/B", std::nullopt}}},
      {"exact text only", R"({"workspaces":["/A"],"projects":{"/A/":"1"}})", {{"/A", std::nullopt}, {"/A/", "1"}}},
      {"non-text entries left out", R"({"workspaces":[1,null,{"x":1},"/A",["/B"]]})", {{"/A", std::nullopt}}},
      {"empty project id stays empty", R"({"projects":{"/A":""}})", {{"/A", ""}}},
      {"numeric project id reads as its digits", R"({"projects":{"/A":42},"workspaces":["/A"]})", {{"/A", "42"}}},
      {"odd project id is none", R"({"projects":{"/A":{"id":1},"/B":null}})", {{"/A", std::nullopt}, {"/B", std::nullopt}}},
      {"malformed containers read as empty", R"({"workspaces":"/A","projects":["/B"]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(Json::parse(c.config)), c.expected);
  }
}

// Switches the process's working folder for its lifetime and restores the earlier one on
// destruction; copying is deleted so the restore runs exactly once.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& to) : before_(fs::current_path()) { fs::current_path(to); }
  ~WorkingFolder() { fs::current_path(before_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path before_;
};

// Relative inputs resolve against the working folder, dots and trailing slashes collapse, links
// are followed even when the rest of the path does not exist, and ~ expands only alone or before a
// slash.
TEST(WorkspaceResolved, NormalForm) {
  velmor::testing::TempDir dir;
  // Expected strings are built from root and resolved follows links, so root must already be
  // canonical for them to match.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real" / "app");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_directories(root / "home");
  const std::optional<std::string> home_before =
      std::getenv("HOME") != nullptr ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("HOME", (root / "home").c_str(), 1);
  WorkingFolder cwd(root);

  const std::string r = root.string();
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {".", r},
      {"real/app", r + "/real/app"},
      {"./real/./app/", r + "/real/app"},
      {"link/app", r + "/real/app"},
      {r + "/link/../real", r + "/real"},
      {"missing/deeper", r + "/missing/deeper"},
      {"link/missing", r + "/real/missing"},
      {"~", r + "/home"},
      {"~/code/x", r + "/home/code/x"},
      {"~other/x", r + "/~other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(resolved(c.input), c.expected);
  }
  if (home_before) {
    ::setenv("HOME", home_before->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
