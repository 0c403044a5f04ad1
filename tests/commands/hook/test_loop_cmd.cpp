// The `loop` group as a whole: bad input to any of its verbs, changes carried from start to commit
// through the rows set-up installed (the real binary), and every command finding the change of
// the session that runs it. Each verb's own tests are in `test_loop_cmd_<verb>.cpp`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/hook/loop_fixture.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/test_db.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/paths.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

// ---- bad input --------------------------------------------------------------------------------

TEST(LoopCommands, BadInputIsOneLineAndChangesNothing) {
  enum class Prepare {
    none,
    started,
    state_link,
    state_folder,
    state_not_yaml,
    pointer_nowhere,
    platform_link,
    abandoned
  };
  struct Case {
    const char* what;
    Prepare prepare;
    std::vector<std::string> args;
    int status;
    std::string said;  // part of the one line
  };
  const std::string not_state = "loop state of feat-a (";
  const Case cases[] = {
      {"start: path characters", Prepare::none, {"start", "../x"}, 1, "invalid slug: '../x'"},
      {"start: a folder path", Prepare::none, {"start", "a/b"}, 1, "invalid slug: 'a/b'"},
      {"start: capitals, said what a slug holds",
       Prepare::none,
       {"start", "Bad_Slug"},
       1,
       "invalid slug: 'Bad_Slug' (a slug holds lower-case letters, digits, \"-\" and \"_\", starts "
       "with a letter or digit, and has at most 128 characters)"},
      {"start: a slug cut short",
       Prepare::none,
       {"start", "fix-"},
       1,
       "invalid slug: 'fix-' (a slug holds lower-case letters, digits, \"-\" and \"_\", starts "
       "with a letter or digit, and has at most 128 characters; a new change's slug ends with a "
       "letter or digit)"},
      {"start: no slug", Prepare::none, {"start"}, 2, "Missing argument"},
      {"start: a state that is a link",
       Prepare::state_link,
       {"start", "feat-a"},
       1,
       "is not a regular file"},
      {"start: a state that is a folder",
       Prepare::state_folder,
       {"start", "feat-a"},
       1,
       "is not a regular file"},
      {"start: a state that is not YAML",
       Prepare::state_not_yaml,
       {"start", "feat-a"},
       1,
       "is not YAML"},
      {"start: a linked cache folder",
       Prepare::platform_link,
       {"start", "feat-a", "--agent", "claude-code", "--session", "s1"},
       1,
       "is a symbolic link"},
      {"advance: a linked cache folder",
       Prepare::platform_link,
       {"advance", "feat-a", "--to", "review"},
       1,
       "is a symbolic link"},
      {"advance: unknown loop",
       Prepare::started,
       {"advance", "--to", "shipping"},
       1,
       "unknown loop 'shipping' (valid: spec, implement, review, commit)"},
      {"advance: missing tasks file",
       Prepare::started,
       {"advance", "--waves-from", "nope.md"},
       1,
       "no wave tasks found in nope.md"},
      {"advance: tasks file is a folder",
       Prepare::started,
       {"advance", "--waves-from", ".git"},
       1,
       "cannot read tasks file"},
      {"advance: tasks file not UTF-8",
       Prepare::started,
       {"advance", "--waves-from", "bad.md"},
       1,
       "tasks file is not UTF-8"},
      {"advance: tasks file without tasks",
       Prepare::started,
       {"advance", "--waves-from", "empty.md"},
       1,
       "no wave tasks found in empty.md"},
      {"advance: a known loop with a bad tasks file",
       Prepare::started,
       {"advance", "--to", "implement", "--waves-from", "nope.md"},
       1,
       "no wave tasks found"},
      {"advance: path characters",
       Prepare::started,
       {"advance", "../x"},
       1,
       "invalid slug: '../x'"},
      {"advance: no state",
       Prepare::none,
       {"advance", "feat-b", "--to", "review"},
       1,
       "no loop state for 'feat-b' \u2014 run `velmor loop start feat-b` first"},
      {"advance: nothing in flight",
       Prepare::none,
       {"advance", "--to", "review"},
       1,
       "no active change"},
      {"advance: --to without a value",
       Prepare::started,
       {"advance", "--to"},
       2,
       "requires an argument"},
      {"advance: a state that is a link",
       Prepare::state_link,
       {"advance", "feat-a", "--to", "review"},
       1,
       "is not a regular file"},
      {"advance: a state that is not YAML",
       Prepare::state_not_yaml,
       {"advance", "feat-a", "--to", "review"},
       1,
       "is not YAML"},
      {"advance: a binding that points nowhere",
       Prepare::pointer_nowhere,
       {"advance", "--to", "review"},
       1,
       "no loop state for 'ghost'"},
      {"status: a binding that points nowhere",
       Prepare::pointer_nowhere,
       {"status"},
       1,
       "change 'ghost' has no loop state and no ledger"},
      {"status: a state that is a folder",
       Prepare::state_folder,
       {"status"},
       1,
       "is not a regular file"},
      {"status: a state that is not YAML", Prepare::state_not_yaml, {"status"}, 1, "is not YAML"},
      {"status: nothing in flight", Prepare::none, {"status"}, 1, "no active change"},
      {"report: a binding that points nowhere",
       Prepare::pointer_nowhere,
       {"report"},
       1,
       "change 'ghost' has no loop state and no ledger"},
      {"report: path characters", Prepare::none, {"report", "a/../b"}, 1, "invalid slug: 'a/../b'"},
      {"report: a state that is a link",
       Prepare::state_link,
       {"report", "feat-a"},
       1,
       "is not a regular file"},
      {"report: unknown slug",
       Prepare::none,
       {"report", "feat-z"},
       1,
       "change 'feat-z' has no loop state"},
      {"abandon: no reason",
       Prepare::started,
       {"abandon", "feat-a"},
       2,
       "Missing option '--reason'"},
      {"abandon: a blank reason",
       Prepare::started,
       {"abandon", "feat-a", "--reason", " \t"},
       2,
       "Invalid value for '--reason'"},
      {"abandon: no slug", Prepare::started, {"abandon", "--reason", "r"}, 2, "Missing argument"},
      {"abandon: path characters",
       Prepare::none,
       {"abandon", "../x", "--reason", "r"},
       1,
       "invalid slug: '../x'"},
      {"abandon: nothing in flight",
       Prepare::none,
       {"abandon", "feat-a", "--reason", "r"},
       1,
       "no change feat-a is in flight: nothing to abandon"},
      {"abandon: another change than the one in flight",
       Prepare::started,
       {"abandon", "feat-b", "--reason", "r"},
       1,
       "no change feat-b is in flight: nothing to abandon"},
      {"abandon: a change abandoned already",
       Prepare::abandoned,
       {"abandon", "feat-a", "--reason", "r"},
       1,
       "change feat-a was abandoned already"},
      {"abandon: a state that is a link",
       Prepare::state_link,
       {"abandon", "feat-a", "--reason", "r"},
       1,
       "change feat-a was not abandoned: its loop state is a symbolic link"},
      {"abandon: a linked cache folder",
       Prepare::platform_link,
       {"abandon", "feat-a", "--reason", "r"},
       1,
       "is a symbolic link"},
      {"watch: path characters",
       Prepare::none,
       {"watch", "--slug", "../x"},
       1,
       "invalid slug: '../x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("bad.md", "- [ ] **W1-T1** \xff\xfe\n");
    box.write("empty.md", "# nothing to do\n");
    const fs::path state = velmor::paths::loop_yaml(box.repo(), "feat-a");
    const auto bind_default = [&box](const std::string& slug) {
      box.write(velmor::paths::loop_pointer(box.repo(), "default")
                    .lexically_relative(box.repo())
                    .string(),
                "created_at: '2030-01-01T00:00:00Z'\nsession_id: null\nslug: " + slug + "\n");
    };
    const fs::path outside = box.home() / "outside";
    if (c.prepare == Prepare::platform_link) {
      // The cache folder leads out of the repository, to a loop folder with the change in it.
      box.write("outside/loop/feat-a.yaml", "slug: feat-a\nloop: spec\n");
      fs::create_directories(velmor::paths::repo_dir(box.repo()));
      fs::create_directory_symlink(outside, velmor::paths::platform_dir(box.repo()));
    } else if (c.prepare != Prepare::none && c.prepare != Prepare::started &&
               c.prepare != Prepare::abandoned) {
      bind_default(c.prepare == Prepare::pointer_nowhere ? "ghost" : "feat-a");
    }
    switch (c.prepare) {
      case Prepare::none: break;
      case Prepare::started: ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0); break;
      case Prepare::abandoned:
        ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
        ASSERT_EQ(loop(box, {"abandon", "feat-a", "--reason", "first"}).status, 0);
        break;
      case Prepare::state_link:
        box.write("elsewhere.yaml", "slug: feat-a\nloop: spec\n");
        fs::create_directories(state.parent_path());
        fs::create_symlink(box.repo() / "elsewhere.yaml", state);
        break;
      case Prepare::state_folder: fs::create_directories(state); break;
      case Prepare::state_not_yaml:
        box.write(state.lexically_relative(box.repo()).string(), "loop: [spec\n");
        break;
      case Prepare::pointer_nowhere: break;
      case Prepare::platform_link: break;
    }
    const std::set<fs::path> outside_before = files_below(outside);
    const std::map<std::string, std::string> before = stored_files(box);
    const RunResult r = loop(box, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(lines_in(r.err), 1u) << r.err;
    }
    EXPECT_EQ(stored_files(box), before);
    EXPECT_EQ(files_below(outside), outside_before);
  }
}

// ---- one change per agent, from start to commit, through the rows set-up installed -------------

// The commands of the rows set-up wrote into an agent's hook file, by velmor phase.
std::map<std::string, std::string> installed_rows(const Sandbox& box, const std::string& file) {
  std::map<std::string, std::string> rows;
  const std::optional<Json> settings = velmor::base::parse_json(box.read(file));
  EXPECT_TRUE(settings) << file;
  if (!settings) return rows;
  for (const auto& [event, groups] : settings->at("hooks").items()) {
    for (const Json& group : groups) {
      for (const Json& hook : group.at("hooks")) {
        if (hook.contains("velmorPhase"))
          rows[hook.at("velmorPhase").get<std::string>()] = hook.at("command").get<std::string>();
      }
    }
  }
  return rows;
}

// The agent's shell: the built binary first on PATH, the agent's own variables set, ours unset.
RunOptions shell_options(const Sandbox& box, const Env& agent_env,
                         const std::string& payload = "") {
  RunOptions options;
  options.cwd = box.repo();
  options.env = {
      {"HOME", box.home().string()},
      {"PATH", velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin"},
      {"VELMOR_AGENT", std::nullopt},
      {"VELMOR_LOG", std::nullopt},
      {"VELMOR_SESSION_ID", std::nullopt},
      {"VELMOR_LOOP_SESSION_ID", std::nullopt},
      {"CLAUDECODE", std::nullopt},
      {"CLAUDE_CODE_SESSION_ID", std::nullopt},
      {"CODEX_THREAD_ID", std::nullopt}};
  for (const auto& [name, value] : agent_env) options.env[name] = value;
  options.stdin_data = payload;
  return options;
}

// A shell line as the agent (or git) runs it.
RunResult in_shell(const Sandbox& box, const std::string& command, const Env& agent_env,
                   const std::string& payload = "") {
  return velmor::testing::run_program({"sh", "-c", command},
                                      shell_options(box, agent_env, payload));
}

// A velmor command the agent types in its shell, run in process.
RunResult typed(const Sandbox& box, const std::vector<std::string>& args, const Env& agent_env) {
  return velmor::testing::call_velmor(args, shell_options(box, agent_env));
}

struct Agent {
  std::string name;       // as the agent passes it
  std::string rows_file;  // where set-up wrote its rows
  std::string session;
  std::string slug;
  Env env;  // what the agent's own shell carries
};

std::string stop_payload(const Agent& agent) {
  return velmor::base::dump_json(Json{{"session_id", agent.session},
                                      {"transcript_path", nullptr},
                                      {"hook_event_name", "Stop"},
                                      {"stop_hook_active", false}});
}

std::string attestation_for(const Sandbox& box, const Agent& agent) {
  const std::string hash = velmor::base::sha256_hex_crlf_folded(box.git({"diff", "--staged"}));
  return "staged_diff_hash: " + hash +
         "\nagent_model: m\nsummary: s\ntask_type: feature\nprovenance:\n  type: spec\n"
         "  velmor_change_specs: [" +
         agent.slug +
         "]\nrules:\n  checked: true\nchanges:\n"
         "  architecture: {changed: false}\n  data_model: {changed: false}\n  data_flows: "
         "{changed: false}\n"
         "  rules: {changed: false}\n  capabilities: {changed: false}\n  surface_area: {changed: "
         "false}\n"
         "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
         "timestamp: t\nagent: " +
         agent.name + "\nagent_provider: p\nagent_id: i\nagent_session_id: " + agent.session + "\n";
}

TEST(WorkLoop, ClaudeCodeAndCodexCliCarryAChangeFromStartToCommit) {
  Sandbox box;
  fs::create_directories(box.repo() / ".claude");
  fs::create_directories(box.repo() / ".codex");
  const RunResult setup = in_shell(box, "velmor setup --yes", {});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  box.write("README.md", "start\n");
  box.git({"add", "README.md"});
  box.git({"commit", "-q", "--no-verify", "-m", "start"});

  const std::vector<Agent> agents = {
      {"claude-code",
       ".claude/settings.json",
       "cc-1",
       "feat-a",
       {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "cc-1"}}},
      {"codex", ".codex/hooks.json", "cx-1", "feat-b", {{"CODEX_THREAD_ID", "cx-1"}}},
  };
  const std::string spec_unmet = "spec not approved";
  for (const Agent& agent : agents) {
    SCOPED_TRACE(agent.name);
    const std::map<std::string, std::string> rows = installed_rows(box, agent.rows_file);
    ASSERT_TRUE(rows.count("stop_gate") && rows.count("session_start") &&
                rows.count("loop_status"));
    auto stop = [&] { return in_shell(box, rows.at("stop_gate"), agent.env, stop_payload(agent)); };

    // The agent starts its change in its own shell; the binding is its session's.
    const RunResult started =
        typed(box, {"loop", "start", agent.slug, "--agent", agent.name}, agent.env);
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_NE(started.out.find("bound to this session"), std::string::npos) << started.out;

    // At session start its context names the change.
    const std::string start_payload = velmor::base::dump_json(Json{
        {"session_id", agent.session}, {"hook_event_name", "SessionStart"}, {"source", "startup"}});
    std::string context;
    for (const char* phase : {"session_start", "loop_status"}) {
      const RunResult r = in_shell(box, rows.at(phase), agent.env, start_payload);
      EXPECT_EQ(r.status, 0);
      context += r.out;
    }
    EXPECT_NE(context.find("change " + agent.slug + ": loop spec"), std::string::npos) << context;

    // Stop is held until the plan is approved.
    RunResult r = stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"decision\":\"block\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("change " + agent.slug + ", loop spec (block 1 of 3): " + spec_unmet),
              std::string::npos)
        << r.out;

    if (rows.count("auto_mark_spec_approved")) {
      // Claude Code's plan approval, as today's release sends it.
      const std::string approval =
          R"({"session_id":")" + agent.session +
          R"(","hook_event_name":"PostToolUse","tool_name":"ExitPlanMode","tool_input":{},)"
          R"("tool_response":{"plan":"# Plan\n1. x\n","isAgent":false,"filePath":"/home/u/.claude/plans/p.md"}})";
      r = in_shell(box, rows.at("auto_mark_spec_approved"), agent.env, approval);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
    } else {
      r = typed(box, {"ledger", "mark", "spec-approved", "--slug", agent.slug}, agent.env);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    r = stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");

    // In the commit loop Stop names what is missing until it is marked.
    r = typed(box, {"loop", "advance", agent.slug, "--to", "commit"}, agent.env);
    ASSERT_EQ(r.status, 0) << r.err;
    r = stop();
    EXPECT_NE(r.out.find("loop commit (block 1 of 3): commit loop incomplete \\u2014 missing "
                         "milestones: tests-run, "
                         "dod-checked, review-clean"),
              std::string::npos)
        << r.out;
    for (const std::vector<std::string>& mark : std::vector<std::vector<std::string>>{
             {"tests-run", "--evidence", "cmd=make", "--evidence", "exit=0"},
             {"dod-checked"},
             {"review-clean"}}) {
      std::vector<std::string> args = {"ledger", "mark"};
      args.insert(args.end(), mark.begin(), mark.end());
      args.insert(args.end(), {"--slug", agent.slug});
      r = typed(box, args, agent.env);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    r = stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");

    // The commit goes through the installed git hooks with its attestation.
    box.write(agent.slug + ".txt", agent.name + "\n");
    box.git({"add", agent.slug + ".txt"});
    r = in_shell(box, "git commit -q -m " + agent.slug, agent.env);
    EXPECT_NE(r.status, 0) << "committed without an attestation";
    box.write(".commit-attestation.yaml", attestation_for(box, agent));
    r = in_shell(box, "git commit -q -m " + agent.slug, agent.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string head = box.git({"rev-parse", "HEAD"}).substr(0, 40);
    EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));

    // The report shows it all.
    r = typed(box, {"loop", "report", agent.slug}, agent.env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& kind :
         std::vector<std::string>{"spec-approved", "tests-run", "dod-checked", "review-clean"}) {
      EXPECT_NE(r.out.find(kind + "  credited"), std::string::npos) << kind << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("\nGate\n  met"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chain verified"), std::string::npos) << r.out;
  }
}

// ---- two changes in a row, each ending at its commit, as Codex CLI carries them -----------------

// Where Codex CLI keeps a session's rollout.
fs::path codex_rollout_path(const Sandbox& box, const std::string& session) {
  return box.home() / ".codex/sessions/2026/12/13" /
         ("rollout-2026-12-13T13-55-21-" + session + ".jsonl");
}

// A hook payload of Codex CLI 0.171.0, cut to the fields it sends with every event. Its hook
// rows run without its shell's variables: the session is only the payload's.
std::string codex_payload(const Sandbox& box, const std::string& session, const std::string& event,
                          const Json& more) {
  Json payload = {
      {"session_id", session},      {"transcript_path", codex_rollout_path(box, session).string()},
      {"cwd", box.repo().string()}, {"hook_event_name", event},
      {"model", "gpt-5.5"},         {"permission_mode", "bypassPermissions"}};
  for (const auto& [key, value] : more.items()) payload[key] = value;
  return velmor::base::dump_json(payload);
}

// The first line of the rollout Codex CLI keeps of a session, which `session show` reads.
void codex_rollout(const Sandbox& box, const std::string& session) {
  const fs::path file = codex_rollout_path(box, session);
  fs::create_directories(file.parent_path());
  std::ofstream(file)
      << velmor::base::dump_json(
             Json{{"type", "session_meta"},
                  {"payload",
                   {{"id", session}, {"cwd", box.repo().string()}, {"cli_version", "0.171.0"}}}})
      << "\n";
}

// What a hook row told the agent: the stop gate's reason, or the injected context.
std::string told(const RunResult& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  if (r.out.empty()) return "";
  const std::optional<Json> answer = velmor::base::parse_json(r.out);
  EXPECT_TRUE(answer && answer->is_object()) << r.out;
  if (!answer || !answer->is_object()) return r.out;
  if (answer->contains("reason"))
    return (*answer)["decision"].get<std::string>() + ": " + (*answer)["reason"].get<std::string>();
  return (*answer)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

// Two changes one after the other in one repository, each by its own Codex CLI session, through
// the rows and git hooks set-up installed: the agent's slug-less marks land in its change, the
// stop gate holds the turn until the commit loop is met, each commit passes the check and seals
// its change, and afterwards nothing is in flight and the session's shipped commit names it.
TEST(WorkLoop, CodexCliCarriesTwoChangesOneAfterTheOtherToTheirCommits) {
  Sandbox box;
  fs::create_directories(box.repo() / ".codex");
  ASSERT_EQ(in_shell(box, "velmor setup --yes", {}).status, 0);
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--no-verify", "-m", "velmor set-up"});
  const std::map<std::string, std::string> rows = installed_rows(box, ".codex/hooks.json");
  for (const char* phase : {"session_start", "loop_status", "pre_commit", "stop_gate"})
    ASSERT_TRUE(rows.count(phase)) << phase;
  auto row = [&](const char* phase, const std::string& payload) {
    return told(in_shell(box, rows.at(phase), {}, payload));
  };

  struct Change {
    std::string slug;
    std::string session;
    std::vector<std::string> start;  // as the agent typed `loop start`
  };
  const Change changes[] = {
      {"feat-a", "01a26faf-cb7b-7382-8a55-b348905f25f2", {"--agent", "codex-cli"}},
      {"feat-b", "01a26faf-d2eb-7d50-9757-d74cd5c1ee65", {}},
  };
  std::vector<std::string> heads;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.slug);
    const std::string& slug = change.slug;
    // Codex CLI's shell tool.
    const Env shell = {{"CODEX_CI", "1"},
                       {"CODEX_SESSION_ID", change.session},
                       {"CODEX_THREAD_ID", change.session}};
    auto stop = [&](bool active) {
      return row("stop_gate", codex_payload(box, change.session, "Stop",
                                            {{"turn_id", "t-1"},
                                             {"stop_hook_active", active},
                                             {"last_assistant_message", "Done."}}));
    };
    codex_rollout(box, change.session);

    const std::string start =
        codex_payload(box, change.session, "SessionStart", {{"source", "startup"}});
    // A repository without rules of any kind: the agent hears how a person gives it some.
    EXPECT_EQ(row("session_start", start),
              "velmor: project rules for this session\nNo project rules here: none are cached "
              "and local_rules_path is not set. To give agents the project's rules, a person "
              "sets local_rules_path in .velmor/.platform/config.yaml to a rule document or a "
              "folder of them in this repository (or links a platform project and runs `velmor "
              "state bootstrap`).");
    EXPECT_NE(row("loop_status", start).find("no change is bound to this session"),
              std::string::npos);

    std::vector<std::string> args = {"loop", "start", slug};
    args.insert(args.end(), change.start.begin(), change.start.end());
    RunResult r = typed(box, args, shell);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 " + slug +
                         ": loop spec (new)\n  bound to this session: codex-cli, session " +
                         change.session + " (.active-codex-cli-" + change.session +
                         ")\n  session taken from CODEX_THREAD_ID\n");
    auto mark = [&](std::vector<std::string> what, int seq) {
      what.insert(what.begin(), {"ledger", "mark"});
      const RunResult marked = typed(box, what, shell);
      EXPECT_EQ(marked.status, 0);
      EXPECT_EQ(marked.out, "\u2713 [" + slug + "] " + what[2] + " recorded (seq " +
                                std::to_string(seq) + ")\n");
    };
    mark({"spec-approved"}, 1);
    ASSERT_EQ(typed(box, {"loop", "advance", "--to", "commit"}, shell).status, 0);
    box.write(slug + ".txt", slug + "\n");
    mark({"tests-run", "--evidence", "cmd=make test", "--evidence", "exit=0"}, 2);

    // The turn is held while the commit loop misses milestones, and ends once they are marked.
    EXPECT_EQ(stop(false),
              "block: velmor stop gate \u2014 change " + slug +
                  ", loop commit (block 1 of 3): commit loop incomplete \u2014 missing milestones: "
                  "dod-checked, review-clean (record each via `velmor ledger mark <kind>` once "
                  "genuinely done)");
    mark({"review-clean"}, 3);
    mark({"dod-checked"}, 4);
    EXPECT_EQ(stop(true), "");

    // The agent stages everything, writes the attestation of that diff, and commits.
    box.git({"add", "-A"});
    const Agent agent{"codex-cli", ".codex/hooks.json", change.session, slug, shell};
    box.write(".commit-attestation.yaml", attestation_for(box, agent));
    const std::string commit = "git add -A && git commit -q -m 'Add " + slug + "'";
    EXPECT_NE(row("pre_commit", codex_payload(box, change.session, "PreToolUse",
                                              {{"turn_id", "t-1"},
                                               {"tool_name", "Bash"},
                                               {"tool_input", {{"command", commit}}},
                                               {"tool_use_id", "call_8"}}))
                  .find("Loop: change " + slug + ": loop commit"),
              std::string::npos);
    r = in_shell(box, commit, shell);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("\u2713 Attestation checked"), std::string::npos) << r.err;
    heads.push_back(box.git({"rev-parse", "HEAD"}).substr(0, 40));

    // Sealed at its commit: the change's marks and the seal moved away together, nothing is in
    // flight, the attestation stayed out of the commit and out of git's status.
    EXPECT_EQ(box.git({"show", "--name-only", "--format=", "HEAD"}), slug + ".txt\n");
    EXPECT_EQ(box.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(
        fs::exists(velmor::paths::sealed_slug_dir(box.repo(), slug) / "1" / "ledger.jsonl"));
    r = typed(box, {"loop", "report", slug}, shell);
    EXPECT_NE(r.out.find("Milestones 5\n"), std::string::npos) << r.out;
    for (const std::string& kind :
         {std::string("spec-approved"), std::string("tests-run"), std::string("review-clean"),
          std::string("dod-checked"), "sealed  credited commit=" + heads.back()}) {
      EXPECT_NE(r.out.find(kind), std::string::npos) << kind << "\n" << r.out;
    }
    EXPECT_EQ(typed(box, {"session", "list"}, shell).out, "No in-flight sessions.\n");
    EXPECT_EQ(stop(false), "");
    EXPECT_NE(row("loop_status",
                  codex_payload(box, change.session, "SessionStart", {{"source", "resume"}}))
                  .find("no change is bound to this session"),
              std::string::npos);
  }

  // Each session's shipped commit names its change.
  for (std::size_t i = 0; i < 2; ++i) {
    const RunResult r =
        typed(box, {"session", "show", "--json"}, {{"CODEX_THREAD_ID", changes[i].session}});
    const Json data = json_of(r);
    EXPECT_EQ(data["session_id"], changes[i].session) << r.out;
    EXPECT_EQ(data["shipped"], Json::array({Json{{"sha", heads[i]},
                                                 {"slug", changes[i].slug},
                                                 {"summary", "s"},
                                                 {"timestamp", "t"},
                                                 {"check", "checked"}}}))
        << r.out;
  }
}

// Gemini CLI 0.61.0's shell tool runs every command with this "safe git" environment: no user
// or system settings, and git's hooks, an external diff and the editors switched off.
Env gemini_safe_git_shell() {
  Env env = kGeminiShell;
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_SYSTEM"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  const std::pair<const char*, const char*> settings[] = {
      {"credential.helper", ""}, {"core.fsmonitor", ""}, {"core.hooksPath", ""},
      {"core.sshCommand", ""},   {"core.pager", "cat"},  {"core.editor", ""},
      {"sequence.editor", ""},   {"diff.external", ""}};
  env["GIT_CONFIG_COUNT"] = std::to_string(std::size(settings));
  for (std::size_t i = 0; i < std::size(settings); ++i) {
    env["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    env["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  return env;
}

// Two changes one after the other by Gemini CLI, whose shell runs git without its hooks: the
// staged-diff hash the README gives and the check work there all the same, the commit itself
// is neither checked nor sealed, and each change ends when the next one begins or at the next
// session start.
TEST(WorkLoop, GeminiCliChangesEndThoughItsShellRunsGitWithoutHooks) {
  Sandbox box;
  box.write(".gemini/settings.json", "{}\n");
  ASSERT_EQ(in_shell(box, "velmor setup --yes", {}).status, 0);
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--no-verify", "-m", "velmor set-up"});
  const std::map<std::string, std::string> rows = installed_rows(box, ".gemini/settings.json");
  ASSERT_TRUE(rows.count("loop_status"));
  const Env shell = gemini_safe_git_shell();
  const std::string session = "65ba8d4f-97fe-4c38-9cce-567d9ae6d913";
  auto session_start = [&](const char* source) {
    const std::string payload = velmor::base::dump_json(Json{{"session_id", session},
                                                             {"cwd", box.repo().string()},
                                                             {"hook_event_name", "SessionStart"},
                                                             {"source", source}});
    return told(in_shell(box, rows.at("loop_status"), {{"GEMINI_SESSION_ID", session}}, payload));
  };
  auto sealed = [&](const std::string& slug) {
    return fs::exists(velmor::paths::sealed_slug_dir(box.repo(), slug) / "1" / "ledger.jsonl");
  };

  EXPECT_NE(session_start("startup").find("no change is bound to this session"), std::string::npos);
  std::vector<std::string> heads;
  for (const std::string slug : {"feat-a", "feat-b"}) {
    SCOPED_TRACE(slug);
    RunResult r = typed(box, {"loop", "start", slug, "--agent", "gemini-cli"}, shell);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string started = "\u2713 " + slug + ": loop spec (new)\n";
    if (!heads.empty()) {
      // The first change's commit ran no hook: it ends here, before the next change begins.
      started = "\u2713 sealed feat-a at " + heads.back().substr(0, 7) +
                " (its commit was judged only now, not by a post-commit hook)\n" + started;
      EXPECT_TRUE(sealed("feat-a"));
      EXPECT_TRUE(
          fs::exists(velmor::paths::attestations_dir(box.repo()) / (heads.back() + ".yaml")));
      EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
    }
    EXPECT_EQ(r.out.rfind(started, 0), 0u) << r.out;
    for (std::vector<std::string> mark :
         {std::vector<std::string>{"tests-run", "--evidence", "cmd=make test", "--evidence",
                                   "exit=0"},
          {"review-clean"},
          {"dod-checked"}}) {
      mark.insert(mark.begin(), {"ledger", "mark"});
      EXPECT_NE(typed(box, mark, shell).out.find("[" + slug + "] " + mark[2] + " recorded"),
                std::string::npos);
    }

    // The agent stages its work and takes the hash as the README says, in its own shell.
    box.write(slug + ".txt", slug + "\n");
    ASSERT_EQ(in_shell(box, "git add -A", shell).status, 0);
    r = in_shell(box, std::string(velmor::commands::groundwork::STAGED_DIFF_HASH_COMMAND), shell);
    const std::string hash = velmor::base::sha256_hex_crlf_folded(box.git({"diff", "--staged"}));
    EXPECT_EQ(r.out, hash + "\n") << r.err;
    const Agent agent{"gemini-cli", ".gemini/settings.json", session, slug, shell};
    box.write(".commit-attestation.yaml", attestation_for(box, agent));
    r = typed(box, {"check"}, shell);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\u2713 Attestation checked"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("not compared"), std::string::npos) << r.err;

    r = in_shell(box, "git commit -q -m 'Add " + slug + "'", shell);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("Attestation checked"), std::string::npos) << r.err;
    heads.push_back(box.git({"rev-parse", "HEAD"}).substr(0, 40));
    EXPECT_FALSE(sealed(slug));
    EXPECT_TRUE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  }

  // The last change ends at the next session start, which is told that nothing is bound now.
  EXPECT_NE(session_start("resume").find("no change is bound to this session"), std::string::npos);
  EXPECT_TRUE(sealed("feat-b"));
  EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (heads.back() + ".yaml")));
  EXPECT_EQ(typed(box, {"session", "list"}, shell).out, "No in-flight sessions.\n");
  EXPECT_EQ(box.git({"status", "--porcelain"}), "");
}

// ---- one identity: every command finds the change of the session that runs it ----------------

// Each agent starts its change in its own shell while another session's change is in flight;
// every command that resolves "this session's change", typed in that shell without a slug or
// an agent, then works on the agent's own change.
TEST(SessionIdentity, EveryCommandFindsTheChangeOfTheShellsSession) {
  enum class Prepare { none, gemini_started, opencode_store };
  struct Shell {
    const char* name;
    std::vector<std::string> start_args;  // beyond `loop start mine`
    Env shell;
    std::string session;
    Prepare prepare = Prepare::none;
  };
  const std::string gemini_id = "65ba8d4f-97fe-4c38-9cce-567d9ae6d913";
  const Shell agents[] = {
      {"claude-code",
       {},
       {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_CODE_SESSION_ID", "cc-1"}},
       "cc-1"},
      {"codex-cli", {}, {{"CODEX_THREAD_ID", "019b-cx-1"}}, "019b-cx-1"},
      {"gemini-cli", {"--agent", "gemini-cli"}, kGeminiShell, gemini_id, Prepare::gemini_started},
      {"opencode",
       {"--agent", "opencode"},
       {},
       "ses_d908261d1ffefiSW5zCWjUd57T",
       Prepare::opencode_store},
      {"cursor", {}, {{"VELMOR_AGENT", "cursor"}, {"VELMOR_SESSION_ID", "h-5"}}, "h-5"},
  };
  struct Command {
    std::vector<std::string> args;
    std::string said;  // part of the output that names the agent's own change
  };
  for (const Shell& agent : agents) {
    SCOPED_TRACE(agent.name);
    Sandbox box;
    set_up_velmor(box);
    Env shell = agent.shell;
    if (agent.prepare == Prepare::gemini_started) {
      ASSERT_EQ(gemini_session_start(box, agent.session).status, 0);
    } else if (agent.prepare == Prepare::opencode_store) {
      shell = opencode_shell(box);
      opencode_sessions(box, {{agent.session, box.repo().string(), 1797166836929}});
    }
    // Another session's change, in flight.
    ASSERT_EQ(loop(box, {"start", "theirs", "--agent", "codex-cli", "--session", "other-1"}).status,
              0);
    ASSERT_EQ(call(box, {"ledger", "mark", "dod-checked", "--slug", "theirs"}).status, 0);

    std::vector<std::string> start = {"loop", "start", "mine"};
    start.insert(start.end(), agent.start_args.begin(), agent.start_args.end());
    const RunResult started = call(box, start, "", shell);
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_NE(started.out.find("bound to this session: " + std::string(agent.name) + ", session " +
                               agent.session),
              std::string::npos)
        << started.out;

    const Command commands[] = {
        {{"ledger", "mark", "tests-run", "--evidence", "cmd=make test", "--evidence", "exit=0"},
         "[mine] tests-run recorded (seq 1)"},
        {{"ledger", "process"}, "mine  records=1"},
        {{"ledger", "show"}, "tests-run  `make test`  exit=0"},
        {{"loop", "status"}, "mine  loop: spec"},
        {{"loop", "advance", "--to", "review"}, "mine: loop review"},
        {{"loop", "report"}, "loop report \u2014 mine"},
        {{"loop", "gate", "--agent", agent.name}, "change mine, loop review (block 1 of 3)"},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(command.args[0] + " " + command.args[1]);
      const RunResult r = call(box, command.args, "", shell);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // Success lines go to standard error.
      EXPECT_NE((r.out + r.err).find(command.said), std::string::npos) << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("theirs"), std::string::npos) << r.out << r.err;
    }
    // The record carries the session, and `session show` speaks of it.
    const RunResult shown = call(box, {"ledger", "show", "--json"}, "", shell);
    const std::optional<Json> record = velmor::base::parse_json(shown.out);
    ASSERT_TRUE(record) << shown.out << shown.err;
    EXPECT_EQ((*record)["session_id"], agent.session);
    EXPECT_EQ((*record)["agent"], agent.name);
    const RunResult pane = call(box, {"session", "show", "--json"}, "", shell);
    const Json data = json_of(pane);
    EXPECT_EQ(data["agent"], agent.name) << pane.out;
    EXPECT_EQ(data["session_id"], agent.session) << pane.out;
  }
}

// A change is in flight from its `loop start`. From a shell bound to no change, the slug-less
// commands land in the single change in flight; with several they name them, the sessions bound to
// each and how to pick one, and mint nothing.
TEST(InFlight, ChangesStartedInAgentSessionsAreSeenFromAnyShell) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "a1", "--agent", "claude-code", "--session", "s1"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // in the output or the error line
  };
  const Case one_change[] = {
      {{"loop", "status"}, 0, "a1  loop: spec"},
      {{"loop", "report"}, 0, "loop report \u2014 a1"},
      {{"ledger", "show", "--verify"}, 0, "[a1] chain verified (0 records)"},
      {{"ledger", "process"}, 0, "no ledger for a1"},
      {{"session", "list"}, 0, "  \u2713 a1  claude-code session s1  "},
      {{"ledger", "mark", "tests-run", "--evidence", "exit=0"},
       0,
       "[a1] tests-run recorded (seq 1)"},
  };
  for (const Case& c : one_change) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = call(box, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
  }

  ASSERT_EQ(loop(box, {"start", "b2", "--agent", "codex-cli", "--session", "t9"}).status, 0);
  const std::string in_flight =
      "no active change \u2014 in flight: a1 (claude-code session s1), b2 (codex-cli session t9); ";
  const auto pick = [&in_flight](const std::string& command, const std::string& slug_form) {
    return in_flight + "name one: `velmor " + command + " " + slug_form +
           "`, or run it as its session: `VELMOR_AGENT=claude-code VELMOR_SESSION_ID=s1 velmor " +
           command + "`";
  };
  const Case unbound[] = {
      {{"loop", "status"}, 1, pick("loop status", "<slug>")},
      {{"loop", "report"}, 1, pick("loop report", "<slug>")},
      {{"ledger", "show"}, 1, pick("ledger show", "--slug <slug>")},
      {{"ledger", "mark", "dod-checked"}, 1, pick("ledger mark dod-checked", "--slug <slug>")},
      {{"session", "list"}, 0, "  \u2713 b2  codex-cli session t9  "},
      {{"loop", "status", "b2"}, 0, "b2  loop: spec"},
  };
  for (const Case& c : unbound) {
    SCOPED_TRACE("unbound: " + velmor::base::join(c.args, " "));
    const RunResult r = call(box, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(
      std::count_if(fs::directory_iterator(velmor::paths::ledger_dir(box.repo())), {},
                    [](const fs::directory_entry& e) { return e.path().extension() == ".jsonl"; }),
      1)
      << "nothing minted";

  // The session's own shell lands in its change.
  const Env codex = {{"VELMOR_AGENT", "codex-cli"}, {"VELMOR_SESSION_ID", "t9"}};
  const Case bound[] = {
      {{"loop", "status"}, 0, "b2  loop: spec"},
      {{"loop", "report"}, 0, "loop report \u2014 b2"},
      {{"ledger", "mark", "dod-checked"}, 0, "[b2] dod-checked recorded (seq 1)"},
      {{"ledger", "show"}, 0, "dod-checked"},
  };
  for (const Case& c : bound) {
    SCOPED_TRACE("bound: " + velmor::base::join(c.args, " "));
    const RunResult r = call(box, c.args, "", codex);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("a1"), std::string::npos) << r.out << r.err;
  }
}

// Gemini CLI's shell names no session: its session start does, to the loop status row that
// runs then. `loop start`, as that row's context tells the agent to run it, binds that session;
// the agent's slug-less marks land there, and its next start (a resume) hears its change.
TEST(SessionIdentity, GeminiCliIsBoundToTheSessionItStarted) {
  Sandbox box;
  set_up_velmor(box);
  const std::string first = "65ba8d4f-97fe-4c38-9cce-567d9ae6d913";
  const std::string second = "7c1f9e20-5b3a-4d8e-9a61-0f2b8c4d7e19";
  RunResult r = gemini_session_start(box, first);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("run `velmor loop start <slug> --agent gemini-cli`"), std::string::npos)
      << r.out;

  r = call(box, {"loop", "start", "demo", "--agent", "gemini-cli"}, "", kGeminiShell);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\u2713 demo: loop spec (new)\n"
            "  bound to this session: gemini-cli, session " +
                first + " (.active-gemini-cli-" + first +
                ")\n"
                "  session taken from the agent's last session start in this workspace\n");
  r = call(box, {"ledger", "mark", "tests-run", "--evidence", "cmd=x", "--evidence", "exit=0"}, "",
           kGeminiShell);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[demo] tests-run recorded"), std::string::npos) << r.out;

  r = gemini_session_start(box, first);
  EXPECT_NE(r.out.find("velmor: change demo: loop spec; credited milestones: tests-run"),
            std::string::npos)
      << r.out;

  // Another session started since: the shell now belongs to it, which has no change yet.
  ASSERT_EQ(gemini_session_start(box, second).status, 0);
  r = call(box, {"loop", "start", "next", "--agent", "gemini-cli"}, "", kGeminiShell);
  EXPECT_NE(r.out.find("session " + second + " (.active-gemini-cli-" + second + ")"),
            std::string::npos)
      << r.out;
  r = call(box, {"ledger", "mark", "dod-checked"}, "", kGeminiShell);
  EXPECT_NE(r.out.find("[next] dod-checked recorded"), std::string::npos) << r.out << r.err;
}

}  // namespace