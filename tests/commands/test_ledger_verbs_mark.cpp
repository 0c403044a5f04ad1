// `ledger mark` in a temporary repository, called in process; concurrent hooks run the real
// binary, as separate processes.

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

#include "commands/ledger_fixture.hpp"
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
using namespace velmor::testing::ledger;

namespace {

using velmor::testing::lines_of;

// Without --slug, the target change comes from what is in flight. With none, an ad-hoc change is
// minted and bound. With one, that change is used. With two, the mark is refused.
TEST(LedgerMark, InteractiveSlugFromWhatIsInFlight) {
  {
    SCOPED_TRACE("nothing in flight: an ad-hoc change is minted, bound and marked");
    Sandbox box;
    // The day is read before the call so the expected ad-hoc slug can be rebuilt. The first change
    // of that day ends in -1.
    const std::string day = utc_day();
    const RunResult r =
        mark(box, {"tests-run", "--evidence", "cmd=make test", "--evidence", "exit=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string slug = "adhoc-" + day + "-1";
    EXPECT_EQ(r.out, "\u2713 [" + slug + "] tests-run recorded (seq 1)\n");
    ASSERT_EQ(ledger_of(box, slug).size(), 1u);
    // The default loop pointer is what binds later marks to the ad-hoc change.
    EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "default")));
    // The binding holds: the next mark goes to the same change.
    const RunResult again = mark(box, {"dod-checked"});
    // Seq 2 proves the second mark went to the same ledger rather than minting a second ad-hoc
    // change.
    EXPECT_EQ(again.out, "\u2713 [" + slug + "] dod-checked recorded (seq 2)\n");
  }
  {
    SCOPED_TRACE("one change in flight takes the milestone");
    Sandbox box;
    add_change_folder(box, "feat-a");
    const RunResult r = mark(box, {"review-clean"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 [feat-a] review-clean recorded (seq 1)\n");
    // A single in-flight change is used directly, and unlike the ad-hoc case no default pointer is
    // written.
    EXPECT_FALSE(fs::exists(velmor::paths::loop_pointer(box.repo(), "default")));
  }
  {
    SCOPED_TRACE("two changes in flight: named sorted, nothing written");
    Sandbox box;
    add_change_folder(box, "feat-b");
    // The folders are added out of order; the fixed message expects them named sorted.
    add_change_folder(box, "feat-a");
    const RunResult r = mark(box, {"review-clean"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kMultipleInFlight);
    // A refused mark writes no ledger for either change and creates no loop folder.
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
  // Each case holds the arguments appended after the fixed command, the VELMOR_AGENT value for the
  // run, and the agent the stored record must carry.
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> env_agent;
    Json agent;
  };
  // An explicit --agent robot beats VELMOR_AGENT=cursor even though no adapter knows robot. An
  // empty --agent counts as not given, so cursor from the environment is recorded.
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
    // The agent reaches the run only through this environment override.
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
  // The first case sets no marker and expects a null agent. Each other case sets one environment
  // variable, which must map to exactly one agent name.
  const Case cases[] = {
      {{}, nullptr},
      {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
      {{{"CODEX_THREAD_ID", "0199a0b1-0000-7000-8000-000000000001"}}, "codex-cli"},
      {{{"CLAUDECODE", "1"}}, "claude-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent.dump());
    Sandbox box;
    // Every case plants configuration for several agents in the repository and the home folder. If
    // detection went by installed files, it would show up here as a wrong or non-null agent.
    for (const char* folder : {".codex", ".opencode", ".claude"})
      fs::create_directories(box.repo() / folder);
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
    // With no agent recorded, the session id must be null as well.
    if (c.agent.is_null()) {
      EXPECT_EQ(stored[0]["session_id"], nullptr);
    }
  }
}

TEST(LedgerMark, JsonPrintsTheAppendedRecordSpaced) {
  Sandbox box;
  const RunResult r = mark(box, {"human-approved", "--slug", "feat-a", "--evidence", "by=tovik",
                                 "--evidence", "via=PR review \u00e9", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<Json> stored = ledger_of(box, "feat-a");
  ASSERT_EQ(stored.size(), 1u);
  // The printed text must be the stored record re-dumped in spaced style plus a newline, so what
  // is printed is exactly what was appended.
  EXPECT_EQ(r.out, velmor::base::dump_json(stored[0], velmor::base::JsonStyle::spaced) + "\n");
  EXPECT_NE(r.out.find("\"data\": {\"kind\": \"human-approved\", \"evidence\": {\"by\": \"tovik\", "
                       "\"via\": \"PR review \\u00e9\"}}, \"provenance\": \"self\""),
            std::string::npos)
      << r.out;
  // The order of the stored record's keys is pinned too, with prev_hash and hash last.
  std::vector<std::string> keys;
  for (const auto& item : stored[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "session_id", "agent", "event", "data",
                                            "provenance", "prev_hash", "hash"}));

  // Without evidence the data has no evidence entry at all.
  const RunResult bare = mark(box, {"dod-checked", "--slug", "feat-a", "--json"});
  // This mark, made without --evidence, appends seq 2 to the same ledger, and its data holds only
  // the kind, with no empty evidence object.
  const std::optional<Json> record = velmor::base::parse_json(bare.out);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["data"], (Json{{"kind", "dod-checked"}}));
  EXPECT_EQ((*record)["seq"], 2);
}

// Each case traces how evidence values are typed. A value of decimal digits only becomes an
// integer if it fits a signed 64-bit integer, with leading zeros dropped: "007" gives 7, and
// thirty digits ending in 42 give 42. Signs, points and 9223372036854775808 stay text. The split
// is at the first '=', so "a=b=c" keeps "b=c". A repeated key keeps its first position but takes
// its last value.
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
  // One sandbox serves every case; each mark appends a new record to feat-a, and only that
  // record's evidence is compared.
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs.front());
    std::vector<std::string> args = {"tests-run", "--slug", "feat-a", "--json"};
    for (const std::string& pair : c.pairs) args.insert(args.end(), {"--evidence", pair});
    const RunResult r = mark(box, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<Json> record = velmor::base::parse_json(r.out);
    ASSERT_TRUE(record);
    // Comparing dumped text makes key order and the integer-versus-text type count, not just equal
    // values.
    EXPECT_EQ(velmor::base::dump_json((*record)["data"]["evidence"]),
              velmor::base::dump_json(c.evidence));
  }
}

TEST(LedgerMark, MalformedEvidenceIsAUsageErrorOrSilentFromAHook) {
  // None of the three has a usable key=value form. The message quotes each one shell-style: single
  // quotes, or double quotes when the value holds an apostrophe.
  const char* bad[] = {"noeq", "=v", "it's"};
  const char* quoted[] = {"'noeq'", "'=v'", "\"it's\""};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(bad[i]);
    Sandbox box;
    const RunResult r = mark(box, {"tests-run", "--slug", "feat-a", "--evidence", bad[i]});
    // This is a usage error: status 2, the usage line first on stderr and the evidence error last.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).back(),
              std::string("Error: evidence must be key=value, got ") + quoted[i]);
    EXPECT_EQ(lines_of(r.err).front(), "Usage: velmor ledger mark [OPTIONS] KIND");

    // The same bad evidence in a hook with a valid plan payload exits 0 with no output at all and
    // writes no ledger.
    const RunResult hook =
        mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a", "--evidence", bad[i]},
             plan_payload("P"));
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out + hook.err, "");
    EXPECT_FALSE(any_ledger(box));
  }
}

// Every case must fail with status 1, empty stdout and the exact message, and leave no ledger.
// Nothing named escape may appear under the velmor folder, which covers the ../escape slug.
TEST(LedgerMark, InteractiveFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The valid kinds are listed sorted, and sealed and abandoned are left out. A near miss such as
  // test-run adds a second line naming tests-run. A round of 0 on an empty ledger fails against a
  // last round of 0, so the first round must be above 0.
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
    // The kind is checked before any change is minted, so even the repository's velmor folder
    // stays absent.
    SCOPED_TRACE("an unknown kind mints and binds nothing");
    Sandbox box;
    EXPECT_EQ(mark(box, {"bogus"}).status, 1);
    EXPECT_FALSE(fs::exists(velmor::paths::repo_dir(box.repo())));
  }
  {
    // Parse errors exit with status 2 even with --from-hook: a missing kind, or a non-integer
    // round "two". Hook silence covers only what comes after parsing.
    SCOPED_TRACE("the command line is checked first, also from a hook");
    Sandbox box;
    EXPECT_EQ(mark(box, {}).status, 2);
    EXPECT_EQ(mark(box, {"--from-hook"}, plan_payload("P")).status, 2);
    EXPECT_EQ(
        mark(box, {"review-round", "--round", "two", "--from-hook"}, plan_payload("P")).status, 2);
  }
}

TEST(LedgerMark, OutsideARepository) {
  // HOME points at the same temporary folder, so no configuration from the real home folder enters
  // the run.
  velmor::testing::TempDir outside;
  RunOptions options;
  options.cwd = outside.path();
  options.env["HOME"] = outside.path().string();
  const RunResult interactive =
      velmor::testing::call_velmor({"ledger", "mark", "dod-checked"}, options);
  EXPECT_EQ(interactive.status, 1);
  EXPECT_EQ(interactive.err, "\u2717 Not in a git repository\n");

  // The same options are reused for the hook run, now with a plan payload on stdin.
  options.stdin_data = plan_payload("P");
  const RunResult hook = velmor::testing::call_velmor(
      {"ledger", "mark", "spec-approved", "--from-hook", "--slug", "x"}, options);
  // From a hook the missing repository is silent: status 0 and no output.
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out + hook.err, "");
}

TEST(LedgerMark, SlugInMarkupPrintsLiterally) {
  Sandbox box;
  // The output wraps the slug in brackets, so "[red]" looks like a markup tag; it must still print
  // exactly as typed.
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
  // The link is placed at each depth on the way to the ledger: the project folder, the platform
  // folder and the ledger folder.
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
      // The parent is created first so the link itself can be made; it points at an empty
      // temporary folder.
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
      // Any entry at all under the link target fails the test, whether it is a ledger or a lock
      // file.
      for (const auto& entry : fs::recursive_directory_iterator(outside.path())) {
        ADD_FAILURE() << "written outside: " << entry.path();
      }
    }
  }
  {
    // Without the link the same hook records one milestone, so the silence above comes from the
    // link and not from the payload.
    SCOPED_TRACE("the same hook records without the link");
    Sandbox box;
    EXPECT_EQ(
        mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, plan_payload("P")).status,
        0);
    EXPECT_EQ(ledger_of(box, "feat-a").size(), 1u);
  }
}

// Hooks may fire twice for one plan approval, at the same moment: the duplicate test runs
// under the append's lock, so the approval is recorded once whatever the others read before.
// Holding the lock while the hooks start lines them all up behind it.
TEST(LedgerMarkHook, ConcurrentHooksOfOneApprovalRecordItOnce) {
  Sandbox box;
  constexpr int kHooks = 4;
  std::vector<int> statuses(kHooks, -1);
  std::vector<std::thread> threads;
  {
    // Holding the lock on feat-a's ledger makes all four hook processes queue on it; they then
    // append one after another once it is released.
    const auto held =
        velmor::utils::filelock::locked(velmor::paths::ledger_jsonl(box.repo(), "feat-a"));
    ASSERT_TRUE(held.held());
    for (int i = 0; i < kHooks; ++i) {
      // Each thread writes only its own slot i in statuses, so no two threads touch the same
      // element.
      threads.emplace_back([&, i] {
        // Separate processes: calls in process do not run side by side.
        statuses[static_cast<std::size_t>(i)] =
            box.run({"ledger", "mark", "spec-approved", "--from-hook", "--slug", "feat-a"},
                    plan_payload("P"))
                .status;
      });
    }
    // The pause gives the processes time to start and block on the lock before this scope ends and
    // releases it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // The threads are joined only after the lock is released, since the hooks can finish only once
  // it is free.
  for (auto& thread : threads) thread.join();
  for (int status : statuses) EXPECT_EQ(status, 0);
  // Four hooks with the same plan leave exactly one record.
  EXPECT_EQ(ledger_of(box, "feat-a").size(), 1u);
  // A different plan is a new approval.
  EXPECT_EQ(
      mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, plan_payload("Q")).status, 0);
  // Plan Q hashes differently from P, so it is recorded as a second approval.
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
  // The plain hook command marks spec-approved for feat-a; `with` appends extra arguments to it.
  const std::vector<std::string> plain = {"spec-approved", "--from-hook", "--slug", "feat-a"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = plain;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const Json exit_plan = {{"tool_name", "ExitPlanMode"}};
  // Builds a payload with session "s" and the given tool input; the tool defaults to ExitPlanMode.
  auto payload = [&](Json tool_input, std::string tool = "ExitPlanMode") {
    return velmor::base::dump_json(
        Json{{"session_id", "s"}, {"tool_name", tool}, {"tool_input", tool_input}});
  };
  // Only a config with loops set to the YAML boolean false turns recording off. True, null, 0, the
  // text 'false', or a harness block without loops all still record. The payload must be a JSON
  // object from ExitPlanMode with a non-blank text plan in tool_input, or else in a mapping
  // tool_response. Kinds other than spec-approved, bad slugs and missing refs are refused
  // silently.
  const Case cases[] = {
      {"a plan approval", "", plain, plan_payload("The plan"), true},
      {"loops switched off", "harness:\n  loops: false\n", plain, plan_payload("The plan"), false},
      {"loops true", "harness:\n  loops: true\n", plain, plan_payload("The plan"), true},
      {"loops null", "harness:\n  loops: null\n", plain, plan_payload("The plan"), true},
      {"loops 0", "harness:\n  loops: 0\n", plain, plan_payload("The plan"), true},
      {"loops the text false", "harness:\n  loops: 'false'\n", plain, plan_payload("The plan"),
       true},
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
      {"kind a hook may not mark",
       "",
       {"tests-run", "--from-hook", "--slug", "feat-a"},
       plan_payload("P"),
       false},
      {"unknown kind", "", {"bogus", "--from-hook", "--slug", "feat-a"}, plan_payload("P"), false},
      {"slug that is no slug",
       "",
       {"spec-approved", "--from-hook", "--slug", "../x"},
       plan_payload("P"),
       false},
      {"missing ref", "", with({"--ref", "nope.md"}), plan_payload("P"), false},
      {"plan in the tool response", "", plain, kResponsePlanPayload, true},
      {"plan in neither", "", plain,
       velmor::base::dump_json(Json{{"tool_name", "ExitPlanMode"},
                                    {"tool_input", Json::object()},
                                    {"tool_response", {{"filePath", "/p.md"}}}}),
       false},
      {"blank plan in the input, plan in the response", "", plain,
       velmor::base::dump_json(Json{{"tool_name", "ExitPlanMode"},
                                    {"tool_input", {{"plan", " "}}},
                                    {"tool_response", {{"plan", "P"}}}}),
       true},
      {"tool response not a mapping", "", plain,
       velmor::base::dump_json(Json{
           {"tool_name", "ExitPlanMode"}, {"tool_input", Json::object()}, {"tool_response", "P"}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    if (!c.config.empty()) box.write(".velmor/.platform/config.yaml", c.config);
    const RunResult r = mark(box, c.args, c.stdin_data);
    // Whatever the case, the hook exits 0 and prints nothing; only the ledger shows what happened.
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
  // The plan holds a non-ASCII character and a trailing newline; the hash must be taken over
  // exactly these bytes.
  const std::string plan = "Step 1: do it.\n\u00e9\n";
  const std::string hash = velmor::base::sha256_hex(plan);
  struct Case {
    const char* what;
    std::vector<std::string> evidence;
    Json expected;
  };
  // Given evidence keys come first, in the order given, and derived keys follow. A given source
  // overrides the derived ExitPlanMode. A given plan_hash keeps its position but takes the
  // computed hash: plan_hash=abc, n=1 becomes plan_hash=hash, n=1, source=ExitPlanMode.
  const Case cases[] = {
      {"derived", {}, {{"source", "ExitPlanMode"}, {"plan_hash", hash}}},
      {"a given source wins",
       {"--evidence", "source=manual"},
       {{"source", "manual"}, {"plan_hash", hash}}},
      {"a given plan hash does not",
       {"--evidence", "plan_hash=abc", "--evidence", "n=1"},
       {{"plan_hash", hash}, {"n", 1}, {"source", "ExitPlanMode"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::vector<std::string> args = {"spec-approved", "--from-hook", "--slug",
                                     "feat-a",        "--agent",     "claude-code"};
    args.insert(args.end(), c.evidence.begin(), c.evidence.end());
    const RunResult r = mark(box, args, plan_payload(plan, "sess-9"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<Json> records = ledger_of(box, "feat-a");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(velmor::base::dump_json(records[0]["data"]["evidence"]),
              velmor::base::dump_json(c.expected));
    // Hook records carry harness provenance, where a mark by hand carries self. The session id is
    // taken from the payload.
    EXPECT_EQ(records[0]["provenance"], "harness");
    EXPECT_EQ(records[0]["session_id"], "sess-9");
    EXPECT_EQ(records[0]["agent"], "claude-code");
  }
}

TEST(LedgerMarkHook, PlanFromTheToolResponseIsHashedAsReceived) {
  Sandbox box;
  const RunResult r =
      mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a"}, kResponsePlanPayload);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const std::vector<Json> records = ledger_of(box, "feat-a");
  ASSERT_EQ(records.size(), 1u);
  // The plan in tool_response is hashed exactly as received, trailing newline included.
  EXPECT_EQ(records[0]["data"]["evidence"]["plan_hash"],
            velmor::base::sha256_hex("# Plan\n1. x\n"));
  EXPECT_EQ(records[0]["data"]["evidence"]["source"], "ExitPlanMode");
  EXPECT_EQ(records[0]["session_id"], "s1");
}

TEST(LedgerMarkHook, SessionIdMustBeAText) {
  // A session_id that is a number, null or an array is not used. The record is still written, but
  // with a null session.
  for (const Json& sid : {Json(5), Json(nullptr), Json::array({"s"})}) {
    SCOPED_TRACE(sid.dump());
    Sandbox box;
    const Json payload = {
        {"session_id", sid}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "P"}}}};
    const RunResult r = mark(box, {"spec-approved", "--from-hook", "--slug", "feat-a", "--json"},
                             velmor::base::dump_json(payload));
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
  // The session binding is in place before two valid marks give feat-a a chain of two records.
  bind_session(box, "claude-code-sess-1", "feat-a");
  ASSERT_EQ(mark(box, {"tests-run", "--slug", "feat-a"}).status, 0);
  ASSERT_EQ(mark(box, {"dod-checked", "--slug", "feat-a"}).status, 0);
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  // The file is rewritten by hand with three lines. Verification then reports the break at seq 2,
  // which both the refusal and show --verify name.
  velmor::testing::forge_lines(file, {"spec-approved", "review-clean", "dod-checked"});
  // This snapshot lets the refused hook below be checked byte for byte.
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
  // The refused hook leaves the ledger file byte-identical to its state before the call.
  EXPECT_EQ(box.read(fs::relative(file, box.repo()).string()), before);

  // `ledger show --verify` reports the break and goes on.
  const RunResult shown = call(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  // Show --verify reports the break on stderr but still exits 0 and prints five lines on stdout.
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "\u2717 [feat-a] chain BROKEN at seq 2\n");
  EXPECT_EQ(lines_of(shown.out).size(), 5u);
}

TEST(LedgerMarkHook, OnlyTheSessionsOwnBindingCounts) {
  // A binding's name joins the agent and the session id: agent claude-code with session sess-1 is
  // bound as claude-code-sess-1.
  const std::vector<std::string> args = {"spec-approved", "--from-hook", "--agent", "claude-code"};
  {
    SCOPED_TRACE("bound session");
    Sandbox box;
    add_change_folder(box, "feat-a");
    // The session's own binding to feat-b wins over feat-a being the only change in flight.
    bind_session(box, "claude-code-sess-1", "feat-b");
    EXPECT_EQ(mark(box, args, plan_payload("P", "sess-1")).status, 0);
    EXPECT_EQ(ledger_of(box, "feat-b").size(), 1u);
    EXPECT_EQ(ledger_of(box, "feat-a").size(), 0u);
  }
  {
    SCOPED_TRACE(
        "one change in flight, a default binding, another session's binding: none of them");
    Sandbox box;
    add_change_folder(box, "feat-a");
    bind_session(box, "default", "feat-a");
    bind_session(box, "claude-code-sess-2", "feat-a");
    // Session sess-1 has no binding of its own here. The lone in-flight change, the default
    // binding and sess-2's binding are all ignored, so nothing is recorded and nothing is printed.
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
    // The binding name is the agent cursor joined to the id conv-1. In the "both" case, session_id
    // conv-1 is taken over conversation_id other.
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
  // Summarises each record as "kind:plan_hash", with an empty hash for records that carry no
  // evidence.
  auto kinds_and_hashes = [&] {
    std::vector<std::string> out;
    for (const Json& record : ledger_of(box, "feat-a")) {
      const Json& data = record["data"];
      out.push_back(
          data["kind"].get<std::string>() + ":" +
          (data.contains("evidence") ? data["evidence"].value("plan_hash", "") : std::string()));
    }
    return out;
  };
  const std::string a = velmor::base::sha256_hex("Plan A");
  const std::string a_space = velmor::base::sha256_hex("Plan A ");

  mark(box, args, plan_payload("Plan A"));
  // The same plan from another session is still a repeat at the head, so it is skipped; the
  // session does not matter.
  mark(box, args, plan_payload("Plan A", "another-session"));
  EXPECT_EQ(kinds_and_hashes(), (std::vector<std::string>{"spec-approved:" + a}));

  mark(box, args, plan_payload("Plan A "));  // trailing blank: another plan
  EXPECT_EQ(kinds_and_hashes(),
            (std::vector<std::string>{"spec-approved:" + a, "spec-approved:" + a_space}));

  // A review-clean mark becomes the head, so the next identical plan no longer repeats the head
  // and is recorded again.
  mark(box, {"review-clean", "--slug", "feat-a"});
  mark(box, args, plan_payload("Plan A "));  // no longer at the head
  EXPECT_EQ(kinds_and_hashes(),
            (std::vector<std::string>{"spec-approved:" + a, "spec-approved:" + a_space,
                                      "review-clean:", "spec-approved:" + a_space}));
}

}  // namespace
