// The `findings` group end to end in a temporary repository, talking to the fake platform: called
// in process; the run outside a repository keeps the binary as smoke.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"

namespace {

using velmor::base::Json;
using velmor::testing::error_line;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::success_line;
using velmor::testing::warning_line;
namespace output = velmor::display::output;

constexpr const char* kFindingsKey = "sk-findings-key";
constexpr const char* kRoute = "/api/agent/projects/{project_id}/findings";

class Findings : public velmor::testing::PlatformCommand {
 protected:
  Findings() : PlatformCommand({"findings"}, kFindingsKey) { link(); }

  RunResult run(std::vector<std::string> args, const velmor::testing::Env& extra = {}) const {
    return run_with(std::move(args), env(true, extra));
  }

  // The raw request targets the fake saw, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.target);
    return out;
  }
};

const Json kTwo = Json::parse(R"({
  "findings": [
    {"id": "f-1", "severity": "warning", "category": "rules", "title": "Rule broken", "featureSlug": "auth"},
    {"id": "drift:42:element:auth-service", "severity": "error", "category": "architecture",
     "source": "drift-classifier", "synthetic": true, "title": "Element drifted"}
  ],
  "syntheticDriftCount": 1,
  "window": "30d"
})");

TEST_F(Findings, ListPrintsTheSortedTable) {
  fake_.on("GET", kRoute, Reply::json(200, kTwo));
  const RunResult r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n"
            "  Findings  (2 total)  (1 synthetic drift)\n"
            "\n"
            "  error    architecture   Element drifted\n"
            "            id: drift:42:element:auth-service\n"
            "  warning  rules          Rule broken  auth\n"
            "            id: f-1\n"
            "\n");
  EXPECT_EQ(fake_.requests().at(0).header("x-api-key"), kFindingsKey);
}

TEST_F(Findings, ListPassesEveryFilter) {
  fake_.on("GET", kRoute, [](const velmor::testing::Request&) { return Reply::json(200, Json{{"findings", nullptr}}); });
  const std::string base = "/api/agent/projects/42/findings?";
  const struct {
    std::vector<std::string> args;
    std::string query;
  } cases[] = {
      {{}, "since=30d&limit=50"},
      {{"--category", "ARCHITECTURE"}, "category=architecture&since=30d&limit=50"},
      {{"--category", "drift"}, "category=drift&since=30d&limit=50"},
      {{"--severity", "Error", "--feature-slug", "auth", "--source", "drift-classifier"},
       "severity=error&featureSlug=auth&source=drift-classifier&since=30d&limit=50"},
      {{"--since", "2w", "--limit", "0"}, "since=2w&limit=0"},
      {{"--limit", "500", "--feature-slug", "a b&c"}, "featureSlug=a%20b%26c&since=30d&limit=500"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "list");
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A null list of findings is no findings.
    EXPECT_EQ(r.out, success_line("No findings."));
    EXPECT_EQ(r.err, "");
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(base + c.query);
  EXPECT_EQ(targets(), expected);
}

TEST_F(Findings, UsageErrorsSendNothing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"list", "--category", "bogus"},
       "Invalid value for '--category': 'bogus' is not one of 'rules', 'security', 'architecture', "
       "'capabilities', 'impact', 'quality', 'operations', 'drift'."},
      {{"list", "--severity", "fatal"},
       "Invalid value for '--severity': 'fatal' is not one of 'error', 'warning', 'info'."},
      {{"list", "--limit", "x"}, "Invalid value for '--limit': 'x' is not a valid integer."},
      {{"show"}, "Missing argument 'FINDING_ID'."},
      {{"list", "--bogus"}, "No such option: --bogus."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Findings, JsonIsTheWholeAnswer) {
  fake_.on("GET", kRoute, Reply::json(200, Json::parse(R"({"z":"é","findings":[],"syntheticDriftCount":3})")));
  fake_.on("GET", kRoute, Reply::json(200, kTwo));
  const RunResult empty = run({"list", "--json"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(empty.out, "{\n  \"z\": \"\\u00e9\",\n  \"findings\": [],\n  \"syntheticDriftCount\": 3\n}\n");

  const RunResult one = run({"show", "f-1", "--json"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, velmor::base::dump_json(kTwo["findings"][0], velmor::base::JsonStyle::indented) + "\n");
}

TEST_F(Findings, DriftCountPrefersTheCamelCaseMember) {
  const Json row = Json::parse(R"({"severity":"info","title":"T"})");
  fake_.on("GET", kRoute, Reply::json(200, Json{{"findings", {row}}, {"syntheticDriftCount", 0}, {"synthetic_drift_count", 3}}));
  fake_.on("GET", kRoute, Reply::json(200, Json{{"findings", {row}}, {"synthetic_drift_count", 3}}));
  EXPECT_EQ(run({"list"}).out.substr(0, 33), "\n  Findings  (1 total)\n\n  info   ");
  EXPECT_EQ(run({"list"}).out.substr(0, 44), "\n  Findings  (1 total)  (3 synthetic drift)\n");
}

TEST_F(Findings, ShowFetchesAndMatchesById) {
  const Json answer = Json::parse(R"({"findings": [
    {"title": "no id"},
    {"id": null, "title": "null id"},
    {"id": 42, "title": "numeric"},
    {"id": "dup", "title": "first"},
    {"id": "dup", "title": "second"},
    {"id": "drift:42:element:auth-service", "title": "drift"}
  ]})");
  fake_.on("GET", kRoute, [&](const velmor::testing::Request&) { return Reply::json(200, answer); });
  const struct {
    std::string id;
    std::string title;
    std::string query;
  } cases[] = {
      {"42", "numeric", "limit=100"},
      {"dup", "first", "limit=100"},
      {"drift:42:element:auth-service", "drift", "category=drift&limit=100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const RunResult r = run({"show", c.id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n  " + c.title + "\n  info    source=(unknown)\n\n");
  }
  // Case matters for the drift prefix; the id is quoted as typed.
  const RunResult missing = run({"show", "DRIFT:42:element:auth-service"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, warning_line("No finding with id 'DRIFT:42:element:auth-service' in the last 30 days."));
  // A finding without an id has none to match, not even the text of a null.
  const RunResult no_id = run({"show", "None"});
  EXPECT_EQ(no_id.status, 1);
  EXPECT_EQ(no_id.err, warning_line("No finding with id 'None' in the last 30 days."));
  const RunResult missing_json = run({"show", "[x]", "--json"});
  EXPECT_EQ(missing_json.status, 1);
  EXPECT_EQ(missing_json.out, "");
  EXPECT_EQ(missing_json.err, warning_line("No finding with id '[x]' in the last 30 days."));

  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back("/api/agent/projects/42/findings?" + c.query);
  for (int i = 0; i < 3; ++i) expected.push_back("/api/agent/projects/42/findings?limit=100");
  EXPECT_EQ(targets(), expected);
}

TEST_F(Findings, ShowPrintsTheDetail) {
  fake_.on("GET", kRoute, Reply::json(200, kTwo));
  const RunResult r = run({"show", "drift:42:element:auth-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "  Element drifted\n"
            "  error  architecture  source=drift-classifier\n"
            "  synthetic drift finding (computed from PCL classification)\n"
            "\n");
}

TEST_F(Findings, MissingProjectOrKeySendsNothing) {
  const struct {
    std::string name;
    std::string config;  // empty: no configuration file
    std::map<std::string, std::optional<std::string>> env;
    std::string list_error;
    std::string show_error;
  } cases[] = {
      {"no configuration", "", {},
       "No project linked. Run 'velmor setup project <pid>' or pass VELMOR_PROJECT_ID.",
       "No project linked. Run 'velmor setup project <pid>'."},
      {"empty project id", "project_id: ''\n", {},
       "No project linked. Run 'velmor setup project <pid>' or pass VELMOR_PROJECT_ID.",
       "No project linked. Run 'velmor setup project <pid>'."},
      {"no key", "project_id: 42\n", {{"VELMOR_API_KEY", std::nullopt}},
       "No API key configured. Run 'velmor auth login' or set VELMOR_API_KEY.",
       "No API key configured. Run 'velmor auth login'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty()) {
      std::filesystem::remove(box_.repo() / ".velmor/.platform/config.yaml");
    } else {
      link(c.config);
    }
    const RunResult list = run({"list"}, c.env);
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, error_line(c.list_error));
    const RunResult show = run({"show", "x", "--json"}, c.env);
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.err, error_line(c.show_error));
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Findings, PlatformAndUrlFailures) {
  fake_.on("GET", kRoute, Reply::json(500, Json{{"message", "boom [now]"}}));
  fake_.on("GET", kRoute, Reply::json(200, kTwo));
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {"status error", {"list"}, {}, error_line("Failed to fetch findings: HTTP 500: boom [now]")},
      {"wrong key",
       {"show", "f-1"},
       {{"VELMOR_API_KEY", "sk-wrong"}},
       error_line("Failed to fetch findings: HTTP 401: Invalid API key")},
      {"plain http",
       {"list"},
       {{"VELMOR_API_URL", "http://127.0.0.1:1"}},
       "\u2717 API URL must use HTTPS: http://127.0.0.1:1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Trailing slashes of the URL do not reach the path.
  const RunResult r = run({"list", "--json"}, {{"VELMOR_API_URL", fake_.url() + "//"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/agent/projects/42/findings?since=30d&limit=50",
                                                 "/api/agent/projects/42/findings?limit=100",
                                                 "/api/agent/projects/42/findings?since=30d&limit=50"}));
}

TEST_F(Findings, OutsideARepository) {
  velmor::testing::RunOptions options;
  options.cwd = box_.home();
  options.env = {{"HOME", box_.home().string()},
                 {"VELMOR_API_URL", fake_.url()},
                 {"VELMOR_API_KEY", kFindingsKey}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"findings", "list"}, std::vector<std::string>{"findings", "show", "x"}}) {
    const RunResult r = velmor::testing::run_velmor(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\u2717 Not in a git repository\n");
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Findings, GroupHelp) {
  const RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  List and inspect check findings (incl. synthetic drift).\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  Examples:\n      velmor findings list                        # last 30d, all categories\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
