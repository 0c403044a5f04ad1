// `session list`, `session show` and `session status` end to end in a temporary git repository
// with a temporary HOME holding a Claude Code store: in process, one binary run as smoke.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/session_e2e.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace ledger = velmor::services::ledger_engine;
namespace loop = velmor::services::loop_engine;
using velmor::base::Json;
using velmor::testing::Env;
using velmor::testing::json_line;
using velmor::testing::keys_of;
using velmor::testing::lines_of;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;

// Names both the transcript file under the fake HOME and the id put in VELMOR_SESSION_ID.
constexpr const char* kSession = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";

// Runs the session verbs in process with the given working folder and HOME; called directly when
// the folder is not the repository.
RunResult call_session(const std::vector<std::string>& args, const fs::path& cwd,
                       const fs::path& home, const Env& env = {}) {
  return velmor::testing::call_velmor(velmor::testing::session_args(args),
                                      velmor::testing::session_options(cwd, home, env));
}

class SessionRepo : public ::testing::Test {
 protected:
  // Paths and project keys built from root_ must match what the command computes for the same
  // folder, so the repository path is made canonical first.
  void SetUp() override { root_ = fs::canonical(box_.repo()); }

  RunResult run(const std::vector<std::string>& args, const Env& env = {}) const {
    return call_session(args, root_, box_.home(), env);
  }
  // The caller runs inside Claude Code, in session kSession.
  RunResult run_in_agent(const std::vector<std::string>& args) const {
    // Without these variables no agent is detected, as ShowTakesTheAgentFromTheEnvironment shows.
    return run(args, {{"CLAUDECODE", "1"}, {"VELMOR_SESSION_ID", kSession}});
  }

  // Writes the transcript where the Claude Code adapter looks under the fake HOME; each call
  // replaces the whole file, since the stream opens without append.
  void claude_log(const std::vector<std::string>& lines) const {
    const fs::path dir = box_.home() / ".claude" / "projects" /
                         velmor::agents::claude_link::ClaudeLinkAdapter::project_key(root_.string());
    fs::create_directories(dir);
    std::ofstream out(dir / (std::string(kSession) + ".jsonl"), std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
  }
  // Writes the text byte for byte, so line ends such as "\r\n" reach the archive scan unchanged.
  void attestation(const std::string& name, const std::string& text) const {
    const fs::path dir = velmor::paths::attestations_dir(root_);
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
  }

  Sandbox box_;
  fs::path root_;
};

// One assistant message with 45,210 input tokens, a Write to a path containing "[bold]" (checked
// to print literally) and two Bash commands.
const std::string kWorkLog =
    R"({"type":"assistant","message":{"model":"claude-sonnet-4","usage":{"input_tokens":45210,"output_tokens":9},)"
    R"("content":[{"type":"tool_use","id":"w1","name":"Write","input":{"file_path":"src/[bold]new.cpp"}},)"
    R"({"type":"tool_use","id":"b1","name":"Bash","input":{"command":"make test"}},)"
    R"({"type":"tool_use","id":"b2","name":"Bash","input":{"command":"ls"}}]}})";

// ---- list ---------------------------------------------------------------------------------

TEST_F(SessionRepo, ListWithChangesInFlight) {
  // An empty repository lists nothing, and the JSON form is still the v1 envelope.
  EXPECT_EQ(run({"list"}).out, "No in-flight sessions.\n");
  EXPECT_EQ(run({"list", "--json"}).out, "{\"v\":1,\"data\":{\"sessions\":[]}}\n");

  // A change folder with no ledger still lists; the dot folder is expected to be skipped, since
  // only four rows come back.
  fs::create_directories(velmor::paths::changes_dir(root_) / "b-folder-only");
  fs::create_directories(velmor::paths::changes_dir(root_) / ".hidden");
  // Of the two records the later one decides the row's agent and session.
  ledger::append(root_, "a-ledger", "note", Json::object(), {.agent = "codex-cli", .session_id = "s-old"});
  const Json last = ledger::append(root_, "a-ledger", "note", Json::object(), {.agent = "claude-code", .session_id = "s1"});
  ledger::append(root_, "c-broken", "note", Json{{"n", 1}}, {.agent = "gemini-cli", .session_id = "s2"});
  const Json broken_last = ledger::append(root_, "c-broken", "note", Json{{"n", 2}}, {.agent = "gemini-cli", .session_id = "s3"});
  // Sealed by a seal, whose trace is its commit's archived attestation.
  const std::string sealed_at(40, 'c');
  fs::create_directories(velmor::paths::attestations_dir(root_));
  std::ofstream(velmor::paths::attestations_dir(root_) / (sealed_at + ".yaml")) << "summary: x\n";
  ledger::append(root_, "d-sealed", "milestone",
                 Json{{"kind", "sealed"}, {"evidence", {{"commit", sealed_at}}}},
                 {.agent = "claude-code"});
  // A record velmor writes itself (a commit no check passed, found by sync) names no agent.
  ledger::append(root_, "e-synced", "note", Json::object(),
                 {.agent = "codex-cli", .session_id = "s4"});
  // This record carries no agent (asserted below), so the row's "codex-cli" must come from the
  // earlier record.
  const Json synced = ledger::append(root_, "e-synced", "milestone",
                                     Json{{"kind", "bypassed-control"}}, {.provenance = "harness"});
  {
    // Tamper with the first record of c-broken.
    const fs::path file = velmor::paths::ledger_jsonl(root_, "c-broken");
    // Editing the first record's payload makes the chain fail verification, while the head remains
    // the last record's hash.
    std::ifstream in(file);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    in.close();
    first.replace(first.find("\"n\":1"), 5, "\"n\":9");
    std::ofstream(file, std::ios::trunc) << first << '\n' << second << '\n';
  }

  const RunResult json = run({"list", "--json"});
  EXPECT_EQ(json.status, 0);
  const Json data = json_line(json);
  ASSERT_TRUE(data.is_object()) << json.out;
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"v", "data"}));
  const Json& rows = data["data"]["sessions"];
  // Four rows, sorted by slug: a, b, c and e.
  ASSERT_EQ(rows.size(), 4u) << json.out;
  EXPECT_EQ(rows[0].dump(), Json({{"slug", "a-ledger"},
                                  {"agent", "claude-code"},
                                  {"session_id", "s1"},
                                  {"head", last["hash"]},
                                  {"chain_verified", true},
                                  {"updated_at", last["ts"]},
                                  {"owner", nullptr}})
                                .dump());
  // A folder-only change has nulls throughout yet counts as verified.
  EXPECT_EQ(
      rows[1].dump(),
      R"({"slug":"b-folder-only","agent":null,"session_id":null,"head":null,"chain_verified":true,"updated_at":null,"owner":null})");
  EXPECT_EQ(rows[2]["slug"], "c-broken");
  EXPECT_EQ(rows[2]["chain_verified"], false);
  EXPECT_EQ(rows[2]["session_id"], "s3");
  EXPECT_EQ(rows[2]["head"], broken_last["hash"]);
  ASSERT_TRUE(synced["agent"].is_null()) << synced.dump();
  EXPECT_EQ(rows[3].dump(), Json({{"slug", "e-synced"},
                                  {"agent", "codex-cli"},
                                  {"session_id", "s4"},
                                  {"head", synced["hash"]},
                                  {"chain_verified", true},
                                  {"updated_at", synced["ts"]},
                                  {"owner", nullptr}})
                                .dump());

  const RunResult text = run({"list"});
  // ✓ marks a verified chain and ✗ a broken one, "?" stands for no agent, and "(not bound)"
  // appears because no loop binds these changes.
  EXPECT_EQ(text.out, "  \u2713 a-ledger  claude-code (not bound)  " +
                          last["ts"].get<std::string>() +
                          "\n"
                          "  \u2713 b-folder-only  ? (not bound)  \n"
                          "  \u2717 c-broken  gemini-cli (not bound)  " +
                          broken_last["ts"].get<std::string>() +
                          "\n"
                          "  \u2713 e-synced  codex-cli (not bound)  " +
                          synced["ts"].get<std::string>() + "\n");
}

// Whose change each is, from one reading for the text and the JSON: the agent's session bound
// to it, the person's (the default binding), or nobody's; outside names stay on one line.
TEST_F(SessionRepo, ListSaysWhoseChangeEachIs) {
  struct Case {
    std::string slug;
    std::optional<std::string> agent;       // loop start --agent; none: from a plain terminal
    std::optional<std::string> session_id;  // loop start --session
    Json owner;
    std::string said;
  };
  // The third id carries a newline: JSON keeps it raw, while the text quotes it with the newline
  // escaped, so it stays on one line.
  const std::vector<Case> cases = {
      {"a-agent", "claude-code", "s1", "session", "claude-code session s1"},
      {"b-person", std::nullopt, std::nullopt, "person", "person (default binding)"},
      {"c-newline", "claude-code", "s2\nFAKE: ok", "session",
       "claude-code session 's2\\nFAKE: ok'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"loop", "start", c.slug};
    // Without --agent the loop is started as from a plain terminal, which binds the person.
    if (c.agent) args.insert(args.end(), {"--agent", *c.agent, "--session", *c.session_id});
    // Calls velmor directly because "loop start" is not a session verb.
    const RunResult started = velmor::testing::call_velmor(
        args, velmor::testing::session_options(root_, box_.home(), {}));
    ASSERT_EQ(started.status, 0) << started.out << started.err;
  }
  // Nobody holds a change whose only trace is a record.
  ledger::append(root_, "d-nobody", "note", Json::object(),
                 {.agent = "codex-cli", .session_id = "s9"});

  const Json rows = json_line(run({"list", "--json"}))["data"]["sessions"];
  const std::vector<std::string> text = lines_of(run({"list"}).out);
  ASSERT_EQ(rows.size(), cases.size() + 1) << rows.dump();
  ASSERT_EQ(text.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].slug);
    EXPECT_EQ(rows[i]["slug"], cases[i].slug);
    EXPECT_EQ(rows[i]["owner"], cases[i].owner);
    // Each text line holds the slug and the owner phrase, separated by two blanks.
    EXPECT_NE(text[i].find(" " + cases[i].slug + "  " + cases[i].said + "  "), std::string::npos)
        << text[i];
  }
  EXPECT_EQ(rows[2]["session_id"], "s2\nFAKE: ok");
  EXPECT_TRUE(rows[3]["owner"].is_null());
  EXPECT_NE(text[3].find(" d-nobody  codex-cli (not bound)  "), std::string::npos) << text[3];
}

// Both forms fail with exit 1, an empty stdout and the same single error line.
TEST_F(SessionRepo, ListOutsideARepository) {
  TempDir outside;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--json"}}) {
    const RunResult result = call_session(args, outside.path(), box_.home());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\u2717 Not in a git repository\n");
  }
}

// ---- show ---------------------------------------------------------------------------------

TEST_F(SessionRepo, ShowGathersEverySection) {
  claude_log({kWorkLog});
  // Bound to kSession, so the process section is this session's loop.
  loop::start(root_, "add-login", {.session_id = kSession, .agent = "claude-code"});
  ledger::mark_milestone(root_, "add-login", "spec-approved", {.agent = "claude-code", .session_id = kSession});
  ledger::mark_milestone(root_, "add-login", "tests-run",
                         {.evidence = Json{{"cmd", "make test"}, {"exit", 0}}, .agent = "claude-code", .session_id = kSession});
  const std::string sha_a(40, 'a');
  const std::string sha_b(40, 'b');
  // The id here is nested under "meta", with trailing blanks and a "\r\n" ending, and still
  // counts; c (longer id), d (.loop), e (bad YAML) and f (quoted) do not.
  attestation(sha_a + ".yaml", "slug: add-login\nsummary: 'first: commit'\ntimestamp: '2026-01-01T10:00:00Z'\nmeta:\n"
                               "  agent_session_id: " + std::string(kSession) + "  \r\n");
  attestation(sha_b + ".yaml", "agent_session_id: " + std::string(kSession) + "\nsummary: second\n"
                               "timestamp: 2026-01-02T10:00:00Z\n");
  attestation("c.yaml", "agent_session_id: " + std::string(kSession) + "x\nsummary: other\n");
  attestation("d.loop.yaml", "agent_session_id: " + std::string(kSession) + "\n");
  attestation("e.yaml", "agent_session_id: " + std::string(kSession) + "\nsummary: [unclosed\n");
  attestation("f.yaml", "agent_session_id: \"" + std::string(kSession) + "\"\n");
  attestation("g.yaml", "agent_session_id: " + std::string(kSession) + "\n");
  // Staging one file gives impact a staged_files entry.
  box_.write("src/a.txt", "x\n");
  box_.git({"add", "src/a.txt"});

  const RunResult result = run_in_agent({"show", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  const Json envelope = json_line(result);
  ASSERT_TRUE(envelope.is_object()) << result.out;
  EXPECT_EQ(envelope["v"], 1);
  const Json& data = envelope["data"];
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"available", "agent", "session_id", "session_source", "facts",
                                      "process", "shipped", "impact", "cost", "reason"}));
  EXPECT_EQ(data["available"], true);
  EXPECT_EQ(data["agent"], "claude-code");
  EXPECT_EQ(data["session_id"], kSession);
  EXPECT_EQ(data["session_source"], "harness");
  EXPECT_EQ(data["reason"], nullptr);
  EXPECT_EQ(data["facts"]["session_id"], kSession);
  // The context window's used count is the message's input tokens, 45,210.
  EXPECT_EQ(data["facts"]["context_window"]["used"], 45210);

  EXPECT_EQ(keys_of(data["process"]),
            (std::vector<std::string>{"slug", "loop", "milestone_kinds", "milestones", "records", "head", "last_record_ts",
                                      "last_session_id", "waves_total", "waves_verified", "next_wave", "review",
                                      "last_test", "test_runs"}));
  EXPECT_EQ(data["process"]["slug"], "add-login");
  EXPECT_EQ(data["process"]["loop"], "spec");
  EXPECT_EQ(data["process"]["milestone_kinds"].dump(), R"(["spec-approved","tests-run"])");

  // Latest first: b (Jan 2), then a (Jan 1), then g, which has no timestamp.
  EXPECT_EQ(data["shipped"].dump(),
            Json::array({Json{{"sha", sha_b}, {"slug", nullptr}, {"summary", "second"}, {"timestamp", "2026-01-02T10:00:00Z"}},
                         Json{{"sha", sha_a}, {"slug", "add-login"}, {"summary", "first: commit"},
                              {"timestamp", "2026-01-01T10:00:00Z"}},
                         Json{{"sha", "g"}, {"slug", nullptr}, {"summary", ""}, {"timestamp", ""}}})
                .dump());
  EXPECT_EQ(data["impact"]["staged_files"].dump(), R"(["src/a.txt"])");
  EXPECT_EQ(keys_of(data["impact"]), (std::vector<std::string>{"affected_elements", "applicable_rules", "unmapped_files",
                                                               "has_map", "staged_files", "staged_diff_hash"}));

  // The pane's key lines, plain under TERM=dumb and under NO_COLOR with FORCE_COLOR.
  for (const Env& env : {Env{}, Env{{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}}}) {
    Env full = env;
    full["CLAUDECODE"] = "1";
    full["VELMOR_SESSION_ID"] = kSession;
    const RunResult pane = run({"show"}, full);
    EXPECT_EQ(pane.status, 0);
    EXPECT_EQ(pane.out.find('\x1b'), std::string::npos);
    const std::vector<std::string> lines = lines_of(pane.out);
    ASSERT_GE(lines.size(), 4u) << pane.out;
    EXPECT_EQ(lines[0], "\u2726 session show");
    EXPECT_EQ(lines[1], "claude-code \u25c6 " + std::string(kSession) + " (harness)");
    // 45,210 / 200,000 is 22.6%, shown rounded as 23%.
    EXPECT_EQ(lines[3], "Context  45,210 / 200,000 used (23%)");
    const std::string& out = pane.out;
    // Shas are cut to seven characters, a short name like "g" prints as is, and evidence prints as
    // key=value pairs joined by a middle dot.
    for (const std::string& expected :
         {std::string("\nTools\n"), std::string("Files written (via file tools \u2014 shell edits are not counted)\n"),
          std::string("  added  src/[bold]new.cpp\n"), std::string("\nShipped 3 commits\n  bbbbbbb  second\n"),
          std::string("  aaaaaaa add-login  first: commit\n  g  \n"), std::string("\nStaged impact 1 file\n"),
          std::string("\nProcess\n"), std::string("  loop: add-login (spec)\n"),
          std::string("tests-run      cmd=make test \u00b7 exit=0\n")}) {
      EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n---\n" << out;
    }
    // The sections must appear in this order.
    EXPECT_LT(out.find("\nContext"), out.find("\nTools"));
    EXPECT_LT(out.find("\nTools"), out.find("\nFiles written"));
    EXPECT_LT(out.find("\nFiles written"), out.find("\nShipped"));
    EXPECT_LT(out.find("\nShipped"), out.find("\nStaged impact"));
    EXPECT_LT(out.find("\nStaged impact"), out.find("\nProcess"));
  }
  // The group without a subcommand is the pane.
  EXPECT_EQ(run_in_agent({}).out, run_in_agent({"show"}).out);
}

TEST_F(SessionRepo, ShowWithoutBindingTamperedLedgerOrNothingStaged) {
  claude_log({kWorkLog});
  // A loop bound to another session, and the repository's default pointer: not this session's.
  loop::start(root_, "theirs", {.session_id = "someone-else", .agent = "claude-code"});
  loop::start(root_, "default-one");
  // Neither the loop bound to another session nor the default one is this session's, so process
  // and impact are null and nothing is shipped.
  Json data = json_line(run_in_agent({"show", "--json"}))["data"];
  EXPECT_EQ(data["available"], true);
  EXPECT_EQ(data["process"], nullptr);
  EXPECT_EQ(data["impact"], nullptr);
  EXPECT_EQ(data["shipped"], Json::array());

  // A bound loop whose ledger was tampered with still shows.
  loop::start(root_, "mine", {.session_id = kSession, .agent = "claude-code"});
  ledger::mark_milestone(root_, "mine", "spec-approved", {.agent = "claude-code", .session_id = kSession});
  // Appends garbage lines; both the JSON and the pane must still succeed and show the loop.
  std::ofstream(velmor::paths::ledger_jsonl(root_, "mine"), std::ios::app) << "{\"seq\":7,\"broken\n[1,2]\n";
  const RunResult tampered = run_in_agent({"show", "--json"});
  EXPECT_EQ(tampered.status, 0);
  EXPECT_EQ(json_line(tampered)["data"]["process"]["slug"], "mine");
  EXPECT_EQ(run_in_agent({"show"}).status, 0);
}

TEST_F(SessionRepo, ShowReasons) {
  // No agent: the harness id is resolved but not reported.
  const RunResult none = run({"show", "--json"}, {{"VELMOR_SESSION_ID", kSession}});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(
      none.out,
      R"({"v":1,"data":{"available":false,"agent":null,"session_id":null,"session_source":"harness","facts":null,)"
      R"("process":null,"shipped":[],"impact":null,"cost":null,"reason":"no-agent"}})"
      "\n");
  EXPECT_EQ(run({"show"}).out,
            "No coding agent detected \u2014 run this from inside an agent session, or name the "
            "agent (VELMOR_AGENT=claude-code velmor session show shows its newest session of this "
            "workspace).\n");

  struct Case {
    std::vector<std::string> log;  // empty: no store at all
    std::string reason;
    std::string hint;
  };
  // With no store at all the reason is "store-missing"; with unparseable transcript lines it is
  // "parse-error".
  const std::vector<Case> cases = {
      {{}, "store-missing", "no session store for this workspace"},
      {{"{broken", "\xff"}, "parse-error", "the session transcript could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case starts without a store, so one case's files cannot serve another.
    fs::remove_all(box_.home() / ".claude");
    if (!c.log.empty()) claude_log(c.log);
    const RunResult json = run_in_agent({"show", "--json"});
    EXPECT_EQ(json.status, 0);
    const Json data = json_line(json)["data"];
    EXPECT_EQ(data["available"], false);
    EXPECT_EQ(data["agent"], "claude-code");
    EXPECT_EQ(data["session_id"], kSession);
    EXPECT_EQ(data["reason"], c.reason);
    EXPECT_EQ(run_in_agent({"show"}).out, "Session pane is not available for claude-code: " + c.hint + "\n");
  }
  // A store without this session.
  fs::remove_all(box_.home() / ".claude");
  // The project folder exists but holds no transcript for kSession.
  fs::create_directories(box_.home() / ".claude" / "projects" /
                         velmor::agents::claude_link::ClaudeLinkAdapter::project_key(root_.string()));
  EXPECT_EQ(json_line(run_in_agent({"show", "--json"}))["data"]["reason"], "session-missing");
}

// Claude Code writes each content block of a message as an entry of its own, every one with
// the message's whole usage: every view counts the message once.
TEST_F(SessionRepo, EveryViewCountsASplitMessageOnce) {
  // Both entries share request "req_1", message "msg_1" and the full usage, as a split message
  // does.
  const auto entry = [](const std::string& block) {
    return R"({"type":"assistant","requestId":"req_1","message":{"id":"msg_1","model":"claude-sonnet-4",)"
           R"("usage":{"input_tokens":11,"cache_creation_input_tokens":1000,"cache_read_input_tokens":0,"output_tokens":21},)"
           R"("content":[)" +
           block + "]}}";
  };
  claude_log(
      {entry(R"({"type":"text","text":"Running the tests."})"),
       entry(R"({"type":"tool_use","id":"b1","name":"Bash","input":{"command":"make test"}})")});
  // Counted once: input 1,011 is 11 uncached plus 1,000 cache creation plus 0 read, and output is
  // 21, not 42.
  const Json expected = Json::parse(
      R"({"input":1011,"output":21,"cache_read":0,"cache_creation":1000,"input_uncached":11})");

  const Json shown = json_line(run_in_agent({"show", "--json"}))["data"];
  EXPECT_EQ(shown["facts"]["tokens"], expected);
  // Its cost counts the message once as well, in the kinds a price applies to.
  EXPECT_EQ(shown["cost"]["tokens"],
            Json::parse(R"({"input":11,"output":21,"cache_write":1000,"cache_read":0})"));
  EXPECT_EQ(shown["cost"]["models"][0]["model"], "claude-sonnet-4");
  EXPECT_TRUE(shown["cost"]["cost_usd"].is_number());
  EXPECT_EQ(shown["cost"]["complete"], true);
  // The context verb prints its facts at the top level, without the data envelope, and must agree.
  EXPECT_EQ(json_line(run({"context", "--agent", "claude-code", "--session", kSession, "--cwd",
                           root_.string()}))["facts"]["tokens"],
            expected);
  {
    // Points HOME at the fake home for the adapter called directly in this process; the guard
    // undoes it at scope end.
    const velmor::testing::EnvGuard home("HOME", box_.home().string());
    const auto telemetry =
        velmor::agents::claude_link::ClaudeLinkAdapter().get_telemetry_for_session(
            root_, std::string(kSession));
    ASSERT_TRUE(telemetry.has_value());
    ASSERT_TRUE(telemetry->tokens.has_value());
    EXPECT_EQ(telemetry->tokens->to_json(), expected);
    // Two entries, one API call.
    EXPECT_EQ(telemetry->api_call_count, 1);
  }
  // The pane's context line reads the message's usage once too.
  const std::vector<std::string> pane = lines_of(run_in_agent({"show"}).out);
  ASSERT_GE(pane.size(), 4u);
  // 1,011 / 200,000 is about 0.5%, shown as 1%.
  EXPECT_EQ(pane[3], "Context  1,011 / 200,000 used (1%)");
}

// "This session" belongs to the agent the environment names, never to one installed.
TEST_F(SessionRepo, ShowTakesTheAgentFromTheEnvironment) {
  const std::string gemini_id = "587f438e-0ae2-4fa6-85aa-50ce757cc662";
  claude_log({kWorkLog});
  // Stores and folders of other agents exist, yet none of them picks the agent.
  for (const char* folder : {".codex", ".opencode", ".gemini"}) fs::create_directories(root_ / folder);
  fs::create_directories(box_.home() / ".codex");
  std::ofstream(box_.home() / ".codex" / "config.toml") << "model = \"m\"\n";
  const fs::path project = box_.home() / ".gemini" / "tmp" / "repo";
  fs::create_directories(project / "chats");
  std::ofstream(project / ".project_root") << root_.string();
  // Both entries have id m1 and the same tokens; input is expected once at 1,321, and output 22
  // matches the 21 output plus 1 thought token, while the write comes from the second entry.
  std::ofstream(project / "chats" / "session-2026-12-13T02-29-587f438e.jsonl")
      << R"({"sessionId":")" << gemini_id << R"(","projectHash":"e1","startTime":"2026-12-13T02:29:16.732Z","kind":"main"})" "\n"
      << R"({"id":"m1","type":"gemini","content":"","tokens":{"input":1321,"output":21,"cached":100,"thoughts":1,"tool":0,"total":1343},"model":"gemini-2.5-flash"})" "\n"
      << R"({"id":"m1","type":"gemini","content":"","tokens":{"input":1321,"output":21,"cached":100,"thoughts":1,"tool":0,"total":1343},"model":"gemini-2.5-flash",)"
      << R"("toolCalls":[{"id":"c1","name":"write_file","args":{"file_path":"/r/notes.txt","content":"hi"},"status":"success","resultDisplay":{"isNewFile":true}}]})" "\n";

  // With no agent variables set, installed stores do not count.
  const Json none = json_line(run({"show", "--json"}))["data"];
  EXPECT_EQ(none["agent"], nullptr);
  EXPECT_EQ(none["reason"], "no-agent");

  const Json gemini = json_line(run({"show", "--json"}, {{"GEMINI_CLI", "1"}, {"VELMOR_SESSION_ID", gemini_id}}))["data"];
  EXPECT_EQ(gemini["agent"], "gemini-cli");
  EXPECT_EQ(gemini["available"], true) << gemini.dump();
  EXPECT_EQ(gemini["facts"]["written_files"], Json::parse(R"([{"path":"/r/notes.txt","change":"added"}])"));
  EXPECT_EQ(gemini["facts"]["tokens"]["input"], 1321);
  EXPECT_EQ(gemini["facts"]["tokens"]["output"], 22);
}

TEST_F(SessionRepo, ShowOutsideARepositoryUsesTheFolder) {
  TempDir outside;
  // The project key must come from the canonical folder, as the command sees it.
  const fs::path folder = fs::canonical(outside.path());
  const fs::path dir = box_.home() / ".claude" / "projects" /
                       velmor::agents::claude_link::ClaudeLinkAdapter::project_key(folder.string());
  fs::create_directories(dir);
  std::ofstream(dir / (std::string(kSession) + ".jsonl")) << kWorkLog << '\n';
  const RunResult result =
      velmor::testing::run_session({"show", "--json"}, folder, box_.home(), {{"CLAUDECODE", "1"}, {"VELMOR_SESSION_ID", kSession}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(json_line(result)["data"]["available"], true) << result.out;
}

// ---- status -------------------------------------------------------------------------------

class SessionStatus : public SessionRepo {
 protected:
  // Where status lines go, under the fake HOME.
  fs::path folder() const { return box_.home() / ".velmor" / "user" / "session-status"; }
  // A line that does not parse becomes the string "<bad line>", so it is still counted and makes
  // comparisons fail visibly.
  std::vector<Json> records(const fs::path& file) const {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(velmor::base::parse_json(line).value_or("<bad line>"));
    return out;
  }
  // Agent "Claude" yields the file name prefix "claude-code".
  const Env bound_ = {{"VELMOR_SESSION_ID", "sess-1"}, {"VELMOR_AGENT", "Claude"}};
};

TEST_F(SessionStatus, BoundSessionAndNotes) {
  const RunResult done = run({"status", "done"}, bound_);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("status recorded: done"), std::string::npos);
  const fs::path file = folder() / "claude-code-sess-1.jsonl";
  std::vector<Json> lines = records(file);
  ASSERT_EQ(lines.size(), 1u);
  // A status without a note records only ts and status, and ts must parse as UTC.
  EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"ts", "status"}));
  EXPECT_EQ(lines[0]["status"], "done");
  EXPECT_TRUE(velmor::base::parse_utc(lines[0]["ts"].get<std::string>()).has_value()) << lines[0].dump();

  struct Case {
    std::string note;
    std::optional<std::string> stored;  // none: no note member
  };
  const std::string long_note(100 * 1024, 'n');
  // An empty note or one of only control characters stores no note member; controls are removed,
  // 100 KiB is cut to 500, leading controls go first, and U+0085 is dropped while é stays.
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"\x01\x1b\x7f\t\n", std::nullopt},
                                         {"line one\nline\ttwo\x1b[31m", "line onelinetwo[31m"},
                                         {long_note, std::string(500, 'n')},
                                         {std::string(200, '\x01') + std::string(400, 'k'), std::string(400, 'k')},
                                         {"caf\u00e9 \u0085ok", "caf\u00e9 ok"}}) {
    EXPECT_EQ(run({"status", "needs-human", "--note", c.note}, bound_).status, 0);
    const Json last = records(file).back();
    EXPECT_EQ(last["status"], "needs-human");
    if (c.stored) {
      EXPECT_EQ(last["note"], *c.stored);
    } else {
      EXPECT_FALSE(last.contains("note")) << last.dump();
    }
  }
  // Non-ASCII is written as escapes.
  std::ifstream in(file);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(raw.find(R"("note":"caf\u00e9 ok")"), std::string::npos);
}

TEST_F(SessionStatus, InvalidStatusAndUsage) {
  // Case differs, unknown word, and a quote character: each exits 1 with one error line and no
  // output.
  for (const char* value : {"Done", "finished", "it's"}) {
    const RunResult bad = run({"status", value}, bound_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
  }
  EXPECT_NE(run({"status", "finished"}).err.find(
                "invalid status 'finished' \u2014 must be one of: done, needs-human, needs-another-agent"),
            std::string::npos);
  // A value containing an apostrophe is quoted with double quotes.
  EXPECT_NE(run({"status", "it's"}).err.find("invalid status \"it's\""), std::string::npos);
  // A rejected status creates no .velmor folder.
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor"));
  // A missing value is a usage error, exit 2.
  EXPECT_EQ(run({"status"}).status, 2);
}

TEST_F(SessionStatus, FileNamesFromSanitisedParts) {
  struct Case {
    Env env;
    std::string prefix;  // of the file name; unbound names end in "-unbound-<12 hex>.jsonl"
    bool unbound;
  };
  // "codex" maps to codex-cli, while an unknown agent such as "../x" is only sanitised; an id that
  // sanitises to nothing or no id gives an unbound name, and no agent gives "unknown".
  const std::vector<Case> cases = {
      {{{"VELMOR_SESSION_ID", "  a b/c  "}, {"VELMOR_AGENT", "codex"}},
       "codex-cli-a-b-c.jsonl",
       false},
      {{{"VELMOR_SESSION_ID", "../../escape"}, {"VELMOR_AGENT", "../x"}},
       "..-x-..-..-escape.jsonl",
       false},
      {{{"VELMOR_SESSION_ID", "---"}, {"VELMOR_AGENT", "gemini"}}, "gemini-cli-unbound-", true},
      {{{"VELMOR_SESSION_ID", "s9"}}, "unknown-unbound-", true},
      // The session every command finds: in Claude Code's shell, VELMOR_SESSION_ID or its own.
      {{{"VELMOR_SESSION_ID", "s9"}, {"CLAUDECODE", "1"}}, "claude-code-s9.jsonl", false},
      {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "cc-7"}}, "claude-code-cc-7.jsonl", false},
      {{{"CLAUDECODE", "1"}}, "claude-code-unbound-", true},
      {{}, "unknown-unbound-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    fs::remove_all(folder());
    // Recorded even when unbound; only then is the hint about no agent session expected on stderr.
    const RunResult done = run({"status", "done"}, c.env);
    ASSERT_EQ(done.status, 0);
    // Recorded either way; without a session the caller is told so.
    EXPECT_NE(done.out.find("status recorded: done"), std::string::npos);
    EXPECT_EQ(done.err.find("No agent session found here") != std::string::npos, c.unbound)
        << done.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    if (c.unbound) {
      // Length check: prefix plus 12 hex digits plus ".jsonl", which is 6 characters.
      ASSERT_EQ(names[0].size(), c.prefix.size() + 12 + 6) << names[0];
      EXPECT_EQ(names[0].substr(0, c.prefix.size()), c.prefix);
      EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef", c.prefix.size()), c.prefix.size() + 12);
    } else {
      EXPECT_EQ(names[0], c.prefix);
    }
  }
  // The unbound file is stable per folder and differs between folders.
  fs::remove_all(folder());
  fs::create_directories(root_ / "sub");
  run({"status", "done"});
  run({"status", "done"});
  call_session({"status", "done"}, root_ / "sub", box_.home());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(records(files[0]).size() + records(files[1]).size(), 3u);
}

// Each setup makes the write impossible or points it outside the status folder.
TEST_F(SessionStatus, FailedWritesAreOneErrorLine) {
  TempDir elsewhere;
  const fs::path outside = elsewhere.write("target.jsonl", "keep\n");
  const fs::path file = folder() / "claude-code-sess-1.jsonl";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"status file is a link out", [&] {
         fs::create_directories(folder());
         fs::create_symlink(outside, file);
       }},
      {"status folder is a link out", [&] {
         fs::create_directories(folder().parent_path());
         fs::create_directory_symlink(elsewhere.path(), folder());
       }},
      {"status folder is a file", [&] {
         fs::create_directories(folder().parent_path());
         std::ofstream(folder()) << "x";
       }},
      {"status file is a folder", [&] { fs::create_directories(file); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from no .velmor folder, so setups do not stack.
    fs::remove_all(box_.home() / ".velmor");
    setup();
    const RunResult result = run({"status", "done"}, bound_);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("could not record status"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("status recorded"), std::string::npos);
    // The link target keeps its content, and no file is created through the linked folder.
    EXPECT_EQ(elsewhere.read("target.jsonl"), "keep\n");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "claude-code-sess-1.jsonl"));
  }
}

// The help promises the exit statuses the command gives, a failed write's among them.
TEST_F(SessionStatus, HelpNamesEveryExitStatus) {
  const RunResult help = run({"status", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::string words;  // the help with each run of white space as one blank, wrapping undone
  for (char c : help.out) {
    const bool blank = c == ' ' || c == '\n';
    // Collapses each run of blanks and newlines to one blank, so the sentence matches however the
    // help wraps.
    if (!blank) words += c;
    else if (!words.empty() && words.back() != ' ') words += ' ';
  }
  EXPECT_NE(words.find("Exits 0 once the line is recorded, 1 for an invalid status value or a line that cannot be "
                       "written."),
            std::string::npos)
      << help.out;
  // The help must not promise a zero exit.
  EXPECT_EQ(words.find("Zero-exit"), std::string::npos);
}

}  // namespace
