/*
 * Exercises the doctor's health checks one at a time and through the runner. Each check takes a
 * repository root and returns a DoctorCheck row, and the tests compare the whole row: id, label,
 * status, detail and fix. DoctorRepo builds a throwaway repository, scripts git's answers to
 * config queries, and can take git or velmor off PATH, so each case lays out files first and only
 * then calls the check. The agent-hook fixture fills the global adapter registry in SetUp and
 * empties it in TearDown, so the rows those tests expect depend on which adapters are registered.
 * run_doctor_checks is expected to return nine rows in DOCTOR_CHECKS order and to turn a thrown
 * error into a failing "check crashed" row.
 */
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/health/health_engine_internal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "services/doctor_fixture.hpp"
#include "services/record_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/framework_hook.hpp"
#include "velmor/agents/base.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/process.hpp"
#include "velmor/hooks/installer.hpp"

namespace he = velmor::services::health_engine;
namespace fs = std::filesystem;
namespace installer = velmor::hooks::installer;
namespace registry = velmor::agents::registry;
using he::CheckStatus;
using he::DoctorCheck;
using velmor::agents::base::AgentAdapter;
using velmor::agents::base::HookRow;
using velmor::base::Json;
using velmor::testing::DoctorRepo;
using velmor::testing::EnvGuard;

namespace velmor::services::health_engine {
// googletest looks up PrintTo by argument-dependent lookup in the type's own namespace. Defining
// it here makes a failed EXPECT_EQ on two rows print all five fields as text, not raw bytes.
void PrintTo(const DoctorCheck& row, std::ostream* os) {
  *os << "{" << row.id << ", " << row.label << ", " << status_value(row.status) << ", \"" << row.detail
      << "\", \"" << row.fix << "\"}";
}
}  // namespace velmor::services::health_engine

namespace {

// ---- records --------------------------------------------------------------------------------

TEST(DoctorRecords, StatusValuesAndValueSemantics) {
  // status_value gives the lowercase word for each status, and PrintTo above prints that word.
  EXPECT_EQ(he::status_value(CheckStatus::pass), "pass");
  EXPECT_EQ(he::status_value(CheckStatus::fail), "fail");
  EXPECT_EQ(he::status_value(CheckStatus::warn), "warn");

  // Only four initialisers are given, so fix takes its default. Comparing with b, which spells fix
  // as "", shows that the default is the empty string.
  const DoctorCheck a{"git_config", "git config", CheckStatus::pass, "default .git/hooks"};
  const DoctorCheck b{"git_config", "git config", CheckStatus::pass, "default .git/hooks", ""};
  // c differs from a only in its status, which is enough for the rows to differ.
  const DoctorCheck c{"git_config", "git config", CheckStatus::warn, "default .git/hooks"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.fix, "");
  // The set needs a std::hash specialisation for DoctorCheck. a and b must hash and compare equal,
  // so the three inserts leave two elements.
  std::unordered_set<DoctorCheck> rows{a, b, c};
  EXPECT_EQ(rows.size(), 2u);

  std::vector<std::string> ids, labels;
  // DOCTOR_CHECKS fixes the order in which run_doctor_checks returns its rows. The runner tests
  // index rows[0] to rows[4] by this order.
  for (const auto& entry : he::DOCTOR_CHECKS) {
    ids.emplace_back(entry.id);
    labels.emplace_back(entry.label);
  }
  // There are nine ids, which is why every runner test asserts a size of 9.
  EXPECT_EQ(ids, (std::vector<std::string>{"git_config", "git_hooks", "project_config",
                                           "rules_cache", "agent_hooks", "mcp_server",
                                           "velmor_home", "clone_state", "record_upload"}));
  // Labels are the display names, and they are not always derived from the id: "mcp_server" is
  // labelled "MCP server".
  EXPECT_EQ(labels, (std::vector<std::string>{"git config", "git hooks", "project config",
                                              "rules cache", "agent hooks", "MCP server",
                                              "velmor home", "clone state", "record upload"}));
}

TEST(DoctorRecords, ErrorTypeNames) {
  // error_type_name yields the bare class name with no namespace. The runner puts this name in its
  // "check crashed: <name>: <message>" details.
  EXPECT_EQ(he::detail::error_type_name(he::UnicodeDecodeError("x")), "UnicodeDecodeError");
  EXPECT_EQ(he::detail::error_type_name(std::invalid_argument("x")), "invalid_argument");
  // The error code only has to build a filesystem_error; the test checks only the name it reports.
  EXPECT_EQ(he::detail::error_type_name(
                fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
            "filesystem_error");
}

// ---- git lookups ------------------------------------------------------------------------------

TEST(DoctorGit, ConfigLookupsThroughAFakeGit) {
  // DoctorRepo gives each test its own repository root; answer() scripts what git prints and the
  // exit code it returns for one config key.
  DoctorRepo repo;
  // output is git's standard output, status is its exit code, and expected is what git_config must
  // return.
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::optional<std::string> expected;
  };
  // Traced through the cases: " true \n" with exit 0 is trimmed to "true"; blank or empty output
  // counts as unset; any nonzero exit counts as unset, even exit 3 with "true\n" printed. Invalid
  // bytes come back as the replaced sequence the last case expects, not as an error.
  const Case cases[] = {
      {"padded value", " true \n", 0, "true"},
      {"blank value", "   \n", 0, std::nullopt},
      {"empty value", "", 0, std::nullopt},
      {"unset key", "", 1, std::nullopt},
      {"failure with output", "true\n", 3, std::nullopt},
      {"bytes that are not UTF-8", "a\xFF" "b\n", 0, "a\xEF\xBF\xBD" "b"},
  };
  // The same repo is reused, and each answer() call replaces the scripted reply for
  // core.hooksPath.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.answer("core.hooksPath", c.output, c.status);
    EXPECT_EQ(he::detail::git_config(repo.root(), "core.hooksPath"), c.expected);
  }
  // Run in the repository root, with exactly `config KEY` after the runner's own setting.
  repo.use_fake_git("#!/bin/sh\nprintf '%s|%s' \"$(pwd)\" \"$*\"\n");
  // The script echoes its working directory and its arguments. So this expectation pins down both
  // that git runs inside the canonical root and that it is called with "-c core.quotepath=off
  // config KEY" and nothing else.
  EXPECT_EQ(he::detail::git_config(repo.root(), "core.bare"),
            fs::canonical(repo.root()).string() + "|-c core.quotepath=off config core.bare");
  // A root that does not exist cannot be entered.
  EXPECT_EQ(he::detail::git_config(repo.root() / "missing", "core.bare"), std::nullopt);
}

// An unset result here must come from the lookup failing quietly, not from an exception.
TEST(DoctorGit, AbsentOrHangingGitReadsAsUnset) {
  // A fresh repo, so no scripted answers carry over from another test.
  DoctorRepo repo;
  repo.without_git();
  // With no git to start, the lookup reads as unset instead of throwing.
  EXPECT_EQ(he::detail::git_config(repo.root(), "core.bare"), std::nullopt);

  repo.use_fake_git("#!/bin/sh\nexec sleep 30\n");
  // The script sleeps 30 seconds, but the 300 ms timeout must end the wait and give unset. Without
  // that timeout this call would block the test for the whole sleep.
  EXPECT_EQ(he::detail::git_config(repo.root(), "core.bare", std::chrono::milliseconds(300)), std::nullopt);
}

// A repository is recognised by a .git entry first, and only without one by asking git for
// core.bare.
TEST(DoctorGit, RepositoryDetection) {
  DoctorRepo repo;
  // git_calls counts every process launched while the counting runner is installed.
  int git_calls = 0;
  {
    // While `counting` lives it answers every process request, so any git call made by is_git_repo
    // would raise git_calls.
    velmor::base::ScopedProcessRunner counting([&](const velmor::base::ProcessRequest&) {
      ++git_calls;
      // An empty ProcessResult is returned, so a call that slipped through would read as a failed
      // start.
      return velmor::base::ProcessResult{};
    });
    repo.make_git_dir();
    // A .git directory is enough on its own.
    EXPECT_TRUE(he::detail::is_git_repo(repo.root()));
    fs::remove_all(repo.root() / ".git");
    // A .git file holding a gitdir line also counts, as it does in a linked worktree.
    repo.write(".git", "gitdir: ../elsewhere/.git/worktrees/x\n");  // a linked worktree
    EXPECT_TRUE(he::detail::is_git_repo(repo.root()));
    // Zero calls proves that both kinds of .git entry are detected without running git.
    EXPECT_EQ(git_calls, 0);
    // Removing the entry leaves the rest of the test with nothing but git's answers.
    fs::remove(repo.root() / ".git");
  }
  // Without a `.git` entry: a bare repository answers for core.bare, anything else does not.
  repo.answer("core.bare", "true\n");
  // Any value for core.bare, true or false, means git found a repository here.
  EXPECT_TRUE(he::detail::is_git_repo(repo.root()));
  repo.answer("core.bare", "false\n");
  EXPECT_TRUE(he::detail::is_git_repo(repo.root()));
  repo.answer("core.bare", "", 1);
  // Exit status 1 with no output means git knows no such key here, so this is not a repository.
  EXPECT_FALSE(he::detail::is_git_repo(repo.root()));
  repo.without_git();
  // With git gone there is no answer at all, and the result is again false.
  EXPECT_FALSE(he::detail::is_git_repo(repo.root()));
}

// ---- git config check -------------------------------------------------------------------------

TEST(DoctorGitConfig, Outcomes) {
  // The same fix text is expected for every missing core.hooksPath folder below.
  const std::string fix = "git config --unset core.hooksPath  or  mkdir the directory and run velmor setup hooks";
  // Builds the expected git_config row; fix_text defaults to empty for the rows that carry no fix.
  const auto row = [](CheckStatus status, std::string detail, std::string fix_text = "") {
    return DoctorCheck{"git_config", "git config", status, std::move(detail), std::move(fix_text)};
  };
  {
    // No git on the machine and no .git entry gives the warn row.
    DoctorRepo bare_machine;
    bare_machine.without_git();
    EXPECT_EQ(he::check_git_config(bare_machine.root()),
              row(CheckStatus::warn, "not a git repository — hook checks may not apply"));
    // A .git directory passes even without git, because every config lookup then reads as unset
    // and the default hooks folder applies.
    bare_machine.make_git_dir();  // a checkout on a machine without git
    EXPECT_EQ(he::check_git_config(bare_machine.root()), row(CheckStatus::pass, "default .git/hooks"));
  }

  DoctorRepo repo;
  // Each call runs the check again with whatever answers repo holds at that moment.
  const auto check = [&] { return he::check_git_config(repo.root()); };
  repo.make_git_dir();
  // Any capitalisation of "true" makes core.bare fail the row.
  for (const char* bare : {"true", "TRUE", "True"}) {
    SCOPED_TRACE(bare);
    repo.answer("core.bare", std::string(bare) + "\n");
    EXPECT_EQ(check(), row(CheckStatus::fail, "core.bare is true — velmor hooks require a normal working tree",
                           "use a non-bare clone for development"));
  }
  // "yes" and "1" are not treated as true; only the word true counts as bare.
  for (const char* not_bare : {"yes", "1", "false"}) {
    SCOPED_TRACE(not_bare);
    repo.answer("core.bare", not_bare);
    EXPECT_EQ(check(), row(CheckStatus::pass, "default .git/hooks"));
  }
  // Reset so that the hooksPath cases below are not cut short by the bare failure.
  repo.answer("core.bare", "false");

  // A relative hooksPath is resolved against the repository root. While that folder is missing the
  // row fails, quotes the value in single quotes and shows the resolved path.
  repo.answer("core.hooksPath", ".githooks\n");
  EXPECT_EQ(check(), row(CheckStatus::fail,
                         "core.hooksPath='.githooks' but directory missing (" + (repo.root() / ".githooks").string() +
                             ") — git runs no hooks at all",
                         fix));
  // Once the folder exists, the row passes and names the resolved folder.
  fs::create_directories(repo.root() / ".githooks");
  EXPECT_EQ(check(), row(CheckStatus::pass, "core.hooksPath → " + (repo.root() / ".githooks").string()));
  // "./.githooks/" is normalised, so the detail shows the same path as ".githooks".
  repo.answer("core.hooksPath", "./.githooks/\n");  // the same folder, written another way
  EXPECT_EQ(check(), row(CheckStatus::pass, "core.hooksPath → " + (repo.root() / ".githooks").string()));

  // "~" is expanded as git expands it.
  repo.answer("core.hooksPath", "~/hooks");
  // "~/hooks" expands to DoctorRepo's home folder, and the row fails until that folder exists.
  EXPECT_EQ(check().status, CheckStatus::fail);
  fs::create_directories(repo.home() / "hooks");
  // The detail shows the expanded path under home, not "~".
  EXPECT_EQ(check(), row(CheckStatus::pass, "core.hooksPath → " + (repo.home() / "hooks").string()));

  // A value that holds a single quote is shown in double quotes with its backslash doubled, while
  // the resolved path in the parentheses keeps the raw text.
  repo.answer("core.hooksPath", "it's\\here");
  EXPECT_EQ(check().detail, "core.hooksPath=\"it's\\\\here\" but directory missing (" +
                                (repo.root() / "it's\\here").string() + ") — git runs no hooks at all");
}

// ---- git hooks check --------------------------------------------------------------------------

const std::string kGoodPre = "#!/bin/sh\n" + std::string(installer::VELMOR_MARKER) +
                             "\nbash scripts/velmor-attestation-check.sh\n";
// The post-commit hook needs its own marker and a call to the upload script.
const std::string kGoodPost = "#!/bin/sh\n" + std::string(installer::VELMOR_POST_COMMIT_MARKER) +
                              "\nbash scripts/velmor-post-commit-upload.sh\n";
// pre-merge-commit runs the same attestation script as pre-commit, but behind its own marker.
const std::string kGoodMerge = "#!/bin/sh\n" +
                               std::string(installer::VELMOR_PRE_MERGE_COMMIT_MARKER) +
                               "\nbash scripts/velmor-attestation-check.sh\n";
// post-merge needs its own marker and the same upload script as post-commit.
const std::string kGoodPostMerge = "#!/bin/sh\n" +
                                   std::string(installer::VELMOR_POST_MERGE_MARKER) +
                                   "\nbash scripts/velmor-post-commit-upload.sh\n";
// pre-push passes git's arguments on with "$@" to the records push script.
const std::string kGoodPrePush = "#!/bin/sh\n" + std::string(installer::VELMOR_PRE_PUSH_MARKER) +
                                 "\nbash scripts/velmor-pre-push.sh \"$@\"\n";

// commit-msg passes the message file "$1" with --commit-msg. A commit-msg hook that runs the check
// without --commit-msg fails.
const std::string kGoodCommitMsg =
    "#!/bin/sh\n" + std::string(installer::VELMOR_COMMIT_MSG_MARKER) +
    "\nbash scripts/velmor-attestation-check.sh --commit-msg \"$1\"\n";

// The hooks folder of a DoctorRepo, with the hook files as given (nullopt: no file).
struct HookFiles {
  // Every field defaults to a valid hook, so a case written as {a, b} overrides only the leading
  // fields. Field order matters for that: pre, post, merge, post_merge, pre_push, commit_msg.
  std::optional<std::string> pre = kGoodPre;
  std::optional<std::string> post = kGoodPost;
  std::optional<std::string> merge = kGoodMerge;
  std::optional<std::string> post_merge = kGoodPostMerge;
  std::optional<std::string> pre_push = kGoodPrePush;
  std::optional<std::string> commit_msg = kGoodCommitMsg;
};

// An empty problem string gives the passing row, whose detail is just the hooks path. Otherwise
// the row fails with "path: problems" and the setup fix.
DoctorCheck hooks_row(const DoctorRepo& repo, const std::string& problems) {
  const fs::path hooks = repo.root() / ".git" / "hooks";
  return problems.empty() ? DoctorCheck{"git_hooks", "git hooks", CheckStatus::pass, hooks.string()}
                          : DoctorCheck{"git_hooks", "git hooks", CheckStatus::fail,
                                        hooks.string() + ": " + problems, "velmor setup hooks"};
}

// make_git_dir runs first so that .git/hooks exists before any file is written into it.
void write_hooks(const DoctorRepo& repo, const HookFiles& files) {
  repo.make_git_dir();
  // A nullopt field writes no file, which the check reports as "<hook> hook missing".
  if (files.pre) repo.write(".git/hooks/pre-commit", *files.pre);
  if (files.post) repo.write(".git/hooks/post-commit", *files.post);
  if (files.merge) repo.write(".git/hooks/pre-merge-commit", *files.merge);
  if (files.post_merge) repo.write(".git/hooks/post-merge", *files.post_merge);
  if (files.pre_push) repo.write(".git/hooks/pre-push", *files.pre_push);
  if (files.commit_msg) repo.write(".git/hooks/commit-msg", *files.commit_msg);
}

TEST(DoctorGitHooks, HookFileVariants) {
  // This message is expected, after "<hook>: ", whenever git cannot reach velmor's lines.
  const std::string unreachable =
      "velmor's lines stand after an exec or exit, where git never runs them";
  struct Case {
    const char* name;
    HookFiles files;
    // An empty problems string means the expected row is the passing one.
    std::string problems;  // "" when the row passes
  };
  // Problems are joined with "; " in the order pre-commit, post-commit, pre-merge-commit,
  // post-merge, pre-push, commit-msg. Each hook must carry its own marker, and the legacy "#
  // velmor-precommit" with "velmor check" is accepted for pre-commit. When both marker and command
  // are absent, only the marker is reported. The match is case-sensitive. An exec or exit before
  // velmor's lines counts only when it ends every path. A redirecting exec, a conditional exit, or
  // a script that cannot be parsed still counts as reached.
  const Case cases[] = {
      {"all missing",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "pre-commit hook missing; post-commit hook missing; pre-merge-commit hook missing; "
       "post-merge hook missing; pre-push hook missing; commit-msg hook missing"},
      {"all good", {}, ""},
      {"legacy marker and the check command", {"# velmor-precommit\nvelmor check\n"}, ""},
      {"neither marker nor command: only the marker is reported",
       {"#!/bin/sh\necho hi\n"},
       "pre-commit missing velmor marker"},
      {"marker without a command",
       {"# velmor-precommit\n"},
       "pre-commit missing attestation check command"},
      {"post-commit without the upload",
       {kGoodPre, std::string(installer::VELMOR_POST_COMMIT_MARKER) + "\n"},
       "post-commit missing upload command"},
      {"post-commit without its marker",
       {kGoodPre, "velmor-post-commit-upload\n"},
       "post-commit missing velmor marker"},
      {"the pre-commit marker does not serve post-commit",
       {kGoodPre, std::string(installer::VELMOR_MARKER) + "\nvelmor-post-commit-upload\n"},
       "post-commit missing velmor marker"},
      {"texts are case-sensitive",
       {"# VELMOR-PRECOMMIT\nvelmor check\n"},
       "pre-commit missing velmor marker"},
      {"pre-merge-commit missing",
       {kGoodPre, kGoodPost, std::nullopt},
       "pre-merge-commit hook missing"},
      {"the pre-commit marker does not serve pre-merge-commit",
       {kGoodPre, kGoodPost, kGoodPre},
       "pre-merge-commit missing velmor marker"},
      {"pre-merge-commit without the check",
       {kGoodPre, kGoodPost, std::string(installer::VELMOR_PRE_MERGE_COMMIT_MARKER) + "\n"},
       "pre-merge-commit missing attestation check command"},
      {"post-merge missing",
       {kGoodPre, kGoodPost, kGoodMerge, std::nullopt},
       "post-merge hook missing"},
      {"commit-msg missing",
       {kGoodPre, kGoodPost, kGoodMerge, kGoodPostMerge, kGoodPrePush, std::nullopt},
       "commit-msg hook missing"},
      {"commit-msg that only runs the pre-commit check",
       {kGoodPre, kGoodPost, kGoodMerge, kGoodPostMerge, kGoodPrePush,
        std::string(installer::VELMOR_COMMIT_MSG_MARKER) +
            "\nbash scripts/velmor-attestation-check.sh\n"},
       "commit-msg missing the attestation of a person's commit from its message"},
      {"post-merge without the upload",
       {kGoodPre, kGoodPost, kGoodMerge, std::string(installer::VELMOR_POST_MERGE_MARKER) + "\n"},
       "post-merge missing upload command"},
      {"pre-push missing",
       {kGoodPre, kGoodPost, kGoodMerge, kGoodPostMerge, std::nullopt},
       "pre-push hook missing"},
      {"pre-push without the push",
       {kGoodPre, kGoodPost, kGoodMerge, kGoodPostMerge,
        std::string(installer::VELMOR_PRE_PUSH_MARKER) + "\n"},
       "pre-push missing records push command"},
      // Where git stops before velmor's lines.
      {"after a final exec",
       {velmor::testing::exec_hook() + kGoodPre},
       "pre-commit: " + unreachable},
      {"after an exit", {"#!/bin/sh\nexit 0\n" + kGoodPre}, "pre-commit: " + unreachable},
      {"after an if that execs or exits on every branch",
       {kGoodPre, kGoodPost,
        "#!/bin/sh\nif [ -x x ]; then\n  exec x\nelse\n  exit 1\nfi\n" + kGoodMerge},
       "pre-merge-commit: " + unreachable},
      {"before the exec", {kGoodPre + "exec true\n"}, ""},
      {"after an exit that is a branch only",
       {"#!/bin/sh\n[ -n \"$CI\" ] && exit 0\nif x; then exit 1; fi\n" + kGoodPre},
       ""},
      {"after an exec that only redirects", {"#!/bin/sh\nexec >/dev/null 2>&1\n" + kGoodPre}, ""},
      {"a script velmor cannot read counts as reached",
       {"#!/bin/sh\nexec x\n\"unclosed\n" + kGoodPre},
       ""},
  };
  // Each case gets a new DoctorRepo, so hook files from one case never leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRepo repo;
    write_hooks(repo, c.files);
    // The whole row is compared, so both the order of problems and the fix are checked.
    EXPECT_EQ(he::check_git_hooks(repo.root()), hooks_row(repo, c.problems));
  }
}

// A checkout without the scripts set-up wrote (a linked worktree, the files not committed yet):
// velmor's lines as set-up writes them now run velmor itself there, and the row says so; those an
// earlier set-up wrote run nothing there, and the row fails.
TEST(DoctorGitHooks, ACheckoutWithoutTheScriptsTheHooksRun) {
  // Lines written by an earlier set-up run the script only if it exists, so a checkout without it
  // runs nothing.
  const std::string guarded =
      "if [ -f \"scripts/velmor-attestation-check.sh\" ]; then\n"
      "  bash scripts/velmor-attestation-check.sh || exit $?\n";
  // The end marker closes velmor's block in both versions of the hook.
  const std::string end = std::string(installer::VELMOR_END_MARKER) + "\n";
  // Both versions start with the same shebang and pre-commit marker.
  const std::string begin = "#!/bin/sh\n" + std::string(installer::VELMOR_MARKER) + "\n";
  // Lines written by set-up now prefer a velmor on PATH and fall back to the script. `velmor check
  // || [ $? -ne 1 ] || exit 1` blocks the commit only when velmor exits with status 1.
  const std::string now = begin +
                          "if command -v velmor >/dev/null 2>&1; then\n"
                          "  velmor check || [ $? -ne 1 ] || exit 1\n"
                          "elif [ -f \"scripts/velmor-attestation-check.sh\" ]; then\n"
                          "  bash scripts/velmor-attestation-check.sh || exit $?\nfi\n" +
                          end;
  // The earlier version has only the guarded script call inside the block.
  const std::string earlier = begin + guarded + "fi\n" + end;
  // Four combinations: each hook version, with and without the script in the checkout.
  for (const bool scripts_here : {false, true}) {
    for (const std::string* pre : {&now, &earlier}) {
      SCOPED_TRACE(std::string(scripts_here ? "scripts here, " : "no scripts, ") +
                   (pre == &now ? "lines of now" : "lines of an earlier set-up"));
      DoctorRepo repo;
      // Only pre-commit is overridden; every other hook keeps its valid default.
      write_hooks(repo, {*pre});
      // With the script present, both versions give the plain passing row.
      if (scripts_here) repo.write("scripts/velmor-attestation-check.sh", "exit 0\n");
      const DoctorCheck checked = he::check_git_hooks(repo.root());
      const std::string hooks = (repo.root() / ".git" / "hooks").string();
      if (scripts_here) {
        EXPECT_EQ(checked, hooks_row(repo, ""));
      } else if (pre == &now) {
        EXPECT_EQ(checked, (DoctorCheck{"git_hooks", "git hooks", CheckStatus::pass,
                                        hooks + "; this checkout has no "
                                                "scripts/velmor-attestation-check.sh (not "
                                                "committed here): the hooks call velmor itself"}));
      } else {
        // Without the script, the earlier lines make the row fail, because they would run nothing.
        EXPECT_EQ(checked, hooks_row(repo,
                                     "velmor's lines in pre-commit run nothing in this checkout, "
                                     "which has no scripts/velmor-attestation-check.sh"));
      }
    }
  }
}

// A hook the pre-commit framework generated runs what its configuration lists for the hook's
// stage: velmor's check must be there (or in the `.legacy` hook the framework runs first).
TEST(DoctorGitHooks, HooksOfThePreCommitFramework) {
  // A local hook entry that runs velmor's attestation script as a system command.
  const std::string entry =
      "    - id: velmor-attestation-check\n"
      "      entry: bash scripts/velmor-attestation-check.sh\n"
      "      language: system\n";
  // The header of a local repository section, which each case's hooks are appended to.
  const std::string local = "repos:\n  - repo: local\n    hooks:\n";
  // Every problem in this test starts with this lead, naming pre-commit as the hook the framework
  // runs.
  const std::string lead = "pre-commit: the pre-commit framework runs it, and ";
  struct Case {
    const char* name;
    // nullopt writes no .pre-commit-config.yaml at all.
    std::optional<std::string> config;  // .pre-commit-config.yaml
    // hook_config is the configuration path that the generated hook names, which need not be the
    // default file.
    std::string hook_config = ".pre-commit-config.yaml";
    // When set, a pre-commit.legacy hook is written and made executable.
    std::optional<std::string> legacy = std::nullopt;  // pre-commit.legacy, executable
    std::string problems = "";
  };
  // The former stage name "commit" and the current "pre-commit" both match. An entry with no
  // stages runs at default_stages, so moving those to pre-push leaves pre-commit without velmor. A
  // legacy hook holding velmor's block satisfies the check even when the configuration lists no
  // repos. When the hook names ci/hooks.yaml, that path is the one checked, and the default file
  // is not consulted.
  const Case cases[] = {
      {"entry at the former stage name", local + entry + "      stages: [commit]\n"},
      {"entry at the current stage name", local + entry + "      stages: [pre-commit, pre-push]\n"},
      {"entry without stages", local + entry},
      {"entry without stages, default stages elsewhere",
       "default_stages: [pre-push]\n" + local + entry, ".pre-commit-config.yaml", std::nullopt,
       lead + ".pre-commit-config.yaml runs no velmor hook at its stage"},
      {"entry at post-commit only", local + entry + "      stages: [post-commit]\n",
       ".pre-commit-config.yaml", std::nullopt,
       lead + ".pre-commit-config.yaml runs no velmor hook at its stage"},
      {"no velmor entry",
       local + "    - id: lint\n      entry: make lint\n      language: system\n",
       ".pre-commit-config.yaml", std::nullopt,
       lead + ".pre-commit-config.yaml runs no velmor hook at its stage"},
      {"no configuration", std::nullopt, ".pre-commit-config.yaml", std::nullopt,
       lead + ".pre-commit-config.yaml is missing"},
      {"configuration not YAML", "repos: [\n", ".pre-commit-config.yaml", std::nullopt,
       lead + ".pre-commit-config.yaml is not valid YAML"},
      {"velmor's block in the legacy hook the framework runs", "repos: []\n",
       ".pre-commit-config.yaml", kGoodPre},
      {"a legacy hook without velmor", "repos: []\n", ".pre-commit-config.yaml",
       "#!/bin/sh\necho mine\n", lead + ".pre-commit-config.yaml runs no velmor hook at its stage"},
      {"the configuration the hook names", std::nullopt, "ci/hooks.yaml", std::nullopt,
       lead + "ci/hooks.yaml is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRepo repo;
    // framework_hook generates a pre-commit-stage hook that points at c.hook_config; the other
    // five hooks keep their defaults.
    write_hooks(repo, {velmor::testing::framework_hook("pre-commit", c.hook_config)});
    if (c.config) repo.write(".pre-commit-config.yaml", *c.config);
    if (c.legacy) {
      // The legacy hook is given owner_all so that it is executable, as the framework requires
      // before it runs it.
      const fs::path legacy = repo.write(".git/hooks/pre-commit.legacy", *c.legacy);
      fs::permissions(legacy, fs::perms::owner_all);
    }
    // The framework problem is expected as pre-commit's only problem.
    EXPECT_EQ(he::check_git_hooks(repo.root()), hooks_row(repo, c.problems));
  }
}

// Hooks whose command PATH cannot find let every commit through unchecked: never PASS.
TEST(DoctorGitHooks, TheirCommandMustBeOnPath) {
  // NOT_ON_PATH_FIX is expected as the fix, alone or after "velmor setup hooks; ".
  const std::string path_fix(he::detail::NOT_ON_PATH_FIX);
  struct Case {
    const char* name;
    // "x" keeps velmor runnable, "" takes it off PATH, and "-" puts a non-executable velmor file
    // there.
    const char* velmor;  // the stand-in's mode: "x" runnable, "-" not runnable, "" none
    bool post;
    CheckStatus status;
    std::string problems;
    std::string fix;
  };
  // Hook problems come before the PATH problem, and fixes are joined with "; ", setup first, when
  // both apply.
  const Case cases[] = {
      {"on PATH", "x", true, CheckStatus::pass, "", ""},
      {"not on PATH", "", true, CheckStatus::fail, "velmor not found on PATH (the hooks run it by name)", path_fix},
      {"there but not runnable", "-", true, CheckStatus::fail, "velmor not found on PATH (the hooks run it by name)",
       path_fix},
      {"a hook missing as well", "", false, CheckStatus::fail,
       "post-commit hook missing; velmor not found on PATH (the hooks run it by name)",
       "velmor setup hooks; " + path_fix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRepo repo;
    repo.make_git_dir();
    const fs::path hooks = repo.root() / ".git" / "hooks";
    write_hooks(repo, {kGoodPre, c.post ? std::optional<std::string>(kGoodPost) : std::nullopt});
    // Both the absent and the non-runnable modes start from velmor being off PATH.
    if (std::string(c.velmor) != "x") repo.without_velmor();
    if (std::string(c.velmor) == "-") {
      // The file has only read and write permission, so it is present by name but cannot be run,
      // which the check must treat as not found.
      const fs::path stand_in = repo.write("not-runnable", "#!/bin/sh\n");
      fs::permissions(stand_in, fs::perms::owner_read | fs::perms::owner_write);
      fs::rename(stand_in, repo.root().parent_path() / "bin" / "velmor");
    }
    const DoctorCheck got = he::check_git_hooks(repo.root());
    // The detail is the bare hooks path on pass, and "path: problems" otherwise.
    const std::string detail = c.problems.empty() ? hooks.string() : hooks.string() + ": " + c.problems;
    EXPECT_EQ(got, (DoctorCheck{"git_hooks", "git hooks", c.status, detail, c.fix}));
  }
}

// In local mode nothing fetches rules: rule documents that local_rules_path names are the
// rules, and without them the fix names both ways to have some.
TEST(DoctorLocalMode, LocalRuleDocumentsPassAndTheFixNamesTheWaysToRules) {
  // The failing rules-cache row that for_local_mode is expected to rewrite.
  const DoctorCheck missing{"rules_cache", "rules cache", CheckStatus::fail,
                            "ruzizorezed.yaml not found", "velmor state bootstrap"};
  // A passing rules-cache row, which must come back unchanged.
  const DoctorCheck present{"rules_cache", "rules cache", CheckStatus::pass, ".velmor/.platform/ruzizorezed.yaml"};
  // A row of another check, which must never be touched even when it fails.
  const DoctorCheck hooks{"git_hooks", "git hooks", CheckStatus::fail, "x", "velmor setup hooks"};
  // What a missing rules cache becomes in local mode when no rule documents are found: the fix
  // names both local rules and the login route.
  const DoctorCheck no_documents{
      "rules_cache", "rules cache", CheckStatus::fail, "ruzizorezed.yaml not found",
      "set local_rules_path in .velmor/.platform/config.yaml, or velmor auth login and "
      "velmor setup project <id>, then velmor state bootstrap"};
  // The suffix added to a passing local-rules detail.
  const std::string reach = ", given to agents at session start, before a commit and over MCP";
  struct Case {
    const char* name;
    std::string config;  // "" for no configuration file
    std::vector<std::pair<std::string, std::string>> files;
    DoctorCheck expected;
  };
  // A folder passes if it holds at least one visible text document. Hidden files and a file with a
  // NUL byte do not count. A path that leaves the repository, or an empty value, is treated as
  // naming nothing.
  const Case cases[] = {
      {"no configuration", "", {}, no_documents},
      {"a rules file",
       "local_rules_path: docs/rules.md\n",
       {{"docs/rules.md", "# Rules\n"}},
       {"rules_cache", "rules cache", CheckStatus::pass, "local rules: docs/rules.md" + reach}},
      {"a folder of rules",
       "local_rules_path: docs\n",
       {{"docs/.hidden", "x"},
        {"docs/logo.png", std::string("\x89PNG\0", 5)},
        {"docs/a.md", "# A\n"}},
       {"rules_cache", "rules cache", CheckStatus::pass, "local rules: docs" + reach}},
      {"a folder with only hidden files",
       "local_rules_path: docs\n",
       {{"docs/.hidden", "x"}},
       no_documents},
      {"a folder whose only document is not text",
       "local_rules_path: docs\n",
       {{"docs/logo.png", std::string("\x89PNG\0", 5)}},
       no_documents},
      {"a path that is not there", "local_rules_path: docs/rules.md\n", {}, no_documents},
      {"a path outside the repository",
       "local_rules_path: ../outside.md\n",
       {{"../outside.md", "x"}},
       no_documents},
      {"an empty value", "local_rules_path: ''\n", {}, no_documents},
  };
  // Each case gets a fresh repository, so only its own configuration and files are present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRepo repo;
    if (!c.config.empty()) repo.write(".velmor/.platform/config.yaml", c.config);
    // Relative paths are written under the root, so "../outside.md" lands beside the repository.
    for (const auto& [rel, text] : c.files) repo.write(rel, text);
    // Only the failing rules_cache row is rewritten. The two calls after it check that a passing
    // row and another check's row come back unchanged.
    EXPECT_EQ(he::for_local_mode(missing, repo.root()), c.expected);
    EXPECT_EQ(he::for_local_mode(present, repo.root()), present);
    EXPECT_EQ(he::for_local_mode(hooks, repo.root()), hooks);
  }
}

// The hooks folder is laid out by hand here, not with write_hooks, so pre-commit can be a link and
// post-commit can take other shapes.
TEST(DoctorGitHooks, LinksFoldersAndPermissions) {
  DoctorRepo repo;
  repo.make_git_dir();
  const fs::path hooks = repo.root() / ".git" / "hooks";
  repo.write(".git/hooks/pre-merge-commit", kGoodMerge);
  repo.write(".git/hooks/post-merge", kGoodPostMerge);
  repo.write(".git/hooks/pre-push", kGoodPrePush);
  repo.write(".git/hooks/commit-msg", kGoodCommitMsg);
  repo.write("hook-bodies/pre", "# velmor-precommit\nvelmor check\n");
  // A symbolic link to a valid hook counts as the hook file.
  fs::create_symlink(repo.root() / "hook-bodies" / "pre", hooks / "pre-commit");  // counts as the file
  // A folder under the hook's name is reported as missing, not as unreadable.
  fs::create_directories(hooks / "post-commit");                                   // a folder is missing
  EXPECT_EQ(he::check_git_hooks(repo.root()).detail, hooks.string() + ": post-commit hook missing");

  fs::remove_all(hooks / "post-commit");
  // A link whose target does not exist is reported as missing.
  fs::create_symlink(hooks / "nowhere", hooks / "post-commit");  // a link to nothing is missing
  EXPECT_EQ(he::check_git_hooks(repo.root()).detail, hooks.string() + ": post-commit hook missing");

  fs::remove(hooks / "post-commit");
  const auto post = repo.write(".git/hooks/post-commit",
                               std::string(installer::VELMOR_POST_COMMIT_MARKER) + "\nvelmor-post-commit-upload\n");
  // Only the content is checked; the execute bit is not required.
  fs::permissions(post, fs::perms::owner_read);  // not executable: still passes
  EXPECT_EQ(he::check_git_hooks(repo.root()).status, CheckStatus::pass);

  // Skipped as root, who can read the file even without permissions.
  if (::geteuid() != 0) {
    // With no permission bits, the file exists but cannot be read, and is reported as unreadable.
    fs::permissions(post, fs::perms::none);
    EXPECT_EQ(he::check_git_hooks(repo.root()).detail, hooks.string() + ": post-commit hook unreadable");
  }

  // With git gone and the .git folder removed, the hooks check is skipped with a warning.
  repo.without_git();
  fs::remove_all(repo.root() / ".git");
  EXPECT_EQ(he::check_git_hooks(repo.root()),
            (DoctorCheck{"git_hooks", "git hooks", CheckStatus::warn, "not a git repository — skipped"}));
}

// ---- project configuration and rules cache ----------------------------------------------------

TEST(DoctorFiles, ProjectConfig) {
  // Every failing project-config row carries this fix, and every passing row has none.
  const std::string fix = "fix the file or run velmor setup to recreate it";
  struct Case {
    const char* name;
    // nullopt writes no .velmor/.platform/config.yaml.
    std::optional<std::string> content;  // nullopt: no canonical file
    CheckStatus status;
    // When prefix_only is set, detail is matched as a prefix, because the rest is the parser's own
    // message.
    std::string detail;                  // a prefix when `prefix_only`
    bool prefix_only = false;
  };
  // No file passes as a local-only harness. An empty file, comments only, or a list all fail as
  // not a mapping. The id is shown as written: 42, p-1, or a date. A leading byte-order mark is
  // skipped. An empty or zero id reads as absent. In the non-UTF-8 case, "project_id: " is 12
  // bytes long, so the bad byte is reported at position 12.
  const Case cases[] = {
      {"no file", std::nullopt, CheckStatus::pass, "no .velmor/.platform/config.yaml (local-only harness)"},
      {"empty file", "", CheckStatus::fail, "config.yaml must be a YAML mapping"},
      {"only comments", "# nothing\n", CheckStatus::fail, "config.yaml must be a YAML mapping"},
      {"a list", "- a\n", CheckStatus::fail, "config.yaml must be a YAML mapping"},
      {"a number project id", "project_id: 42\n", CheckStatus::pass, "project_id=42"},
      {"a text project id", "project_id: 'p-1'\nagents: [x]\n", CheckStatus::pass, "project_id=p-1"},
      {"a byte-order mark before the mapping", "\xEF\xBB\xBFproject_id: p\n", CheckStatus::pass, "project_id=p"},
      {"a date project id", "project_id: 2024-01-02\n", CheckStatus::pass, "project_id=2024-01-02"},
      {"an empty project id", "project_id: ''\n", CheckStatus::pass,
       "readable config, no project_id (harness-only / team-scoped rules)"},
      {"a zero project id", "project_id: 0\n", CheckStatus::pass,
       "readable config, no project_id (harness-only / team-scoped rules)"},
      {"no project id", "api_url: https://x\n", CheckStatus::pass,
       "readable config, no project_id (harness-only / team-scoped rules)"},
      {"bad YAML", "project_id: [1\n", CheckStatus::fail, "config.yaml unreadable or invalid YAML: ", true},
      {"two documents", "a: 1\n---\nb: 2\n", CheckStatus::fail, "config.yaml unreadable or invalid YAML: ", true},
      {"not UTF-8", "project_id: \xFF\n", CheckStatus::fail,
       "config.yaml unreadable or invalid YAML: 'utf-8' codec can't decode byte 0xff in position 12: invalid start byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRepo repo;
    // The older config location must never be read; it holds a different project_id that would
    // show up in the detail if it were.
    repo.write(".velmor/config.yaml", "project_id: legacy\n");  // never looked at
    if (c.content) repo.write(".velmor/.platform/config.yaml", *c.content);
    const DoctorCheck row = he::check_project_config(repo.root());
    EXPECT_EQ(row.id, "project_config");
    EXPECT_EQ(row.label, "project config");
    EXPECT_EQ(row.status, c.status);
    // The detail must be longer than the prefix, so an empty parser message would also fail the
    // check.
    if (c.prefix_only) {
      EXPECT_TRUE(row.detail.starts_with(c.detail) && row.detail.size() > c.detail.size()) << row.detail;
    } else {
      EXPECT_EQ(row.detail, c.detail);
    }
    // A fix is expected only on failure.
    EXPECT_EQ(row.fix, c.status == CheckStatus::fail ? fix : "");
  }
}

TEST(DoctorFiles, RulesCache) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    CheckStatus status;
    std::string detail;
    bool prefix_only = false;
  };
  // An empty mapping and a list both pass, while an empty file or a YAML null reads as empty.
  // Positions count bytes from the start of the file. After "a: " (3 bytes), a two-byte broken
  // sequence is reported at positions 3-4, and three bytes cut off at the end at 3-5. A lone byte
  // at 3 is reported singly.
  const Case cases[] = {
      {"no file", std::nullopt, CheckStatus::fail, "ruzizorezed.yaml not found"},
      {"an empty mapping", "{}\n", CheckStatus::pass, ".velmor/.platform/ruzizorezed.yaml"},
      {"a list", "- rule\n", CheckStatus::pass, ".velmor/.platform/ruzizorezed.yaml"},
      {"empty", "", CheckStatus::fail, "ruzizorezed.yaml is empty"},
      {"explicit null", "~\n", CheckStatus::fail, "ruzizorezed.yaml is empty"},
      {"two documents", "constraints: {}\n---\nother: 1\n", CheckStatus::fail, "ruzizorezed.yaml invalid: ", true},
      {"bad YAML", "a: b: c\n", CheckStatus::fail, "ruzizorezed.yaml invalid: ", true},
      {"not UTF-8", "\xC3(\n", CheckStatus::fail,
       "ruzizorezed.yaml invalid: 'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"a sequence broken after two bytes", "a: \xE2\x82(\n", CheckStatus::fail,
       "ruzizorezed.yaml invalid: 'utf-8' codec can't decode bytes in position 3-4: invalid continuation byte"},
      {"a sequence cut off at the end", "a: \xF0\x9F\x98", CheckStatus::fail,
       "ruzizorezed.yaml invalid: 'utf-8' codec can't decode bytes in position 3-5: unexpected end of data"},
      {"a lone lead byte at the end", "a: \xE2", CheckStatus::fail,
       "ruzizorezed.yaml invalid: 'utf-8' codec can't decode byte 0xe2 in position 3: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRepo repo;
    if (c.content) repo.write(".velmor/.platform/ruzizorezed.yaml", *c.content);
    // The label is not checked here; DoctorRecords covers it.
    const DoctorCheck row = he::check_rules_cache(repo.root());
    EXPECT_EQ(row.id, "rules_cache");
    EXPECT_EQ(row.status, c.status);
    if (c.prefix_only) {
      EXPECT_TRUE(row.detail.starts_with(c.detail) && row.detail.size() > c.detail.size()) << row.detail;
    } else {
      EXPECT_EQ(row.detail, c.detail);
    }
    // The bootstrap fix is expected on every failure in this test, because no velmorstate.yaml is
    // written.
    EXPECT_EQ(row.fix, c.status == CheckStatus::fail ? "velmor state bootstrap" : "");
  }
}

// A sync never fetches rules; a bootstrap does, and with a state cached only when refreshing.
TEST(DoctorRulesCache, TheFixNamesTheBootstrapThatFetchesRules) {
  DoctorRepo repo;
  // With nothing cached, the fix is a plain bootstrap.
  EXPECT_EQ(he::check_rules_cache(repo.root()).fix, "velmor state bootstrap");
  repo.write(".velmor/.platform/velmorstate.yaml", "architecture: {}\n");
  // Once velmorstate.yaml is cached, the fix adds --refresh.
  EXPECT_EQ(he::check_rules_cache(repo.root()).fix, "velmor state bootstrap --refresh");
}

// ---- agent hooks ------------------------------------------------------------------------------

class RowsAdapter : public AgentAdapter {
 public:
  // An adapter whose rows are fixed at construction, so each test decides what an agent is
  // expected to have installed.
  RowsAdapter(std::string name, std::optional<HookRow> start, std::vector<HookRow> rows)
      : name_(std::move(name)), start_(std::move(start)), rows_(std::move(rows)) {}
  std::string_view name() const override { return name_; }
  std::string_view provider() const override { return "test"; }
  // start_ may be nullopt for an agent that has no session-start row.
  std::optional<HookRow> get_session_start_config() const override { return start_; }
  std::vector<HookRow> get_hook_configs() const override { return rows_; }

 private:
  std::string name_;
  std::optional<HookRow> start_;
  std::vector<HookRow> rows_;
};

// It registers under the name "cursor". The runner test expects the later registration to be the
// one used for that name, so its check crashes with message_.
class ThrowingAdapter : public AgentAdapter {
 public:
  explicit ThrowingAdapter(std::string message = "rows broke") : message_(std::move(message)) {}
  std::string_view name() const override { return "cursor"; }
  std::string_view provider() const override { return "test"; }
  // Throws on every call, so any check that asks for rows meets the error.
  std::vector<HookRow> get_hook_configs() const override { throw std::runtime_error(message_); }

 private:
  std::string message_;
};

// Every row built here has the Claude hook type; event, command and phase vary.
HookRow claude_row(std::string event, std::string command, std::string phase) {
  return HookRow{"claude-code-hook", std::move(event), std::nullopt, std::nullopt, std::move(command), std::move(phase)};
}

// Claude Code's nine rows: the session-start row, then its eight hook rows.
std::unique_ptr<AgentAdapter> claude_like() {
  // The session-start row comes first and is followed by the eight hook rows, so
  // expected_agent_hook_rows yields nine entries with the sync command at the front.
  return std::make_unique<RowsAdapter>(
      "claude-code", claude_row("SessionStart", "velmor sync --session-start", "session_sync"),
      std::vector<HookRow>{
          claude_row("SessionStart", "velmor rules context --phase session_start --event SessionStart", "session_start"),
          claude_row("PreToolUse", "velmor rules context --phase pre_commit --event PreToolUse", "pre_commit"),
          claude_row("PreToolUse", "velmor rules context --phase pre_push --event PreToolUse", "pre_push"),
          claude_row("PreToolUse", "velmor rules context --event PreToolUse --agent claude-code", "enforcement"),
          claude_row("SessionStart", "velmor loop status --brief --from-hook --agent claude-code", "loop_status"),
          claude_row("Stop", "velmor loop gate --agent claude-code", "stop_gate"),
          claude_row("PostToolUse", "velmor ledger mark spec-approved --from-hook --agent claude-code",
                     "auto_mark_spec_approved"),
          claude_row("Notification", "velmor attention record --from-hook --agent claude-code", "attention"),
      });
}

// Three rows, but the third has an empty command and is skipped, which leaves two expected rows.
std::unique_ptr<AgentAdapter> cursor_like() {
  return std::make_unique<RowsAdapter>(
      "cursor", std::nullopt,
      std::vector<HookRow>{
          {"cursor-hook", "sessionStart", std::nullopt, std::nullopt,
           "velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start --agent cursor",
           "session_start"},
          {"cursor-hook", "stop", std::nullopt, std::nullopt, "velmor loop gate --agent cursor", "stop_gate"},
          {"cursor-hook", "stop", std::nullopt, std::nullopt, "", "stop_gate"},  // no command: nothing to verify
      });
}

// A Claude-style hook file holding `rows` (event, command), each in a group of its own with a
// matcher, as installers write them.
std::string claude_style_file(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Each row becomes its own group under its event, with a Bash matcher and one handler carrying
  // an extra velmorPhase key. The check must ignore both the matcher and the extra key.
  Json hooks = Json::object();
  for (const auto& [event, command] : rows) {
    hooks[event].push_back({{"matcher", "Bash"},
                            {"hooks", Json::array({{{"type", "command"}, {"command", command}, {"velmorPhase", "x"}}})}});
  }
  // Written with a version key and two-space indentation.
  return Json{{"version", 1}, {"hooks", hooks}}.dump(2);
}

// Returns the start row's command and then the eight hook rows, in adapter order. So index 6 is
// the Stop row: 0 is the sync, 1 to 5 are the next five rows, and 6 is "velmor loop gate".
std::vector<std::pair<std::string, std::string>> claude_rows_installed() {
  std::vector<std::pair<std::string, std::string>> out;
  const auto adapter = claude_like();
  out.emplace_back("SessionStart", adapter->get_session_start_config()->command);
  for (const auto& row : adapter->get_hook_configs()) out.emplace_back(row.event, row.command);
  return out;
}

// Every test in this fixture sees exactly three adapters: claude-code with nine rows, cursor with
// two checkable rows, and opencode with none.
class DoctorAgentHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is global, so it is cleared before registering; adapters left by another test
    // would change the results.
    registry::clear_adapters();
    registry::register_adapter(claude_like());
    registry::register_adapter(cursor_like());
    registry::register_adapter(std::make_unique<RowsAdapter>("opencode", std::nullopt, std::vector<HookRow>{}));
  }
  // Clearing again keeps these adapters out of the tests that run after.
  void TearDown() override { registry::clear_adapters(); }

  // Replaces the whole configuration, so each call sets only the agents list.
  void agents(const std::string& yaml_list) const { repo.write(".velmor/.platform/config.yaml", "agents: " + yaml_list + "\n"); }
  DoctorCheck check() const { return he::check_agent_hooks(repo.root()); }
  // The failing row always carries "velmor setup hooks" as its fix.
  static DoctorCheck fail(std::string detail) {
    return DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::fail, std::move(detail), "velmor setup hooks"};
  }
  // The passing row carries no fix.
  static DoctorCheck pass(std::string detail) {
    return DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::pass, std::move(detail)};
  }

  DoctorRepo repo;
};

TEST_F(DoctorAgentHooks, NoAgentsConfigured) {
  // The warn row expected whenever the configuration yields no agent name.
  const DoctorCheck warn{"agent_hooks", "agent hooks", CheckStatus::warn,
                         "no agents configured — phase injection hooks not verified",
                         "add agents in .velmor/.platform/config.yaml and run velmor setup hooks"};
  // No configuration file at all gives the warn row.
  EXPECT_EQ(check(), warn);  // no configuration file
  // An empty list, a scalar, a mapping, or a list whose entries are all empty or falsy yields no
  // names, and all give the warn row.
  for (const char* value : {"[]", "claude-code", "['']", "[0, false, null]", "{claude-code: 1}"}) {
    SCOPED_TRACE(value);
    agents(value);
    EXPECT_EQ(check(), warn);
  }
  // Broken YAML, two documents, non-UTF-8 bytes, or a top-level list also give the warn row, with
  // no crash.
  for (const char* broken : {"agents: [claude-code\n", "a: 1\n---\nagents: [claude-code]\n", "agents: [\xFF]\n",
                             "- claude-code\n"}) {
    SCOPED_TRACE(broken);
    repo.write(".velmor/.platform/config.yaml", broken);
    EXPECT_EQ(check(), warn);
  }
}

TEST_F(DoctorAgentHooks, VerifiedAgents) {
  agents("[opencode]");
  // opencode has no rows, so it verifies without any hook file.
  EXPECT_EQ(check(), pass("verified for opencode"));

  agents("[claude-code, opencode]");
  // Every claude-code row is installed, each in its own group.
  repo.write(".claude/settings.json", claude_style_file(claude_rows_installed()));
  EXPECT_EQ(check(), pass("verified for claude-code, opencode"));

  // All rows in one group, with extra handlers and keys around them.
  Json hooks = Json::object();
  // All rows of an event go into one group behind a user handler, which shows that commands are
  // matched across groups and handlers.
  for (const auto& [event, command] : claude_rows_installed()) {
    if (hooks[event].empty()) hooks[event].push_back({{"hooks", Json::array({{{"command", "echo mine"}}})}});
    hooks[event][0]["hooks"].push_back({{"type", "command"}, {"command", command}});
  }
  // An unrelated top-level key is ignored.
  repo.write(".claude/settings.json", Json{{"hooks", hooks}, {"permissions", {{"allow", Json::array()}}}}.dump());
  EXPECT_EQ(check(), pass("verified for claude-code, opencode"));

  // Agents set-up serves with guidance alone have no rows to check, and are named so.
  agents("[windsurf, claude-code, copilot, opencode]");
  // windsurf and copilot have no adapter in the registry, yet they are named as guidance only, not
  // as unknown. They are listed after the verified agents, in configuration order.
  EXPECT_EQ(check(), pass("verified for claude-code, opencode; windsurf, copilot: guidance only, "
                          "no hook rows to check"));
  agents("[copilot]");
  // With only guidance agents, the detail has just that part.
  EXPECT_EQ(check(), pass("copilot: guidance only, no hook rows to check"));
}

// Rows that run a command PATH cannot find fail in the agent on every call: never PASS.
TEST_F(DoctorAgentHooks, RowsWithoutTheirCommandOnPath) {
  // velmor is off PATH for every case in this test.
  repo.without_velmor();
  const std::string path_fix(he::detail::NOT_ON_PATH_FIX);
  struct Case {
    const char* agents;
    bool installed;
    DoctorCheck expected;
  };
  // An agent with no rows passes, because nothing would run velmor. Fully installed rows fail only
  // on PATH. Missing rows and PATH are both reported, with the fixes joined.
  const Case cases[] = {
      {"[opencode]", false, pass("verified for opencode")},  // no rows, nothing runs it
      {"[claude-code, opencode]", true,
       DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::fail,
                   "velmor not found on PATH (the hooks run it by name)", path_fix}},
      {"[cursor]", false,
       DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::fail,
                   "cursor: missing sessionStart, stop; velmor not found on PATH (the hooks run it by name)",
                   "velmor setup hooks; " + path_fix}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agents);
    // Each case rewrites the configuration, but the same repo is kept.
    agents(c.agents);
    // Only the claude-code case installs a hook file.
    if (c.installed) repo.write(".claude/settings.json", claude_style_file(claude_rows_installed()));
    EXPECT_EQ(check(), c.expected);
  }
}

TEST_F(DoctorAgentHooks, MissingRows) {
  agents("[claude-code]");
  // One entry per expected row, in row order, so events repeat. SessionStart appears three times.
  EXPECT_EQ(check(), fail("claude-code: missing SessionStart, SessionStart, PreToolUse, PreToolUse, PreToolUse, "
                          "SessionStart, Stop, PostToolUse, Notification"));

  auto rows = claude_rows_installed();
  for (auto& [event, command] : rows) {
    // The Stop command filed under SessionStart does not match, because a row matches only under
    // its own event.
    if (event == "Stop") event = "SessionStart";  // installed under another event
  }
  repo.write(".claude/settings.json", claude_style_file(rows));
  EXPECT_EQ(check(), fail("claude-code: missing Stop"));

  rows = claude_rows_installed();
  // Index 6 is the Stop row; one trailing space makes the command differ, since commands are
  // compared exactly.
  rows[6].second += " ";  // a trailing blank is another command
  repo.write(".claude/settings.json", claude_style_file(rows));
  EXPECT_EQ(check(), fail("claude-code: missing Stop"));

  // Two agents with problems, in configuration order; duplicates are verified again.
  agents("[windsurfer, claude-code, 7, claude-code]");
  // Unknown names, including the number 7, are reported. A repeated agent is checked and reported
  // again, and configuration order is kept.
  EXPECT_EQ(check(), fail("windsurfer: unknown agent name (no adapter); claude-code: missing Stop; "
                          "7: unknown agent name (no adapter); claude-code: missing Stop"));
}

TEST_F(DoctorAgentHooks, HookFileShapes) {
  agents("[claude-code]");
  // The detail expected when the hook file yields no usable rows.
  const std::string all_missing = "claude-code: missing SessionStart, SessionStart, PreToolUse, PreToolUse, PreToolUse, "
                                  "SessionStart, Stop, PostToolUse, Notification";
  // Invalid JSON, a top-level array, hooks as a list, an event that is an object, groups whose
  // hooks are not a list, non-object entries, and handlers placed directly in the event list all
  // yield no rows, not an error.
  for (const char* content : {"{not json", "[]", R"({"hooks": []})", R"({"hooks": {"SessionStart": {}}})",
                              R"({"hooks": {"SessionStart": [{"hooks": {}}, "x", 5]}})",
                              R"({"hooks": {"SessionStart": [{"command": "velmor sync --session-start"}]}})"}) {
    SCOPED_TRACE(content);
    repo.write(".claude/settings.json", content);
    EXPECT_EQ(check(), fail(all_missing));
  }
  fs::remove(repo.root() / ".claude" / "settings.json");
  // A folder where the file should be is read as having no rows.
  fs::create_directories(repo.root() / ".claude" / "settings.json");  // a folder
  EXPECT_EQ(check(), fail(all_missing));

  // Cursor's layout has no groups: rows wrapped in Claude-style groups are not recognised.
  agents("[cursor]");
  // Only the first two rows are used, since the third has no command.
  const auto cursor_rows = cursor_like()->get_hook_configs();
  Json grouped = Json::object(), flat = Json::object();
  for (std::size_t i = 0; i < 2; ++i) {
    grouped[cursor_rows[i].event].push_back({{"hooks", Json::array({{{"command", cursor_rows[i].command}}})}});
    // The flat layout puts each handler directly under its event; the extra timeout key is
    // ignored.
    flat[cursor_rows[i].event].push_back({{"command", cursor_rows[i].command}, {"timeout", 30}});
  }
  repo.write(".cursor/hooks.json", Json{{"version", 1}, {"hooks", grouped}}.dump());
  // Claude-style groups in Cursor's file are not read, so both events are missing.
  EXPECT_EQ(check(), fail("cursor: missing sessionStart, stop"));
  repo.write(".cursor/hooks.json", Json{{"version", 1}, {"hooks", flat}}.dump());
  // The flat layout matches both rows.
  EXPECT_EQ(check(), pass("verified for cursor"));
}

TEST_F(DoctorAgentHooks, RowsOfAnUnknownHookTypeAreMissing) {
  // An adapter whose rows use a hook type that no reader knows.
  registry::register_adapter(std::make_unique<RowsAdapter>(
      "gemini-cli", std::nullopt,
      std::vector<HookRow>{{"nope-hook", "SessionStart", std::nullopt, std::nullopt, "velmor x", "session_start"}}));
  agents("[gemini]");  // the registry maps the alias
  repo.write(".claude/settings.json", claude_style_file({{"SessionStart", "velmor x"}}));
  // Even though settings.json holds the same event and command, the row is missing, because no
  // file is read for "nope-hook".
  EXPECT_EQ(check(), fail("gemini: missing SessionStart"));
  // An unknown hook type yields an empty set of commands.
  EXPECT_TRUE(he::detail::commands_at_event(repo.root(), "nope-hook", "SessionStart").empty());
  // The Claude hook type reads .claude/settings.json and returns the commands found at the event.
  EXPECT_EQ(he::detail::commands_at_event(repo.root(), "claude-code-hook", "SessionStart"),
            (std::set<std::string>{"velmor x"}));
}

TEST_F(DoctorAgentHooks, ExpectedRows) {
  // An unknown agent gives nullopt, which is distinct from the empty list of an agent with no
  // rows.
  EXPECT_EQ(he::detail::expected_agent_hook_rows(repo.root(), "nobody"), std::nullopt);
  EXPECT_EQ(he::detail::expected_agent_hook_rows(repo.root(), "opencode"), std::vector<he::detail::ExpectedRow>{});
  const auto claude = he::detail::expected_agent_hook_rows(repo.root(), "claude-code");
  ASSERT_TRUE(claude);
  ASSERT_EQ(claude->size(), 9u);
  // The first row is the session-start row, with the sync command.
  EXPECT_EQ(claude->front(), (he::detail::ExpectedRow{"claude-code-hook", "SessionStart", "velmor sync --session-start"}));
  // cursor's adapter returns three rows.
  EXPECT_EQ(he::detail::expected_agent_hook_rows(repo.root(), "cursor")->size(), 2u);  // the empty command is skipped
}

// ---- the runner -------------------------------------------------------------------------------

TEST_F(DoctorAgentHooks, RunnerTurnsBrokenChecksIntoCrashRows) {
  repo.make_git_dir();
  // "# velmor-precommit\n" is 19 bytes and "velmor check " is 13, so the 0xFF byte sits at
  // position 32, the position the crash row reports.
  repo.write(".git/hooks/pre-commit", "# velmor-precommit\nvelmor check \xFF\n");
  repo.write(".velmor/.platform/config.yaml", "project_id: p\nagents: [claude-code]\n");
  repo.write(".velmor/.platform/ruzizorezed.yaml", "{}\n");
  // In `{"hooks": "`, the 0xFE byte follows 11 bytes, so it is reported at position 11.
  repo.write(".claude/settings.json", "{\"hooks\": \"\xFE\"}");

  // The two broken files make their checks throw. The runner must catch the error and still return
  // all nine rows.
  const auto rows = he::run_doctor_checks(repo.root());
  ASSERT_EQ(rows.size(), 9u);
  // No git answers are scripted, so every key is unset and the row passes with the default folder.
  EXPECT_EQ(rows[0], (DoctorCheck{"git_config", "git config", CheckStatus::pass, "default .git/hooks"}));
  // A crashed check fails with "check crashed: <type>: <message>" and no fix.
  EXPECT_EQ(rows[1], (DoctorCheck{"git_hooks", "git hooks", CheckStatus::fail,
                                  "check crashed: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in "
                                  "position 32: invalid start byte"}));
  // The other checks run normally beside the crashed ones.
  EXPECT_EQ(rows[2], (DoctorCheck{"project_config", "project config", CheckStatus::pass, "project_id=p"}));
  EXPECT_EQ(rows[3], (DoctorCheck{"rules_cache", "rules cache", CheckStatus::pass, ".velmor/.platform/ruzizorezed.yaml"}));
  EXPECT_EQ(rows[4], (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::fail,
                                  "check crashed: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xfe in "
                                  "position 11: invalid start byte"}));

  // An adapter that throws crashes only its own check.
  registry::register_adapter(std::make_unique<ThrowingAdapter>());
  // The new configuration drops project_id and lists cursor.
  repo.write(".velmor/.platform/config.yaml", "agents: [cursor]\n");
  const auto again = he::run_doctor_checks(repo.root());
  ASSERT_EQ(again.size(), 9u);
  // The crash row reports the exception's type and its message.
  EXPECT_EQ(again[4].detail, "check crashed: runtime_error: rows broke");
  EXPECT_EQ(again[4].fix, "");
  // The project config row still reads the file normally.
  EXPECT_EQ(again[2].detail, "readable config, no project_id (harness-only / team-scoped rules)");

  // An error without a message leaves the detail ending in ": ".
  registry::clear_adapters();
  // The registry now holds only this adapter, with an empty message.
  registry::register_adapter(std::make_unique<ThrowingAdapter>(""));
  const auto silent = he::run_doctor_checks(repo.root());
  ASSERT_EQ(silent.size(), 9u);
  // The empty message leaves nothing after the type's colon and space.
  EXPECT_EQ(silent[4], (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::fail, "check crashed: runtime_error: "}));
}

TEST(DoctorRunner, HangingGitMakesEveryKeyUnset) {
  DoctorRepo repo;
  // The .git folder makes this a repository without asking git.
  repo.make_git_dir();
  int calls = 0;
  // Every process call reports a timeout and a kill by signal 9, while still printing "true".
  velmor::base::ScopedProcessRunner hanging([&](const velmor::base::ProcessRequest& request) {
    ++calls;
    // The doctor's git calls use a 10-second timeout.
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(10'000));
    velmor::base::ProcessResult result;
    result.started = true;
    result.timed_out = true;
    result.exit_code = -9;
    result.signal = 9;
    // The output must be ignored because the call timed out; otherwise core.bare would read as
    // true and fail the row.
    result.out = "true\n";
    return result;
  });
  // Every check is expected to complete even though every git call times out.
  const auto rows = he::run_doctor_checks(repo.root());
  ASSERT_EQ(rows.size(), 9u);
  // Because the timed-out core.bare reads as unset, the row passes.
  EXPECT_EQ(rows[0], (DoctorCheck{"git_config", "git config", CheckStatus::pass, "default .git/hooks"}));
  // No hook files exist, so all six are missing.
  EXPECT_EQ(
      rows[1].detail,
      (repo.root() / ".git" / "hooks").string() +
          ": pre-commit hook missing; post-commit hook missing; pre-merge-commit hook missing; "
          "post-merge hook missing; pre-push hook missing; commit-msg hook missing");
  EXPECT_EQ(rows[2].detail, "no .velmor/.platform/config.yaml (local-only harness)");
  EXPECT_EQ(rows[3].detail, "ruzizorezed.yaml not found");
  // No configuration, so no agents are configured.
  EXPECT_EQ(rows[4].status, CheckStatus::warn);
  // core.bare and core.hooksPath; the hooks directory is read from git's files.
  EXPECT_EQ(calls, 2);
}

// The user's own velmor folder: a configuration that cannot be read, or a folder that cannot be
// written, is a failing row naming it, where it used to pass unseen.
TEST(DoctorVelmorHome, NamesWhatCannotBeReadOrWritten) {
  // Each check here reads the home folder that belongs to this DoctorRepo.
  DoctorRepo repo;
  const fs::path dir = repo.home() / ".velmor";
  EXPECT_EQ(he::check_velmor_home(repo.root()),
            (DoctorCheck{"velmor_home", "velmor home", CheckStatus::pass, dir.string()}));
  fs::create_directories(dir);
  // A FIFO where config.yaml should be is not a regular file.
  ASSERT_EQ(::mkfifo((dir / "config.yaml").c_str(), 0600), 0);
  const DoctorCheck fifo = he::check_velmor_home(repo.root());
  EXPECT_EQ(fifo.status, CheckStatus::fail);
  // The detail says its settings, the key included, are ignored.
  EXPECT_EQ(fifo.detail, (dir / "config.yaml").string() +
                             " cannot be used: it is not a regular file; its settings, the API key "
                             "included, are ignored");
  // The fix names the file and then login.
  EXPECT_EQ(fifo.fix,
            "fix or remove " + (dir / "config.yaml").string() + ", then velmor auth login");
  fs::remove_all(dir);
  // The path is relative to the root and reaches the same .velmor that dir names, now as a plain
  // file.
  repo.write("../home/.velmor", "not a folder");
  const DoctorCheck file = he::check_velmor_home(repo.root());
  EXPECT_EQ(file.status, CheckStatus::fail);
  // A file in place of the folder fails, with the reason that nothing can be saved.
  EXPECT_EQ(file.detail,
            dir.string() +
                " is not a folder: the configuration, logins and attention items cannot be saved");
}

// The records waiting for the platform: how many and since when, while any wait, and where they
// would not go.
TEST(DoctorRecordUpload, SaysHowManyRecordsWaitAndSinceWhen) {
  DoctorRepo repo;
  // EnvGuard holds the environment changes for the test; nullopt unsets a variable.
  EnvGuard env;
  env.set("VELMOR_API_KEY", std::nullopt);
  env.set("VELMOR_API_URL", std::nullopt);
  const auto row = [&] { return he::check_record_upload(repo.root()); };
  // Without a project id and a key, records are not uploaded here and the row passes.
  EXPECT_EQ(row(), (DoctorCheck{"record_upload", "record upload", CheckStatus::pass,
                                "no linked project with a key: records go with pushes only"}));
  repo.write(".velmor/.platform/config.yaml", "project_id: p\n");
  env.set("VELMOR_API_KEY", "k");
  // With a project id and a key but an empty outbox, nothing waits.
  EXPECT_EQ(row().detail, "no commit record waits for the platform");

  // Outbox records are JSON files; the lock file beside them is not counted, which is why two
  // records are reported.
  const fs::path older =
      repo.write(".velmor/.platform/outbox/" + std::string(40, 'a') + ".json", "{}\n");
  repo.write(".velmor/.platform/outbox/" + std::string(40, 'b') + ".json", "{}\n");
  repo.write(".velmor/.platform/outbox/.send.lock", "");
  // The older file's time is set to a fixed number of seconds since the epoch, so the detail's
  // "since" value is exact: the oldest record's time, in UTC.
  fs::last_write_time(older, fs::file_time_type::clock::from_sys(
                                 std::chrono::sys_seconds(std::chrono::seconds(1767323045))));
  // Waiting records give a warning, with the count and the oldest time.
  EXPECT_EQ(row(), (DoctorCheck{
                       "record_upload", "record upload", CheckStatus::warn,
                       "2 commit records wait for the platform since 2026-01-02T03:04:05Z",
                       "velmor sync sends them (velmor status checks the platform and the key)"}));
  // share: false keeps records local, and the detail says the two queued records are not sent.
  repo.write(".velmor/.platform/config.yaml", "project_id: p\nshare: false\n");
  EXPECT_EQ(row().detail,
            "records stay on this machine (share: false); 2 queued before are not sent");
  // A value that is no boolean keeps them home too, and is named.
  for (const char* value : {"'false'", "\"no\"", "0", "[]"}) {
    SCOPED_TRACE(value);
    repo.write(".velmor/.platform/config.yaml",
               std::string("project_id: p\nshare: ") + value + "\n");
    const DoctorCheck odd = row();
    EXPECT_EQ(odd.status, CheckStatus::warn);
    // The detail must begin with "share: ".
    EXPECT_EQ(odd.detail.rfind("share: ", 0), 0u) << odd.detail;
    EXPECT_NE(odd.detail.find(" is neither true nor false: records stay on this machine; 2 queued "
                              "before are not sent"),
              std::string::npos)
        << odd.detail;
    EXPECT_EQ(odd.fix, "write share: false (or share: true) in .velmor/.platform/config.yaml");
  }
  repo.write(".velmor/.platform/config.yaml", "project_id: p\nshare: 'false'\n");
  // The single-quoted value is shown in double quotes.
  EXPECT_EQ(row().detail.rfind("share: \"false\" is neither", 0), 0u) << row().detail;
  // A configuration that cannot be read keeps them home too, and says which file and why.
  for (const velmor::testing::records::UnreadableConfig& c :
       velmor::testing::records::unreadable_configs()) {
    SCOPED_TRACE(c.name);
    // Permission cases are skipped as root, who can read the file anyway.
    if (c.mode != 0 && ::geteuid() == 0) continue;  // root reads it all the same
    const fs::path config = repo.write(".velmor/.platform/config.yaml", c.text);
    // c.mode holds the permission bits applied to the file.
    if (c.mode != 0) fs::permissions(config, static_cast<fs::perms>(c.mode));
    const DoctorCheck unread = row();
    EXPECT_EQ(unread.status, CheckStatus::warn);
    // The detail starts with the file's path and the reason.
    EXPECT_EQ(unread.detail.rfind(".velmor/.platform/config.yaml is " + c.why, 0), 0u)
        << unread.detail;
    EXPECT_TRUE(
        unread.detail.ends_with(": records stay on this machine; 2 queued before are not "
                                "sent"))
        << unread.detail;
    // The fix asks to fix or remove that file.
    EXPECT_EQ(unread.fix, "fix or remove that file");
    // Permissions are restored so the next case can overwrite the file.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
  // No link (it was taken out): what waits goes nowhere, and no sync is asked for.
  repo.write(".velmor/.platform/config.yaml", "agents: []\n");
  // Without a project id the row passes, but it still notes that the queued records go nowhere.
  EXPECT_EQ(row(), (DoctorCheck{"record_upload", "record upload", CheckStatus::pass,
                                "no linked project with a key: records go with pushes only; 2 "
                                "queued before are not sent"}));
}

// A record git did not take as a note waits with git's reason, counted; a lock git left in the
// way of every note is named, waiting records or not.
TEST(DoctorRecordUpload, NamesTheRecordsGitDidNotTakeAndTheLockInTheirWay) {
  DoctorRepo repo;
  EnvGuard env;
  env.set("VELMOR_API_KEY", std::nullopt);
  repo.make_git_dir();
  const auto row = [&] { return he::check_record_upload(repo.root()); };
  // A commit id of forty 'c' characters.
  const std::string commit(40, 'c');
  // A note record is one JSON line with the record and a second line with git's reason for
  // refusing it.
  repo.write(".velmor/.platform/commits/note-" + commit,
             "{\"v\":1,\"data\":{\"commit\":\"" + commit +
                 "\",\"verdict\":\"checked\",\"how\":\"commit\"}}\n{\"why\":\"No space left on "
                 "device\"}\n");
  // The reason from the second line is shown, and the fix is a sync.
  EXPECT_EQ(row(), (DoctorCheck{"record_upload", "record upload", CheckStatus::warn,
                                "1 commit record waits to be written as a git note: No space left "
                                "on device",
                                "velmor sync writes them"}));
  // A lock under refs/notes takes over the detail, in place of git's reason.
  const fs::path lock = repo.root() / ".git/refs/notes/velmor.lock";
  repo.write(".git/refs/notes/velmor.lock", "");
  const DoctorCheck locked = row();
  EXPECT_EQ(locked.detail,
            "1 commit record waits to be written as a git note: git's lock " + lock.string() +
                " is in the way (a git that was stopped leaves it; remove it when no "
                "git runs)");
  // The fix names the lock: remove it, then sync.
  EXPECT_EQ(locked.fix, "remove " + lock.string() + " when no git runs, then velmor sync");
  fs::remove(repo.root() / (".velmor/.platform/commits/note-" + commit));
  // With no records left, the lock is still reported because it would block the next record.
  EXPECT_EQ(row().detail,
            "git's lock " + lock.string() + " is in the way of the next commit record");
}

// Files git tracks where the clone keeps its own state: the row names them and how to take them
// out, and the configuration row reads no settings from such a file.
TEST(DoctorCloneState, NamesTheTrackedFilesAndTheWayOut) {
  // Sandbox runs real git, so tracking is decided by git itself.
  velmor::testing::Sandbox box;
  box.write("README.md", "r\n");
  box.git({"add", "README.md"});
  box.git({"commit", "-q", "-m", "first"});
  // An untracked configuration is read as usual.
  box.write(".velmor/.platform/config.yaml", "project_id: theirs\nshare: false\n");
  // Nothing tracked under the state folders gives a passing row.
  EXPECT_EQ(he::check_clone_state(box.repo()),
            (DoctorCheck{"clone_state", "clone state", CheckStatus::pass,
                         "git tracks nothing where this clone keeps its own state"}));
  EXPECT_EQ(he::check_project_config(box.repo()).detail, "project_id=theirs");
  // -f adds the file even if ignore rules would skip it.
  box.git({"add", "-f", ".velmor/.platform/config.yaml"});
  box.git({"commit", "-q", "-m", "brought"});
  const DoctorCheck row = he::check_clone_state(box.repo());
  // A tracked state file turns the row into a warning.
  EXPECT_EQ(row.status, CheckStatus::warn);
  EXPECT_TRUE(
      row.detail.starts_with("git tracks .velmor/.platform/config.yaml, under the places "
                             "that keep this clone's own state: velmor does not read them"))
      << row.detail;
  // The fix is to untrack each file and commit.
  EXPECT_EQ(row.fix, "git rm -r --cached <path> for each, then commit");
  // The config check now refuses to read the tracked file and points to the clone state row.
  EXPECT_EQ(he::check_project_config(box.repo()).detail,
            "config.yaml is tracked by git and not read: no settings (see clone state)");
}

TEST(DoctorRunner, NotARepository) {
  DoctorRepo repo;
  // No git and no .git entry.
  repo.without_git();
  // The runner still returns all nine rows.
  const auto rows = he::run_doctor_checks(repo.root());
  ASSERT_EQ(rows.size(), 9u);
  // The git config and git hooks checks both warn.
  EXPECT_EQ(rows[0].status, CheckStatus::warn);
  EXPECT_EQ(rows[1].status, CheckStatus::warn);
  EXPECT_EQ(rows[2].status, CheckStatus::pass);  // the file checks run as usual
  // Without ruzizorezed.yaml, the rules cache check fails.
  EXPECT_EQ(rows[3].status, CheckStatus::fail);
}

}  // namespace

namespace {

// The text values of Codex CLI's config.toml as it writes it, and as a user may.
TEST(DoctorToml, ReadsTablesQuotedKeysAndStrings) {
  using velmor::services::health_engine::detail::toml_strings;
  const auto entries = toml_strings(
      "model = \"fake-model\"  # a comment\n"
      "[projects.\"/tmp/a b/repo\"]\n"
      "trust_level = \"trusted\"\n"
      "[hooks.state.\"/r/.codex/hooks.json:pre_tool_use:0:0\"]\n"
      "trusted_hash = 'sha256:f5'\n"
      "enabled = true\n"
      "[[profiles]]\n"
      "name = \"skipped\"\n"
      "[tui]\n"
      "a.\"b\\\"c\" = \"\\u00e9\\t\"\n"
      "broken = \"no end\n");
  using Path = std::vector<std::string>;
  std::vector<std::pair<Path, std::string>> got;
  for (const auto& entry : entries) {
    // Entries whose first path part is that marker are left out, so only ordinary key paths are
    // compared.
    if (entry.path.front() != "\x01") got.emplace_back(entry.path, entry.value);
  }
  const std::vector<std::pair<Path, std::string>> expected = {
      {{"model"}, "fake-model"},
      {{"projects", "/tmp/a b/repo", "trust_level"}, "trusted"},
      {{"hooks", "state", "/r/.codex/hooks.json:pre_tool_use:0:0", "trusted_hash"}, "sha256:f5"},
      {{"tui", "a", "b\"c"}, "\xC3\xA9\t"},
  };
  // Order matters: entries come in file order.
  EXPECT_EQ(got, expected);
  // snake_case splits at each capital letter and lowercases, so PreToolUse becomes pre_tool_use,
  // the form used in the hook state key above.
  EXPECT_EQ(velmor::services::health_engine::detail::snake_case("PreToolUse"), "pre_tool_use");
}

}  // namespace
