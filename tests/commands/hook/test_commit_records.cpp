// The record leaves the machine, end to end with the hooks set-up installs: two clones and a bare
// remote exchange their records and CI's `velmor verify` reads them; a linked project gets each
// record from the post-commit hook in the background, retried until the platform takes it; and
// nothing of a session's own words goes with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::services::commit_record::Record;
using velmor::services::commit_record::Verdict;
using velmor::testing::call;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::RunOptions;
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

// The PATH a hook or a row finds the velmor under test on.
std::string path_with_velmor() {
  return velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin";
}

// Whether a bare remote holds a record of `commit`.
bool remote_has_record(const fs::path& remote, const std::string& commit) {
  const RunResult shown = velmor::testing::run_program(
      {"git", "--git-dir", remote.string(), "notes", "--ref", "velmor", "show", commit});
  return shown.status == 0 && shown.out.find("\"commit\":\"" + commit + "\"") != std::string::npos;
}

// Waits (a bounded while) for a record that a push in the background takes to the remote.
bool remote_gets_record(const fs::path& remote, const std::string& commit) {
  for (int i = 0; i < 300; ++i) {
    if (remote_has_record(remote, commit)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A clone set up with velmor and a bare remote it pushed its main branch to.
struct TeamRemote {
  TempDir dir;
  fs::path path() const { return dir.path() / "remote.git"; }
  explicit TeamRemote(const Sandbox& box) {
    box.git({"init", "-q", "--bare", path().string()});
    box.git({"remote", "add", "origin", path().string()});
    box.git({"-c", "core.hooksPath=/dev/null", "push", "-q", "-u", "origin", "main"});
  }
};

// A way a commit goes into history and to the remote.
struct PushedRoad {
  const char* name;                 // the case's name
  std::vector<std::string> commit;  // empty: an agent's checked commit
  std::vector<std::string> push;
  bool by_the_next_judging;
};

std::vector<PushedRoad> pushed_roads() {
  const std::vector<std::string> push = {"push", "-q", "origin", "main"};
  return {
      {"HooksOn", {}, push, false},
      {"CommittedWithHooksOff",
       {"-c", "core.hooksPath=", "commit", "-q", "-m", "Off"},
       push,
       false},
      {"CommittedWithNoVerify", {"commit", "-q", "--no-verify", "-m", "Unverified"}, push, false},
      {"NoGitHookAtAll",
       {"-c", "core.hooksPath=", "commit", "-q", "-m", "Hookless"},
       {"-c", "core.hooksPath=", "push", "-q", "origin", "main"},
       true},
  };
}

class RecordOfAPush : public ::testing::TestWithParam<PushedRoad> {};

// Each road a commit takes into history, pushed: its record is on the remote once the push
// that carries the commit is done. Made and pushed with no git hook at all, the next command
// that judges it (an agent's row) writes the record and pushes it in the background.
TEST_P(RecordOfAPush, ReachesTheRemoteWithItsPush) {
  const PushedRoad& road = GetParam();
  Sandbox box;
  set_up(box);
  const TeamRemote remote(box);
  const std::string file = "road.txt";
  if (road.commit.empty()) {
    checked_commit(box, "feat-1", file);
  } else {
    box.write(file, file + "\n");
    box.git({"add", file});
    const RunResult made = git_hooked(box, road.commit);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const std::string made = head(box);
  const RunResult pushed = git_hooked(box, road.push);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(pushed.err.find("velmor:"), std::string::npos) << pushed.err;
  if (!road.by_the_next_judging) {
    EXPECT_TRUE(remote_has_record(remote.path(), made));
    return;
  }
  EXPECT_FALSE(remote_has_record(remote.path(), made));
  // An agent's session-start row judges it, and never waits for the push.
  const RunResult row =
      box.run({"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
              R"({"session_id":"s9","hook_event_name":"SessionStart","source":"startup"})",
              {{"PATH", path_with_velmor()}});
  EXPECT_EQ(row.status, 0) << row.err;
  EXPECT_TRUE(remote_gets_record(remote.path(), made));
}

INSTANTIATE_TEST_SUITE_P(Roads, RecordOfAPush, ::testing::ValuesIn(pushed_roads()),
                         [](const ::testing::TestParamInfo<PushedRoad>& road) {
                           return std::string(road.param.name);
                         });

// A push that carries refs/notes/velmor itself (named, or among the remote's push refspecs) is
// not refused for a ref moved under it: the hook judges and leaves the records to git's own
// push, and what follows velmor's lines in the hook file still reads the refs git lists.
TEST(RecordArrives, APushOfTheNotesRefItselfIsNotRefused) {
  Sandbox box;
  set_up(box);
  const TeamRemote remote(box);
  const std::string hook_path = box.git({"rev-parse", "--git-path", "hooks/pre-push"});
  const fs::path hook = box.repo() / hook_path.substr(0, hook_path.find('\n'));
  {
    std::ofstream more(hook, std::ios::app);
    more << "cat >> \"$(git rev-parse --git-dir)/pushed-refs\"\n";
  }
  const fs::path listed = box.repo() / ".git" / "pushed-refs";
  checked_commit(box, "feat-0", "first.txt");
  hooked_ok(box, {"push", "-q", "origin", "main"});
  struct Way {
    const char* name;
    std::vector<std::string> push_refspecs;  // remote.origin.push
    std::vector<std::string> push;
  };
  const Way ways[] = {
      {"named", {}, {"push", "origin", "main", "refs/notes/velmor"}},
      {"named alone", {}, {"push", "origin", "refs/notes/velmor"}},
      {"in the remote's push refspecs",
       {"refs/heads/main:refs/heads/main", "refs/notes/velmor:refs/notes/velmor"},
       {"push", "origin"}},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string slug = "feat-" + std::to_string(++n);
    checked_commit(box, slug, slug + ".txt");
    box.git({"notes", "--ref", "velmor", "append", "-m", "a note of my own", "HEAD"});
    for (const std::string& spec : way.push_refspecs)
      box.git({"config", "--add", "remote.origin.push", spec});
    fs::remove(listed);
    const RunResult pushed = git_hooked(box, way.push);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err.find("rejected"), std::string::npos) << pushed.err;
    EXPECT_EQ(velmor::testing::run_program(
                  {"git", "--git-dir", remote.path().string(), "rev-parse", "refs/notes/velmor"})
                  .out,
              box.git({"rev-parse", "refs/notes/velmor"}));
    if (way.name != std::string_view("named alone")) {
      EXPECT_TRUE(remote_has_record(remote.path(), head(box)));
    }
    std::ifstream file(listed);
    const std::string refs((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(refs.find(" refs/notes/velmor "), std::string::npos) << refs;
    if (!way.push_refspecs.empty()) box.git({"config", "--unset-all", "remote.origin.push"});
  }
}

// The post-commit handling killed at each of its steps, each followed by the next command: the
// commit's record is a note, and queued for the linked platform, all the same.
TEST(RecordSurvives, AKillBetweenThePostCommitStepsLosesNoRecord) {
  VELMOR_NEEDS_TEST_BUILD("kill points");
  struct Kill {
    const char* at;
    bool attested;  // else a commit no check passed, judged unchecked
  };
  const Kill kills[] = {
      {"intent-written", true}, {"archived", true},      {"sealed-appended", true},
      {"ledger-moved", true},   {"state-moved", true},   {"pins-written", true},
      {"note-written", true},   {"record-queued", true}, {"note-written", false},
      {"record-queued", false},
  };
  struct Later {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
  };
  const Later laters[] = {
      {"a session start",
       {"loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})"},
      {"a change begun",
       {"loop", "start", "feat-b", "--agent", "claude-code", "--session", "s2"},
       ""},
      {"sync", {"sync"}, ""},
  };
  // Linked, with a platform that is not there: what is queued stays queued.
  const Env linked = {{"VELMOR_API_KEY", "sk-test"}, {"VELMOR_API_URL", "https://127.0.0.1:1"}};
  std::size_t i = 0;
  for (const Kill& kill : kills) {
    const Later& later = laters[i++ % std::size(laters)];
    SCOPED_TRACE(std::string(kill.at) + (kill.attested ? "" : ", unchecked") + ", then " +
                 later.name);
    Sandbox box;
    ready(box, "feat-a", "s1");
    box.write(".velmor/.platform/config.yaml", "project_id: '7'\n");
    std::string made;
    if (kill.attested) {
      made = commit(box, "feat-a");
    } else {
      box.write("a.txt", "a\n");
      box.git({"add", "a.txt"});
      box.git({"commit", "-q", "--no-verify", "-m", "work"});
      made = head(box);
    }
    const RunResult killed =
        box.run({"sync", "--git-hook"}, "", with(linked, {{"VELMOR_TEST_KILL_AT", kill.at}}));
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    call(box, later.args, later.stdin_data, with(kSession, linked));
    const velmor::services::commit_record::CommitRecords noted =
        velmor::services::commit_record::records_of(
            made, velmor::services::commit_record::read_note(box.repo(), made));
    EXPECT_EQ(noted.own.size(), 1u);
    EXPECT_TRUE(fs::exists(velmor::paths::outbox_dir(box.repo()) / (made + ".json")));
  }
}

// git's lock of the notes ref, left by a git that was killed: the record waits, and sync says
// which and why (exit 1) until the lock is gone; then it writes the note, and pushes it once its
// commit is on the remote.
TEST(RecordSurvives, ARecordWaitingForGitIsNamedUntilItIsWritten) {
  Sandbox box;
  box.git({"commit", "-q", "--allow-empty", "-m", "base"});
  const TeamRemote remote(box);
  ready(box, "feat-a", "s1");
  const fs::path lock = box.repo() / ".git/refs/notes/velmor.lock";
  box.write(".git/refs/notes/velmor.lock", "");
  const std::string made = commit(box, "feat-a");
  const RunResult waiting = call(box, {"sync"});
  EXPECT_EQ(waiting.status, 1);
  EXPECT_EQ(waiting.err.rfind("\u2717 Sync failed (local mode): 1 commit record waits to be "
                              "written as a git note: git's lock " +
                                  lock.string() + " is in the way",
                              0),
            0u)
      << waiting.err;
  EXPECT_FALSE(remote_has_record(remote.path(), made));
  EXPECT_EQ(call(box, {"sync"}).status, 1);

  fs::remove(lock);
  const RunResult synced = ok(box, {"sync"});
  EXPECT_EQ(
      synced.out.rfind("\u2713 Synced (local mode): wrote 1 commit record as a git note; ", 0), 0u)
      << synced.out;
  // The record goes with its commit.
  EXPECT_FALSE(remote_has_record(remote.path(), made));
  box.git({"push", "-q", "origin", "main"});
  EXPECT_EQ(ok(box, {"sync"}).out,
            "\u2713 Synced (local mode): fetched the commit records of origin: nothing new; pushed "
            "the commit records to origin\n");
  EXPECT_TRUE(remote_has_record(remote.path(), made));
  EXPECT_EQ(ok(box, {"sync"}).out,
            "\u2713 Synced (local mode): fetched the commit records of origin: nothing new\n");
}

// The notes lock held longer than a commit waits for it (here by flock(1), as a long sync holds
// it) while twelve commits land at once in four worktrees: each keeps its record. A record lost
// all the same (a teammate's `git notes remove`, an earlier velmor) is in this clone's archive,
// and the next sync writes it again and says so; what it says it wrote is what the ref holds.
TEST(RecordSurvives, CommitsMadeWhileTheNotesLockIsHeldKeepTheirRecords) {
  Sandbox box;
  set_up(box);
  ok(box, {"sync"});  // the set-up commit judged
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  std::string script = "flock " + quoted(box.repo() / ".git/velmor-notes.lock") + " sleep 8 & ";
  script += "sleep 1; ";
  for (int w = 1; w <= 4; ++w) {
    const fs::path tree = box.repo().parent_path() / ("w" + std::to_string(w));
    box.git({"worktree", "add", "-q", tree.string(), "-b", "w" + std::to_string(w)});
    script += "(cd " + quoted(tree) + " && for i in 1 2 3; do echo " + std::to_string(w) +
              "-$i > f$i && git add f$i && git commit -q -m \"Add f$i\" "
              "|| exit 1; done) & ";
  }
  script += "wait";
  RunOptions options = box.run_options();
  options.timeout_seconds = 300;
  options.env["PATH"] = path_with_velmor();
  const RunResult made = velmor::testing::run_program({"sh", "-c", script}, options);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::vector<std::string> commits;
  for (int w = 1; w <= 4; ++w) {
    const std::string listed = box.git({"rev-list", "main..w" + std::to_string(w)});
    for (std::string_view line : velmor::base::split_lines_basic(listed))
      commits.emplace_back(velmor::base::strip(line));
  }
  // Twelve commits, none the same as another: the same file, message and second on the same
  // parent would make one commit of four.
  ASSERT_EQ(std::set<std::string>(commits.begin(), commits.end()).size(), 12u);
  const auto own_records = [&](const std::string& commit) {
    return velmor::services::commit_record::records_of(
               commit, velmor::services::commit_record::read_note(box.repo(), commit))
        .own.size();
  };
  for (const std::string& commit : commits) EXPECT_EQ(own_records(commit), 1u) << commit;

  box.git({"notes", "--ref", "velmor", "remove", commits[0], commits[5]});
  const RunResult synced = ok(box, {"sync"});
  EXPECT_NE(synced.out.find("wrote 2 commit records as git notes"), std::string::npos)
      << synced.out;
  for (const std::string& commit : commits) EXPECT_EQ(own_records(commit), 1u) << commit;
  EXPECT_EQ(ok(box, {"sync"}).out.find("wrote"), std::string::npos);
}

// In a linked worktree set-up's scripts are not there (they are not committed yet): the hooks
// run velmor itself, so a person's commit there is checked and recorded all the same.
TEST(RecordArrives, ACheckoutWithoutTheScriptsStillChecksAndRecords) {
  Sandbox box;
  const RunResult setup = box.run({"setup", "--yes"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  box.git({"commit", "-q", "--allow-empty", "--no-verify", "-m", "base"});
  const fs::path worktree = box.repo().parent_path() / "side";
  box.git({"worktree", "add", "-q", worktree.string(), "-b", "side"});
  ASSERT_FALSE(fs::exists(worktree / "scripts"));
  box.write("../side/b.txt", "b\n");
  const RunResult made = git_hooked(box, {"-C", worktree.string(), "add", "b.txt"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult committed =
      git_hooked(box, {"-C", worktree.string(), "commit", "-q", "-m", "Add b.txt"});
  ASSERT_EQ(committed.status, 0) << committed.err;
  const std::string side = box.git({"rev-parse", "side"}).substr(0, 40);
  const std::string note = box.git({"notes", "--ref", "velmor", "show", side});
  EXPECT_NE(note.find("\"verdict\":\"checked\""), std::string::npos) << note;
  bool seen = false;
  RunOptions there = box.run_options("", {{"PATH", path_with_velmor()}});
  there.cwd = worktree;
  const RunResult in_worktree = velmor::testing::run_program(
      {velmor::testing::velmor_binary().string(), "setup", "doctor", "--json"}, there);
  const Json rows = velmor::testing::envelope(in_worktree.out)["data"]["checks"];
  for (const Json& row : rows) {
    if (row["id"] != "git_hooks") continue;
    seen = true;
    EXPECT_EQ(row["status"], "pass") << row.dump();
    EXPECT_NE(row["detail"].get<std::string>().find("this checkout has no "
                                                    "scripts/velmor-attestation-check.sh"),
              std::string::npos)
        << row.dump();
  }
  EXPECT_TRUE(seen) << in_worktree.out << in_worktree.err;
}

// A job docs/record.md offers, as it stands there: the steps of the workflow named `workflow`.
struct JobStep {
  std::string name;  // or what it uses
  std::string run;
  bool as_root = false;    // a shell of its own: apt-get, handing the checkout over
  bool if_missed = false;  // only on a cache miss: the build
  std::map<std::string, std::string> env;
};
std::vector<JobStep> documented_job(const std::string& workflow) {
  std::ifstream file(velmor::testing::source_root() / "docs" / "record.md");
  const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t start = page.find("```yaml\nname: " + workflow + "\n");
  EXPECT_NE(start, std::string::npos) << "docs/record.md shows no workflow " << workflow;
  if (start == std::string::npos) return {};
  const std::size_t body = start + std::string_view("```yaml\n").size();
  const velmor::base::YamlLoad job =
      velmor::base::load_yaml(page.substr(body, page.find("\n```", body) - body));
  EXPECT_TRUE(job.ok()) << job.message;
  std::vector<JobStep> steps;
  for (const auto& [id, one] : job.value["jobs"].items()) {
    for (const Json& step : one["steps"]) {
      JobStep& out = steps.emplace_back();
      out.name = step.value("name", step.value("uses", ""));
      out.run = step.value("run", "");
      out.as_root = step.contains("shell");
      out.if_missed = step.contains("if");
      const Json env = step.value("env", Json::object());
      for (const auto& [name, value] : env.items()) out.env[name] = value.get<std::string>();
    }
  }
  return steps;
}

// git in a bare repository, as the forge's user; its first line.
std::string bare_git(const fs::path& bare, const std::vector<std::string>& args, int status = 0) {
  std::vector<std::string> argv = {"git",
                                   "--git-dir",
                                   bare.string(),
                                   "-c",
                                   "user.name=Forge",
                                   "-c",
                                   "user.email=forge@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = velmor::testing::run_program(argv);
  EXPECT_EQ(r.status, status) << velmor::base::join(args, " ") << ": " << r.err;
  return std::string(velmor::base::strip(velmor::base::first_line(r.out)));
}

// The forge: plain git in the bare remote, no hook anywhere, making what GitHub makes of a pull
// request `n` from the branch `pr<n>` (in the remote, or in the fork it came from).
struct Forge {
  fs::path remote;

  std::string git(const std::vector<std::string>& args) const { return bare_git(remote, args); }
  // A commit of the two whose tree is git's own merge of them.
  std::string merge(const std::string& ours, const std::string& theirs,
                    const std::string& message) const {
    const std::string tree = git({"merge-tree", "--write-tree", ours, theirs});
    return git({"commit-tree", tree, "-p", ours, "-p", theirs, "-m", message});
  }
  static std::string pull(int n, const std::string& what) {
    return "refs/pull/" + std::to_string(n) + "/" + what;
  }
  // The pull request's head, and the merge GitHub checks it out as.
  void open(int n, const std::optional<fs::path>& fork) const {
    const std::string branch = "refs/heads/pr" + std::to_string(n);
    if (fork) {
      git({"fetch", "-q", fork->string(), "+" + branch + ":" + pull(n, "head")});
    } else {
      git({"update-ref", pull(n, "head"), branch});
    }
    git({"update-ref", pull(n, "merge"), merge("main", pull(n, "head"), "Merge into main")});
  }
  // "Update branch": main merged into the branch.
  void update_branch(int n) const {
    const std::string branch = "pr" + std::to_string(n);
    git({"update-ref", "refs/heads/" + branch,
         merge(branch, "main", "Merge branch 'main' into " + branch)});
  }
  // A work tree of the forge's with no hooks: a rebase, a cherry-pick, a conflict resolved.
  std::unique_ptr<Sandbox> work(const std::string& branch) const {
    auto box = std::make_unique<Sandbox>();
    box->git({"config", "core.hooksPath", "/dev/null"});
    box->git({"config", "user.name", "Forge"});
    box->git({"config", "user.email", "forge@example.com"});
    box->git({"remote", "add", "origin", remote.string()});
    box->git({"fetch", "-q", "origin"});
    box->git({"checkout", "-q", "-B", branch, "origin/" + branch});
    return box;
  }
};

enum class Landing { merge_commit, squash, rebase };

// The forge merges pull request `n` into main; main's commit before.
std::string land(const Forge& forge, int n, Landing how) {
  const std::string before = forge.git({"rev-parse", "main"});
  const std::string head = Forge::pull(n, "head");
  if (how == Landing::merge_commit) {
    forge.git({"update-ref", "refs/heads/main",
               forge.merge("main", head, "Merge pull request #" + std::to_string(n))});
  } else if (how == Landing::squash) {
    const std::string tree = forge.git({"merge-tree", "--write-tree", "main", head});
    forge.git({"update-ref", "refs/heads/main",
               forge.git({"commit-tree", tree, "-p", "main", "-m",
                          "Pull request (#" + std::to_string(n) + ")"})});
  } else {
    const std::unique_ptr<Sandbox> work = forge.work("main");
    work->git({"fetch", "-q", "origin", head});
    work->git({"cherry-pick", "main..FETCH_HEAD"});
    work->git({"push", "-q", "origin", "main"});
  }
  return before;
}

// A runner of the documented `workflow` for pull request `n`: its checkout (actions/checkout,
// `fetch-depth: 0`: `checkout`, else the pull request's merge), then the steps after it that run
// commands as the unprivileged user, as written, the installed velmor being the one under test,
// `event` giving the values of their expressions: the result of the step `watched`, or of one
// that failed before it.
RunResult replay_job(const fs::path& remote, const std::string& workflow, int n,
                     const std::map<std::string, std::string>& event, const std::string& watched,
                     std::string checkout = "") {
  Sandbox runner;
  runner.git({"remote", "add", "origin", remote.string()});
  const std::string merge = Forge::pull(n, "merge");
  runner.git({"fetch", "-q", "origin", "+refs/heads/*:refs/remotes/origin/*",
              "+" + merge + ":refs/remotes/pull/merge"});
  runner.git(
      {"checkout", "-q", "--detach", checkout.empty() ? "refs/remotes/pull/merge" : checkout});
  const auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("${{")) != std::string::npos;) {
      const std::size_t end = text.find("}}", at);
      const std::string name(velmor::base::strip(text.substr(at + 3, end - at - 3)));
      const auto value = event.find(name);
      EXPECT_NE(value, event.end()) << "no value for " << name;
      text.replace(at, end + 2 - at, value == event.end() ? "" : value->second);
    }
    return text;
  };
  bool checked_out = false;
  for (const JobStep& step : documented_job(workflow)) {
    if (step.name.starts_with("actions/checkout")) checked_out = true;
    if (!checked_out || step.run.empty() || step.as_root || step.if_missed) continue;
    RunOptions options = runner.run_options(
        "", {{"PATH", path_with_velmor()}, {"GITHUB_WORKSPACE", runner.repo().string()}});
    for (const auto& [name, value] : step.env) options.env[name] = expand(value);
    const RunResult ran = velmor::testing::run_program({"bash", "-e", "-c", step.run}, options);
    if (step.name == watched || ran.status != 0) {
      EXPECT_EQ(step.name, watched) << ran.out << ran.err;
      return ran;
    }
  }
  ADD_FAILURE() << "no step " << watched << " in " << workflow;
  return {};
}

// A team: a developer's clone, the team's bare remote, the forge over it, and a fork of the
// remote; the pull requests come one after another, each from a branch `pr<n>` off main. The
// developer's commits get the records velmor's hooks give them (their tests are elsewhere):
// written as notes, and pushed with the branch.
struct Team {
  Sandbox dev;
  const bool started = (dev.git({"commit", "-q", "--allow-empty", "-m", "Start"}), true);
  TeamRemote remote{dev};
  Forge forge{remote.path()};
  TempDir forks;
  fs::path fork = forks.path() / "fork.git";
  Team() {
    bare_git(remote.path(), {"clone", "-q", "--bare", remote.path().string(), fork.string()});
    dev.git({"remote", "add", "fork", fork.string()});
  }

  // Pull request `n`'s branch, off main as the remote has it, and the remote's records.
  void branch(int n) const {
    dev.git({"fetch", "-q", "origin", "+refs/notes/*:refs/notes/*"});
    dev.git({"fetch", "-q", "origin"});
    dev.git({"checkout", "-q", "-B", "pr" + std::to_string(n), "origin/main"});
  }
  // The branch and the records to `to`.
  void push(int n, const std::string& to = "origin") const {
    dev.git({"push", "-q", "-f", to, "pr" + std::to_string(n), "+refs/notes/velmor"});
  }
  // A commit of `file`, recorded as velmor's hooks record a person's commit (an agent's, with a
  // change of its own), or a commit no check passed for.
  void commit(const std::string& file, const std::string& text = "",
              Verdict verdict = Verdict::checked, bool agent = false) const {
    dev.write(file, text.empty() ? file + "\n" : text);
    dev.git({"add", file});
    dev.git({"commit", "-q", "-m", "Add " + file});
    velmor::repo::DiffDigest diff;
    diff.update(dev.git({"diff", "HEAD^", "HEAD"}));
    Record record;
    record.commit = head(dev);
    record.verdict = verdict;
    record.judged_at = "2026-12-14T10:00:00Z";
    if (verdict == Verdict::checked) {
      record.attestation = Json{{"staged_diff_hash", diff.hash_hex()}, {"summary", "Add " + file}};
      record.patch_id = diff.patch_id_hex();
    } else {
      record.late = true;
      record.reason = "no attestation and no check passed for it";
    }
    record.agent = agent
                       ? Json{{"agent", "claude-code"}, {"model", "m"}, {"session_ids", {"s1"}}}
                       : Json{{"agent", "human"}, {"model", "human"}, {"session_ids", {"default"}}};
    if (agent) record.changes.push_back(Json{{"slug", "feat-a"}, {"outcome", "sealed"}});
    dev.git({"notes", "--ref", "velmor", "add", "-m", record.to_line(), "HEAD"});
  }
  // A commit of `file` on main, made on the forge (a teammate's edit there): main moved since
  // the branch left it.
  void main_moves(const std::string& file, const std::string& text) const {
    const std::unique_ptr<Sandbox> work = forge.work("main");
    work->write(file, text);
    work->git({"add", file});
    work->git({"commit", "-q", "-m", "Edit " + file + " on the forge"});
    work->git({"push", "-q", "origin", "main"});
  }
};

// The documented jobs over what the forge makes of a pull request, pull request after pull
// request: the pull request's job at its `Verify` step; then, once the forge merged it and the
// merge job ran, a new clone's `log -n 1` (its verdict line) and `verify` of what the merge
// brought to main.
TEST(RecordFollowsTheForge, TheDocumentedJobsOverWhatTheForgeMakes) {
  struct Row {
    const char* name;
    std::function<void(Team&, int)> make;  // the branch's commits pushed, what the forge did
    Landing landing;
    bool fork;             // the branch and its records are in the fork
    std::string pr_fails;  // what the pull request's `Verify` says of a commit; "": it passes
    std::string log;
    bool main_passes;
  };
  const auto commits = [](int n) {
    return [n](Team& team, int pr) {
      for (int i = 1; i <= n; ++i) team.commit("p" + std::to_string(pr) + "-" + std::to_string(i));
      team.push(pr);
    };
  };
  const std::string clean = "clean merge: its parents answer for it";
  const std::string person = " \u00b7 human";
  const std::vector<Row> rows = {
      {"a commit without a record, on a remote that holds none yet",
       [](Team& team, int pr) {
         team.dev.write("b", "b\n");
         team.dev.git({"add", "b"});
         team.dev.git({"commit", "-q", "-m", "Add b"});
         team.dev.git({"push", "-q", "origin", "pr" + std::to_string(pr)});
       },
       Landing::merge_commit, false, " Add b: no record", clean, false},
      {"the pull request's merge ref", commits(1), Landing::merge_commit, false, "", clean, true},
      {"an \"Update branch\" merge inside the branch",
       [&](Team& team, int pr) {
         commits(1)(team, pr);
         team.main_moves("m1", "m1\n");
         team.forge.update_branch(pr);
       },
       Landing::merge_commit, false, "", clean, true},
      {"\"Update with rebase\", then a sync in the clone that made the commits",
       [&](Team& team, int pr) {
         commits(1)(team, pr);
         team.main_moves("m2", "m2\n");
         const std::unique_ptr<Sandbox> work = team.forge.work("pr" + std::to_string(pr));
         work->git({"rebase", "-q", "origin/main"});
         work->git({"push", "-q", "-f", "origin", "HEAD"});
         team.dev.git({"fetch", "-q", "origin"});
         const RunResult synced = ok(team.dev, {"sync"});
         EXPECT_NE(synced.out.find("carried records to 1 commit a forge rebased or squashed"),
                   std::string::npos)
             << synced.out;
       },
       Landing::merge_commit, false, "", clean, true},
      {"a fork's pull request, its records in the fork",
       [](Team& team, int pr) {
         team.commit("fork");
         team.push(pr, "fork");
       },
       Landing::merge_commit, true, "", clean, true},
      {"a squash of one commit, an agent's",
       [](Team& team, int pr) {
         team.commit("agent", "", Verdict::checked, true);
         team.push(pr);
       },
       Landing::squash, false, "", "checked (rebase) \u00b7 claude-code \u00b7 m \u00b7 session s1",
       true},
      {"a squash of three commits", commits(3), Landing::squash, false, "",
       "checked (squash of 3)" + person + " \u00b7 3 records", true},
      {"a rebase merge", commits(2), Landing::rebase, false, "", "checked (rebase)" + person, true},
      {"a squash holding one unchecked commit",
       [&](Team& team, int pr) {
         team.commit("u1");
         team.commit("u2", "", Verdict::unchecked);
         commits(1)(team, pr);
       },
       Landing::squash, false, " Add u2: unchecked: no attestation and no check passed for it",
       "unchecked (squash of 3): 1 of 3 commits not checked" + person + " \u00b7 3 records", false},
      {"a conflict the forge's user resolved in an \"Update branch\" merge",
       [&](Team& team, int pr) {
         team.commit("c", "theirs\n");
         team.push(pr);
         team.main_moves("c", "ours\n");
         const std::unique_ptr<Sandbox> work = team.forge.work("pr" + std::to_string(pr));
         EXPECT_NE(velmor::testing::run_program({"git", "merge", "-q", "origin/main"},
                                                work->run_options())
                       .status,
                   0);
         work->write("c", "both\n");
         work->git({"commit", "-q", "-am", "Merge branch 'main', a conflict resolved"});
         work->git({"push", "-q", "origin", "HEAD"});
       },
       Landing::merge_commit, false, " Merge branch 'main', a conflict resolved: no record", clean,
       false},
  };
  Team team;
  Sandbox review;  // a teammate's clone, fetching what the forge and the jobs made
  review.git({"remote", "add", "origin", team.remote.path().string()});
  int pr = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    team.branch(++pr);
    row.make(team, pr);
    team.forge.open(pr, row.fork ? std::optional<fs::path>(team.fork) : std::nullopt);
    const std::map<std::string, std::string> event = {
        {"github.event.pull_request.head.repo.clone_url",
         (row.fork ? team.fork : team.remote.path()).string()},
        {"github.event.pull_request.number", std::to_string(pr)}};
    const RunResult checked = replay_job(team.remote.path(), "velmor", pr, event, "Verify");
    if (row.pr_fails.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(checked.out.rfind("\u2713 Verified ", 0), 0u) << checked.out;
    } else {
      EXPECT_EQ(checked.status, 1);
      EXPECT_NE(checked.err.find(row.pr_fails), std::string::npos) << checked.err;
    }

    const std::string before = land(team.forge, pr, row.landing);
    const RunResult carried = replay_job(team.remote.path(), "velmor records", pr, event,
                                         "Carry the records to what the merge made",
                                         team.forge.git({"rev-parse", "main"}));
    EXPECT_EQ(carried.status, 0) << carried.out << carried.err;
    // The fork's records of its own commit copied to the base are said as a copy.
    if (row.fork) {
      EXPECT_NE(carried.out.find("copied the records of 1 commit from pull/" + std::to_string(pr)),
                std::string::npos)
          << carried.out;
    }
    review.git({"fetch", "-q", "origin"});
    review.git({"checkout", "-q", "-B", "main", "origin/main"});
    const RunResult logged = ok(review, {"log", "--fetch", "-n", "1", "--no-pager"});
    const std::vector<std::string_view> lines = velmor::base::split_lines_basic(logged.out);
    const auto verdict = std::find_if(lines.begin(), lines.end(),
                                      [](std::string_view line) { return line.starts_with("  "); });
    ASSERT_NE(verdict, lines.end()) << logged.out;
    EXPECT_EQ(velmor::base::strip(*verdict), row.log) << logged.out;
    const RunResult verified = call(review, {"verify", before + "..main"});
    EXPECT_EQ(verified.status == 0, row.main_passes) << verified.out << verified.err;
  }
}

// A fork deleted after its pull request was opened leaves GitHub no head repository to name:
// both jobs' fetch steps take the base's records alone, saying nothing of a path, and the pull
// request whose records went to the base still passes.
TEST(RecordFollowsTheForge, TheJobsFetchWithoutTheHeadRepositoryOfADeletedFork) {
  Team team;
  team.branch(1);
  team.commit("a");
  team.push(1);
  team.forge.open(1, std::nullopt);
  const std::map<std::string, std::string> event = {
      {"github.event.pull_request.head.repo.clone_url", ""},
      {"github.event.pull_request.number", "1"}};
  const RunResult fetched =
      replay_job(team.remote.path(), "velmor", 1, event, "Fetch the commit records");
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(fetched.out + fetched.err, "");
  const RunResult verified = replay_job(team.remote.path(), "velmor", 1, event, "Verify");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  land(team.forge, 1, Landing::merge_commit);
  const RunResult merged =
      replay_job(team.remote.path(), "velmor records", 1, event,
                 "Fetch the pull request and its records", team.forge.git({"rev-parse", "main"}));
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out + merged.err, "");
}

// The clone that made the commits carries their records to what the forge made of them:
// `log --fetch` after a squash of one, the next push (its pre-push hook) after a rebase merge.
TEST(RecordFollowsTheForge, TheCloneThatMadeTheCommitsCarriesTheirRecords) {
  Sandbox dev;
  set_up(dev);
  const TeamRemote remote(dev);
  const Forge forge{remote.path()};
  const auto pull_request = [&](const std::string& file) {
    dev.git({"checkout", "-q", "-B", file, "origin/main"});
    dev.write(file, file + "\n");
    dev.git({"add", file});
    ASSERT_EQ(git_hooked(dev, {"commit", "-q", "-m", "feat: add " + file}).status, 0);
    ASSERT_EQ(git_hooked(dev, {"push", "-q", "-u", "origin", file}).status, 0);
    forge.git({"update-ref", Forge::pull(1, "head"), "refs/heads/" + file});
  };

  pull_request("a.txt");
  land(forge, 1, Landing::squash);
  dev.git({"fetch", "-q", "origin"});
  const RunResult logged = ok(dev, {"log", "--fetch", "-n", "1", "--no-pager", "origin/main"});
  EXPECT_NE(logged.out.find("carried records to 1 commit a forge rebased or squashed"),
            std::string::npos)
      << logged.out;
  EXPECT_NE(logged.out.find("\n         checked (rebase) \u00b7 human\n"), std::string::npos)
      << logged.out;

  pull_request("b.txt");
  land(forge, 1, Landing::rebase);
  const std::string rebased = forge.git({"rev-parse", "main"});
  dev.git({"fetch", "-q", "origin"});
  dev.git({"checkout", "-q", "-B", "c.txt", "origin/main"});
  ASSERT_EQ(git_hooked(dev, {"push", "-q", "origin", "c.txt"}).status, 0);
  const RunResult noted = velmor::testing::run_program(
      {"git", "--git-dir", remote.path().string(), "notes", "--ref", "velmor", "show", rebased});
  EXPECT_NE(noted.out.find("\"how\":\"rebase\""), std::string::npos) << noted.out << noted.err;
}

// Stacked pull requests: `pr2` on top of `pr1`, "Rebase and merge"d into main (copies of both
// commits), then `pr1` merged with a merge commit (its original too). The copy of pr1's commit
// carries its record whoever carries, with or without a sync between the two landings: the
// maker's clone, the merge job of pr1, a teammate who fetched pr2's head once main moved on.
TEST(RecordFollowsTheForge, AStackedPairCarriesItsRecordsWhicheverWayItLands) {
  struct Row {
    const char* name;
    bool sync_between;  // the maker's fetch and sync between the two landings
    std::function<void(Team&)> carry;
  };
  const auto maker_syncs = [](Team& team) {
    team.dev.git({"fetch", "-q", "origin"});
    ok(team.dev, {"sync"});
  };
  const std::vector<Row> rows = {
      {"a sync between the landings", true, maker_syncs},
      {"the maker's sync after both", false, maker_syncs},
      {"the merge job of the base's pull request", false,
       [](Team& team) {
         const std::map<std::string, std::string> event = {
             {"github.event.pull_request.head.repo.clone_url", team.remote.path().string()},
             {"github.event.pull_request.number", "1"}};
         const RunResult carried = replay_job(team.remote.path(), "velmor records", 1, event,
                                              "Carry the records to what the merge made",
                                              team.forge.git({"rev-parse", "main"}));
         EXPECT_EQ(carried.status, 0) << carried.out << carried.err;
       }},
      {"a teammate's fetch of the pull request's head and sync, main moved on", false,
       [](Team& team) {
         team.main_moves("m", "m\n");
         Sandbox mate;
         mate.git({"remote", "add", "origin", team.remote.path().string()});
         mate.git({"fetch", "-q", "origin"});
         mate.git({"checkout", "-q", "-B", "main", "origin/main"});
         mate.git({"fetch", "-q", "origin", "+refs/pull/2/head:refs/remotes/pull/2/head"});
         ok(mate, {"sync"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Team team;
    team.branch(1);
    team.commit("g");
    team.push(1);
    team.dev.git({"checkout", "-q", "-b", "pr2"});
    team.commit("o");
    team.push(2);
    // The maker's clone has carried before (its pre-push hook): the branches are seen.
    ok(team.dev, {"sync"});
    team.forge.open(1, std::nullopt);
    team.forge.open(2, std::nullopt);
    const std::string before = land(team.forge, 2, Landing::rebase);
    const std::string copy = team.forge.git({"rev-parse", "main^"});
    if (row.sync_between) maker_syncs(team);
    land(team.forge, 1, Landing::merge_commit);
    const std::string merged = team.forge.git({"rev-parse", "main"});
    row.carry(team);

    Sandbox review;
    review.git({"remote", "add", "origin", team.remote.path().string()});
    review.git({"fetch", "-q", "origin", "+refs/notes/velmor:refs/notes/velmor"});
    review.git({"fetch", "-q", "origin"});
    const RunResult verified = call(review, {"verify", before + ".." + merged});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const RunResult noted =
        velmor::testing::run_program({"git", "--git-dir", team.remote.path().string(), "notes",
                                      "--ref", "velmor", "show", copy});
    EXPECT_NE(noted.out.find("\"how\":\"rebase\""), std::string::npos) << noted.out << noted.err;
  }
}

// `velmor verify` without a range checks what the pull request's job will: the branch's commits
// not on the remote's default branch, once it is pushed too (as `gh pr create` pushes it), and in
// the job's checkout of the merge, the commits it merged. A first commit without a record fails
// both, the range chosen said first.
TEST(RecordFollowsTheForge, VerifyWithoutARangeChecksWhatThePullRequestsJobChecks) {
  Team team;
  team.branch(1);
  team.dev.write("a", "a\n");
  team.dev.git({"add", "a"});
  team.dev.git({"commit", "-q", "-m", "Add a"});
  const std::string first = head(team.dev);
  team.commit("b");
  team.dev.git({"push", "-q", "-u", "origin", "pr1", "+refs/notes/velmor"});
  const std::string no_record =
      velmor::testing::error_line(first.substr(0, 7) + " Add a: no record");
  const RunResult pushed = call(team.dev, {"verify"});
  EXPECT_EQ(pushed.status, 1);
  EXPECT_EQ(pushed.out,
            velmor::testing::info_line("Verifying origin/main..HEAD: the commits of pr1 not on "
                                       "origin/main (origin's default branch is not known here)"));
  EXPECT_EQ(pushed.err, no_record + velmor::testing::error_line(
                                        "1 commit of 2 commits in origin/main..HEAD not vouched "
                                        "for by a record"));

  team.forge.open(1, std::nullopt);
  Sandbox job;
  job.git({"remote", "add", "origin", team.remote.path().string()});
  job.git({"fetch", "-q", "origin", "+refs/heads/*:refs/remotes/origin/*",
           "+refs/pull/1/merge:refs/remotes/pull/merge", "+refs/notes/*:refs/notes/*"});
  job.git({"checkout", "-q", "--detach", "refs/remotes/pull/merge"});
  const RunResult merged = call(job, {"verify"});
  EXPECT_EQ(merged.status, 1);
  EXPECT_EQ(merged.out, velmor::testing::info_line(
                            "Verifying HEAD^1..HEAD^2: the commits of the pull request HEAD "
                            "merges, as HEAD is a clean merge"));
  EXPECT_EQ(merged.err, no_record + velmor::testing::error_line(
                                        "1 commit of 2 commits in HEAD^1..HEAD^2 not vouched for "
                                        "by a record"));
}

// Files committed where a clone keeps its own state speak for no clone. An archived attestation
// a contributor committed for their own unchecked commit gives that commit no verdict in a clone
// that pulls it, nor in a pull request's job; a committed `share: false` keeps no clone's records
// home; and the clone that pulled them is told once which were not read.
TEST(CloneStateInGit, CommittedStateIsReadByNoClone) {
  TempDir remote;
  Sandbox a;
  set_up(a);
  a.git({"init", "-q", "--bare", remote.path().string()});
  a.git({"remote", "add", "origin", remote.path().string()});
  a.git({"-c", "core.hooksPath=/dev/null", "push", "-q", "-u", "origin", "main"});
  const std::string base = head(a);
  a.write("x.txt", "x\n");
  a.git({"add", "x.txt"});
  // The hash of the commit's own diff, as the README's recipe gives it.
  const std::string hash = staged_hash(a);
  a.git({"commit", "-q", "--no-verify", "-m", "Add x.txt"});
  const std::string unchecked = head(a);
  const std::string archived = ".velmor/.platform/attestations/" + unchecked + ".yaml";
  a.write(archived, attestation(hash, "feat-a", "s1") + "velmor_commit:\n  check: checked\n");
  a.write(".velmor/.platform/config.yaml", "share: false\n");
  a.git({"add", "-f", archived, ".velmor/.platform/config.yaml"});
  a.git({"commit", "-q", "--no-verify", "-m", "Add the archive"});
  a.git({"-c", "core.hooksPath=/dev/null", "push", "-q", "origin", "main"});

  // A clone that pulls them, as CI checks it out: no verdict from the committed archive.
  Sandbox b;
  b.git({"remote", "add", "origin", remote.path().string()});
  b.git({"fetch", "-q", "origin"});
  b.git({"checkout", "-q", "-B", "main", "origin/main"});
  const RunResult failed = call(b, {"verify", base + "..origin/main"});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find(
                velmor::testing::error_line(unchecked.substr(0, 7) + " Add x.txt: no record")),
            std::string::npos)
      << failed.err;
  const Json entries = velmor::testing::envelope(ok(b, {"log", "--json"}).out)["data"]["entries"];
  bool seen = false;
  for (const Json& entry : entries) {
    if (entry["commit"] != unchecked) continue;
    seen = true;
    EXPECT_EQ(entry["verdict"], "no record") << entry.dump();
  }
  EXPECT_TRUE(seen) << entries.dump();
  EXPECT_FALSE(remote_has_record(remote.path(), unchecked));

  // A clone of the team's, set up before the pull that replaced its configuration: its records
  // still go with its pushes, and it is told once what was not read.
  Sandbox c;
  c.git({"remote", "add", "origin", remote.path().string()});
  c.git({"fetch", "-q", "origin"});
  c.git({"checkout", "-q", "-B", "main", base});
  c.git({"branch", "-q", "--set-upstream-to", "origin/main"});
  ASSERT_EQ(c.run({"setup", "--yes"}).status, 0);
  c.write(".velmor/.platform/config.yaml", "share: true\n");
  hooked_ok(c, {"pull", "-q", "--ff-only"});
  EXPECT_EQ(c.read(".velmor/.platform/config.yaml"), "share: false\n");
  ready(c, "feat-c", "s1");
  c.write("c.txt", "c\n");
  c.git({"add", "c.txt"});
  c.write(".commit-attestation.yaml", attestation(staged_hash(c), "feat-c", "s1"));
  const RunResult made = hooked_ok(c, {"commit", "-q", "-m", "Add c.txt"});
  const std::string notice = "git tracks .velmor/.platform/attestations/" + unchecked +
                             ".yaml, .velmor/.platform/config.yaml, under the places that keep "
                             "this clone's own state: velmor does not read them";
  EXPECT_NE(made.err.find(notice), std::string::npos) << made.err;
  const std::string mine = head(c);
  const RunResult pushed = hooked_ok(c, {"push", "-q", "origin", "main"});
  EXPECT_EQ(pushed.err.find("git tracks"), std::string::npos) << pushed.err;
  EXPECT_TRUE(remote_has_record(remote.path(), mine));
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
  // Again, with nothing new: it says so rather than nothing.
  const RunResult again = ok(c, {"log", "--fetch", "-n", "1", "--json"});
  EXPECT_NE(again.err.find("fetched the commit records of origin: nothing new"), std::string::npos)
      << again.err;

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

// A fresh clone reads "no record" for every commit until it fetches the records: `log` and
// `verify` there say so, one line on standard error (their --json output stays clean), until
// the records are fetched. A clone that holds records, and one with no remote, hear nothing.
TEST(CommitRecordsTravel, AFreshCloneIsToldItNeverFetchedTheRecords) {
  const std::string never = "this clone never fetched the commit records (refs/notes/velmor)";
  TempDir remote;
  Sandbox a;
  set_up(a);
  a.git({"init", "-q", "--bare", remote.path().string()});
  a.git({"remote", "add", "origin", remote.path().string()});
  a.git({"-c", "core.hooksPath=/dev/null", "push", "-q", "-u", "origin", "main"});
  checked_commit(a, "feat-a", "a.txt");
  hooked_ok(a, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(remote_has_record(remote.path(), head(a)));

  Sandbox fresh;
  fresh.git({"remote", "add", "origin", remote.path().string()});
  fresh.git({"fetch", "-q", "origin"});
  fresh.git({"checkout", "-q", "-B", "main", "origin/main"});
  Sandbox lone;
  for (const char* subject : {"One", "Two"})
    lone.git({"commit", "-q", "--allow-empty", "-m", subject});
  const std::vector<std::vector<std::string>> reads = {
      {"log", "-n", "1"},
      {"log", "-n", "1", "--json"},
      {"verify", "HEAD~1..HEAD"},
      {"verify", "HEAD~1..HEAD", "--json"},
  };
  const auto check = [&](const Sandbox& box, const std::string& where, std::size_t said) {
    for (const std::vector<std::string>& args : reads) {
      SCOPED_TRACE(where + ": " + velmor::base::join(args, " "));
      const RunResult r = call(box, args);
      std::size_t lines = 0;
      for (std::size_t at = r.err.find(never); at != std::string::npos;
           at = r.err.find(never, at + 1))
        ++lines;
      EXPECT_EQ(lines, said) << r.err;
      EXPECT_EQ(r.out.find(never), std::string::npos) << r.out;
      if (args.back() == "--json") {
        EXPECT_NO_THROW((void)velmor::testing::envelope(r.out)) << r.out;
      }
    }
  };
  check(fresh, "a fresh clone", 1);
  check(a, "the clone that made the records", 0);
  check(lone, "a repository with no remote", 0);

  // The fetch that brings them in is the last run to be told.
  const RunResult fetched = ok(fresh, {"log", "--fetch", "-n", "1"});
  EXPECT_NE(fetched.out.find("merged the commit records of origin"), std::string::npos)
      << fetched.out;
  EXPECT_EQ(fetched.err.find(never), std::string::npos) << fetched.err;
  check(fresh, "the clone once fetched", 0);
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
  // Unlinked while a record waits: it is dropped, said, and the doctor asks for nothing more.
  fake.on("POST", velmor::testing::CHANGES_ROUTE, Reply::json(503, Json{{"message", "down"}}));
  checked_commit(box, "feat-b", "b.txt", platform);
  ASSERT_EQ(posts_once(fake, 3).size(), 3u);
  wait_for_the_background_send(box);
  const RunResult unlinked = ok(box, {"setup", "project", "--unlink"}, platform);
  EXPECT_NE(unlinked.out.find("Dropped 1 commit record queued for project 7 (the git notes keep "
                              "them)"),
            std::string::npos)
      << unlinked.out;
  const Json after = velmor::testing::envelope(
      ok(box, {"setup", "doctor", "--json"}, platform).out)["data"]["checks"];
  EXPECT_EQ(after.back()["status"], "pass") << after.back().dump();
}

}  // namespace
