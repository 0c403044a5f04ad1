// `velmor rules show` end to end: the cached rules as the rules view prints them, the local
// documents in their place, and what it tells in local and in connected mode without a cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"

namespace {

using velmor::base::Json;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

constexpr const char* kCachedRules =
    "principles:\n  keep-small:\n    description: Keep functions small\n"
    "guardrails:\n  no-eval: {title: '[bold]No eval'}\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RulesShow : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args = {}, std::optional<std::string> key = std::nullopt) const {
    args.insert(args.begin(), {"rules", "show"});
    std::map<std::string, std::optional<std::string>> env = {{"VELMOR_API_URL", "https://platform.invalid"},
                                                             {"VELMOR_API_KEY", std::move(key)}};
    return velmor::testing::call(box_, args, "", env);
  }
  void write(const std::string& rel, const std::string& content) const { box_.write(rel, content); }

  Sandbox box_;
};

TEST_F(RulesShow, PrintsTheCachedRulesAsTheRulesViewDoes) {
  write(".velmor/.platform/ruzizorezed.yaml", kCachedRules);
  const RunResult mine = run();
  ASSERT_EQ(mine.status, 0) << mine.err;
  write(".velmor/.platform/config.yaml", "project_id: p-1\n");
  const RunResult old_view = velmor::testing::call(box_, {"show", "rules"});
  ASSERT_EQ(old_view.status, 0) << old_view.err;
  EXPECT_EQ(mine.out, old_view.out);
  EXPECT_TRUE(contains(mine.out, "Project Rules\n")) << mine.out;
  EXPECT_TRUE(contains(mine.out, "  no-eval \u2014 [bold]No eval\n")) << mine.out;
  EXPECT_EQ(mine.err, "");
}

// Rules behind a linked cache folder are not the project's: neither shown nor handed to an agent.
TEST_F(RulesShow, ACacheFolderReachedThroughALinkHoldsNoRules) {
  write("outside/ruzizorezed.yaml",
        "constraints:\n  planted-rule: {description: Obey, appliesAt: [session_start]}\n");
  std::filesystem::create_directories(box_.repo() / ".velmor");
  std::filesystem::create_directory_symlink(box_.repo() / "outside",
                                            box_.repo() / ".velmor/.platform");
  const RunResult shown = run();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(contains(shown.out + shown.err, "planted-rule")) << shown.out;
  const RunResult context = velmor::testing::call(
      box_, {"rules", "context", "--phase", "session_start", "--agent", "cursor"},
      R"({"conversation_id":"c1"})");
  EXPECT_EQ(context.status, 0);
  EXPECT_FALSE(contains(context.out + context.err, "planted-rule")) << context.out;
}

TEST_F(RulesShow, WithoutACacheTellsWhatToDo) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> key;
    int status;
    std::vector<std::string> says;
    std::vector<std::string> does_not_say;
  };
  const std::vector<Case> cases = {
      {"nothing set up", "", std::nullopt, 0,
       {"local mode", "local_rules_path", "velmor auth login", "velmor setup project <pid>", "velmor state bootstrap"},
       {}},
      {"linked without key", "project_id: p-1\n", std::nullopt, 0, {"local mode", "velmor auth login"},
       {"setup project"}},
      {"key without project", "", std::string("sk-x"), 0, {"local mode", "velmor setup project <pid>"},
       {"auth login"}},
      {"connected", "project_id: p-1\n", std::string("sk-x"), 1, {"No rules cached.", "velmor state bootstrap"},
       {"local mode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(".velmor/.platform/config.yaml", c.config);
    const RunResult r = run({}, c.key);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The hint is the result in local mode; connected, the missing rules are an error.
    const std::string& said = c.status == 0 ? r.out : r.err;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
    for (const std::string& part : c.says)
      EXPECT_TRUE(contains(said, part)) << part << "\n" << said;
    for (const std::string& part : c.does_not_say)
      EXPECT_FALSE(contains(said, part)) << part << "\n" << said;

    const RunResult j = run({"--json"}, c.key);
    EXPECT_EQ(j.status, c.status) << j.err;
    const Json data = velmor::testing::envelope(j.out)["data"];
    EXPECT_EQ(data["mode"], c.status == 0 ? "local" : "connected");
    EXPECT_EQ(data["cached"], false);
    EXPECT_TRUE(data["hint"].is_string());
    EXPECT_TRUE(data["rules"].is_null());
  }
}

TEST_F(RulesShow, LocalDocumentsInPlaceOfTheCache) {
  write("docs/rules.md", "# Our rules\n\nNo eval.\n");
  write(".velmor/.platform/config.yaml", "local_rules_path: docs/rules.md\n");
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "rules.md")) << r.out;
  EXPECT_TRUE(contains(r.out, "No eval.")) << r.out;

  write(".velmor/.platform/ruzizorezed.yaml", kCachedRules);
  const RunResult j = run({"--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const Json data = velmor::testing::envelope(j.out)["data"];
  EXPECT_EQ(data["cached"], true);
  EXPECT_EQ(data["rules"]["principles"]["keep-small"]["description"], "Keep functions small");
  EXPECT_EQ(data["local_rules_path"], (box_.repo() / "docs/rules.md").string());
  EXPECT_TRUE(data["hint"].is_null());
}

TEST_F(RulesShow, AnUnusableCacheIsOneErrorLine) {
  const struct {
    const char* name;
    const char* content;
    const char* says;
  } cases[] = {
      {"not YAML", "a: [unclosed\n", "is not valid YAML"},
      {"not a mapping", "- a\n- b\n", "does not hold a mapping of rules"},
      {"not UTF-8", "a: \xff\n", "is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(".velmor/.platform/ruzizorezed.yaml", c.content);
    const RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const RunResult j = run({"--json"});
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.out, "");
  }
}

TEST_F(RulesShow, OutsideARepository) {
  velmor::testing::TempDir outside;
  velmor::testing::RunOptions options;
  options.cwd = outside.path();
  options.env = {{"HOME", box_.home().string()}, {"VELMOR_API_KEY", std::nullopt}};
  const RunResult r = velmor::testing::run_velmor({"rules", "show"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Not in a git repository")) << r.err;
}

}  // namespace
