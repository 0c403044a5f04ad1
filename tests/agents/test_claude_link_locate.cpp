// Which Claude Code session log belongs to a repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "velmor/agents/claude_link.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::agents::claude_link::is_session_uuid;
using velmor::testing::ClaudeStore;
using velmor::testing::cwd_line;
using velmor::testing::kUuidA;
using velmor::testing::kUuidB;
using velmor::testing::LogCapture;
using velmor::testing::uuid_n;

TEST(ClaudeProjectKey, FoldsEverythingButAsciiLettersAndDigits) {
  struct Case {
    std::string text;
    std::string key;
  };
  const Case cases[] = {
      {"/home/dev/my.repo", "-home-dev-my-repo"},
      {"/home/dev/my_repo", "-home-dev-my-repo"},
      {"-home-dev-my_repo", "-home-dev-my-repo"},
      {"/srv/caf\xC3\xA9", "-srv-caf-"},         // one code point, one "-"
      {"/a/\xF0\x9F\x98\x80x", "-a--x"},         // four bytes, one code point
      {"/a/two  blanks", "-a-two--blanks"},      // runs are kept
      {"/repo/.velmor/x", "-repo--velmor-x"},
      {"/a/\xFF\xFE", "-a---"},                  // undecodable bytes: one each
      {"MixedCase09", "MixedCase09"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClaudeLinkAdapter::project_key(c.text), c.key);
  }
}

TEST(ClaudeSessionUuid, Shape) {
  EXPECT_TRUE(is_session_uuid(kUuidA));
  EXPECT_TRUE(is_session_uuid("0B6E2A0E-3C1D-4C5E-9F1A-00000000000A"));
  for (const char* bad : {"", "0b6e2a0e-3c1d-4c5e-9f1a-00000000000", "0b6e2a0e-3c1d-4c5e-9f1a-0000000000001",
                          "0b6e2a0e_3c1d-4c5e-9f1a-000000000001", "0b6e2a0e-3c1d-4c5e-9f1a-00000000000g",
                          "0b6e2a0e-3c1d-4c5e-9f1a-000000000001\n", "../0b6e2a0e-3c1d-4c5e-9f1a-00000000",
                          "0b6e2a0e-3c1d-4c5e-9f1a-000000000001.jsonl"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_session_uuid(bad));
  }
}

class ClaudeCandidates : public ClaudeStore {};

TEST_F(ClaudeCandidates, FoldersOfTheRepositoryAndItsSubdirectories) {
  const std::string key = repo_key();
  ASSERT_TRUE(key.ends_with("-my-repo"));
  project(key);
  std::string underscored = key;  // the same key through another folding rule
  underscored.replace(underscored.size() - 8, 8, "-my_repo");
  project(underscored);
  project(key + "-packages-foo");
  project(key + "2");               // a different repository "my.repo2"
  project(key + "x-y");             // and "my.repox-y"
  project("-somewhere-else");
  tmp_.write("home/.claude/projects/" + key + "-file", "a file, not a folder");
  fs::create_symlink(tmp_.path() / "nowhere", store() / (key + "-dangling"));
  // A folder that leads out of the store is never read, whatever its name.
  fs::create_directories(tmp_.path() / "outside");
  fs::create_symlink(tmp_.path() / "outside", store() / (key + "-linked"));

  auto dirs = ClaudeLinkAdapter::candidate_project_dirs(repo_);
  std::vector<std::string> names;
  for (const fs::path& dir : dirs) {
    EXPECT_EQ(dir.parent_path(), store());
    names.push_back(dir.filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {key, underscored, key + "-packages-foo"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A link loop in the store is no folder: it is skipped, and the other folders still count.
TEST_F(ClaudeCandidates, LinkLoopInTheStoreIsSkipped) {
  const fs::path exact = exact_project();
  fs::create_symlink(store() / (repo_key() + "-loop"), store() / (repo_key() + "-loop"));
  EXPECT_EQ(ClaudeLinkAdapter::candidate_project_dirs(repo_), std::vector<fs::path>{exact});
}

TEST_F(ClaudeCandidates, NoStoreNoCandidates) {
  EXPECT_TRUE(ClaudeLinkAdapter::candidate_project_dirs(repo_).empty());
  tmp_.write("home/.claude/projects", "not a folder");
  EXPECT_TRUE(ClaudeLinkAdapter::candidate_project_dirs(repo_).empty());
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "store-missing");
}

// A repository path with non-ASCII letters and two blanks in a row.
class ClaudeOddRepoName : public ClaudeStore {
 protected:
  ClaudeOddRepoName() : ClaudeStore("caf\xC3\xA9  d\xC3\xA9p\xC3\xB4t") {}
};

TEST_F(ClaudeOddRepoName, KeyAndLookupAgree) {
  EXPECT_TRUE(repo_key().ends_with("-caf---d-p-t"));
  write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), {cwd_line(repo_)});
  EXPECT_EQ(adapter_.get_session_id(repo_), kUuidA);
}

// ---- the recorded working directory -------------------------------------------------------

class ClaudeSessionCwd : public ClaudeStore {};

TEST_F(ClaudeSessionCwd, FirstFiftyLinesOnly) {
  const fs::path dir = project("scan");
  const std::string found = cwd_line("/found");
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> cwd;
  };
  std::vector<Case> cases;
  std::vector<std::string> blanks49(49, "   ");
  std::vector<std::string> line50 = blanks49;
  line50.push_back(found);
  cases.push_back({line50, "/found"});
  std::vector<std::string> line51 = blanks49;
  line51.push_back("");
  line51.push_back(found);
  cases.push_back({line51, std::nullopt});
  cases.push_back({{"not json", R"(["cwd"])", R"({"cwd":""})", R"({"cwd":7})", R"({"type":"summary"})",
                    R"({"cwd":"/second","type":"user"})", found},
                   "/second"});
  cases.push_back({{}, std::nullopt});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path log = write_log(dir / ("case" + std::to_string(n++) + ".jsonl"), c.lines);
    EXPECT_EQ(ClaudeLinkAdapter::session_cwd(log), c.cwd);
  }
  EXPECT_EQ(ClaudeLinkAdapter::session_cwd(dir / "missing.jsonl"), std::nullopt);
  EXPECT_EQ(ClaudeLinkAdapter::session_cwd(dir), std::nullopt);
}

TEST_F(ClaudeSessionCwd, CarriageReturnLineEnds) {
  const fs::path log = project("cr") / "cr.jsonl";
  tmp_.write(fs::relative(log, tmp_.path()).string(), "{\"a\":1}\r\r\n" + cwd_line("/cr") + "\r");
  EXPECT_EQ(ClaudeLinkAdapter::session_cwd(log), "/cr");
}

// ---- attribution --------------------------------------------------------------------------

class ClaudeAttribution : public ClaudeStore {};

TEST_F(ClaudeAttribution, RecordedDirectoryDecides) {
  fs::create_directories(repo_ / "src" / "deep");
  fs::create_directories(repo_ / ".velmor" / "worktrees" / "wt" / "sub");
  tmp_.write("my.repo/.velmor/worktrees/wt/.git", "gitdir: ../../../.git/worktrees/wt\n");
  fs::create_directories(repo_ / "vendor" / "mod");
  fs::create_directories(repo_ / "vendor" / ".git");
  fs::create_directories(tmp_.path() / "my.repo-x");
  fs::create_symlink(repo_, tmp_.path() / "alias");
  fs::create_symlink(repo_ / "src", tmp_.path() / "src-alias");

  struct Case {
    const char* what;
    std::optional<fs::path> cwd;  // none: no "cwd" in the log
    bool exact;
    bool belongs;
  };
  const Case cases[] = {
      {"root itself", repo_, false, true},
      {"root through a link", tmp_.path() / "alias", false, true},
      {"subdirectory", repo_ / "src" / "deep", false, true},
      {"subdirectory through a link", tmp_.path() / "src-alias", false, true},
      {"subdirectory, spelled with ..", repo_ / "src" / ".." / "src", false, true},
      {"gone subdirectory", repo_ / "removed", true, false},
      {"worktree with a .git file", repo_ / ".velmor" / "worktrees" / "wt", true, false},
      {"inside a worktree", repo_ / ".velmor" / "worktrees" / "wt" / "sub", true, false},
      {"inside a nested clone", repo_ / "vendor" / "mod", true, false},
      {"sibling whose name extends the root's", tmp_.path() / "my.repo-x", true, false},
      {"elsewhere", tmp_.path(), true, false},
      // A NUL cuts the text short for the file system: the text names no directory at all.
      {"root followed by a NUL", fs::path(repo_.string() + std::string(1, '\0') + "/elsewhere"), true,
       false},
      {"no cwd, exact folder", std::nullopt, true, true},
      {"no cwd, prefix folder", std::nullopt, false, false},
  };
  const fs::path dir = project("attribution");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = {R"({"type":"summary","summary":"x"})"};
    if (c.cwd) lines.push_back(cwd_line(*c.cwd));
    const fs::path log = write_log(dir / ("log" + std::to_string(n++) + ".jsonl"), lines);
    EXPECT_EQ(ClaudeLinkAdapter::session_belongs(log, repo_, c.exact), c.belongs);
  }
}

TEST_F(ClaudeAttribution, ExactAndPrefixFolders) {
  const fs::path exact = exact_project();
  const fs::path prefix = project(repo_key() + "-packages-desktop");
  // No recorded directory anywhere: only the exact folder's log may count.
  write_log(prefix / (std::string(kUuidB) + ".jsonl"), {R"({"type":"summary"})"}, 0);
  write_log(exact / (std::string(kUuidA) + ".jsonl"), {R"({"type":"summary"})"}, 10);
  EXPECT_EQ(adapter_.get_session_id(repo_), kUuidA);
  fs::remove(exact / (std::string(kUuidA) + ".jsonl"));
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "session-missing");
}

TEST_F(ClaudeAttribution, DirectoryRecordedTooLateIsNoDirectory) {
  // Fifty lines without "cwd" (blank ones count), then a foreign directory on line 51.
  std::vector<std::string> lines(30, "");
  lines.resize(50, R"({"type":"summary"})");
  lines.push_back(cwd_line(tmp_.path() / "foreign"));
  write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), lines);
  EXPECT_EQ(adapter_.get_session_id(repo_), kUuidA);  // the exact folder decides
  // One line earlier the foreign directory is read, and refuses the log.
  lines.erase(lines.begin());
  write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), lines);
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
}

TEST_F(ClaudeAttribution, NewestVerifiedNotNewest) {
  const fs::path dir = exact_project();
  write_log(dir / (uuid_n(1) + ".jsonl"), {cwd_line(tmp_.path() / "other")}, 0);  // newest, foreign
  write_log(dir / "agent-abc.jsonl", {cwd_line(repo_)}, 0);                       // not a session id
  write_log(dir / (uuid_n(2) + ".jsonl"), {cwd_line(repo_)}, 5);
  write_log(dir / (uuid_n(3) + ".jsonl"), {cwd_line(repo_)}, 9);
  EXPECT_EQ(adapter_.get_session_id(repo_), uuid_n(2));
  EXPECT_EQ(adapter_.resolve_session_file(repo_, std::nullopt), dir / (uuid_n(2) + ".jsonl"));
}

TEST_F(ClaudeAttribution, TieGoesToTheFolderListedFirst) {
  const fs::path a = exact_project();
  const fs::path b = project(repo_key() + "-sub");
  write_log(a / (uuid_n(1) + ".jsonl"), {cwd_line(repo_)}, 3);
  write_log(b / (uuid_n(2) + ".jsonl"), {cwd_line(repo_)}, 3);
  const auto dirs = ClaudeLinkAdapter::candidate_project_dirs(repo_);
  ASSERT_EQ(dirs.size(), 2u);
  const std::string first = dirs[0] == a ? uuid_n(1) : uuid_n(2);
  EXPECT_EQ(adapter_.get_session_id(repo_), first);
}

TEST_F(ClaudeAttribution, OnlyTheNewestTwentyFiveAreVerified) {
  const fs::path dir = project(repo_key() + "-packages-x");
  // 30 logs: the 25 newest recorded a foreign directory; the 5 oldest would verify.
  for (int i = 0; i < 30; ++i) {
    const fs::path cwd = i < 25 ? tmp_.path() / "foreign" : repo_;
    write_log(dir / (uuid_n(i) + ".jsonl"), {cwd_line(cwd)}, i);
  }
  {
    LogCapture log;
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_TRUE(log.contains("No session verified in the 25 newest of 30 candidates for " + repo_.string()));
  }
  for (int i = 20; i < 30; ++i) fs::remove(dir / (uuid_n(i) + ".jsonl"));
  LogCapture log;
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_FALSE(log.contains("No session verified"));
}

TEST_F(ClaudeAttribution, GivenSessionId) {
  const fs::path dir = project(repo_key() + "-sub");
  const std::string upper = "0B6E2A0E-3C1D-4C5E-9F1A-00000000000A";
  // The id names the session: its recorded directory is not checked.
  write_log(dir / (upper + ".jsonl"), {cwd_line(tmp_.path() / "foreign")});
  EXPECT_EQ(adapter_.resolve_session_file(repo_, upper), dir / (upper + ".jsonl"));
  EXPECT_EQ(adapter_.resolve_session_file(repo_, "0b6e2a0e-3c1d-4c5e-9f1a-00000000000a"), std::nullopt);
  EXPECT_EQ(adapter_.resolve_session_file(repo_, std::string(kUuidA)), std::nullopt);

  fs::create_directories(dir / (std::string(kUuidB) + ".jsonl"));  // a folder is no log
  EXPECT_EQ(adapter_.resolve_session_file(repo_, std::string(kUuidB)), std::nullopt);

  for (const std::string& bad : {"../" + upper, upper + ".jsonl", std::string("x")}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    EXPECT_EQ(adapter_.resolve_session_file(repo_, bad), std::nullopt);
    EXPECT_TRUE(log.contains("Rejecting non-UUID session_id: '" + bad + "'"));
  }
  LogCapture log;
  const std::string longer(80, 'z');
  EXPECT_EQ(adapter_.resolve_session_file(repo_, longer), std::nullopt);
  EXPECT_TRUE(log.contains("Rejecting non-UUID session_id: '" + std::string(50, 'z') + "'"));
}

TEST_F(ClaudeAttribution, SizeDoesNotMatterHere) {
  const fs::path log = write_log(exact_project() / (std::string(kUuidA) + ".jsonl"), {cwd_line(repo_)});
  pad_past_cap(log);
  EXPECT_EQ(adapter_.get_session_id(repo_), kUuidA);
  EXPECT_EQ(adapter_.get_session_facts(repo_), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "parse-error");
}

}  // namespace
