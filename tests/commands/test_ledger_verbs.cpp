// The `ledger` group in a temporary repository, called in process; concurrent hooks run the
// real binary, as separate processes.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using velmor::testing::lines_of;

const std::string kMultipleInFlight =
    "\u2717 no active change \u2014 in flight: feat-a, feat-b; name one: `velmor ledger mark "
    "review-clean "
    "--slug <slug>`\n";

std::string utc_day() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y%m%d", &parts);
  return buffer;
}

// The records of a slug's ledger file as stored, oldest first.
std::vector<Json> ledger_of(const Sandbox& box, const std::string& slug) {
  std::vector<Json> records;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), slug);
  if (!fs::exists(file)) return records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto value = velmor::base::parse_json(line)) records.push_back(*value);
  }
  return records;
}

bool any_ledger(const Sandbox& box) {
  const fs::path dir = velmor::paths::ledger_dir(box.repo());
  return fs::exists(dir) && !fs::is_empty(dir);
}

void add_change_folder(const Sandbox& box, const std::string& slug) {
  fs::create_directories(velmor::paths::changes_dir(box.repo()) / slug);
}

// Binds an agent session to a slug as `velmor loop start` does.
void bind_session(const Sandbox& box, const std::string& key, const std::string& slug) {
  const fs::path pointer = velmor::paths::loop_pointer(box.repo(), key);
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << "created_at: '2030-01-01T00:00:00Z'\nsession_id: null\nslug: " << slug << "\n";
}

RunResult mark(const Sandbox& box, std::vector<std::string> args, const std::string& stdin_data = "") {
  args.insert(args.begin(), {"ledger", "mark"});
  return call(box, args, stdin_data);
}

// Five review rounds 1..5 on feat-a.
void five_rounds(const Sandbox& box) {
  for (int round = 1; round <= 5; ++round) {
    ASSERT_EQ(mark(box, {"review-round", "--slug", "feat-a", "--round", std::to_string(round)}).status, 0);
  }
}

std::string plan_payload(const std::string& plan, const std::string& session = "sess-1") {
  Json payload = {{"session_id", session},
                  {"tool_name", "ExitPlanMode"},
                  {"tool_input", {{"plan", plan}}},
                  {"hook_event_name", "PostToolUse"}};
  return velmor::base::dump_json(payload);
}

// Today's Claude Code: an empty tool input, the plan in the tool response.
const std::string kResponsePlanPayload =
    R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"ExitPlanMode","tool_input":{},)"
    R"("tool_response":{"plan":"# Plan\n1. x\n","isAgent":false,"filePath":"/home/u/.claude/plans/p.md"}})";

// ---- mark, interactive ------------------------------------------------------------------------

TEST(LedgerMark, InteractiveSlugFromWhatIsInFlight) {
  {
    SCOPED_TRACE("nothing in flight: an ad-hoc change is minted, bound and marked");
    Sandbox box;
    const std::string day = utc_day();
    const RunResult r = mark(box, {"tests-run", "--evidence", "cmd=make test", "--evidence", "exit=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string slug = "adhoc-" + day + "-1";
    EXPECT_EQ(r.out, "\u2713 [" + slug + "] tests-run recorded (seq 1)\n");
    ASSERT_EQ(ledger_of(box, slug).size(), 1u);
    EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "default")));
    // The binding holds: the next mark goes to the same change.
    const RunResult again = mark(box, {"dod-checked"});
    EXPECT_EQ(again.out, "\u2713 [" + slug + "] dod-checked recorded (seq 2)\n");
  }
  {
    SCOPED_TRACE("one change in flight takes the milestone");
    Sandbox box;
    add_change_folder(box, "feat-a");
    const RunResult r = mark(box, {"review-clean"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 [feat-a] review-clean recorded (seq 1)\n");
    EXPECT_FALSE(fs::exists(velmor::paths::loop_pointer(box.repo(), "default")));
  }
  {
    SCOPED_TRACE("two changes in flight: named sorted, nothing written");
    Sandbox box;
    add_change_folder(box, "feat-b");
    add_change_folder(box, "feat-a");
    const RunResult r = mark(box, {"review-clean"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kMultipleInFlight);
    EXPECT_FALSE(any_ledger(box));
    EXPECT_FALSE(fs::exists(velmor::paths::loop_dir(box.repo())));
    // An explicit slug settles it.
    EXPECT_EQ(mark(box, {"review-clean", "--slug", "feat-b"}).out,
              "\u2713 [feat-b] review-clean recorded (seq 1)\n");
  }
}

// The agent of a record: the one `--agent` names, even one no adapter knows; else the one
// detected for the run.
TEST(LedgerMark, TheRecordsAgentIsTheNamedOrTheDetectedOne) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> env_agent;
    Json agent;
  };
  const Case cases[] = {
      {{}, "cursor", "cursor"},
      {{"--agent", "robot"}, "cursor", "robot"},
      {{"--agent", ""}, "cursor", "cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent.dump());
    Sandbox box;
    std::vector<std::string> args = {"ledger", "mark", "dod-checked", "--slug", "feat-a"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = call(box, args, "", {{"VELMOR_AGENT", c.env_agent}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> stored = ledger_of(box, "feat-a");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["agent"], c.agent);
  }
}

// Installed agents say nothing about who typed the command: only the environment of the
// run names an agent.
TEST(LedgerMark, AnAgentIsRecordedOnlyWhenTheEnvironmentNamesOne) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    Json agent;
  };
  const Case cases[] = {
      {{}, nullptr},
      {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
      {{{"CODEX_THREAD_ID", "0199a0b1-0000-7000-8000-000000000001"}}, "codex-cli"},
      {{{"CLAUDECODE", "1"}}, "claude-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent.dump());
    Sandbox box;
    for (const char* folder : {".codex", ".opencode", ".claude"}) fs::create_directories(box.repo() / folder);
    box.write(".codex/hooks.json", "{}\n");
    box.write(".gemini/settings.json", "{}\n");
    fs::create_directories(box.home() / ".codex");
    std::ofstream(box.home() / ".codex" / "config.toml") << "model = \"m\"\n";
    const RunResult r =
        call(box, {"ledger", "mark", "tests-run", "--slug", "x", "--evidence", "cmd=make test"}, "",
             c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> stored = ledger_of(box, "x");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["agent"], c.agent);
    if (c.agent.is_null()) {
      EXPECT_EQ(stored[0]["session_id"], nullptr);
    }
  }
}

TEST(LedgerMark, JsonPrintsTheAppendedRecordSpaced) {
  Sandbox box;
  const RunResult r = mark(box, {"human-approved", "--slug", "feat-a", "--evidence", "by=tovik", "--evidence",
                                 "via=PR review \u00e9", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<Json> stored = ledger_of(box, "feat-a");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(r.out, velmor::base::dump_json(stored[0], velmor::base::JsonStyle::spaced) + "\n");
  EXPECT_NE(r.out.find("\"data\": {\"kind\": \"human-approved\", \"evidence\": {\"by\": \"tovik\", "
                       "\"via\": \"PR review \\u00e9\"}}, \"provenance\": \"self\""),
            std::string::npos)
      << r.out;
  std::vector<std::string> keys;
  for (const auto& item : stored[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "session_id", "agent", "event", "data", "provenance",
                                            "prev_hash", "hash"}));

  // Without evidence the data has no evidence entry at all.
  const RunResult bare = mark(box, {"dod-checked", "--slug", "feat-a", "--json"});
  const std::optional<Json> record = velmor::base::parse_json(bare.out);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["data"], (Json{{"kind", "dod-checked"}}));
  EXPECT_EQ((*record)["seq"], 2);
}

TEST(LedgerMark, EvidenceValues) {
  struct Case {
    std::vector<std::string> pairs;
    Json evidence;
  };
  const Case cases[] = {
      {{"exit=0", "cmd=pytest"}, {{"exit", 0}, {"cmd", "pytest"}}},
      {{"exit=-1"}, {{"exit", "-1"}}},
      {{"n=007"}, {{"n", 7}}},
      {{"k="}, {{"k", ""}}},
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{"x=1.5"}, {{"x", "1.5"}}},
      {{"x=+3"}, {{"x", "+3"}}},
      {{"n=9223372036854775807"}, {{"n", 9223372036854775807LL}}},
      {{"n=9223372036854775808"}, {{"n", "9223372036854775808"}}},
      {{"n=123456789012345678901234567890"}, {{"n", "123456789012345678901234567890"}}},
      {{"n=000000000000000000000000000042"}, {{"n", 42}}},
      {{"exit=1", "cmd=a", "exit=0"}, {{"exit", 0}, {"cmd", "a"}}},
  };
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs.front());
    std::vector<std::string> args = {"tests-run", "--slug", "feat-a", "--json"};
    for (const std::string& pair : c.pairs) args.insert(args.end(), {"--evidence", pair});
    const RunResult r = mark(box, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<Json> record = velmor::base::parse_json(r.out);
    ASSERT_TRUE(record);
    EXPECT_EQ(velmor::base::dump_json((*record)["data"]["evidence"]), velmor::base::dump_json(c.evidence));
  }
}

TEST(LedgerMark, MalformedEvidenceIsAUsageErrorOrSilentFromAHook) {
  const char* bad[] = {"noeq", "=v", "it's"};
  const char* quoted[] = {"'noeq'", "'=v'", "\"it's\""};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(bad[i]);
    Sandbox box;
    const RunResult r = mark(box, {"tests-run", "--slug", "feat-a", "--evidence", bad[i]});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).back(), std::string("Error: evidence must be key=value, got ") + quoted[i]);
    EXPECT_EQ(lines_of(r.err).front(), "Usage: velmor ledger mark [OPTIONS] KIND");

    const RunResult hook =
        mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a", "--evidence", bad[i]}, plan_payload("P"));
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out + hook.err, "");
    EXPECT_FALSE(any_ledger(box));
  }
}

TEST(LedgerMark, InteractiveFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"unknown kind, checked before anything is minted; sealed and abandoned are not offered",
       {"bogus"},
       1,
       "\u2717 ledger mark failed: unknown milestone kind 'bogus' (valid: "
       "bypassed-control, "
       "dod-checked, "
       "gate-yield, human-approved, released, review-clean, review-round, rules-evaluated, "
       "scope-changed, "
       "spec-approved, tests-run, wave-verified)\n"},
      {"a misspelt kind, with the kind it looks like",
       {"test-run"},
       1,
       "\u2717 ledger mark failed: unknown milestone kind 'test-run' (valid: bypassed-control, "
       "dod-checked, gate-yield, human-approved, released, review-clean, review-round, "
       "rules-evaluated, scope-changed, spec-approved, tests-run, wave-verified)\n"
       "  Did you mean tests-run?\n"},
      {"missing ref",
       {"spec-approved", "--ref", "nope.md"},
       1,
       "\u2717 ledger mark failed: ref does not exist: nope.md\n"},
      {"slug that is no slug",
       {"dod-checked", "--slug", "../escape"},
       1,
       "\u2717 ledger mark failed: invalid slug: '../escape' (a slug holds lower-case letters, "
       "digits, \"-\" and \"_\", starts with a letter or digit, and has at most 128 characters)\n"},
      {"upper-case slug",
       {"dod-checked", "--slug", "Feat"},
       1,
       "\u2717 ledger mark failed: invalid slug: 'Feat' (a slug holds lower-case letters, digits, "
       "\"-\" and \"_\", starts with a letter or digit, and has at most 128 characters)\n"},
      {"slug with a line break after it",
       {"dod-checked", "--slug", "feat\n"},
       1,
       "\u2717 ledger mark failed: invalid slug: 'feat\\n' (a slug holds lower-case letters, "
       "digits, \"-\" and \"_\", starts with a letter or digit, and has at most 128 characters)\n"},
      {"empty slug, as loop start refuses it",
       {"dod-checked", "--slug", ""},
       1,
       "\u2717 ledger mark failed: invalid slug: '' (a slug holds lower-case letters, digits, "
       "\"-\" and "
       "\"_\", starts with a letter or digit, and has at most 128 characters)\n"},
      {"slug too long for its files",
       {"dod-checked", "--slug", std::string(129, 'a')},
       1,
       "\u2717 ledger mark failed: invalid slug: '" + std::string(129, 'a') +
           "' (a slug holds lower-case letters, digits, \"-\" and \"_\", starts with a letter or "
           "digit, "
           "and has at most 128 characters)\n"},
      {"round not monotonic",
       {"review-round", "--round", "0"},
       1,
       "\u2717 ledger mark failed: review round must be monotonic: got 0, last was 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const RunResult r = mark(box, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(any_ledger(box));
    EXPECT_FALSE(fs::exists(velmor::paths::repo_dir(box.repo()) / "escape"));
  }
  {
    SCOPED_TRACE("an unknown kind mints and binds nothing");
    Sandbox box;
    EXPECT_EQ(mark(box, {"bogus"}).status, 1);
    EXPECT_FALSE(fs::exists(velmor::paths::repo_dir(box.repo())));
  }
  {
    SCOPED_TRACE("the command line is checked first, also from a hook");
    Sandbox box;
    EXPECT_EQ(mark(box, {}).status, 2);
    EXPECT_EQ(mark(box, {"--from-hook"}, plan_payload("P")).status, 2);
    EXPECT_EQ(mark(box, {"review-round", "--round", "two", "--from-hook"}, plan_payload("P")).status, 2);
  }
}

TEST(LedgerMark, OutsideARepository) {
  velmor::testing::TempDir outside;
  RunOptions options;
  options.cwd = outside.path();
  options.env["HOME"] = outside.path().string();
  const RunResult interactive =
      velmor::testing::call_velmor({"ledger", "mark", "dod-checked"}, options);
  EXPECT_EQ(interactive.status, 1);
  EXPECT_EQ(interactive.err, "\u2717 Not in a git repository\n");

  options.stdin_data = plan_payload("P");
  const RunResult hook = velmor::testing::call_velmor(
      {"ledger", "mark", "spec-approved", "--from-hook", "--slug", "x"}, options);
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out + hook.err, "");
}

TEST(LedgerMark, SlugInMarkupPrintsLiterally) {
  Sandbox box;
  const RunResult r = mark(box, {"dod-checked", "--slug", "red"});
  EXPECT_EQ(r.out, "\u2713 [red] dod-checked recorded (seq 1)\n");
}

TEST(LedgerMark, NeverWritesThroughALinkOutOfTheRepository) {
  // A link at any folder on the way from the root to the ledger would carry the ledger and
  // its lock elsewhere; the write is refused (silently from a hook) and nothing lands there.
  struct Case {
    const char* what;
    std::string link;  // relative to the repository
  };
  const Case cases[] = {
      {"the platform folder", ".velmor/.platform"},
      {"the ledger folder", ".velmor/.platform/ledger"},
      {"the project folder", ".velmor"},
  };
  for (const Case& c : cases) {
    for (const bool hook : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (hook ? " (hook)" : ""));
      Sandbox box;
      velmor::testing::TempDir outside;
      fs::create_directories((box.repo() / c.link).parent_path());
      fs::create_symlink(outside.path(), box.repo() / c.link);
      const RunResult r =
          hook ? mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, plan_payload("P"))
               : mark(box, {"dod-checked", "--slug", "feat-a"});
      if (hook) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("ledger mark failed: refusing to write"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
      }
      for (const auto& entry : fs::recursive_directory_iterator(outside.path())) {
        ADD_FAILURE() << "written outside: " << entry.path();
      }
    }
  }
  {
    SCOPED_TRACE("the same hook records without the link");
    Sandbox box;
    EXPECT_EQ(mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, plan_payload("P")).status, 0);
    EXPECT_EQ(ledger_of(box, "feat-a").size(), 1u);
  }
}

// ---- mark, from a hook --------------------------------------------------------------------------

// Hooks may fire twice for one plan approval, at the same moment: the duplicate test runs
// under the append's lock, so the approval is recorded once whatever the others read before.
// Holding the lock while the hooks start lines them all up behind it.
TEST(LedgerMarkHook, ConcurrentHooksOfOneApprovalRecordItOnce) {
  Sandbox box;
  constexpr int kHooks = 4;
  std::vector<int> statuses(kHooks, -1);
  std::vector<std::thread> threads;
  {
    const auto held = velmor::utils::filelock::locked(velmor::paths::ledger_jsonl(box.repo(), "feat-a"));
    ASSERT_TRUE(held.held());
    for (int i = 0; i < kHooks; ++i) {
      threads.emplace_back([&, i] {
        // Separate processes: calls in process do not run side by side.
        statuses[static_cast<std::size_t>(i)] =
            box.run({"ledger", "mark", "spec-approved", "--from-hook", "--slug", "feat-a"},
                    plan_payload("P"))
                .status;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  for (auto& thread : threads) thread.join();
  for (int status : statuses) EXPECT_EQ(status, 0);
  EXPECT_EQ(ledger_of(box, "feat-a").size(), 1u);
  // A different plan is a new approval.
  EXPECT_EQ(mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, plan_payload("Q")).status, 0);
  EXPECT_EQ(ledger_of(box, "feat-a").size(), 2u);
}

TEST(LedgerMarkHook, PayloadDecidesWhetherAnythingIsRecorded) {
  struct Case {
    const char* what;
    std::string config;  // .velmor/.platform/config.yaml, empty for none
    std::vector<std::string> args;
    std::string stdin_data;
    bool recorded;
  };
  const std::vector<std::string> plain = {"spec-approved", "--from-hook", "--slug", "feat-a"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = plain;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const Json exit_plan = {{"tool_name", "ExitPlanMode"}};
  auto payload = [&](Json tool_input, std::string tool = "ExitPlanMode") {
    return velmor::base::dump_json(Json{{"session_id", "s"}, {"tool_name", tool}, {"tool_input", tool_input}});
  };
  const Case cases[] = {
      {"a plan approval", "", plain, plan_payload("The plan"), true},
      {"loops switched off", "harness:\n  loops: false\n", plain, plan_payload("The plan"), false},
      {"loops true", "harness:\n  loops: true\n", plain, plan_payload("The plan"), true},
      {"loops null", "harness:\n  loops: null\n", plain, plan_payload("The plan"), true},
      {"loops 0", "harness:\n  loops: 0\n", plain, plan_payload("The plan"), true},
      {"loops the text false", "harness:\n  loops: 'false'\n", plain, plan_payload("The plan"), true},
      {"harness without loops", "harness:\n  other: 1\n", plain, plan_payload("The plan"), true},
      {"empty standard input", "", plain, "", false},
      {"blank standard input", "", plain, " \n\t", false},
      {"not JSON", "", plain, "approve the plan", false},
      {"a JSON array", "", plain, "[1, 2]", false},
      {"another tool", "", plain, payload({{"plan", "P"}}, "Write"), false},
      {"no tool input", "", plain, velmor::base::dump_json(exit_plan), false},
      {"no plan", "", plain, payload({{"other", "P"}}), false},
      {"plan not a text", "", plain, payload({{"plan", 5}}), false},
      {"plan only white space", "", plain, payload({{"plan", " \n\t "}}), false},
      {"tool input not a mapping", "", plain, payload("plan"), false},
      {"kind a hook may not mark", "", {"tests-run", "--from-hook", "--slug", "feat-a"}, plan_payload("P"), false},
      {"unknown kind", "", {"bogus", "--from-hook", "--slug", "feat-a"}, plan_payload("P"), false},
      {"slug that is no slug", "", {"spec-approved", "--from-hook", "--slug", "../x"}, plan_payload("P"), false},
      {"missing ref", "", with({"--ref", "nope.md"}), plan_payload("P"), false},
      {"plan in the tool response", "", plain, kResponsePlanPayload, true},
      {"plan in neither", "", plain,
       velmor::base::dump_json(Json{{"tool_name", "ExitPlanMode"}, {"tool_input", Json::object()},
                                    {"tool_response", {{"filePath", "/p.md"}}}}),
       false},
      {"blank plan in the input, plan in the response", "", plain,
       velmor::base::dump_json(Json{{"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", " "}}},
                                    {"tool_response", {{"plan", "P"}}}}),
       true},
      {"tool response not a mapping", "", plain,
       velmor::base::dump_json(Json{{"tool_name", "ExitPlanMode"}, {"tool_input", Json::object()},
                                    {"tool_response", "P"}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    if (!c.config.empty()) box.write(".velmor/.platform/config.yaml", c.config);
    const RunResult r = mark(box, c.args, c.stdin_data);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ledger_of(box, "feat-a").size(), c.recorded ? 1u : 0u);
    if (!c.recorded) {
      EXPECT_FALSE(any_ledger(box));
    }
  }
}

TEST(LedgerMarkHook, RecordsSourceAndPlanHash) {
  const std::string plan = "Step 1: do it.\n\u00e9\n";
  const std::string hash = velmor::base::sha256_hex(plan);
  struct Case {
    const char* what;
    std::vector<std::string> evidence;
    Json expected;
  };
  const Case cases[] = {
      {"derived", {}, {{"source", "ExitPlanMode"}, {"plan_hash", hash}}},
      {"a given source wins", {"--evidence", "source=manual"}, {{"source", "manual"}, {"plan_hash", hash}}},
      {"a given plan hash does not",
       {"--evidence", "plan_hash=abc", "--evidence", "n=1"},
       {{"plan_hash", hash}, {"n", 1}, {"source", "ExitPlanMode"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::vector<std::string> args = {"spec-approved", "--from-hook", "--slug", "feat-a", "--agent", "claude-code"};
    args.insert(args.end(), c.evidence.begin(), c.evidence.end());
    const RunResult r = mark(box, args, plan_payload(plan, "sess-9"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<Json> records = ledger_of(box, "feat-a");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(velmor::base::dump_json(records[0]["data"]["evidence"]), velmor::base::dump_json(c.expected));
    EXPECT_EQ(records[0]["provenance"], "harness");
    EXPECT_EQ(records[0]["session_id"], "sess-9");
    EXPECT_EQ(records[0]["agent"], "claude-code");
  }
}

TEST(LedgerMarkHook, PlanFromTheToolResponseIsHashedAsReceived) {
  Sandbox box;
  const RunResult r = mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, kResponsePlanPayload);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const std::vector<Json> records = ledger_of(box, "feat-a");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["data"]["evidence"]["plan_hash"], velmor::base::sha256_hex("# Plan\n1. x\n"));
  EXPECT_EQ(records[0]["data"]["evidence"]["source"], "ExitPlanMode");
  EXPECT_EQ(records[0]["session_id"], "s1");
}

TEST(LedgerMarkHook, SessionIdMustBeAText) {
  for (const Json& sid : {Json(5), Json(nullptr), Json::array({"s"})}) {
    SCOPED_TRACE(sid.dump());
    Sandbox box;
    const Json payload = {{"session_id", sid}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "P"}}}};
    const RunResult r =
        mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a", "--json"}, velmor::base::dump_json(payload));
    EXPECT_EQ(r.status, 0);
    const std::vector<Json> records = ledger_of(box, "feat-a");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["session_id"].is_null());
    // With --json the hook prints the record, and only that.
    EXPECT_EQ(r.out, velmor::base::dump_json(records[0], velmor::base::JsonStyle::spaced) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// A mark on a chain broken by hand is refused: by hand with one line naming the break, from a
// hook silently; nothing is written either way.
TEST(LedgerMark, ABrokenChainTakesNoNewMilestone) {
  Sandbox box;
  bind_session(box, "claude-code-sess-1", "feat-a");
  ASSERT_EQ(mark(box, {"tests-run", "--slug", "feat-a"}).status, 0);
  ASSERT_EQ(mark(box, {"dod-checked", "--slug", "feat-a"}).status, 0);
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  velmor::testing::forge_lines(file, {"spec-approved", "review-clean", "dod-checked"});
  const std::string before = box.read(fs::relative(file, box.repo()).string());

  const RunResult by_hand = mark(box, {"review-clean", "--slug", "feat-a"});
  EXPECT_EQ(by_hand.status, 1);
  EXPECT_EQ(by_hand.out, "");
  EXPECT_EQ(by_hand.err,
            "\u2717 ledger mark failed: chain BROKEN at seq 2 in the ledger of feat-a: a milestone "
            "marked after "
            "the break would never count (see `velmor ledger show --slug feat-a --verify`)\n");

  const RunResult hook =
      mark(box, {"spec-approved", "--from-hook", "--agent", "claude-code"}, plan_payload("P"));
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out + hook.err, "");
  EXPECT_EQ(box.read(fs::relative(file, box.repo()).string()), before);

  // `ledger show --verify` reports the break and goes on.
  const RunResult shown = call(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "\u2717 [feat-a] chain BROKEN at seq 2\n");
  EXPECT_EQ(lines_of(shown.out).size(), 5u);
}

TEST(LedgerMarkHook, OnlyTheSessionsOwnBindingCounts) {
  const std::vector<std::string> args = {"spec-approved", "--from-hook", "--agent", "claude-code"};
  {
    SCOPED_TRACE("bound session");
    Sandbox box;
    add_change_folder(box, "feat-a");
    bind_session(box, "claude-code-sess-1", "feat-b");
    EXPECT_EQ(mark(box, args, plan_payload("P", "sess-1")).status, 0);
    EXPECT_EQ(ledger_of(box, "feat-b").size(), 1u);
    EXPECT_EQ(ledger_of(box, "feat-a").size(), 0u);
  }
  {
    SCOPED_TRACE("one change in flight, a default binding, another session's binding: none of them");
    Sandbox box;
    add_change_folder(box, "feat-a");
    bind_session(box, "default", "feat-a");
    bind_session(box, "claude-code-sess-2", "feat-a");
    const RunResult r = mark(box, args, plan_payload("P", "sess-1"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(any_ledger(box));
  }
}

// Cursor names its session `conversation_id`; a payload naming both is taken by `session_id`.
TEST(LedgerMarkHook, TheSessionIsFoundUnderEitherKey) {
  struct Case {
    const char* what;
    Json ids;
    std::string recorded;
  };
  const Case cases[] = {
      {"conversation_id", {{"conversation_id", "conv-1"}}, "conv-1"},
      {"both", {{"session_id", "conv-1"}, {"conversation_id", "other"}}, "conv-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    bind_session(box, "cursor-conv-1", "feat-a");
    Json payload = c.ids;
    payload["tool_name"] = "ExitPlanMode";
    payload["tool_input"] = {{"plan", "P"}};
    const RunResult r = mark(box, {"spec-approved", "--from-hook", "--agent", "cursor"},
                             velmor::base::dump_json(payload));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<Json> records = ledger_of(box, "feat-a");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["session_id"], c.recorded);
  }
}

TEST(LedgerMarkHook, RepeatedPlanApprovalAtTheHeadIsSkipped) {
  Sandbox box;
  const std::vector<std::string> args = {"spec-approved", "--from-hook", "--slug", "feat-a"};
  auto kinds_and_hashes = [&] {
    std::vector<std::string> out;
    for (const Json& record : ledger_of(box, "feat-a")) {
      const Json& data = record["data"];
      out.push_back(data["kind"].get<std::string>() + ":" +
                    (data.contains("evidence") ? data["evidence"].value("plan_hash", "") : std::string()));
    }
    return out;
  };
  const std::string a = velmor::base::sha256_hex("Plan A");
  const std::string a_space = velmor::base::sha256_hex("Plan A ");

  mark(box, args, plan_payload("Plan A"));
  mark(box, args, plan_payload("Plan A", "another-session"));
  EXPECT_EQ(kinds_and_hashes(), (std::vector<std::string>{"spec-approved:" + a}));

  mark(box, args, plan_payload("Plan A "));  // trailing blank: another plan
  EXPECT_EQ(kinds_and_hashes(), (std::vector<std::string>{"spec-approved:" + a, "spec-approved:" + a_space}));

  mark(box, {"review-clean", "--slug", "feat-a"});
  mark(box, args, plan_payload("Plan A "));  // no longer at the head
  EXPECT_EQ(kinds_and_hashes(), (std::vector<std::string>{"spec-approved:" + a, "spec-approved:" + a_space,
                                                           "review-clean:", "spec-approved:" + a_space}));
}

// ---- show -----------------------------------------------------------------------------------

// The seq parts of `show`'s lines.
std::vector<std::string> shown_seqs(const RunResult& r) {
  std::vector<std::string> seqs;
  for (const std::string& line : lines_of(r.out)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) seqs.push_back(line.substr(hash, line.find(' ', hash) - hash));
  }
  return seqs;
}

// A record written by hand and chained again verifies, but what `ledger mark` would have
// refused is not credited: `ledger show --verify` names each such record and why.
TEST(LedgerShow, VerifyNamesTheRecordsLedgerMarkWouldHaveRefused) {
  Sandbox box;
  ASSERT_EQ(mark(box, {"review-round", "--slug", "feat-a", "--round", "3"}).status, 0);
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  Json record =
      velmor::base::parse_json(lines_of(box.read(fs::relative(file, box.repo()).string()))[0])
          .value();
  record["seq"] = 2;
  record["prev_hash"] = record["hash"];
  record["data"]["round"] = 1;
  record["hash"] = velmor::services::ledger_engine::record_hash(record);
  std::ofstream(file, std::ios::app)
      << velmor::services::ledger_engine::stored_line(record) << "\n";

  const RunResult shown = call(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("\u2713 [feat-a] chain verified (2 records)\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.err,
            "\u2717 [feat-a] seq 2 not credited: ledger mark would have refused it: its review "
            "round 1 does not go up (the last was 3)\n");
  const RunResult report = call(box, {"loop", "report", "feat-a", "--json"});
  EXPECT_NE(report.out.find("\"why_uncredited\":\"ledger mark would have refused it: its review "
                            "round 1 does not go up (the last was 3)\""),
            std::string::npos)
      << report.out;
}

TEST(LedgerShow, LimitSelectsFromTheEnd) {
  Sandbox box;
  five_rounds(box);
  struct Case {
    std::vector<std::string> limit;
    std::vector<std::string> seqs;
  };
  const Case cases[] = {
      {{}, {"#1", "#2", "#3", "#4", "#5"}},
      {{"--limit", "2"}, {"#4", "#5"}},
      {{"--limit", "10"}, {"#1", "#2", "#3", "#4", "#5"}},
      {{"--limit", "0"}, {"#1", "#2", "#3", "#4", "#5"}},
      {{"--limit", "-2"}, {"#3", "#4", "#5"}},
      {{"--limit", "-10"}, {}},
      {{"--limit=-9223372036854775808"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.empty() ? "no limit" : c.limit.back());
    std::vector<std::string> args = {"ledger", "show", "--slug", "feat-a"};
    args.insert(args.end(), c.limit.begin(), c.limit.end());
    const RunResult r = call(box, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown_seqs(r), c.seqs);
    EXPECT_EQ(lines_of(r.out).size(), c.seqs.size());
  }
  EXPECT_EQ(call(box, {"ledger", "show", "--slug", "feat-a", "--limit", "two"}).status, 2);
}

TEST(LedgerShow, RecordLines) {
  Sandbox box;
  mark(box, {"tests-run", "--slug", "feat-a", "--evidence", "cmd=pytest -q", "--evidence", "exit=0"});
  mark(box, {"review-round", "--slug", "feat-a", "--round", "1"});
  box.write("design.md", "# Design\n");
  mark(box, {"spec-approved", "--slug", "feat-a", "--ref", "design.md", "--evidence", "cmd="});
  const std::vector<Json> records = ledger_of(box, "feat-a");
  ASSERT_EQ(records.size(), 3u);
  const RunResult r = call(box, {"ledger", "show", "--slug", "feat-a"});
  EXPECT_EQ(r.status, 0);
  const std::string ts0 = records[0]["ts"], ts1 = records[1]["ts"], ts2 = records[2]["ts"];
  EXPECT_EQ(r.out, "  \u25c6 #1  " + ts0 + "  tests-run  `pytest -q`  exit=0\n" +  //
                       "  \u25c6 #2  " + ts1 + "  review-round  round=1\n" +      //
                       "  \u25c6 #3  " + ts2 + "  spec-approved  design.md\n");

  const RunResult raw = call(box, {"ledger", "show", "--slug", "feat-a", "--json", "--limit", "1"});
  EXPECT_EQ(raw.out, velmor::base::dump_json(records[2], velmor::base::JsonStyle::spaced) + "\n");
}

TEST(LedgerShow, JsonHoldsNoBareWordsAndKeepsTheDigits) {
  // Strict readers reject NaN and Infinity: a number beyond the double range keeps its own
  // digits, and NaN (no digits at all) becomes null.
  Sandbox box;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"seq": 1, "ts": "T1", "event": "note", "data": {"big": 1e400, "neg": -2E999, "nan": NaN, "inf": Infinity}})" "\n";
  const RunResult r = call(box, {"ledger", "show", "--slug", "feat-a", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"seq": 1, "ts": "T1", "event": "note", "data": {"big": 1e400, "neg": -2E999, "nan": null, "inf": 1e400}})"
            "\n");
}

TEST(LedgerShow, OddRecordsShowWhatTheyHave) {
  Sandbox box;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"seq": 1, "ts": "T1", "event": "note", "data": {}})" "\n"
                      << R"({"event": "milestone", "data": "not a mapping"})" "\n"
                      << R"({"seq": 3, "ts": null, "data": {"kind": "review-round", "round": 0, "ref": "", "evidence": ["x"]}})" "\n"
                      << R"({"seq": 4, "ts": "T4", "data": {"kind": "tests-run", "evidence": {"cmd": "", "exit": null}}})" "\n"
                      << R"({"seq": 5, "ts": "T5", "data": {"kind": "tests-run", "evidence": {"cmd": "[red]x[/red]", "exit": true}}})" "\n"
                      << "not json\n";
  const RunResult r = call(box, {"ledger", "show", "--slug", "feat-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  \u25c6 #1  T1  note\n"
            "  \u25c6 #None  ?  milestone\n"
            "  \u25c6 #3  None  review-round  round=0\n"
            "  \u25c6 #4  T4  tests-run\n"
            "  \u25c6 #5  T5  tests-run  `[red]x[/red]`  exit=True\n");
}

TEST(LedgerShow, VerifyReportsTheChain) {
  Sandbox box;
  five_rounds(box);
  const RunResult good =
      call(box, {"ledger", "show", "--slug", "feat-a", "--verify", "--limit", "1"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(lines_of(good.out).front(), "\u2713 [feat-a] chain verified (5 records)");
  EXPECT_EQ(shown_seqs(good), (std::vector<std::string>{"#5"}));

  // Tamper with record 3.
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  std::string text = box.read(fs::relative(file, box.repo()).string());
  const std::size_t at = text.find("\"round\":3");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"round\":9");
  std::ofstream(file, std::ios::trunc) << text;

  const RunResult bad = call(box, {"ledger", "show", "--slug", "feat-a", "--verify", "--json"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.err, "\u2717 [feat-a] chain BROKEN at seq 3\n");
  EXPECT_EQ(lines_of(bad.out).size(), 5u);

  const RunResult empty_selection =
      call(box, {"ledger", "show", "--slug", "feat-a", "--verify", "--limit", "-10"});
  EXPECT_EQ(empty_selection.out, "  (empty ledger)\n");
}

TEST(LedgerShow, EmptyLedger) {
  Sandbox box;
  const RunResult plain = call(box, {"ledger", "show", "--slug", "feat-z"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out + plain.err, "");
  const RunResult verified = call(box, {"ledger", "show", "--slug", "feat-z", "--verify"});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(verified.out, "\u2713 [feat-z] chain verified (0 records)\n  (empty ledger)\n");
}

// ---- process and the change resolution of both views ----------------------------------------

TEST(LedgerProcess, SummaryLine) {
  Sandbox box;
  mark(box, {"review-round", "--slug", "feat-a", "--round", "1"});
  mark(box, {"review-round", "--slug", "feat-a", "--round", "2"});
  mark(box, {"tests-run", "--slug", "feat-a", "--evidence", "cmd=make", "--evidence", "exit=0"});
  mark(box, {"dod-checked", "--slug", "feat-b"});
  const RunResult r = call(box, {"ledger", "process", "--slug", "feat-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  \u25c6 feat-a  records=3  chain=\u2713  review_rounds=2\n");
  EXPECT_EQ(call(box, {"ledger", "process", "--slug", "feat-b"}).out,
            "  \u25c6 feat-b  records=1  chain=\u2713  review_rounds=0\n");

  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-b");
  std::string text = box.read(fs::relative(file, box.repo()).string());
  text.replace(text.find("dod-checked"), 11, "sealed-ish!");
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_EQ(call(box, {"ledger", "process", "--slug", "feat-b"}).out,
            "  \u25c6 feat-b  records=1  chain=\u2717  review_rounds=0\n");

  const RunResult none = call(box, {"ledger", "process", "--slug", "feat-z"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "  no ledger for feat-z\n");
}

TEST(LedgerProcess, Json) {
  Sandbox box;
  EXPECT_EQ(call(box, {"ledger", "process", "--slug", "feat-z", "--json"}).out,
            "{\"v\":1,\"data\":{\"has_ledger\":false,\"tier\":null,\"slug\":null,\"ledger\":null,"
            "\"milestones\":[],\"review_rounds\":null,\"tests\":null,\"spec\":null}}\n");

  box.write("design.md", "# Design\n");
  mark(box, {"spec-approved", "--slug", "feat-a", "--ref", "design.md"});
  mark(box, {"review-round", "--slug", "feat-a", "--round", "1"});
  const RunResult r = call(box, {"ledger", "process", "--slug", "feat-a", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::optional<Json> envelope = velmor::base::parse_json(r.out);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(r.out, velmor::base::dump_json(*envelope) + "\n");  // compact
  EXPECT_EQ((*envelope)["v"], 1);
  const Json& data = (*envelope)["data"];
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"has_ledger", "tier", "slug", "ledger", "milestones", "review_rounds",
                                            "tests", "spec"}));
  const std::vector<Json> records = ledger_of(box, "feat-a");
  EXPECT_EQ(data["has_ledger"], true);
  EXPECT_EQ(data["tier"], "milestone");
  EXPECT_EQ(data["slug"], "feat-a");
  EXPECT_EQ(data["ledger"], (Json{{"records", 2}, {"head", records[1]["hash"]}, {"chain_verified", true}}));
  EXPECT_EQ(data["milestones"].size(), 2u);
  EXPECT_EQ(data["review_rounds"], 1);
  EXPECT_EQ(data["spec"]["path"], "design.md");
  EXPECT_EQ(data["spec"]["hash"], velmor::base::sha256_hex("# Design\n"));
}

TEST(LedgerProcess, HandEditedLedgerStillSummarises) {
  // The last record's hash is no text: the head shows as none instead of failing the view.
  Sandbox box;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"seq": "x", "ts": 5, "event": "milestone", "data": {"kind": "review-round", "round": "2"}})" "\n"
                      << R"({"seq": 2, "hash": 5, "event": "milestone", "data": {"kind": "tests-run", "evidence": {"exit": "1"}}})" "\n";
  const RunResult human = call(box, {"ledger", "process", "--slug", "feat-a"});
  EXPECT_EQ(human.status, 0) << human.err;
  // The chain breaks at the first record: its review round is shown, not counted.
  EXPECT_EQ(human.out, "  \u25c6 feat-a  records=2  chain=\u2717  review_rounds=0\n");

  const RunResult json = call(box, {"ledger", "process", "--slug", "feat-a", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::optional<Json> envelope = velmor::base::parse_json(json.out);
  ASSERT_TRUE(envelope);
  EXPECT_EQ((*envelope)["data"]["ledger"], (Json{{"records", 2}, {"head", nullptr}, {"chain_verified", false}}));
  EXPECT_EQ((*envelope)["data"]["tests"], nullptr);  // the failing run is not credited
}

TEST(LedgerViews, ResolveTheChangeWithoutMinting) {
  for (const char* command : {"process", "show"}) {
    SCOPED_TRACE(command);
    {
      Sandbox box;
      const RunResult r = call(box, {"ledger", command});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "\u2717 no active change \u2014 run `velmor loop start <slug>` first\n");
      EXPECT_FALSE(fs::exists(velmor::paths::repo_dir(box.repo())));
    }
    {
      Sandbox box;
      add_change_folder(box, "feat-b");
      add_change_folder(box, "feat-a");
      const RunResult r = call(box, {"ledger", command});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                std::string("\u2717 no active change \u2014 in flight: feat-a, feat-b; name one: "
                            "`velmor ledger ") +
                    command + " --slug <slug>`\n");
      EXPECT_FALSE(fs::exists(velmor::paths::loop_dir(box.repo())));
    }
    {
      SCOPED_TRACE("the single change in flight");
      Sandbox box;
      mark(box, {"dod-checked", "--slug", "feat-a"});
      const RunResult r = call(box, {"ledger", command});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, call(box, {"ledger", command, "--slug", "feat-a"}).out);
      EXPECT_NE(r.out, "");
    }
    {
      Sandbox box;
      const RunResult r = call(box, {"ledger", command, "--slug", "../x"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "\u2717 invalid slug: '../x' (a slug holds lower-case letters, digits, \"-\" and "
                "\"_\", starts with a letter or digit, and has at most 128 characters)\n");
    }
  }
}

TEST(LedgerGroup, HelpKeepsTheKindBlocks) {
  Sandbox box;
  const RunResult r = box.run({"ledger", "--help"}, "", {{"COLUMNS", std::nullopt}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  Record and inspect the process ledger for in-flight changes.\n\n"
                       "  Milestone kinds \u2014 how the work went:\n"
                       "      spec-approved     a human approved the plan (--ref captures its hash)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      velmor ledger mark bypassed-control --evidence control=tests --evidence why=\"flaky "
                       "suite, tracked in #412\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nCommands:\n  mark     Append a validated milestone to the active change's ledger.\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
