// Which Codex CLI rollout belongs to a session, and the session id it records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "velmor/agents/codex_link.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::codex_link::CodexLinkAdapter;
using velmor::agents::codex_link::is_session_uuid;
using velmor::testing::CodexHome;
using velmor::testing::CodexLogCapture;
using velmor::testing::kCodexIdA;
using velmor::testing::kCodexIdB;
using velmor::testing::meta_line;

using Locate = CodexHome;

// Pads n to the twelve-digit last group, so n = 101 gives 019a2b3c-4d5e-6f70-8a9b-000000000101;
// distinct n give distinct, well-formed ids.
std::string numbered_id(int n) {
  std::string digits = std::to_string(n);
  return "019a2b3c-4d5e-6f70-8a9b-" + std::string(12 - digits.size(), '0') + digits;
}

TEST(CodexSessionUuid, Shape) {
  EXPECT_TRUE(is_session_uuid(kCodexIdA));
  EXPECT_TRUE(is_session_uuid("019A2B3C-4D5E-6F70-8A9B-00000000000F"));
  // Rejected in turn: too short, empty, eleven and thirteen digits in the last group, a non-hex g,
  // an underscore separator, a trailing newline, a traversal path and a wildcard.
  for (const char* bad : {"abc", "", "019a2b3c-4d5e-6f70-8a9b-00000000000", "019a2b3c-4d5e-6f70-8a9b-0000000000001",
                          "019a2b3c-4d5e-6f70-8a9b-00000000000g", "019a2b3c_4d5e-6f70-8a9b-000000000001",
                          "019a2b3c-4d5e-6f70-8a9b-000000000001\n", "../../../../etc/passwd-000000000001",
                          "019a2b3c-4d5e-6f70-8a9b-00000000000*"}) {
    EXPECT_FALSE(is_session_uuid(bad)) << bad;
  }
}

TEST_F(Locate, RejectedIdsAreLoggedAndFindNothing) {
  repo_rollout(kCodexIdA);
  CodexLogCapture log;
  // Five bad ids, each passed to two functions, make the ten logged rejections counted below.
  for (const std::string& bad : std::vector<std::string>{"abc", "a/b", "*", "rollout-*", std::string(80, 'x')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CodexLinkAdapter::find_session_file_by_id(bad));
    // Never the repository's newest as a stand-in.
    EXPECT_FALSE(CodexLinkAdapter::resolve_session_file(repo_, bad));
  }
  EXPECT_EQ(log.count("Rejecting non-UUID codex session_id: "), 10u);
  EXPECT_TRUE(log.contains("Rejecting non-UUID codex session_id: 'abc'"));
  // The 80-character id appears in the log cut to 50 characters.
  EXPECT_TRUE(log.contains("Rejecting non-UUID codex session_id: '" + std::string(50, 'x') + "'"));
}

TEST_F(Locate, ExplicitIdWinsOutright) {
  // The third argument orders rollouts by time, a lower number being newer; here it only has to
  // differ from b.
  const fs::path a = repo_rollout(kCodexIdA, {}, 100);
  // Any folder depth, any date; the id is what matters.
  const fs::path b = write_rollout(sessions() / "2025" / "12" / "31" / rollout_name(kCodexIdB),
                                   {meta_line("/elsewhere", kCodexIdB)});
  // b records /elsewhere as its cwd and sits in an older date folder, yet an explicit id finds it:
  // the cwd is not consulted.
  EXPECT_EQ(CodexLinkAdapter::resolve_session_file(repo_, std::string(kCodexIdB)), b);
  EXPECT_EQ(CodexLinkAdapter::resolve_session_file(repo_, std::string(kCodexIdA)), a);
  // An upper-case id is well formed, but file names are matched as they are.
  EXPECT_FALSE(CodexLinkAdapter::find_session_file_by_id("019A2B3C-4D5E-6F70-8A9B-000000000001"));
  // A well-formed id without a rollout: nothing, and no fallback.
  EXPECT_FALSE(CodexLinkAdapter::resolve_session_file(repo_, numbered_id(9)));
  // None and the empty text both mean the repository's newest.
  EXPECT_EQ(CodexLinkAdapter::resolve_session_file(repo_, std::nullopt), a);
  // Both the absent id and the empty text fall back to the repository's newest rollout.
  EXPECT_EQ(CodexLinkAdapter::resolve_session_file(repo_, std::string()), a);
}

TEST_F(Locate, OnlyRolloutFilesInsideTheRootCount) {
  const fs::path outside = write_rollout(root_ / "outside" / rollout_name(kCodexIdA), {meta_line(repo_.string())});
  fs::create_directories(sessions() / "2026");
  // A link inside the sessions root whose target lies outside it does not count.
  fs::create_symlink(outside, sessions() / "2026" / rollout_name(kCodexIdA));
  // A folder with a rollout name is not a rollout either.
  fs::create_directories(sessions() / "2026" / rollout_name(kCodexIdB));  // a folder, not a file
  EXPECT_FALSE(CodexLinkAdapter::find_session_file_by_id(kCodexIdA));
  EXPECT_FALSE(CodexLinkAdapter::find_session_file_by_id(kCodexIdB));
  EXPECT_FALSE(CodexLinkAdapter::find_most_recent_session_file());
  EXPECT_FALSE(CodexLinkAdapter::find_most_recent_session_file(repo_.string()));

  // A link to a rollout inside the root is fine, and the found path is the link's.
  const fs::path real = repo_rollout(numbered_id(3));
  const fs::path link = sessions() / "2026" / rollout_name(numbered_id(4));
  fs::create_symlink(real, link);
  // The found path is the link's own path, not its resolved target.
  EXPECT_EQ(CodexLinkAdapter::find_session_file_by_id(numbered_id(4)), link);
}

TEST_F(Locate, SessionsRootThroughALinkWorks) {
  const fs::path real_home = root_ / "real-codex";
  write_rollout(real_home / "sessions" / "2026" / "01" / "01" / rollout_name(kCodexIdA), {meta_line(repo_.string())});
  fs::create_directories(home_);
  // The whole ~/.codex is a link to another folder; lookups still work and the returned path is
  // spelled through the link.
  fs::create_symlink(real_home, home_ / ".codex");
  const auto found = CodexLinkAdapter::find_session_file_by_id(kCodexIdA);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, sessions() / "2026" / "01" / "01" / rollout_name(kCodexIdA));
  EXPECT_EQ(adapter_.get_session_id(repo_), kCodexIdA);
}

TEST_F(Locate, CodexHomeReplacesTheHomeFolder) {
  repo_rollout(kCodexIdA);
  const fs::path other = root_ / "codex-home";
  env_.set("CODEX_HOME", other.string());
  // Once CODEX_HOME is set, rollouts under ~/.codex are not searched at all.
  EXPECT_FALSE(CodexLinkAdapter::find_session_file_by_id(kCodexIdA));
  EXPECT_FALSE(adapter_.get_session_id(repo_));
  const fs::path b = write_rollout(other / "sessions" / rollout_name(kCodexIdB), {meta_line(repo_.string(), kCodexIdB)});
  EXPECT_EQ(CodexLinkAdapter::find_session_file_by_id(kCodexIdB), b);
  EXPECT_EQ(adapter_.get_session_id(repo_), kCodexIdB);
  // An empty value names no folder: the home folder's sessions again.
  env_.set("CODEX_HOME", "");
  // An empty CODEX_HOME is treated as unset, so the ~/.codex rollout is found again.
  EXPECT_EQ(adapter_.get_session_id(repo_), kCodexIdA);
}

TEST_F(Locate, NewestRolloutOfThisRepository) {
  repo_rollout(kCodexIdA, {}, 300);
  const fs::path newer = repo_rollout(kCodexIdB, {}, 200);
  // Newer still, but of another repository or of a folder inside this one.
  write_rollout(sessions() / "x" / rollout_name(numbered_id(3)), {meta_line((root_ / "other").string(), numbered_id(3))}, 100);
  write_rollout(sessions() / "x" / rollout_name(numbered_id(4)), {meta_line((repo_ / "src").string(), numbered_id(4))}, 50);
  write_rollout(sessions() / "x" / rollout_name(numbered_id(5)), {meta_line(repo_.string() + "/", numbered_id(5))}, 40);
  EXPECT_EQ(CodexLinkAdapter::find_most_recent_session_file(repo_.string()), newer);
  EXPECT_EQ(adapter_.get_session_id(repo_), kCodexIdB);
  // Without a working directory: simply the newest.
  EXPECT_EQ(CodexLinkAdapter::find_most_recent_session_file(), sessions() / "x" / rollout_name(numbered_id(5)));
  // The repository's text is compared as a path's text: a trailing separator on our side is no difference.
  EXPECT_EQ(adapter_.get_session_id(repo_ / ""), kCodexIdB);
}

// No link is resolved on either side: a rollout recorded under the link's path matches only that
// path.
TEST_F(Locate, RepositoryReachedThroughALinkDoesNotMatch) {
  const fs::path link = root_ / "repo-link";
  fs::create_symlink(repo_, link);
  write_rollout(sessions() / rollout_name(kCodexIdA), {meta_line(link.string())});
  EXPECT_FALSE(adapter_.get_session_id(repo_));
  EXPECT_EQ(adapter_.get_session_id(link), kCodexIdA);
}

TEST_F(Locate, OnlyTheNewestThreeHundredAreRead) {
  repo_rollout(kCodexIdA, {}, 1000);
  // The repository's rollout is the oldest at 1000, and the 299 others at 1 to 299 are newer,
  // making it exactly the 300th newest.
  for (int i = 1; i < 300; ++i) {
    write_rollout(sessions() / "other" / rollout_name(numbered_id(100 + i)), {meta_line("/elsewhere")}, i);
  }
  EXPECT_EQ(adapter_.get_session_id(repo_), kCodexIdA);  // the 300th is still read
  // One more newer rollout at 0 pushes it to 301st, beyond what is read, so it is no longer found.
  write_rollout(sessions() / "other" / rollout_name(numbered_id(99)), {meta_line("/elsewhere")}, 0);
  EXPECT_FALSE(adapter_.get_session_id(repo_));  // now it is the 301st
}

TEST_F(Locate, RolloutCwdReadsTheFirstObjectOnly) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> cwd;
  };
  const std::vector<Case> cases = {
      {{"", "not json", "[1,2]", R"({"type":"session_meta","payload":{"cwd":"/r"}})"}, "/r"},
      {{R"({"type":"event_msg","payload":{}})", R"({"type":"session_meta","payload":{"cwd":"/r"}})"}, std::nullopt},
      {{R"({"type":"session_meta","payload":{"cwd":7}})"}, std::nullopt},
      {{R"({"type":"session_meta","payload":"x"})"}, std::nullopt},
      {{R"({"type":"session_meta"})"}, std::nullopt},
      {{R"({"type":"session_meta","payload":{"cwd":"/r/"}})"}, "/r/"},
      {{"", "  "}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = write_rollout(root_ / "cwd" / ("rollout-" + std::to_string(i) + ".jsonl"), cases[i].lines);
    EXPECT_EQ(CodexLinkAdapter::rollout_cwd(file), cases[i].cwd);
  }
  // What cannot be read gives none and says so once.
  CodexLogCapture log;
  // A missing file and a folder each give none and each log one read failure.
  EXPECT_FALSE(CodexLinkAdapter::rollout_cwd(root_ / "missing.jsonl"));
  EXPECT_FALSE(CodexLinkAdapter::rollout_cwd(root_));
  EXPECT_EQ(log.count("Codex session JSONL read failed"), 2u);
}

TEST_F(Locate, SessionIdReadsOnToTheFirstUsableMetaRecord) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {{R"({"type":"event_msg"})", "oops", R"({"type":"session_meta","payload":{"id":"abc"}})"}, "abc"},
      {{R"({"type":"session_meta","payload":{"id":"","cwd":"/r"}})", R"({"type":"session_meta","payload":{"id":"b"}})"}, "b"},
      {{R"({"type":"session_meta","payload":{"id":null}})", R"({"type":"session_meta","payload":{"id":0}})",
        R"({"type":"session_meta","payload":{"id":[]}})", R"({"type":"session_meta","payload":"x"})"},
       std::nullopt},
      {{R"({"type":"session_meta","payload":{"id":42}})"}, "42"},
      {{R"({"type":"session_meta","payload":{"id":true}})"}, "True"},
      {{R"({"type":"session_meta","payload":{"cwd":"/r"}})"}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = write_rollout(root_ / "ids" / ("rollout-" + std::to_string(i) + ".jsonl"), cases[i].lines);
    EXPECT_EQ(CodexLinkAdapter::extract_session_id_from_file(file), cases[i].id);
  }
  CodexLogCapture log;
  // Unlike rollout_cwd, a missing file gives none without logging.
  EXPECT_FALSE(CodexLinkAdapter::extract_session_id_from_file(root_ / "missing.jsonl"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Locate, EmptyIdStillMatchesTheRepository) {
  write_rollout(sessions() / rollout_name(kCodexIdA),
                {R"({"type":"session_meta","payload":{"id":"","cwd":")" + repo_.string() + R"("}})"});
  // The id is empty so get_session_id finds nothing, but the rollout still matches the repository
  // by cwd and resolve_session_file returns it.
  EXPECT_FALSE(adapter_.get_session_id(repo_));
  EXPECT_TRUE(CodexLinkAdapter::resolve_session_file(repo_, std::nullopt));
}

TEST_F(Locate, UnreadableCandidateIsPassedOver) {
  // The superuser can read the locked file, so the case would not test anything.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const fs::path older = repo_rollout(kCodexIdA, {}, 100);
  const fs::path locked = repo_rollout(kCodexIdB, {}, 0);
  // The newer rollout at 0 is made unreadable; the older one must win and the failure be logged
  // once.
  fs::permissions(locked, fs::perms::none);
  CodexLogCapture log;
  EXPECT_EQ(CodexLinkAdapter::find_most_recent_session_file(repo_.string()), older);
  EXPECT_EQ(log.count("Codex session JSONL read failed"), 1u);
  // Access is restored so the fixture can remove the file afterwards.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(Locate, MissingSessionsFolderIsQuiet) {
  CodexLogCapture log;
  EXPECT_FALSE(adapter_.get_session_id(repo_));
  EXPECT_FALSE(CodexLinkAdapter::find_most_recent_session_file());
  EXPECT_FALSE(CodexLinkAdapter::find_session_file_by_id(kCodexIdA));
  EXPECT_TRUE(log.lines().empty());
  // A plain file where the folder should be is no folder either.
  tmp_.write("home/.codex/sessions", "x");
  EXPECT_FALSE(adapter_.get_session_id(repo_));
}

}  // namespace
