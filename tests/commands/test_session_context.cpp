// `session context` and `session ids` end to end, over small stores of every agent in a
// temporary HOME: the exact contract objects and the reason-to-status mapping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "agents/codex_fixture.hpp"
#include "agents/cursor_fixture.hpp"
#include "agents/gemini_fixture.hpp"
#include "agents/ocode_fixture.hpp"
#include "commands/session_e2e.hpp"
#include "velmor/agents/base.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::json_line;
using velmor::testing::keys_of;
using velmor::testing::RunResult;
using velmor::testing::run_session;
using velmor::testing::kUuidA;
using velmor::testing::kCodexIdB;

const std::vector<std::string> kContextKeys = {"version", "status", "capabilities", "facts", "reason"};

std::string caps_of(const velmor::agents::base::AgentAdapter& adapter) {
  return dump_json(velmor::agents::base::capabilities_to_json(adapter.session_context_capabilities()));
}

// Checks one `session context` answer: exit 0, one line, the five members in order.
void expect_context(const RunResult& result, const std::string& status, const Json& reason, bool facts,
                    const std::string& caps) {
  EXPECT_EQ(result.status, 0) << result.err;
  const Json line = json_line(result);
  ASSERT_TRUE(line.is_object()) << result.out;
  EXPECT_EQ(keys_of(line), kContextKeys);
  EXPECT_EQ(line["version"], 2);
  EXPECT_EQ(line["status"], status);
  EXPECT_EQ(line["reason"], reason);
  EXPECT_EQ(line["facts"].is_object(), facts) << result.out;
  if (!facts) {
    EXPECT_TRUE(line["facts"].is_null());
  }
  EXPECT_EQ(dump_json(line["capabilities"]), caps);
}

std::string usage_line(int used) {
  return R"({"type":"assistant","message":{"model":"claude-sonnet-4","usage":{"input_tokens":)" + std::to_string(used) +
         R"(,"output_tokens":5},"content":[{"type":"tool_use","id":"t1","name":"Write","input":{"file_path":"caf\u00e9.txt"}}]}})";
}

class ClaudeContext : public velmor::testing::ClaudeStore {};

TEST_F(ClaudeContext, EveryReason) {
  const std::string caps = caps_of(adapter_);
  auto run = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"context", "--agent", "Claude", "--session", kUuidA, "--cwd", repo_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_session(args, tmp_.path(), home_);
  };
  expect_context(run(), "unavailable", "store-missing", false, caps);
  exact_project();
  expect_context(run(), "unavailable", "session-missing", false, caps);
  write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), {"{not json", "\xff\xfe"});
  expect_context(run(), "failed", "parse-error", false, caps);
  write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), {usage_line(1200)});
  const RunResult ready = run();
  expect_context(ready, "ready", nullptr, true, caps);
  // The facts pass through whole; non-ASCII is escaped.
  const Json facts = json_line(ready)["facts"];
  EXPECT_EQ(facts["session_id"], kUuidA);
  EXPECT_EQ(facts["written_files"][0]["path"], "caf\u00e9.txt");
  EXPECT_NE(ready.out.find(R"(caf\u00e9.txt)"), std::string::npos);
  // --json changes nothing.
  EXPECT_EQ(run({"--json"}).out, ready.out);
  // A session id that is not the agent's form is simply not found.
  expect_context(run_session({"context", "--agent", "claude-code", "--session", "../../etc/passwd", "--cwd",
                              repo_.string()},
                             tmp_.path(), home_),
                 "unavailable", "session-missing", false, caps);
}

TEST_F(ClaudeContext, CwdDefaultsAndOddValues) {
  const std::string caps = caps_of(adapter_);
  write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), {usage_line(10)});
  // An empty --cwd is the working folder.
  expect_context(run_session({"context", "--agent", "claude-code", "--session", kUuidA, "--cwd", ""}, repo_, home_),
                 "ready", nullptr, true, caps);
  // A folder below the repository is taken as is, not widened to the root.
  fs::create_directories(repo_ / "sub");
  expect_context(run_session({"context", "--agent", "claude-code", "--session", kUuidA}, repo_ / "sub", home_),
                 "unavailable", "store-missing", false, caps);
  // A --cwd that does not exist, or is a file.
  expect_context(run_session({"context", "--agent", "claude-code", "--session", kUuidA, "--cwd", "/no/such/dir"},
                             tmp_.path(), home_),
                 "unavailable", "store-missing", false, caps);
  const fs::path file = tmp_.write("plain.txt", "x");
  expect_context(run_session({"context", "--agent", "claude-code", "--session", kUuidA, "--cwd", file.string()},
                             tmp_.path(), home_),
                 "unavailable", "store-missing", false, caps);
}

TEST_F(ClaudeContext, UnknownAgentAndUsageErrors) {
  const RunResult unknown =
      run_session({"context", "--agent", "no-such-agent", "--session", "x"}, tmp_.path(), home_);
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out,
            R"({"version":2,"status":"unavailable","capabilities":{"tokens":false,"trace":false,"writes":false,)"
            R"("steps":false,"makeup":false},"facts":null,"reason":"unsupported"})"
            "\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"context", "--agent", "claude-code"},
                                               std::vector<std::string>{"context", "--session", "x"},
                                               std::vector<std::string>{"ids", "--agent", "opencode"}}) {
    const RunResult usage = run_session(args, tmp_.path(), home_);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
  }
}

TEST_F(ClaudeContext, OversizedLogIsParseError) {
  const fs::path log = exact_project() / (std::string(kUuidA) + ".jsonl");
  write_log(log, {usage_line(10)});
  pad_past_cap(log);
  expect_context(run_session({"context", "--agent", "claude-code", "--session", kUuidA, "--cwd", repo_.string()},
                             tmp_.path(), home_),
                 "failed", "parse-error", false, caps_of(adapter_));
}

class CodexContext : public velmor::testing::CodexHome {};

TEST_F(CodexContext, EveryReason) {
  using velmor::testing::kCodexIdA;
  const std::string caps = caps_of(adapter_);
  auto run = [&] {
    return run_session({"context", "--agent", "codex", "--session", kCodexIdA, "--cwd", repo_.string()}, root_, home_);
  };
  expect_context(run(), "unavailable", "store-missing", false, caps);
  write_rollout(sessions() / rollout_name(kCodexIdB), {velmor::testing::meta_line("/elsewhere", kCodexIdB)});
  expect_context(run(), "unavailable", "session-missing", false, caps);
  // A world record of the wrong kinds breaks the walk.
  repo_rollout(kCodexIdA, {R"({"type":"world_state","payload":{"full":true,"state":{"agents_md":{"text":12}}}})"});
  expect_context(run(), "failed", "parse-error", false, caps);
  repo_rollout(kCodexIdA, {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":7}}}})"});
  const RunResult ready = run();
  expect_context(ready, velmor::agents::base::all_capabilities(adapter_.session_context_capabilities()) ? "ready" : "partial",
                 nullptr, true, caps);
}

class GeminiContext : public velmor::testing::GeminiHome {};

TEST_F(GeminiContext, FactsPartialAndAdapterErrors) {
  const std::string caps = caps_of(adapter_);
  auto run = [&] {
    return run_session({"context", "--agent", "gemini", "--session", "s1", "--cwd", repo_.string()}, root_, home_);
  };
  expect_context(run(), "unavailable", "store-missing", false, caps);
  const fs::path own = project("p-own", repo_.string());
  chat(own, "session-s1.json", chat_json("s1"));
  const bool all = velmor::agents::base::all_capabilities(adapter_.session_context_capabilities());
  expect_context(run(), all ? "ready" : "partial", nullptr, true, caps);
  // A chat that is no object makes the adapter raise: failed, with the adapter's own map.
  chat(own, "session-s1.json", "[1, 2]");
  expect_context(run(), "failed", "parse-error", false, caps);
}

class OcodeContext : public velmor::testing::OcodeStore {};

TEST_F(OcodeContext, ReasonsAndIds) {
  const std::string caps = caps_of(adapter_);
  auto context = [&](const std::string& id) {
    return run_session({"context", "--agent", "open-code", "--session", id, "--cwd", repo_text()}, tmp_.path(), home_);
  };
  expect_context(context("s1"), "unavailable", "store-missing", false, caps);
  add_session("old", repo_text(), 100, std::string("Caf\u00e9 work"));
  add_session("new", repo_text(), 300);
  add_session("theirs", "/another/repository", 200);
  global_.reset();  // closes the database before the binary reads it
  expect_context(context("absent"), "unavailable", "session-missing", false, caps);
  const bool all = velmor::agents::base::all_capabilities(adapter_.session_context_capabilities());
  expect_context(context("new"), all ? "ready" : "partial", nullptr, true, caps);

  const RunResult ids = run_session({"ids", "--agent", "opencode", "--cwd", repo_text()}, tmp_.path(), home_);
  EXPECT_EQ(ids.status, 0);
  EXPECT_EQ(ids.out, R"({"version":1,"session_ids":["new","old"],"sessions":[{"id":"new","title":"a title",)"
                     R"("updated_at":300},{"id":"old","title":"Caf\u00e9 work","updated_at":100}]})"
                     "\n");
  // Agents without a listing, unknown agents and a folder that does not exist: empty lists.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ids", "--agent", "claude-code", "--cwd", repo_text()},
        std::vector<std::string>{"ids", "--agent", "nobody", "--cwd", repo_text()},
        std::vector<std::string>{"ids", "--agent", "opencode", "--cwd", "/no/such/dir"}}) {
    const RunResult empty = run_session(args, tmp_.path(), home_);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
  }
}

TEST_F(OcodeContext, BrokenStoreIsParseError) {
  fs::create_directories(global_path().parent_path());
  tmp_.write(fs::relative(global_path(), tmp_.path()).string(), std::string(4096, 'x'));
  expect_context(run_session({"context", "--agent", "opencode", "--session", "s1", "--cwd", repo_text()}, tmp_.path(),
                             home_),
                 "failed", "parse-error", false, caps_of(adapter_));
  const RunResult ids = run_session({"ids", "--agent", "opencode", "--cwd", repo_text()}, tmp_.path(), home_);
  EXPECT_EQ(ids.out, "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
}

class CursorContext : public velmor::testing::CursorHome {};

TEST_F(CursorContext, Reasons) {
  const std::string id = "0b6e2a0e-3c1d-4c5e-9f1a-00000000000a";
  const std::string repo = "/home/u/work/repo";
  const std::string caps = caps_of(adapter_);
  auto run = [&] {
    return run_session({"context", "--agent", "cursor-agent", "--session", id, "--cwd", repo}, home_, home_);
  };
  expect_context(run(), "unavailable", "store-missing", false, caps);
  fs::create_directories(chats());
  expect_context(run(), "unavailable", "session-missing", false, caps);
  session("h", id, meta(repo));
  write(chats() / "h" / id / "store.db", "plain text, no database");
  expect_context(run(), "failed", "parse-error", false, caps);
  fs::remove(chats() / "h" / id / "store.db");
  store_db(chats() / "h" / id / "store.db", {{velmor::testing::tool_calls({"Bash", "Read"})}});
  const bool all = velmor::agents::base::all_capabilities(adapter_.session_context_capabilities());
  expect_context(run(), all ? "ready" : "partial", nullptr, true, caps);
}

}  // namespace
