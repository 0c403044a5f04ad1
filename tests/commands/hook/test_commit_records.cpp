// The record leaves the machine, end to end with the hooks set-up installs: two clones and a bare
// remote exchange their records and CI's `velmor verify` reads them; a linked project gets each
// record from the post-commit hook in the background, retried until the platform takes it; and
// nothing of a session's own words goes with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;
using namespace velmor::testing::commit;

const Env kSession = {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}};

Env with(Env env, const Env& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

RunResult hooked_ok(const Sandbox& box, const std::vector<std::string>& args, const Env& env = {}) {
  const RunResult r = git_hooked(box, args, with(kSession, env));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// A checked commit of `file` in a change of the session's, as an agent makes it.
void checked_commit(const Sandbox& box, const std::string& slug, const std::string& file,
                    const Env& env = {}) {
  ready(box, slug, "s1");
  box.write(file, file + "\n");
  box.git({"add", file});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), slug, "s1"));
  hooked_ok(box, {"commit", "-q", "-m", "Add " + file}, env);
}

// A commit made before set-up was made without velmor: the first judging after set-up leaves it
// without a record, rather than calling it unchecked.
TEST(CommitRecordsTravel, ACommitMadeBeforeSetUpGetsNoVerdict) {
  Sandbox box;
  box.write("early.txt", "early\n");
  box.git({"add", "early.txt"});
  box.git({"commit", "-q", "-m", "Before velmor"});
  const std::string before = head(box);
  set_up(box);
  checked_commit(box, "feat-a", "a.txt");
  const Json entries = velmor::testing::envelope(ok(box, {"log", "--json"}).out)["data"]["entries"];
  bool seen = false;
  for (const Json& entry : entries) {
    if (entry["commit"] != before) continue;
    seen = true;
    EXPECT_EQ(entry["verdict"], "no record") << entry.dump();
  }
  EXPECT_TRUE(seen) << entries.dump();
  EXPECT_EQ(entries[0]["verdict"], "checked") << entries.dump();
}

// Two clones and a bare remote: the first pushes its commits with their records (git's pre-push
// hook), the second fetches them (`velmor sync`, a third `velmor log --fetch`), and `velmor
// verify` there, as CI runs it, passes for the first's commits and fails for a commit pushed
// without a record, one line saying so.
TEST(CommitRecordsTravel, TwoClonesExchangeRecordsAndCiVerifiesThem) {
  TempDir remote;
  Sandbox a;
  set_up(a);
  a.git({"init", "-q", "--bare", remote.path().string()});
  a.git({"remote", "add", "origin", remote.path().string()});
  a.git({"-c", "core.hooksPath=/dev/null", "push", "-q", "-u", "origin", "main"});
  const std::string base = head(a);
  checked_commit(a, "feat-a", "a.txt");
  const std::string checked = head(a);
  hooked_ok(a, {"push", "-q", "origin", "main"});

  Sandbox b;
  b.git({"remote", "add", "origin", remote.path().string()});
  b.git({"fetch", "-q", "origin"});
  b.git({"checkout", "-q", "-B", "main", "origin/main"});
  const RunResult synced = ok(b, {"sync"});
  EXPECT_NE(synced.out.find("merged the commit records of origin"), std::string::npos)
      << synced.out;
  const RunResult passed = ok(b, {"verify", base + "..origin/main"});
  EXPECT_EQ(passed.out,
            velmor::testing::success_line("Verified 1 commit in " + base +
                                          "..origin/main: each checked, as its record says"));

  // A third clone's `velmor log --fetch` brings the records in and shows the first's verdict.
  Sandbox c;
  c.git({"remote", "add", "origin", remote.path().string()});
  c.git({"fetch", "-q", "origin"});
  c.git({"checkout", "-q", "-B", "main", "origin/main"});
  const RunResult logged = ok(c, {"log", "--fetch", "-n", "1", "--json"});
  EXPECT_NE(logged.err.find("merged the commit records of origin"), std::string::npos)
      << logged.err;
  const Json entry = velmor::testing::envelope(logged.out)["data"]["entries"][0];
  EXPECT_EQ(entry["commit"], checked);
  EXPECT_EQ(entry["verdict"], "checked");

  // A commit pushed without velmor's check: CI says which and why, and fails.
  b.write("b.txt", "b\n");
  b.git({"add", "b.txt"});
  b.git({"commit", "-q", "-m", "Add b.txt"});
  const std::string bare = head(b);
  b.git({"push", "-q", "origin", "main"});
  a.git({"-c", "core.hooksPath=/dev/null", "pull", "-q", "origin", "main"});
  const RunResult failed = call(a, {"verify", base + "..origin/main"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            velmor::testing::error_line(bare.substr(0, 7) + " Add b.txt: no record") +
                velmor::testing::error_line("1 commit of 2 commits in " + base +
                                            "..origin/main not vouched for by a record"));
  const Json json =
      velmor::testing::envelope(call(a, {"verify", base + "..origin/main", "--json"}).out);
  EXPECT_EQ(json["data"]["commits"][1]["commit"], checked);
  EXPECT_EQ(json["data"]["commits"][1]["verdict"], "checked");
  EXPECT_EQ(json["data"]["commits"][0]["failure"], "no record");
  EXPECT_EQ(json["data"]["failed"], 1);
}

// The lock a send holds over the outbox, free once the background send has ended.
void wait_for_the_background_send(const Sandbox& box) {
  const fs::path lock = velmor::paths::outbox_dir(box.repo()) / ".send.lock";
  for (int i = 0; i < 600; ++i) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the background send did not end";
}

// The records the fake was sent (a connected sync also asks it for the cached state).
std::vector<velmor::testing::Request> posts(const FakePlatform& fake) {
  std::vector<velmor::testing::Request> out;
  for (velmor::testing::Request& request : fake.requests()) {
    if (request.method == "POST") out.push_back(std::move(request));
  }
  return out;
}

// The records sent, once at least `count` came.
std::vector<velmor::testing::Request> posts_once(const FakePlatform& fake, std::size_t count) {
  for (int i = 0; i < 600; ++i) {
    std::vector<velmor::testing::Request> got = posts(fake);
    if (got.size() >= count) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return posts(fake);
}

// With a linked project and a key, the post-commit hook queues the record and sends it in the
// background; the platform down (5xx), it waits, the doctor says since when, and the next sync
// sends it: taken once. Neither the note nor the upload holds any of the session's own words:
// its commands, messages, or what a writer put into the attestation beyond its fields.
TEST(CommitRecordsTravel, TheUploadRetriesAndCarriesNoSecret) {
  TestCertificates certs;
  FakePlatform fake(certs.server());
  fake.require_api_key("sk-upload");
  const Env platform = velmor::testing::platform_env(fake, certs, "sk-upload");
  Sandbox box;
  set_up(box);
  box.write(".velmor/.platform/config.yaml",
            box.read(".velmor/.platform/config.yaml") + "project_id: '7'\n");
  fake.on("POST", velmor::testing::CHANGES_ROUTE, Reply::json(503, Json{{"message", "down"}}));

  ready(box, "feat-a", "s1");
  ok(box, {"ledger", "mark", "tests-run", "--slug", "feat-a", "--evidence",
           "cmd=make test API_TOKEN=sk-live-SECRET-1", "--evidence", "exit=0"});
  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  box.write(".commit-attestation.yaml",
            attestation(staged_hash(box), "feat-a", "s1") +
                "reviewer_notes: 'password=SECRET-2'\nprocess:\n  tier: milestone\n  tests:\n"
                "  - cmd: deploy --token SECRET-3\n");
  hooked_ok(box, {"commit", "-q", "-m", "Fix login (token SECRET-4)"}, platform);
  const std::string made = head(box);

  ASSERT_EQ(posts_once(fake, 1).size(), 1u);
  wait_for_the_background_send(box);
  const RunResult doctor = ok(box, {"setup", "doctor", "--json"}, platform);
  const Json rows = velmor::testing::envelope(doctor.out)["data"]["checks"];
  EXPECT_EQ(rows.back()["id"], "record_upload");
  EXPECT_EQ(rows.back()["status"], "warn");
  EXPECT_EQ(rows.back()["detail"].get<std::string>().rfind(
                "1 commit record waits for the platform since ", 0),
            0u);

  fake.on("POST", velmor::testing::CHANGES_ROUTE, Reply::json(201, Json::object()));
  const RunResult synced = ok(box, {"sync"}, platform);
  EXPECT_NE(synced.out.find("sent 1 commit record to the platform"), std::string::npos)
      << synced.out;
  const std::vector<velmor::testing::Request> sent = posts(fake);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/api/agent/projects/7/changes");
  ASSERT_TRUE(sent[1].json);
  EXPECT_EQ((*sent[1].json)["data"]["commit"], made);
  EXPECT_EQ(ok(box, {"sync"}, platform).out.find("sent"), std::string::npos);
  EXPECT_EQ(posts(fake).size(), 2u);

  const std::string note = box.git({"notes", "--ref", "velmor", "show", made});
  EXPECT_NE(note.find("\"test_runs\":2"), std::string::npos) << note;
  for (const std::string& text : {note, sent[0].body, sent[1].body}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("make test"), std::string::npos) << text;
  }
}

}  // namespace
