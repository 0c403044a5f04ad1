// `velmor setup doctor` end to end in a temporary repository with a temporary HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/setup_fixture.hpp"
#include "support/agent_trust.hpp"
#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/framework_hook.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/live_run.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"

namespace {

using velmor::testing::lines_of;

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::FakePlatform;
using velmor::testing::platform_env;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;
using velmor::testing::setup::count;
using velmor::testing::setup::Setup;
using velmor::testing::setup::SetupPlatform;
using velmor::testing::setup::this_program;
using velmor::testing::setup::with_velmor_on_path;

// In a file or a pipe the doctor's table fits 80 columns, drawn in ASCII where the terminal
// cannot draw boxes (TERM=dumb here), with no absolute path; --json gives its rows in the
// envelope, and only --strict turns a failed row into a failed run.
TEST_F(Setup, DoctorFitsAFileAndTellsProgramsAndStrictRuns) {
  // Creating .claude makes Claude Code a detected agent, so `setup --yes` writes its hook rows
  // before the doctor is run.
  fs::create_directories(box_.repo() / ".claude");
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  const RunResult table = run({"setup", "doctor"});
  ASSERT_EQ(table.status, 0) << all(table);
  // Each line of the plain table must fit 80 columns and hold only bytes below 0x80, so no
  // box-drawing or other multibyte character may reach a file or pipe.
  for (const std::string& line : lines_of(table.out)) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    })) << line;
  }
  // Neither the repository's nor HOME's absolute path may appear, so the table reads the same in
  // any checkout.
  EXPECT_EQ(table.out.find(box_.repo().string()), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(box_.home().string()), std::string::npos) << table.out;

  struct Case {
    std::vector<std::string> options;
    int status;
    bool json;
  };
  // Only --strict turns the failing rules-cache row into exit status 1; --json alone changes the
  // format, not the status.
  const Case cases[] = {{{}, 0, false},
                        {{"--strict"}, 1, false},
                        {{"--json"}, 0, true},
                        {{"--json", "--strict"}, 1, true}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"setup", "doctor"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // args[2] is the first option where one is given, so the trace names "--strict" or "--json";
    // the plain case has just two arguments.
    SCOPED_TRACE(args.size() > 2 ? args[2] : "plain");
    const RunResult r = run(args);
    EXPECT_EQ(r.status, c.status) << all(r);  // the rules cache fails here
    if (!c.json) continue;
    // The JSON envelope comes as a single line: exactly one newline, the one that ends it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const std::optional<Json> envelope = velmor::base::parse_json(r.out);
    ASSERT_TRUE(envelope) << r.out;
    EXPECT_EQ((*envelope)["v"], 1);
    const Json& data = (*envelope)["data"];
    // data.failed is true in both JSON cases, with or without --strict, because a row fails either
    // way; --strict only decides the exit status.
    EXPECT_EQ(data["failed"], true);
    // Nine rows come back, the first being git config; the fourth fails and carries its fix as a
    // string.
    ASSERT_EQ(data["checks"].size(), 9u) << r.out;
    EXPECT_EQ(data["checks"][0]["check"], "git config");
    EXPECT_EQ(data["checks"][3]["status"], "fail");
    EXPECT_TRUE(data["checks"][3]["fix"].is_string());
  }
}

TEST_F(Setup, DoctorPassesAfterSetupButForTheRulesCacheAndFailsWithoutAHook) {
  fs::create_directories(box_.repo() / ".claude");
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  const RunResult doctor = run({"setup", "doctor"});
  ASSERT_EQ(doctor.status, 0) << all(doctor);
  // Each label maps to PASS, FAIL or WARN by the word its line holds; a line with neither PASS nor
  // FAIL counts as WARN, and a later line with the same label overwrites an earlier one.
  std::map<std::string, std::string> status;
  for (const std::string& line : lines_of(doctor.out)) {
    for (const char* label : {"git config", "git hooks", "project config", "rules cache",
                              "agent hooks", "velmor home"}) {
      if (line.find(label) != std::string::npos) {
        status[label] = line.find("PASS") != std::string::npos   ? "PASS"
                        : line.find("FAIL") != std::string::npos ? "FAIL"
                                                                 : "WARN";
      }
    }
  }
  // After a whole set-up every listed row passes except the rules cache, which has no rules to
  // read yet.
  const std::map<std::string, std::string> expected = {
      {"git config", "PASS"},  {"git hooks", "PASS"},   {"project config", "PASS"},
      {"rules cache", "FAIL"}, {"agent hooks", "PASS"}, {"velmor home", "PASS"}};
  EXPECT_EQ(status, expected) << doctor.out;

  // Removing the post-commit hook fails the git hooks row, yet the run still exits 0 because
  // --strict is not given.
  fs::remove(box_.repo() / ".git/hooks/post-commit");
  // COLUMNS=400 widens the table so the full detail text can be searched for on its line.
  const RunResult after = run({"setup", "doctor"}, "", {{"COLUMNS", "400"}});
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.out.find("post-commit hook missing"), std::string::npos) << after.out;
  bool hooks_fail = false;
  for (const std::string& line : lines_of(after.out)) {
    if (line.find("git hooks") != std::string::npos && line.find("FAIL") != std::string::npos)
      hooks_fail = true;
  }
  EXPECT_TRUE(hooks_fail) << after.out;

  // `setup hooks` mends it.
  ASSERT_EQ(run({"setup", "hooks"}).status, 0);
  // Once `setup hooks` has run, no git hooks line may still show FAIL, and the post-commit hook is
  // back on disk.
  for (const std::string& line : lines_of(run({"setup", "doctor"}).out)) {
    if (line.find("git hooks") != std::string::npos) {
      EXPECT_EQ(line.find("FAIL"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(exists(".git/hooks/post-commit"));
}

TEST_F(Setup, DoctorInLocalModeNamesTheWaysToRulesAndPassesLocalRules) {
  ASSERT_EQ(run({"setup", "--yes"}).status, 0);
  const RunResult doctor = run({"setup", "doctor"}, "", {{"COLUMNS", "400"}});
  // In local mode the rules cache row names both ways to rules: a local_rules_path, or a login and
  // linked project followed by a bootstrap.
  EXPECT_NE(
      doctor.out.find(
          "set local_rules_path in .velmor/.platform/config.yaml, or velmor auth login and velmor "
          "setup project <id>, then velmor state bootstrap"),
      std::string::npos)
      << doctor.out;

  // As the README shows it: the documents `rules show` prints are the rules the doctor sees.
  box_.write("docs/rules.md", "# Rules\n\n- Handlers validate request input before use.\n");
  // Appending keeps the configuration set-up already wrote; only local_rules_path is added.
  box_.write(".velmor/.platform/config.yaml",
             box_.read(".velmor/.platform/config.yaml") + "local_rules_path: docs/rules.md\n");
  // `rules show` must print the document's rule first, so the doctor is checked against the same
  // rules a user sees.
  ASSERT_NE(run({"rules", "show"}).out.find("Handlers validate request input"), std::string::npos);
  const RunResult after = run({"setup", "doctor"}, "", {{"COLUMNS", "400"}});
  bool passes = false;
  for (const std::string& line : lines_of(after.out)) {
    // passes follows the last line naming the rules cache, so a later such line without PASS would
    // reset it to false.
    if (line.find("rules cache") != std::string::npos)
      passes = line.find("PASS") != std::string::npos;
  }
  EXPECT_TRUE(passes) << after.out;
  EXPECT_NE(after.out.find("local rules: docs/rules.md"), std::string::npos) << after.out;
}

}  // namespace
