// A person committing beside an agent, with the hooks set-up installs and a real git: whose
// commit it is (a person at a plain terminal, with or without a change of their own, or an
// agent's session), what is in flight, and the road into history (velmor attest then git commit,
// git commit alone, --no-verify).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/record/commit_record.hpp"

// Named: the folder's tests compile as one file beside the other roads' own names.
namespace person_roads {

namespace fs = std::filesystem;
namespace commit_record = velmor::services::commit_record;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using namespace velmor::testing::commit;

const Env kSession = {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}};
const Env kTerminal = {};

enum class Who { person, agent, person_bound };
enum class InFlight { none, agents, own };
enum class Road { attest, message_only, no_verify };

struct PersonCase {
  std::string name;
  Who who;
  InFlight in_flight;
  Road road;
  bool committed;           // the commit is in history
  std::string check;        // its archived verdict; "" when none is archived
  std::string names;        // the change its attestation names; "" ad-hoc
  std::string bypassed_in;  // the change that records the bypass; "" none
};

// A change begun from a plain terminal: the repository's default binding holds it.
void ready_own(const Sandbox& box, const std::string& slug) {
  ok(box, {"loop", "start", slug});
  ok(box, {"ledger", "mark", "tests-run", "--slug", slug, "--evidence", "cmd=make test",
           "--evidence", "exit=0"});
  ok(box, {"ledger", "mark", "review-clean", "--slug", slug});
  ok(box, {"ledger", "mark", "dod-checked", "--slug", slug});
}

// The archived attestation of HEAD, as read back.
Json archived_of(const Sandbox& box) {
  const velmor::base::YamlLoad load =
      velmor::base::load_yaml(box.read(".velmor/.platform/attestations/" + head(box) + ".yaml"));
  EXPECT_TRUE(load.ok()) << load.message;
  return load.value.is_object() ? load.value : Json::object();
}

std::string ledger_of(const Sandbox& box, const std::string& slug) {
  if (!fs::exists(velmor::paths::ledger_jsonl(box.repo(), slug))) return "";
  return box.read(".velmor/.platform/ledger/" + slug + ".jsonl");
}

std::vector<PersonCase> person_cases() {
  using enum Who;
  using enum InFlight;
  using enum Road;
  return {
      {"person_none_attest", person, none, attest, true, "checked", "", ""},
      {"person_none_message", person, none, message_only, true, "checked", "", ""},
      {"person_none_no_verify", person, none, no_verify, true, "", "", ""},
      {"person_agents_attest", person, agents, attest, true, "checked", "", ""},
      {"person_agents_message", person, agents, message_only, true, "checked", "", ""},
      {"person_agents_no_verify", person, agents, no_verify, true, "", "", ""},
      {"bound_own_attest", person_bound, own, attest, true, "checked", "mine", ""},
      {"bound_own_message", person_bound, own, message_only, false, "", "", ""},
      {"bound_own_no_verify", person_bound, own, no_verify, true, "", "", "mine"},
      {"bound_agents_attest", person_bound, agents, attest, true, "checked", "mine", ""},
      {"agent_none_attest", agent, none, attest, true, "checked", "", ""},
      {"agent_none_message", agent, none, message_only, false, "", "", ""},
      {"agent_none_no_verify", agent, none, no_verify, true, "", "", ""},
      {"agent_own_attest", agent, agents, attest, true, "checked", "feat-a", ""},
      {"agent_own_message", agent, agents, message_only, false, "", "", ""},
      {"agent_own_no_verify", agent, agents, no_verify, true, "", "", "feat-a"},
  };
}

class PersonRoad : public ::testing::TestWithParam<PersonCase> {};

TEST_P(PersonRoad, AttributesAndJudges) {
  const PersonCase& c = GetParam();
  Sandbox box;
  set_up(box);
  if (c.in_flight == InFlight::agents) ready(box, "feat-a", "s1");
  if (c.who == Who::person_bound) ready_own(box, "mine");
  const Env& env = c.who == Who::agent ? kSession : kTerminal;
  const std::string before = head(box);

  box.write("README.txt", "a typo fixed\n");
  box.git({"add", "README.txt"});
  std::vector<std::string> commit = {"commit", "-q", "-m", "docs: fix a typo"};
  if (c.road == Road::attest) {
    const RunResult attest =
        call(box, {"attest", "--summary", "Fix a typo", "--type", "docs"}, "", env);
    ASSERT_EQ(attest.status, 0) << attest.out << attest.err;
    // A person's attestation names no agent's change, and says it stays in flight.
    if (c.who != Who::agent && c.in_flight == InFlight::agents && c.names.empty()) {
      EXPECT_NE(attest.err.find("feat-a (claude-code session s1) stays in flight"),
                std::string::npos)
          << attest.err;
    }
  }
  if (c.road == Road::no_verify) commit.push_back("--no-verify");
  const RunResult made = git_hooked(box, commit, env);

  EXPECT_EQ(made.status == 0, c.committed) << made.out << made.err;
  EXPECT_EQ(head(box) != before, c.committed);
  if (!c.committed) {
    EXPECT_NE(made.err.find("no .commit-attestation.yaml"), std::string::npos) << made.err;
    // A person's own change in flight is why the commit is not attested from its message.
    EXPECT_EQ(made.err.find("your change mine is in flight") != std::string::npos,
              c.who == Who::person_bound)
        << made.err;
    return;
  }
  const fs::path archived = velmor::paths::attestations_dir(box.repo()) / (head(box) + ".yaml");
  ASSERT_EQ(fs::exists(archived), !c.check.empty());
  if (!c.check.empty()) {
    const Json text = archived_of(box);
    EXPECT_EQ(text["velmor_commit"].value("check", ""), c.check) << text.dump();
    EXPECT_EQ(text.value("task_type", ""), "docs");
    const Json specs = text["provenance"].value("velmor_change_specs", Json::array());
    if (c.names.empty()) {
      EXPECT_EQ(text["provenance"].value("type", ""), "ad-hoc") << text.dump();
    } else {
      EXPECT_EQ(specs, Json::array({c.names})) << text.dump();
      EXPECT_TRUE(sealed_folder(box, c.names, 1));
    }
  }
  // The agent's change is sealed only by a commit that names it, and records only its own
  // session's bypass.
  if (c.in_flight == InFlight::agents && c.names != "feat-a") {
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
  }
  for (const std::string slug : {"feat-a", "mine"}) {
    EXPECT_EQ(ledger_of(box, slug).find("bypassed-control") != std::string::npos,
              slug == c.bypassed_in)
        << slug;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, PersonRoad, ::testing::ValuesIn(person_cases()),
                         [](const ::testing::TestParamInfo<PersonCase>& c) {
                           return c.param.name;
                         });

enum class Maker { person, agent, person_bound, person_after_agents_commit };
enum class Judge { terminal, agents_session };
struct HooksOffCase {
  std::string name;
  Maker maker;
  Judge judge;
  std::vector<std::string> git;  // after `git -c core.hooksPath=`
  std::string bypassed_in;       // "" none
};
const std::vector<std::string> kCommit = {"commit", "-q", "-m", "fix: a typo"};
const std::vector<std::string> kRevert = {"revert", "--no-edit", "HEAD"};

// A case's prose as a test name.
std::string name_of(const std::string& prose) {
  std::string name;
  for (const char ch : prose) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
      name += ch;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

std::vector<HooksOffCase> hooks_off_cases() {
  using enum Maker;
  using enum Judge;
  const std::vector<std::string>& commit = kCommit;
  const std::vector<std::string>& revert = kRevert;
  return {
      {"person, judged in the agent's session", person, agents_session, commit, ""},
      {"person, judged at the terminal", person, terminal, commit, ""},
      {"person's revert, judged in the agent's session", person, agents_session, revert, ""},
      {"person with a change of their own", person_bound, agents_session, commit, ""},
      {"person with a change of their own, at the terminal", person_bound, terminal, commit, ""},
      {"agent, judged in its session", agent, agents_session, commit, "feat-a"},
      {"agent, judged at the terminal", agent, terminal, commit, "feat-a"},
      {"agent's revert, judged at the terminal", agent, terminal, revert, "feat-a"},
      {"person's revert after the agent's commit", person_after_agents_commit, agents_session,
       revert, ""},
  };
}

class HooksOffCommit : public ::testing::TestWithParam<HooksOffCase> {};

// A commit no hook saw (git's hooks switched off) is judged by whatever velmor command runs next,
// from an agent's session or a plain terminal: its bypass goes to the change of whoever made it,
// as the agent's hook row kept its shell call, never to the change of whoever judges it.
TEST_P(HooksOffCommit, IsChargedToWhoMadeIt) {
  const HooksOffCase& c = GetParam();
  Sandbox box;
  set_up(box);
  box.write("r.txt", "to revert\n");
  box.git({"add", "r.txt"});
  box.git({"commit", "-q", "--no-verify", "-m", "to revert"});
  ready(box, "feat-a", "s1");
  if (c.maker == Maker::person_bound) ready_own(box, "mine");
  if (c.git == kCommit) {
    box.write("README.txt", "a typo fixed\n");
    box.git({"add", "README.txt"});
  }
  std::vector<std::string> line = {"-c", "core.hooksPath="};
  line.insert(line.end(), c.git.begin(), c.git.end());
  if (c.maker == Maker::agent || c.maker == Maker::person_after_agents_commit) {
    // The agent's enforcement row, before its shell call.
    const std::string shell =
        c.maker == Maker::agent ? "git -c core.hooksPath= " + c.git.front() + " ..." : "git commit";
    const Json payload = {{"session_id", "s1"}, {"tool_input", {{"command", shell}}}};
    ASSERT_EQ(call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                   payload.dump(), kSession)
                  .status,
              0);
  }
  const RunResult made = git_hooked(box, line, c.maker == Maker::agent ? kSession : kTerminal);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ok(box, {"sync"}, c.judge == Judge::agents_session ? kSession : kTerminal);

  EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
  for (const std::string slug : {"feat-a", "mine"}) {
    const std::string ledger = ledger_of(box, slug);
    EXPECT_EQ(ledger.find("\"commit\":\"" + head(box) + "\"") != std::string::npos,
              slug == c.bypassed_in)
        << slug << ": " << ledger;
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, HooksOffCommit, ::testing::ValuesIn(hooks_off_cases()),
                         [](const ::testing::TestParamInfo<HooksOffCase>& c) {
                           return name_of(c.param.name);
                         });

enum class By { person, agent, person_after_refused_call, person_after_turn, second_agent };
enum class Step { new_commit, revert, cherry_pick };
struct WhoCase {
  std::string name;
  By by;
  Step step;
  bool hooks;
  std::string check;        // the record's verdict
  std::string bypassed_in;  // "" none
  std::string session;      // the session the record names; "" none
  bool seals = false;       // the agent's change feat-a ends at the commit
};

std::vector<WhoCase> who_cases() {
  using enum By;
  using enum Step;
  return {
      {"person, commit", person, new_commit, true, "checked", "", ""},
      {"person, commit, hooks off", person, new_commit, false, "unchecked", "", ""},
      {"agent, commit", agent, new_commit, true, "checked", "", "s1", true},
      {"agent, commit, hooks off", agent, new_commit, false, "unchecked", "feat-a", "s1"},
      {"person after the agent's refused call", person_after_refused_call, new_commit, true,
       "checked", "", ""},
      {"person after the agent's refused call, hooks off", person_after_refused_call, new_commit,
       false, "unchecked", "", ""},
      {"person after the agent's turn ended, hooks off", person_after_turn, new_commit, false,
       "unchecked", "", ""},
      {"second agent, commit", second_agent, new_commit, true, "checked", "", "t9"},
      {"second agent, commit, hooks off", second_agent, new_commit, false, "unchecked", "", "t9"},
      {"person, revert", person, revert, true, "checked late", "", ""},
      {"person, revert, hooks off", person, revert, false, "unchecked", "", ""},
      {"person, cherry-pick", person, cherry_pick, true, "checked late", "", ""},
      {"person, cherry-pick, hooks off", person, cherry_pick, false, "unchecked", "", ""},
      {"agent, revert", agent, revert, true, "unchecked", "feat-a", "s1"},
      {"agent, cherry-pick, hooks off", agent, cherry_pick, false, "unchecked", "feat-a", "s1"},
  };
}

class WhoMadeIt : public ::testing::TestWithParam<WhoCase> {};

// Whose commit it is, on evidence that it made that very commit alone: git's hooks in the
// committer's own process, the attestation it was judged by, or the agent's own shell call that
// made it. A call whose commit git's hooks refused made none; a session with no change of its
// own takes no other session's; a person's revert or cherry-pick, for which git runs neither
// pre-commit nor commit-msg, is judged from its message as a person's commit is, unless the
// person switched the hooks off.
TEST_P(WhoMadeIt, ByTheEvidenceOfThatCommit) {
  const Env second = {{"VELMOR_AGENT", "codex-cli"}, {"VELMOR_SESSION_ID", "t9"}};
  const WhoCase& c = GetParam();
  using enum By;
  using enum Step;
  Sandbox box;
  set_up(box);
  const auto plain = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null"});
    box.git(args);
  };
  box.write("r.txt", "to revert\n");
  plain({"add", "r.txt"});
  plain({"commit", "-q", "-m", "feat: r"});
  plain({"checkout", "-q", "-b", "side"});
  box.write("s.txt", "side\n");
  plain({"add", "s.txt"});
  plain({"commit", "-q", "-m", "feat: side"});
  plain({"checkout", "-q", "main"});
  ready(box, "feat-a", "s1");

  const Env& env = c.by == agent ? kSession : c.by == second_agent ? second : kTerminal;
  std::vector<std::string> git;
  if (c.step == new_commit) {
    box.write("README.txt", "a typo fixed\n");
    box.git({"add", "README.txt"});
    git = {"commit", "-q", "-m", "docs: fix a typo"};
  } else {
    git = c.step == revert ? std::vector<std::string>{"revert", "--no-edit", "HEAD"}
                           : std::vector<std::string>{"cherry-pick", "side"};
  }
  if (!c.hooks) git.insert(git.begin(), {"-c", "core.hooksPath="});
  // The agent's enforcement row before its shell call, which keeps the call.
  const auto kept = [&](const std::string& agent_name, const std::string& session,
                        const Env& its_env) {
    const Json payload = {{"session_id", session},
                          {"tool_input", {{"command", "git " + velmor::base::join(git, " ")}}}};
    ASSERT_EQ(call(box, {"rules", "context", "--event", "PreToolUse", "--agent", agent_name},
                   payload.dump(), its_env)
                  .status,
              0);
  };
  if (c.by == agent) kept("claude-code", "s1", kSession);
  if (c.by == second_agent) kept("codex-cli", "t9", second);
  if (c.by == person_after_refused_call) {
    // The agent's own `git commit -m x`, kept and refused by the check: git made no commit.
    const std::vector<std::string> refused = {"commit", "-q", "-m", "x"};
    const Json payload = {{"session_id", "s1"}, {"tool_input", {{"command", "git commit -m x"}}}};
    ASSERT_EQ(call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                   payload.dump(), kSession)
                  .status,
              0);
    const std::string before = head(box);
    EXPECT_EQ(git_hooked(box, refused, kSession).status, 1);
    ASSERT_EQ(head(box), before);
  }
  if (c.by == person_after_turn) {
    // The agent's `git commit --no-verify` that made nothing (nothing was staged then), then
    // its turn's end: its Stop row.
    const Json payload = {{"session_id", "s1"},
                          {"tool_input", {{"command", "git commit --no-verify -m x"}}}};
    ASSERT_EQ(call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                   payload.dump(), kSession)
                  .status,
              0);
    ASSERT_EQ(
        call(box, {"loop", "gate", "--agent", "claude-code"},
             R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":false})", kSession)
            .status,
        0);
    // A commit of a later second than the turn's end.
    const std::time_t ended = std::time(nullptr);
    while (std::time(nullptr) <= ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (c.hooks && c.step == new_commit && (c.by == agent || c.by == second_agent)) {
    const RunResult attest =
        call(box, {"attest", "--summary", "Fix a typo", "--type", "docs"}, "", env);
    ASSERT_EQ(attest.status, 0) << attest.out << attest.err;
    // A session with no change of its own names none: the other session's change stays.
    if (c.by == second_agent) {
      EXPECT_NE(attest.err.find("feat-a (claude-code session s1) stays in flight"),
                std::string::npos)
          << attest.err;
    }
  }
  const RunResult made = git_hooked(box, git, env);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ok(box, {"sync"});

  const std::string commit_made = head(box);
  const commit_record::CommitRecords records =
      commit_record::records_of(commit_made, commit_record::read_note(box.repo(), commit_made));
  ASSERT_EQ(records.own.size(), 1u);
  const commit_record::Record& record = records.own[0];
  EXPECT_EQ(commit_record::verdict_text(record.verdict), c.check);
  EXPECT_EQ(record.bypassed_in, c.bypassed_in.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.bypassed_in});
  const Json ids = record.agent ? record.agent->value("session_ids", Json::array()) : Json::array();
  for (const std::string session : {"s1", "t9"}) {
    EXPECT_EQ(std::find(ids.begin(), ids.end(), Json(session)) != ids.end(), session == c.session)
        << session << ": " << record.to_line();
  }
  EXPECT_EQ(sealed_folder(box, "feat-a", 1), c.seals);
  EXPECT_EQ(
      ledger_of(box, "feat-a").find("\"commit\":\"" + commit_made + "\"") != std::string::npos,
      c.bypassed_in == "feat-a");
  EXPECT_EQ(call(box, {"verify", "HEAD^!"}).status, c.check.starts_with("checked") ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, WhoMadeIt, ::testing::ValuesIn(who_cases()),
                         [](const ::testing::TestParamInfo<WhoCase>& c) {
                           return name_of(c.param.name);
                         });

// The message a person commits with, as git keeps it, gives the attestation: its first line the
// summary, its prefix or a Velmor-Type trailer the task type; the editor's message is read once
// the editor closed. A commit-msg hook of the user's own runs first.
TEST(PersonMessage, TheMessageAsGitKeepsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after `git commit`
    Env env;
    std::string summary;
    std::string task_type;
  };
  const std::string long_body(100 * 1024, 'x');
  const std::vector<Case> cases = {
      {"conventional", {"-m", "feat(ui): add the form"}, {}, "feat(ui): add the form", "feature"},
      {"trailer wins", {"-m", "fix: a typo", "-m", "Velmor-Type: docs"}, {}, "fix: a typo", "docs"},
      {"fixup", {"-m", "fixup! perf: faster start"}, {}, "fixup! perf: faster start", "refactor"},
      {"no prefix", {"-m", "Tidy the build"}, {}, "Tidy the build", "chore"},
      {"comment kept with -m", {"-m", "#12 fix the form"}, {}, "#12 fix the form", "chore"},
      {"editor",
       {},
       {{"GIT_EDITOR", "printf 'test: cover the form\\n# a comment\\n' >"}},
       "test: cover the form",
       "test"},
      {"editor with a comment first",
       {},
       {{"GIT_EDITOR", "printf '# note\\n\\ndocs: say how\\n' >"}},
       "docs: say how",
       "docs"},
      {"verbatim", {"--cleanup=verbatim", "-m", "docs: keep  "}, {}, "docs: keep", "docs"},
      {"large", {"-m", "docs: a long one", "-m", long_body}, {}, "docs: a long one", "docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    set_up(box);
    box.write("f.txt", c.name + "\n");
    box.git({"add", "f.txt"});
    std::vector<std::string> args = {"commit", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult made = git_hooked(box, args, c.env);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const Json archived = archived_of(box);
    EXPECT_EQ(archived.value("summary", ""), c.summary);
    EXPECT_EQ(archived.value("task_type", ""), c.task_type);
    EXPECT_EQ(archived["velmor_commit"].value("check", ""), "checked");
  }
}

// A message in another encoding is read in it; the user's own commit-msg hook stays and runs
// first; a message git refuses as empty is left to git; a task type the trailer gets wrong
// refuses the commit with the check's line.
TEST(PersonCommit, EncodingsHooksAndRefusals) {
  Sandbox box;
  const fs::path hook = box.repo() / ".git/hooks/commit-msg";
  const std::string own = "#!/bin/sh\necho ran >> .git/own-hook-ran\n";
  box.write(".git/hooks/commit-msg", own);
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  set_up(box);
  EXPECT_EQ(box.read(".git/hooks/commit-msg").rfind(own, 0), 0u);

  box.git({"config", "i18n.commitEncoding", "ISO-8859-1"});
  box.write("latin1.msg", "docs: caf\xe9 menu\n");
  box.write("f.txt", "1\n");
  box.git({"add", "f.txt"});
  RunResult made = git_hooked(box, {"commit", "-q", "-F", "latin1.msg"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(archived_of(box).value("summary", ""), "docs: caf\xc3\xa9 menu");
  EXPECT_EQ(box.read(".git/own-hook-ran"), "ran\n");
  box.git({"config", "--unset", "i18n.commitEncoding"});

  box.write("f.txt", "2\n");
  box.git({"add", "f.txt"});
  const std::string before = head(box);
  made = git_hooked(box, {"commit", "-q"}, {{"GIT_EDITOR", "printf '# only a comment\\n' >"}});
  EXPECT_NE(made.status, 0);
  EXPECT_EQ(made.err.find("velmor"), std::string::npos) << made.err;
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  made = git_hooked(box, {"commit", "-q", "-m", "fix: x", "-m", "Velmor-Type: typo"});
  EXPECT_EQ(made.status, 1) << made.err;
  EXPECT_NE(made.err.find("task_type should be one of"), std::string::npos) << made.err;
  EXPECT_EQ(head(box), before);
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  made = git_hooked(box, {"commit", "-q", "-m", "fix: x"});
  EXPECT_EQ(made.status, 0) << made.err;
}

// From a plain terminal, loop status says whose change the single one in flight is.
TEST(PersonCommit, LoopStatusSaysWhoseChangeItIs) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string line =
      "the change of claude-code session s1: a commit from this terminal ends it only when "
      "velmor attest --slug feat-a names it";
  EXPECT_NE(ok(box, {"loop", "status"}).out.find(line), std::string::npos);
  EXPECT_EQ(ok(box, {"loop", "status"}, kSession).out.find(line), std::string::npos);
}

// `velmor attest` attests what git will commit in each form git commits: its check at the commit
// accepts it, and the commit is recorded as checked.
TEST(PersonCommit, AttestFormsMatchWhatGitCommits) {
  struct Case {
    std::string name;
    std::vector<std::string> attest;  // after `velmor attest --summary S --type chore`
    std::vector<std::string> commit;  // after `git commit -q -m M`
  };
  const std::vector<Case> cases = {
      {"all", {"--all"}, {"-a"}},
      {"paths", {"--", "a.txt"}, {"--", "a.txt"}},
      {"reword", {"--amend"}, {"--amend"}},
      {"empty", {"--allow-empty"}, {"--allow-empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    set_up(box);
    box.write("a.txt", "a\n");
    box.write("b.txt", "b\n");
    box.git({"add", "a.txt", "b.txt"});
    box.git({"commit", "-q", "--no-verify", "-m", "base"});
    if (c.name == "all" || c.name == "paths") {
      box.write("a.txt", "a changed\n");
      box.write("b.txt", "b changed\n");
      box.write("new.txt", "staged, not in the paths\n");
      box.git({"add", "new.txt"});
    }
    std::vector<std::string> attest = {"attest", "--summary", "Tidy", "--type", "chore"};
    attest.insert(attest.end(), c.attest.begin(), c.attest.end());
    const RunResult written = call(box, attest, "", kSession);
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    std::vector<std::string> commit = {"commit", "-q", "-m", "chore: tidy"};
    commit.insert(commit.end(), c.commit.begin(), c.commit.end());
    const RunResult made = git_hooked(box, commit, kSession);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(archived_of(box)["velmor_commit"].value("check", ""), "checked");
  }
}

// Without --all, --amend or --allow-empty an attestation of nothing is refused, and says the way.
TEST(PersonCommit, AttestRefusesNothingToCommit) {
  Sandbox box;
  set_up(box);
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.git({"commit", "-q", "--no-verify", "-m", "base"});
  box.write("a.txt", "changed, not staged\n");
  const RunResult refused =
      call(box, {"attest", "--summary", "Tidy", "--type", "chore"}, "", kSession);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("velmor attest --all"), std::string::npos) << refused.err;
  const RunResult both =
      call(box, {"attest", "--summary", "Tidy", "--type", "chore", "--all", "--", "a.txt"}, "",
           kSession);
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("--all and paths do not go together"), std::string::npos) << both.err;
}

// What a person's commit asks of git through velmor's hooks (GIT_TRACE logs every git run): the
// settings its message is kept by, the staged diff, where the hooks are, the commit made and the
// write of its note. The index answers whether the attestation is staged and which tree it
// holds, and a commit just made is on no remote to ask about.
TEST(PersonCommit, AsksGitOnlyWhatItMust) {
  Sandbox box;
  set_up(box);
  velmor::testing::TempDir remote;
  box.git({"init", "-q", "--bare", remote.path().string()});
  box.git({"remote", "add", "origin", remote.path().string()});
  // The first commit after set-up also judges the one set-up made with the hooks off; were that
  // one on the remote already, a push of its record would start in the background, and race
  // the commits counted here.
  box.write("first.txt", "first\n");
  box.git({"add", "first.txt"});
  ASSERT_EQ(git_hooked(box, {"commit", "-q", "-m", "chore: first"}).status, 0);
  box.git({"push", "-q", "--no-verify", "origin", "HEAD"});
  // Its records go in one batch, beside the side ref the notes of one commit are made on: the
  // next commit puts that ref back on the notes' tip first. What is counted is a commit after
  // a commit.
  box.write("second.txt", "second\n");
  box.git({"add", "second.txt"});
  ASSERT_EQ(git_hooked(box, {"commit", "-q", "-m", "chore: second"}).status, 0);

  box.write("README.txt", "a typo fixed\n");
  box.git({"add", "README.txt"});
  const fs::path trace = box.home() / "trace.log";
  const RunResult made =
      git_hooked(box, {"commit", "-q", "-m", "docs: fix a typo"}, {{"GIT_TRACE", trace.string()}});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(archived_of(box)["velmor_commit"].value("check", ""), "checked");
  std::map<std::string, int> runs;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("trace: built-in: git ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 21));
    std::string subcommand;
    words >> subcommand;
    ++runs[subcommand];
  }
  const std::map<std::string, int> expected = {{"commit", 1},    {"maintenance", 1}, {"config", 1},
                                               {"diff", 1},      {"cat-file", 1},    {"notes", 1},
                                               {"update-ref", 1}};
  EXPECT_EQ(runs, expected);
}

// A commit that adds a folder of the attestation's name is refused on the commit road, saying what
// the folder is and the command that moves it; moved so, the same commit goes in.
TEST(AttestationsPlace, AFolderThereIsRefusedUntilMoved) {
  Sandbox box;
  set_up(box);
  const std::string before = head(box);
  box.write("README.txt", "a typo fixed\n");
  box.write(".commit-attestation.yaml/run.sh", "#!/bin/sh\necho hidden\n");
  box.git({"add", "-f", "README.txt", ".commit-attestation.yaml"});
  const RunResult refused = git_hooked(box, {"commit", "-q", "-m", "docs: fix a typo"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(head(box), before);
  EXPECT_NE(
      refused.err.find(
          "\u2717 .commit-attestation.yaml is a folder in the tree, not the attestation "
          "file: move it in this commit with `git mv .commit-attestation.yaml <new name>` (or "
          "delete it with `git rm -r .commit-attestation.yaml`), then write the attestation "
          "with velmor attest\n"),
      std::string::npos)
      << refused.err;
  box.git({"mv", ".commit-attestation.yaml", "tools"});
  const RunResult made = git_hooked(box, {"commit", "-q", "-m", "docs: fix a typo"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(head(box), before);
}

// A commit that adds the clone's own configuration is refused on the commit road, naming the
// command that takes it out; taken out so (it stays on disk), the same commit goes in.
TEST(CloneStateInGit, ACommitAddingItIsRefusedUntilTakenOut) {
  Sandbox box;
  set_up(box);
  const std::string before = head(box);
  box.write(".velmor/.platform/config.yaml", "share: false\n");
  box.write("README.txt", "a typo fixed\n");
  box.git({"add", "README.txt"});
  box.git({"add", "-f", ".velmor/.platform/config.yaml"});
  const RunResult refused = git_hooked(box, {"commit", "-q", "-m", "docs: fix a typo"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(head(box), before);
  EXPECT_NE(refused.err.find("\u2717 .velmor/.platform/config.yaml keeps this clone's own state "
                             "and stays out of git: take it out with `git rm -r --cached "
                             ".velmor/.platform/config.yaml`\n"),
            std::string::npos)
      << refused.err;
  box.git({"rm", "-q", "-r", "--cached", ".velmor/.platform/config.yaml"});
  const RunResult made = git_hooked(box, {"commit", "-q", "-m", "docs: fix a typo"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(head(box), before);
  EXPECT_EQ(made.err.find("git tracks"), std::string::npos) << made.err;
  EXPECT_EQ(box.read(".velmor/.platform/config.yaml"), "share: false\n");
}

}  // namespace person_roads
