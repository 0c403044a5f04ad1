/*
 * Tests the helpers that turn an agent's tool calls into a bounded per-kind trace, classify tool
 * calls, shell commands and file writes, derive readable activity steps, and serialise the
 * collected session facts to JSON. TraceAgg is the shared accumulator. classify_tool feeds it a
 * kind plus an optional detail, and finalize reads it back without clearing it.
 * derive_activity_steps combines a finalized trace with the written files and either command
 * records or a milestone summary. The expected strings fix exact wording, plural forms and JSON
 * key order, so a change to any of them shows up here.
 */
#include "velmor/agents/session_facts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sf = velmor::agents::session_facts;
using velmor::base::Json;

namespace {

// Kinds appear in first-seen order, so Bash comes before Read. Details keep distinct, non-empty
// values in first-seen order, and the expected list stops at five entries. The repeated "git
// status" is kept once, cmd4 to cmd9 are dropped, and the empty detail adds nothing.
TEST(TraceAgg, AggregatesByKindWithBoundedDetails) {
  sf::TraceAgg agg;
  agg.add("Bash", "git status");
  agg.add("Read", "a.py");
  agg.add("Bash", "git status");
  for (int i = 0; i < 10; ++i) agg.add("Bash", "cmd" + std::to_string(i));
  agg.add("Bash", "");
  agg.add("Read", std::string(100, 'x'));
  const auto trace = agg.finalize();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].tool, "Bash");
  // Bash is called 2 + 10 + 1 = 13 times; the call with an empty detail is still counted even
  // though it leaves no detail.
  EXPECT_EQ(trace[0].count, 13);
  EXPECT_EQ(trace[0].details,
            (std::vector<std::string>{"git status", "cmd0", "cmd1", "cmd2", "cmd3"}));
  // The 100-character detail is cut to exactly MAX_DETAIL_CHARS characters rather than dropped.
  EXPECT_EQ(trace[1].details[1], std::string(sf::MAX_DETAIL_CHARS, 'x'));
  EXPECT_EQ(agg.finalize(), trace);  // finalize does not consume
}

// With MAX_TRACE_KINDS + 3 distinct names, the first MAX_TRACE_KINDS get entries of their own. The
// last three fold into one trailing "Other" entry with count 3, whose details record the folded
// names, starting with tool<MAX_TRACE_KINDS>.
TEST(TraceAgg, NewKindsBeyondTheBoundFoldIntoOther) {
  sf::TraceAgg agg;
  for (std::size_t i = 0; i < sf::MAX_TRACE_KINDS + 3; ++i) agg.add("tool" + std::to_string(i));
  const auto trace = agg.finalize();
  ASSERT_EQ(trace.size(), sf::MAX_TRACE_KINDS + 1);
  EXPECT_EQ(trace.back().tool, "Other");
  EXPECT_EQ(trace.back().count, 3);
  EXPECT_EQ(trace.back().details.front(), "tool" + std::to_string(sf::MAX_TRACE_KINDS));
}

// Each case maps a raw tool name and input to the expected kind and recorded detail. A Bash detail
// is the command's first tokens with leading spaces ignored, and a non-string command gives none.
// Path inputs keep only the file name. Velmor MCP names with either double or single underscores
// become "velmor:mcp:<tool>", and other MCP servers become "MCP" with the server as detail. A
// non-object input records no detail.
TEST(ClassifyTool, KindsAndDetails) {
  struct Case {
    const char* name;
    Json input;
    const char* kind;
    const char* detail;
  };
  const Case cases[] = {
      {"Bash", {{"command", "  git commit -m 'x'"}}, "Bash", "git commit"},
      // velmor run through the shell is a shell call, as the agent's log has it.
      {"Bash", {{"command", "velmor loop status --brief"}}, "Bash", "velmor loop"},
      {"Bash", {{"command", 5}}, "Bash", ""},
      {"Read", {{"file_path", "/repo/src/app.py"}}, "Read", "app.py"},
      {"NotebookEdit", {{"notebook_path", "nb/x.ipynb"}}, "NotebookEdit", "x.ipynb"},
      {"Grep", {{"pattern", "TODO"}}, "Grep", "TODO"},
      {"Skill", {{"skill", "velmor-review"}}, "Skill", "velmor-review"},
      {"Task", {{"subagent_type", "explorer"}}, "Task", "explorer"},
      {"mcp__velmor__get_context", Json::object(), "velmor:mcp:get_context", ""},
      {"mcp_velmor_get_memories", Json::object(), "velmor:mcp:get_memories", ""},
      {"mcp__github__create_issue", Json::object(), "MCP", "github"},
      {"TodoWrite", Json::array({1}), "TodoWrite", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sf::TraceAgg agg;
    EXPECT_EQ(sf::classify_tool(c.name, c.input, agg), c.kind);
    const auto trace = agg.finalize();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].tool, c.kind);
    // An empty expected detail means the call is counted but its trace entry carries no details at
    // all.
    if (*c.detail == '\0') {
      EXPECT_TRUE(trace[0].details.empty());
    } else {
      EXPECT_EQ(trace[0].details, std::vector<std::string>{c.detail});
    }
  }
  sf::TraceAgg agg;
  // classify_generic_tool passes unknown names through as the kind, maps velmor MCP names the same
  // way classify_tool does, and turns an empty name into "Other".
  EXPECT_EQ(sf::classify_generic_tool("run_terminal_cmd", agg), "run_terminal_cmd");
  EXPECT_EQ(sf::classify_generic_tool("mcp__velmor__get_rules", agg), "velmor:mcp:get_rules");
  EXPECT_EQ(sf::classify_generic_tool("", agg), "Other");
}

// Only "Write" reports a file as added; every other write tool reports "modified", whatever the
// path.
TEST(ClassifyWrite, WriteAddsEverythingElseModifies) {
  EXPECT_EQ(sf::classify_write("Write", "a.py"), "added");
  EXPECT_EQ(sf::classify_write("Edit", "a.py"), "modified");
  EXPECT_EQ(sf::classify_write("NotebookEdit", "n.ipynb"), "modified");
}

// The table fixes what bash_first_tokens keeps. A chain after "cd ... &&", leading VAR=value
// assignments, and sudo with its flags are skipped, and a program's directory is stripped. A
// following subcommand word such as "commit" or "install" is kept. A flag before it, as in "git -C
// repo status", leaves only the program. Whitespace alone gives an empty string.
TEST(BashFirstTokens, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"git commit -m 'x'", "git commit"},
      {"pytest -q tests/", "pytest"},
      {"cd src && npm test", "npm test"},
      {"FOO=1 BAR=2 make build", "make build"},
      {"sudo -E apt-get install x", "apt-get install"},
      {"/usr/bin/python3 -m pytest", "python3 -m pytest"},
      {"ls -la", "ls"},
      {"git -C repo status", "git"},
      {"cd /tmp", "cd"},
      {"   ", ""},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(sf::bash_first_tokens(command), expected);
  }
}

// Classification follows the program that actually runs, not words that appear in the command.
// Wrappers such as python -m, uv run, npx, timeout, env assignments and a cd chain still reach
// "tests-run". Search or print commands that merely mention a test tool give nullopt. Any segment
// of an && chain counts, so "git add . && git commit" is a commit. Bare "make" is a build, while
// "make test" is a test run.
TEST(ClassifyMilestoneCommand, ProgramsNotPatterns) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"pytest -q", "tests-run"},
      {"python -m pytest tests", "tests-run"},
      {"uv run pytest", "tests-run"},
      {"npx vitest run", "tests-run"},
      {"npm test", "tests-run"},
      {"npm run test:unit", "tests-run"},
      {"yarn test", "tests-run"},
      {"cd web && CI=1 pnpm test", "tests-run"},
      {"go test ./...", "tests-run"},
      {"cargo test", "tests-run"},
      {"make test", "tests-run"},
      {"ctest --test-dir build", "tests-run"},
      {"timeout 60 cargo test", "tests-run"},
      {"rg 'vitest'", std::nullopt},
      {"grep -r pytest .", std::nullopt},
      {"echo npm test", std::nullopt},
      {"cat jest.config.js", std::nullopt},
      {"cargo build --release", "build"},
      {"make", "build"},
      {"cmake --build build", "build"},
      {"npm run build", "build"},
      {"ruff check .", "lint"},
      {"cargo clippy", "lint"},
      {"git commit -m 'fix'", "git-commit"},
      {"git -C repo commit", "git-commit"},
      {"git add . && git commit -m x", "git-commit"},
      {"git push origin main", "git-push"},
      {"git status", std::nullopt},
      {"ls", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(sf::classify_milestone_command(command), expected);
  }
}

// Steps come out in this order: exploring, changing, shell, tests, git commit, MCP. The shell
// count 2 follows the trace's Bash count, not the four command records. The two pytest records
// make "twice", and the last one, failed=false, makes "last run passed". A commit with an unknown
// outcome gets no outcome text, and "ls" yields no step.
TEST(ActivitySteps, FromCommands) {
  sf::TraceAgg agg;
  for (int i = 0; i < 3; ++i) agg.add("Read");
  agg.add("Grep");
  agg.add("Bash", "pytest");
  agg.add("Bash", "pytest");
  agg.add("velmor:mcp:get_context");
  const std::vector<sf::WrittenFile> written = {{"a.py", "added"}, {"b.py", "modified"}};
  const std::vector<sf::CommandRecord> commands = {
      {"pytest", true}, {"ls", std::nullopt}, {"pytest -q", false}, {"git commit -m x", std::nullopt}};
  const auto steps = sf::derive_activity_steps(agg.finalize(), written, commands);
  std::vector<std::string> texts;
  for (const auto& step : steps) texts.push_back(step.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Explored the code: 3 reads, 1 search",
                                      "Changed 2 files (1 added, 1 modified)",
                                      "Ran 2 shell commands", "Ran tests twice, last run passed",
                                      "Ran git commit once", "Called velmor's MCP tools once"}));
  // to_json writes kind, text, count and failed in that order; a count of 2 means the two test
  // runs.
  EXPECT_EQ(steps[3].kind, "tests-run");
  EXPECT_EQ(steps[3].failed, false);
  EXPECT_EQ(steps[3].to_json().dump(),
            R"({"kind":"tests-run","text":"Ran tests twice, last run passed","count":2,"failed":false})");
}

// The steps count what the agent's own log shows: every shell call (velmor's among them), the
// files of the change (the commit attestation is velmor's own), and git runs, not results.
TEST(ActivitySteps, CountAsTheAgentsLogShows) {
  sf::TraceAgg agg;
  std::vector<sf::CommandRecord> commands;
  for (const char* command :
       {"git status", "ls", "make", "npm test", "git diff", "cat x", "git add -A",
        "git commit -m a", "velmor loop status", "velmor ledger mark tests-run",
        "velmor loop report", "  velmor session show"}) {
    sf::classify_tool("Bash", Json{{"command", command}}, agg);
    commands.push_back({command, false});
  }
  // All records default to passed. The last velmor command is made unknown and the first commit
  // failed, so only the appended commit is a success.
  commands.back().failed = std::nullopt;
  commands[7].failed = true;  // the first commit was refused
  commands.push_back({"git commit -m b", false});
  sf::classify_tool("Bash", Json{{"command", "git commit -m b"}}, agg);
  const std::vector<sf::WrittenFile> written = {{"/repo/src/a.py", "added"},
                                                {"/repo/.commit-attestation.yaml", "added"}};
  const auto steps = sf::derive_activity_steps(agg.finalize(), written, commands);
  std::vector<std::string> texts;
  for (const auto& step : steps) texts.push_back(step.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Changed 1 file (1 added)",
                                             "Ran 13 shell commands, 4 of them velmor",
                                             "Built once, succeeded", "Ran tests once, passed",
                                             "Ran git commit twice, the last one succeeded"}));
}

// runs_velmor is true when velmor is the program of some command segment. That holds after "cd &&"
// or ";", after env assignments or env, through an absolute path, or inside a "bash -lc" string.
// It is false when velmor is only an argument to echo or grep, or the prefix of a longer name.
TEST(ActivitySteps, ShellCommandsThatRunVelmor) {
  struct Case {
    const char* command;
    bool velmor;
  };
  const std::vector<Case> cases = {
      {"velmor loop status", true},
      {"  velmor", true},
      {"cd app && velmor status", true},
      {"VELMOR_AGENT=codex velmor ledger mark tests-run", true},
      {"env A=1 /usr/local/bin/velmor sync", true},
      {"bash -lc 'velmor status'", true},
      {"git add a; velmor attest --summary x && git commit -m x", true},
      {"echo velmor", false},
      {"velmorx status", false},
      {"grep -r velmor src | wc -l", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(sf::runs_velmor(c.command), c.velmor);
  }
}

// summary_entry returns a reference and creates the entry on first use with the given first
// sequence. A second lookup with sequence 9 returns the same object and keeps first_sequence at 1.
// The summary alone yields one step, and with neither a trace nor files nor a summary there are no
// steps.
TEST(ActivitySteps, FromMilestoneSummaryAndFromNothing) {
  sf::MilestoneSummary summary;
  auto& tests = sf::summary_entry(summary, "tests-run", 1);
  tests.count = 1;
  tests.last_failed = true;
  EXPECT_EQ(&sf::summary_entry(summary, "tests-run", 9), &tests);
  EXPECT_EQ(tests.first_sequence, 1);
  const auto steps = sf::derive_activity_steps({}, {}, summary);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].text, "Ran tests once, failed");
  EXPECT_TRUE(sf::derive_activity_steps({}, {}).empty());
}

// A default SessionFacts writes every optional field as null and every list as empty, in a fixed
// key order. The filled-in fields then check the nested shapes, and that a UTF-8 path comes back
// as the same bytes.
TEST(SessionFactsJson, DefaultsAndShape) {
  sf::SessionFacts facts;
  EXPECT_EQ(facts.to_dict().dump(),
            R"({"session_id":null,"context_window":{"used":null,"window":null,"segments":null},)"
            R"("trace":[],"trace_supported":false,"written_files":[],"writes_in_trace":false,)"
            R"("first_stable_tokens":null,"steps":[],"tokens":null,"velmor_usage":null,)"
            R"("context_makeup":null,"context_sources":null})");
  facts.session_id = "s";
  facts.context_window = {45210, 200000, std::vector<sf::ContextSegment>{{"stable", "Cached", 45000}}};
  facts.trace = {{"Read", 2, {"a.py"}}};
  facts.written_files = {{"caf\xC3\xA9.py", "added"}};
  facts.velmor_usage = velmor::agents::tool_tally::VelmorToolUsage{{"velmor-x"}};
  facts.context_makeup = sf::ContextMakeup{100, {{"system", "System prompt & tools", std::nullopt, 100, "derived"}}};
  const Json json = facts.to_json();
  EXPECT_EQ(json["context_window"].dump(),
            R"({"used":45210,"window":200000,"segments":[{"kind":"stable","label":"Cached","tokens":45000}]})");
  EXPECT_EQ(json["trace"].dump(), R"([{"tool":"Read","count":2,"details":["a.py"]}])");
  EXPECT_EQ(json["written_files"][0]["path"], "caf\xC3\xA9.py");
  EXPECT_EQ(json["velmor_usage"].dump(), R"({"skills":["velmor-x"]})");
  EXPECT_EQ(json["context_makeup"]["rows"][0].dump(),
            R"({"kind":"system","label":"System prompt & tools","count":null,"tokens":100,"confidence":"derived"})");
}

// No model, or an empty name, gives no window. A plain model name gives 200000, and the "[1m]"
// suffix gives 1000000.
TEST(ClaudeWindowFor, Sizes) {
  EXPECT_EQ(sf::claude_window_for(std::nullopt), std::nullopt);
  EXPECT_EQ(sf::claude_window_for(""), std::nullopt);
  EXPECT_EQ(sf::claude_window_for("claude-sonnet-4-5-20250929"), 200000);
  EXPECT_EQ(sf::claude_window_for("claude-sonnet-4-5[1m]"), 1000000);
}

}  // namespace
