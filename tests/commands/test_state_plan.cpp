// Which plan `state impact --plan` takes: the repository's and the project's plan folders
// pooled, the global one only as a fallback, the first found on equal times.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/state_verbs_internal.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::commands::state_verbs::resolve_latest_plan;
using velmor::testing::TempDir;

// Points HOME at a folder inside the temporary directory for each test and restores the old value
// afterwards, so resolve_latest_plan searches the test's home for the global folder rather than
// the real one.
class LatestPlan : public ::testing::Test {
 protected:
  LatestPlan() {
    // saved_ stays empty when HOME was unset, so the destructor then unsets it instead of setting
    // an empty value.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home().c_str(), 1);
    fs::create_directories(repo());
  }
  ~LatestPlan() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path repo() const { return dir_.path() / "work" / "app"; }
  fs::path repo_plans() const { return repo() / ".claude" / "plans"; }
  // The project's folder under the home: the repository path with "/" as "-".
  fs::path project_plans() const {
    // Drops the leading "/", turns each remaining "/" into "-" and prepends "-", so a repository
    // at /t/work/app gives the folder name -t-work-app.
    std::string encoded = repo().string().substr(1);
    for (char& c : encoded) {
      if (c == '/') c = '-';
    }
    return home() / ".claude" / "projects" / ("-" + encoded) / "plans";
  }
  fs::path global_plans() const { return home() / ".claude" / "plans"; }

  // A plan written `age` minutes ago.
  fs::path plan(const fs::path& folder, const std::string& name, int age) const {
    fs::create_directories(folder);
    // dir_.write takes a path relative to the temporary folder, hence lexically_relative.
    const fs::path file = dir_.write((folder / name).lexically_relative(dir_.path()).string(), "# plan\n");
    // Ages count back from kNow, fixed once per fixture, so two plans of equal age get identical
    // times, as the tie case needs.
    fs::last_write_time(file, kNow - std::chrono::minutes(age));
    return file;
  }

  const fs::file_time_type kNow = fs::file_time_type::clock::now();
  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(LatestPlan, NewestOfTheProjectFoldersThenTheGlobalOne) {
  struct Plan {
    int folder;  // 0 repository, 1 project, 2 global
    const char* name;
    int age;     // minutes
  };
  const struct {
    const char* name;
    std::vector<Plan> plans;
    const char* chosen;
  } cases[] = {
      {"a newer project plan beats an older repository one", {{0, "old.md", 24 * 60}, {1, "new.md", 5}}, "new.md"},
      {"a newer repository plan beats an older project one", {{0, "new.md", 5}, {1, "old.md", 60}}, "new.md"},
      {"the global folder alone: its newest", {{2, "a.md", 30}, {2, "b.md", 3}, {2, "c.md", 90}}, "b.md"},
      {"the global folder is ignored, however new, once another holds a plan",
       {{0, "mine.md", 600}, {2, "global.md", 0}},
       "mine.md"},
      {"equal times: the repository's comes first", {{1, "project.md", 10}, {0, "repo.md", 10}}, "repo.md"},
      {"only markdown directly in a folder counts",
       {{0, "plan.md", 50}, {0, "notes.txt", 0}, {0, "sub/deeper.md", 0}},
       "plan.md"},
  };
  // Each case starts from empty folders; removing home/.claude clears both the project and the
  // global folder at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_plans());
    fs::remove_all(home() / ".claude");
    const fs::path folders[] = {repo_plans(), project_plans(), global_plans()};
    fs::path expected;
    for (const Plan& p : c.plans) {
      const fs::path file = plan(folders[p.folder], p.name, p.age);
      // expected becomes the file whose name matches the case's chosen name.
      if (std::string(p.name) == c.chosen) expected = file;
    }
    EXPECT_EQ(resolve_latest_plan(repo()), expected.string());
  }
}

TEST_F(LatestPlan, NoPlanIsAUsageErrorNamingThePlacesLooked) {
  // A markdown file in a drafts folder must not count, so both searches below still find nothing.
  plan(repo() / ".claude" / "drafts", "elsewhere.md", 0);
  const struct {
    std::optional<fs::path> root;
    std::string first_place;
  } cases[] = {{repo(), repo_plans().string()}, {std::nullopt, "(no repo)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_place);
    try {
      resolve_latest_plan(c.root);
      ADD_FAILURE() << "no usage error";
    } catch (const velmor::cli::UsageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "No plan files found. Checked:\n  " + c.first_place + "\n  " + global_plans().string());
    }
  }
}

}  // namespace
