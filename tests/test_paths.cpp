#include "velmor/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
namespace paths = velmor::paths;

namespace {

// A root that does not exist: no checkout lies there, so every path is arithmetic.
const fs::path kRoot = "/nonexistent/velmor-paths-root";

TEST(Paths, TreeLayout) {
  struct Case {
    const char* what;
    fs::path got;
    fs::path want;
  };
  const Case cases[] = {
      {"repo_dir", paths::repo_dir(kRoot), kRoot / ".velmor"},
      {"legacy_dir", paths::legacy_dir(kRoot), kRoot / ".velmor"},
      {"platform_dir", paths::platform_dir(kRoot), kRoot / ".velmor/.platform"},
      {"config_yaml", paths::config_yaml(kRoot), kRoot / ".velmor/.platform/config.yaml"},
      {"rules_yaml", paths::rules_yaml(kRoot), kRoot / ".velmor/.platform/ruzizorezed.yaml"},
      {"resolve", paths::resolve(kRoot, "velmorstate.yaml"),
       kRoot / ".velmor/.platform/velmorstate.yaml"},
      {"changes_dir", paths::changes_dir(kRoot), kRoot / ".velmor/changes"},
      {"loop_dir", paths::loop_dir(kRoot), kRoot / ".velmor/.platform/loop"},
      {"sealed_slug_dir", paths::sealed_slug_dir(kRoot, "feat-a"),
       kRoot / ".velmor/.platform/sealed/feat-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// What the ledger, loop and doctor code rely on between the members.
TEST(Paths, RelationsCallersRelyOn) {
  EXPECT_EQ(paths::ledger_jsonl(kRoot, "feat-a").parent_path(), paths::ledger_dir(kRoot));
  EXPECT_EQ(paths::ledger_jsonl(kRoot, "feat-a").filename(), "feat-a.jsonl");

  EXPECT_EQ(paths::loop_pointer(kRoot, "claude-abc").parent_path(), paths::loop_dir(kRoot));
  EXPECT_EQ(paths::loop_pointer(kRoot, "default").filename(), ".active-default");

  fs::path state = paths::loop_yaml(kRoot, "feat-a");
  EXPECT_EQ(state.parent_path(), paths::loop_dir(kRoot));
  EXPECT_FALSE(state.filename().string().starts_with(".active-"));

  // The ledger folder must not be the project folder: its old log.jsonl is no ledger.
  EXPECT_NE(paths::ledger_dir(kRoot), paths::repo_dir(kRoot));

  // Everything lies beneath the root (the doctor prints the rules cache relative to it).
  for (const fs::path& p :
       {paths::rules_yaml(kRoot), paths::guidance_file(kRoot), paths::attestations_dir(kRoot),
        paths::example_attestation(kRoot), paths::ledger_dir(kRoot)}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(p.lexically_relative(kRoot).empty());
    EXPECT_FALSE(p.lexically_relative(kRoot).string().starts_with(".."));
  }
  // Set-up writes the example attestation into a folder it has just made sure of.
  EXPECT_EQ(paths::example_attestation(kRoot).parent_path(), paths::platform_dir(kRoot));
  EXPECT_FALSE(fs::exists("/nonexistent"));
}

// The builders give the very text `/` gives, byte for byte: the paths are shown in messages and
// compared as text. Roots with and without a trailing separator, relative and empty; slugs and
// keys as given, an absolute one included.
TEST(Paths, TextIsWhatSlashGives) {
  for (const fs::path& root : {fs::path(kRoot), fs::path("/nonexistent/root/"), fs::path("/"),
                               fs::path("rel/root"), fs::path("."), fs::path()}) {
    SCOPED_TRACE(root.string());
    const fs::path platform = root / ".velmor" / ".platform";
    for (const char* slug : {"feat-a", "", "/abs", "a/b"}) {
      SCOPED_TRACE(slug);
      const std::string s(slug);
      EXPECT_EQ(paths::ledger_jsonl(root, s).native(),
                (platform / "ledger" / (s + ".jsonl")).native());
      EXPECT_EQ(paths::loop_yaml(root, s).native(), (platform / "loop" / (s + ".yaml")).native());
      EXPECT_EQ(paths::loop_pointer(root, s).native(),
                (platform / "loop" / (".active-" + s)).native());
      EXPECT_EQ(paths::sealed_slug_dir(root, s).native(), (platform / "sealed" / s).native());
    }
    const std::pair<fs::path, fs::path> pairs[] = {
        {paths::repo_dir(root), root / ".velmor"},
        {paths::platform_dir(root), platform},
        {paths::config_yaml(root), platform / "config.yaml"},
        {paths::rules_yaml(root), platform / "ruzizorezed.yaml"},
        {paths::guidance_file(root), platform / "agent-guidance.md"},
        {paths::changes_dir(root), root / ".velmor" / "changes"},
        {paths::ledger_dir(root), platform / "ledger"},
        {paths::loop_dir(root), platform / "loop"},
        {paths::sessions_dir(root), platform / "sessions"},
        {paths::session_starts(root), platform / "sessions" / "session-starts.json"},
        {paths::attestations_dir(root), platform / "attestations"},
        {paths::sealed_dir(root), platform / "sealed"},
        {paths::example_attestation(root), platform / "example-attestation.yaml"},
    };
    for (const auto& [got, want] : pairs) EXPECT_EQ(got.native(), want.native());
  }
}

// A folder of its own under the temporary folder, removed after the test.
class Scratch {
 public:
  Scratch() {
    std::string name = (fs::temp_directory_path() / "velmor-paths-XXXXXX").string();
    path_ = fs::path(::mkdtemp(name.data())).lexically_normal();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  void file(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }
  void folder(const std::string& rel) const { fs::create_directories(path_ / rel); }
  // A git folder as git would take it: with its objects and refs.
  void git_folder(const std::string& rel) const {
    folder(rel + "/objects");
    folder(rel + "/refs");
  }

 private:
  fs::path path_;
};

// Where a checkout's records are kept, laid out as git lays out each kind of checkout: a linked
// worktree's are its main checkout's; a submodule, a worktree of a bare repository and anything
// git did not write keep their own.
TEST(Paths, RecordsOfALinkedWorktreeAreTheMainCheckouts) {
  struct Case {
    const char* what;
    std::function<void(const Scratch&)> lay_out;
    std::string root;  // the checkout asked about, below the scratch folder
    std::string want;  // where its records are kept
  };
  const Case cases[] = {
      {"an ordinary clone", [](const Scratch& s) { s.folder("main/.git"); }, "main", "main"},
      {"a linked worktree, relative gitdir",
       [](const Scratch& s) {
         s.git_folder("main/.git");
         s.folder("main/.git/worktrees/wt");
         s.file("main/.git/worktrees/wt/commondir", "../..\n");
         s.file("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
       },
       "wt", "main"},
      {"a linked worktree, absolute gitdir",
       [](const Scratch& s) {
         s.git_folder("main/.git");
         s.folder("main/.git/worktrees/wt");
         s.file("main/.git/worktrees/wt/commondir", "../..\n");
         s.file("elsewhere/wt/.git", "gitdir: " + (s.path() / "main/.git/worktrees/wt").string());
       },
       "elsewhere/wt", "main"},
      {"a submodule",
       [](const Scratch& s) {
         s.git_folder("main/.git/modules/sub");
         s.file("main/sub/.git", "gitdir: ../.git/modules/sub\n");
       },
       "main/sub", "main/sub"},
      {"a worktree of a bare repository",
       [](const Scratch& s) {
         s.git_folder("bare.git");
         s.folder("bare.git/worktrees/wt");
         s.file("bare.git/worktrees/wt/commondir", "../..\n");
         s.file("wt/.git", "gitdir: ../bare.git/worktrees/wt\n");
       },
       "wt", "wt"},
      {"a linked worktree of a folder git would not take",
       [](const Scratch& s) {
         s.folder("main/.git/worktrees/wt");
         s.file("main/.git/worktrees/wt/commondir", "../..\n");
         s.file("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
       },
       "wt", "wt"},
      {"a .git file naming nothing", [](const Scratch& s) { s.file("wt/.git", "nonsense\n"); },
       "wt", "wt"},
      {"no repository", [](const Scratch& s) { s.folder("plain"); }, "plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Scratch scratch;
    c.lay_out(scratch);
    const fs::path root = scratch.path() / c.root;
    const fs::path home = scratch.path() / c.want;
    EXPECT_EQ(paths::records_root(root), home);
    // The records of changes follow; what belongs to the checkout stays in it.
    EXPECT_EQ(paths::ledger_jsonl(root, "feat-a"), paths::ledger_jsonl(home, "feat-a"));
    EXPECT_EQ(paths::loop_yaml(root, "feat-a"), paths::loop_yaml(home, "feat-a"));
    EXPECT_EQ(paths::loop_pointer(root, "k"), paths::loop_pointer(home, "k"));
    EXPECT_EQ(paths::sealed_slug_dir(root, "feat-a"), paths::sealed_slug_dir(home, "feat-a"));
    EXPECT_EQ(paths::attestations_dir(root), paths::attestations_dir(home));
    for (const fs::path& own :
         {paths::platform_dir(root), paths::config_yaml(root), paths::commits_dir(root),
          paths::sessions_dir(root), paths::hooks_log(root), paths::outbox_dir(root)}) {
      EXPECT_EQ(own.lexically_relative(root).begin()->string(), ".velmor") << own;
    }
  }
  // A relative root is a form opened beneath a root, never looked up.
  EXPECT_EQ(paths::records_root(fs::path(".velmor")), fs::path(".velmor"));
  EXPECT_EQ(paths::records_root(fs::path()), fs::path());
}

}  // namespace
