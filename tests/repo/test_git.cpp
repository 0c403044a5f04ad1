#include "velmor/repo/git.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/repo/diff_forms.hpp"

namespace velmor::repo {
namespace {

using base::ProcessRequest;
using base::ProcessResult;
using testing::ScopedCwd;

ProcessResult ran() {
  ProcessResult result;
  result.started = true;
  result.exit_code = 0;
  return result;
}

// The runner keeps what git prints up to its limit, whether it arrives in pieces or (from a
// swapped-in runner) whole, and says when it dropped the rest.
TEST(RunGit, KeepsOutputUpToTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // streamed; one piece with `whole` is handed back whole
    bool whole;
    std::size_t limit;
    std::string kept;
    bool cut;
  };
  const Case cases[] = {
      {"under the limit", {"ab", "c"}, false, 4, "abc", false},
      {"exactly the limit", {"ab", "cd"}, false, 4, "abcd", false},
      {"a piece across the limit", {"ab", "cdef", "gh"}, false, 4, "abcd", true},
      {"handed back whole", {"abcdef"}, true, 4, "abcd", true},
      {"nothing printed", {}, false, 4, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ProcessRequest> seen;
    base::ScopedProcessRunner runner([&](const ProcessRequest& request) {
      seen.push_back(request);
      ProcessResult result = ran();
      if (c.whole) {
        result.out = c.pieces.at(0);
      } else {
        for (const std::string& piece : c.pieces) request.on_out(piece);
      }
      return result;
    });
    const GitResult result = run_git({.args = {"log", "-z"},
                                      .cwd = "/repo",
                                      .timeout = std::chrono::seconds(3),
                                      .limit = c.limit});
    EXPECT_EQ(result.out, c.kept);
    EXPECT_EQ(result.cut, c.cut);
    EXPECT_TRUE(result.ok());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].argv,
              (std::vector<std::string>{"git", "-c", "core.quotepath=off", "log", "-z"}));
    EXPECT_EQ(seen[0].cwd, "/repo");
    EXPECT_EQ(seen[0].timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(seen[0].err_mode, base::StreamMode::discard);
  }
}

// With real git: names come back as their bytes, and what git says on standard error never
// reaches the data.
TEST(RunGit, RealGitRawNamesNoErrorText) {
  testing::GitSandbox sandbox;
  sandbox.write("caf\xc3\xa9.txt", "x\n");
  sandbox.git({"add", "-A"});
  const GitResult listed =
      run_git({.args = {"diff", "--cached", "--name-only"}, .cwd = sandbox.repo()});
  EXPECT_TRUE(listed.ok());
  EXPECT_EQ(listed.out, "caf\xc3\xa9.txt\n");
  const GitResult missing = run_git({.args = {"show", "HEAD:nothing"}, .cwd = sandbox.repo()});
  EXPECT_TRUE(missing.started);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

// The staged-diff hash is of the diff a user's own git prints: the runner's raw names must not
// leak into it, or a name outside ASCII would make it differ from the command users are given.
TEST(RunGit, HashAgreesWithTheGivenCommandForNonAsciiNames) {
  testing::GitSandbox sandbox;
  sandbox.write("caf\xc3\xa9.txt", "x\n");
  sandbox.git({"add", "-A"});
  ScopedCwd cwd(sandbox.repo());
  ProcessRequest request;
  request.argv = {"sh", "-c", std::string(STAGED_DIFF_HASH_COMMAND)};
  const ProcessResult typed = base::run_process(request);
  EXPECT_EQ(typed.out, get_staged_diff_hash() + "\n") << typed.err;
}

struct Digests {
  std::string hash;
  std::string patch_id;
};

Digests digests_of(std::string_view diff, std::size_t piece = std::string_view::npos) {
  DiffDigest digest;
  for (std::size_t at = 0; at < diff.size(); at += piece) digest.update(diff.substr(at, piece));
  return {digest.hash_hex(), digest.patch_id_hex()};
}

std::string text_diff(std::string_view ids, std::string_view hunk, std::string_view removed) {
  return "diff --git a/f.txt b/f.txt\nindex " + std::string(ids) +
         " 100644\n--- a/f.txt\n+++ b/f.txt\n" + std::string(hunk) + "\n ctx\n-" +
         std::string(removed) + "\n+new\n ctx\n\\ No newline at end of file\n";
}

std::string binary_diff(std::string_view ids) {
  return "diff --git a/b.bin b/b.bin\nindex " + std::string(ids) +
         " 100644\nBinary files a/b.bin and b/b.bin differ\n";
}

// The patch id is the change wherever it applies: a rebase onto another base changes the hash
// (blob ids, line numbers, the hunk's context line) and keeps the patch id; another change, a
// binary file of other content (its ids are its content), or a removed line that reads like a
// header changes both. Line ends and how the bytes arrive change neither.
TEST(DiffDigest, PatchIdIsTheChangeWhereverItApplies) {
  const std::string base = text_diff("1111111..2222222", "@@ -3,3 +3,3 @@ int main()", "old");
  struct Case {
    const char* name;
    std::string other;
    bool same_hash;
    bool same_patch;
  };
  std::string crlf;
  for (char c : base) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Case cases[] = {
      {"moved by a rebase", text_diff("3333333..4444444", "@@ -30,3 +31,3 @@ other()", "old"),
       false, true},
      {"another change", text_diff("1111111..2222222", "@@ -3,3 +3,3 @@ int main()", "older"),
       false, false},
      {"a removed line reading like an index line",
       text_diff("1111111..2222222", "@@ -3,3 +3,3 @@ int main()", "index 1"), false, false},
      {"CR LF line ends", crlf, true, true},
  };
  const Digests first = digests_of(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Digests other = digests_of(c.other);
    EXPECT_EQ(other.hash == first.hash, c.same_hash);
    EXPECT_EQ(other.patch_id == first.patch_id, c.same_patch);
  }
  const Digests binary = digests_of(binary_diff("1111111..2222222"));
  EXPECT_NE(digests_of(binary_diff("1111111..5555555")).patch_id, binary.patch_id);
  for (std::size_t piece : {1U, 7U}) {
    const Digests split = digests_of(base, piece);
    EXPECT_EQ(split.hash, first.hash);
    EXPECT_EQ(split.patch_id, first.patch_id);
  }
  EXPECT_EQ(first.hash, base::sha256_hex(base));
}

// The hash is the one every diff is hashed by: git diff's bytes, CR LF folded.
TEST(DiffDigest, RealGitsRebasedCommitKeepsItsPatchId) {
  testing::GitSandbox sandbox;
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  sandbox.write("f.txt", lines);
  sandbox.git({"add", "f.txt"});
  sandbox.git({"commit", "-q", "-m", "base"});
  sandbox.git({"checkout", "-q", "-b", "topic"});
  sandbox.write("f.txt", lines + "tail\n");
  sandbox.git({"commit", "-q", "-am", "tail"});
  sandbox.git({"checkout", "-q", "main"});
  sandbox.write("f.txt", "head\n" + lines);
  sandbox.git({"commit", "-q", "-am", "head"});
  sandbox.git({"checkout", "-q", "topic"});
  const DiffHash before = hash_diff({"HEAD^", "HEAD"}, sandbox.repo());
  sandbox.git({"rebase", "-q", "main"});
  const DiffHash after = hash_diff({"HEAD^", "HEAD"}, sandbox.repo());
  EXPECT_NE(after.hex, before.hex);
  EXPECT_EQ(after.patch_id, before.patch_id);
  EXPECT_EQ(after.hex,
            base::sha256_hex(sandbox.git({"diff", "--no-ext-diff", "--no-color", "HEAD^", "HEAD",
                                          "--", ":(top,exclude).commit-attestation.yaml"})));
}

// Every form of a staged diff that another clone's git prints (its abbreviation of ids, its
// names of the sides) is derived from the one text with whole ids and a/ b/ sides, byte for
// byte: renames, deletions, a binary file, a mode change, names git quotes, a name with " b/"
// in it, and a removed line that reads like a header.
TEST(DiffForms, EachFormIsTheOneGitPrints) {
  testing::GitSandbox sandbox;
  sandbox.write("old name.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  sandbox.write("gone.txt", "gone\n");
  sandbox.write("bin.dat", std::string("\0\1\2", 3));
  sandbox.write("keep.txt", "-- a/keep.txt\nkept\n");
  sandbox.write("run.sh", "echo\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "base"});
  sandbox.git({"mv", "old name.txt", "new name.txt"});
  sandbox.write("new name.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
  sandbox.git({"rm", "-q", "gone.txt"});
  sandbox.write("bin.dat", std::string("\0\3\4", 3));
  sandbox.write("keep.txt", "kept\n");
  sandbox.write("caf\xc3\xa9 \"q\".txt", "new\n");
  sandbox.write("x b/y.txt", "y\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"update-index", "--chmod=+x", "run.sh"});

  const auto staged = [&](std::vector<std::string> settings) {
    std::vector<std::string> args;
    for (std::string& setting : settings) args.insert(args.end(), {"-c", std::move(setting)});
    args.insert(args.end(), {"diff", "--staged", "--no-ext-diff", "--no-color"});
    return sandbox.git(args);
  };
  DiffForms forms(sandbox.git({"diff", "--staged", "--no-ext-diff", "--no-color", "--full-index",
                               "--src-prefix=a/", "--dst-prefix=b/"}));
  struct Case {
    const char* sides;  // git's setting
    std::string_view src;
    std::string_view dst;
  };
  const Case cases[] = {{"diff.noprefix=false", "a/", "b/"},
                        {"diff.mnemonicPrefix=true", "c/", "i/"},
                        {"diff.noprefix=true", "", ""}};
  for (const Case& c : cases) {
    for (std::size_t digits : {7U, 8U, 12U, 40U}) {
      SCOPED_TRACE(std::string(c.sides) + ", " + std::to_string(digits) + " digits");
      const std::string git =
          staged({"core.abbrev=" + std::to_string(digits), std::string(c.sides)});
      EXPECT_EQ(forms.form(c.src, c.dst, digits), git);
      const std::string hash = base::sha256_hex(git);
      EXPECT_TRUE(forms.any([&](const DiffForms::Print& print) { return print.hash == hash; }));
    }
  }
  EXPECT_FALSE(forms.any([](const DiffForms::Print& print) {
    return print.hash == base::sha256_hex("another diff\n");
  }));
}

// A binary file is vouched for by its whole blob id: two diffs whose ids share their first 7
// digits have one patch id in the form a clone abbreviates to 7 digits, and two with whole ids.
TEST(DiffForms, TheWholeIdPatchIdTellsBlobsThatShareTheirFirstDigits) {
  const auto diff = [](const std::string& to) {
    return "diff --git a/bin.dat b/bin.dat\nindex " + std::string(40, '1') + ".." + to +
           " 100644\nBinary files a/bin.dat and b/bin.dat differ\n";
  };
  DiffForms checked(diff("abcdef0" + std::string(33, '2')));
  DiffForms swapped(diff("abcdef0" + std::string(33, '3')));
  const auto seven = [](const DiffForms& forms) {
    return DiffDigest().update(forms.form("a/", "b/", 7)).patch_id_hex();
  };
  EXPECT_EQ(seven(checked), seven(swapped));
  EXPECT_NE(checked.whole_patch_id(), swapped.whole_patch_id());
  EXPECT_EQ(checked.whole_patch_id(),
            DiffDigest().update(diff("abcdef0" + std::string(33, '2'))).patch_id_hex());
}

// The whole-id patch ids of many commits, read by one run of git, are each commit's own diff's
// as read_diff_forms reads it: a first commit, a rename beside a binary change, a name git
// quotes, a commit that changes the attestation file alone (an empty diff), one that adds a folder
// of its name, and one that renames a file to it.
TEST(DiffForms, ManyCommitsWholeIdPatchIdsInOneRunAreEachOnesOwn) {
  testing::GitSandbox sandbox;
  sandbox.write("old.txt", "one\ntwo\nthree\n");
  sandbox.write("bin.dat", std::string("\0\1\2", 3));
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "first"});
  sandbox.git({"mv", "old.txt", "new.txt"});
  sandbox.write("bin.dat", std::string("\0\3\4", 3));
  sandbox.write("caf\xc3\xa9.txt", "caf\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "second"});
  sandbox.write(".commit-attestation.yaml", "summary: s\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "third"});
  // A folder of the attestation's name is content; the file renamed to that name is a pair git
  // makes, which the one run leaves to read_diff_forms.
  sandbox.git({"rm", "-q", ".commit-attestation.yaml"});
  sandbox.write(".commit-attestation.yaml/run.sh", "#!/bin/sh\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "fourth"});
  sandbox.git({"rm", "-q", "-r", ".commit-attestation.yaml"});
  sandbox.git({"mv", "new.txt", ".commit-attestation.yaml"});
  sandbox.git({"commit", "-q", "-m", "fifth"});
  std::vector<std::string> commits;
  const std::string listed = sandbox.git({"rev-list", "HEAD"});
  for (std::string_view line : base::split_lines_basic(listed)) commits.emplace_back(line);
  ASSERT_EQ(commits.size(), 5U);
  std::map<std::string, std::string> read;
  ASSERT_TRUE(read_whole_patch_ids(
      sandbox.repo(), commits, std::chrono::seconds(60),
      [&](const std::string& commit, const std::string& patch_id) { read[commit] = patch_id; }));
  ASSERT_EQ(read.size(), 5U);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const std::string parent =
        i + 1 < commits.size() ? commits[i + 1] : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    std::optional<DiffForms> forms =
        read_diff_forms(sandbox.repo(), parent, commits[i], std::chrono::seconds(60));
    ASSERT_TRUE(forms.has_value());
    EXPECT_EQ(read[commits[i]], forms->whole_patch_id()) << i;
  }
  EXPECT_EQ(read[commits[2]], DiffDigest().patch_id_hex());
  EXPECT_NE(read[commits[1]], DiffDigest().patch_id_hex());
}

// A question's answer, git's answer that there is none, and a git that could not answer are three
// outcomes: a failure is never read as "none".
TEST(AskGit, TellsAFailedGitFromANegativeAnswer) {
  struct Case {
    const char* what;
    ProcessResult result;
    std::optional<std::string> value;
    std::string failure;
  };
  const auto exited = [](int status, std::string out, std::string err) {
    ProcessResult result = ran();
    result.exit_code = status;
    result.out = std::move(out);
    result.err = std::move(err);
    return result;
  };
  ProcessResult killed = exited(-9, "", "");
  killed.signal = 9;
  ProcessResult late = exited(-9, "", "");
  late.timed_out = true;
  ProcessResult absent;
  absent.start_error = "No such file or directory";
  const Case cases[] = {
      {"an answer", exited(0, "abc\n", ""), "abc", ""},
      {"no such revision", exited(1, "", ""), std::nullopt, ""},
      {"a fatal error", exited(128, "", "fatal: bad object\nmore\n"), std::nullopt,
       "git rev-parse failed (exit status 128): fatal: bad object"},
      {"killed", killed, std::nullopt, "git rev-parse was killed by signal 9"},
      {"out of time", late, std::nullopt, "git rev-parse ran out of time"},
      {"not started", absent, std::nullopt, "cannot run git: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ScopedProcessRunner runner([&](const ProcessRequest& request) {
      EXPECT_EQ(request.err_mode, base::StreamMode::capture);
      return c.result;
    });
    const GitAnswer answer = ask_git({.args = {"rev-parse", "-q", "--verify", "x"}}, {1});
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(answer.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(answer.checked(), c.value);
    } else {
      EXPECT_THROW(answer.checked(), GitFailedError);
    }
  }
}

// The team's remote is one per clone: a branch tracking a fork never makes the fork the team's.
TEST(TeamRemote, IsTheSettingTheForgesBaseOriginOrTheOnlyRemote) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> setup;
    std::optional<std::string> team;
  };
  const Case cases[] = {
      {"no remote", {}, std::nullopt},
      {"the only remote", {{"remote", "add", "fork", "../f"}}, "fork"},
      {"origin among others",
       {{"remote", "add", "mal", "../m"}, {"remote", "add", "origin", "../o"}},
       "origin"},
      {"two remotes, neither origin",
       {{"remote", "add", "a", "../a"}, {"remote", "add", "b", "../b"}},
       std::nullopt},
      {"the forge client's base",
       {{"remote", "add", "origin", "../o"},
        {"remote", "add", "upstream", "../u"},
        {"config", "remote.upstream.gh-resolved", "base"}},
       "upstream"},
      {"a base mark on no remote",
       {{"remote", "add", "origin", "../o"}, {"config", "remote.gone.gh-resolved", "base"}},
       "origin"},
      {"the setting first",
       {{"remote", "add", "origin", "../o"},
        {"remote", "add", "Team", "../t"},
        {"config", "remote.origin.gh-resolved", "base"},
        {"config", "velmor.remote", "Team"}},
       "Team"},
      {"a branch tracking a fork",
       {{"remote", "add", "origin", "../o"},
        {"remote", "add", "mal", "../m"},
        {"config", "branch.main.remote", "mal"},
        {"config", "branch.main.merge", "refs/heads/topic"}},
       "origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::Sandbox sb;
    for (const auto& args : c.setup) sb.git(args);
    EXPECT_EQ(team_remote(sb.repo()), c.team);
  }
}

}  // namespace
}  // namespace velmor::repo
