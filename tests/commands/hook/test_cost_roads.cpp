// What a change cost, against small fixture logs of the agents' own whose sums are known: its
// window runs from its `loop start`, to the millisecond, to its commit's own time, each call
// dated by when its answer came; lines of a log that cannot be read are skipped and counted; an
// abandoned change is costed as a sealed one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/test_db.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/record/commit_record.hpp"

// Named: the folder's tests compile as one file beside the other roads' own names.
namespace cost_roads {

namespace fs = std::filesystem;
namespace commit_record = velmor::services::commit_record;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using namespace velmor::testing::commit;

constexpr const char* kClaude = "0b6e2a0e-3c1d-4c5e-9f1a-00000000c0de";
constexpr const char* kCodex = "019a2b3c-4d5e-6f70-8a9b-00000000c0de";

std::string at(std::int64_t ms) { return velmor::base::format_utc_millis(ms); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the clock is past `ms`.
void past(std::int64_t ms) {
  while (now_ms() <= ms) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Every token of the test models at 1 USD per million: a call's cost is its tokens.
void fixed_prices(const Sandbox& box) {
  const fs::path file = box.home() / ".config" / "velmor" / "prices.yaml";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "prices:\n"
                         "  - {model: claude-test, date: 2020-01-01, input: 1, output: 1, "
                         "cache_write: 1, cache_read: 1}\n"
                         "  - {model: gpt-test, date: 2020-01-01, input: 1, output: 1, "
                         "cache_write: 1, cache_read: 1}\n";
}

// When the change's `loop start` was, as its loop state keeps it.
std::int64_t started(const Sandbox& box, const std::string& slug) {
  const velmor::base::YamlLoad state =
      velmor::base::load_yaml(box.read(".velmor/.platform/loop/" + slug + ".yaml"));
  EXPECT_TRUE(state.ok());
  return velmor::base::parse_iso_millis(state.value.value("started_at", "")).value_or(0);
}

void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  for (const std::string& line : lines) out << line << '\n';
}

// Claude Code's session log: one entry per answer, written when it came.
fs::path claude_log(const Sandbox& box) {
  return box.home() / ".claude" / "projects" /
         velmor::agents::claude_link::ClaudeLinkAdapter::project_key(box.repo().string()) /
         (std::string(kClaude) + ".jsonl");
}
std::string answer(std::int64_t ms, const std::string& id, int input) {
  return R"({"type":"assistant","timestamp":")" + at(ms) + R"(","requestId":"r-)" + id +
         R"(","message":{"id":")" + id + R"(","model":"claude-test","usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":0}}})";
}

// A commit's own time, as git wrote its object.
std::int64_t commit_ms(const Sandbox& box, const std::string& commit) {
  struct stat st {};
  const fs::path object = box.repo() / ".git" / "objects" / commit.substr(0, 2) / commit.substr(2);
  EXPECT_EQ(::stat(object.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

const Json& sealed_change(const commit_record::Record& record) {
  static const Json none = Json::object();
  return record.changes.empty() ? none : record.changes[0];
}

// Sealed at its commit: the calls answered from its `loop start`, to the millisecond (not one
// answered in the second it began, before it), through its commit; a line cut short by a crash
// and a blank line are passed over, the line cut short counted.
TEST(CostRoads, ClaudeCodesLogWithALineCutShortPricedToTheMillisecond) {
  Sandbox box;
  set_up(box);
  fixed_prices(box);
  const Env agent = {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", kClaude}};
  ready(box, "feat-a", kClaude);
  const std::int64_t start = started(box, "feat-a");
  write_lines(claude_log(box), {R"({"type":"user","cwd":)" +
                                    velmor::base::dump_json(Json(box.repo().string())) + "}",
                                answer(start - 1, "m0", 1), answer(start + 1, "m1", 10),
                                R"({"type":"assistant","timestamp":")" + at(start + 2) +
                                    R"(","message":{"id":"m2","usage":{"input_tok)",
                                "", answer(start + 3, "m3", 100)});
  past(start + 3);
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), "feat-a", kClaude));
  const RunResult made = git_hooked(box, {"commit", "-q", "-m", "feat: a"}, agent);
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  const std::string commit = head(box);
  const commit_record::CommitRecords records =
      commit_record::records_of(commit, commit_record::read_note(box.repo(), commit));
  ASSERT_EQ(records.own.size(), 1u);
  const Json& change = sealed_change(records.own[0]);
  const Json& telemetry = change["telemetry"];
  EXPECT_EQ(telemetry["tokens"],
            (Json{{"input", 110}, {"output", 0}, {"cache_write", 0}, {"cache_read", 0}}))
      << change.dump();
  EXPECT_EQ(telemetry["cost_usd"], 0.00011);
  EXPECT_EQ(telemetry["skipped_lines"], 1);
  EXPECT_EQ(telemetry["from"], at(start));
  // The change began at its `loop start`, not at its first record.
  EXPECT_EQ(change["started_at"], at(start));

  const RunResult shown = ok(box, {"log", "-n", "1"});
  EXPECT_NE(shown.out.find("tokens 110 in, 0 out, 0 cache write, 0 cache read \u00b7 <$0.01 \u00b7 "
                           "of the lines read (1 log line not readable)"),
            std::string::npos)
      << shown.out;
}

// Sealed late (a commit made with git's hooks off, judged at the next sync): the window ends at
// the commit's own time, not at the judgement. Codex CLI writes a call's count once the tool
// call its answer asked for ran: each call is dated by its answer, so the call whose answer
// asked for `loop start` came before the change, and the one whose answer made the commit is
// the change's.
TEST(CostRoads, CodexCallsDatedByTheirAnswersUpToALateSealsCommit) {
  Sandbox box;
  set_up(box);
  fixed_prices(box);
  ok(box, {"loop", "start", "feat-a", "--agent", "codex-cli", "--session", kCodex});
  for (const char* kind : {"tests-run", "review-clean", "dod-checked"})
    ok(box, {"ledger", "mark", kind, "--slug", "feat-a"});
  const std::int64_t start = started(box, "feat-a");
  past(start + 1000);
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), "feat-a", kCodex));
  box.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "feat: a"});
  const std::string commit = head(box);
  const std::int64_t committed = commit_ms(box, commit);

  const auto item = [](std::int64_t ms, const Json& payload) {
    return velmor::base::dump_json(
        Json{{"timestamp", at(ms)}, {"type", "response_item"}, {"payload", payload}});
  };
  const auto called = [&](std::int64_t ms) {
    return item(ms, {{"type", "function_call"}, {"name", "exec_command"}, {"call_id", "c"}});
  };
  const auto ran = [&](std::int64_t ms) {
    return item(ms, {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "ok"}});
  };
  int total = 0;
  const auto count = [&](std::int64_t ms, int input) {
    total += input;
    const Json usage = {{"input_tokens", total}, {"output_tokens", 0}};
    return velmor::base::dump_json(
        Json{{"timestamp", at(ms)},
             {"type", "event_msg"},
             {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", usage}}}}}});
  };
  write_lines(
      box.home() / ".codex" / "sessions" / "2026" / "01" / "01" /
          ("rollout-2026-01-01T00-00-00-" + std::string(kCodex) + ".jsonl"),
      {velmor::base::dump_json(Json{{"type", "session_meta"},
                                    {"payload", {{"id", kCodex}, {"cwd", box.repo().string()}}}}),
       velmor::base::dump_json(
           Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-test"}}}}),
       // The answer that asked for `loop start`, counted once it ran.
       called(start - 300), ran(start + 100), count(start + 200, 1), called(start + 500),
       ran(start + 700), count(start + 800, 10),
       // The answer that asked for the commit, counted once it was made.
       called(committed - 100), ran(committed + 200), count(committed + 300, 100),
       // After the commit, before the judgement.
       item(committed + 400, {{"type", "message"}, {"role", "assistant"}}),
       count(committed + 500, 1000)});
  past(committed + 500);
  ok(box, {"sync"});

  ASSERT_TRUE(sealed_folder(box, "feat-a", 1));
  const commit_record::CommitRecords records =
      commit_record::records_of(commit, commit_record::read_note(box.repo(), commit));
  ASSERT_EQ(records.own.size(), 1u);
  EXPECT_EQ(records.own[0].verdict, commit_record::Verdict::checked_late);
  const Json& telemetry = sealed_change(records.own[0])["telemetry"];
  EXPECT_EQ(telemetry["tokens"],
            (Json{{"input", 110}, {"output", 0}, {"cache_write", 0}, {"cache_read", 0}}))
      << telemetry.dump();
  EXPECT_EQ(telemetry["to"], at(committed));
  EXPECT_EQ(telemetry["cost_usd"], 0.00011);
}

// OpenCode's store, as 1.19.5 keeps it (the columns velmor reads): each step of an answer is an
// assistant message of its own, whose parts are the step's start, its tool calls and, once the
// tools it asked for have run, its finish with the step's tokens; then the message is completed.
constexpr const char* kOpencode = "ses_27b7f1dcd00124KbZSDLwuvdSs";

velmor::testing::TestDb opencode_store(const Sandbox& box) {
  return velmor::testing::TestDb(box.home() / ".local" / "share" / "opencode" / "opencode.db");
}
void opencode_session(const Sandbox& box) {
  velmor::testing::TestDb db = opencode_store(box);
  db.exec(
      "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated INTEGER, "
      "tokens_input INTEGER, tokens_output INTEGER, tokens_cache_read INTEGER, "
      "tokens_cache_write INTEGER)");
  db.exec("CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT)");
  db.exec("CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, data TEXT)");
  db.run("INSERT INTO session VALUES (?,?,'t',0,0,0,0,0)",
         {std::string(kOpencode), fs::canonical(box.repo()).string()});
}
// A step begun at `ms`, its tools (a commit) running.
void opencode_step(const Sandbox& box, const std::string& id, std::int64_t ms) {
  velmor::testing::TestDb db = opencode_store(box);
  db.run("INSERT INTO message VALUES (?,?,?,?)",
         {id, std::string(kOpencode), ms,
          R"({"role":"assistant","time":{"created":)" + std::to_string(ms) +
              R"(},"modelID":"claude-test","providerID":"anthropic"})"});
  for (
      const char* part :
      {R"({"type":"step-start"})",
       R"({"type":"tool","tool":"bash","state":{"status":"running","input":{"command":"git commit -m 'feat: a'"}}})"})
    db.run("INSERT INTO part (message_id, session_id, data) VALUES (?,?,?)",
           {id, std::string(kOpencode), std::string(part)});
}
// The step ended: its tokens written, its message completed.
void opencode_step_ended(const Sandbox& box, const std::string& id, int input) {
  velmor::testing::TestDb db = opencode_store(box);
  db.run("INSERT INTO part (message_id, session_id, data) VALUES (?,?,?)",
         {id, std::string(kOpencode),
          R"({"type":"step-finish","tokens":{"input":)" + std::to_string(input) +
              R"(,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})"});
  db.run(
      "UPDATE message SET data = json_set(data, '$.time.completed', time_created + 1) WHERE "
      "id = ?",
      {id});
}

// Codex CLI's record of a call's usage, written as its answer comes.
std::string codex_usage(std::int64_t ms, const std::string& response, int input) {
  return velmor::base::dump_json(Json{
      {"timestamp", at(ms)},
      {"type", "token_usage_record"},
      {"payload",
       {{"response_id", response}, {"usage", {{"input_tokens", input}, {"output_tokens", 0}}}}}});
}
fs::path codex_rollout(const Sandbox& box) {
  return box.home() / ".codex" / "sessions" / "2026" / "01" / "01" /
         ("rollout-2026-01-01T00-00-00-" + std::string(kCodex) + ".jsonl");
}

// The cost windows over the agents' log formats: a change made and committed by an agent's
// session is charged the calls answered from its `loop start` through its commit, the call whose
// answer made the commit among them, however late its agent writes that call's tokens. Each log
// holds a call answered before the change (1 token), one inside it (10), the commit's (100) and,
// written after the commit, one answered after it (1000). OpenCode writes a step's tokens once the
// tools its answer asked for have run: the record written at the commit says its cost is not
// complete, and the next command that reads the records (`log` here) counts the step once its
// tokens are there, in the note that travels and in the record waiting for the platform.
TEST(CostRoads, TheCostWindowsOverTheAgentsLogFormats) {
  struct Format {
    const char* name;
    const char* agent;
    const char* session;
    // The log as the commit finds it; `start`: the change's `loop start`.
    std::function<void(const Sandbox&, std::int64_t start)> before;
    // What the agent writes after the commit, made at `made`.
    std::function<void(const Sandbox&, std::int64_t made)> after;
    // The record written at the commit waits for the commit's call.
    bool waits;
  };
  const Format formats[] = {
      {"Claude Code: each answer as it came", "claude-code", kClaude,
       [](const Sandbox& box, std::int64_t start) {
         write_lines(claude_log(box), {R"({"type":"user","cwd":)" +
                                           velmor::base::dump_json(Json(box.repo().string())) + "}",
                                       answer(start - 1, "m0", 1), answer(start + 1, "m1", 10),
                                       answer(start + 2, "m2", 100)});
       },
       [](const Sandbox& box, std::int64_t made) {
         write_lines(claude_log(box), {answer(made + 500, "m3", 1000)});
       },
       false},
      {"Codex CLI: each call's usage recorded as its answer came", "codex-cli", kCodex,
       [](const Sandbox& box, std::int64_t start) {
         write_lines(codex_rollout(box),
                     {velmor::base::dump_json(
                          Json{{"type", "session_meta"},
                               {"payload", {{"id", kCodex}, {"cwd", box.repo().string()}}}}),
                      velmor::base::dump_json(
                          Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-test"}}}}),
                      codex_usage(start - 1, "r0", 1), codex_usage(start + 1, "r1", 10),
                      codex_usage(start + 2, "r2", 100)});
       },
       [](const Sandbox& box, std::int64_t made) {
         write_lines(codex_rollout(box), {codex_usage(made + 500, "r3", 1000)});
       },
       false},
      {"OpenCode: a step's tokens written after its tools ran", "opencode", kOpencode,
       [](const Sandbox& box, std::int64_t start) {
         opencode_session(box);
         opencode_step(box, "msg_0", start - 1);
         opencode_step_ended(box, "msg_0", 1);
         opencode_step(box, "msg_1", start + 1);
         opencode_step_ended(box, "msg_1", 10);
         opencode_step(box, "msg_2", start + 2);
       },
       [](const Sandbox& box, std::int64_t made) {
         opencode_step_ended(box, "msg_2", 100);
         opencode_step(box, "msg_3", made + 500);
         opencode_step_ended(box, "msg_3", 1000);
       },
       true},
  };
  const Json whole = {{"input", 110}, {"output", 0}, {"cache_write", 0}, {"cache_read", 0}};
  // Linked, with a platform that is not there: the commit's record waits in the outbox.
  const Env linked = {{"VELMOR_API_KEY", "sk-test"}, {"VELMOR_API_URL", "https://127.0.0.1:1"}};
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    Sandbox box;
    set_up(box);
    fixed_prices(box);
    box.write(".velmor/.platform/config.yaml", "project_id: '7'\n");
    ok(box, {"loop", "start", "feat-a", "--agent", format.agent, "--session", format.session},
       linked);
    for (const char* kind : {"tests-run", "review-clean", "dod-checked"})
      ok(box, {"ledger", "mark", kind, "--slug", "feat-a"}, linked);
    const std::int64_t start = started(box, "feat-a");
    format.before(box, start);
    past(start + 2);
    box.write("a.txt", "a\n");
    box.git({"add", "a.txt"});
    std::string attested = attestation(staged_hash(box), "feat-a", format.session);
    attested.replace(attested.find("agent: claude-code"), 18,
                     std::string("agent: ") + format.agent);
    box.write(".commit-attestation.yaml", attested);
    Env agent = linked;
    agent["VELMOR_AGENT"] = format.agent;
    agent["VELMOR_SESSION_ID"] = format.session;
    const RunResult made = git_hooked(box, {"commit", "-q", "-m", "feat: a"}, agent);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string commit = head(box);
    const auto telemetry = [&] {
      const commit_record::CommitRecords records =
          commit_record::records_of(commit, commit_record::read_note(box.repo(), commit));
      EXPECT_EQ(records.own.size(), 1u);
      return records.own.empty() ? Json() : sealed_change(records.own[0])["telemetry"];
    };
    const Json first = telemetry();
    EXPECT_EQ(first["complete"], !format.waits) << first.dump();
    EXPECT_EQ(first["tokens"], format.waits ? Json(nullptr) : whole);

    format.after(box, commit_ms(box, commit));
    const Json shown = Json::parse(ok(box, {"log", "-n", "1", "--json"}, linked).out)["data"];
    EXPECT_EQ(shown["entries"][0]["changes"][0]["tokens"], whole) << shown.dump();
    EXPECT_EQ(shown["entries"][0]["changes"][0]["cost_usd"], 0.00011);
    const Json carried = telemetry();
    EXPECT_EQ(carried["tokens"], whole) << carried.dump();
    EXPECT_EQ(carried["complete"], true);
    EXPECT_EQ(carried["from"], at(start));
    const commit_record::NoteRead queued =
        commit_record::parse_note(box.read(".velmor/.platform/outbox/" + commit + ".json"));
    ASSERT_EQ(queued.records.size(), 1u);
    EXPECT_EQ(sealed_change(queued.records[0])["telemetry"], carried);
  }
}

// An abandoned change is costed as a sealed one, from its `loop start`, though it never had a
// record before its abandon.
TEST(CostRoads, AnAbandonedChangeIsCostedAsASealedOne) {
  Sandbox box;
  set_up(box);
  fixed_prices(box);
  ok(box, {"loop", "start", "spike", "--agent", "claude-code", "--session", kClaude});
  const std::int64_t start = started(box, "spike");
  write_lines(claude_log(box), {R"({"type":"user","cwd":)" +
                                    velmor::base::dump_json(Json(box.repo().string())) + "}",
                                answer(start - 1, "m0", 1), answer(start + 1, "m1", 10)});
  past(start + 1);
  ok(box, {"loop", "abandon", "spike", "--reason", "not needed"});

  const RunResult shown = ok(box, {"log", "--all", "--json"});
  const Json data = Json::parse(shown.out)["data"];
  const Json* abandoned = nullptr;
  for (const Json& entry : data["entries"]) {
    if (entry["verdict"] == "abandoned") abandoned = &entry;
  }
  ASSERT_NE(abandoned, nullptr) << shown.out;
  const Json& change = (*abandoned)["changes"][0];
  EXPECT_EQ(change["tokens"],
            (Json{{"input", 10}, {"output", 0}, {"cache_write", 0}, {"cache_read", 0}}))
      << change.dump();
  EXPECT_EQ(change["cost_usd"], 0.00001);
  EXPECT_EQ(change["started_at"], at(start));
}

}  // namespace cost_roads
