// The `state` group end to end in a temporary repository over small cache fixtures written
// here: in process, with the binary kept for the live view and a FIFO map.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cache_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
using velmor::base::Json;
using velmor::testing::error_line;
using velmor::testing::info_line;
using velmor::testing::kMap;
using velmor::testing::kRules;
using velmor::testing::kState;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

// Runs the state group in process inside a sandbox repository; run prefixes "state" to the given
// arguments.
class StateGroup : public ::testing::Test {
 protected:
  // Writes a cache file by name under .velmor/.platform, where the commands read their caches.
  void cache(const std::string& name, const std::string& text) const {
    box_.write(".velmor/.platform/" + name, text);
  }
  // Writes all three cache fixtures, so map, state and rules are present.
  void full_cache() const {
    cache("zozidazez.yaml", kMap);
    cache("velmorstate.yaml", kState);
    cache("ruzizorezed.yaml", kRules);
  }
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "state");
    return velmor::testing::call(box_, args);
  }
  fs::path platform() const { return box_.repo() / ".velmor/.platform"; }

  Sandbox box_;
};

TEST_F(StateGroup, GroupHelpKeepsTheExamplesAligned) {
  RunResult r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("    velmor state show -e architecture.api-server    # Drill into a single entry\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    velmor state context -f <path>                  # File \u2192 elements + facts + rules"),
            std::string::npos);
  RunResult impact = run({"impact", "--help"});
  // The live view accepts --debounce, as the binary test below shows, yet the impact help must not
  // list it.
  EXPECT_EQ(impact.out.find("--debounce"), std::string::npos);
  // Each mode's description starts 37 columns after the first letter of its command.
  for (const char* mode : {"velmor state impact                  Uncommitted changes (default)\n",
                           "velmor state impact --staged         Staged changes only\n",
                           "velmor state impact --file plan.md   Analyze a specific plan file\n",
                           "velmor state impact --plan           Analyze latest ~/.claude/plans/ file\n",
                           "velmor state impact --live           Live file watcher\n",
                           "velmor state impact --live --diff    Live watcher, seeded with uncommitted\n",
                           "velmor state impact --live -v        Live watcher with element facts\n"}) {
    // Each mode line is expected indented by two spaces.
    EXPECT_NE(impact.out.find(std::string("  ") + mode), std::string::npos) << mode << impact.out;
  }
}

// ---- show -------------------------------------------------------------------------------------

TEST_F(StateGroup, ShowOverviewCountsEntriesAndNamesTheSystem) {
  full_cache();
  // The heading is not on the first line and ends in two spaces; the overview must still find it
  // and print the name without them.
  cache("system-context.md", "intro\n# System: Payments Platform  \n");
  RunResult r = run({"show", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Version: 3  Serial: 12  Commit: 01234567\n\n"
                       "  architecture (1 entry)\n"
                       "  services (1 entry)\n"
                       "  data_model (2 entities)\n"
                       "  tech_stack\n"
                       "\n"
                       "Part of system: Payments Platform\n"
                       "Run velmor state show --system for cross-project context.\n"),
            std::string::npos)
      << r.out;
}

// An integer too large for 64 bits is shown with all its digits, in the overview and in a
// category's values.
TEST_F(StateGroup, ShowKeepsTheDigitsOfHugeIntegers) {
  // Both numbers exceed the 64-bit range, whose largest value has 19 digits: the serial has 30 and
  // the quota 20, with a minus sign.
  cache("velmorstate.yaml",
        "metadata: {version: 3, serial: 123456789012345678901234567890}\n"
        "services:\n  auth: {facts: {quota: -98765432109876543210}}\n");
  RunResult r = run({"show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Version: 3  Serial: 123456789012345678901234567890  Commit: ?\n"), std::string::npos) << r.out;
  r = run({"show", "-e", "services.auth", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-98765432109876543210"), std::string::npos) << r.out;
  // A value passed through a floating-point type would print in exponent form, so its absence
  // shows the digits were kept as written.
  EXPECT_EQ(r.out.find("e+19"), std::string::npos) << r.out;
}

TEST_F(StateGroup, ShowFailuresEndWithTheirMessage) {
  // Local mode: what fills the state, by its real name, and never a sync that cannot.
  const std::string fill =
      " It comes from `velmor state bootstrap`, which needs a linked project and a key: sign in "
      "with `velmor "
      "auth "
      "login` and link a project with `velmor setup project <pid>`, then run `velmor state "
      "bootstrap`.";
  const struct {
    // Absent means the file is removed and not written again, which the loop below does per case.
    const char* state;  // nullptr: no state file
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {nullptr,
       {"show"},
       1,
       error_line("No project state found. Run velmor state bootstrap --help to get started.")},
      {"", {"show"}, 1, error_line("State cache (velmorstate.yaml) is empty or corrupt." + fill)},
      {"- a\n",
       {"show"},
       1,
       error_line("State cache (velmorstate.yaml) is empty or corrupt." + fill)},
      {"a: [b\n", {"show"}, 1, error_line("State cache (velmorstate.yaml) is corrupt." + fill)},
      {"x: &a [*a]\n",
       {"show"},
       1,
       error_line("State cache (velmorstate.yaml) is corrupt." + fill)},
      {kState,
       {"show", "-c", "nope"},
       1,
       error_line("Unknown category: nope\nAvailable categories: architecture, services, "
                  "data_model, tech_stack")},
      {kState,
       {"show", "-e", "architecture.missing"},
       1,
       error_line("Entry not found: architecture.missing\nUse velmor state show to see available "
                  "top-level keys.")},
      {kState,
       {"show", "-s", "-v"},
       1,
       error_line("--system cannot be combined with -c, -e, or -v.")},
  };
  // Removing the file first keeps one case's state from leaking into the next.
  for (const auto& c : cases) {
    fs::remove(platform() / "velmorstate.yaml");
    if (c.state != nullptr) cache("velmorstate.yaml", c.state);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    // Every failure writes only to stderr.
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

TEST_F(StateGroup, ShowEntryWithEvidenceFromTheMap) {
  full_cache();
  // Three keys share a prefix: the child key api-server.handlers is listed under the entry, while
  // api-serverless, which shares only characters, must not be, so c.py is absent.
  cache("zozidazez.yaml",
        "architecture.api-server: [{file: b.py, role: main}]\n"
        "architecture.api-server.handlers: [a.py]\n"
        "architecture.api-serverless: [c.py]\n");
  RunResult r = run({"show", "-c", "services", "-e", "architecture.api-server", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("evidence\n    b.py \u2014 main\n  architecture.api-server.handlers\n    a.py\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("c.py"), std::string::npos);

  // A corrupt map does not fail show: status stays 0, a warning goes to stderr, and no evidence
  // section appears, not even the line saying there is none.
  cache("zozidazez.yaml", "a: [b\n");
  RunResult broken = run({"show", "-e", "architecture.api-server", "-v"});
  EXPECT_EQ(broken.status, 0);
  EXPECT_NE(broken.err.find("Map cache (zozidazez.yaml) is corrupt."), std::string::npos)
      << broken.err;
  EXPECT_EQ(broken.out.find("evidence"), std::string::npos);
  EXPECT_EQ(broken.out.find("No file evidence"), std::string::npos);
}

TEST_F(StateGroup, ShowSystemContextWithMappings) {
  cache("system-context.md", "# System: Pay\n\nText.\n\n");
  // The mappings text is padded with blank lines and spaces, yet the output must contain the
  // trimmed pair.
  cache("system-mappings.yaml", "\n  svc: other  \n\n");
  RunResult r = run({"show", "--system"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Cross-Project Mappings"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("svc: other"), std::string::npos);

  // Without the context file, --system is not an error: status 0, nothing on stderr and two info
  // lines.
  fs::remove(platform() / "system-context.md");
  RunResult none = run({"show", "-s"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.out, info_line("No system context cached (system-context.md). This project may "
                                "not be part of a system.") +
                          info_line("This velmor does not fetch it from the platform."));
}

TEST_F(StateGroup, ShowJsonCategoryRecord) {
  full_cache();
  RunResult found = run({"show", "-c", "architecture", "--json"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(Json::parse(found.out)["data"],
            Json::parse(R"({"available":true,"category":"architecture","data":{"api-server":{
              "description":"Serves the public REST API",
              "facts":["Serves the public REST API","Uses JWT tokens"]}},"reason":null})"));
  RunResult unknown = run({"show", "-c", "flows", "--json"});
  // An unknown category is still a successful record in the envelope with "v":1: available false,
  // data null and a reason naming the cause.
  EXPECT_EQ(unknown.out, "{\"v\":1,\"data\":{\"available\":false,\"category\":\"flows\",\"data\":null,"
                         "\"reason\":\"unknown_category\"}}\n");
  fs::remove(platform() / "velmorstate.yaml");
  RunResult none = run({"show", "-c", "flows", "--json"});  // no project: no fetch
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(Json::parse(none.out)["data"]["reason"], "no_analysis");

  // --json without -c, or with -v, is a usage error with status 2 and nothing on stdout.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "--json"},
                                                 std::vector<std::string>{"show", "-c", "a", "-v", "--json"}}) {
    RunResult usage = run(args);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("--json requires -c/--category and is not combinable with -e, -v, or --system."),
              std::string::npos);
  }
}

// The group against the fake platform, which answers every cache fetch with the same state.
class StateFetch : public velmor::testing::PlatformCommand {
 protected:
  // The fake platform answers every cache fetch, of any kind, with the same small state holding
  // one architecture entry.
  StateFetch() : PlatformCommand({}, "sk-state") {
    fake_.on("GET", "/api/agent/projects/{project_id}/cache/{kind}",
             Reply::json(200, Json{{"content", "architecture: {api: {type: service}}\n"}}));
  }
};
using StateShowJson = StateFetch;
using StateReadOnly = StateFetch;

TEST_F(StateShowJson, FetchesAMissingStateOnce) {
  // Links the sandbox to project p-1, whose id the fetch path must carry.
  link("project_id: p-1\n");
  RunResult r = run_with({"state", "show", "-c", "architecture", "--json"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"v\":1,\"data\":{\"available\":true,\"category\":\"architecture\","
                   "\"data\":{\"api\":{\"type\":\"service\"}},\"reason\":null}}\n");
  // Stored on disk, so the second call below reads the file and nothing the process kept.
  EXPECT_TRUE(fs::is_regular_file(box_.repo() / ".velmor/.platform/velmorstate.yaml"));
  RunResult again = run_with({"state", "show", "-c", "architecture", "--json"}, env());
  EXPECT_EQ(again.out, r.out);
  const auto requests = fake_.requests();
  // A single request proves the second run read the stored file.
  ASSERT_EQ(requests.size(), 1u);  // the second run reads the stored cache
  EXPECT_EQ(requests[0].path, "/api/agent/projects/p-1/cache/velmorstate");
}

// Reading commands leave a legacy configuration where and as it is: no conversion, no new file.
TEST_F(StateReadOnly, LegacyConfigurationStaysByteForByte) {
  // Odd spacing and an unknown key make any rewrite of the file visible in the byte comparison
  // below.
  const std::string legacy = "{\"project_id\":  \"p-1\", \"zeta\": [1, 2]}\n";
  box_.write(".velmor/config.json", legacy);
  box_.write(".velmor/.platform/zozidazez.yaml", kMap);
  box_.write(".velmor/.platform/ruzizorezed.yaml", kRules);
  // The state is missing at first, so the JSON view fetches it with the legacy project id.
  RunResult fetched = run_with({"state", "show", "-c", "architecture", "--json"}, env());
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(Json::parse(fetched.out)["data"]["available"], true) << fetched.out;
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "/api/agent/projects/p-1/cache/velmorstate");
  // From here on a state exists, so the reading commands below need no fetch.
  box_.write(".velmor/.platform/velmorstate.yaml", kState);
  const std::vector<std::vector<std::string>> reads = {
      {"state", "show"},     {"state", "show", "-c", "architecture", "-v"}, {"state", "show", "-s"},
      {"show", "state"},     {"show", "map"},                                {"show", "rules"},
      {"state", "lookup", "-f", "src/api/server.ts", "--format", "full"},   {"state", "impact", "--json"},
  };
  for (const std::vector<std::string>& args : reads) {
    RunResult r = run_with(args, env());
    // args[1] names the command in a failure message.
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
  }
  EXPECT_EQ(box_.read(".velmor/config.json"), legacy);
  EXPECT_FALSE(fs::exists(box_.repo() / ".velmor/config.yaml"));
  EXPECT_FALSE(fs::exists(box_.repo() / ".velmor/.platform/config.yaml"));
}

// ---- lookup and context -----------------------------------------------------------------------

TEST_F(StateGroup, LookupBriefAndFull) {
  full_cache();
  RunResult brief = run({"lookup", "-f", "src/api/server.ts"});
  EXPECT_EQ(brief.status, 0);
  // Brief output is one element key per line; the capitalised key is expected before the
  // lower-case ones.
  EXPECT_EQ(brief.out, "Architecture.Upper\narchitecture.api-server\nservices.auth\n");
  EXPECT_EQ(brief.err, "");

  // An absolute path inside the repository is looked up by its repository-relative part.
  RunResult absolute = run({"lookup", "-f", (box_.repo() / "src/lib/new.py").string()});
  EXPECT_EQ(absolute.out, "architecture.api-server\n");
  EXPECT_EQ(run({"lookup", "-f", "./src/../util.ts"}).out, "services.auth\n");  // tail of a deeper path
  EXPECT_EQ(run({"lookup", "-f", "other.py"}).out, "other.py: not tracked in map\n");

  RunResult full = run({"lookup", "-f", "src/api/server.ts", "--format", "full"});
  EXPECT_EQ(full.out,
            "\u2726 Upper (Architecture.Upper)\n"
            "\u2726 Api Server (architecture.api-server)\n"
            "  methods: a, b\n"
            "  role: handler\n"
            "\u2726 Auth (services.auth)\n");
  // Format names are case-sensitive: FULL is a usage error, status 2.
  EXPECT_EQ(run({"lookup", "-f", "x", "--format", "FULL"}).status, 2);
  RunResult missing_f = run({"lookup"});
  // Omitting -f is a usage error whose message names --file.
  EXPECT_EQ(missing_f.status, 2);
  EXPECT_NE(missing_f.err.find("--file"), std::string::npos);
}

TEST_F(StateGroup, UnusableMapsEndWithTheTwoLineMessage) {
  const fs::path map = platform() / "zozidazez.yaml";
  // The map by its real name, and what really fills it (here, in local mode).
  const std::string fill =
      "It comes from `velmor state bootstrap`, which needs a linked project and a key: sign in "
      "with `velmor "
      "auth "
      "login` and link a project with `velmor setup project <pid>`, then run `velmor state "
      "bootstrap`.\n";
  // Both messages carry the map's full path, followed by the same line on how the map is filled.
  const std::string not_found =
      "Error: no project map cached (" + map.string() + " not found).\n" + fill;
  const std::string corrupt =
      "Error: the project map " + map.string() + " is corrupt or unparseable.\n" + fill;
  RunResult none = run({"lookup", "-f", "a.py"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, not_found);
  EXPECT_EQ(none.out, "");

  // A billion-laughs map, expanded by aliases past the reader's limits.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each letter from b to k lists ten aliases of the previous one, so expanding k would give 10^11
  // scalars: a holds 10, b 100, and so on for eleven levels.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // Four texts that do not give a usable map, each expected to yield the corrupt message with
  // status 1.
  for (const char* text : {"- a\n- b\n", "a: [b\n", "just text\n", "\xff\xfe: 1\n"}) {
    cache("zozidazez.yaml", text);
    RunResult r = run({"context", "-f", "a.py"});
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.err, corrupt) << text;
  }
  cache("zozidazez.yaml", bomb);
  RunResult bombed = run({"lookup", "-f", "a.py"});
  EXPECT_EQ(bombed.status, 1);
  EXPECT_EQ(bombed.err, corrupt);

  fs::remove(map);
  // A folder where the map file should be counts as corrupt, not as missing.
  fs::create_directory(map);
  EXPECT_EQ(run({"lookup", "-f", "a.py"}).err, corrupt);
  fs::remove(map);
  // A FIFO with no writer would block an ordinary read, so the binary is run under a time-out; the
  // test expects it to end with the corrupt message instead of waiting.
  ASSERT_EQ(::mkfifo(map.c_str(), 0600), 0);
  // The binary, so that a read that blocks on the FIFO ends in the time-out.
  RunResult fifo = box_.run({"state", "impact"});
  EXPECT_FALSE(fifo.timed_out);
  EXPECT_EQ(fifo.err, corrupt);
  fs::remove(map);

  // An empty map file is not an error: nothing is tracked and the lookup succeeds.
  cache("zozidazez.yaml", "");
  RunResult empty = run({"lookup", "-f", "a.py"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "a.py: not tracked in map\n");
}

TEST_F(StateGroup, ContextShowsFactsAndSortedRules) {
  full_cache();
  RunResult r = run({"context", "-f", "src/api/server.ts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "src/api/server.ts\n"
            "\n"
            "Elements:\n"
            "  \u2726 Upper (Architecture.Upper)\n"
            "  \u2726 Api Server (architecture.api-server)\n"
            "    Serves the public REST API\n"
            "    Uses JWT tokens\n"
            "  \u2726 Auth (services.auth)\n"
            "    store: redis\n"
            "    ttl: 30\n"
            "\n"
            "Rules:\n"
            "  PRINCIPLE: Keep it small\n"
            "  INVARIANT: All handlers validate input\n");
  // An untracked file gets the one-line answer and no Elements or Rules sections.
  EXPECT_EQ(run({"context", "-f", "src/zzz.go"}).out, "src/zzz.go: not tracked in map\n");
}

// ---- impact -----------------------------------------------------------------------------------

TEST_F(StateGroup, ImpactOptionConflictsAreUsageErrors) {
  full_cache();
  // A plan file exists so that the option conflicts, not a missing file, decide each case.
  box_.write("plan.md", "touch src/api/server.ts\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"impact", "--brief", "-v"}, "Cannot use --brief with --verbose."},
      {{"impact", "--staged", "--plan"}, "Cannot combine --staged with --file, --plan, or --live."},
      {{"impact", "--json", "--plan"}, "--json emits working-tree impact; not combinable with --file/--plan/--live."},
      {{"impact", "--plan", "-f", "plan.md"}, "Cannot use --plan with --file."},
      {{"impact", "-f", "plan.md", "--live"}, "Cannot use --live with --file."},
      {{"impact", "--plan"}, "No plan files found. Checked:\n  " + (box_.repo() / ".claude/plans").string() + "\n  " +
                                 (box_.home() / ".claude/plans").string()},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    // Each conflict is a usage error, status 2, with its message on stderr and nothing on stdout.
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A plan file that does not exist is also a usage error.
  EXPECT_EQ(run({"impact", "-f", "missing.md"}).status, 2);
}

TEST_F(StateGroup, ImpactJsonTellsWhetherAMapExists) {
  // An empty commit gives the repository a HEAD to diff against.
  box_.git({"commit", "-q", "--allow-empty", "-m", "init"});
  // Without a usable map the record says so (tools read it): status 0, nothing affected, even
  // with changed files; the text form fails.
  box_.write("src/api/server.ts", "x\n");
  const std::string no_map_record =
      "{\"v\":1,\"data\":{\"affected_elements\":{},\"applicable_rules\":{},"
      "\"unmapped_files\":[],\"has_map\":false}}\n";
  // The empty string means no map file is written at all; the second case writes a YAML list
  // instead of a mapping.
  for (const char* map : {"", "- a list, not a map\n"}) {
    SCOPED_TRACE(*map == '\0' ? "no map" : "a map that is no mapping");
    if (*map != '\0') cache("zozidazez.yaml", map);
    const RunResult no_map = run({"impact", "--json"});
    EXPECT_EQ(no_map.status, 0) << no_map.err;
    EXPECT_EQ(no_map.out, no_map_record);
    EXPECT_EQ(no_map.err, "");
    // Without a usable map the text form fails with status 1, while the JSON form above succeeds.
    EXPECT_EQ(run({"impact"}).status, 1);
  }
  fs::remove(box_.repo() / "src/api/server.ts");
  full_cache();
  // Ignoring .velmor keeps the cache files out of the uncommitted changes.
  box_.write(".gitignore", ".velmor/\n");
  box_.git({"add", ".gitignore"});
  box_.git({"commit", "-q", "-m", "ignore"});
  EXPECT_EQ(Json::parse(run({"impact", "--json"}).out)["data"]["has_map"], true);

  box_.write("src/api/server.ts", "x\n");
  // The file name holds a byte that is not valid UTF-8; the JSON record must show it with U+FFFD
  // in its place.
  box_.write("caf\xe9.py", "bad name\n");  // not UTF-8
  box_.git({"add", "src/api/server.ts", "caf\xe9.py"});
  RunResult staged = run({"impact", "--staged", "--json"});
  ASSERT_EQ(staged.status, 0) << staged.err;
  const Json data = Json::parse(staged.out)["data"];
  EXPECT_EQ(data["affected_elements"]["services.auth"], Json::array({"src/api/server.ts"}));
  EXPECT_EQ(data["unmapped_files"], Json::array({"caf\ufffd.py"}));
  EXPECT_EQ(data["applicable_rules"]["validate"]["type"], "invariant");
}

TEST_F(StateGroup, ImpactWorkingTreeReport) {
  full_cache();
  box_.write(".gitignore", ".velmor/\n");
  box_.git({"add", ".gitignore"});
  box_.git({"commit", "-q", "-m", "init"});
  RunResult clean = run({"impact"});
  // With nothing changed each mode prints its header and a one-line notice.
  EXPECT_EQ(clean.out, "\u2726 state impact\n  No uncommitted changes.\n");
  EXPECT_EQ(run({"impact", "--staged"}).out, "\u2726 state impact\n  No staged changes.\n");

  box_.write("src/api/server.ts", "Serves the public REST API with JWT tokens\n");
  box_.write("notes/readme.txt", "x\n");
  RunResult r = run({"impact"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("touchpoints of uncommitted changes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Api Server (architecture.api-server)\n      src/api/server.ts (?)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("INVARIANT: All handlers validate input (validate)"), std::string::npos);
  // A changed file that no element tracks is still listed in the report.
  EXPECT_NE(r.out.find("notes/readme.txt"), std::string::npos);
}

TEST_F(StateGroup, ImpactOfAPlan) {
  full_cache();
  box_.write("empty.md", "Nothing to see.\n");
  // A plan naming no file paths gives a notice instead of a report.
  EXPECT_EQ(run({"impact", "-f", "empty.md"}).out,
            "\u2726 state impact\n  plan: empty.md\n\n  No file paths found in plan.\n");
  box_.write("other.md", "Change zzz/q.rs and yyy/w.go.\n");
  // Paths that match nothing in the map give a warning that the plan may belong to another
  // project.
  EXPECT_EQ(run({"impact", "-f", "other.md"}).out,
            "\n\u2726 state impact\n  plan: other.md\n\n  \u26a0 No extracted paths match this project's map\n"
            "  This plan may be for a different project.\n\n");

  // --plan: the newest plan of the repository and project folders, never a link.
  box_.write(".claude/plans/old.md", "Edit src/api/server.ts.\n");
  // The target lies outside the repository, and the link into the plans folder is created after
  // old.md; the plan chosen must still be old.md, so links in the folder are passed over.
  const fs::path outside = box_.home().parent_path() / "outside.md";
  { std::ofstream(outside) << "Edit services/x.py\n"; }
  fs::create_symlink(outside, box_.repo() / ".claude/plans/zlink.md");
  RunResult plan = run({"impact", "--plan", "--brief"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("plan: old.md"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("Api Server"), std::string::npos);
}

// ---- the live view through the binary ---------------------------------------------------------

// Reads what the child printed until `needle` appears or `seconds` pass.
bool read_until(int fd, std::string& out, const std::string& needle, double seconds) {
  // The deadline is fixed once, and each poll waits only for the time left before it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted returns to the loop, which checks the deadline
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file or a read error stops reading; the result then depends on whether the needle
    // arrived already.
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Runs the real binary in a child process so that Ctrl+C can be sent as SIGINT and the exit status
// checked.
TEST_F(StateGroup, LiveViewFollowsChangesUntilCtrlC) {
  full_cache();
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const std::string binary = velmor::testing::velmor_binary().string();
  const std::string home = "HOME=" + box_.home().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    // The child's stdout and stderr both go into the pipe, and stdin reads from /dev/null so the
    // view never waits on the terminal.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    // The child starts the view from the repository root, and _exit avoids running the parent's
    // exit handlers in the child.
    if (::chdir(box_.repo().c_str()) != 0) ::_exit(127);
    char* const argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("state"), const_cast<char*>("impact"),
                          const_cast<char*>("--live"), const_cast<char*>("--debounce"), const_cast<char*>("50"),
                          nullptr};
    // A minimal environment: HOME points at the sandbox's home, TERM=dumb and a fixed PATH.
    char* const envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("TERM=dumb"),
                          const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // Closing the parent's copy of the write end above lets a read see end of file once the child
  // exits.
  std::string out;
  // The file is changed only after the start banner, so the change happens while the watch is
  // running.
  const bool started = read_until(out_pipe[0], out, "Press Ctrl+C to stop.\n", 10);
  box_.write("src/api/server.ts", "changed\n");
  // The redraw is awaited only if the view started, so a failed start does not add another five
  // seconds.
  const bool drawn = started && read_until(out_pipe[0], out, "Api Server (architecture.api-server)", 5);
  ::kill(pid, SIGINT);
  // SIGINT above stands in for Ctrl+C; the view is expected to print its closing line and exit.
  read_until(out_pipe[0], out, "Stopped.\n", 5);
  int status = 0;
  // Checks for an exit up to 100 times, 50 ms apart, about five seconds in all.
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A child still running after that is killed and reaped, so the test never leaves it behind.
  if (::waitpid(pid, &status, WNOHANG) == 0 && !WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out_pipe[0]);
  EXPECT_TRUE(started) << out;
  EXPECT_TRUE(drawn) << out;
  // With the full cache the header counts 3 tracked files and names the rules file it loaded.
  EXPECT_NE(out.find("  3 files tracked across map\n  Rules loaded from velmorrules\n  Press Ctrl+C to stop.\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The min keeps substr valid when the output is shorter than the 12 characters compared.
  EXPECT_EQ(out.substr(out.size() - std::min<std::size_t>(out.size(), 12)), "\n  Stopped.\n") << out;
}

}  // namespace
