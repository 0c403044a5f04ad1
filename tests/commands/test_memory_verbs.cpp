// The `memory` group with a temporary HOME (the personal store) and the fake platform (the hosted
// scopes), called in process; one case keeps the real binary as end-to-end smoke.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::envelope;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::status_line;
namespace output = velmor::display::output;

// The fixture is built with this key, and later requests are checked for it in the x-api-key
// header.
constexpr const char* kMemoryKey = "sk-memory-key";
// A route pattern for the fake platform. {scope} and {scope_id} match any value, so one
// registration serves the project, team and system scopes.
constexpr const char* kMemories = "/api/agent/scopes/{scope}/{scope_id}/memories";

class Memory : public velmor::testing::PlatformCommand {
 protected:
  Memory() : PlatformCommand({"memory"}, kMemoryKey) {}

  // The personal store lives under the temporary HOME, so each test starts with an empty store.
  fs::path store() const { return box_.home() / ".velmor" / "user" / "memories"; }
};

TEST_F(Memory, FullViewBlanksControlsButKeepsTheBodysLines) {
  // The false second argument runs without the API key, which is why the linked fallback case
  // below reports "No API key found".
  ASSERT_EQ(run({"add", "one\x1b[31m\n\ttwo\r", "-n", "Ctl"}, false).status, 0);
  RunResult body = run({"show", "ctl"}, false);
  EXPECT_EQ(body.status, 0) << body.err;
  // ESC, tab and CR each become a space, while newlines are kept. So "one\x1b[31m\n\ttwo\r" prints
  // as "one [31m", then " two ". The header shows the name and then the lowercased key, and
  // "project" is the default category.
  EXPECT_EQ(body.out, "[personal] Ctl  (ctl)\n  project\n\none [31m\n two \n");
}

TEST_F(Memory, ArchivingAMissingPersonalMemoryFails) {
  RunResult text = run({"archive", "ghost", "--scope", "personal"}, false);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  // In text mode, the error goes to stderr as a formatted status line.
  EXPECT_EQ(text.err, status_line(output::Status::error, "Failed to archive memory: no personal memory 'ghost'"));
  RunResult json = run({"restore", "ghost", "--scope", "personal", "--json"}, false);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  // With --json, the error is a bare line on stderr and stdout stays empty, so nothing on stdout
  // looks like an envelope.
  EXPECT_EQ(json.err, "Failed to restore memory: no personal memory 'ghost'\n");
}

TEST_F(Memory, LocalAddShowArchiveRestoreRoundTrip) {
  // Brackets and spaces in the name collapse into dashes, so "RFC [7807] errors" gets the key
  // "rfc-7807-errors". The repeated tag "api" is kept twice, as the show output and the JSON both
  // confirm.
  RunResult add = run({"add", "Bodies use [bold]RFC-7807[/bold]", "-n", "RFC [7807] errors", "-t", "api", "-t", "api",
                       "--description", "Error shape"},
                      false);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "");
  EXPECT_EQ(add.out, status_line(output::Status::success,
                                 "Memory saved: RFC [7807] errors (rfc-7807-errors, personal)") +
                         "  saved to your personal (local) context \u2014 " +
                         (store() / "rfc-7807-errors.md").string() +
                         "\n  recall with: velmor memory show rfc-7807-errors\n");

  // The memory file must be readable and writable by its owner only, and the store directory must
  // be 0700.
  EXPECT_EQ(fs::status(store() / "rfc-7807-errors.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all, fs::perms::owner_all);

  RunResult index = run({}, false);
  EXPECT_EQ(index.status, 0);
  EXPECT_EQ(index.out,
            "[personal] rfc-7807-errors  RFC [7807] errors  \u2014 Error shape\n"
            "filters: category=project | tag=api | source=\u2014\n");
  EXPECT_EQ(run({"show"}, false).out, index.out) << "`memory` alone is `memory show`";

  RunResult full = run({"show", "rfc-7807-errors"}, false);
  EXPECT_EQ(full.out,
            "[personal] RFC [7807] errors  (rfc-7807-errors)\n"
            "  project  #api  #api\n"
            "  Error shape\n"
            "\n"
            "Bodies use [bold]RFC-7807[/bold]\n");
  EXPECT_EQ(full.err, "");

  RunResult archived = run({"archive", "rfc-7807-errors", "--json"}, false);
  ASSERT_EQ(archived.status, 0) << archived.err;
  // The archive answer gives the item with empty content and empty metadata. Only its status and
  // identity are carried.
  EXPECT_EQ(envelope(archived.out)["data"], Json::parse(R"({"primitive":"memory","operation":"archived","item":
      {"id":"personal:memory:rfc-7807-errors","owningScope":"personal","scopeId":null,"status":"archived",
       "metadata":{},"key":"rfc-7807-errors","content":""}})"));
  // The default listing shows active memories only, so after archiving it is empty and every facet
  // shows a dash.
  RunResult empty = run({"show"}, false);
  EXPECT_EQ(empty.err, "No memories found for the current filters.\n");
  EXPECT_EQ(empty.out, "filters: category=\u2014 | tag=\u2014 | source=\u2014\n");

  // --local counts as an explicit scope, so --status archived is accepted here. Without a scope it
  // is a usage error (see UsageErrorsExit2).
  RunResult listed = run({"show", "--local", "--status", "archived", "--json"}, false);
  Json data = envelope(listed.out)["data"];
  ASSERT_EQ(data["memories"].size(), 1u);
  EXPECT_EQ(data["memories"][0]["status"], "archived");
  EXPECT_EQ(data["memories"][0]["content"], "Bodies use [bold]RFC-7807[/bold]");
  EXPECT_EQ(data["memories"][0]["metadata"]["tags"], Json({"api", "api"}));

  RunResult restored = run({"restore", "rfc-7807-errors", "--scope", "personal"}, false);
  EXPECT_EQ(restored.out,
            status_line(output::Status::success, "Memory restored: rfc-7807-errors (personal)"));
  // Restoring brings back the exact index from before archiving.
  EXPECT_EQ(run({"show"}, false).out, index.out);
  EXPECT_TRUE(fake_.requests().empty()) << "local mode never calls the platform";
}

TEST_F(Memory, KeyLookupAndTheIndexCap) {
  fs::create_directories(store());
  // This writes 51 raw files, note-100 to note-150, each named N, with bodies "body 0" to "body
  // 50".
  for (int i = 0; i < 51; ++i) {
    const std::string key = "note-" + std::to_string(100 + i);
    std::ofstream(store() / (key + ".md")) << "---\nname: N\n---\nbody " << i;
  }
  RunResult all = run({"show"}, false);
  // The index caps at 50 rows. The 51 newlines are those 50 rows plus the filter line, and stderr
  // reports the cut.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 51) << "50 rows and the filter line";
  EXPECT_EQ(all.err, "showing 50 of 51 \u2014 narrow with a key, -q, or --category\n");

  RunResult some = run({"show", "note-12"}, false);
  // "note-12" matches note-120 to note-129, which makes the 10 partial matches. They list from
  // note-120.
  EXPECT_EQ(some.err, "no exact key 'note-12'; 10 partial matches:\n");
  EXPECT_EQ(some.out.rfind("[personal] note-120  N\n", 0), 0u) << some.out;
  // "e-150" matches only note-150, whose body is "body 50" because i was 50 when it was written.
  RunResult one = run({"show", "e-150"}, false);
  EXPECT_EQ(one.err, "no exact key 'e-150'; showing 'note-150'\n");
  EXPECT_EQ(one.out, "[personal] N  (note-150)\n  project\n\nbody 50\n");
  RunResult none = run({"show", "zzz", "--json"}, false);
  // A key with no match still exits 0, with an empty list.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "no memory matching key 'zzz'\n");
  EXPECT_EQ(envelope(none.out)["data"]["memories"], Json::array());
  // The search ignores case, so "BODY 5" finds "body 5" and "body 50" and nothing else among
  // bodies 0 to 50.
  RunResult found = run({"show", "-q", "BODY 5", "--json"}, false);
  EXPECT_EQ(envelope(found.out)["data"]["memories"].size(), 2u) << "body 5 and body 50";
}

TEST_F(Memory, ADuplicateKeyNeedsForce) {
  ASSERT_EQ(run({"add", "one", "-n", "Token refresh"}, false).status, 0);
  RunResult again = run({"add", "two", "-n", "Token refresh", "--json"}, false);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "a memory 'token-refresh' already exists \u2014 use --force to overwrite\n");
  // save takes the same flags as add. With --force, an existing key is overwritten and the answer
  // says "updated".
  RunResult forced = run({"save", "two", "-n", "Token refresh", "--force", "--json"}, false);
  ASSERT_EQ(forced.status, 0) << forced.err;
  Json data = envelope(forced.out)["data"];
  EXPECT_EQ(data["operation"], "updated");
  EXPECT_EQ(data["item"]["content"], "two");
  // These are the metadata defaults for a bare add: category project, null description and
  // source_agent, no tags, and source_tool cli.
  EXPECT_EQ(data["item"]["metadata"], Json::parse(R"({"name":"Token refresh","category":"project",
      "description":null,"tags":[],"source_agent":null,"source_tool":"cli"})"));
}

TEST_F(Memory, AnArchivedKeyNeedsForceToo) {
  ASSERT_EQ(run({"add", "one", "-n", "Token refresh"}, false).status, 0);
  // Archiving does not free the key. The next add without --force is still refused.
  ASSERT_EQ(run({"archive", "token-refresh"}, false).status, 0);
  RunResult again = run({"add", "two", "-n", "Token refresh", "--json"}, false);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "a memory 'token-refresh' already exists \u2014 use --force to overwrite\n");
  RunResult fresh = run({"add", "three", "-n", "Other", "--json"}, false);
  EXPECT_EQ(envelope(fresh.out)["data"]["operation"], "created");
  RunResult forced = run({"add", "two", "-n", "Token refresh", "--force", "--json"}, false);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(envelope(forced.out)["data"]["operation"], "updated");
  // A forced add over an archived key makes it active again.
  EXPECT_EQ(envelope(forced.out)["data"]["item"]["status"], "active");
}

TEST_F(Memory, KeysThatWouldLeaveTheStoreFailWithExit1) {
  // The keys tried here include path separators, a leading dot and an escape sequence. Each is
  // refused with exit 1, and the echoed key is sanitised.
  for (const std::string key : {"../../escape", "a/b", ".hidden", "bad\x1b[31mkey"}) {
    RunResult r = run({"add", "c", "-n", "n", "--key", key}, false);
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_NE(r.err.find("invalid memory key"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "control characters never reach the terminal";
  }
  // Neither escape target outside the store may exist after the refused adds.
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor" / "escape.md"));
  EXPECT_FALSE(fs::exists(box_.home() / "escape.md"));
}

TEST_F(Memory, BrokenStoreFilesAreReportedAndKept) {
  ASSERT_EQ(run({"add", "fine", "-n", "Good"}, false).status, 0);
  // A directory named like a memory file and a file whose front matter is not valid YAML both sit
  // in the store next to one good memory.
  fs::create_directories(store() / "folder.md");
  {
    std::ofstream(store() / "broken.md") << "---\nkey: [\n---\nx";
  }
  RunResult r = run({"show"}, false);
  EXPECT_EQ(r.status, 0);
  // The listing still succeeds and shows only the good memory, while each unreadable entry is
  // reported on stderr.
  EXPECT_EQ(r.out, "[personal] good  Good\nfilters: category=project | tag=\u2014 | source=\u2014\n");
  EXPECT_NE(r.err.find("skipped personal store file " + (store() / "broken.md").string()), std::string::npos);
  EXPECT_NE(r.err.find("skipped personal store file " + (store() / "folder.md").string()), std::string::npos);
  // --force does not overwrite a file that cannot be read. The add fails, and the file keeps its
  // exact bytes.
  RunResult overwrite = run({"add", "new", "-n", "x", "--key", "broken", "--force"}, false);
  EXPECT_EQ(overwrite.status, 1);
  EXPECT_NE(overwrite.err.find((store() / "broken.md").string() + " cannot be read"), std::string::npos)
      << overwrite.err;
  std::ifstream kept(store() / "broken.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "---\nkey: [\n---\nx");
}

TEST_F(Memory, UsageErrorsExit2) {
  // Each usage error must exit 2 and carry its message on stderr.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"show", "--status", "archived"}, "--status archived requires an explicit --scope"},
      {{"show", "--owned", "--scope", "team"}, "--owned is only valid for project scope"},
      {{"show", "--scope", "project"}, ""},
      {{"show", "--scope", "everyone"}, "'everyone' is not one of"},
      {{"add", "x", "-n", "y", "--category", "bogus"}, "'bogus' is not one of"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args, false);
    if (c.message.empty()) continue;
    // c.args[1] is the first flag, which names the failing case in the output.
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The team scope needs a signed-in, user-scoped credential, and this run has no key at all.
  RunResult team = run({"show", "--scope", "team"}, false);
  EXPECT_EQ(team.status, 2);
  EXPECT_NE(team.err.find("--scope team requires a signed-in, user-scoped credential"), std::string::npos);
  RunResult owned = run({"show", "--owned", "--scope", "project"}, false);
  EXPECT_EQ(owned.status, 2);
  // No usage error may reach the platform.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Memory, AutoModeMergesPersonalFirstThenTheProjectCache) {
  link();
  // The personal store gets a memory with key "shared", and the project cache gets a memory with
  // the same key.
  ASSERT_EQ(run({"add", "mine", "-n", "Shared", "--local"}).status, 0);
  box_.write(".velmor/.platform/memories.json", R"({"memories": [
      {"key": "shared", "content": "theirs", "metadata": {"name": "Shared", "category": "decision"}},
      {"id": 7, "key": "team-rule", "content": "t", "metadata": {"name": "Team rule", "tags": ["x"],
       "source_agent": "claude-code"}}]})");
  RunResult text = run({"show"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "[personal] shared  Shared\n"
            "[project] team-rule  Team rule\n"
            "filters: category=project | tag=x | source=claude-code\n") << "the personal copy of a key wins";

  RunResult json = run({"show", "--json"});
  Json data = envelope(json.out)["data"];
  ASSERT_EQ(data["memories"].size(), 2u) << "connected --json leaves the personal store out";
  // A cached memory without an id gets one built from scope, primitive and key. The numeric id 7
  // becomes the string "7".
  EXPECT_EQ(data["memories"][0]["id"], "project:memory:shared");
  EXPECT_EQ(data["memories"][0]["scopeId"], 42);
  EXPECT_EQ(data["memories"][1]["id"], "7");
  EXPECT_TRUE(fake_.requests().empty()) << "the cache answers";
}

TEST_F(Memory, ConnectedWithoutCacheFetchesTheProjectAndReportsFailures) {
  link();
  // The reply's list holds the number 5 as well as an object, and the show still succeeds with the
  // object.
  fake_.on("GET", kMemories, Reply::json(200, Json::parse(R"({"memories": [{"key": "k", "content": "c"}, 5],
      "facets": {"categories": [], "tags": [], "sourceAgents": []}})")));
  RunResult ok = run({"show", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(envelope(ok.out)["data"]["memories"][0]["key"], "k");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Only active memories are requested, and the project id comes from the linked project.
  EXPECT_EQ(requests[0].target, "/api/agent/scopes/project/42/memories?status=active");
  EXPECT_EQ(requests[0].header("x-api-key"), kMemoryKey);

  fake_.on("GET", kMemories, Reply::json(500, Json{{"message", "boom"}}));
  RunResult failed = run({"show", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // In --json mode, an HTTP failure fails the command, with stdout empty.
  EXPECT_EQ(failed.err, "project memories unavailable (HTTP 500: boom)\n");
  fake_.on("GET", kMemories, Reply::json(500, Json{{"message", "boom"}}));
  RunResult text = run({"show"});
  EXPECT_EQ(text.status, 0);
  // In text mode, the same failure falls back to the personal scope, and the exit stays 0.
  EXPECT_NE(text.err.find("project memories unavailable (HTTP 500: boom); showing personal scope"), std::string::npos);
}

TEST_F(Memory, TeamScopeAsksThePlatformWithEncodedFilters) {
  fake_.on("GET", kMemories, Reply::json(200, Json::parse(R"({"memories": [{"key": "a b", "scope": "team",
      "metadata": {"name": "A"}}], "facets": {"categories": ["x"]}})")));
  // The positional key goes to the platform as the key parameter. The rows are not filtered
  // locally, so "a b" comes back and is shown.
  RunResult r = run({"show", "a b", "--scope", "team", "--team-id", "7", "-q", "x&y=z", "-t", "t/1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[team] a b  A\nfilters: category=x | tag=\u2014 | source=\u2014\n") << "KEY went to the platform";
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/api/agent/scopes/team/7/memories?tag=t%2F1&key=a%20b&search=x%26y%3Dz&status=active");

  const Json odd_answer = Json::parse(R"({"memories": [{"key": "odd", "content": 5, "metadata": "text",
      "status": null, "scopeId": [1], "tags": {"a": 1}}], "facets": {"tags": "x"}})");
  fake_.on("GET", kMemories, Reply::json(200, odd_answer));
  fake_.on("GET", kMemories, Reply::json(200, odd_answer));
  RunResult odd = run({"show", "--scope", "team", "--json"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  // Fields of the wrong kind are normalised. Number content becomes a string, non-object metadata
  // becomes {}, a null status becomes active, and a non-number scopeId becomes null. The unknown
  // field "tags" passes through.
  EXPECT_EQ(envelope(odd.out)["data"], Json::parse(R"({"memories": [{"id": "team:memory:odd", "owningScope": "team",
      "scopeId": null, "status": "active", "metadata": {}, "key": "odd", "content": "5", "tags": {"a": 1}}],
      "facets": {"tags": "x"}})")) << "answers of the wrong kinds still print";
  RunResult odd_text = run({"show", "--scope", "team"});
  EXPECT_EQ(odd_text.status, 0) << odd_text.err;
  // With no name, the row shows only scope and key. The facet given as the string "x" still shows
  // as tag=x.
  EXPECT_EQ(odd_text.out, "[team] odd\nfilters: category=\u2014 | tag=x | source=\u2014\n");

  fake_.on("GET", kMemories, Reply::json(200, Json::parse(R"({"memories": {"not": "a list"}, "facets": {}})")));
  // A memories value that is not a list fails with exit 1, even on HTTP 200. The system scope
  // without an id asks for "me".
  RunResult bad = run({"show", "--scope", "system"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("HTTP 200: unexpected answer"), std::string::npos);
  EXPECT_EQ(fake_.requests().back().path, "/api/agent/scopes/system/me/memories");
}

TEST_F(Memory, HostedAddSendsThePayloadAndShowsRefusals) {
  link();
  fake_.on("POST", kMemories, Reply::json(201, Json::parse(R"({"memory": {"key": "token-refresh", "content": "c",
      "metadata": {"name": "Token refresh"}}, "operation": "created"})")));
  RunResult ok = run({"add", "c", "-n", "Token refresh", "-c", "decision", "-t", "auth", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  Json data = envelope(ok.out)["data"];
  EXPECT_EQ(data["operation"], "created");
  EXPECT_EQ(data["item"]["id"], "project:memory:token-refresh");
  EXPECT_EQ(data["item"]["scopeId"], 42);
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/agent/scopes/project/42/memories");
  // The body carries content and metadata only. The key is not sent, and source_tool is added as
  // cli.
  EXPECT_EQ(requests[0].body,
            R"({"content":"c","metadata":{"name":"Token refresh","category":"decision","tags":["auth"],"source_tool":"cli"}})");

  fake_.on("POST", kMemories, Reply::json(409, Json{{"message", "Memory key already exists"}}));
  RunResult taken = run({"add", "c", "-n", "Token refresh", "--key", "token-refresh", "--force"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, status_line(output::Status::error, "HTTP 409: Memory key already exists"));
  // --force is sent as force:true, and the platform's 409 message is shown as it came.
  EXPECT_EQ(fake_.requests().back().json->at("force"), true);
  fake_.on("POST", kMemories, Reply::json(503, Json{{"error", "down"}}));
  RunResult down = run({"add", "c", "-n", "x", "--json"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  // The message is read from the "error" field when there is no "message" field.
  EXPECT_EQ(down.err, "Failed to save memory: HTTP 503: down\n");
  fake_.on("POST", kMemories, Reply::json(200, Json::parse(R"({"memory": {"key": "x"}})")));
  RunResult text = run({"add", "c", "-n", "x"});
  EXPECT_EQ(text.err, "");
  // A hosted save prints no local path line, only the recall hint.
  EXPECT_EQ(text.out, status_line(output::Status::success, "Memory saved: x (x, project)") +
                          "  recall with: velmor memory show x\n");
}

TEST_F(Memory, LinkedWithoutKeyFallsBackToThePersonalStore) {
  link();
  RunResult r = run({"add", "c", "-n", "Offline", "--json"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  // When linked but without a key, the save goes to the personal store, and the warning still goes
  // to stderr in --json mode.
  EXPECT_EQ(r.err,
            "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.\n");
  EXPECT_EQ(envelope(r.out)["data"]["item"]["owningScope"], "personal");
  EXPECT_TRUE(fs::exists(store() / "offline.md"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Memory, ThePersonalStoreNeedsNoApiUrlButOtherScopesCheckIt) {
  const std::map<std::string, std::optional<std::string>> plain = {
      {"VELMOR_API_URL", "http://platform.example"}, {"VELMOR_API_KEY", kMemoryKey}};
  // The personal store works with a plain http API URL, because it never calls the platform.
  EXPECT_EQ(box_.run({"memory", "add", "c", "-n", "n", "--local"}, "", plain).status, 0);
  EXPECT_EQ(box_.run({"memory", "archive", "n", "--scope", "personal"}, "", plain).status, 0);
  RunResult hosted = box_.run({"memory", "add", "c", "-n", "m", "--scope", "team"}, "", plain);
  EXPECT_EQ(hosted.status, 1);
  // Hosted scopes check the URL first, and a non-HTTPS URL fails with exit 1.
  EXPECT_NE(hosted.err.find("API URL must use HTTPS: http://platform.example"), std::string::npos) << hosted.err;
}

TEST_F(Memory, HostedArchiveEncodesTheKeyAndReportsRefusals) {
  // A 204 with an empty body counts as success.
  fake_.on("PATCH", kMemories + std::string("/{key}"), Reply::text(204, ""));
  RunResult ok = run({"archive", "a/b c", "--scope", "team"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, status_line(output::Status::success, "Memory archived: a/b c (team)"));
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The key is percent-encoded as one path segment, and the team scope without --team-id asks for
  // "me".
  EXPECT_EQ(requests[0].target, "/api/agent/scopes/team/me/memories/a%2Fb%20c");
  // Archiving is a PATCH with archived:true.
  EXPECT_EQ(requests[0].body, R"({"archived":true})");

  fake_.on("PATCH", kMemories + std::string("/{key}"), Reply::json(403, Json{{"detail", "owner or admin only"}}));
  RunResult denied = run({"restore", "k", "--scope", "system", "--system-id", "3", "--json"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, "");
  // The refusal message is read from the "detail" field.
  EXPECT_EQ(denied.err, "Failed to restore memory: HTTP 403: owner or admin only\n");
  fake_.on("PATCH", kMemories + std::string("/{key}"), Reply::json(404, Json{{"message", "no such memory"}}));
  RunResult missing = run({"restore", "k", "--scope", "team", "--team-id", "9"});
  EXPECT_EQ(missing.err, status_line(output::Status::error, "Failed to restore memory: HTTP 404: no such memory"));
  // Restoring sends the same PATCH with archived:false.
  EXPECT_EQ(fake_.requests().back().body, R"({"archived":false})");
}

}  // namespace
