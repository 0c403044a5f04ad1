// The personal store on disk: layout, modes, atomic replacement, checked keys and slugs, and
// store files that cannot be read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/harness.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/utils/filelock.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = velmor::config::personal_context;
using velmor::base::Json;
using velmor::testing::TempDir;

// Permission bits of the path itself, setuid, setgid and sticky included; lstat does not follow a
// link, so a symlink reports its own mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Inode of the path itself; a different inode after a save shows the file was replaced by a
// rename, not rewritten in place.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Each test runs with HOME pointed at a fresh temp folder, so the store paths resolve under it;
// outside_ is a second folder serving as a target that must stay untouched.
class PersonalStore : public ::testing::Test {
 protected:
  PersonalStore() {
    const char* old = std::getenv("HOME");
    if (old != nullptr) saved_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  ~PersonalStore() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Sets only name and content; the other fields keep their defaults, which let a save with the
  // same name replace the memory.
  static pc::MemoryInput memory(std::string name, std::string content) {
    pc::MemoryInput input;
    input.name = std::move(name);
    input.content = std::move(content);
    return input;
  }

  TempDir home_;
  TempDir outside_;
  std::optional<std::string> saved_;
};

// Folders must be 0700 and files, lock files included, 0600; the returned key is the slug of the
// name, so Token refresh becomes token-refresh.
TEST_F(PersonalStore, FoldersAre0700AndFiles0600) {
  const std::string key = pc::save_personal_memory(memory("Token refresh", "body"));
  EXPECT_EQ(key, "token-refresh");
  pc::save_personal_skill("Debug flow", "# Debug\n", std::nullopt, std::nullopt, false);
  pc::write_meta("connected", "2026-03-01T09:30:15+00:00");
  for (const fs::path& folder : {pc::store_dir(), pc::memory_dir(), pc::skills_dir(), pc::skills_dir() / "debug-flow"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const fs::path& file :
       {pc::memory_dir() / "token-refresh.md", pc::skills_dir() / "debug-flow" / "SKILL.md", pc::meta_file(),
        pc::memory_dir() / "token-refresh.md.lock", pc::skills_dir() / "debug-flow" / "SKILL.md.lock",
        pc::store_dir() / "meta.yaml.lock"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

// A process id that no process has: a child's, once it has been reaped.
pid_t gone_pid() {
  // The child exits at once; once waitpid has reaped it, no process holds that pid until the
  // system hands it out again.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Sets access and modification time two minutes back, on the entry itself rather than a link's
// target, so cleanup finds it old enough to judge.
void age(const fs::path& path) {
  const timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The next write of the store clears what killed writers left, and only that.
TEST_F(PersonalStore, AWriteRemovesWhatKilledWritersLeft) {
  pc::save_personal_memory(memory("First", "x"));
  pc::save_personal_skill("Kept", "# Kept\n", std::nullopt, std::nullopt, false);
  const std::string dead = std::to_string(gone_pid());
  // The test process's parent is still running, so its pid stands for a writer that is alive.
  const std::string live = std::to_string(::getppid());
  // Each leftover temporary, whether it is aged, and whether the next write must remove it: only
  // aged ones named .name.tmp-pid-suffix with a dead pid go; a live pid or a recent time keeps
  // one, and the last entry, lacking the leading dot, must stay.
  const struct {
    fs::path path;
    bool old;
    bool removed;
  } files[] = {
      {pc::memory_dir() / (".lost.md.tmp-" + dead + "-a1"), true, true},
      {pc::memory_dir() / (".young.md.tmp-" + dead + "-a2"), false, false},
      {pc::memory_dir() / (".busy.md.tmp-" + live + "-a3"), true, false},
      {pc::store_dir() / (".meta.yaml.tmp-" + dead + "-a4"), true, true},
      {pc::skills_dir() / "kept" / (".SKILL.md.tmp-" + dead + "-a5"), true, true},
      {pc::memory_dir() / "notes.md.tmp-1-a6", true, false},  // not a temporary's name
  };
  for (const auto& f : files) {
    std::ofstream(f.path) << "partial";
    if (f.old) age(f.path);
  }
  // Skill folders: one a killed writer made and locked, one made a moment ago, one whose
  // writer still holds the lock, one holding a file of the user's.
  const struct {
    const char* slug;
    bool old;
    bool removed;
  } folders[] = {{"abandoned", true, true}, {"just-made", false, false}, {"held", true, false}, {"mine", true, false}};
  for (const auto& f : folders) fs::create_directory(pc::skills_dir() / f.slug);
  std::ofstream(pc::skills_dir() / "abandoned" / "SKILL.md.lock");
  std::ofstream(pc::skills_dir() / "mine" / "notes.txt");
  // holder keeps the lock in held taken for the rest of the test, standing for a writer still at
  // work in that folder.
  const auto holder = velmor::utils::filelock::locked(pc::skills_dir() / "held" / "SKILL.md");
  for (const auto& f : folders) {
    if (f.old) age(pc::skills_dir() / f.slug);
  }

  // Saving an unrelated memory is what sets off the cleanup across the memory, meta and skill
  // folders.
  pc::save_personal_memory(memory("Second", "y"));
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
  for (const auto& f : folders) EXPECT_EQ(fs::exists(pc::skills_dir() / f.slug), !f.removed) << f.slug;
  EXPECT_TRUE(fs::exists(pc::skills_dir() / "kept" / "SKILL.md"));
  EXPECT_EQ(pc::load_personal_memories().size(), 2u);

  // A killed writer's folder of the very slug being written is taken over, private as ever.
  fs::create_directory(pc::skills_dir() / "retry");
  std::ofstream(pc::skills_dir() / "retry" / "SKILL.md.lock");
  ::chmod((pc::skills_dir() / "retry").c_str(), 0755);
  age(pc::skills_dir() / "retry");
  pc::save_personal_skill("Retry", "# Retry\n", std::nullopt, std::nullopt, false);
  EXPECT_EQ(mode_of(pc::skills_dir() / "retry"), 0700u);
  EXPECT_TRUE(fs::exists(pc::skills_dir() / "retry" / "SKILL.md"));
}

// A wall clock one second further on at every reading.
class TickingClock : public velmor::base::Clock {
 public:
  // Every call returns one second later than the last, so two readings within one save would
  // differ.
  velmor::base::SysTime now() override { return start_ + std::chrono::seconds(readings_++); }
  double monotonic() override { return 0; }
  void sleep(double) override {}

 private:
  velmor::base::SysTime start_ = velmor::base::SysTime(std::chrono::seconds(1'800'000'000));
  int readings_ = 0;
};

// With the ticking clock, equal created_at and updated_at show that a first save takes one reading
// for both; a second save keeps created_at and writes a newer updated_at.
TEST_F(PersonalStore, ANewMemoryIsCreatedAndUpdatedAtTheSameTime) {
  TickingClock ticking;
  velmor::base::ScopedClock scoped(ticking);
  pc::save_personal_memory(memory("Stamp", "x"));
  std::vector<Json> loaded = pc::load_personal_memories();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["created_at"], loaded[0]["updated_at"]);
  const Json created = loaded[0]["created_at"];

  pc::save_personal_memory(memory("Stamp", "y"));
  loaded = pc::load_personal_memories();
  EXPECT_EQ(loaded[0]["created_at"], created);
  EXPECT_NE(loaded[0]["updated_at"], created);
}

TEST_F(PersonalStore, ContentRoundTripsExactlyAndReplacementIsAtomic) {
  // A line of three dashes, bracketed text and surrounding whitespace are what a front-matter
  // format or markup could alter; the body must come back byte for byte.
  const std::string body = "line one\n---\n[bold]not markup[/bold]\n\n  trailing  \n";
  pc::MemoryInput input = memory("Edge", body);
  input.tags = {"a", "a", "b"};
  input.description = "d";
  pc::save_personal_memory(input);
  const fs::path file = pc::memory_dir() / "edge.md";
  const ino_t before = inode_of(file);
  std::vector<Json> loaded = pc::load_personal_memories();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["content"], body);
  EXPECT_EQ(loaded[0]["scope"], "personal");
  EXPECT_EQ(loaded[0]["metadata"]["tags"], Json({"a", "a", "b"}));
  const std::string created = loaded[0]["created_at"];

  input.content = "second";
  pc::save_personal_memory(input);
  EXPECT_NE(inode_of(file), before) << "a new file renamed into place, not a rewrite in place";
  loaded = pc::load_personal_memories();
  EXPECT_EQ(loaded[0]["content"], "second");
  EXPECT_EQ(loaded[0]["created_at"], created);
  // After the replacement only the memory and its lock file remain, so the save left no temporary
  // behind.
  for (const auto& entry : fs::directory_iterator(pc::memory_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "edge.md" || name == "edge.md.lock") << "left behind: " << name;
  }
}

// A save with replace off refuses an existing key and leaves the old content; archiving hides a
// memory from the default load, load_personal_memories(true) includes it, and archiving an unknown
// key throws.
TEST_F(PersonalStore, ArchiveAndRestoreMoveAMemoryBetweenStatuses) {
  pc::save_personal_memory(memory("One", "x"));
  pc::MemoryInput fresh = memory("One", "y");
  fresh.replace = false;
  EXPECT_THROW(pc::save_personal_memory(fresh), pc::PersonalContextError) << "a new memory never replaces one";
  EXPECT_EQ(pc::load_personal_memories()[0]["content"], "x");
  pc::set_personal_memory_archived("one", true);
  EXPECT_TRUE(pc::load_personal_memories().empty());
  ASSERT_EQ(pc::load_personal_memories(true).size(), 1u);
  pc::set_personal_memory_archived("one", false);
  EXPECT_EQ(pc::load_personal_memories().size(), 1u);
  EXPECT_THROW(pc::set_personal_memory_archived("missing", true), pc::PersonalContextError);
}

TEST_F(PersonalStore, KeysAndSlugsThatWouldLeaveTheStoreAreRefused) {
  // Path parts, both separator kinds, a leading dot, an embedded NUL, control characters including
  // a tab, a 129-character key and a Unicode control character; save, skill save and archive must
  // each refuse every one.
  const std::vector<std::string> bad = {"../escape", "a/b", "a\\b", "..", ".hidden", std::string("a\0b", 3),
                                        "a\x01" "b", "tab\there", std::string(129, 'k'), "a\u0085b"};
  for (const std::string& key : bad) {
    pc::MemoryInput input = memory("n", "c");
    input.key = key;
    EXPECT_THROW(pc::save_personal_memory(input), pc::PersonalContextError) << key;
    EXPECT_THROW(pc::save_personal_skill("n", "c", key, std::nullopt, false), pc::PersonalContextError) << key;
    EXPECT_THROW(pc::set_personal_memory_archived(key, true), pc::PersonalContextError) << key;
  }
  // These are where the escape key would land if it were joined without a check; neither may
  // exist.
  EXPECT_FALSE(fs::exists(home_.path() / ".velmor" / "escape.md"));
  EXPECT_FALSE(fs::exists(home_.path() / ".velmor" / "user" / "escape"));
  EXPECT_FALSE(pc::name_problem("ok-key_1.v2"));
}

TEST_F(PersonalStore, SlugsComeFromNames) {
  // slugify lowercases, turns each run of other characters into one hyphen and trims hyphens and
  // spaces at both ends; the name made only of non-ASCII letters gets a slug starting with item-
  // that still passes name_problem.
  EXPECT_EQ(pc::slugify("RFC-7807 errors!"), "rfc-7807-errors");
  EXPECT_EQ(pc::slugify("  --Hello__World--  "), "hello-world");
  const std::string other = pc::slugify("日本語");
  EXPECT_EQ(other.rfind("item-", 0), 0u);
  EXPECT_FALSE(pc::name_problem(other));
}

// Beside one good memory sit a folder named like a memory, unparsable front matter, a file without
// front matter and a link to a file outside the store; each is reported, skipped on load and
// refused for save and archive, so its bytes and the link stay as they are.
TEST_F(PersonalStore, BrokenStoreFilesAreReportedSkippedAndNeverOverwritten) {
  pc::save_personal_memory(memory("Good", "fine"));
  fs::create_directories(pc::memory_dir() / "folder.md");
  std::ofstream(pc::memory_dir() / "broken.md") << "---\nkey: [unclosed\n---\nbody";
  std::ofstream(pc::memory_dir() / "plain.md") << "no front matter";
  std::ofstream(outside_.path() / "secret.md") << "---\nkey: secret\n---\nsecret body";
  fs::create_symlink(outside_.path() / "secret.md", pc::memory_dir() / "link.md");

  pc::Problems problems;
  std::vector<Json> loaded = pc::load_personal_memories(false, &problems);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["key"], "good");
  EXPECT_EQ(problems.size(), 4u);

  for (const char* key : {"broken", "plain", "link"}) {
    pc::MemoryInput input = memory("x", "new");
    input.key = key;
    EXPECT_THROW(pc::save_personal_memory(input), pc::PersonalContextError) << key;
    EXPECT_THROW(pc::set_personal_memory_archived(key, true), pc::PersonalContextError) << key;
  }
  std::ifstream broken(pc::memory_dir() / "broken.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(broken), {}), "---\nkey: [unclosed\n---\nbody");
  std::ifstream secret(outside_.path() / "secret.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "---\nkey: secret\n---\nsecret body");
  EXPECT_TRUE(fs::is_symlink(pc::memory_dir() / "link.md"));

  // A meta file holding a YAML list instead of a mapping makes write_meta throw and read_meta
  // return empty with one problem.
  std::ofstream(pc::meta_file()) << "- not\n- a mapping\n";
  EXPECT_THROW(pc::write_meta("connected", "t"), pc::PersonalContextError);
  problems.clear();
  EXPECT_TRUE(pc::read_meta(&problems).empty());
  EXPECT_EQ(problems.size(), 1u);
}

// The user folder under .velmor is a link to a folder outside the home; saving must throw and
// write nothing there.
TEST_F(PersonalStore, StoreFoldersThatAreLinksAreRefused) {
  fs::create_directories(home_.path() / ".velmor");
  fs::create_directories(outside_.path() / "elsewhere");
  fs::create_symlink(outside_.path() / "elsewhere", home_.path() / ".velmor" / "user");
  EXPECT_THROW(pc::save_personal_memory(memory("One", "x")), pc::PersonalContextError);
  EXPECT_TRUE(fs::is_empty(outside_.path() / "elsewhere"));
}

// A second skill with a taken slug throws unless the last argument is true; forced content with
// its own front matter is stored verbatim, and the name still comes back in metadata.
TEST_F(PersonalStore, SkillsRefuseATakenSlugUnlessForced) {
  EXPECT_EQ(pc::save_personal_skill("Debug flow", "one", std::nullopt, "d", false), "debug-flow");
  EXPECT_THROW(pc::save_personal_skill("Debug flow", "two", std::nullopt, std::nullopt, false),
               pc::PersonalContextError);
  pc::save_personal_skill("Debug flow", "---\nown: front\n---\ntwo", std::nullopt, std::nullopt, true);
  std::vector<Json> skills = pc::load_personal_skills();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["contextType"], "skill:debug-flow");
  EXPECT_EQ(skills[0]["content"], "---\nown: front\n---\ntwo");
  EXPECT_EQ(skills[0]["metadata"]["name"], "Debug flow");
}

// A rules entry that is plain text is not counted, so three list items give two rules; read_meta
// is empty until write_meta stores the mode and the timestamp under imported_at.
TEST_F(PersonalStore, RulesCountsAndMeta) {
  fs::create_directories(pc::store_dir());
  std::ofstream(pc::rules_file()) << "rules:\n- name: A\n  ruleType: constraint\n- just text\n- name: B\n";
  pc::save_personal_memory(memory("One", "x"));
  EXPECT_EQ(pc::personal_rules_as_list().size(), 2u);
  EXPECT_EQ(pc::personal_counts(), Json::parse(R"({"rules":2,"memories":1,"skills":0})"));
  EXPECT_TRUE(pc::read_meta().empty());
  pc::write_meta("connected", "2026-03-01T09:30:15.250000+00:00");
  EXPECT_EQ(pc::read_meta(), Json::parse(R"({"mode":"connected","imported_at":"2026-03-01T09:30:15.250000+00:00"})"));
}

}  // namespace
