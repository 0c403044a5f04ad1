// `state diff` end to end in a temporary repository with committed states: in process, and the
// real binary once.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::error_line;
using velmor::testing::info_line;

constexpr const char* kOld =
    "metadata:\n  commit: aaa\narchitecture:\n  api:\n    type: service\n  db:\n    type: store\n";
constexpr const char* kNew =
    "metadata:\n  commit: bbb\narchitecture:\n  api:\n    type: gateway\ntech_stack:\n  go: {}\n";

class StateDiff : public ::testing::Test {
 protected:
  void commit(const std::string& rel, const std::string& content, const std::string& message = "state") {
    box_.write(rel, content);
    box_.git({"add", "-A"});
    box_.git({"commit", "-q", "-m", message});
  }

  RunResult run(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"state", "diff"});
    return velmor::testing::call(box_, args);
  }

  Sandbox box_;
};

TEST_F(StateDiff, DefaultComparesTheLastTwoCommitsAsSortedYaml) {
  commit(".velmorstate", kOld);
  commit(".velmorstate", kNew);
  const RunResult r = box_.run({"state", "diff"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "added:\n"
            "  tech_stack:\n"
            "    go: {}\n"
            "changed:\n"
            "  architecture.api.type:\n"
            "    new: gateway\n"
            "    old: service\n"
            "removed:\n"
            "  architecture.db:\n"
            "    type: store\n"
            "\n");
}

TEST_F(StateDiff, JsonKeepsTheDiffOrderIndentedByTwo) {
  commit(".velmorstate", kOld);
  commit(".velmorstate", kNew);
  const RunResult r = run({"--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"added\": {\n"
            "    \"tech_stack\": {\n"
            "      \"go\": {}\n"
            "    }\n"
            "  },\n"
            "  \"removed\": {\n"
            "    \"architecture.db\": {\n"
            "      \"type\": \"store\"\n"
            "    }\n"
            "  },\n"
            "  \"changed\": {\n"
            "    \"architecture.api.type\": {\n"
            "      \"old\": \"service\",\n"
            "      \"new\": \"gateway\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Choices are exact.
  const RunResult upper = run({"--format", "JSON"});
  EXPECT_EQ(upper.status, 2);
  EXPECT_EQ(upper.out, "");
}

TEST_F(StateDiff, RevisionsByNameFallbackFileAndNoDifferences) {
  commit(".velmor/cache/state.yaml", kOld, "old cache path");
  box_.git({"tag", "first"});
  box_.git({"rm", "-q", ".velmor/cache/state.yaml"});
  // An empty .velmorstate falls back to the cache path, which this revision lacks.
  commit(".velmorstate", "", "empty state");
  box_.git({"tag", "empty"});
  commit(".velmorstate", kNew);

  RunResult r = run({"--from", "first", "--to", "HEAD", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"architecture.api.type\""), std::string::npos) << r.out;

  r = run({"--from", "HEAD", "--to", "HEAD"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, info_line("No differences found."));
  // For programs standard output holds data alone: the note is a diagnostic then.
  r = run({"--from", "HEAD", "--to", "HEAD", "--format", "json"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, info_line("No differences found."));

  r = run({"--from", "empty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, error_line("No .velmorstate found at ref 'empty'"));
}

TEST_F(StateDiff, UnusableRevisions) {
  commit(".velmorstate", kOld);
  // A single commit: HEAD~1 does not exist.
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("No .velmorstate found at ref 'HEAD~1'"));

  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a list", "- a\n- b\n", "Invalid state at ref 'HEAD': expected YAML mapping, got list"},
      {"a text", "just words\n", "Invalid state at ref 'HEAD': expected YAML mapping, got str"},
      {"comments only", "# nothing yet\n", "Invalid state at ref 'HEAD': expected YAML mapping, got NoneType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commit(".velmorstate", c.content, c.name);
    r = run({"--from", "HEAD~" + std::to_string(&c - cases.data() + 1)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_line(c.message));
  }

  commit(".velmorstate", "a: [unclosed\n", "not yaml");
  r = run({"--from", "HEAD~4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(error_line("Invalid state at ref 'HEAD': not valid YAML (").substr(0, 40), 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  // Both unusable: only the old side is reported.
  r = run({"--from", "no-such-ref", "--to", "neither"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("No .velmorstate found at ref 'no-such-ref'"));
  r = run({"--to", "no-such-ref"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("No .velmorstate found at ref 'no-such-ref'"));
}

TEST_F(StateDiff, HugeStateIsRefused) {
  commit(".velmorstate", kOld);
  commit(".velmorstate", "x: " + std::string(65 * 1024 * 1024, 'a') + "\n");
  const RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, error_line("State at ref 'HEAD' is too large to compare (over 64 MiB)."));
}

// A ref that starts with "-" reaches git as a revision, never as one of its options.
TEST_F(StateDiff, DashLeadingRefIsARevision) {
  commit(".velmorstate", kOld);
  commit(".velmorstate", kNew);
  const fs::path planted = box_.home() / "planted";
  const std::string ref = "--output=" + planted.string();
  const RunResult r = run({"--from=" + ref});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, error_line("No .velmorstate found at ref '" + ref + "'"));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(planted.string() + ":.velmorstate"));
}

}  // namespace
