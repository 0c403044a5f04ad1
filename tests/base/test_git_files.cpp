/*
 * Holds the git_files readers, which answer questions about a repository from its files alone, to
 * what git itself says of the same repository. Each case builds a repository in a GitSandbox with
 * real git commands, asks the reader, and compares with git's printed answer fetched through
 * git_says. Where the reader is unsure or gives nothing, only that is checked and git's answer is
 * not compared. An EnvGuard with keep_git_here unsets the variables that redirect git at the start
 * of each case, so reader and git look at the same folders. Some cases then set one back to see
 * the reader decline.
 */
#include "velmor/base/git_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env_guard.hpp"

namespace velmor::base::git_files {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::GitSandbox;
using Kind = RefValue::Kind;

// What git answers in `tree`, its line end dropped; none when it fails.
std::optional<std::string> git_says(const fs::path& tree, std::vector<std::string> args) {
  // git -C runs git as if started in tree, so its answer concerns that work tree.
  args.insert(args.begin(), {"git", "-C", tree.string()});
  testing::RunResult run = testing::run_program(args);
  // A failed git gives no answer, which compares unequal to any answer the reader gives; otherwise
  // trailing newlines are removed.
  if (run.status != 0) return std::nullopt;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

void append(const fs::path& file, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so git sees the text
  // at once.
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

void commit(GitSandbox& s, const std::string& file, const std::string& message) {
  // The file's text is the message, so each new message changes the file and git has something to
  // commit.
  s.write(file, message + "\n");
  s.git({"add", file});
  s.git({"commit", "-q", "-m", message});
}

// The variables that send git elsewhere, unset for the life of `env`.
void keep_git_here(EnvGuard& env) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                           "GIT_OBJECT_DIRECTORY", "GIT_NAMESPACE"})
    env.unset(name);
}

// A path next to the sandbox's repository folder, for work trees and git folders kept outside it.
fs::path beside(const GitSandbox& s, const char* name) { return s.repo().parent_path() / name; }

// A repository state made by git from a fresh `git init -b main`, and what the reader must say
// of it: whether it finds the git folders, HEAD's kind, and some refs' kinds. Wherever it
// answers, every row also holds it to git's own answer.
struct Row {
  const char* name;
  std::function<void(GitSandbox&)> make;
  // Defaults: found, HEAD on a branch, no refs checked, the work tree named repo, and git reading
  // the repository.
  bool located = true;
  Head::Kind head = Head::Kind::branch;
  std::vector<std::pair<const char*, Kind>> refs{};
  const char* work_tree = "repo";
  bool git_fails = false;  // git refuses the repository: HEAD and the reflog are not compared
};

const std::vector<Row>& rows() {
  // Built once on first call and kept for the life of the program.
  static const std::vector<Row> table = {
      {"fresh repository", nullptr, true, Head::Kind::branch, {{"refs/heads/main", Kind::absent}}},
      {"a commit on a loose ref",
       [](GitSandbox& s) { commit(s, "a.txt", "one"); },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::id}, {"refs/heads/other", Kind::absent}}},
      {"packed refs with a peeled tag",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         // An annotated tag: rev-parse gives the tag object's own id, and the reader has to give
         // the same, not the commit it peels to.
         s.git({"tag", "-a", "-m", "tag", "v1"});
         // Packing moves every ref into packed-refs, where the tag also gets its peeled line.
         s.git({"pack-refs", "--all"});
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::id}, {"refs/tags/v1", Kind::id}, {"refs/tags/v2", Kind::absent}}},
      {"a loose ref newer than its packed line",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         s.git({"pack-refs", "--all"});
         // The new commit writes a loose ref, which has to win over the older packed line.
         commit(s, "a.txt", "two");
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::id}}},
      {"notes and a remote's notes",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         s.git({"notes", "--ref", "refs/notes/velmor", "add", "-m", "record", "HEAD"});
         s.git({"update-ref", "refs/notes/remotes/origin/velmor", "refs/notes/velmor"});
         s.git({"pack-refs", "--all"});
         // After packing, this append gives refs/notes/velmor a newer loose value, while the
         // remote's notes ref stays only packed.
         s.git({"notes", "--ref", "refs/notes/velmor", "append", "-m", "more", "HEAD"});
       },
       true,
       Head::Kind::branch,
       {{"refs/notes/velmor", Kind::id}, {"refs/notes/remotes/origin/velmor", Kind::id}}},
      {"reflog lines git skips",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         // The first reflog line supplies the ids, name and message that each damaged line below
         // reuses.
         const fs::path log = s.repo() / ".git" / "logs" / "HEAD";
         std::string line;
         std::getline(std::ifstream(log), line);
         // tab ends the ids, name and time part; zone is the space before the time zone, and time
         // the space before the timestamp.
         const std::size_t tab = line.find('\t');
         const std::size_t zone = line.rfind(' ', tab);
         // Searching from zone - 1 skips the zone's own space.
         const std::size_t time = line.rfind(' ', zone - 1);
         append(log, "not a reflog line\n");
         // Each appended line spoils one part: the whole line, the timestamp set to 0, the zone
         // cut to three characters, or the message dropped. The comparison with git reflog below
         // decides which ones count.
         append(log, line.substr(0, time + 1) + "0" + line.substr(zone) + "\n");
         append(log, line.substr(0, zone) + " +01\tshort zone\n");
         append(log, line.substr(0, tab) + "\n");  // no message: shown
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::id}}},
      {"detached HEAD",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         s.git({"checkout", "-q", "--detach"});
       },
       true, Head::Kind::detached},
      {"a symbolic ref and a ref of the work tree",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         // A ref whose file names another ref, and a ref git keeps per work tree: the reader says
         // unsure for both rather than guess.
         s.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         s.git({"update-ref", "refs/bisect/bad", "HEAD"});
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/alias", Kind::unsure}, {"refs/bisect/bad", Kind::unsure}}},
      {"a ref name git refuses",
       [](GitSandbox& s) { commit(s, "a.txt", "one"); },
       true,
       Head::Kind::branch,
       {{"refs/heads/../HEAD", Kind::unsure}, {"refs/heads/a.lock", Kind::unsure}}},
      {"refs in a reftable",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         // An empty reftable folder is enough for the reader to stop trusting the loose and packed
         // files.
         fs::create_directory(s.repo() / ".git" / "reftable");
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::unsure}}},
      {"packed refs cut short",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         s.git({"pack-refs", "--all"});
         // Four stray characters leave packed-refs with a partial last line; git refuses the
         // repository and the reader answers unsure for every ref.
         append(s.repo() / ".git" / "packed-refs", "0123");
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::unsure}, {"refs/heads/other", Kind::unsure}},
       "repo",
       true},
      {"a linked work tree",
       [](GitSandbox& s) {
         commit(s, "a.txt", "one");
         // The linked tree's HEAD is on side; the commit that follows moves main, so both are read
         // from the shared refs.
         s.git({"worktree", "add", "-q", "-b", "side", beside(s, "linked").string()});
         commit(s, "a.txt", "two");
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/side", Kind::id}, {"refs/heads/main", Kind::id}},
       "linked"},
      {"a git folder kept apart",
       [](GitSandbox& s) {
         fs::remove_all(s.repo() / ".git");
         // The repository is made again with .git as a file naming a folder beside it; user name
         // and email are set in the new config before committing.
         s.git({"init", "-q", "-b", "main", "--separate-git-dir", beside(s, "apart.git").string()});
         s.git({"config", "user.name", "Test User"});
         s.git({"config", "user.email", "test@example.com"});
         commit(s, "a.txt", "one");
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::id}}},
      {"SHA-256 repository",
       [](GitSandbox& s) {
         fs::remove_all(s.repo() / ".git");
         // A repository of 64-character ids, with a packed tag and a newer loose main.
         s.git({"init", "-q", "-b", "main", "--object-format=sha256"});
         s.git({"config", "user.name", "Test User"});
         s.git({"config", "user.email", "test@example.com"});
         commit(s, "a.txt", "one");
         s.git({"tag", "v1"});
         s.git({"pack-refs", "--all"});
         commit(s, "a.txt", "two");
       },
       true,
       Head::Kind::branch,
       {{"refs/heads/main", Kind::id}, {"refs/tags/v1", Kind::id}}},
      {"a .git file naming no repository",
       [](GitSandbox& s) {
         fs::remove_all(s.repo() / ".git");
         fs::create_directory(beside(s, "empty"));
         // The .git file names an empty folder, which is no repository, so nothing is located.
         s.write(".git", "gitdir: " + beside(s, "empty").string() + "\n");
       },
       false},
      {"a .git file not as git writes it",
       [](GitSandbox& s) {
         const fs::path apart = beside(s, "moved.git");
         fs::rename(s.repo() / ".git", apart);
         // Without the space after gitdir:, the file is not as git writes it, and the reader does
         // not locate it.
         s.write(".git", "gitdir:" + apart.string() + "\n");
       },
       false},
  };
  return table;
}

// The folder git names, or none.
std::optional<fs::path> git_folder(const fs::path& tree, const char* which) {
  // --path-format=absolute gives full paths, compared below with fs::equivalent, which follows
  // links.
  const std::optional<std::string> said =
      git_says(tree, {"rev-parse", "--path-format=absolute", which});
  if (!said) return std::nullopt;
  return fs::path(*said);
}

TEST(GitFiles, AnswersAsGitDoesWhereSure) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    GitSandbox sandbox;
    EnvGuard clean;
    keep_git_here(clean);
    if (row.make) row.make(sandbox);
    const fs::path tree = beside(sandbox, row.work_tree);

    const std::optional<GitDirs> dirs = locate(tree);
    ASSERT_EQ(dirs.has_value(), row.located);
    if (!dirs) continue;
    // own and common have to be the folders git names, compared by identity rather than by
    // spelling.
    EXPECT_TRUE(fs::equivalent(dirs->own, *git_folder(tree, "--git-dir")));
    EXPECT_TRUE(fs::equivalent(dirs->common, *git_folder(tree, "--git-common-dir")));

    const Head head = read_head(*dirs);
    EXPECT_EQ(head.kind, row.head);
    // Where git refuses the repository only its refusal is checked; the reader's unsure answers
    // have nothing to compare with.
    if (row.git_fails) {
      EXPECT_EQ(git_says(tree, {"rev-parse", "HEAD"}), std::nullopt);
    } else if (head.kind == Head::Kind::branch) {
      // A branch HEAD gives the full ref name, as symbolic-ref prints it.
      EXPECT_EQ(head.branch, git_says(tree, {"symbolic-ref", "-q", "HEAD"}));
    } else if (head.kind == Head::Kind::detached) {
      EXPECT_EQ(head.id, git_says(tree, {"rev-parse", "HEAD"}));
    }

    for (const auto& [name, kind] : row.refs) {
      SCOPED_TRACE(name);
      const RefValue value = read_ref(*dirs, name);
      EXPECT_EQ(value.kind, kind);
      // An id has to match git's exactly, and absent has to mean git finds none; unsure is not
      // compared.
      const std::optional<std::string> id = git_says(tree, {"rev-parse", "-q", "--verify", name});
      if (value.kind == Kind::id) {
        EXPECT_EQ(value.id, id);
      } else if (value.kind == Kind::absent) {
        EXPECT_EQ(id, std::nullopt);
      }
    }

    if (row.git_fails) continue;
    // HEAD's reflog, newest first as `git reflog` shows it: the new id and the message, the
    // lines git skips as damaged skipped.
    std::vector<std::string> ours;
    // Lines are read oldest first and each parsed one goes to the front, so the list ends newest
    // first.
    std::ifstream log(head_reflog(*dirs), std::ios::binary);
    for (std::string line; std::getline(log, line);) {
      if (const std::optional<ReflogLine> read = reflog_line(line))
        ours.insert(ours.begin(), std::string(read->new_id) + " " + std::string(read->message));
    }
    std::vector<std::string> shown;
    // %H is the new id and %gs the reflog message, the same pair built above.
    const std::string listed =
        git_says(tree, {"reflog", "show", "--format=%H %gs", "HEAD"}).value_or("");
    for (std::size_t at = 0; at < listed.size();) {
      // With no final newline find returns npos, so min takes the rest; an empty listing gives an
      // empty list.
      const std::size_t end = std::min(listed.find('\n', at), listed.size());
      shown.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(ours, shown);
  }
}

// Where the environment sends a git started here elsewhere, the files are not read. A linked
// work tree's hooks run with GIT_DIR naming its own folder: that sends git nowhere else.
TEST(GitFiles, LocatedAsGitOnlyWhereTheEnvironmentKeepsGitThere) {
  GitSandbox sandbox;
  commit(sandbox, "a.txt", "one");
  sandbox.git({"worktree", "add", "-q", "-b", "side", beside(sandbox, "linked").string()});
  const fs::path linked = beside(sandbox, "linked");
  // The linked tree's own folder inside the main git folder.
  const std::string own = (sandbox.repo() / ".git" / "worktrees" / "linked").string();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool refs;   // located for the refs
    bool index;  // located for the index
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, true, true},
      {"GIT_DIR naming its own folder", {{"GIT_DIR", own}}, true, true},
      {"and the index a hook is given",
       {{"GIT_DIR", own}, {"GIT_INDEX_FILE", own + "/index"}},
       true,
       false},
      {"GIT_DIR naming the main work tree's",
       {{"GIT_DIR", (sandbox.repo() / ".git").string()}},
       false,
       false},
      {"GIT_DIR naming nothing", {{"GIT_DIR", "/nonexistent"}}, false, false},
      {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", (sandbox.repo() / ".git").string()}}, false, false},
      {"GIT_NAMESPACE", {{"GIT_NAMESPACE", "other"}}, false, false},
      {"GIT_WORK_TREE", {{"GIT_WORK_TREE", sandbox.repo().string()}}, true, false},
      {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", "/nonexistent"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    keep_git_here(env);
    // All redirecting variables are unset first, so only the case's own are present.
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Refs and index are asked separately: a variable naming another index, work tree or object
    // folder leaves the refs readable but not the index.
    EXPECT_EQ(locate_as_git(linked, Reads::refs).has_value(), c.refs);
    EXPECT_EQ(locate_as_git(linked, Reads::index).has_value(), c.index);
  }
}

// The index as git left it, read without git: whether it holds a path, as `git ls-files` says,
// and its tree where its cache holds it, as `git write-tree` says. A split or sparse index, an
// index of other ids and a damaged one are left to git.
TEST(GitFiles, TheIndexReadAsGitReadsIt) {
  struct Case {
    const char* name;
    std::function<void(GitSandbox&)> make;
    bool read = true;  // answered without git
    bool tree = true;  // the tree among the answers
  };
  // Writes a file holding its own name and stages it.
  const auto add = [](GitSandbox& s, const std::string& file) {
    s.write(file, file + "\n");
    s.git({"add", file});
  };
  const std::vector<Case> cases = {
      {"no index yet", nullptr, false, false},
      {"staged, never written as a tree", [&](GitSandbox& s) { add(s, "src/a/b.txt"); }, true,
       false},
      {"committed", [&](GitSandbox& s) { commit(s, "src/a/b.txt", "one"); }},
      {"the attestation staged",
       [&](GitSandbox& s) {
         commit(s, "src/a/b.txt", "one");
         add(s, ".commit-attestation.yaml");
         // write-tree after staging fills in the index's tree again, so the tree is known although
         // the index changed.
         s.git({"write-tree"});
       }},
      {"version 4, names sharing their starts",
       [&](GitSandbox& s) {
         // Version 4 stores each name by sharing the start of the one before, which the reader has
         // to undo; the four names share starts of different lengths.
         s.git({"config", "index.version", "4"});
         for (const char* file : {"src/a/b.txt", "src/a/bc.txt", "src/b.txt", "top.txt"})
           add(s, file);
         s.git({"commit", "-q", "-m", "four"});
         add(s, ".commit-attestation.yaml");
         s.git({"write-tree"});
       }},
      {"version 3, an entry added with intent",
       [&](GitSandbox& s) {
         commit(s, "src/a/b.txt", "one");
         s.write(".commit-attestation.yaml", "x\n");
         // An intent-to-add entry: the index is read, but no tree is given.
         s.git({"add", "-N", ".commit-attestation.yaml"});
       },
       true, false},
      {"a split index",
       [&](GitSandbox& s) {
         commit(s, "src/a/b.txt", "one");
         // A split index keeps entries in a second file, and the reader declines it.
         s.git({"update-index", "--split-index"});
       },
       false, false},
      {"a damaged index",
       [&](GitSandbox& s) {
         commit(s, "src/a/b.txt", "one");
         // Cut to 40 bytes, the index is damaged and left to git.
         fs::resize_file(s.repo() / ".git" / "index", 40);
       },
       false, false},
      {"ids other than SHA-1 set",
       [&](GitSandbox& s) {
         commit(s, "src/a/b.txt", "one");
         // The objectFormat setting is present, though it names SHA-1, and its presence alone
         // makes the reader decline.
         append(s.repo() / ".git" / "config", "[extensions]\n\tobjectFormat = sha1\n");
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    EnvGuard clean;
    keep_git_here(clean);
    if (c.make) c.make(sandbox);
    // src/a is a folder, which no index entry names; src/b is a prefix of src/b.txt in one case
    // but names nothing itself.
    for (const std::string path : {".commit-attestation.yaml", "src/a/b.txt", "src/a", "src/b"}) {
      SCOPED_TRACE(path);
      const std::optional<IndexFacts> facts = read_index_facts(sandbox.repo(), path);
      ASSERT_EQ(facts.has_value(), c.read);
      if (!facts) continue;
      // An entry of that very name: a folder's name holds none.
      const std::string listed =
          "\n" + git_says(sandbox.repo(), {"ls-files", "--cached"}).value_or("") + "\n";
      EXPECT_EQ(facts->holds, listed.find("\n" + path + "\n") != std::string::npos);
      ASSERT_EQ(facts->tree.has_value(), c.tree);
      if (facts->tree) {
        // Where the reader knows a tree, it has to be the one write-tree prints.
        EXPECT_EQ(facts->tree, git_says(sandbox.repo(), {"write-tree"}));
      }
    }
  }
}

// An extension git does not know is skipped where git marks it optional (its signature starts
// with 'A' to 'Z') and refused otherwise; the reader answers exactly where git reads the index.
TEST(GitFiles, AnIndexExtensionIsReadOnlyWhereGitMayIgnoreIt) {
  struct Case {
    const char* signature;
    bool read;
  };
  // Upper-case first letters are optional. Lower case, a digit, and @ and [, the characters just
  // outside A to Z in ASCII, are not.
  const std::vector<Case> cases = {
      {"ZZZZ", true},  {"Avel", true},  {"abcd", false}, {"velm", false},
      {"zzzz", false}, {"0abc", false}, {"@abc", false}, {"[abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    GitSandbox sandbox;
    EnvGuard clean;
    keep_git_here(clean);
    commit(sandbox, "a.txt", "one");
    const fs::path file = sandbox.repo() / ".git" / "index";
    std::string index;
    {
      std::ifstream in(file, std::ios::binary);
      index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // At least a 12-byte header and the 20-byte checksum.
    ASSERT_GT(index.size(), 32u);
    // The extension goes last, before the checksum, which is made again so that git reads on.
    const std::string payload = "velmor";
    // The 20-byte SHA-1 trailer is cut off and the four-character signature appended.
    std::string body = index.substr(0, index.size() - 20) + c.signature;
    // The extension's size is four big-endian bytes, here three zeros and 6, followed by the
    // payload.
    body += std::string("\0\0\0", 3) + static_cast<char>(payload.size()) + payload;
    testing::RunOptions options;
    options.stdin_data = body;
    // sha1sum prints the hash of the new body in hex.
    const testing::RunResult sum = testing::run_program({"sha1sum"}, options);
    ASSERT_EQ(sum.status, 0) << sum.err;
    std::string checksum;
    // Pairs of hex digits at 0, 2 and so on up to 38 become the 20 raw bytes that end the index.
    for (std::size_t at = 0; at + 1 < 40 && at + 1 < sum.out.size(); at += 2)
      checksum.push_back(static_cast<char>(std::stoi(sum.out.substr(at, 2), nullptr, 16)));
    // The index is rewritten as the new body followed by its checksum.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body << checksum;

    // git's own reading is checked too, so each row's expectation is held to what git does.
    const bool git_reads = git_says(sandbox.repo(), {"ls-files", "--cached"}).has_value();
    EXPECT_EQ(git_reads, c.read);
    const std::optional<IndexFacts> facts = read_index_facts(sandbox.repo(), "a.txt");
    EXPECT_EQ(facts.has_value(), c.read);
    if (facts) {
      EXPECT_TRUE(facts->holds);
      EXPECT_EQ(facts->tree, git_says(sandbox.repo(), {"write-tree"}));
    }
  }
}

// What a rebase in progress says: the last step it did, what each commit it made was made of,
// and the commits it is folding into one.
TEST(GitFiles, ARebasesStateReadAsGitWritesIt) {
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  const std::string c(40, 'c');
  using StepKind = RebaseStep::Kind;
  struct StepCase {
    const char* name;
    std::string done;
    std::optional<StepKind> kind;  // none: no step at all
    std::string commit;
  };
  // Only the last command line counts; comments and blank lines are skipped. r and edit are picks,
  // fixup and s fold, and fixup's -C option is passed over to reach the commit. break, exec and a
  // fixup with nothing after -C give other with no commit. Tabs separate words as spaces do, and
  // no final newline is needed.
  const std::vector<StepCase> steps = {
      {"nothing done", "", std::nullopt, ""},
      {"only comments", "# a comment\n\n", std::nullopt, ""},
      {"a pick", "pick 1234567 one\n", StepKind::pick, "1234567"},
      {"a reword after a pick", "pick 1234567 one\nr 89abcde two\n", StepKind::pick, "89abcde"},
      {"an edit, a comment after it", "edit 1234567 one\n# note\n", StepKind::pick, "1234567"},
      {"a fixup with its option", "pick 1234567 one\nfixup -C 89abcde two\n", StepKind::fold,
       "89abcde"},
      {"a squash", "pick 1234567 one\ns 89abcde two\n", StepKind::fold, "89abcde"},
      {"a break after a pick", "pick 1234567 one\nbreak\n", StepKind::other, ""},
      {"an exec after a pick", "pick 1234567 one\nexec make test\n", StepKind::other, ""},
      {"a fixup without its commit", "pick 1234567 one\nfixup -C\n", StepKind::other, ""},
      {"tabs, no line end", "pick\t1234567\tone", StepKind::pick, "1234567"},
  };
  for (const StepCase& step : steps) {
    SCOPED_TRACE(step.name);
    const std::optional<RebaseStep> found = last_rebase_step(step.done);
    ASSERT_EQ(found.has_value(), step.kind.has_value());
    if (!found) continue;
    EXPECT_EQ(found->kind, *step.kind);
    EXPECT_EQ(found->commit, step.commit);
  }

  // Each rewritten-list line is an old id, then its new id; both lines end in c.
  const std::string list = a + " " + c + "\n" + b + " " + c + "\n";
  // The first old id made into c is a. a is never a new id, so it gives none, and an old id that
  // is not 40 characters gives none.
  EXPECT_EQ(rewritten_from(list, c), a);
  EXPECT_EQ(rewritten_from(list, a), std::nullopt);
  EXPECT_EQ(rewritten_from("short " + c + "\n", c), std::nullopt);
  // Pending ids are taken line by line; a line that is no id and a blank one are skipped, and the
  // last needs no newline.
  EXPECT_EQ(rewritten_pending(a + "\n" + b + "\n"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(rewritten_pending(a + "\nnot an id\n\n" + b), (std::vector<std::string>{a, b}));

  // The files as the rebase's folder holds them; a folder without them says nothing.
  GitSandbox sandbox;
  const fs::path state = sandbox.repo() / ".git" / "rebase-merge";
  // Before the rebase folder exists, every reader gives nothing.
  EXPECT_EQ(read_last_rebase_step(state), std::nullopt);
  EXPECT_EQ(read_rewritten_from(state, c), std::nullopt);
  EXPECT_TRUE(read_rewritten_pending(state).empty());
  fs::create_directories(state);
  // done ends in a squash of b's first seven characters, which is returned as written.
  std::ofstream(state / "done") << "pick 1234567 one\nsquash " << b.substr(0, 7) << " two\n";
  std::ofstream(state / "rewritten-list") << list;
  std::ofstream(state / "rewritten-pending") << a << "\n";
  EXPECT_EQ(read_last_rebase_step(state)->commit, b.substr(0, 7));
  EXPECT_EQ(read_rewritten_from(state, c), a);
  EXPECT_EQ(read_rewritten_pending(state), std::vector<std::string>{a});
}

// Where a branch began, as git's reflogs say it: the start it was made from, and for a branch
// made from HEAD, the branch HEAD was on then; nothing where its first line says no start.
TEST(GitFiles, WhereABranchBeganAsItsReflogSays) {
  using StartKind = BranchStart::Kind;
  struct Case {
    const char* name;
    std::function<void(GitSandbox&)> make;  // on main, of one commit; makes `topic`
    StartKind kind;
    std::string from;
  };
  const std::vector<Case> cases = {
      {"from a remote's branch",
       [](GitSandbox& s) {
         s.git({"update-ref", "refs/remotes/origin/develop", "HEAD"});
         // A branch made from a named start gives the name as given.
         s.git({"branch", "--no-track", "topic", "origin/develop"});
       },
       StartKind::named, "origin/develop"},
      {"from a local branch named",
       [](GitSandbox& s) {
         s.git({"branch", "develop"});
         s.git({"checkout", "-q", "-b", "topic", "develop"});
       },
       StartKind::named, "develop"},
      {"from HEAD on a branch, a commit made since",
       [](GitSandbox& s) {
         s.git({"switch", "-q", "-c", "develop"});
         // topic is made from HEAD while HEAD is on develop; the commit and the switches after it
         // must not change that answer.
         s.git({"switch", "-q", "-c", "topic"});
         commit(s, "b.txt", "two");
         s.git({"switch", "-q", "main"});
         s.git({"switch", "-q", "topic"});
       },
       StartKind::named, "develop"},
      {"from HEAD detached: the commit",
       [](GitSandbox& s) {
         s.git({"checkout", "-q", "--detach"});
         // From a detached HEAD the start is the commit itself, compared below with HEAD's id.
         s.git({"switch", "-q", "-c", "topic"});
       },
       StartKind::named, ""},
      {"from HEAD, HEAD's reflog gone",
       [](GitSandbox& s) {
         s.git({"switch", "-q", "-c", "topic"});
         // Without HEAD's reflog there is no telling which branch HEAD was on, so the answer is
         // unsure.
         fs::remove(s.repo() / ".git" / "logs" / "HEAD");
       },
       StartKind::unsure, ""},
      {"made by update-ref: no start said",
       [](GitSandbox& s) {
         // The first reflog line written by update-ref names no start, so the answer is none.
         s.git({"update-ref", "refs/heads/topic", "HEAD"});
       },
       StartKind::none, ""},
      {"its reflog gone",
       [](GitSandbox& s) {
         s.git({"branch", "topic"});
         // With the branch's own reflog gone, the answer is unsure.
         fs::remove(s.repo() / ".git" / "logs" / "refs" / "heads" / "topic");
       },
       StartKind::unsure, ""},
      {"renamed: its first line kept",
       [](GitSandbox& s) {
         s.git({"update-ref", "refs/remotes/origin/develop", "HEAD"});
         s.git({"branch", "--no-track", "old", "origin/develop"});
         // Renaming keeps the branch's first reflog line, so the start is still the remote's
         // branch.
         s.git({"branch", "-m", "old", "topic"});
       },
       StartKind::named, "origin/develop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    EnvGuard clean;
    keep_git_here(clean);
    commit(sandbox, "a.txt", "one");
    c.make(sandbox);
    const BranchStart start = read_branch_start(*locate(sandbox.repo()), "refs/heads/topic");
    EXPECT_EQ(start.kind, c.kind);
    // Detached, HEAD was on a commit: its id.
    if (c.kind == StartKind::named) {
      EXPECT_EQ(start.from,
                c.from.empty() ? sandbox.git({"rev-parse", "HEAD"}).substr(0, 40) : c.from);
    }
  }

  // The texts: a first line of another kind, a HEAD line of another moment or commit.
  const std::string a(40, 'a');
  const std::string zero(40, '0');
  // created is a branch's first reflog line, from the zero id to a. moved is a HEAD line of the
  // same second, moving to t with a as both ids.
  const std::string created =
      zero + " " + a + " U <u@x> 1700000000 +0000\tbranch: Created from HEAD\n";
  const std::string moved =
      a + " " + a + " U <u@x> 1700000000 +0000\tcheckout: moving from dev to t\n";
  // HEAD moved from dev to t in the second t was created, so dev is the start. Asked for u, or
  // with the HEAD line one second later, there is none.
  EXPECT_EQ(branch_start(created, moved, "t"), "dev");
  EXPECT_EQ(branch_start(created, moved, "u"), std::nullopt);
  EXPECT_EQ(branch_start(
                created,
                a + " " + a + " U <u@x> 1700000001 +0000\tcheckout: moving from dev to t\n", "t"),
            std::nullopt);
  // A first line made by a clone, or a Created from line with no name after it, says no start.
  EXPECT_EQ(branch_start(zero + " " + a + " U <u@x> 1700000000 +0000\tclone: from /x\n", "", "t"),
            std::nullopt);
  EXPECT_EQ(
      branch_start(zero + " " + a + " U <u@x> 1700000000 +0000\tbranch: Created from \n", "", "t"),
      std::nullopt);
}

// A shallow clone's commits without their parents, as git lists them; none where a line of the
// file is not an id.
TEST(GitFiles, AShallowClonesCommitsAsGitKeepsThem) {
  GitSandbox origin;
  EnvGuard clean;
  keep_git_here(clean);
  commit(origin, "a.txt", "one");
  commit(origin, "a.txt", "two");
  GitSandbox shallow;
  // With no shallow file the answer is an empty list, not none.
  EXPECT_EQ(read_shallow(*locate(shallow.repo())), std::vector<std::string>());
  shallow.git({"fetch", "-q", "--depth", "1", "file://" + origin.repo().string(), "main"});
  const std::string tip = origin.git({"rev-parse", "HEAD"}).substr(0, 40);
  EXPECT_EQ(read_shallow(*locate(shallow.repo())), std::vector<std::string>{tip});
  // Once GIT_SHALLOW_FILE names another file, the reader gives none.
  clean.set("GIT_SHALLOW_FILE", (shallow.repo() / "elsewhere").string());
  EXPECT_EQ(read_shallow(*locate(shallow.repo())), std::nullopt);
  // One line of 39 characters spoils the whole answer; a line ending in a carriage return and
  // newline still counts.
  EXPECT_EQ(shallow_ids(tip + "\n\n" + tip.substr(0, 39) + "\n"), std::nullopt);
  EXPECT_EQ(shallow_ids(tip + "\r\n"), std::vector<std::string>{tip});
}

// Where git looks for the hooks, from its files where they leave git no other answer: the
// common folder's, also from a linked work tree; none where a setting may name another.
TEST(GitFiles, TheHooksFolderWhereGitLooks) {
  GitSandbox sandbox;
  EnvGuard env;
  keep_git_here(env);
  // Settings from outside the repository could also bear on the hooks folder; unsetting these
  // leaves git only the sandbox's files.
  for (const char* name :
       {"XDG_CONFIG_HOME", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG_GLOBAL"})
    env.unset(name);
  commit(sandbox, "a.txt", "one");
  const fs::path linked = beside(sandbox, "linked");
  sandbox.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  for (const fs::path& top : {sandbox.repo(), linked}) {
    // git's own answer for each tree; from the linked tree it is the common folder's hooks.
    std::string asked = sandbox.git(
        {"-C", top.string(), "rev-parse", "--path-format=absolute", "--git-path", "hooks"});
    while (!asked.empty() && asked.back() == '\n') asked.pop_back();
    const std::optional<fs::path> read = hooks_dir(*locate(top));
    ASSERT_TRUE(read) << top;
    // Both sides are made canonical, so links and spelling do not matter.
    EXPECT_EQ(fs::weakly_canonical(*read), fs::weakly_canonical(asked)) << top;
  }
  struct Unsure {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  // Each change gives git a setting that could name another folder. The reader answers none, then
  // answers again once the change is undone; the included file need not exist for that.
  const std::vector<Unsure> cases = {
      {"core.hooksPath set here",
       [&] {
         sandbox.git({"config", "core.hooksPath", ".githooks"});
       },
       [&] {
         sandbox.git({"config", "--unset", "core.hooksPath"});
       }},
      {"a file included",
       [&] { std::ofstream(sandbox.home() / ".gitconfig") << "[include]\n\tpath = more\n"; },
       [&] { fs::remove(sandbox.home() / ".gitconfig"); }},
      {"a setting given to git", [&] { env.set("GIT_CONFIG_PARAMETERS", "'core.x'='1'"); },
       [&] { env.unset("GIT_CONFIG_PARAMETERS"); }},
  };
  for (const Unsure& c : cases) {
    c.make();
    EXPECT_EQ(hooks_dir(*locate(sandbox.repo())), std::nullopt) << c.name;
    c.undo();
    EXPECT_TRUE(hooks_dir(*locate(sandbox.repo()))) << c.name;
  }
}

// When a commit object was written, from its own file in a linked work tree's common objects;
// none once it is packed, under another object folder, or for a name that is no id.
TEST(GitFiles, WhenALooseObjectWasWritten) {
  GitSandbox sandbox;
  EnvGuard env;
  keep_git_here(env);
  commit(sandbox, "a.txt", "one");
  sandbox.git({"worktree", "add", "-q", "-b", "side", beside(sandbox, "linked").string()});
  const std::string id = sandbox.git({"rev-parse", "HEAD"}).substr(0, 40);
  struct stat st {};
  // The loose object's file lies under objects, in a folder named by the id's first two
  // characters.
  ASSERT_EQ(
      ::lstat((sandbox.repo() / ".git" / "objects" / id.substr(0, 2) / id.substr(2)).c_str(), &st),
      0);
  // Its modification time in nanoseconds since the epoch, the unit the reader returns.
  const std::int64_t written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  // Found from the linked tree through the common objects folder.
  EXPECT_EQ(loose_object_written_ns(*locate(beside(sandbox, "linked")), id), written);
  // 39 characters are no id.
  EXPECT_EQ(loose_object_written_ns(*locate(sandbox.repo()), id.substr(0, 39)), std::nullopt);
  env.set("GIT_OBJECT_DIRECTORY", "/nonexistent");
  EXPECT_EQ(loose_object_written_ns(*locate(sandbox.repo()), id), std::nullopt);
  env.unset("GIT_OBJECT_DIRECTORY");
  // gc packs the object and prunes its loose file.
  sandbox.git({"gc", "-q", "--prune=now"});
  EXPECT_EQ(loose_object_written_ns(*locate(sandbox.repo()), id), std::nullopt);
}

// In a commit's hooks git names the index it is making the commit of: that one is read.
TEST(GitFiles, TheIndexAHookIsGiven) {
  GitSandbox sandbox;
  EnvGuard env;
  keep_git_here(env);
  commit(sandbox, "a.txt", "one");
  // The copy is made before the attestation is staged, so only the default index holds it.
  fs::copy_file(sandbox.repo() / ".git" / "index", sandbox.repo() / ".git" / "other-index");
  sandbox.write(".commit-attestation.yaml", "x\n");
  sandbox.git({"add", ".commit-attestation.yaml"});
  EXPECT_TRUE(read_index_facts(sandbox.repo(), ".commit-attestation.yaml")->holds);
  // Relative to the top of the work tree, as git gives it to hooks.
  env.set("GIT_INDEX_FILE", ".git/other-index");
  EXPECT_FALSE(read_index_facts(sandbox.repo(), ".commit-attestation.yaml")->holds);
  // Another object folder leaves the index unread.
  env.set("GIT_OBJECT_DIRECTORY", "/nonexistent");
  EXPECT_FALSE(read_index_facts(sandbox.repo(), ".commit-attestation.yaml").has_value());
}

}  // namespace
}  // namespace velmor::base::git_files
