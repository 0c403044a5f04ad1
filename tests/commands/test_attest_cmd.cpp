// `velmor attest` end to end in a temporary git repository with a temporary HOME: the
// attestation it writes for what is staged passes `velmor check`; what the writer must give is
// refused in the check's own words, and nothing is written then.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

using Env = std::map<std::string, std::optional<std::string>>;

const std::vector<std::string> kGood = {"attest", "--summary", "Add the login form", "--type",
                                        "feature"};

// The arguments without --json.
std::vector<std::string> without_json(std::vector<std::string> args) {
  args.erase(std::remove(args.begin(), args.end(), "--json"), args.end());
  return args;
}

class Attest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.write("README.md", "readme\n");
    box_.git({"add", "README.md"});
    box_.git({"commit", "-q", "-m", "first"});
  }
  RunResult run(const std::vector<std::string>& args, Env env = {}) const {
    env.emplace("NO_COLOR", "1");
    return call(box_, args, "", env);
  }
  static std::string all(const RunResult& r) { return r.out + r.err; }
  void stage(const std::string& rel, const std::string& text) const {
    box_.write(rel, text);
    box_.git({"add", rel});
  }
  bool written() const { return fs::exists(box_.repo() / ".commit-attestation.yaml"); }
  // The trees a check recorded it passed for.
  std::size_t trees() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(box_.repo() / ".velmor/.platform/commits", ec)) {
      n += entry.path().filename().string().starts_with("tree-") ? 1 : 0;
    }
    return n;
  }
  Json attestation() const {
    return velmor::base::load_yaml(box_.read(".commit-attestation.yaml")).value;
  }

  Sandbox box_;
};

TEST_F(Attest, WhatItWritesPassesTheCheck) {
  stage("src/login.html", "<form></form>\n");
  std::vector<std::string> args = kGood;
  args.insert(args.end(), {"--changed", "surface_area=A login form at /login", "--json"});
  const RunResult r = run(args);
  EXPECT_EQ(r.status, 0) << all(r);
  ASSERT_TRUE(written());
  // The envelope of what was written, alone on standard output.
  const Json printed = Json::parse(r.out);
  EXPECT_EQ(printed["v"], 1);
  EXPECT_EQ(printed["data"], attestation());
  // No change in flight and no agent: a person's attestation, ad hoc.
  const Json a = attestation();
  EXPECT_EQ(a["agent"], "human");
  EXPECT_EQ(a["agent_provider"], "human");
  EXPECT_EQ(a["agent_model"], "human");
  EXPECT_EQ(a["agent_id"], "test@example.com");
  EXPECT_EQ(a["agent_session_id"], "default");
  EXPECT_EQ(a["provenance"], Json::parse(R"({"type":"ad-hoc"})"));
  EXPECT_EQ(a["rules"], Json::parse(R"({"checked":false})"));
  EXPECT_EQ(a["changes"]["surface_area"],
            Json::parse(R"({"changed":true,"summary":"A login form at /login"})"));
  EXPECT_EQ(a["changes"]["data_flows"], Json::parse(R"({"changed":false})"));
  EXPECT_EQ(a["changes"].size(), 8U);
  // It ends with what the check says, and the check says it again.
  EXPECT_NE(all(r).find("✓ Wrote .commit-attestation.yaml: a person at the terminal "
                        "(test@example.com), no change in "
                        "flight (provenance ad-hoc)\n"),
            std::string::npos)
      << all(r);
  EXPECT_NE(all(r).find("✓ Attestation checked\n"), std::string::npos) << all(r);
  // Only the check git's hook runs records that a check passed for the tree: a commit made past
  // the hook after attest alone counts as unchecked.
  EXPECT_EQ(trees(), 0U);
  const RunResult check = run({"check"});
  EXPECT_EQ(check.status, 0) << all(check);
  EXPECT_EQ(trees(), 1U);

  // The same again changes nothing, and ends with the check's own lines on their streams.
  const std::string before = box_.read(".commit-attestation.yaml");
  const RunResult again = run(without_json(args));
  EXPECT_NE(all(again).find(".commit-attestation.yaml unchanged: "), std::string::npos);
  EXPECT_TRUE(again.out.ends_with(check.out)) << again.out;
  EXPECT_TRUE(again.err.ends_with(check.err)) << again.err;
  EXPECT_EQ(box_.read(".commit-attestation.yaml"), before);
  stage("src/login.css", "form {}\n");
  const RunResult other = run(kGood);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(all(other).find(
                ".commit-attestation.yaml holds an attestation of other staged changes; run velmor "
                "attest --force to replace it"),
            std::string::npos)
      << all(other);
  EXPECT_EQ(box_.read(".commit-attestation.yaml"), before);
  std::vector<std::string> forced = kGood;
  forced.push_back("--force");
  const RunResult replaced = run(forced);
  EXPECT_EQ(replaced.status, 0) << all(replaced);
  EXPECT_NE(all(replaced).find("✓ Replaced .commit-attestation.yaml"), std::string::npos);
  const std::size_t recorded = trees();
  EXPECT_EQ(run({"check"}).status, 0);
  EXPECT_EQ(trees(), recorded + 1);
  box_.git({"commit", "-q", "-m", "Add the login form"});
}

TEST_F(Attest, WhatTheWriterMustGiveIsRefusedInTheChecksWords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"no summary", {"attest", "--type", "feature"}, "Missing required field: summary"},
      {"a blank summary",
       {"attest", "--summary", "  ", "--type", "feature"},
       "summary must be a non-empty string"},
      {"no type", {"attest", "--summary", "x"}, "Recommended field missing or empty: task_type"},
      {"an unknown type",
       {"attest", "--summary", "x", "--type", "feat"},
       "task_type should be one of ['feature', 'bug-fix', 'refactor', 'docs', 'test', 'chore'], "
       "got: 'feat'"},
      {"the example's summary",
       {"attest", "--summary", "Add retry with backoff to the upload client", "--type", "feature"},
       "summary still holds the example's value"},
      {"an unknown primitive",
       {"attest", "--summary", "x", "--type", "docs", "--changed", "ui=new page"},
       "changes has no primitive 'ui': name one of architecture, data_model, data_flows, rules, "
       "capabilities, "
       "surface_area, external_services, tech_stack"},
      {"a primitive without its summary",
       {"attest", "--summary", "x", "--type", "docs", "--changed", "rules="},
       "changes.rules.summary must be a non-empty string"},
      {"no summary given at all",
       {"attest", "--summary", "x", "--type", "docs", "--changed", "rules"},
       "--changed takes PRIMITIVE=\"summary\", not 'rules'"},
      {"a primitive twice",
       {"attest", "--summary", "x", "--type", "docs", "--changed", "rules=a", "--changed",
        "rules=b"},
       "--changed names rules more than once"},
      {"a slug that is no slug",
       {"attest", "--summary", "x", "--type", "docs", "--slug", "../x"},
       "invalid slug: '../x'"},
  };
  stage("a.txt", "a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(all(r).find("✗ " + c.line), std::string::npos) << all(r);
    EXPECT_NE(all(r).find("✗ velmor attest wrote nothing.\n"), std::string::npos);
    EXPECT_FALSE(written());
  }
}

TEST_F(Attest, NothingStagedIsRefusedAlsoWithoutCommits) {
  const RunResult r = run(kGood);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(all(r).find(
                "nothing is staged: stage this commit's changes (git add), then run velmor attest"),
            std::string::npos)
      << all(r);
  EXPECT_FALSE(written());

  // A repository without commits, and a detached HEAD, attest what is staged all the same.
  Sandbox fresh;
  fresh.write("a.txt", "a\n");
  fresh.git({"add", "a.txt"});
  EXPECT_EQ(call(fresh, kGood).status, 0);
  EXPECT_EQ(call(fresh, {"check"}).status, 0);
  box_.git({"checkout", "-q", "--detach"});
  stage("b.txt", "b\n");
  EXPECT_EQ(run(kGood).status, 0);
  EXPECT_EQ(run({"check"}).status, 0);
}

// An agent's session: the agent, its vendor and the model its records name; the change bound to
// the session, its ledger's credit of the rules; the check's refusal of a change whose loop is
// not done, after writing.
TEST_F(Attest, TheCallersSessionAndItsChange) {
  const std::string session = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";
  const Env claude = {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", session}};
  const fs::path store = box_.home() / ".claude" / "projects" /
                         velmor::agents::claude_link::ClaudeLinkAdapter::project_key(
                             fs::canonical(box_.repo()).string());
  fs::create_directories(store);
  std::ofstream(store / (session + ".jsonl"))
      << R"({"type":"assistant","sessionId":")" << session
      << R"(","message":{"model":"claude-opus-4-7","usage":{"input_tokens":12}}})"
      << "\n";
  ASSERT_EQ(run({"loop", "start", "login-form"}, claude).status, 0);
  ASSERT_EQ(run({"ledger", "mark", "rules-evaluated"}, claude).status, 0);
  stage("src/login.html", "<form></form>\n");

  const RunResult r = run(kGood, claude);
  EXPECT_TRUE(written());
  const Json a = attestation();
  EXPECT_EQ(a["agent"], "claude-code");
  EXPECT_EQ(a["agent_id"], "claude-code");
  EXPECT_EQ(a["agent_provider"], "anthropic");
  EXPECT_EQ(a["agent_model"], "claude-opus-4-7");
  EXPECT_EQ(a["agent_session_id"], session);
  EXPECT_EQ(a["provenance"],
            Json::parse(R"({"type":"spec","velmor_change_specs":["login-form"]})"));
  EXPECT_EQ(a["rules"], Json::parse(R"({"checked":true})"));
  EXPECT_NE(all(r).find("✓ Wrote .commit-attestation.yaml: claude-code session " + session +
                        " (model claude-opus-4-7), change login-form\n"),
            std::string::npos)
      << all(r);
  // The loop is not done: the check's refusal in its own lines, its status too.
  const RunResult check = run({"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(all(r).find("✗ change login-form lacks required milestones"), std::string::npos)
      << all(r);
  EXPECT_TRUE(r.err.ends_with(check.err)) << r.err << "\n--- check:\n" << check.err;

  // Outside both sessions, with a second change in flight, the writer names the change.
  ASSERT_EQ(
      run({"loop", "start", "signup-form", "--agent", "gemini-cli", "--session", "g2"}).status, 0);
  ASSERT_EQ(run({"ledger", "mark", "spec-approved", "--slug", "signup-form"}).status, 0);
  std::vector<std::string> forced = kGood;
  forced.push_back("--force");
  const RunResult several = run(forced, {{"VELMOR_AGENT", "codex-cli"}});
  EXPECT_EQ(several.status, 1);
  EXPECT_NE(
      all(several).find("no active change \u2014 in flight: login-form (claude-code session "),
      std::string::npos)
      << all(several);
  forced.insert(forced.end(), {"--slug", "signup-form", "--rules-checked"});
  run(forced, {{"VELMOR_AGENT", "codex-cli"}});
  const Json b = attestation();
  EXPECT_EQ(b["agent"], "codex-cli");
  EXPECT_EQ(b["agent_provider"], "openai");
  EXPECT_EQ(b["agent_model"], "unknown");
  EXPECT_EQ(b["provenance"]["velmor_change_specs"], Json::array({"signup-form"}));
  EXPECT_EQ(b["rules"]["checked"], true);
}

}  // namespace
