// The end of a change at its commit, as `velmor sync` brings it: by hand, from the post-commit
// hook, and once through the git hooks set-up installs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/ledger_engine.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// What follows the commit in a line on a seal that is tried again.
const std::string kLater = " is tried again at the next velmor sync, loop start or session start";

std::string attestation(const std::string& hash, const std::string& changes) {
  return "staged_diff_hash: " + hash +
         "\nagent_model: m\nsummary: Add the form\ntask_type: feature\nprovenance:\n  type: spec\n"
         "  velmor_change_specs: [" +
         changes +
         "]\nrules:\n  checked: true\nchanges:\n  architecture: {changed: false}\n"
         "  data_model: {changed: false}\n  data_flows: {changed: false}\n  rules: {changed: "
         "false}\n"
         "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
         "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
         "timestamp: '2026-01-01T10:00:00Z'\nagent: claude-code\nagent_provider: anthropic\n"
         "agent_id: claude-code\nagent_session_id: sess-1\n";
}

std::string staged_hash(const Sandbox& box) {
  return velmor::base::sha256_hex_crlf_folded(
      box.git({"diff", "--staged", "--", ":(top,exclude).commit-attestation.yaml"}));
}

RunResult ok(const Sandbox& box, const std::vector<std::string>& args, const Env& env = {}) {
  const RunResult r = call(box, args, "", env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// A change begun by a session and marked as the commit loop of a spec change wants it.
void ready(const Sandbox& box, const std::string& slug, const std::string& session) {
  ok(box, {"loop", "start", slug, "--agent", "claude-code", "--session", session});
  ok(box, {"ledger", "mark", "tests-run", "--slug", slug, "--evidence", "cmd=make test",
           "--evidence", "exit=0"});
  ok(box, {"ledger", "mark", "review-clean", "--slug", slug});
  ok(box, {"ledger", "mark", "dod-checked", "--slug", slug});
}

// Stages a file, writes the attestation naming `changes` and commits without git's hooks (as
// `--no-verify` would, or before any hook is installed). The new commit's id.
std::string commit(const Sandbox& box, const std::string& changes,
                   const std::string& file = "a.txt") {
  box.write(file, file + "\n");
  box.git({"add", file});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), changes));
  box.git({"commit", "-q", "--no-verify", "-m", "work"});
  return box.git({"rev-parse", "HEAD"}).substr(0, 40);
}

bool sealed_folder(const Sandbox& box, const std::string& slug, int n) {
  return fs::exists(velmor::paths::sealed_slug_dir(box.repo(), slug) / std::to_string(n) /
                    "ledger.jsonl");
}

// A commit whose attestation passes the check ends every change it names: each is sealed at the
// commit and leaves the changes in flight, its ledger and report still readable by slug, and the
// archived attestation names the first change for the session's shipped commits.
TEST(SyncSeal, ACommitEndsTheChangesItsAttestationNames) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  ready(box, "feat-b", "s2");
  ready(box, "feat-c", "s3");
  EXPECT_NE(ok(box, {"session", "list"}).out.find("feat-a"), std::string::npos);
  const std::string head = commit(box, "feat-b, feat-a, feat-b");

  const RunResult sync = ok(box, {"sync"});
  EXPECT_EQ(sync.err, "\u2713 Synced (local mode): archived the pending attestation as " + head +
                          ".yaml (checked after the commit); sealed feat-b, feat-a\n");
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
  EXPECT_TRUE(sealed_folder(box, "feat-b", 1));
  EXPECT_FALSE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
  EXPECT_FALSE(fs::exists(velmor::paths::loop_yaml(box.repo(), "feat-a")));
  EXPECT_FALSE(fs::exists(velmor::paths::loop_pointer(box.repo(), "claude-code-s1")));
  EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "claude-code-s3")));
  const RunResult list = ok(box, {"session", "list"});
  EXPECT_EQ(list.out.find("feat-a"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("feat-c"), std::string::npos) << list.out;

  const std::string archived = box.read(".velmor/.platform/attestations/" + head + ".yaml");
  EXPECT_EQ(archived.rfind("slug: feat-b\nstaged_diff_hash: ", 0), 0u) << archived;
  const Json shipped = velmor::commands::session_verbs::shipped_commits(box.repo(), "sess-1");
  ASSERT_EQ(shipped.size(), 1u) << shipped.dump();
  EXPECT_EQ(shipped[0]["sha"], head);
  EXPECT_EQ(shipped[0]["slug"], "feat-b");

  const RunResult show = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  EXPECT_NE(show.err.find("\u2713 [feat-a] chain verified (4 records)"), std::string::npos)
      << show.err;
  EXPECT_NE(show.out.find("  sealed\n"), std::string::npos) << show.out;
  const RunResult process = ok(box, {"ledger", "process", "--slug", "feat-a"});
  EXPECT_NE(process.out.find("feat-a  records=4  chain=\u2713"), std::string::npos) << process.out;
  const RunResult report = ok(box, {"loop", "report", "feat-a"});
  EXPECT_NE(report.out.find("sealed  credited commit=" + head), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Ledger  4 record(s), chain verified"), std::string::npos)
      << report.out;

  // The slug is free: the next change of it starts in loop spec with an empty ledger, and its
  // own seal goes beside the first.
  const RunResult again =
      ok(box, {"loop", "start", "feat-a", "--agent", "claude-code", "--session", "s4"});
  EXPECT_EQ(again.out.rfind("\u2713 feat-a: loop spec (new)\n", 0), 0u) << again.out;
  EXPECT_EQ(ok(box, {"ledger", "show", "--slug", "feat-a"}).out, "");
  EXPECT_NE(ok(box, {"loop", "report", "feat-a"}).out.find("Milestones 0"), std::string::npos);
  ready(box, "feat-a", "s4");
  const std::string second = commit(box, "feat-a", "b.txt");
  EXPECT_NE(ok(box, {"sync"}).err.find("; sealed feat-a\n"), std::string::npos);
  EXPECT_TRUE(sealed_folder(box, "feat-a", 2));
  EXPECT_NE(ok(box, {"loop", "report", "feat-a"}).out.find("commit=" + second), std::string::npos);
}

// No attestation, one that attests another commit, or one that the check refuses (a commit made
// past it with --no-verify) ends no change. The refused one is said in the one line, status 1,
// and recorded as a bypassed control in the change it names.
TEST(SyncSeal, OnlyAPassingAttestationOfTheCommitSeals) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> after_commit;  // before sync runs
    std::string refusal;                               // why the late check refused it, or ""
  };
  const std::vector<Case> cases = {
      {"no attestation",
       [](const Sandbox& box) { fs::remove(box.repo() / ".commit-attestation.yaml"); }, ""},
      {"an attestation of another diff",
       [](const Sandbox& box) {
         box.write(".commit-attestation.yaml", attestation(std::string(64, 'a'), "feat-a"));
       },
       ""},
      {"a required milestone missing",
       [](const Sandbox& box) {
         box.write(".velmor/.platform/ruzizorezed.yaml",
                   "process:\n  approval:\n    required_milestones: [human-approved]\n");
       },
       "change feat-a lacks required milestones: human-approved"},
      {"a field the check refuses",
       [](const Sandbox& box) {
         std::string text = box.read(".commit-attestation.yaml");
         text.replace(text.find("summary: Add the form"), 21, "summary: ''");
         box.write(".commit-attestation.yaml", text);
       },
       "summary must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string head = commit(box, "feat-a");
    c.after_commit(box);
    const RunResult sync = call(box, {"sync"});
    EXPECT_EQ(sync.status, c.refusal.empty() ? 0 : 1) << sync.err;
    EXPECT_EQ(sync.err.find("sealed"), std::string::npos) << sync.err;
    if (!c.refusal.empty()) {
      EXPECT_EQ(sync.err.rfind("\u2717 Sync failed (local mode): commit " + head.substr(0, 7) +
                                   " failed its check after the commit: " + c.refusal,
                               0),
                0u)
          << sync.err;
      EXPECT_NE(ok(box, {"ledger", "show", "--slug", "feat-a"}).out.find("bypassed-control"),
                std::string::npos);
    }
    EXPECT_TRUE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
    EXPECT_FALSE(fs::exists(velmor::paths::sealed_dir(box.repo())));
    EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "claude-code-s1")));
    EXPECT_NE(ok(box, {"session", "list"}).out.find("feat-a"), std::string::npos);
  }
}

// A change that cannot be sealed never holds or fails the commit's hook: from the hook nothing
// is said and the status is 0; by hand the one line names it and the status is 1. The
// attestation is archived either way, and the change stays as it was.
TEST(SyncSeal, WhatCannotBeSealedIsOneLineByHandAndSilentFromTheHook) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> arrange;
    std::string line;  // the cause the summary line starts with; "<repo>" stands for the root
  };
  const std::vector<Case> cases = {
      {"a change with no ledger",
       [](const Sandbox& box) { fs::remove(velmor::paths::ledger_jsonl(box.repo(), "feat-a")); },
       "change feat-a has no ledger to seal"},
      {"a change sealed already (by hand, as an older velmor let it be)",
       [](const Sandbox& box) {
         velmor::services::ledger_engine::append(box.repo(), "feat-a", "milestone",
                                                 Json{{"kind", "sealed"}});
       },
       "change feat-a is already sealed"},
      {"a ledger that is a link",
       [](const Sandbox& box) {
         const fs::path ledger = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
         fs::rename(ledger, box.home() / "feat-a.jsonl");
         fs::create_symlink(box.home() / "feat-a.jsonl", ledger);
       },
       "change feat-a was not sealed: its ledger is a symbolic link<later>"},
      {"the sealed folder's place taken by a file",
       [](const Sandbox& box) { box.write(".velmor/.platform/sealed", "x\n"); },
       "change feat-a was not sealed: refusing to write below <repo>/.velmor/.platform/sealed: it "
       "is not a folder<later>"},
  };
  for (const bool from_hook : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (from_hook ? " from the hook" : " by hand"));
      Sandbox box;
      ready(box, "feat-a", "s1");
      const std::string head = commit(box, "feat-a");
      c.arrange(box);
      const RunResult r = call(box, from_hook ? std::vector<std::string>{"sync", "--git-hook"}
                                              : std::vector<std::string>{"sync"});
      if (from_hook) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
      } else {
        std::string line = c.line;
        if (const std::size_t at = line.find("<repo>"); at != std::string::npos)
          line.replace(at, 6, box.repo().string());
        // A cause that may pass keeps the seal pending, to be tried again.
        if (const std::size_t at = line.find("<later>"); at != std::string::npos)
          line.replace(at, 7, "; its seal at " + head.substr(0, 7) + kLater);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "\u2717 Sync failed (local mode): " + line +
                             "; archived the pending attestation as " + head +
                             ".yaml (checked after the commit)\n");
      }
      EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));
      EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
      EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "claude-code-s1")));
    }
  }
}

// What the hook keeps silent it logs where the user can read it.
TEST(SyncSeal, TheHookLogsWhyAChangeWasNotSealed) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  commit(box, "feat-a, feat-x");
  const RunResult r = call(box, {"sync", "--git-hook"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const std::string log = box.read(".velmor/.platform/hooks.log");
  EXPECT_NE(log.find("Z change feat-x has no ledger to seal\n"), std::string::npos) << log;
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
}

// The seal is local: a platform that cannot be reached changes nothing of it.
TEST(SyncSeal, ThePlatformUnreachableSealsAllTheSame) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  commit(box, "feat-a");
  box.write(".velmor/.platform/config.yaml", "project_id: p-1\n");
  const Env gone = {{"VELMOR_API_URL", "https://127.0.0.1:1"}, {"VELMOR_API_KEY", "sk-x"}};
  const RunResult r = call(box, {"sync", "--git-hook"}, "", gone);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
}

// Another writer holding the ledger: the seal waits a bounded moment, then gives up.
TEST(SyncSeal, ALedgerLockedByAnotherWriterIsNotSealed) {
  for (const bool from_hook : {true, false}) {
    SCOPED_TRACE(from_hook ? "from the hook" : "by hand");
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string head = commit(box, "feat-a");
    const fs::path lock = velmor::paths::ledger_jsonl(box.repo(), "feat-a").string() + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const RunResult r = call(box, from_hook ? std::vector<std::string>{"sync", "--git-hook"}
                                            : std::vector<std::string>{"sync"});
    ::close(fd);
    if (from_hook) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "\u2717 Sync failed (local mode): change feat-a was not sealed: its ledger is "
                "locked by another writer; its seal at " +
                    head.substr(0, 7) + kLater + "; archived the pending attestation as " + head +
                    ".yaml (checked after the commit)\n");
    }
    EXPECT_TRUE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
    // Pending until sealed: once the writer lets go, the next sync seals it at its own commit.
    const RunResult later = call(box, {"sync"});
    EXPECT_EQ(later.err, "\u2713 Synced (local mode): sealed feat-a\n");
    EXPECT_NE(ok(box, {"loop", "report", "feat-a"}).out.find("commit=" + head), std::string::npos);
  }
}

// A commit git ran no hook for (hooks not installed, or an agent's shell that turns them off)
// ends when the next change begins: its passing attestation is archived under the commit and the
// changes it names are sealed first, in one line. Whatever does not attest that commit, or
// does not pass the check, seals nothing, and what cannot be sealed is not the new change's
// concern: it begins all the same, without a word of it.
TEST(SyncSeal, LoopStartEndsACommitThatRanNoHook) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> after_commit;
    bool sealed;
    bool archived;  // under the commit's id, else left pending
  };
  const std::vector<Case> cases = {
      {"the commit's passing attestation", [](const Sandbox&) {}, true, true},
      {"an attestation of another diff",
       [](const Sandbox& box) {
         box.write(".commit-attestation.yaml", attestation(std::string(64, 'a'), "feat-a"));
       },
       false, false},
      {"a required milestone missing",
       [](const Sandbox& box) {
         box.write(".velmor/.platform/ruzizorezed.yaml",
                   "process:\n  approval:\n    required_milestones: [human-approved]\n");
       },
       false, true},
      {"a ledger that is a link",
       [](const Sandbox& box) {
         const fs::path ledger = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
         fs::rename(ledger, box.home() / "feat-a.jsonl");
         fs::create_symlink(box.home() / "feat-a.jsonl", ledger);
       },
       false, true},
      {"the archive's place taken by a file",
       [](const Sandbox& box) { box.write(".velmor/.platform/attestations", "x\n"); }, false,
       false},
  };
  for (const bool as_json : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_json ? " --json" : ""));
      Sandbox box;
      ready(box, "feat-a", "s1");
      const std::string head = commit(box, "feat-a");
      c.after_commit(box);
      std::vector<std::string> args = {"loop", "start", "feat-b", "--session", "s1"};
      if (as_json) args.emplace_back("--json");
      const RunResult r = ok(box, args, {{"VELMOR_AGENT", "claude-code"}});
      EXPECT_EQ(r.err, "");
      std::string said = "\u2713 feat-b: loop spec (new)\n";
      if (as_json) {
        said = "{\"v\":1,\"data\":{\"slug\":\"feat-b\"";
      } else if (c.sealed) {
        said = "\u2713 sealed feat-a at " + head.substr(0, 7) +
               " (its commit ran no post-commit hook)\n" + said;
      }
      EXPECT_EQ(r.out.rfind(said, 0), 0u) << r.out;
      EXPECT_EQ(sealed_folder(box, "feat-a", 1), c.sealed);
      EXPECT_EQ(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")),
                c.archived);
      EXPECT_EQ(fs::exists(box.repo() / ".commit-attestation.yaml"), !c.archived);
      EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "claude-code-s1")));
    }
  }
}

// The whole road through the hooks set-up installs: the pre-commit check passes the change, the
// post-commit sync seals it, and the attestation, kept out of git, never shows in its status.
TEST(SyncSeal, ACommitThroughTheInstalledHooksSeals) {
  Sandbox box;
  const RunResult setup = box.run({"setup", "--yes"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--no-verify", "-m", "set up"});
  ready(box, "feat-a", "s1");

  box.write("src/login.html", "<form>\n");
  box.git({"add", "-A"});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), "feat-a"));
  box.git({"add", "-A"});
  velmor::testing::RunOptions options = box.run_options();
  options.env["PATH"] = velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin";
  const RunResult committed =
      velmor::testing::run_program({"git", "commit", "-q", "-m", "Add the login form"}, options);
  ASSERT_EQ(committed.status, 0) << committed.out << committed.err;
  EXPECT_NE(committed.err.find("\u2713 Attestation checked"), std::string::npos) << committed.err;

  const std::string head = box.git({"rev-parse", "HEAD"}).substr(0, 40);
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
  EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));
  EXPECT_EQ(box.git({"show", "--name-only", "--format=", "HEAD"}), "src/login.html\n");
  EXPECT_EQ(box.git({"status", "--porcelain"}), "");
  EXPECT_EQ(box.run({"session", "list"}).out, "No in-flight sessions.\n");
}

}  // namespace
