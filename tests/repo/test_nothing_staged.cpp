/*
 * Checks nothing_staged against git's own diff --cached across a table of repository states. Each
 * row starts from a fresh or committed sandbox, applies its steps, records git's listing, and then
 * asks nothing_staged; a true answer is only ever allowed where git listed nothing. A second test
 * confirms that map_cmd's staged lists still come from git. A third cuts and bit-flips index and
 * pack files, where a cut index must never give true and no damage may crash the reader.
 */
#include "velmor/repo/nothing_staged.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "velmor/repo/map_cmd.hpp"

namespace velmor::repo {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::GitSandbox;

// The variables that send git elsewhere, cleared so that the test's own environment (a test
// run from inside a git hook) cannot decide a row.
void clear_git_redirects(EnvGuard& guard) {
  // Each name is unset through the guard for the rest of the test.
  for (const char* name :
       {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_REPLACE_REF_BASE"})
    guard.unset(name);
}

void overwrite(const fs::path& file, const std::string& bytes) {
  // Adds owner write first, because git stores object files read-only and the write would fail
  // otherwise.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path loose_object(const GitSandbox& sandbox, const std::string& rev) {
  // rev-parse prints the id with a trailing newline, which pop_back removes.
  std::string id = sandbox.git({"rev-parse", rev});
  id.pop_back();
  // Loose objects live under a folder named by the first two hex characters, with the rest as the
  // file name.
  return sandbox.repo() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

void commit_one(const GitSandbox& sandbox) {
  sandbox.write("a.txt", "a\n");
  sandbox.write("dir/b.txt", "b\n");
  sandbox.git({"add", "-A"});
  sandbox.git({"commit", "-q", "-m", "one"});
}

// A repository of a fresh `git init` before each row's steps, or one with a first commit.
enum class Start { fresh, committed, committed_sha256 };

struct Row {
  const char* name;
  Start start;
  std::function<void(GitSandbox&)> then;
  // When set, nothing_staged must return exactly this value.
  std::optional<bool> sure;        // none: either answer, as long as a "sure" is right
  // The work tree is a sibling of the sandbox's repository folder, so linked can name a worktree
  // created beside it.
  const char* work_tree = "repo";  // beside the sandbox's repository, the one asked about
  // Variables set only around the nothing_staged call, after git's listing has been recorded.
  std::vector<std::pair<std::string, std::string>> env{};
};

void prepare(GitSandbox& s, Start start) {
  if (start == Start::committed_sha256) {
    // Removing .git also drops the sandbox's identity settings, so user.name and user.email are
    // set again for the next commit.
    fs::remove_all(s.repo() / ".git");
    s.git({"init", "-q", "-b", "main", "--object-format=sha256"});
    s.git({"config", "user.name", "Test User"});
    s.git({"config", "user.email", "test@example.com"});
  }
  if (start != Start::fresh) commit_one(s);
}

void stage_change(GitSandbox& s) {
  s.write("a.txt", "changed\n");
  s.git({"add", "a.txt"});
}

void add_linked_work_tree(GitSandbox& s) {
  s.git({"worktree", "add", "-q", "-b", "side", (s.repo().parent_path() / "linked").string()});
}

// git then reads an empty tree in place of HEAD's, and lists every file as added.
void replace_head(GitSandbox& s) {
  // mktree with no input prints the id of the empty tree, followed by a newline.
  std::string empty_tree = s.git({"mktree"});
  empty_tree.pop_back();
  std::string other = s.git({"commit-tree", empty_tree, "-m", "other"});
  other.pop_back();
  // From now on git reads the replacement commit wherever HEAD's commit is asked for.
  s.git({"replace", "HEAD", other});
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"fresh repository", Start::fresh, nullptr, true},
      {"unborn with a staged file", Start::fresh, stage_change, false},
      {"unborn, staged and taken back", Start::fresh,
       [](GitSandbox& s) {
         stage_change(s);
         s.git({"rm", "-q", "--cached", "a.txt"});
       },
       true},
      {"unborn with a split index", Start::fresh,
       [](GitSandbox& s) {
         // An entry older than the index goes to the shared index: this one then counts none.
         const fs::path file = s.write("a.txt", "a\n");
         // Back-dating the file by an hour makes its entry older than the index.
         fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
         s.git({"add", "a.txt"});
         s.git({"update-index", "--split-index"});
         // Bytes 8 to 11 of the index header hold the entry count; all zeros shows that the entry
         // went to the shared index.
         EXPECT_EQ(read_bytes(s.repo() / ".git" / "index").substr(8, 4), std::string(4, '\0'));
       },
       false},
      {"clean after a commit", Start::committed,
       [](GitSandbox& s) { EXPECT_TRUE(fs::exists(loose_object(s, "HEAD"))); }, true},
      {"packed commit and packed refs", Start::committed,
       [](GitSandbox& s) {
         s.git({"gc", "-q"});
         // After gc the commit lives only in a pack and main only in packed-refs, so both must be
         // read from there.
         EXPECT_FALSE(fs::exists(loose_object(s, "HEAD")));
         EXPECT_FALSE(fs::exists(s.repo() / ".git" / "refs" / "heads" / "main"));
       },
       true},
      {"a file staged after a commit", Start::committed, stage_change, false},
      {"a staged file taken back by reset", Start::committed,
       [](GitSandbox& s) {
         s.write("c.txt", "c\n");
         s.git({"add", "c.txt"});
         s.git({"reset", "-q"});
       },
       std::nullopt},
      {"HEAD moved by a soft reset", Start::committed,
       [](GitSandbox& s) {
         s.write("a.txt", "two\n");
         s.git({"commit", "-q", "-am", "two"});
         s.git({"reset", "-q", "--soft", "HEAD~"});
       },
       false},
      {"detached HEAD", Start::committed,
       [](GitSandbox& s) {
         s.git({"checkout", "-q", "--detach"});
       },
       true},
      {"index version 4", Start::committed,
       [](GitSandbox& s) {
         s.git({"update-index", "--index-version", "4"});
         // write-tree refreshes the cache tree after the index was rewritten as version 4.
         s.git({"write-tree"});  // a fresh cache tree in the rewritten index
       },
       true},
      {"an intent-to-add entry (index version 3)", Start::committed,
       [](GitSandbox& s) {
         s.write("new.txt", "n\n");
         // An intent-to-add entry needs extended flags, which make git write index version 3.
         s.git({"add", "-N", "new.txt"});
       },
       std::nullopt},
      {"a path longer than an entry's flags hold", Start::committed,
       [](GitSandbox& s) {
         std::string deep;
         // 17 parts of 250 characters, each with a slash, plus f.txt give 4256 characters, past
         // the 4095 that an entry's 12-bit length field holds.
         for (int i = 0; i < 17; ++i) deep += std::string(250, static_cast<char>('a' + i)) + "/";
         std::string blob = s.git({"hash-object", "-w", "a.txt"});
         blob.pop_back();
         // Past what a path on disk may be: only the index holds it.
         s.git({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + deep + "f.txt"});
         s.git({"commit", "-q", "-m", "deep"});
       },
       true},
      {"split index", Start::committed,
       [](GitSandbox& s) {
         s.git({"update-index", "--split-index"});
       },
       false},
      {"linked work tree", Start::committed, add_linked_work_tree, true, "linked"},
      {"linked work tree with a staged file", Start::committed,
       [](GitSandbox& s) {
         add_linked_work_tree(s);
         const fs::path linked = s.repo().parent_path() / "linked";
         std::ofstream(linked / "a.txt") << "changed\n";
         s.git({"-C", linked.string(), "add", "a.txt"});
       },
       false, "linked"},
      {"HEAD's commit replaced", Start::committed, replace_head, false},
      {"HEAD's commit replaced by a packed ref", Start::committed,
       [](GitSandbox& s) {
         replace_head(s);
         s.git({"pack-refs", "--all"});
         // With the loose replace ref removed, the replacement is found only in packed-refs.
         fs::remove_all(s.repo() / ".git" / "refs" / "replace");
       },
       false},
      {"GIT_INDEX_FILE names another index",
       Start::committed,
       nullptr,
       false,
       "repo",
       {{"GIT_INDEX_FILE", "/nonexistent/index"}}},
      {"truncated index", Start::committed,
       [](GitSandbox& s) {
         const fs::path index = s.repo() / ".git" / "index";
         // Keeps only the first 60 bytes of the index.
         overwrite(index, read_bytes(index).substr(0, 60));
       },
       false},
      {"corrupt loose commit", Start::committed,
       [](GitSandbox& s) {
         const fs::path object = loose_object(s, "HEAD");
         std::string bytes = read_bytes(object);
         // Keeps the first two bytes and inverts every byte after them.
         for (std::size_t i = 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
         overwrite(object, bytes);
       },
       false},
      {"SHA-256 repository", Start::committed_sha256, nullptr, true},
      {"SHA-256 repository, packed", Start::committed_sha256,
       [](GitSandbox& s) {
         s.git({"gc", "-q"});
       },
       true},
  };
  return table;
}

// Each row: the expected answer where there is one, and in every row a "sure" that git agrees
// with (its list empty).
TEST(NothingStaged, SureOnlyWhereGitListsNothing) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    GitSandbox sandbox;
    EnvGuard clean;
    clear_git_redirects(clean);
    prepare(sandbox, row.start);
    if (row.then) row.then(sandbox);
    // Resolves the row's work tree beside the repository: repo itself or the linked worktree.
    const fs::path tree = sandbox.repo().parent_path() / row.work_tree;
    // What git prints, also where it refuses a damaged repository.
    const std::string listed =
        testing::run_program({"git", "-C", tree.string(), "diff", "--cached", "--name-only"}).out;
    EnvGuard env;
    for (const auto& [name, value] : row.env) env.set(name, value);
    const bool sure = nothing_staged(tree);
    if (row.sure) {
      EXPECT_EQ(sure, *row.sure);
    }
    // Checked for every row: whenever nothing_staged says true, git's listing must be empty.
    if (sure) {
      EXPECT_EQ(listed, "");
    }
  }
}

// The staged lists still come from git whenever something is staged.
TEST(NothingStaged, StagedListsStillNameTheStagedFile) {
  GitSandbox sandbox;
  EnvGuard clean;
  clear_git_redirects(clean);
  commit_one(sandbox);
  // Both lists are empty after a clean commit and name a.txt as modified once it is staged.
  EXPECT_TRUE(map_cmd::get_staged_file_names(sandbox.repo()).empty());
  EXPECT_TRUE(map_cmd::get_staged_files_with_status(sandbox.repo()).empty());
  stage_change(sandbox);
  EXPECT_EQ(map_cmd::get_staged_file_names(sandbox.repo()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(map_cmd::get_staged_files_with_status(sandbox.repo()),
            (map_cmd::FileStatuses{{"a.txt", "M"}}));
}

// A cut index is never read as sure, and no damaged index or pack crashes the reader.
TEST(NothingStaged, DamagedFilesNeverCrashNorMislead) {
  GitSandbox sandbox;
  EnvGuard clean;
  clear_git_redirects(clean);
  commit_one(sandbox);
  const fs::path index = sandbox.repo() / ".git" / "index";
  // Runs once per index version, each time writing a fresh cache tree and checking that the intact
  // index reads as true.
  for (const char* version : {"2", "4"}) {
    sandbox.git({"update-index", "--index-version", version});
    sandbox.git({"write-tree"});
    ASSERT_TRUE(nothing_staged(sandbox.repo())) << "version " << version;
    const std::string whole = read_bytes(index);
    // Every proper prefix of the index, from 0 bytes up to one short of the whole, must give
    // false.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      overwrite(index, whole.substr(0, cut));
      EXPECT_FALSE(nothing_staged(sandbox.repo())) << "version " << version << " cut at " << cut;
    }
    // Each single byte XORed with 0x5a: the answer is ignored, and only a crash would fail.
    for (std::size_t at = 0; at < whole.size(); ++at) {
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
      overwrite(index, damaged);
      (void)nothing_staged(sandbox.repo());
    }
    // The intact index is put back before the next version and before gc.
    overwrite(index, whole);
  }
  sandbox.git({"gc", "-q"});
  ASSERT_TRUE(nothing_staged(sandbox.repo()));
  for (fs::directory_iterator it(sandbox.repo() / ".git" / "objects" / "pack"), end; it != end;
       ++it) {
    const fs::path file = it->path();
    if (file.extension() != ".idx" && file.extension() != ".pack") continue;
    const std::string bytes = read_bytes(file);
    // The whole pack index; the pack's header and first objects.
    const std::size_t reach =
        file.extension() == ".idx" ? bytes.size() : std::min<std::size_t>(bytes.size(), 600);
    for (std::size_t at = 0; at < reach; ++at) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
      overwrite(file, damaged);
      (void)nothing_staged(sandbox.repo());
    }
    // Each file is restored before the next, so only one file is damaged at a time, and the final
    // check expects true again.
    overwrite(file, bytes);
  }
  EXPECT_TRUE(nothing_staged(sandbox.repo()));
}

}  // namespace
}  // namespace velmor::repo
