// The end of a change at its commit, as `velmor sync` brings it: by hand, from the post-commit
// hook, and once through the git hooks set-up installs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "services/record_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
namespace commit_record = velmor::services::commit_record;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// What follows the commit in a line on a seal that is tried again.
const std::string kLater = " is tried again at the next velmor sync, loop start or session start";

using velmor::testing::commit::attestation;
using velmor::testing::commit::commit;
using velmor::testing::commit::expect_change_sealed;
using velmor::testing::commit::ok;
using velmor::testing::commit::ready;
using velmor::testing::commit::sealed_folder;
using velmor::testing::commit::staged_hash;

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
  EXPECT_EQ(sync.out,
            "\u2713 Synced (local mode): judged 1 commit, wrote 1 commit record as a git "
            "note; archived the pending attestation as " +
                head + ".yaml (checked after the commit); sealed feat-b, feat-a\n");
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
  EXPECT_NE(show.out.find("\u2713 [feat-a] chain verified (4 records)"), std::string::npos)
      << show.out;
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
  EXPECT_NE(ok(box, {"sync"}).out.find("; sealed feat-a\n"), std::string::npos);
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
    std::function<std::string(std::string)> edit{};    // the attestation as committed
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
      {"a field the check refuses", [](const Sandbox&) {}, "summary must be a non-empty string",
       [](std::string text) {
         return text.replace(text.find("summary: Add the form"), 21, "summary: ''");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string head = commit(box, "feat-a", "a.txt", c.edit);
    c.after_commit(box);
    const RunResult sync = call(box, {"sync"});
    EXPECT_EQ(sync.status, c.refusal.empty() ? 0 : 1) << sync.err;
    EXPECT_EQ((sync.out + sync.err).find("sealed"), std::string::npos) << sync.out << sync.err;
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
      // Neither a ledger nor a loop state: the check has nothing of it to judge.
      {"a change with no ledger",
       [](const Sandbox& box) {
         fs::remove(velmor::paths::ledger_jsonl(box.repo(), "feat-a"));
         fs::remove(velmor::paths::loop_yaml(box.repo(), "feat-a"));
       },
       "change feat-a has no ledger to seal"},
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
                             "; judged 1 commit, wrote 1 commit record as a git note; archived "
                             "the pending attestation as " +
                             head + ".yaml (checked after the commit)\n");
      }
      EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));
      EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
      EXPECT_TRUE(fs::exists(velmor::paths::loop_pointer(box.repo(), "claude-code-s1")));
    }
  }
}

// A git that fails while a commit is judged decides nothing: the attestation and the commits'
// head stay as they were, the hook logs why, sync by hand says it with status 1, and the next
// sync with a git that answers judges the commit and seals its change.
TEST(SyncSeal, AGitThatFailsWhileJudgingDecidesNothing) {
  for (const bool from_hook : {true, false}) {
    SCOPED_TRACE(from_hook ? "from the hook" : "by hand");
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string head = commit(box, "feat-a");
    const fs::path stub = box.write(
        "stub/git",
        "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = rev-parse ] && [ ! -e \"$0.failed\" ]; "
        "then\n"
        "    : > \"$0.failed\"; echo 'fatal: unable to read index' >&2; exit 128\n  fi\ndone\n"
        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    const Env failing = {{"PATH", stub.parent_path().string() + ":/usr/bin:/bin"}};
    const RunResult r = call(box,
                             from_hook ? std::vector<std::string>{"sync", "--git-hook"}
                                       : std::vector<std::string>{"sync"},
                             "", failing);
    ASSERT_TRUE(fs::exists(stub.string() + ".failed"));
    const std::string why = "commit " + head.substr(0, 7) +
                            " was not judged: git rev-parse failed (exit status 128): fatal: "
                            "unable to read index; it is judged at the next velmor sync, loop "
                            "start or session start";
    if (from_hook) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_NE(box.read(".velmor/.platform/hooks.log").find(why), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "\u2717 Sync failed (local mode): " + why + "\n");
    }
    EXPECT_TRUE(fs::exists(box.repo() / ".commit-attestation.yaml"));
    EXPECT_FALSE(fs::exists(velmor::paths::attestations_dir(box.repo())));
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1));

    const RunResult later = call(box, {"sync"}, "", failing);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_NE(later.out.find("sealed feat-a"), std::string::npos) << later.out;
    EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));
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
                    head.substr(0, 7) + kLater +
                    "; judged 1 commit, wrote 1 commit record as a git note; archived the pending "
                    "attestation as " +
                    head + ".yaml (checked after the commit)\n");
    }
    EXPECT_TRUE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
    // The commit's record is written at once; the change it ended joins it with the seal.
    const auto noted_changes = [&] {
      const commit_record::CommitRecords records =
          commit_record::records_of(head, commit_record::read_note(box.repo(), head));
      return records.own.size() == 1 ? records.own[0].changes.size() : 99u;
    };
    EXPECT_EQ(noted_changes(), 0u);
    // Pending until sealed: once the writer lets go, the next sync seals it at its own commit.
    const RunResult later = call(box, {"sync"});
    EXPECT_EQ(later.out,
              "\u2713 Synced (local mode): wrote 1 commit record as a git note; sealed feat-a\n");
    EXPECT_NE(ok(box, {"loop", "report", "feat-a"}).out.find("commit=" + head), std::string::npos);
    EXPECT_EQ(noted_changes(), 1u);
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
               " (its commit was judged only now, not by a post-commit hook)\n" + said;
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

namespace {

// ---- the seal as one transaction ------------------------------------------------------------

const std::string kStop =
    R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":false})";

// Everything the whole seal of feat-a at `head` leaves: the change sealed, the attestation
// archived and pinning the sealed ledger, nothing pending.
void expect_sealed_whole(const Sandbox& box, const std::string& head) {
  expect_change_sealed(box);
  EXPECT_FALSE(fs::exists(box.repo() / ".commit-attestation.yaml"));
  for (const auto& entry : fs::directory_iterator(velmor::paths::commits_dir(box.repo())))
    EXPECT_NE(entry.path().filename().string().rfind("seal-", 0), 0u) << entry.path();
  const RunResult verify = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  EXPECT_NE(verify.out.find("\u2713 [feat-a] chain verified (4 records)"), std::string::npos)
      << verify.err;
  EXPECT_NE(verify.out.find("\u2713 [feat-a] sealed at " + head.substr(0, 7) +
                            ": matches its archived attestation (4 records"),
            std::string::npos)
      << verify.err;
}

// The post-commit handling killed at each step of the seal: the next command that meets the
// change (the agent's Stop gate, a mark, a change begun, a session start, sync) finishes it, so
// that the change ends at its own commit and nothing of it stays in flight.
TEST(SyncSeal, EachKillWindowIsFinishedByTheNextCommand) {
  VELMOR_NEEDS_TEST_BUILD("kill points");
  struct Later {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
  };
  const std::vector<Later> laters = {
      {"the Stop gate", {"loop", "gate", "--agent", "claude-code"}, kStop},
      {"a mark", {"ledger", "mark", "human-approved"}, ""},
      {"a change begun",
       {"loop", "start", "feat-b", "--agent", "claude-code", "--session", "s2"},
       ""},
      {"a session start",
       {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})"},
      {"sync", {"sync"}, ""},
  };
  const std::vector<std::string> steps = {"intent-written", "archived",    "sealed-appended",
                                          "ledger-moved",   "state-moved", "pins-written"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Later& later = laters[i % laters.size()];
    SCOPED_TRACE("killed at " + steps[i] + ", then " + later.name);
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string head = commit(box, "feat-a");
    const RunResult killed =
        box.run({"sync", "--git-hook"}, "", {{"VELMOR_TEST_KILL_AT", steps[i]}});
    EXPECT_EQ(killed.status, 128 + 9) << killed.err;
    const RunResult r = call(box, later.args, later.stdin_data,
                             {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}});
    // The mark finds the change's seal unfinished and finishes it: nothing recorded, one line
    // naming the commit.
    if (later.name == std::string("a mark")) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "\u2717 ledger mark failed: change feat-a was sealed at " +
                           head.substr(0, 7) +
                           "; nothing recorded (begin a new change of it with `velmor loop start "
                           "feat-a`)\n");
    } else {
      EXPECT_EQ(r.err.find("block"), std::string::npos) << r.err;
    }
    // A change begun says what it finished, as it was: a seal its hook began, not a commit no
    // hook saw.
    if (later.name == std::string("a change begun")) {
      EXPECT_EQ(r.out.rfind("\u2713 sealed feat-a at " + head.substr(0, 7) +
                                " (the seal left unfinished at that commit is finished now)\n",
                            0),
                0u)
          << r.out;
    }
    EXPECT_EQ(r.out.find("\"decision\":\"block\""), std::string::npos) << r.out;
    expect_change_sealed(box);
    // What is left of the attestation's end (its pins) is done at the next sync at the latest.
    ok(box, {"sync"});
    expect_sealed_whole(box, head);
  }
}

// A ledger that ends in "sealed" with no retry record beside it (an older velmor's seal cut
// short): the Stop gate and the session-start row, which read the change once, see from that
// reading that it is committed, finish its seal and hold nothing back.
TEST(SyncSeal, TheHookRowsFinishASealLeftWithoutItsRetryRecord) {
  VELMOR_NEEDS_TEST_BUILD("kill points");
  const std::string kStart =
      R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})";
  for (const bool gate : {true, false}) {
    SCOPED_TRACE(gate ? "the gate" : "a session start");
    Sandbox box;
    ready(box, "feat-a", "s1");
    commit(box, "feat-a");
    EXPECT_EQ(
        box.run({"sync", "--git-hook"}, "", {{"VELMOR_TEST_KILL_AT", "sealed-appended"}}).status,
        128 + 9);
    for (const auto& entry : fs::directory_iterator(velmor::paths::commits_dir(box.repo()))) {
      if (entry.path().filename().string().rfind("seal-", 0) == 0) fs::remove(entry.path());
    }
    const RunResult r =
        gate ? call(box, {"loop", "gate", "--agent", "claude-code"}, kStop)
             : call(box, {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
                    kStart);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("block"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("feat-a"), std::string::npos) << r.out;
    expect_change_sealed(box);
  }
}

// A seal cut short after its moves, and a new change of the slug begun before it is finished
// (a mark that met the change sealed): finishing the seal leaves the new change in flight, never
// sealing it at the old commit.
TEST(SyncSeal, FinishingASealLeavesANewChangeOfTheSlugInFlight) {
  VELMOR_NEEDS_TEST_BUILD("kill points");
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string head = commit(box, "feat-a");
  EXPECT_EQ(box.run({"sync", "--git-hook"}, "", {{"VELMOR_TEST_KILL_AT", "state-moved"}}).status,
            128 + 9);
  velmor::services::ledger_engine::mark_milestone(box.repo(), "feat-a", "tests-run");
  ok(box, {"sync"});
  EXPECT_FALSE(sealed_folder(box, "feat-a", 2));
  EXPECT_EQ(velmor::services::ledger_engine::read(box.repo(), "feat-a").size(), 1u);
  const std::string sealed = box.read(".velmor/.platform/sealed/feat-a/1/ledger.jsonl");
  EXPECT_NE(sealed.find("\"commit\":\"" + head + "\""), std::string::npos) << sealed;
  for (const auto& entry : fs::directory_iterator(velmor::paths::commits_dir(box.repo())))
    EXPECT_NE(entry.path().filename().string().rfind("seal-", 0), 0u) << entry.path();
}

// Only the seal writes "sealed": by hand it is refused in one line, from a hook it is left
// unrecorded without a word.
TEST(SyncSeal, LedgerMarkSealedIsRefused) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string before = box.read(".velmor/.platform/ledger/feat-a.jsonl");
  const RunResult by_hand = call(box, {"ledger", "mark", "sealed", "--slug", "feat-a"});
  EXPECT_EQ(by_hand.status, 1);
  EXPECT_EQ(by_hand.out, "");
  EXPECT_EQ(by_hand.err,
            "\u2717 ledger mark failed: sealed is written only by velmor, at the commit that ends "
            "a change (git's post-commit hook, or velmor sync after a commit no hook saw); "
            "nothing recorded\n");
  const RunResult hook = call(
      box,
      {"ledger", "mark", "sealed", "--from-hook", "--agent", "claude-code", "--slug", "feat-a"},
      R"({"session_id":"s1","tool_name":"ExitPlanMode"})");
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out + hook.err, "");
  EXPECT_EQ(box.read(".velmor/.platform/ledger/feat-a.jsonl"), before);
}

// Twenty marks of the change's session racing the post-commit seal: each lands in the ledger
// before "sealed", or in a change of its own after it, or is refused in one line naming the
// commit; none begins the sealed change's ledger again.
TEST(SyncSeal, MarksRacingTheSealNeverBeginItsLedgerAgain) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string head = commit(box, "feat-a");
  velmor::testing::RunOptions options =
      box.run_options("", {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}});
  options.env["PATH"] = velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin";
  const RunResult raced = velmor::testing::run_program(
      {"bash", "-c",
       "for i in $(seq 1 20); do (velmor ledger mark review-clean 2> mark-$i.err; echo $? > "
       "mark-$i.status) & done; velmor sync --git-hook; wait"},
      options);
  ASSERT_EQ(raced.status, 0) << raced.err;
  EXPECT_FALSE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
  const RunResult verify = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  EXPECT_NE(verify.out.find("\u2713 [feat-a] chain verified"), std::string::npos) << verify.err;
  EXPECT_NE(verify.out.find(": matches its archived attestation"), std::string::npos) << verify.err;
  const std::string shown = verify.out;
  EXPECT_EQ(shown.substr(shown.rfind("  sealed")), "  sealed\n") << shown;
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const std::string status = box.read("mark-" + std::to_string(i) + ".status");
    const std::string err = box.read("mark-" + std::to_string(i) + ".err");
    if (status == "1\n") {
      EXPECT_NE(err.find("change feat-a was sealed at " + head.substr(0, 7)), std::string::npos)
          << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(status, "0\n") << err;
    }
  }
}

// Marks naming the change racing its seal: those after it begin a new change of the slug, and a
// mark refused once the new one is in flight still names the commit the sealed one ended at.
TEST(SyncSeal, MarksNamingTheChangeRacingTheSealAreRefusedWithItsCommit) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string head = commit(box, "feat-a");
  velmor::testing::RunOptions options = box.run_options("", {{"VELMOR_AGENT", "claude-code"}});
  options.env["PATH"] = velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin";
  const RunResult raced = velmor::testing::run_program(
      {"bash", "-c",
       "for i in $(seq 1 20); do (velmor ledger mark review-clean --slug feat-a 2> mark-$i.err; "
       "echo $? > mark-$i.status) & done; velmor sync --git-hook; wait"},
      options);
  ASSERT_EQ(raced.status, 0) << raced.err;
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const std::string err = box.read("mark-" + std::to_string(i) + ".err");
    if (box.read("mark-" + std::to_string(i) + ".status") == "0\n") continue;
    EXPECT_NE(err.find("change feat-a was sealed at " + head.substr(0, 7)), std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A sealed ledger cut or rewritten after its seal no longer matches what the archived
// attestation of its commit pins, though its chain may verify; every view of the change gives
// the one verdict `ledger show --verify` gives.
TEST(SyncSeal, ASealedLedgerCutOrRewrittenIsSeen) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // of the sealed ledger's text
    std::string says;
    bool verified;
  };
  using velmor::testing::rechained;
  const std::vector<Case> cases = {
      {"left as sealed", [](const std::string& text) { return text; },
       "matches its archived attestation (4 records", true},
      {"its last record cut",
       [](const std::string& text) {
         return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
       },
       "the sealed ledger holds no \"sealed\" record that counts: it was cut or rewritten after "
       "the seal",
       false},
      {"a milestone dropped and the chain made again",
       [](const std::string& text) { return rechained(text.substr(text.find('\n') + 1)); },
       "does not match its archived attestation, which pins 4 records", false},
      {"a milestone rewritten and the chain made again",
       [](const std::string& text) {
         std::string edited = text;
         edited.replace(edited.find("review-clean"), 12, "human-approved");
         return rechained(edited);
       },
       "does not match its archived attestation, which pins 4 records", false},
      {"a record rewritten inside, its chain left broken",
       [](const std::string& text) {
         std::string edited = text;
         edited.replace(edited.find("\"seq\":2,"), 8, "\"seq\":2,\"x\":1,");
         return edited;
       },
       "the sealed ledger's chain breaks at seq 2: a record in it was changed after the seal",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ready(box, "feat-a", "s1");
    commit(box, "feat-a");
    ok(box, {"sync"});
    const std::string sealed = ".velmor/.platform/sealed/feat-a/1/ledger.jsonl";
    box.write(sealed, c.edit(box.read(sealed)));
    const RunResult r = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    // `verify` walks the sealed ledger the commit's record pins as `ledger show --verify` does.
    const RunResult verified = call(box, {"verify", "HEAD^!"});
    EXPECT_EQ(verified.status, c.verified ? 0 : 1) << verified.err;

    const RunResult process = ok(box, {"ledger", "process", "--slug", "feat-a"});
    EXPECT_NE(process.out.find(c.verified ? "chain=\u2713" : "chain=\u2717"), std::string::npos)
        << process.out;
    const RunResult report = ok(box, {"loop", "report", "feat-a"});
    EXPECT_EQ(report.out.find("chain verified") != std::string::npos, c.verified) << report.out;
    const Json process_json =
        velmor::base::parse_json(ok(box, {"ledger", "process", "--slug", "feat-a", "--json"}).out)
            .value();
    EXPECT_EQ(process_json["data"]["ledger"]["chain_verified"], c.verified) << process_json;
    const Json report_json =
        velmor::base::parse_json(ok(box, {"loop", "report", "feat-a", "--json"}).out).value();
    EXPECT_EQ(report_json["data"]["ledger"]["chain_verified"], c.verified) << report_json;
    const Json status_json =
        velmor::base::parse_json(ok(box, {"loop", "status", "feat-a", "--json"}).out).value();
    EXPECT_EQ(status_json["data"]["chain_verified"], c.verified) << status_json;
  }
}

// A "sealed" a script appended (chained as the ledger chains, naming a commit git does not
// have, with no seal begun for it) is no seal cut short: no command finishes it, the change stays
// in flight, and `ledger show --verify` says that no seal wrote it.
TEST(SyncSeal, AForgedSealedIsNotFinished) {
  const std::vector<std::vector<std::string>> meets = {
      {"sync"}, {"loop", "status", "feat-a"}, {"session", "list"}, {"ledger", "show"}};
  for (const std::vector<std::string>& args : meets) {
    SCOPED_TRACE(velmor::base::join(args, " "));
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string ledger = ".velmor/.platform/ledger/feat-a.jsonl";
    const std::string text = box.read(ledger);
    Json forged =
        velmor::base::parse_json(text.substr(text.rfind('\n', text.size() - 2) + 1)).value();
    forged["data"] = Json{{"kind", "sealed"}, {"evidence", {{"commit", std::string(40, 'a')}}}};
    box.write(ledger, velmor::testing::rechained(text + velmor::base::dump_json(forged) + "\n"));
    call(box, args, "", {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}});
    EXPECT_TRUE(fs::exists(velmor::paths::ledger_jsonl(box.repo(), "feat-a")));
    EXPECT_FALSE(fs::exists(velmor::paths::sealed_dir(box.repo())));
    const RunResult r = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
    EXPECT_NE(r.out.find("chain verified (4 records)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\u2717 [feat-a] seq 4 not credited: ledger mark would have refused it: "
                         "no seal wrote it: the seal of aaaaaaa never began here\n"),
              std::string::npos)
        << r.err;
  }
}

// Such a "sealed" ends nothing anywhere, nor one an older velmor let a person mark by hand (no
// commit named): the Stop gate still holds the turn for what the change lacks, `session list`
// still shows the change, and a later real commit of the complete change seals it at that
// commit.
TEST(SyncSeal, ASealedNoSealWroteEndsNothing) {
  const std::vector<Json> forgeries = {
      Json{{"kind", "sealed"}, {"evidence", {{"commit", std::string(40, 'a')}}}},
      Json{{"kind", "sealed"}}};
  for (const Json& data : forgeries) {
    SCOPED_TRACE(data.dump());
    Sandbox box;
    ok(box, {"loop", "start", "feat-a", "--agent", "claude-code", "--session", "s1"});
    ok(box, {"loop", "advance", "feat-a", "--to", "commit"});
    ok(box, {"ledger", "mark", "tests-run", "--slug", "feat-a", "--evidence", "cmd=make test",
             "--evidence", "exit=0"});
    const std::string ledger = ".velmor/.platform/ledger/feat-a.jsonl";
    const std::string text = box.read(ledger);
    Json forged =
        velmor::base::parse_json(text.substr(text.rfind('\n', text.size() - 2) + 1)).value();
    forged["data"] = data;
    forged["provenance"] = "harness";
    box.write(ledger, velmor::testing::rechained(text + velmor::base::dump_json(forged) + "\n"));

    const RunResult gate =
        call(box, {"loop", "gate", "--agent", "claude-code"},
             R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":false})");
    EXPECT_NE(gate.out.find("\"decision\":\"block\""), std::string::npos) << gate.out;
    EXPECT_NE(gate.out.find("missing milestones: dod-checked, review-clean"), std::string::npos)
        << gate.out;
    EXPECT_NE(ok(box, {"session", "list"}).out.find("feat-a"), std::string::npos);

    ok(box, {"ledger", "mark", "review-clean", "--slug", "feat-a"});
    ok(box, {"ledger", "mark", "dod-checked", "--slug", "feat-a"});
    const std::string made = commit(box, "feat-a");
    ok(box, {"sync"});
    EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
    const RunResult shown = ok(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
    EXPECT_NE(
        shown.out.find("sealed at " + made.substr(0, 7) + ": matches its archived attestation"),
        std::string::npos)
        << shown.out << shown.err;
    const Json entry = velmor::testing::envelope(ok(box, {"log", "-n", "1", "--json"}).out);
    EXPECT_EQ(entry["data"]["entries"][0]["changes"][0]["slug"], "feat-a") << entry.dump();
    EXPECT_EQ(call(box, {"verify", "HEAD^!"}).status, 0);
  }
}

// A mark naming a slug whose change was sealed begins a new change of it and says so; `ledger
// show` names which change of the slug it shows.
TEST(SyncSeal, AMarkAfterTheSealSaysItBeginsANewChange) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string at = commit(box, "feat-a").substr(0, 7);
  ok(box, {"sync"});
  EXPECT_EQ(ok(box, {"ledger", "show", "--slug", "feat-a"}).err,
            "[feat-a] the change sealed at " + at + "; none of it is in flight\n");
  const RunResult named = ok(box, {"ledger", "mark", "tests-run", "--slug", "feat-a"});
  EXPECT_EQ(named.err, "! feat-a was sealed at " + at + "; this begins a new change\n");
  EXPECT_EQ(named.out, "\u2713 [feat-a] tests-run recorded (seq 1)\n");
  const RunResult shown = ok(box, {"ledger", "show", "--slug", "feat-a"});
  EXPECT_EQ(shown.err,
            "[feat-a] the change in flight; the one before it was sealed at " + at + "\n");
  EXPECT_NE(shown.out.find("tests-run"), std::string::npos) << shown.out;
  EXPECT_EQ(ok(box, {"ledger", "mark", "review-clean", "--slug", "feat-a"}).err, "");
}

// The archived attestation, the records of the end of commits and the hooks' log carry session
// ids and commit summaries: the user's alone.
TEST(SyncSeal, WhatTheEndOfACommitKeepsIsTheUsersAlone) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string head = commit(box, "feat-a, feat-x");
  ok(box, {"sync", "--git-hook"});
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(mode(velmor::paths::attestations_dir(box.repo())), 0700u);
  EXPECT_EQ(mode(velmor::paths::commits_dir(box.repo())), 0700u);
  EXPECT_EQ(mode(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")), 0600u);
  EXPECT_EQ(mode(velmor::paths::hooks_log(box.repo())), 0600u);
  for (const auto& entry : fs::directory_iterator(velmor::paths::commits_dir(box.repo())))
    EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
}

// What a killed sync left of a replace, in the records of the end of commits and in the archive,
// the next sync sweeps: velmor's own temporaries whose writer is gone and that are old enough;
// a live writer's, a fresh one and any other file stay.
TEST(SyncSeal, TheNextSyncSweepsWhatAKilledOneLeft) {
  VELMOR_NEEDS_TEST_BUILD("kill points");
  struct Case {
    const char* what;
    std::string name;
    bool old;
    bool swept;
  };
  // No process has an id past the kernel's largest; process 1 is always there.
  const std::vector<Case> cases = {
      {"its writer gone", ".head.tmp-999999999-a1b2c3", true, true},
      {"its writer gone, just written", ".head.tmp-999999999-d4e5f6", false, false},
      {"its writer alive", ".head.tmp-1-a1b2c3", true, false},
      {"no temporary of velmor's", "head.tmp", true, false},
  };
  Sandbox box;
  ready(box, "feat-a", "s1");
  commit(box, "feat-a");
  EXPECT_EQ(box.run({"sync", "--git-hook"}, "", {{"VELMOR_TEST_KILL_AT", "archived"}}).status,
            128 + 9);
  const fs::path folders[] = {velmor::paths::commits_dir(box.repo()),
                              velmor::paths::attestations_dir(box.repo())};
  for (const fs::path& folder : folders) {
    for (const Case& c : cases) {
      const fs::path file = folder / c.name;
      box.write(file.lexically_relative(box.repo()).string(), "left\n");
      if (c.old)
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
  }
  ok(box, {"sync"});
  EXPECT_TRUE(sealed_folder(box, "feat-a", 1));
  for (const fs::path& folder : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(folder.filename().string() + ": " + c.what);
      EXPECT_EQ(fs::exists(folder / c.name), !c.swept);
    }
  }
}

// A disk that is full, or a `.velmor` that cannot be written, during the post-commit handling:
// the hook ends quietly with status 0, nothing half-written stays, the attestation waits, and
// the next sync ends the commit whole.
// Two hooks' modes at once are refused, not one chosen over the other: nothing runs.
TEST(SyncModes, TwoModesAtOnceAreAUsageError) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  commit(box, "feat-a");
  const std::vector<std::vector<std::string>> pairs = {
      {"--pre-push=origin", "--git-hook"},
      {"--send-records", "--session-start"},
      {"--session-start", "--git-hook"},
      {"--git-hook", "--pre-push=origin"},
  };
  for (const std::vector<std::string>& pair : pairs) {
    SCOPED_TRACE(pair[0] + " " + pair[1]);
    const RunResult r = call(box, {"sync", pair[0], pair[1]});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Cannot use "), std::string::npos) << r.err;
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1)) << r.err;
  }
}

// The pre-push hook's command never fails the push: where the records cannot go it says so in
// one line on standard error; with nothing to push, or records kept home, it says nothing.
TEST(SyncPrePush, OneLineWhenTheRecordsCannotGo) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  commit(box, "feat-a");
  ok(box, {"sync"});
  box.git({"remote", "add", "gone", (box.home() / "missing.git").string()});
  // The push sends main, as the pre-commit framework's pre-push stage says it.
  const Env pushing = {{"PRE_COMMIT_REMOTE_BRANCH", "refs/heads/main"},
                       {"PRE_COMMIT_LOCAL_BRANCH", "refs/heads/main"},
                       {"PRE_COMMIT_TO_REF", box.git({"rev-parse", "HEAD"}).substr(0, 40)}};
  const RunResult r = call(box, {"sync", "--pre-push=gone"}, "", pushing);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("velmor: commit records not pushed to gone: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  box.write(".velmor/.platform/config.yaml", "share: false\n");
  const RunResult home = call(box, {"sync", "--pre-push=gone"}, "", pushing);
  EXPECT_EQ(home.status, 0);
  EXPECT_EQ(home.out + home.err, "");
}

// A project configuration that cannot be read keeps the records home whatever it says: `velmor
// sync` fails naming the file and why, and neither it nor the pre-push hook sends a record.
TEST(SyncPrePush, AConfigurationThatCannotBeReadKeepsTheRecordsHome) {
  for (const velmor::testing::records::UnreadableConfig& c :
       velmor::testing::records::unreadable_configs()) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0 && ::geteuid() == 0) continue;  // root reads it all the same
    Sandbox box;
    ready(box, "feat-a", "s1");
    commit(box, "feat-a");
    const std::string remote = (box.home() / "remote.git").string();
    box.git({"init", "-q", "--bare", remote});
    box.git({"remote", "add", "origin", remote});
    box.git({"push", "-q", "--no-verify", "origin", "main"});
    const fs::path config = box.write(".velmor/.platform/config.yaml", c.text);
    if (c.mode != 0) fs::permissions(config, static_cast<fs::perms>(c.mode));
    const std::string why = ".velmor/.platform/config.yaml is " + c.why;

    const RunResult synced = call(box, {"sync"});
    EXPECT_EQ(synced.status, 1);
    EXPECT_NE((synced.out + synced.err).find("commit records stay on this machine: " + why),
              std::string::npos)
        << synced.out + synced.err;
    const RunResult hook = call(box, {"sync", "--pre-push=origin"});
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.err.rfind("velmor: commit records not pushed to origin: " + why, 0), 0u)
        << hook.err;
    EXPECT_EQ(box.git({"ls-remote", "origin", "refs/notes/velmor"}), "");
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A contributor whose team's remote is the base repository the forge's client marked (`gh repo
// set-default`), which refuses their pushes, and whose branch goes to their own fork (origin):
// `velmor sync` fetches the base's records, sends theirs where the branch goes and says where,
// and the base's refusal is said but fails nothing. Only the records of commits the fork holds
// go there.
TEST(SyncRecords, AContributorsRecordsGoWhereTheirBranchGoes) {
  Sandbox box;
  ready(box, "feat-a", "s1");
  const std::string on_main = commit(box, "feat-a");
  ok(box, {"sync"});
  const std::string base = (box.home() / "base.git").string();
  const std::string fork = (box.home() / "fork.git").string();
  box.git({"init", "-q", "--bare", base});
  box.git({"remote", "add", "upstream", base});
  box.git({"config", "remote.upstream.gh-resolved", "base"});
  box.git({"push", "-q", "--no-verify", "upstream", "main"});
  box.git({"clone", "-q", "--bare", base, fork});
  box.git({"remote", "add", "origin", fork});
  box.git({"fetch", "-q", "upstream"});
  // No rights on the base: it refuses every push.
  box.write(fs::path(base) / "hooks" / "pre-receive", "#!/bin/sh\necho no rights >&2\nexit 1\n");
  fs::permissions(fs::path(base) / "hooks" / "pre-receive", fs::perms::owner_all);

  box.git({"switch", "-q", "-c", "topic"});
  ready(box, "feat-b", "s2");
  const std::string on_topic = commit(box, "feat-b", "b.txt");
  box.git({"switch", "-q", "-c", "later"});
  ready(box, "feat-c", "s3");
  const std::string not_pushed = commit(box, "feat-c", "c.txt");
  box.git({"switch", "-q", "topic"});
  box.git({"push", "-q", "--no-verify", "-u", "origin", "topic"});

  const RunResult synced = call(box, {"sync"});
  const std::string said = synced.out + synced.err;
  EXPECT_EQ(synced.status, 0) << said;
  EXPECT_NE(said.find("upstream holds no commit records yet"), std::string::npos) << said;
  EXPECT_NE(said.find("pushed the commit records to origin, where the branch goes"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("commit records not pushed to upstream: the remote refused them"),
            std::string::npos)
      << said;
  const auto has_note = [&](const std::string& remote, const std::string& commit) {
    return velmor::testing::run_program(
               {"git", "--git-dir", remote, "notes", "--ref", "refs/notes/velmor", "show", commit})
               .status == 0;
  };
  EXPECT_TRUE(has_note((box.repo() / ".git").string(), not_pushed));
  EXPECT_TRUE(has_note(fork, on_main));
  EXPECT_TRUE(has_note(fork, on_topic));
  EXPECT_FALSE(has_note(fork, not_pushed));
  EXPECT_EQ(box.git({"ls-remote", base, "refs/notes/velmor"}), "");

  // The next branch, before its first push (`velmor sync && velmor verify && gh pr create`)
  // names no remote of its own, or the base it started from: the base's refusal fails nothing
  // where origin, the fork, holds the records it refused.
  for (const char* start : {"upstream/main", "main"}) {
    SCOPED_TRACE(start);
    box.git({"switch", "-q", "-c", std::string("next-") + (start[0] == 'u' ? "u" : "m"), start});
    const RunResult next = call(box, {"sync"});
    const std::string next_said = next.out + next.err;
    EXPECT_EQ(next.status, 0) << next_said;
    EXPECT_NE(next_said.find("commit records not pushed to upstream: the remote refused them"),
              std::string::npos)
        << next_said;
    EXPECT_EQ(box.git({"ls-remote", base, "refs/notes/velmor"}), "");
  }
}

TEST(SyncSeal, AFullDiskOrAReadOnlyVelmorHoldsNothingHalfWritten) {
  struct Case {
    const char* name;
    std::string shell;  // runs `velmor sync --git-hook` as "$@"
  };
  const std::vector<Case> cases = {
      {"a full disk (no file may grow)", "ulimit -f 0; exec \"$@\""},
      {"a read-only .velmor",
       "unshare -m sh -c 'mount --bind .velmor .velmor && mount -o remount,bind,ro .velmor && "
       "exec \"$0\" \"$@\"' \"$@\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ready(box, "feat-a", "s1");
    const std::string head = commit(box, "feat-a");
    // Read-only by a mount needs the right to mount; where there is none the case is left out.
    if (c.shell.starts_with("unshare")) {
      velmor::testing::RunOptions probe = box.run_options();
      if (velmor::testing::run_program({"unshare", "-m", "true"}, probe).status != 0) continue;
    }
    const std::string ledger = box.read(".velmor/.platform/ledger/feat-a.jsonl");
    velmor::testing::RunOptions options = box.run_options();
    const RunResult r = velmor::testing::run_program(
        {"bash", "-c", c.shell, "bash", velmor::testing::velmor_binary().string(), "sync",
         "--git-hook"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(box.read(".velmor/.platform/ledger/feat-a.jsonl"), ledger);
    EXPECT_TRUE(fs::exists(box.repo() / ".commit-attestation.yaml"));
    EXPECT_FALSE(sealed_folder(box, "feat-a", 1));
    for (const auto& entry : fs::recursive_directory_iterator(box.repo() / ".velmor")) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    const RunResult later = ok(box, {"sync"});
    EXPECT_NE(later.out.find("sealed feat-a"), std::string::npos) << later.out;
    EXPECT_TRUE(fs::exists(velmor::paths::attestations_dir(box.repo()) / (head + ".yaml")));
    // The commit's record too, once the disk takes it.
    EXPECT_EQ(velmor::services::commit_record::read_note(box.repo(), head).records.size(), 1u);
  }
}

}  // namespace
