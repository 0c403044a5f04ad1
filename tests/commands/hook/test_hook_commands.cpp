// The commands the agents' hook rows and the git hooks run, in a temporary repository, fed the
// payloads each agent writes: called in process, and every installed row once through the real
// binary as the agent or git runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/ledger_forgery.hpp"
#include "support/silent_listener.hpp"
#include "support/test_certificates.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/cursor.hpp"
#include "velmor/agents/gemini_link.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/hooks/scripts.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/repo/git.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// ---- payloads as the agents write them ----------------------------------------------------------

std::string claude_pre_tool_use(const std::string& command, const std::string& session = "sess-1") {
  // The Bash command sits under tool_input.command, the field the gate phases and the enforcement
  // row read. The default session "sess-1" is what makes the bind key "claude-code-sess-1" match,
  // so passing another session gives an unbound run.
  return velmor::base::dump_json(
      Json{{"session_id", session},
           {"transcript_path", "/tmp/t.jsonl"},
           {"cwd", "/tmp"},
           {"permission_mode", "default"},
           {"hook_event_name", "PreToolUse"},
           {"tool_name", "Bash"},
           {"tool_input", {{"command", command}, {"description", "run it"}}}});
}

// Unlike the other pre-tool-use payload it has a null transcript_path and a model field, and no
// permission_mode or description, so the hook commands must read the same command field from
// either shape.
std::string codex_pre_tool_use(const std::string& command, const std::string& session = "sess-1") {
  return velmor::base::dump_json(Json{{"session_id", session},
                                      {"transcript_path", nullptr},
                                      {"cwd", "/tmp"},
                                      {"hook_event_name", "PreToolUse"},
                                      {"model", "gpt-5-codex"},
                                      {"tool_name", "Bash"},
                                      {"tool_input", {{"command", command}}}});
}

// One payload serves every agent that reports session start with a session_id: tests feed it to
// claude-code, codex-cli and gemini-cli rows alike, and also to the status and gate commands.
std::string session_start(const std::string& session = "sess-1") {
  return velmor::base::dump_json(Json{{"session_id", session},
                                      {"transcript_path", "/tmp/t.jsonl"},
                                      {"cwd", "/tmp"},
                                      {"hook_event_name", "SessionStart"},
                                      {"source", "startup"}});
}

// Carries conversation_id instead of session_id and a lower-case event name; its default "conv-1"
// matches the bind key "cursor-conv-1", which is how the cursor rows find the bound change.
std::string cursor_session_start(const std::string& conversation = "conv-1") {
  return velmor::base::dump_json(Json{{"conversation_id", conversation},
                                      {"generation_id", "gen-1"},
                                      {"hook_event_name", "sessionStart"},
                                      {"workspace_roots", Json::array({"/tmp"})}});
}

// stop_hook_active is false, so every gate call in these tests presents a plain stop of the turn
// with the same payload.
std::string stop(const std::string& session = "sess-1") {
  return velmor::base::dump_json(Json{{"session_id", session},
                                      {"transcript_path", "/tmp/t.jsonl"},
                                      {"hook_event_name", "Stop"},
                                      {"stop_hook_active", false}});
}

// Uses conversation_id, status and loop_count in place of session_id; the gate answers it with a
// single followup_message object instead of a decision object.
std::string cursor_stop(const std::string& conversation = "conv-1") {
  return velmor::base::dump_json(Json{{"conversation_id", conversation},
                                      {"generation_id", "gen-1"},
                                      {"hook_event_name", "stop"},
                                      {"status", "completed"},
                                      {"loop_count", 0}});
}

// The message text is what the attention record keeps; the permission wording used in tests is
// recorded with kind "permission", as the bounded-file test asserts.
std::string notification(const std::string& message, const std::string& session = "sess-1") {
  return velmor::base::dump_json(Json{{"session_id", session},
                                      {"transcript_path", "/tmp/t.jsonl"},
                                      {"hook_event_name", "Notification"},
                                      {"message", message}});
}

// ---- repository state -----------------------------------------------------------------------

const char* kRules = R"(constraints:
  no-secrets:
    description: Never commit credentials.
    defaultSeverity: error
    appliesAt: [pre_commit, session_start]
    checkCondition: '{"check_type": "diff_must_not_contain", "patterns": ["SECRET"]}'
  no-force-push:
    description: Never force-push to main.
    enforcement: block
    commandPattern: 'git\s+push\s+.*--force'
    appliesAt: [pre_push]
    checkCondition: '{"check_type": "paths_must_exist", "paths": ["README.md"]}'
principles:
  small-steps:
    description: Not a constraint, never injected.
    appliesAt: [session_start]
)";

// Writes the YAML the rules context commands read, kRules by default. Its principle is never
// injected, and the no-force-push check asks for a README.md that no sandbox here holds, so that
// check fails wherever guardrails run.
void write_rules(const Sandbox& box, const std::string& text = kRules) {
  box.write(".velmor/.platform/ruzizorezed.yaml", text);
}

// Binds the session of `agent` to `slug` as `loop start` does, and gives the slug a loop.
void bind(const Sandbox& box, const std::string& key, const std::string& slug,
          const std::string& loop) {
  // The pointer is keyed by agent and session, e.g. "claude-code-sess-1", and names the slug,
  // while the loop file is keyed by slug, so several sessions can share one change, as the
  // injection test binds four keys to feat-a.
  const fs::path pointer = velmor::paths::loop_pointer(box.repo(), key);
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << "created_at: '2030-01-01T00:00:00Z'\nsession_id: s\nslug: " << slug
                         << "\n";
  // Writes the state a fresh change has: no waves and round 0, the round the cursor gate quotes.
  // Both timestamps are fixed strings, so nothing in these tests depends on the clock.
  std::ofstream(velmor::paths::loop_yaml(box.repo(), slug))
      << "slug: " << slug << "\nloop: " << loop
      << "\nwaves: []\nreview:\n  round: 0\nupdated_at: '2030-01-01T00:00:00Z'\n";
}

void mark(const Sandbox& box, const std::string& slug, const std::string& kind) {
  // Goes through the real ledger command, so each record carries what the check later verifies.
  // ASSERT_EQ here returns only from this helper; the calling test keeps running after a failed
  // mark.
  const RunResult r = call(box, {"ledger", "mark", kind, "--slug", slug});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string injection(const std::string& event, const std::string& text) {
  // Expected stdout of a claude-style row: one JSON line under hookSpecificOutput with the event
  // name and the context text, plus exactly one newline, so tests can compare whole outputs with
  // EXPECT_EQ.
  return velmor::base::dump_json(Json{
             {"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", text}}}}) +
         "\n";
}

// Environment for runs whose command line names no agent: with it a run without --agent answers in
// the claude-code format and keeps the claude-code window figure, as the window test shows.
const Env kClaude = {{"CLAUDECODE", "1"}};

// A hook run that ends as if it had not run: status 0, nothing on either stream.
void expect_silent(const RunResult& r) {
  // Status, stdout and stderr are checked together, since any byte on stdout would be read by the
  // agent as an answer and anything on stderr shown to the user.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---- silence ----------------------------------------------------------------------------------

TEST(HookCommands, BadPayloadsAreSilent) {
  // Rules are cached and a session bound, so each command would have something to say for a good
  // payload; silence can then only come from the payload itself.
  Sandbox box;
  write_rules(box);
  bind(box, "claude-code-sess-1", "feat-a", "spec");
  // Each payload breaks a different step of reading: no bytes, only whitespace, JSON of the wrong
  // kind, truncated JSON, an object without the fields, a tool_input that is no object, a command
  // that is a number or an array, and raw bytes before an object.
  const std::vector<std::string> payloads = {"",
                                             "   \n",
                                             "[1]",
                                             "{",
                                             "null",
                                             "\"git commit\"",
                                             "{}",
                                             R"({"tool_input":"git commit"})",
                                             R"({"tool_input":{"command":42}})",
                                             R"({"tool_input":{"command":["git",3]}})",
                                             "\xff\xfe{}"};
  // Every command that reads a payload from stdin is tried with every bad payload, 6 commands
  // times 11 payloads, 66 runs.
  const std::vector<std::vector<std::string>> commands = {
      {"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
      {"rules", "context", "--phase", "pre_push", "--event", "PreToolUse"},
      {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
      {"loop", "gate", "--agent", "claude-code"},
      {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
      {"attention", "record", "--from-hook", "--agent", "claude-code"},
  };
  for (const auto& command : commands) {
    for (const std::string& payload : payloads) {
      // The trace names the command and payload of a failing run, since the expectation inside
      // expect_silent is shared by all 66.
      SCOPED_TRACE(command[0] + " " + command[1] + " <- " + payload);
      const RunResult r = call(box, command, payload);
      expect_silent(r);
    }
  }
  // A bad payload must create neither the attention file nor the bound change's ledger; the
  // has_filename test keeps the second expectation from depending on a path that names no file.
  EXPECT_FALSE(fs::exists(box.home() / ".velmor" / "attention.jsonl"));
  EXPECT_FALSE(velmor::paths::ledger_jsonl(box.repo(), "feat-a").has_filename() &&
               fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
}

// What a hook keeps silent about its payload it logs, for whoever switches the debug log on.
TEST(HookCommands, ABadPayloadIsLoggedAtDebug) {
  Sandbox box;
  // The named logger at debug level reports the dropped payload on stderr while stdout stays
  // empty; "not json" is 8 bytes, the count the message must carry.
  const RunResult r =
      box.run({"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"}, "not json",
              {{"VELMOR_LOG", "velmor_precommit.commands.groundwork=debug"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("hook payload ignored: not a JSON object (8 bytes)"), std::string::npos)
      << r.err;
}

TEST(HookCommands, GatePhasesInjectOnlyForTheirOwnGitSubcommand) {
  // Rules are cached but nothing is bound, so whether a phase answers depends only on the command:
  // pre_commit answers for commit and add, pre_push for push, neither for anything else.
  Sandbox box;
  write_rules(box);
  struct Case {
    const char* command;
    bool pre_commit;
    bool pre_push;
  };
  // Positive cases show git's global options (-C, --no-pager, -c), an environment assignment, an
  // absolute path and && chains being seen through, including a quoted "; " in a message; negative
  // cases put the word where it is an argument, a -C folder, part of another program's name or
  // quoted text.
  const Case cases[] = {
      {"git commit -m 'x'", true, false},
      {"git add -A", true, false},
      {"git -C . --no-pager commit -q", true, false},
      {"git -c core.editor=true commit", true, false},
      {"cd sub && git add . && git commit -m \"a; b\"", true, false},
      {"FOO=1 git commit", true, false},
      {"/usr/bin/git push origin main", false, true},
      {"git fetch && git push --force", false, true},
      {"git status", false, false},
      {"git log --grep commit", false, false},
      {"echo git commit", false, false},
      {"gitk --all", false, false},
      {"git -C commit status", false, false},
      {"ls -la", false, false},
      {"grep -r 'git push' .", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult commit =
        call(box, {"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
             claude_pre_tool_use(c.command));
    const RunResult push =
        call(box, {"rules", "context", "--phase", "pre_push", "--event", "PreToolUse"},
             claude_pre_tool_use(c.command));
    EXPECT_EQ(commit.status, 0);
    EXPECT_EQ(push.status, 0);
    // Presence of output is compared with the case's flag rather than the text; the injected text
    // itself is checked in the injection test.
    EXPECT_EQ(!commit.out.empty(), c.pre_commit) << commit.out;
    EXPECT_EQ(!push.out.empty(), c.pre_push) << push.out;
    EXPECT_EQ(commit.err + push.err, "");
  }
}

TEST(HookCommands, MissingCacheAndNoBindingAreSilent) {
  // No rules file and no binding: every row, including the session-start sync with empty stdin,
  // must have nothing to say.
  Sandbox box;
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
       claude_pre_tool_use("git push --force")},
      {{"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
       claude_pre_tool_use("git commit")},
      {{"rules", "context", "--phase", "pre_push", "--event", "PreToolUse"},
       claude_pre_tool_use("git push")},
      {{"rules", "context", "--phase", "session_start", "--event", "SessionStart"},
       session_start()},
      {{"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"}, session_start()},
      {{"loop", "gate", "--agent", "claude-code"}, stop()},
      {{"sync", "--session-start"}, ""},
  };
  for (const auto& [args, payload] : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = call(box, args, payload, kClaude);
    expect_silent(r);
  }
  // A broken cache reads as none.
  write_rules(box, "constraints: [unclosed\n");
  // Unclosed YAML in the cache must behave like a missing cache, not like an error the hook
  // reports.
  const RunResult r =
      call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
           claude_pre_tool_use("git push --force"));
  expect_silent(r);
}

TEST(HookCommands, OutsideARepositoryEverythingIsSilent) {
  // A temporary folder that is no git repository, with its own home, so no rules, bindings or user
  // state can be found from it.
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"rules", "context", "--event", "PreToolUse", "--agent", "codex-cli"},
       codex_pre_tool_use("git push --force")},
      {{"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
       claude_pre_tool_use("git commit")},
      {{"rules", "context", "--phase", "session_start", "--agent", "cursor"},
       cursor_session_start()},
      {{"loop", "status", "--brief", "--from-hook", "--agent", "gemini-cli"}, session_start()},
      {{"loop", "gate", "--agent", "cursor"}, cursor_stop()},
      {{"sync", "--session-start"}, ""},
  };
  for (const auto& [args, payload] : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunOptions options;
    options.cwd = dir.path();
    // VELMOR_AGENT and VELMOR_LOG are given no value, so neither an agent choice nor a debug
    // setting from the caller's environment changes what these runs print.
    options.env = {
        {"HOME", home.string()}, {"VELMOR_AGENT", std::nullopt}, {"VELMOR_LOG", std::nullopt}};
    options.stdin_data = payload;
    // Run with explicit options instead of the sandbox helper, because the working folder here
    // must lie outside any repository.
    const RunResult r = velmor::testing::call_velmor(args, options);
    expect_silent(r);
  }
}

// An error of the hook's own, anywhere on its path, ends with status 0 and says nothing: a
// bad option value, state files that are folders, a home where ~/.velmor is a file.
TEST(HookCommands, OwnErrorsAreSilent) {
  // Rules and a binding are in place so each run gets as far as the bad value or broken state it
  // is meant to meet.
  Sandbox box;
  write_rules(box);
  bind(box, "claude-code-sess-1", "feat-a", "spec");
  const std::string notice = notification("Claude needs your permission to use Bash");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string payload;
  };
  // Values the option parser does not know, a phase and an agent that do not exist; as hook rows
  // they must still end with status 0 and no error text.
  const std::vector<Case> bad_values = {
      {"unknown phase",
       {"rules", "context", "--phase", "pre_merge", "--event", "PreToolUse"},
       claude_pre_tool_use("git commit")},
      {"unknown agent, rules",
       {"rules", "context", "--phase", "pre_commit", "--agent", "nobody"},
       claude_pre_tool_use("git commit")},
      {"unknown agent, status",
       {"loop", "status", "--brief", "--from-hook", "--agent", "nobody"},
       session_start()},
      {"unknown agent, gate", {"loop", "gate", "--agent", "nobody"}, stop()},
      {"unknown agent, attention",
       {"attention", "record", "--from-hook", "--agent", "nobody"},
       notice},
  };
  for (const Case& c : bad_values) {
    SCOPED_TRACE(c.name);
    const RunResult r = call(box, c.args, c.payload);
    // Only status and stderr are checked for these runs; stdout is left unconstrained.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  // None of the bad-value runs, the attention one included, may create the attention file.
  EXPECT_FALSE(fs::exists(box.home() / ".velmor" / "attention.jsonl"));

  // State the hooks read or write that cannot be used.
  fs::remove(velmor::paths::loop_yaml(box.repo(), "feat-a"));
  // The loop file and the ledger become folders, so reading or appending to either fails at the
  // file system level.
  fs::create_directories(velmor::paths::loop_yaml(box.repo(), "feat-a"));
  fs::create_directories(velmor::paths::ledger_jsonl(box.repo(), "feat-a"));
  // A project id that is not valid YAML breaks the config the session-start sync reads.
  box.write(".velmor/.platform/config.yaml", "project_id: [unclosed\n");
  fs::create_directories(box.home());
  // With ~/.velmor a plain file, nothing under it can be created, so attention records and any
  // user state the hooks write fail there.
  std::ofstream(box.home() / ".velmor") << "a file\n";
  const std::vector<Case> broken = {
      {"status",
       {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       session_start()},
      {"gate", {"loop", "gate", "--agent", "claude-code"}, stop()},
      {"attention", {"attention", "record", "--from-hook", "--agent", "claude-code"}, notice},
      {"sync", {"sync", "--session-start"}, ""},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    // kClaude is given because these commands run here as claude-code hook rows; the status, gate
    // and attention rows also name their agent with --agent.
    const RunResult r = call(box, c.args, c.payload, kClaude);
    expect_silent(r);
  }
}

TEST(HookCommands, RulesContextKeepsClaudeCodesWindowFigureQuietly) {
  // A claude-code session-start payload can carry the model's context window; the rules context
  // row keeps that figure in a per-session file without changing its own answer.
  Sandbox box;
  const std::string id = "0b6e2a0e-3c1d-4c5e-9f1a-0000000000aa";
  Json start = Json::parse(session_start(id));
  start["model"] = "claude-opus-4-7";
  start["context_window"] = {{"context_window_size", 1000000}};
  // The file is named from agent and session id, "claude-code-" + id + ".window.json", under
  // ~/.velmor/user/session-status.
  const fs::path file =
      box.home() / ".velmor" / "user" / "session-status" / ("claude-code-" + id + ".window.json");

  // No rules cached: nothing to answer, but the figure is kept.
  expect_silent(call(box,
                     {"rules", "context", "--phase", "session_start", "--event", "SessionStart"},
                     start.dump(), kClaude));
  // The file is written even though no rules are cached, so keeping the figure does not depend on
  // whether the row answers.
  ASSERT_TRUE(fs::is_regular_file(file));
  // Only the owner's read and write bits may be set, mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the context_window object is kept, compact, with a trailing newline; the model name from
  // the payload is not written.
  EXPECT_EQ(kept, R"({"context_window_size":1000000})"
                  "\n");

  // A payload of another agent's row keeps nothing.
  const std::string other = "0b6e2a0e-3c1d-4c5e-9f1a-0000000000bb";
  // A codex-cli payload with its own window figure: the row named with --agent codex-cli keeps
  // nothing, not even under the claude-code name for that session.
  Json codex = Json::parse(session_start(other));
  codex["context_window"] = {{"context_window_size", 400000}};
  expect_silent(call(box,
                     {"rules", "context", "--phase", "session_start", "--event", "SessionStart",
                      "--agent", "codex-cli"},
                     codex.dump()));
  EXPECT_FALSE(fs::exists(file.parent_path() / ("claude-code-" + other + ".window.json")));

  // Where the figure cannot be kept, the hook still answers as before and says nothing else.
  write_rules(box);
  // ~/.velmor is replaced by a plain file while rules are now cached, so the row has an answer but
  // cannot keep the figure.
  fs::remove_all(box.home() / ".velmor");
  std::ofstream(box.home() / ".velmor") << "a file\n";
  const RunResult r =
      call(box, {"rules", "context", "--phase", "session_start", "--event", "SessionStart"},
           start.dump(), kClaude);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The answer still arrives, shown by the no-secrets rule in stdout, and stderr stays empty: the
  // failed write does not change the row's output.
  EXPECT_NE(r.out.find("no-secrets"), std::string::npos) << r.out;
  Json bad_id = start;
  // A session id with parent-folder steps would lead outside the session-status folder if used as
  // a file name.
  bad_id["session_id"] = "../../escape";
  // Removing the blocking file lets the folder be created again, so its absence afterwards shows
  // the id was refused rather than that the write failed.
  fs::remove(box.home() / ".velmor");
  expect_silent(call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                     bad_id.dump(), kClaude));
  // Not even the user folder exists after the run: the bad id stops the write before any folder is
  // made.
  EXPECT_FALSE(fs::exists(box.home() / ".velmor" / "user"));
}

// ---- what each agent receives -------------------------------------------------------------------

TEST(HookCommands, InjectionForEachPhaseAndAgent) {
  // All four agents are bound to one change in loop implement with one ledger record, so each
  // row's expected text can be written out in full.
  Sandbox box;
  write_rules(box);
  // The staged file holds the forbidden pattern, so the no-secrets guardrail fails over the staged
  // changes.
  box.write("a.txt", "SECRET=1\n");
  box.git({"add", "a.txt"});
  bind(box, "claude-code-sess-1", "feat-a", "implement");
  bind(box, "codex-cli-sess-1", "feat-a", "implement");
  bind(box, "gemini-cli-sess-1", "feat-a", "implement");
  bind(box, "cursor-conv-1", "feat-a", "implement");
  // The single record this mark writes is the "1 ledger record" and the credited "spec-approved"
  // in the loop line.
  mark(box, "feat-a", "spec-approved");

  const std::string loop_line =
      "Loop: change feat-a: loop implement; credited milestones: spec-approved; 1 ledger record";
  // The loop line reaches an agent with a loop-status row through that row only.
  const std::string session_rules =
      "velmor: project rules for this session\n- no-secrets [error]: Never commit credentials.";
  // Both constraints' checks run over the staged changes, so 0 of 2 pass: SECRET is found and
  // README.md is absent. no-force-push states no defaultSeverity and is shown as a warning.
  const std::string commit_rules =
      "velmor: rules for this commit\n- no-secrets [error]: Never commit credentials.\n"
      "Guardrails over the staged changes: 0 of 2 passed.\n"
      "- FAILED: no-secrets [error]: Found forbidden patterns: SECRET\n"
      "- FAILED: no-force-push [warning]: Required path not found: README.md\n" +
      loop_line;
  // Push rules list the constraint that applies at pre_push, without a severity, followed by the
  // same loop line as the commit rules.
  const std::string push_rules =
      "velmor: rules for this push\n- no-force-push: Never force-push to main.\n" + loop_line;
  // Only the constraint with a commandPattern and block enforcement is named, and only when the
  // command matches its pattern.
  const std::string enforced =
      "velmor: enforced rules for this command\n- no-force-push [block]: Never force-push to main.";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string payload;
    Env env;
    std::string expected;
  };
  // The claude session-start rules carry no loop line, which comes through its separate loop
  // status row; cursor's session-start row joins rules and loop line in one additional_context
  // value.
  const std::vector<Case> cases = {
      {"claude session_start",
       {"rules", "context", "--phase", "session_start", "--event", "SessionStart"},
       session_start(),
       kClaude,
       injection("SessionStart", session_rules)},
      {"claude pre_commit",
       {"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
       claude_pre_tool_use("git commit -m x"),
       kClaude,
       injection("PreToolUse", commit_rules)},
      {"claude pre_push",
       {"rules", "context", "--phase", "pre_push", "--event", "PreToolUse"},
       claude_pre_tool_use("git push origin main"),
       kClaude,
       injection("PreToolUse", push_rules)},
      {"claude enforcement",
       {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
       claude_pre_tool_use("git push --force origin main"),
       {},
       injection("PreToolUse", enforced)},
      {"claude loop_status",
       {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       session_start(),
       {},
       injection("SessionStart",
                 "velmor: change feat-a: loop implement; credited milestones: spec-approved; 1 "
                 "ledger record")},
      {"codex session_start",
       {"rules", "context", "--phase", "session_start", "--event", "SessionStart", "--agent",
        "codex-cli"},
       session_start(),
       {},
       injection("SessionStart", session_rules)},
      {"codex pre_commit",
       {"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse", "--agent",
        "codex-cli"},
       codex_pre_tool_use("git commit -am wip"),
       {},
       injection("PreToolUse", commit_rules)},
      {"codex enforcement",
       {"rules", "context", "--event", "PreToolUse", "--agent", "codex-cli"},
       codex_pre_tool_use("git push -u --force origin"),
       {},
       injection("PreToolUse", enforced)},
      {"gemini session_start",
       {"rules", "context", "--phase", "session_start", "--event", "SessionStart", "--agent",
        "gemini-cli"},
       session_start(),
       {},
       injection("SessionStart", session_rules)},
      {"gemini loop_status",
       {"loop", "status", "--brief", "--from-hook", "--agent", "gemini-cli"},
       session_start(),
       {},
       injection("SessionStart",
                 "velmor: change feat-a: loop implement; credited milestones: spec-approved; 1 "
                 "ledger record")},
      {"cursor session_start",
       {"rules", "context", "--phase", "session_start", "--agent", "cursor"},
       cursor_session_start(),
       {},
       velmor::base::dump_json(Json{{"additional_context", session_rules + "\n" + loop_line}}) +
           "\n"},
  };
  // Every case must produce exactly its expected bytes, with status 0 and nothing on stderr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = call(box, c.args, c.payload, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
  // The enforcement row says nothing for a command no rule names.
  const RunResult quiet =
      call(box, {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
           claude_pre_tool_use("npm test"));
  // "npm test" matches no commandPattern, so the enforcement row prints nothing on either stream.
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// A rules cache that links out of the repository is not the project's: nothing of it reaches
// the agent, while a link inside the repository is followed.
TEST(HookCommands, RulesLinkedFromOutsideTheRepositoryAreNotInjected) {
  // Two copies of the same rules: one in the home folder, outside the repository, and one under
  // docs inside it.
  Sandbox box;
  // The rules path is replaced by a symbolic link in each round, so only the link's target differs
  // between the two rounds.
  const fs::path rules = velmor::paths::rules_yaml(box.repo());
  fs::create_directories(rules.parent_path());
  std::ofstream(box.home() / "rules.yaml") << kRules;
  box.write("docs/rules.yaml", kRules);
  const std::vector<std::vector<std::string>> rows = {
      {"rules", "context", "--phase", "session_start", "--event", "SessionStart"},
      {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
  };
  const std::string payloads[] = {session_start(),
                                  claude_pre_tool_use("git push --force origin main")};
  // The outside round runs first; there fs::remove finds nothing to remove and returns false
  // without an error.
  for (const bool inside : {false, true}) {
    fs::remove(rules);
    fs::create_symlink(inside ? box.repo() / "docs/rules.yaml" : box.home() / "rules.yaml", rules);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // rows[i][3] is "session_start" for the first row and "PreToolUse" for the second, which
      // tells the rows apart in the trace.
      SCOPED_TRACE(rows[i][3] + (inside ? " inside" : " outside"));
      const RunResult r = call(box, rows[i], payloads[i], kClaude);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // Output appears only for the link inside the repository; an outside target is treated as if
      // no rules were cached.
      EXPECT_EQ(r.out.empty(), !inside) << r.out;
    }
  }
}

// ---- the stop gate ----------------------------------------------------------------------------

TEST(HookCommands, GateBlocksThenGivesWayAtTheCap) {
  Sandbox box;
  // The first loop, whose document goes to a person before any code is written.
  const std::string first_loop = "spec";
  // The change is bound in loop spec with no ledger records, so the condition the gate holds that
  // loop to, spec-approved, is unmet.
  bind(box, "claude-code-sess-1", "feat-a", first_loop.c_str());
  // The text names the loop twice and gives the ledger command that records approval; the same
  // text ends every block reason and the give-way message.
  const std::string unmet = first_loop + " not approved \u2014 present the " + first_loop +
                            " to the human; on approval it is recorded (`velmor ledger mark "
                            "spec-approved --ref <spec>` if not auto-marked)";
  // Each stop is blocked with a numbered reason, 1 of 3, 2 of 3, 3 of 3, so the count must persist
  // between separate runs.
  for (int block = 1; block <= 3; ++block) {
    SCOPED_TRACE(block);
    const RunResult r = call(box, {"loop", "gate", "--agent", "claude-code"}, stop());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, velmor::base::dump_json(Json{
                         {"decision", "block"},
                         {"reason", "velmor stop gate \u2014 change feat-a, loop spec (block " +
                                        std::to_string(block) + " of 3): " + unmet}}) +
                         "\n");
  }
  // The fourth stop is let through: a systemMessage replaces the block decision and states the 3
  // blocks and what is still unmet.
  const RunResult capped = call(box, {"loop", "gate", "--agent", "claude-code"}, stop());
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(capped.out,
            velmor::base::dump_json(
                Json{{"systemMessage",
                      "velmor: the stop gate of feat-a gave way after 3 blocks in loop spec; "
                      "still unmet: " +
                          unmet}}) +
                "\n");

  // Met: the turn ends silently and the count starts afresh.
  mark(box, "feat-a", "spec-approved");
  // With spec-approved recorded the condition is met, and the gate prints nothing, so the turn
  // ends normally.
  const RunResult met = call(box, {"loop", "gate", "--agent", "claude-code"}, stop());
  EXPECT_EQ(met.status, 0);
  EXPECT_EQ(met.out + met.err, "");
  // The loop file no longer holds a "gate:" key, so no block count is left for a later unmet stop
  // to continue from.
  EXPECT_EQ(
      box.read(
             velmor::paths::loop_yaml(box.repo(), "feat-a").lexically_relative(box.repo()).string())
          .find("gate:"),
      std::string::npos);

  // Another session, not bound: never blocked.
  const RunResult other = call(box, {"loop", "gate", "--agent", "claude-code"}, stop("sess-2"));
  // sess-2 has no pointer file, so the gate has no change to hold that session to.
  EXPECT_EQ(other.out + other.err, "");
}

TEST(HookCommands, GateAnswersInCursorsFormat) {
  Sandbox box;
  // Bound in a later loop whose unmet condition is phrased from the round number, 0 here.
  bind(box, "cursor-conv-1", "feat-a", "review");
  // Written at this literal path with the same content bind writes for that loop.
  box.write(".velmor/.platform/loop/feat-a.yaml",
            "slug: feat-a\nloop: review\nwaves: []\nreview:\n  round: 0\nupdated_at: "
            "'2030-01-01T00:00:00Z'\n");
  // The cursor gate must answer its own stop payload with one JSON object on stdout.
  const RunResult r = call(box, {"loop", "gate", "--agent", "cursor"}, cursor_stop());
  EXPECT_EQ(r.status, 0);
  const std::optional<Json> answer = velmor::base::parse_json(r.out);
  ASSERT_TRUE(answer) << r.out;
  // Exactly one key, so no claude-style decision key rides along with the follow-up message.
  ASSERT_EQ(answer->size(), 1u);
  // rfind at position 0 is a prefix test: the follow-up message must begin with the block-1
  // reason, whatever follows.
  EXPECT_EQ(answer->at("followup_message")
                .get<std::string>()
                .rfind("velmor stop gate \u2014 change feat-a, loop review (block 1 of 3): review "
                       "not clean (round 0)",
                       0),
            0u);
}

// ---- check ------------------------------------------------------------------------------------

std::string check_attestation(const std::string& hash, const std::string& provenance_type = "spec",
                              const std::string& change = "feat-a") {
  // The hash is always the first line, so tests can swap that whole line. The change goes inside a
  // flow list, so an empty string gives "[]" naming no change; provenance_type lands under
  // provenance.type.
  return "staged_diff_hash: " + hash +
         "\nagent_model: m\nsummary: s\ntask_type: feature\nprovenance:\n  type: " +
         provenance_type + "\n  velmor_change_specs: [" + change +
         "]\nrules:\n  checked: true\nchanges:\n  architecture: {changed: false}\n  data_model: "
         "{changed: false}\n"
         "  data_flows: {changed: false}\n  rules: {changed: false}\n  capabilities: {changed: "
         "false}\n"
         "  surface_area: {changed: false}\n  external_services: {changed: false}\n  tech_stack: "
         "{changed: false}\n"
         "timestamp: t\nagent: a\nagent_provider: p\nagent_id: i\nagent_session_id: sess-1\n";
}

std::string whole_staged_hash(const Sandbox& box) {
  // Hashes the same staged diff the check reads; the passing cases below show the check accepts
  // this value.
  const std::string out = box.git({"diff", "--staged"});
  return velmor::base::sha256_hex_crlf_folded(out);
}

// A folder of the attestation's name in the tree (pulled with a branch, say) is refused with what
// it is and the command that moves it; done so, the commit passes, the folder's files counted.
TEST(HookCommands, CheckNamesAFolderOfTheAttestationsNameAndHowToMoveIt) {
  Sandbox box;
  box.write("a.txt", "one\n");
  // A folder with the attestation's name, holding a script, is committed with -f and --no-verify
  // so no ignore rule or hook stands in the way.
  box.write(".commit-attestation.yaml/run.sh", "#!/bin/sh\necho hidden\n");
  box.git({"add", "-f", "a.txt", ".commit-attestation.yaml"});
  box.git({"commit", "-q", "--no-verify", "-m", "folder"});
  box.write("a.txt", "two\n");
  box.git({"add", "a.txt"});
  // a.txt is changed and staged while the folder is still in the tree: the check refuses with
  // status 1 and names the git commands that move or delete the folder.
  const RunResult refused = call(box, {"check"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find(
          "\u2717 .commit-attestation.yaml is a folder in the tree, not the attestation "
          "file: move it in this commit with `git mv .commit-attestation.yaml <new name>` (or "
          "delete it with `git rm -r .commit-attestation.yaml`), then write the attestation "
          "with velmor attest\n"),
      std::string::npos)
      << refused.err;
  // Moving the folder stages a rename, which becomes part of the staged diff.
  box.git({"mv", ".commit-attestation.yaml", "tools"});
  // A hash over a.txt alone leaves the moved files out and is refused; only the whole staged
  // diff's hash passes, so the folder's files are counted.
  const std::string without_the_move =
      velmor::base::sha256_hex_crlf_folded(box.git({"diff", "--staged", "--", "a.txt"}));
  box.write(".commit-attestation.yaml", check_attestation(without_the_move));
  EXPECT_EQ(call(box, {"check"}).status, 1);
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box)));
  const RunResult passed = call(box, {"check"});
  EXPECT_EQ(passed.status, 0) << passed.err;

  // A link no commit holds is moved away by hand.
  fs::remove(box.repo() / ".commit-attestation.yaml");
  // The attestation path becomes a link to a.txt, held by no commit, so the check asks for a plain
  // mv rather than a git command.
  fs::create_symlink("a.txt", box.repo() / ".commit-attestation.yaml");
  const RunResult link = call(box, {"check"});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("\u2717 .commit-attestation.yaml is a symbolic link, not the attestation "
                          "file: move it away with `mv .commit-attestation.yaml <new name>`, then "
                          "write the attestation with velmor attest\n"),
            std::string::npos)
      << link.err;
}

TEST(HookCommands, CheckRefusesWhatItFindsAndPassesWhatItCannotDecide) {
  // One staged file and its hash serve every block below; the blocks run in order and each leaves
  // state the next one builds on.
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  const std::string hash = whole_staged_hash(box);

  {
    SCOPED_TRACE("a bad field refuses with one line per problem");
    // "feature" is no allowed provenance type; feat-a has no ledger yet, so the ledger note is
    // printed first.
    box.write(".commit-attestation.yaml", check_attestation(hash, "feature"));
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // All of stderr is three lines: the ledger note, one line for the bad field and the closing
    // refusal that tells how to write the file anew.
    EXPECT_EQ(
        r.err,
        "! change feat-a has no ledger here: its milestones were not checked\n"
        "\u2717 provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: "
        "'feature'\n"
        "\u2717 Commit refused by velmor check: fix .commit-attestation.yaml, or write it anew "
        "with velmor attest --summary \"...\" --type <task_type>, and commit again.\n");
  }
  {
    SCOPED_TRACE("a key stated twice refuses: the file decides the commit");
    // A second summary key makes the whole YAML invalid, so the check refuses instead of choosing
    // one of the two values.
    box.write(".commit-attestation.yaml", check_attestation(hash) + "summary: Another\n");
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\u2717 .commit-attestation.yaml is not valid YAML: found duplicate key "
                         "'summary' (line "),
              std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("the process gate cannot decide without a ledger: passes with a note");
    // A valid attestation for a change without a ledger: status 0, the note on stderr, the check
    // mark on stdout.
    box.write(".commit-attestation.yaml", check_attestation(hash));
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "! change feat-a has no ledger here: its milestones were not checked\n");
    EXPECT_EQ(r.out, "\u2713 Attestation checked\n");
  }
  {
    SCOPED_TRACE("a change begun here has a ledger from its loop start: none recorded refuses");
    // loop start creates feat-a's ledger and advance moves it to loop commit, so the milestones
    // that loop requires can now be counted.
    ASSERT_EQ(
        call(box, {"loop", "start", "feat-a", "--agent", "claude-code", "--session", "sess-1"})
            .status,
        0);
    ASSERT_EQ(call(box, {"loop", "advance", "feat-a", "--to", "commit"}).status, 0);
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    // With a ledger present the no-ledger note must be gone, and the refusal lists all three
    // missing milestones.
    EXPECT_EQ(r.err.find("no ledger here"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\u2717 change feat-a lacks required milestones: tests-run, dod-checked, "
                         "review-clean (record each via `velmor ledger mark <kind> --slug "
                         "feat-a` once genuinely done)\n"),
              std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("a ledger that cannot be read: the gate is skipped, the commit passes");
    // A folder at the ledger's path cannot be read: the gate is skipped with a note and the commit
    // passes.
    fs::create_directories(velmor::paths::ledger_jsonl(box.repo(), "feat-a"));
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("the process gate could not decide"), std::string::npos) << r.err;
    // The folder is removed so the later blocks find a readable ledger again.
    fs::remove(velmor::paths::ledger_jsonl(box.repo(), "feat-a"));
  }
  {
    SCOPED_TRACE("missing milestones refuse");
    // With tests-run recorded, only the two others are listed as missing, in the same order as
    // before.
    mark(box, "feat-a", "tests-run");
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\u2717 change feat-a lacks required milestones: dod-checked, "
                         "review-clean (record each via "
                         "`velmor ledger mark <kind> --slug feat-a` once genuinely done)\n"),
              std::string::npos)
        << r.err;
    mark(box, "feat-a", "dod-checked");
    mark(box, "feat-a", "review-clean");
    // With all three milestones recorded the check passes.
    EXPECT_EQ(call(box, {"check"}).status, 0);
  }
  {
    SCOPED_TRACE("a hash that is not the staged diff's refuses");
    // A second staged file changes the staged diff, so the hash written earlier no longer matches.
    box.write("b.txt", "two\n");
    box.git({"add", "b.txt"});
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    // The refusal quotes the first 12 characters of the attested hash.
    EXPECT_NE(r.err.find("\u2717 staged_diff_hash does not match the staged changes (attested " +
                         hash.substr(0, 12)),
              std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("no attestation refuses");
    // With the attestation removed, stderr must begin with the no-attestation line.
    fs::remove(box.repo() / ".commit-attestation.yaml");
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err.rfind(
            "\u2717 no .commit-attestation.yaml: write the attestation of this commit first", 0),
        0u);
  }
}

// A staged attestation would enter history: the check says so in one warning line and its
// verdict stays what the other checks find.
TEST(HookCommands, CheckWarnsOnceWhenTheAttestationIsStaged) {
  // The change list is empty, so no ledger note appears and the staged warning is the only stderr
  // line the test looks for.
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box), "spec", ""));
  const std::string warning =
      "! .commit-attestation.yaml is staged: keep it out of the commit (git rm --cached "
      ".commit-attestation.yaml); velmor archives it after the commit\n";
  const RunResult unstaged = call(box, {"check"});
  EXPECT_EQ(unstaged.status, 0) << unstaged.err;
  EXPECT_EQ(unstaged.err.find("is staged"), std::string::npos) << unstaged.err;

  // Staging the attestation leaves its hash matching, since the file itself does not count in the
  // staged diff: the check still passes and only warns.
  box.git({"add", ".commit-attestation.yaml"});
  const RunResult staged = call(box, {"check"});
  EXPECT_EQ(staged.status, 0) << staged.err;
  EXPECT_NE(staged.err.find(warning), std::string::npos) << staged.err;
  EXPECT_NE(staged.out.find("\u2713 Attestation checked\n"), std::string::npos) << staged.out;

  // A new staged file makes the check refuse on the hash; the warning still appears.
  box.write("b.txt", "two\n");
  box.git({"add", "b.txt"});
  const RunResult refused = call(box, {"check"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(warning), std::string::npos) << refused.err;
  // The first and last positions of the warning being equal means it appears exactly once.
  EXPECT_EQ(refused.err.find(warning), refused.err.rfind(warning));
}

// Lines forged after the last genuine record do not let through a commit the check refused a
// moment before; the refusal names the break.
TEST(HookCommands, CheckCreditsNothingFromABreakInTheChainOn) {
  // A single genuine tests-run record leaves milestones missing, so the check refuses before
  // anything is forged.
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box)));
  mark(box, "feat-a", "tests-run");
  const RunResult before = call(box, {"check"});
  EXPECT_EQ(before.status, 1);
  // Three milestone lines appended to the ledger file directly, not through the mark command.
  velmor::testing::forge_lines(velmor::paths::ledger_jsonl(box.repo(), "feat-a"),
                               {"spec-approved", "review-clean", "dod-checked"});
  const RunResult after = call(box, {"check"});
  EXPECT_EQ(after.status, 1);
  // The check places the chain's break at seq 1 and credits nothing from there on, so each forged
  // milestone counts as recorded once but not credited.
  const std::string why = "it comes at or after seq 1, where the ledger's hash chain breaks";
  // spec-approved is forged as well but not listed, as it is not among the milestones this refusal
  // requires.
  EXPECT_NE(after.err.find(
                "\u2717 change feat-a lacks required milestones: dod-checked (recorded 1x but not "
                "credited: " +
                why + "), review-clean (recorded 1x but not credited: " + why + ")"),
            std::string::npos)
      << after.err;
}

// A name under velmor_change_specs that is no change slug cannot be ledger-checked: the check
// refuses it as such, instead of passing the commit without its process gate.
TEST(HookCommands, CheckRefusesAChangeNameThatIsNoSlug) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  const std::string hash = whole_staged_hash(box);
  // The rule text that ends every slug refusal: lower-case letters, digits, "-" and "_", a letter
  // or digit first, at most 128 characters.
  const std::string rule =
      " (a slug holds lower-case letters, digits, \"-\" and \"_\", starts with a letter or digit, "
      "and has at most 128 characters)";
  // Each entry goes into the YAML list as written and is shown as the check reads it: text in
  // single quotes, the integer 3 bare, and the newline escaped as "\n".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'../x'", "'../x'"},        {"/etc/passwd", "'/etc/passwd'"}, {"A", "'A'"},
      {"\"\\u00e9\"", "'\u00e9'"}, {"\"feat-a\\n\"", "'feat-a\\n'"}, {"3", "3"},
  };
  for (const auto& [entry, shown] : cases) {
    SCOPED_TRACE(entry);
    box.write(".commit-attestation.yaml", check_attestation(hash, "spec", entry));
    const RunResult r = call(box, {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("\u2717 provenance.velmor_change_specs names no change: " + shown + rule + "\n"),
        std::string::npos)
        << r.err;
    // The name is refused outright, so the message that the process gate was not applied must not
    // appear.
    EXPECT_EQ(r.err.find("the process gate was not applied"), std::string::npos) << r.err;
  }
  // A single name where a list belongs is no list of changes either.
  std::string text = check_attestation(hash, "spec", "x");
  // "velmor_change_specs: [x]" is 24 characters; it becomes a plain scalar naming feat-a, which is
  // refused as no list.
  text.replace(text.find("velmor_change_specs: [x]"), 24, "velmor_change_specs: feat-a");
  box.write(".commit-attestation.yaml", text);
  const RunResult single = call(box, {"check"});
  EXPECT_EQ(single.status, 1);
  EXPECT_NE(single.err.find("\u2717 provenance.velmor_change_specs must be a list of change names, "
                            "got: 'feat-a'\n"),
            std::string::npos)
      << single.err;
}

// An attestation naming a change that another session is bound to passes, and says so in one
// line: the commit would end that session's change.
TEST(HookCommands, CheckSaysWhenTheChangeIsBoundToAnotherSession) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  // The change is started by session s2, while the attestation's agent_session_id is sess-1.
  EXPECT_EQ(
      call(box, {"loop", "start", "feat-a", "--agent", "claude-code", "--session", "s2"}).status,
      0);
  // tests-run and dod-checked are recorded for feat-a.
  for (const char* kind : {"tests-run", "dod-checked"})
    EXPECT_EQ(call(box, {"ledger", "mark", kind, "--slug", "feat-a"}).status, 0);
  // With provenance ad-hoc the check passes with status 0 and adds one note that the change is
  // bound to session s2.
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box), "ad-hoc"));
  const RunResult other = call(box, {"check"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.err.find("! change feat-a is bound to session s2, not to this attestation's "
                           "agent_session_id sess-1\n"),
            std::string::npos)
      << other.err;
  std::string own = check_attestation(whole_staged_hash(box), "ad-hoc");
  // The only "sess-1" in the attestation is its agent_session_id, 6 characters; naming s2 there
  // makes the note disappear.
  own.replace(own.find("sess-1"), 6, "s2");
  box.write(".commit-attestation.yaml", own);
  EXPECT_EQ(call(box, {"check"}).err.find("is bound to session"), std::string::npos);
}

// In a worktree the example attestation set-up wrote lies in the main worktree only (it is no
// file git keeps): the refusal points at the one that exists.
TEST(HookCommands, CheckInAWorktreePointsAtTheExampleThatExists) {
  Sandbox box;
  // setup writes the example attestation into the main worktree, and the commit gives the new
  // worktree a branch to check out.
  const RunResult setup = box.run({"setup", "--yes"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--no-verify", "-m", "set up"});
  // The worktree is a sibling of the repository folder, not inside it.
  const fs::path worktree = box.repo().parent_path() / "worktree";
  box.git({"worktree", "add", "-q", worktree.string()});
  velmor::testing::RunOptions options = box.run_options();
  options.cwd = worktree;
  // An agent's session: a person's commit would be left to the commit-msg hook.
  options.env["VELMOR_AGENT"] = "claude-code";
  // Agent and session set as a running agent would, so the check itself refuses the missing
  // attestation.
  options.env["VELMOR_SESSION_ID"] = "s1";
  const RunResult r = velmor::testing::call_velmor({"check"}, options);
  EXPECT_EQ(r.status, 1);
  // The canonical path of the main worktree's example is what the refusal must quote.
  const std::string example =
      fs::canonical(velmor::paths::example_attestation(box.repo())).string();
  EXPECT_NE(r.err.find("(example: " + example + ")"), std::string::npos) << r.err;
}

// The first commit made by following the messages: the attestation staged with everything
// else (git add -A) does not change the hash, the refusal names the pipeline that prints the
// hash, and what that pipeline prints is accepted.
TEST(HookCommands, TheHashCommandTheRefusalNamesGivesTheAcceptedHash) {
  Sandbox box;
  // A CR LF line and a file in a subfolder give the printed pipeline content where line endings
  // and the working folder could matter.
  box.write("a.txt", "one\r\ntwo\n");
  box.write("src/b.txt", "three\n");
  // A 64-character hash that cannot match, so the check refuses and prints the pipeline.
  box.write(".commit-attestation.yaml", check_attestation(std::string(64, 'a'), "ad-hoc"));
  // -A stages the attestation itself along with the two files.
  box.git({"add", "-A"});
  const RunResult refused = call(box, {"check"});
  ASSERT_EQ(refused.status, 1);
  // The pipeline is the text between this phrase and the next backtick on stderr.
  const std::string open = "or write as the hash what `";
  const std::size_t at = refused.err.find(open);
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::size_t from = at + open.size();
  const std::string command = refused.err.substr(from, refused.err.find('`', from) - from);
  EXPECT_NE(refused.err.find("(the attestation file itself never counts)"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("\u2717 Commit refused by velmor check: fix .commit-attestation.yaml, "
                             "or write it anew with velmor attest"),
            std::string::npos);

  // Pasted into a shell in a subfolder, as a user would.
  velmor::testing::RunOptions options;
  // Run from src with only HOME and GIT_CONFIG_NOSYSTEM set, as a user's shell in a subfolder
  // would run it.
  options.cwd = box.repo() / "src";
  options.env = {{"HOME", box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  const velmor::testing::RunResult printed =
      velmor::testing::run_program({"bash", "-c", command}, options);
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The hash is the output's first word and must be 64 characters long.
  const std::string hash = printed.out.substr(0, printed.out.find_first_of(" \n"));
  ASSERT_EQ(hash.size(), 64u) << printed.out;

  // The session id quoted, as an agent may copy it: the archived copy carries it plain.
  std::string text = check_attestation(hash, "ad-hoc");
  // "agent_session_id: sess-1" is 24 characters; it is replaced by the quoted form of the same id.
  text.replace(text.find("agent_session_id: sess-1"), 24, "agent_session_id: \"sess-1\"");
  box.write(".commit-attestation.yaml", text);
  // Staged again with -A; the passing check shows the pipeline's hash equals the one the check
  // computes.
  box.git({"add", "-A"});
  const RunResult accepted = call(box, {"check"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  box.git({"commit", "-q", "-m", "first"});
  const std::string head = box.git({"rev-parse", "HEAD"}).substr(0, 40);
  // After the commit, sync archives the attestation under the full 40-character commit id.
  const RunResult sync = call(box, {"sync"});
  EXPECT_NE(sync.err.find("archived the pending attestation as " + head + ".yaml"),
            std::string::npos)
      << sync.err;
  const std::string archived = box.read(".velmor/.platform/attestations/" + head + ".yaml");
  // The archived copy writes the session id without quotes.
  EXPECT_NE(archived.find("\nagent_session_id: sess-1\n"), std::string::npos) << archived;
}

TEST(HookCommands, CheckRefusesTheExamplesPlaceholdersByField) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  const std::string hash = whole_staged_hash(box);
  // Passes as it stands; each case swaps one piece of it for the example's placeholder value.
  const std::string own = check_attestation(hash, "ad-hoc");
  struct Case {
    const char* name;
    std::string from;  // replaced in the attestation by `to`
    std::string to;
    std::string line;  // the refusal's line; "" for none
  };
  // An empty line means the case must pass; otherwise the refusal must name the field and point at
  // the attestation file.
  const std::vector<Case> cases = {
      {"own values", "", "", ""},
      {"the session id", "agent_session_id: sess-1", "agent_session_id: <the agent's session id>",
       "agent_session_id still holds the example's value \"<the agent's session id>\": write this "
       "commit's own"},
      {"the example's change among the named ones", "velmor_change_specs: [feat-a]",
       "velmor_change_specs: [feat-a, upload-retry]",
       "provenance.velmor_change_specs still holds the example's value \"upload-retry\""},
      {"the summary", "summary: s", "summary: \"Add retry with backoff to the upload client\"",
       "summary still holds the example's value"},
      {"a change's summary", "data_flows: {changed: false}",
       "data_flows: {changed: true, summary: Uploads retry three times with exponential backoff}",
       "changes.data_flows.summary still holds the example's value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = own;
    if (!c.from.empty()) {
      const std::size_t at = text.find(c.from);
      // The replaced text must exist, so a case cannot pass by replacing nothing.
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.from.size(), c.to);
    }
    box.write(".commit-attestation.yaml", text);
    const RunResult r = call(box, {"check"});
    if (c.line.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("\u2717 " + c.line), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("fix .commit-attestation.yaml"), std::string::npos) << r.err;
    }
  }
}

TEST(HookCommands, ARefusalForMilestonesAloneNamesTheLedgerNotTheAttestation) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box)));
  // tests-run creates the ledger, so the two other milestones are missing while the attestation
  // itself is valid.
  mark(box, "feat-a", "tests-run");
  const RunResult r = call(box, {"check"});
  EXPECT_EQ(r.status, 1);
  // The closing line says the file is fine and points at the ledger; the line for a bad file must
  // be absent.
  EXPECT_NE(r.err.find("\u2717 Commit refused by velmor check: .commit-attestation.yaml is fine; "
                       "record the missing "
                       "milestones in the ledger with velmor ledger mark and commit again.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("fix .commit-attestation.yaml"), std::string::npos) << r.err;
}

// A git that cannot give the staged diff leaves the hash uncompared: a check that could not
// compare refuses the commit, saying why.
TEST(HookCommands, CheckRefusesWhenGitCannotGiveTheStagedDiff) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box)));
  const fs::path stub =
      box.write("stub/git", "#!/bin/sh\n[ \"$1\" = diff ] && exit 128\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  // The stub's folder comes first on PATH, so the check's git diff reaches it.
  const RunResult r =
      call(box, {"check"}, "", {{"PATH", stub.parent_path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1) << r.err;
  // The refusal states the reason and the exit status git gave.
  EXPECT_NE(r.err.find("the staged-diff hash could not be compared: git diff failed (exit status "
                       "128)"),
            std::string::npos)
      << r.err;
}

// ---- sync and attention -----------------------------------------------------------------------

TEST(HookCommands, SyncArchivesThePendingAttestationAndClearsResidue) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  // It names no change: a change named ends there, which the seal's own tests show.
  const std::string text = check_attestation(whole_staged_hash(box), "spec", "");
  // Empty change list, so no ledger enters the archive step.
  box.write(".commit-attestation.yaml", text);
  // The patch id is taken before the commit, from the same staged diff the commit records.
  const std::string patch_id = velmor::repo::hash_diff({"--staged"}, box.repo()).patch_id;
  // The commit is made while the attestation is still unchecked and pending.
  box.git({"commit", "-q", "-m", "first"});
  const std::string head = box.git({"rev-parse", "HEAD"}).substr(0, 40);
  // log.jsonl at its old place is the legacy file the sync moves.
  box.write(".velmor/.platform/config.yaml", "project_id: p\n");
  box.write(".velmor/log.jsonl", "{}\n");

  // No hook checked the commit: sync checks it now, and the archived copy says so.
  const RunResult r = call(box, {"sync"});
  EXPECT_EQ(r.status, 0);
  // One line sums it up: one commit judged, one note written, the attestation archived under the
  // head id and marked checked after the commit, the legacy file moved.
  EXPECT_EQ(r.out,
            "\u2713 Synced (local mode): judged 1 commit, wrote 1 commit record as a git "
            "note; archived the pending attestation as " +
                head + ".yaml (checked after the commit); moved legacy files: log.jsonl\n");
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  // The archive is the attestation as written plus a velmor_commit block: "checked late", "commit
  // (initial)" for a first commit, and the patch id taken before it.
  EXPECT_EQ(box.read(".velmor/.platform/attestations/" + head + ".yaml"),
            text + "velmor_commit:\n  check: checked late\n  how: commit (initial)\n  patch_id: " +
                patch_id + "\n");

  // One that attests no commit yet is kept aside, and the session-start run says nothing.
  box.write(".commit-attestation.yaml", check_attestation("0123"));
  // "0123" attests no commit, so the session-start sync sets it aside as pending without a word.
  const RunResult quiet = call(box, {"sync", "--session-start"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  int pending = 0;
  // Exactly one archived file name starts with "pending-".
  for (const auto& entry : fs::directory_iterator(velmor::paths::attestations_dir(box.repo()))) {
    if (entry.path().filename().string().rfind("pending-", 0) == 0) ++pending;
  }
  EXPECT_EQ(pending, 1);
  // A plain sync after that has nothing left to do.
  EXPECT_EQ(call(box, {"sync"}).out, "\u2713 Synced (local mode): nothing to do\n");
}

// An attestation archived because what is staged changed after it was written (another
// session staged more) is named by the check that then finds none, with what to do; once an
// attestation was written again and its commit judged, the check says the plain words again.
TEST(HookCommands, TheCheckSaysWhereAnAttestationArchivedUnusedWent) {
  Sandbox box;
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box), "spec", ""));
  // The attestation matches what is staged at first.
  EXPECT_EQ(call(box, {"check"}).status, 0);
  // Staging b.txt after the attestation was written makes it stale.
  box.write("b.txt", "two\n");
  box.git({"add", "b.txt"});
  // The session-start sync moves the stale attestation aside.
  EXPECT_EQ(call(box, {"sync", "--session-start"}).status, 0);
  ASSERT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));

  const RunResult refused = call(box, {"check"});
  EXPECT_EQ(refused.status, 1);
  // The refusal begins with the path of the pending archive.
  EXPECT_EQ(refused.err.rfind("\u2717 no .commit-attestation.yaml: the last one was archived as "
                              ".velmor/.platform/attestations/pending-",
                              0),
            0u)
      << refused.err;
  EXPECT_NE(refused.err.find(".yaml, because what is staged changed since velmor attest wrote it "
                             "(another session may have staged more); attest again with velmor "
                             "attest --summary"),
            std::string::npos)
      << refused.err;

  // A fresh attestation for both files, a commit and a sync that judges it.
  box.write(".commit-attestation.yaml", check_attestation(whole_staged_hash(box), "spec", ""));
  box.git({"commit", "-q", "-m", "both"});
  EXPECT_EQ(call(box, {"sync"}).status, 0);
  box.write("c.txt", "three\n");
  box.git({"add", "c.txt"});
  // Once a later attestation's commit has been judged, the refusal drops the hint about the
  // archived one.
  const RunResult plain = call(box, {"check"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(
      plain.err.rfind(
          "\u2717 no .commit-attestation.yaml: write the attestation of this commit first", 0),
      0u)
      << plain.err;
}

// The check accepts an attestation for what is staged, and after the commit sync archives that
// same attestation as the commit's: both read the attested hash and hash the diff alike.
TEST(HookCommands, ACommitTheCheckAcceptedIsTheOneSyncArchivesItAs) {
  // One scenario: files committed first, files staged, extra git steps, and the hash lines.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>>
        before;  // committed first (none: a first commit)
    std::vector<std::pair<std::string, std::string>> staged;  // written and added
    std::vector<std::string> git;                             // further git steps before the hash
    // hash_lines replaces the attestation's first line, so a case can put the hash under the older
    // key or inside blanks.
    std::string hash_lines;                                   // "%" stands for the hash
  };
  const std::string plain = "staged_diff_hash: %";
  // Cases vary the staged diff (first commit, CR LF, lone CR, binary bytes, rename with removal,
  // git's mnemonicPrefix side labels) and how the hash is written (older key, blanks around it).
  const std::vector<Case> cases = {
      {"a first commit", {}, {{"a.txt", "one\n"}}, {}, plain},
      {"CR LF lines", {{"a.txt", "one\n"}}, {{"a.txt", "one\r\ntwo\r\n"}}, {}, plain},
      {"a lone CR", {{"a.txt", "one\n"}}, {{"a.txt", "one\rtwo\n"}}, {}, plain},
      {"a binary file",
       {{"a.txt", "one\n"}},
       {{"b.bin", std::string("\0\1\2\r\n\3", 6)}},
       {},
       plain},
      {"a rename and a removal",
       {{"a.txt", "one\ntwo\nthree\n"}, {"b.txt", "gone\n"}},
       {},
       {"mv a.txt c.txt", "rm -q b.txt"},
       plain},
      {"sides named by diff.mnemonicPrefix",
       {{"a.txt", "one\n"}},
       {{"a.txt", "two\n"}},
       {"config diff.mnemonicPrefix true"},
       plain},
      {"the older name", {}, {{"a.txt", "one\n"}}, {}, "staged_diff_hash: ''\ndiff_hash: %"},
      {"blanks around the hash", {}, {{"a.txt", "one\n"}}, {}, "staged_diff_hash: '  %  '"},
  };
  // Splits a git step on whitespace; no step here holds a quoted word.
  const auto words = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case, so no case sees another's commits or config.
    Sandbox box;
    for (const auto& [file, text] : c.before) box.write(file, text);
    if (!c.before.empty()) {
      box.git({"add", "-A"});
      box.git({"commit", "-q", "-m", "before"});
    }
    for (const auto& [file, text] : c.staged) box.write(file, text);
    for (const auto& [file, text] : c.staged) box.git({"add", file});
    for (const std::string& step : c.git) box.git(words(step));
    std::string lines = c.hash_lines;
    // Each hash_lines holds exactly one '%', replaced by the whole staged diff's hash.
    lines.replace(lines.find('%'), 1, whole_staged_hash(box));
    std::string text = check_attestation("x", "spec", "");
    // The placeholder line "staged_diff_hash: x" is replaced by the case's lines.
    text.replace(0, text.find('\n'), lines);
    box.write(".commit-attestation.yaml", text);

    const RunResult check = call(box, {"check"});
    EXPECT_EQ(check.status, 0) << check.err;
    // Patch id of the diff the check just passed, taken before the commit.
    const std::string patch_id = velmor::repo::hash_diff({"--staged"}, box.repo()).patch_id;
    box.git({"commit", "-q", "-m", c.name});
    const std::string head = box.git({"rev-parse", "HEAD"}).substr(0, 40);
    // The archive must equal the attestation plus "check: checked", not "checked late", since the
    // check passed first; how is "commit (initial)" only when nothing was committed before.
    const RunResult sync = call(box, {"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_NE(sync.out.find("archived the pending attestation as " + head + ".yaml"),
              std::string::npos)
        << sync.out;
    // The archived copy is the attestation as written, and what the end of the commit found:
    // with the patch id of the diff the check passed.
    EXPECT_EQ(box.read(".velmor/.platform/attestations/" + head + ".yaml"),
              text + "velmor_commit:\n  check: checked\n  how: " +
                  (c.before.empty() ? "commit (initial)" : "commit") + "\n  patch_id: " + patch_id +
                  "\n");
  }
}

// What the check refuses does not attest the commit for sync either: it is kept aside as pending.
TEST(HookCommands, AnAttestationTheCheckRefusesIsArchivedAsPending) {
  // In the first two cases the real hash sits only under diff_hash while staged_diff_hash is a
  // number or blank; the older key does not make them pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a hash that is no text", "staged_diff_hash: 42\ndiff_hash: %"},
      {"a blank hash", "staged_diff_hash: '   '\ndiff_hash: %"},
      {"another diff's hash", "staged_diff_hash: " + std::string(64, 'a')},
  };
  Sandbox box;
  // round makes a.txt's content differ every time, so each case has a staged change to commit.
  int round = 0;
  for (const auto& [name, hash_lines] : cases) {
    SCOPED_TRACE(name);
    box.write("a.txt", std::to_string(++round) + "\n");
    box.git({"add", "a.txt"});
    std::string lines = hash_lines;
    if (const std::size_t at = lines.find('%'); at != std::string::npos)
      lines.replace(at, 1, whole_staged_hash(box));
    std::string text = check_attestation("x");
    text.replace(0, text.find('\n'), lines);
    box.write(".commit-attestation.yaml", text);
    EXPECT_EQ(call(box, {"check"}).status, 1);
    // The commit is made anyway; sync must not take the refused attestation as this commit's.
    box.git({"commit", "-q", "-m", name});
    const RunResult sync = call(box, {"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    // The refused attestation is archived under a "pending-" name.
    EXPECT_NE(sync.out.find("archived the pending attestation as pending-"), std::string::npos)
        << sync.out;
  }
}

TEST(HookCommands, SyncRefreshesTheCachesInConnectedModeOnly) {
  // A fake platform over TLS that requires the key sk-sync, serving one cache with 200 and the
  // other with 404.
  TestCertificates certs;
  FakePlatform fake(certs.server());
  fake.require_api_key("sk-sync");
  fake.on("GET", "/api/agent/projects/{project_id}/cache/velmorstate",
          Reply::json(200, Json{{"content", "architecture: {api: {type: service}}\n"}}));
  fake.on("GET", "/api/agent/projects/{project_id}/cache/velmordiagram",
          Reply::json(404, Json{{"error", "none"}}));
  Sandbox box;
  // Points the run at the fake, with its key and test certificates.
  const Env env = velmor::testing::platform_env(fake, certs, "sk-sync");
  // Without a project id: local mode, nothing asked of the platform.
  EXPECT_EQ(call(box, {"sync"}, "", env).out, "\u2713 Synced (local mode): nothing to do\n");
  // Without a project_id the sync stays local and no request reaches the fake.
  EXPECT_TRUE(fake.requests().empty());

  // A project id switches the same environment to connected mode.
  box.write(".velmor/.platform/config.yaml", "project_id: p-1\n");
  const RunResult r = call(box, {"sync"}, "", env);
  EXPECT_EQ(r.status, 0);
  // A 404 for the diagram is reported as not there yet, not as a failure: status 0.
  EXPECT_EQ(r.out,
            "\u2713 Synced (connected mode): refreshed velmorstate.yaml; the platform has no "
            "velmordiagram.yaml yet\n");
  EXPECT_EQ(box.read(".velmor/.platform/velmorstate.yaml").find("architecture"), 0u);
  const auto requests = fake.requests();
  // Two requests, state first then diagram, each with the project id in its path.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/agent/projects/p-1/cache/velmorstate");
  EXPECT_EQ(requests[1].path, "/api/agent/projects/p-1/cache/velmordiagram");

  // A project id written as a number names the same project.
  box.write(".velmor/.platform/config.yaml", "project_id: 42\n");
  // project_id as the YAML integer 42 appears as "42" in the path; request [2] is the first of
  // this second sync's pair.
  EXPECT_EQ(call(box, {"sync"}, "", env).status, 0);
  ASSERT_EQ(fake.requests().size(), 4u);
  EXPECT_EQ(fake.requests()[2].path, "/api/agent/projects/42/cache/velmorstate");
  box.write(".velmor/.platform/config.yaml", "project_id: p-1\n");

  // The session-start run does the same and says nothing, also when the platform is gone.
  const Env gone = {{"VELMOR_API_URL", "https://127.0.0.1:1"}, {"VELMOR_API_KEY", "sk-sync"}};
  // Port 1 on localhost, where no platform listens.
  const RunResult quiet = call(box, {"sync", "--session-start"}, "", gone);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// By hand a refresh that failed is a failure: no check mark, the cause, status 1. From a hook
// the same run says nothing and ends with 0.
TEST(HookCommands, SyncByHandSaysAFailedRefreshIsAFailure) {
  TestCertificates certs;
  FakePlatform fake(certs.server());
  fake.require_api_key("sk-sync");
  const std::string state = "/api/agent/projects/{project_id}/cache/velmorstate";
  const std::string diagram = "/api/agent/projects/{project_id}/cache/velmordiagram";
  struct Case {
    const char* name;
    std::vector<Reply> state;
    std::vector<Reply> diagram;
    // An empty url keeps the fake's address; otherwise VELMOR_API_URL is replaced.
    std::string url;  // empty: the fake's
    std::string err;  // a prefix of the error output
  };
  // Both failing alike share one reason after both names; one failing and one refreshed lists the
  // refresh after the failure; nothing listening gives a network error.
  const std::vector<Case> cases = {
      {"both down alike",
       {Reply::json(503, Json{{"message", "maintenance"}})},
       {Reply::json(503, Json{{"message", "maintenance"}})},
       "",
       "\u2717 Sync failed (connected mode): could not refresh velmorstate.yaml, "
       "velmordiagram.yaml: HTTP 503: "
       "maintenance\n"},
      {"one refused, one refreshed",
       {Reply::json(200, Json{{"content", "architecture: {}\n"}})},
       {Reply::json(500, Json{{"error", "boom"}})},
       "",
       "\u2717 Sync failed (connected mode): could not refresh velmordiagram.yaml: HTTP 500: boom; "
       "refreshed "
       "velmorstate.yaml\n"},
      {"no platform",
       {},
       {},
       "https://127.0.0.1:1",
       "\u2717 Sync failed (connected mode): could not refresh velmorstate.yaml, "
       "velmordiagram.yaml: Network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies for this case are registered before the manual run.
    for (const Reply& reply : c.state) fake.on("GET", state, reply);
    for (const Reply& reply : c.diagram) fake.on("GET", diagram, reply);
    Sandbox box;
    box.write(".velmor/.platform/config.yaml", "project_id: p-1\n");
    Env env = velmor::testing::platform_env(fake, certs, "sk-sync");
    if (!c.url.empty()) env["VELMOR_API_URL"] = c.url;
    const RunResult r = call(box, {"sync"}, "", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Exactly one newline: the whole failure is one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The API key must not appear in the error text.
    EXPECT_EQ(r.err.find("sk-sync"), std::string::npos) << r.err;

    // The same replies are registered again for the hook-form run, which asks for the same two
    // caches.
    for (const Reply& reply : c.state) fake.on("GET", state, reply);
    for (const Reply& reply : c.diagram) fake.on("GET", diagram, reply);
    const RunResult quiet = call(box, {"sync", "--session-start"}, "", env);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
  }
}

// A platform that takes the connection and never answers holds neither the agent's session
// start nor `git commit`: the hook's calls end at the hook bound, silently, with status 0.
TEST(HookCommands, APlatformThatNeverAnswersHoldsNoHook) {
  TestCertificates certs;
  // A listener that accepts connections and never answers.
  const velmor::testing::SilentListener silent;
  Sandbox box;
  box.write(".velmor/.platform/config.yaml", "project_id: p-1\n");
  box.write("a.txt", "one\n");
  // The clone's configuration stays out of git, as set-up's .gitignore keeps it.
  box.git({"add", "a.txt"});
  // Installs the post-commit script, so git commit runs velmor through PATH after the commit.
  const fs::path hook =
      box.write(".git/hooks/post-commit", velmor::hooks::scripts::post_commit_upload_script());
  fs::permissions(hook, fs::perms::owner_all);

  RunOptions options;
  options.cwd = box.repo();
  // Only a hook that never ends meets this limit: git's and velmor's starts take what a loaded
  // machine gives them. Whether the platform held a call is told by its connections below.
  options.timeout_seconds = 120;
  // PATH puts the tested binary's folder first so the hook script reaches it; SSL_CERT_FILE points
  // TLS at the test authority.
  options.env = {
      {"HOME", box.home().string()},
      {"TERM", "dumb"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"VELMOR_API_URL", silent.url()},
      {"VELMOR_API_KEY", "sk-sync"},
      {"SSL_CERT_FILE", certs.ca_file().string()},
      {"PATH", velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin"}};
  // The session-start sync, run as the binary against the silent listener.
  const RunResult start = velmor::testing::run_velmor({"sync", "--session-start"}, options);
  EXPECT_FALSE(start.timed_out);
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.out + start.err, "");

  // A real git commit, which runs the installed post-commit hook.
  const RunResult commit =
      velmor::testing::run_program({"git", "commit", "-q", "-m", "first"}, options);
  EXPECT_FALSE(commit.timed_out);
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(commit.err, "");

  // The hook's bound, not the connection's own limit, ended each call the platform held.
  EXPECT_GE(silent.connections(), 1u);
  // The longest time the listener held a connection stays below the client's connect timeout, so
  // the hook's own bound ended each call.
  EXPECT_LT(silent.longest_hold(),
            std::chrono::seconds(velmor::protocol::http_client::CONNECT_TIMEOUT_SECONDS));
}

// By hand, a record that cannot be written is one error line and status 1.
TEST(HookCommands, AttentionRecordByHandReportsAFailedWrite) {
  Sandbox box;
  // ~/.velmor is a file, so the record cannot be written.
  std::ofstream(box.home() / ".velmor") << "a file where the folder goes\n";
  // Without --from-hook the run counts as by hand and must report the failure.
  const RunResult r = call(box, {"attention", "record", "--agent", "claude-code"},
                           notification("Claude needs your permission to use Bash"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Stderr starts with the failure marker and the count of newlines makes it one line.
  EXPECT_EQ(r.err.rfind("\u2717 attention record failed: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(HookCommands, AttentionRecordsNotificationsInABoundedFile) {
  Sandbox box;
  const fs::path file = box.home() / ".velmor" / "attention.jsonl";
  // The first record, written from a hook row.
  RunResult r = call(box, {"attention", "record", "--from-hook", "--agent", "claude-code"},
                     notification("Claude needs your permission to use Bash"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const std::optional<Json> item = velmor::base::parse_json(line);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("agent"), "claude-code");
  EXPECT_EQ(item->at("session_id"), "sess-1");
  EXPECT_EQ(item->at("kind"), "permission");
  EXPECT_EQ(item->at("text"), "Claude needs your permission to use Bash");
  // repo holds the repository's canonical path.
  EXPECT_EQ(fs::path(item->at("repo").get<std::string>()), fs::canonical(box.repo()));
  // Owner read and write only, mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Not a notification, or an agent without attention items: nothing recorded.
  call(box, {"attention", "record", "--from-hook", "--agent", "claude-code"}, stop());
  // A stop payload and a codex-cli notification; neither run is checked on its own, only the line
  // and size bounds below.
  call(box, {"attention", "record", "--from-hook", "--agent", "codex-cli"},
       notification("approve?"));

  // 40 notifications of 3000 characters, about 120000 bytes of text, far past the bound, so the
  // file must have been cut down.
  const std::string long_text(3000, 'q');
  for (int i = 0; i < 40; ++i)
    call(box, {"attention", "record", "--from-hook", "--agent", "claude-code"},
         notification(long_text));
  std::ifstream again(file);
  int lines = 0;
  while (std::getline(again, line)) ++lines;
  // At roughly 3000 bytes a line, 64 KiB holds about 21 lines, so at least 20 lines shows the file
  // was trimmed, not emptied.
  EXPECT_LE(lines, 50);
  EXPECT_GE(lines, 20);
  // At most 64 * 1024 + 2048 = 67584 bytes.
  EXPECT_LE(fs::file_size(file), 64u * 1024 + 2048);
}

// ---- every installed row ----------------------------------------------------------------------

// Runs a hook row's shell line as the agent does, with our binary first on PATH.
RunResult run_row(const Sandbox& box, const std::string& command, const std::string& payload) {
  RunOptions options;
  options.cwd = box.repo();
  const std::string path =
      velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin";
  // Variables that could choose an agent, log level or session are given no value; CLAUDECODE is
  // set for every row, as it would be under the claude-code agent.
  options.env = {{"HOME", box.home().string()},
                 {"PATH", path},
                 {"VELMOR_AGENT", std::nullopt},
                 {"VELMOR_LOG", std::nullopt},
                 {"CLAUDECODE", "1"},
                 {"VELMOR_SESSION_ID", std::nullopt},
                 {"VELMOR_LOOP_SESSION_ID", std::nullopt}};
  options.stdin_data = payload;
  // Run through sh -c, the way agents run a hook's command line.
  return velmor::testing::run_program({"sh", "-c", command}, options);
}

TEST(HookCommands, EveryInstalledRowRunsToItsOutcome) {
  // Rules cached and a session bound in loop spec, so the claude-code stop gate has an unmet
  // condition.
  Sandbox box;
  write_rules(box);
  bind(box, "claude-code-sess-1", "feat-a", "spec");
  std::vector<velmor::agents::base::HookRow> rows;
  const velmor::agents::claude_link::ClaudeLinkAdapter claude;
  // The session-start row is taken apart from the other claude rows and dereferenced, so it must
  // exist.
  rows.push_back(*claude.get_session_start_config());
  for (auto& row : claude.get_hook_configs()) rows.push_back(row);
  for (auto& row : velmor::agents::codex_link::CodexLinkAdapter().get_hook_configs())
    rows.push_back(row);
  for (auto& row : velmor::agents::gemini_link::GeminiLinkAdapter().get_hook_configs())
    rows.push_back(row);
  for (auto& row : velmor::agents::cursor::CursorAdapter().get_hook_configs()) rows.push_back(row);

  // The payload is chosen by the row's event; events not listed get an empty payload.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    std::string payload;
    if (row.event == "PreToolUse") payload = claude_pre_tool_use("git commit -m x");
    if (row.event == "PostToolUse")
      payload =
          R"({"session_id":"sess-1","hook_event_name":"PostToolUse","tool_name":"ExitPlanMode","tool_input":{"plan":"# Plan"}})";
    if (row.event == "SessionStart") payload = session_start();
    if (row.event == "sessionStart") payload = cursor_session_start();
    if (row.event == "Stop") payload = stop();
    if (row.event == "stop") payload = cursor_stop();
    if (row.event == "Notification") payload = notification("Claude is waiting for your input");
    const RunResult r = run_row(box, row.command, payload);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Any output must parse as one JSON document.
    if (!r.out.empty()) {
      EXPECT_TRUE(velmor::base::parse_json(r.out)) << r.out;
    }
    // The claude-code stop gate blocks, as spec is not yet approved.
    if (row.phase == "stop_gate" && row.type == "claude-code-hook") {
      EXPECT_NE(r.out.find("\"decision\":\"block\""), std::string::npos) << r.out;
    }
  }
}

// Each agent's session-start rows together tell it the state of its change once.
TEST(HookCommands, EachAgentReadsTheLoopLineOnceAtSessionStart) {
  Sandbox box;
  write_rules(box);
  // All four keys bound to feat-a in loop implement.
  for (const char* key :
       {"claude-code-sess-1", "codex-cli-sess-1", "gemini-cli-sess-1", "cursor-conv-1"}) {
    bind(box, key, "feat-a", "implement");
  }
  std::vector<std::pair<std::string, std::vector<velmor::agents::base::HookRow>>> agents;
  const velmor::agents::claude_link::ClaudeLinkAdapter claude;
  agents.emplace_back("claude-code", claude.get_hook_configs());
  // The claude session-start row is added to its list, as in the test above.
  agents.back().second.push_back(*claude.get_session_start_config());
  agents.emplace_back("codex-cli",
                      velmor::agents::codex_link::CodexLinkAdapter().get_hook_configs());
  agents.emplace_back("gemini-cli",
                      velmor::agents::gemini_link::GeminiLinkAdapter().get_hook_configs());
  agents.emplace_back("cursor", velmor::agents::cursor::CursorAdapter().get_hook_configs());
  for (const auto& [agent, rows] : agents) {
    SCOPED_TRACE(agent);
    std::string said;
    int session_rows = 0;
    for (const auto& row : rows) {
      // Only session-start rows, under either spelling of the event.
      if (row.event != "SessionStart" && row.event != "sessionStart") continue;
      ++session_rows;
      const RunResult r =
          run_row(box, row.command, agent == "cursor" ? cursor_session_start() : session_start());
      EXPECT_EQ(r.status, 0) << r.err;
      said += r.out;
    }
    // Each agent has at least one session-start row, its rows together must carry the rules, and
    // the loop line must appear exactly once across them.
    EXPECT_GE(session_rows, 1);
    EXPECT_NE(said.find("Never commit credentials"), std::string::npos) << said;
    const std::string loop = "change feat-a: loop implement";
    const std::size_t first = said.find(loop);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(loop, first + 1), std::string::npos) << said;
  }
}

// A repository set up for Claude Code: every row `setup` installed runs to its outcome, and
// the git hooks check the attestation before the commit and archive it after.
TEST(HookCommands, ARepositorySetUpForClaudeCodeRunsEveryInstalledRow) {
  Sandbox box;
  // A .claude folder in the repository for setup to find before it installs.
  fs::create_directories(box.repo() / ".claude");
  const RunResult setup = box.run({"setup", "--yes"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  write_rules(box);
  bind(box, "claude-code-sess-1", "feat-a", "spec");

  const std::optional<Json> settings = velmor::base::parse_json(box.read(".claude/settings.json"));
  ASSERT_TRUE(settings);
  int rows = 0;
  for (const auto& [event, groups] : settings->at("hooks").items()) {
    for (const Json& group : groups) {
      for (const Json& hook : group.at("hooks")) {
        // Only hook entries carrying velmorPhase are counted and run.
        if (!hook.contains("velmorPhase")) continue;
        ++rows;
        const std::string command = hook.at("command").get<std::string>();
        SCOPED_TRACE(command);
        const std::string phase = hook.at("velmorPhase").get<std::string>();
        std::string payload = session_start();
        // For PreToolUse, a commit for pre_commit and a force push otherwise, so the enforcement
        // row has a matching command.
        if (event == "PreToolUse") {
          payload = claude_pre_tool_use(phase == "pre_commit" ? "git commit -m x"
                                                              : "git push --force origin main");
        }
        if (event == "PostToolUse") {
          payload =
              R"({"session_id":"sess-1","hook_event_name":"PostToolUse","tool_name":"ExitPlanMode","tool_input":{"plan":"# Plan"}})";
        }
        if (event == "Stop") payload = stop();
        if (event == "Notification")
          payload = notification("Claude needs your permission to use Bash");
        const RunResult r = run_row(box, command, payload);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // These phases act without output; the stop gate blocks; every other row answers with
        // hookSpecificOutput for its event.
        if (phase == "session_sync" || phase == "auto_mark_spec_approved" || phase == "attention") {
          EXPECT_EQ(r.out, "");
        } else if (phase == "stop_gate") {
          EXPECT_EQ(r.out.rfind("{\"decision\":\"block\",\"reason\":\"velmor stop gate", 0), 0u)
              << r.out;
        } else {
          EXPECT_EQ(r.out.rfind("{\"hookSpecificOutput\":{\"hookEventName\":\"" + event + "\"", 0),
                    0u)
              << r.out;
        }
      }
    }
  }
  // Nine installed rows ran, and the notification row created the attention file.
  EXPECT_EQ(rows, 9);
  EXPECT_TRUE(fs::exists(box.home() / ".velmor" / "attention.jsonl"));

  // git's hooks: no attestation refuses the commit; a sound one lets it through, and the
  // post-commit sync archives it under the new commit.
  box.write("a.txt", "one\n");
  box.git({"add", "a.txt"});
  // git commit through the row runner, so git's hooks find the binary on PATH; with no attestation
  // the commit is refused.
  const RunResult refused = run_row(box, "git commit -q -m first", "");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("no .commit-attestation.yaml"), std::string::npos) << refused.err;
  // Names other-change, which has no ledger, so its milestones are not checked and the commit
  // passes.
  box.write(".commit-attestation.yaml",
            check_attestation(whole_staged_hash(box), "spec", "other-change"));
  const RunResult committed = run_row(box, "git commit -q -m first", "");
  EXPECT_EQ(committed.status, 0) << committed.err;
  const std::string head = box.git({"rev-parse", "HEAD"}).substr(0, 40);
  // After the commit the attestation file is gone from the working tree and archived under the new
  // commit's id.
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));
}

}  // namespace
