/*
 * Drives the loop engine through its public calls on temporary repositories and checks both the
 * values returned and the exact files left on disk. Session identity decides a pointer key,
 * pointers bind keys to change slugs, and resolution falls back from them to changes in flight and
 * then to minted slugs. Start and advance write the per-slug YAML state, whose waves come from a
 * tasks file. Gates, the gate counter and the status summary then read that state together with
 * the slug's ledger, crediting only records that stand on an intact hash chain. The LoopTest
 * fixture pins the clock and clears adapters and identity variables, so texts compare byte for
 * byte.
 */
#include "velmor/services/loop/loop_engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <limits>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "agents/fake_adapter.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"

namespace velmor::services::loop_engine {
namespace {

namespace fs = std::filesystem;
namespace registry = agents::registry;
using base::Json;
using ledger_engine::mark_milestone;

// Names of a folder's entries; the error_code overload makes a missing folder give an empty set
// instead of throwing, and the set makes comparisons independent of listing order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// Returns the message of the std::exception that action throws, or "(no error)" when it returns,
// so tests can compare exact error texts; other thrown types are not caught.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Last non-empty line of a file; the forging tests take it as a genuine record to copy, and binary
// mode keeps any carriage return as part of the line.
std::string last_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Appends a raw line and a newline without going through the ledger engine, so nothing checks or
// extends the hash chain.
void append_line(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::binary | std::ios::app) << line << '\n';
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the adapter registry before and after each test keeps fake adapters registered by
    // one test from resolving identities in another; unsetting the three variables keeps the
    // host's agent environment out of identity resolution.
    registry::clear_adapters();
    for (const char* name : {"VELMOR_AGENT", "VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID"}) env_.unset(name);
  }
  void TearDown() override { registry::clear_adapters(); }

  const fs::path& root() const { return dir_.path(); }
  fs::path loop_dir() const { return paths::loop_dir(root()); }
  std::string state_text(const std::string& slug) const {
    return dir_.read(".velmor/.platform/loop/" + slug + ".yaml");
  }
  void write_state(const std::string& slug, const std::string& yaml) const {
    dir_.write(".velmor/.platform/loop/" + slug + ".yaml", yaml);
  }
  // Process rules file that required_milestones reads.
  void write_rules(const std::string& yaml) const { dir_.write(".velmor/.platform/ruzizorezed.yaml", yaml); }
  // Sets a file's modification time `seconds` before the fake clock's now.
  void age_file(const fs::path& path, std::int64_t seconds) {
    // Takes the fake clock's now in whole seconds and sets both access and modification time
    // (times[0] and times[1]) to that minus seconds, since pointer age is judged from the file's
    // time against the same clock; age_file(p, POINTER_TTL_SECONDS + 1) leaves a pointer one
    // second past its lifetime.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch());
    timespec times[2] = {{now.count() - seconds, 0}, {now.count() - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  base::FakeClock clock_;  // 2026-01-01T00:00:00Z
  // Installs clock_ as the clock the engine reads for the fixture's lifetime; it is declared after
  // clock_ because members are built in declaration order.
  base::ScopedClock scoped_clock_{clock_};
};

// ---- session identity and pointers ---------------------------------------------------------

TEST_F(LoopTest, SessionIdentityAndPointerKeys) {
  // First 12 hex digits of the SHA-256 of the unaltered "agent-session" text; a key whose session
  // id had to be changed ends in this digest, so ids that change alike still get different keys.
  const auto digest = [](const std::string& identity) {
    return base::sha256_hex(identity).substr(0, 12);
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    IdentityOptions options;
    std::string key;
  };
  const std::string long_id(200, 'a');
  // Traced rules: with no agent the key is "default" whatever session id is known;
  // VELMOR_LOOP_SESSION_ID beats both the option and VELMOR_SESSION_ID; an empty session_id option
  // falls back to VELMOR_SESSION_ID; an agent option beats VELMOR_AGENT; '/', ':', '.' and space
  // each become a dash and add the digest; a long id is cut so that the agent and its dash (7
  // characters), 108 id characters, a dash and 12 digest digits make 128.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "default"},
      {"agent and session", {}, {.agent = "claude", .session_id = "abc"}, "claude-code-abc"},
      {"session without agent", {{"VELMOR_SESSION_ID", "s"}}, {.session_id = "abc"}, "default"},
      {"loop id wins",
       {{"VELMOR_LOOP_SESSION_ID", "loop-1"}, {"VELMOR_SESSION_ID", "env-s"}},
       {.agent = "cursor", .session_id = "opt"},
       "cursor-loop-1"},
      {"loop id without agent", {{"VELMOR_LOOP_SESSION_ID", "loop-1"}}, {}, "default"},
      {"agent and session from the environment",
       {{"VELMOR_AGENT", "codex"}, {"VELMOR_SESSION_ID", "env-s"}},
       {.session_id = ""},
       "codex-cli-env-s"},
      {"option agent over the environment",
       {{"VELMOR_AGENT", "codex"}},
       {.agent = "cursor", .session_id = "s"},
       "cursor-s"},
      {"separators become dashes",
       {},
       {.agent = "cursor", .session_id = "ab/cd:ef"},
       "cursor-ab-cd-ef-" + digest("cursor-ab/cd:ef")},
      {"letters of any script stay",
       {},
       {.agent = "cursor", .session_id = "c\u00e9\u0661_\u00bd"},
       "cursor-c\u00e9\u0661_\u00bd"},
      {"other characters of any script",
       {},
       {.agent = "cursor", .session_id = "a.b c\u00e9"},
       "cursor-a-b-c\u00e9-" + digest("cursor-a.b c\u00e9")},
      {"cut to 128 characters",
       {},
       {.agent = "cursor", .session_id = long_id},
       "cursor-" + long_id.substr(0, 108) + "-" + digest("cursor-" + long_id)},
      {"agent without any session id", {}, {.agent = "cursor"}, "default"},
  };
  // A fresh guard per case, so one case's variables are not seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(resolve_pointer_key(c.options), c.key);
  }
  // The agent name is lowercased and mapped to the adapter's full name; with no agent there is no
  // identity at all, even with a session id.
  EXPECT_EQ(session_identity({.agent = "Claude", .session_id = "abc"}), (SessionIdentity{"claude-code", "abc"}));
  EXPECT_EQ(session_identity({.session_id = "abc"}), std::nullopt);

  // Without a session id, the agent's own id is asked for.
  auto adapter = std::make_unique<testing::FakeAdapter>("cursor");
  adapter->with_session_id("native-7");
  registry::register_adapter(std::move(adapter));
  EXPECT_EQ(resolve_pointer_key({.agent = "cursor"}), "cursor-native-7");

  // Without an agent named, the agent whose shell runs the process, found the same way.
  auto codex = std::make_unique<testing::FakeAdapter>("codex-cli");
  codex->with_env_vars({"FAKE_THREAD_ID"});
  registry::register_adapter(std::move(codex));
  env_.set("FAKE_THREAD_ID", "t-1");
  EXPECT_EQ(resolve_pointer_key({}), "codex-cli-t-1");
  const FoundIdentity found = find_identity({});
  EXPECT_EQ(found.agent, "codex-cli");
  EXPECT_EQ(found.source, "agent-env");
}

// Session ids that differ only in a character a file name cannot hold each bind their own change.
TEST_F(LoopTest, SessionIdsDifferingInSeparatorsKeepTheirOwnPointers) {
  // The first four ids become the same text once separators turn into dashes, and the last two
  // agree in their first 130 characters, past the cut; the digest suffix must keep all six keys
  // and bindings apart.
  const std::string ids[] = {
      "a-b", "a/b", "a.b", "a b", std::string(130, 'x') + "1", std::string(130, 'x') + "2"};
  std::set<std::string> keys;
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    keys.insert(resolve_pointer_key({.agent = "cursor", .session_id = ids[i]}));
    start(root(), "change-" + std::to_string(i), {.session_id = ids[i], .agent = "cursor"});
  }
  EXPECT_EQ(keys.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(resolve_session_slug(root(), {.session_id = ids[i], .agent = "cursor"}),
              "change-" + std::to_string(i));
  }
}

// A key of characters that take several bytes each is cut to fit its pointer file's name; keys
// that differ before the 128th character stay distinct, and each binds its own session.
TEST_F(LoopTest, PointerKeysFitAFileName) {
  // Each of these characters takes 3 bytes in UTF-8, so 128 of them make 384 bytes, too long for a
  // 255-byte file name; mixed shares its first 100 characters with kanji, and the two keys must
  // still differ after the cut.
  std::string kanji, mixed;
  for (int i = 0; i < 128; ++i) {
    kanji += "\u6f22";
    mixed += i < 100 ? "\u6f22" : "\u5b57";
  }
  const std::string key = resolve_pointer_key({.agent = "cursor", .session_id = kanji});
  const std::string other = resolve_pointer_key({.agent = "cursor", .session_id = mixed});
  EXPECT_NE(key, other);
  for (const std::string& k : {key, other}) {
    EXPECT_LE((".active-" + k).size(), 255u) << k;
    // The cut falls between characters, never inside one, and keeps the start of the key.
    EXPECT_TRUE(base::is_valid_utf8(k));
    EXPECT_EQ(k.rfind("cursor-\u6f22\u6f22\u6f22", 0), 0u) << k;
  }
  start(root(), "cjk", {.session_id = kanji, .agent = "cursor"});
  EXPECT_EQ(resolve_session_slug(root(), {.session_id = kanji, .agent = "cursor"}), "cjk");
  // The second key finds no pointer: it was not merged with the first.
  EXPECT_EQ(resolve_session_slug(root(), {.session_id = mixed, .agent = "cursor"}), std::nullopt);
  // Short keys are kept as they are.
  EXPECT_EQ(resolve_pointer_key({.agent = "cursor", .session_id = "\u6f22"}), "cursor-\u6f22");
}

// Pointers are YAML with keys in name order and the creation time from the fake clock; a missing
// session id is written as null. A pointer exactly POINTER_TTL_SECONDS old is still read; one
// second older it reads as none and is deleted then and there.
TEST_F(LoopTest, PointerFileAndItsLifetime) {
  write_pointer(root(), "k", "fix-a", "s1");
  const fs::path pointer = paths::loop_pointer(root(), "k");
  EXPECT_EQ(dir_.read(".velmor/.platform/loop/.active-k"),
            "created_at: '2026-01-01T00:00:00Z'\nsession_id: s1\nslug: fix-a\n");
  write_pointer(root(), "d", "fix-b", std::nullopt);
  EXPECT_EQ(dir_.read(".velmor/.platform/loop/.active-d"),
            "created_at: '2026-01-01T00:00:00Z'\nsession_id: null\nslug: fix-b\n");

  age_file(pointer, POINTER_TTL_SECONDS);
  ASSERT_TRUE(read_pointer(root(), "k"));
  EXPECT_EQ((*read_pointer(root(), "k"))["slug"], "fix-a");
  age_file(pointer, POINTER_TTL_SECONDS + 1);
  EXPECT_EQ(read_pointer(root(), "k"), std::nullopt);
  EXPECT_FALSE(fs::exists(pointer));
  EXPECT_EQ(read_pointer(root(), "gone"), std::nullopt);

  struct Case {
    std::string text;
  };
  // Empty, missing, null, invalid or non-text slugs, a list instead of a mapping, broken YAML and
  // an empty file each read as none but stay on disk.
  const Case unusable[] = {{"slug: ''\n"}, {"session_id: s\n"}, {"slug: null\n"}, {"slug: Bad Slug\n"},
                           {"slug: 5\n"}, {"- slug\n"}, {"slug: [unclosed\n"}, {""}};
  for (const Case& c : unusable) {
    SCOPED_TRACE(c.text);
    dir_.write(".velmor/.platform/loop/.active-x", c.text);
    EXPECT_EQ(read_pointer(root(), "x"), std::nullopt);
    EXPECT_TRUE(fs::exists(paths::loop_pointer(root(), "x")));  // only stale pointers are deleted
  }
  // Writing checks the slug too; capital letters are refused.
  EXPECT_THROW(write_pointer(root(), "k", "Bad", std::nullopt), LoopError);
}

// Removes every pointer naming the slug, the stale one included, and leaves the pointer it cannot
// parse, pointers to other slugs and the state file.
TEST_F(LoopTest, ClearingPointersOfASlug) {
  write_pointer(root(), "default", "fix-a", std::nullopt);
  write_pointer(root(), "cursor-s1", "fix-a", "s1");
  write_pointer(root(), "cursor-s2", "fix-b", "s2");
  age_file(paths::loop_pointer(root(), "cursor-s1"), 2 * POINTER_TTL_SECONDS);
  dir_.write(".velmor/.platform/loop/.active-broken", "slug: [fix-a\n");
  dir_.write(".velmor/.platform/loop/fix-a.yaml", "slug: fix-a\n");
  clear_pointers_for_slug(root(), "fix-a");
  EXPECT_EQ(names_in(loop_dir()),
            (std::set<std::string>{".active-broken", ".active-cursor-s2", "fix-a.yaml"}));
  clear_pointers_for_slug(dir_.path() / "elsewhere", "fix-a");  // no loop folder: nothing to do
}

// Minted slugs are "adhoc-", the fake clock's day as eight digits, and a number from 1 that skips
// any number already in use by a change folder, a ledger (mark_milestone creates one) or a sealed
// folder. A day later the count restarts at 1, and minting alone creates no ledger.
TEST_F(LoopTest, MintingSkipsSlugsInFlightAndLedgersThatExist) {
  EXPECT_EQ(mint_adhoc_slug(root()), "adhoc-20260101-1");
  fs::create_directories(paths::changes_dir(root()) / "adhoc-20260101-1");
  mark_milestone(root(), "adhoc-20260101-2", "sealed");
  EXPECT_EQ(mint_adhoc_slug(root()), "adhoc-20260101-3");
  // Sealed and moved away, it keeps its number all the same.
  fs::create_directories(paths::sealed_slug_dir(root(), "adhoc-20260101-3") / "1");
  EXPECT_EQ(mint_adhoc_slug(root()), "adhoc-20260101-4");
  clock_.advance(86400);
  EXPECT_EQ(mint_adhoc_slug(root()), "adhoc-20260102-1");
  EXPECT_FALSE(fs::exists(paths::ledger_jsonl(root(), "adhoc-20260101-4")));
}

// choose_slug mints only when nothing is in flight; several in flight are handed back.
TEST_F(LoopTest, ChoosingASlugMintsOnlyWithNothingInFlight) {
  // An explicit slug is taken as given; with no pointer and two changes in flight there is no slug
  // and both are listed in name order, with nothing written, not even the loop folder; one in
  // flight is taken; none in flight mints unless allow_mint is false.
  const ResolveOptions me{.session_id = "s1", .agent = "cursor"};
  EXPECT_EQ(choose_slug(root(), {.explicit_ = "given"}).slug, "given");
  fs::create_directories(paths::changes_dir(root()) / "b");
  fs::create_directories(paths::changes_dir(root()) / "a");
  const SlugChoice several = choose_slug(root(), me);
  EXPECT_EQ(several.slug, std::nullopt);
  EXPECT_EQ(several.in_flight, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(loop_dir()));
  fs::remove(paths::changes_dir(root()) / "b");
  EXPECT_EQ(choose_slug(root(), me).slug, "a");
  fs::remove(paths::changes_dir(root()) / "a");
  EXPECT_EQ(choose_slug(root(), {.session_id = "s1", .agent = "cursor", .allow_mint = false}).slug, std::nullopt);
  EXPECT_EQ(choose_slug(root(), me).slug, "adhoc-20260101-1");
  // The same number again, because the earlier minting created nothing that would take it.
  EXPECT_EQ(resolve_slug(root(), me), "adhoc-20260101-1");
}

// Order traced: an explicit slug, checked for validity; the session's own pointer; the default
// pointer; a single change in flight. With two in flight and minting off there is no slug and
// nothing is written. Minting binds the new slug to the session, so asking again returns it
// instead of minting another.
TEST_F(LoopTest, InteractiveResolutionOrder) {
  const ResolveOptions me{.session_id = "s1", .agent = "cursor"};
  EXPECT_EQ(resolve_slug(root(), {.explicit_ = "given"}), "given");
  EXPECT_EQ(error_of([&] { resolve_slug(root(), {.explicit_ = "Given"}); }), "invalid slug: 'Given'");

  write_pointer(root(), "cursor-s1", "mine", "s1");
  write_pointer(root(), "default", "shared", std::nullopt);
  fs::create_directories(paths::changes_dir(root()) / "only");
  EXPECT_EQ(resolve_slug(root(), me), "mine");
  fs::remove(paths::loop_pointer(root(), "cursor-s1"));
  EXPECT_EQ(resolve_slug(root(), me), "shared");
  fs::remove(paths::loop_pointer(root(), "default"));
  EXPECT_EQ(resolve_slug(root(), me), "only");

  fs::create_directories(paths::changes_dir(root()) / "other");
  const auto before = names_in(loop_dir());
  EXPECT_EQ(resolve_slug(root(), {.session_id = "s1", .agent = "cursor", .allow_mint = false}), std::nullopt);
  EXPECT_EQ(names_in(loop_dir()), before);

  EXPECT_EQ(resolve_slug(root(), me), "adhoc-20260101-1");
  EXPECT_EQ(dir_.read(".velmor/.platform/loop/.active-cursor-s1"),
            "created_at: '2026-01-01T00:00:00Z'\nsession_id: s1\nslug: adhoc-20260101-1\n");
  EXPECT_EQ(resolve_slug(root(), me), "adhoc-20260101-1");
  // Without an identity a minted slug becomes the repository's default binding. Minting
  // creates nothing, so the number is free again until a first append.
  EXPECT_EQ(resolve_slug(root()), "adhoc-20260101-1");
  EXPECT_EQ((*read_pointer(root(), "default"))["slug"], "adhoc-20260101-1");
}

// Hooks take only a pointer bound to the exact session: the default pointer and a single change in
// flight are ignored, and a session id without an agent gives no identity; an explicit slug still
// wins.
TEST_F(LoopTest, HookResolutionTakesOnlyTheExactSession) {
  write_pointer(root(), "default", "shared", std::nullopt);
  fs::create_directories(paths::changes_dir(root()) / "only");
  EXPECT_EQ(resolve_session_slug(root(), {.session_id = "s1"}), std::nullopt);  // no agent, no identity
  EXPECT_EQ(resolve_session_slug(root(), {.session_id = "s1", .agent = "cursor"}), std::nullopt);
  EXPECT_EQ(resolve_session_slug(root(), {.explicit_ = "given"}), "given");

  // The front end's loop id binds every hook of the agent process it started.
  env_.set("VELMOR_LOOP_SESSION_ID", "loop-9");
  env_.set("VELMOR_AGENT", "claude");
  // With the loop id and agent in the environment, start binds the change under the agent's full
  // name and the loop id, so a hook reporting a different session id of its own still finds it.
  start(root(), "bound");
  EXPECT_TRUE(fs::exists(paths::loop_pointer(root(), "claude-code-loop-9")));
  EXPECT_EQ(resolve_session_slug(root(), {.session_id = "payload-id", .agent = "claude-code"}), "bound");
  env_.unset("VELMOR_LOOP_SESSION_ID");
  // Without the loop id, nothing binds the payload's session.
  EXPECT_EQ(resolve_session_slug(root(), {.session_id = "payload-id"}), std::nullopt);
}

// ---- loop state ---------------------------------------------------------------------------

TEST_F(LoopTest, StartCreatesBindsAndKeeps) {
  // Invalid slugs fail before anything is created, not even the repository folder; 128 characters
  // is the longest accepted, and a slug of that length goes through start, a ledger mark, advance
  // and a gate block to show every file named after it can be made.
  EXPECT_EQ(error_of([&] { start(root(), "Bad Slug"); }), "invalid slug: 'Bad Slug'");
  EXPECT_EQ(error_of([&] { start(root(), ""); }), "invalid slug: ''");
  // Every file named after a slug must fit a file name: the length is limited up front.
  const std::string too_long(129, 'a');
  EXPECT_EQ(error_of([&] { start(root(), too_long); }),
            "invalid slug: '" + too_long + "' (longer than 128 characters)");
  EXPECT_FALSE(fs::exists(paths::repo_dir(root())));
  const std::string longest(128, 'a');
  start(root(), longest);
  mark_milestone(root(), longest, "tests-run");
  advance(root(), longest, {.to = "commit"});
  EXPECT_EQ(record_gate_block(root(), longest, "commit"), 1);
  // Removed so the rest of the test starts from an empty repository.
  fs::remove_all(paths::repo_dir(root()));

  const Json state = start(root(), "fix-a");
  // Keys in this fixed order; started_at carries milliseconds and updated_at whole seconds, both
  // from the fake clock.
  const std::string created =
      "slug: fix-a\nloop: spec\nwaves: []\nreview:\n  round: 0\n  clean: false\n"
      "started_at: '2026-01-01T00:00:00.000Z'\nupdated_at: '2026-01-01T00:00:00Z'\n";
  EXPECT_EQ(state_text("fix-a"), created);
  EXPECT_EQ(state, *load(root(), "fix-a"));
  struct stat st {};
  ASSERT_EQ(::stat((loop_dir() / "fix-a.yaml").c_str(), &st), 0);
  // The state is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Started without an identity, the change is bound under the default key.
  EXPECT_EQ((*read_pointer(root(), "default"))["session_id"], nullptr);

  advance(root(), "fix-a", {.to = "review"});
  clock_.advance(90);
  // Starting an existing change keeps its loop, moves only updated_at on by the 90 seconds passed,
  // and binds the change to the new session as well.
  const Json again = start(root(), "fix-a", {.session_id = "s2", .agent = "cursor"});
  EXPECT_EQ(again["loop"], "review");
  EXPECT_EQ(again["updated_at"], "2026-01-01T00:01:30Z");
  EXPECT_EQ((*read_pointer(root(), "cursor-s2"))["session_id"], "s2");

  // A state file that is no mapping counts as absent and is overwritten.
  write_state("fix-b", "- a\n- b\n");
  EXPECT_EQ(load(root(), "fix-b"), std::nullopt);
  EXPECT_EQ(start(root(), "fix-b")["loop"], "spec");
  // A capitalised slug finds nothing.
  EXPECT_EQ(load(root(), "Fix-b"), std::nullopt);
}

// A change started again changes only the times in its state and binding: those are written
// where they stand, and the binding's lifetime starts over.
TEST_F(LoopTest, StartingAgainWritesTheNewTimesInPlace) {
  start(root(), "fix-a", {.session_id = "s1", .agent = "cursor"});
  const fs::path state = loop_dir() / "fix-a.yaml";
  const fs::path pointer = paths::loop_pointer(root(), "cursor-s1");
  // Aged one second short of its lifetime, then the clock moves 3661 seconds, an hour, a minute
  // and a second, which would leave the binding stale unless the second start renews it.
  age_file(pointer, POINTER_TTL_SECONDS - 1);
  struct stat before {};
  ASSERT_EQ(::stat(state.c_str(), &before), 0);
  clock_.advance(3661);
  start(root(), "fix-a", {.session_id = "s1", .agent = "cursor"});
  EXPECT_EQ(state_text("fix-a"),
            "slug: fix-a\nloop: spec\nwaves: []\nreview:\n  round: 0\n  clean: false\n"
            "started_at: '2026-01-01T00:00:00.000Z'\nupdated_at: '2026-01-01T01:01:01Z'\n");
  EXPECT_EQ(dir_.read(".velmor/.platform/loop/.active-cursor-s1"),
            "created_at: '2026-01-01T01:01:01Z'\nsession_id: s1\nslug: fix-a\n");
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  // Same inode: the state was rewritten in place, not replaced by a new file, and its mode is
  // still 0600.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // The aged binding would have run out by now; the start made it new.
  ASSERT_TRUE(read_pointer(root(), "cursor-s1"));
  // Bound to another change, the binding is written whole.
  start(root(), "fix-b", {.session_id = "s1", .agent = "cursor"});
  EXPECT_EQ((*read_pointer(root(), "cursor-s1"))["slug"], "fix-b");
}

// What stands where the state belongs and cannot be read as YAML is left alone by start and
// advance, which name it; no pointer is written.
TEST_F(LoopTest, StartAndAdvanceRefuseAStateThatIsNoFile) {
  // Three things that can stand where a state belongs: broken YAML, a folder, and a symbolic link
  // to a readable state outside; each is refused with its reason, and neither start nor advance
  // writes a pointer or any other file.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> place;
    std::string said;
  };
  const Case cases[] = {
      {"not YAML", [](const fs::path& p) { std::ofstream(p) << "loop: [spec\n"; }, "is not YAML"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "is not a regular file"},
      {"a link", [this](const fs::path& p) {
         std::ofstream(root() / "elsewhere.yaml") << "slug: fix-a\nloop: review\n";
         fs::create_symlink(root() / "elsewhere.yaml", p);
       }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty repository, so nothing left by the previous case interferes.
    fs::remove_all(paths::repo_dir(root()));
    const fs::path state = loop_dir() / "fix-a.yaml";
    fs::create_directories(loop_dir());
    c.place(state);
    const std::set<std::string> before = names_in(loop_dir());
    EXPECT_NE(error_of([&] { start(root(), "fix-a"); }).find(c.said), std::string::npos);
    EXPECT_NE(error_of([&] { advance(root(), "fix-a", {.to = "review"}); }).find(c.said), std::string::npos);
    EXPECT_NE(error_of([&] { load_existing(root(), "fix-a"); }).find("loop state of fix-a ("), std::string::npos);
    // The hooks read the state through load(): what stands there is no state to them either.
    EXPECT_EQ(load(root(), "fix-a"), std::nullopt);
    EXPECT_EQ(names_in(loop_dir()), before);
  }
  // load_existing gives none, not an error, for a missing or an empty state, and the stored
  // mapping once it is a regular YAML file.
  fs::remove_all(paths::repo_dir(root()));
  EXPECT_EQ(load_existing(root(), "fix-a"), std::nullopt);
  write_state("fix-a", "");
  EXPECT_EQ(load_existing(root(), "fix-a"), std::nullopt);
  write_state("fix-a", "slug: fix-a\nloop: commit\n");
  EXPECT_EQ((*load_existing(root(), "fix-a"))["loop"], "commit");
}

// A linked `.velmor`, `.velmor/.platform` or loop folder is never written through, and what lies
// behind it is never read: states, pointers, the gate counter and its lock, and the process
// rules beside them.
TEST_F(LoopTest, LinkedFoldersAreNeitherWrittenThroughNorRead) {
  // For each of the three folders in turn, the folder becomes a symbolic link to an outside tree
  // holding a state, a binding, a gate counter and process rules; every read then acts as if
  // nothing were there (no state, no binding, a zero counter, the default milestones), every write
  // throws, and the outside tree keeps its names and content.
  const fs::path loop_relative = paths::loop_dir(fs::path());
  for (const char* linked : {".velmor", ".velmor/.platform", ".velmor/.platform/loop"}) {
    SCOPED_TRACE(linked);
    fs::remove_all(paths::repo_dir(root()));
    testing::TempDir outside;
    // The outside folder is laid out as the linked entry would be, with a change in it.
    const fs::path outside_loop = outside.path() / loop_relative.lexically_relative(linked);
    fs::create_directories(outside_loop);
    std::ofstream(outside_loop / "lk.yaml")
        << "slug: lk\nloop: spec\nwaves: []\ngate: {loop: spec, fired: 1}\n";
    std::ofstream(outside_loop / ".active-default") << "slug: lk\n";
    std::ofstream(outside_loop.parent_path() / "ruzizorezed.yaml")
        << "process: {r: {required_milestones: [human-approved]}}\n";
    // The link's parent must exist before the link can be made.
    fs::create_directories((root() / linked).parent_path());
    fs::create_directory_symlink(outside.path(), root() / linked);
    const std::set<std::string> before = names_in(outside_loop);

    EXPECT_EQ(load(root(), "lk"), std::nullopt);
    EXPECT_EQ(read_pointer(root(), "default"), std::nullopt);
    EXPECT_EQ(resolve_slug(root(), {.allow_mint = false}), std::nullopt);
    EXPECT_EQ(gate_counter(root(), "lk"), Json({{"loop", nullptr}, {"fired", 0}}));
    EXPECT_EQ(record_gate_block(root(), "lk", "spec"), 0);
    EXPECT_EQ(required_milestones(root()),
              (std::vector<std::string>{"tests-run", "dod-checked", "review-clean"}));
    EXPECT_NE(error_of([&] { load_existing(root(), "lk"); }).find("is a symbolic link"),
              std::string::npos);
    EXPECT_THROW(start(root(), "lk"), std::exception);
    Json state = Json({{"slug", "lk"}, {"loop", "review"}});
    EXPECT_THROW(save(root(), "lk", state), base::UnsafePathError);
    EXPECT_THROW(write_pointer(root(), "default", "lk", std::nullopt), base::UnsafePathError);
    LoopSnapshot snapshot{"lk", state, {}};
    EXPECT_THROW(record_gate_block_capped(root(), snapshot, "review"), base::UnsafePathError);
    clear_pointers_for_slug(root(), "lk");

    EXPECT_EQ(names_in(outside_loop), before);
    EXPECT_EQ(base::read_file_capped(outside_loop / "lk.yaml", 1000),
              "slug: lk\nloop: spec\nwaves: []\ngate: {loop: spec, fired: 1}\n");
    fs::remove(root() / linked);
  }
}

// A save keeps keys it does not know, such as owner, in place, keeps the escaped non-ASCII text as
// written, rewrites the flow mapping in block form, and sets updated_at to the fake clock's now.
TEST_F(LoopTest, StateKeepsExtraKeysAndEscapesNonAscii) {
  write_state("fix-a",
              "slug: fix-a\nloop: implement\nwaves:\n- id: W1-T1\n  status: pending\n  acceptance: \"Caf\\xE9\"\n"
              "review: {round: 0, clean: false}\nupdated_at: '2025-01-01T00:00:00Z'\nowner: me\n");
  Json state = *load(root(), "fix-a");
  save(root(), "fix-a", state);
  EXPECT_EQ(state_text("fix-a"),
            "slug: fix-a\nloop: implement\nwaves:\n- id: W1-T1\n  status: pending\n  acceptance: \"Caf\\xE9\"\n"
            "review:\n  round: 0\n  clean: false\nupdated_at: '2026-01-01T00:00:00Z'\nowner: me\n");
}

TEST_F(LoopTest, AdvanceMovesLoopsAndReloadsWaves) {
  // With no state, advance names the command that creates one.
  EXPECT_EQ(error_of([&] { advance(root(), "fix-z"); }),
            "no loop state for 'fix-z' \u2014 run `velmor loop start fix-z` first");
  start(root(), "fix-a");
  advance(root(), "fix-a", {.to = "commit"});
  // Loops move in any direction, commit back to spec included; loop names are case-sensitive.
  EXPECT_EQ(advance(root(), "fix-a", {.to = "spec"})["loop"], "spec");
  EXPECT_EQ(error_of([&] { advance(root(), "fix-a", {.to = "deploy"}); }),
            "unknown loop 'deploy' (valid: spec, implement, review, commit)");
  EXPECT_EQ(error_of([&] { advance(root(), "fix-a", {.to = "Review"}); }),
            "unknown loop 'Review' (valid: spec, implement, review, commit)");

  const fs::path missing = root() / "nope" / "tasks.md";
  const std::string before = state_text("fix-a");
  // A missing tasks file fails the whole advance: not even the loop change is stored.
  EXPECT_EQ(error_of([&] { advance(root(), "fix-a", {.to = "review", .waves_from = missing}); }),
            "no wave tasks found in " + missing.string());
  EXPECT_EQ(state_text("fix-a"), before);  // the loop change is not stored either

  const fs::path tasks = dir_.write("tasks.md", "- [x] **W1-T1** one\n- **W1-T2** two\n");
  // A gate block counted in spec; loading waves on the move to implement drops the gate counter
  // from the state.
  record_gate_block(root(), "fix-a", "spec");
  const Json moved = advance(root(), "fix-a", {.to = "implement", .waves_from = tasks});
  EXPECT_EQ(moved["waves"].size(), 2u);
  EXPECT_FALSE(moved.contains("gate"));
  EXPECT_EQ(*load(root(), "fix-a"), moved);
}

// Traced rules: after any indent a task line has "-", optional spaces or tabs, an optional box [
// ], [x] or [X], an optional mark, then the bold id Wn-Tm with an optional note in parentheses
// inside the bold. An x box or a check mark anywhere makes it verified, otherwise pending; the
// acceptance is the trimmed rest. The 150-character desc150 keeps only its first word of 119
// characters. Lines starting with "*" or a number, a "[-]" box, a mark before the box, lowercase
// ids or single asterisks are no tasks.
TEST(WaveLines, WhichLinesAreTasks) {
  testing::TempDir dir;
  struct Case {
    std::string line;
    std::optional<Json> task;  // nullopt: no task
  };
  auto task = [](const char* id, const char* status, const std::string& acceptance) {
    return Json({{"id", id}, {"status", status}, {"acceptance", acceptance}});
  };
  const std::string desc150 = std::string(119, 'a') + " " + std::string(30, 'b');
  const std::vector<Case> cases = {
      {"- [x] **W1-T1** Build it", task("W1-T1", "verified", "Build it")},
      {"  - [ ] **W1-T2 (api)** Wire the API", task("W1-T2", "pending", "Wire the API")},
      {"- \u2705 **W2-T1** Done", task("W2-T1", "verified", "Done")},
      {"- **W2-T2** shipped \u2705", task("W2-T2", "verified", "shipped \u2705")},
      {"- \u274C **W2-T3**", task("W2-T3", "pending", "")},
      {"-**W4-T1**word", task("W4-T1", "pending", "word")},
      {"- [X] \u2B1C **W5-T1**   spaced  ", task("W5-T1", "verified", "spaced")},
      {"\t-\t[ ]\t**W12-T30 ( note )**\tTabbed", task("W12-T30", "pending", "Tabbed")},
      {"- **W6-T1** " + desc150, task("W6-T1", "pending", std::string(119, 'a'))},
      {"* **W3-T1** star", std::nullopt},
      {"1. **W3-T2** numbered", std::nullopt},
      {"- [-] **W3-T3** box with a hyphen", std::nullopt},
      {"- \u2705 [x] **W3-T4** mark before the box", std::nullopt},
      {"- **w3-t5** lower case", std::nullopt},
      {"- *W3-T6* single asterisks", std::nullopt},
      {"text - **W3-T7** not at the start", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path file = dir.write("tasks.md", c.line + "\n");
    const auto waves = parse_waves_from_tasks(file);
    if (c.task) {
      ASSERT_EQ(waves.size(), 1u);
      EXPECT_EQ(waves[0], *c.task);
    } else {
      EXPECT_TRUE(waves.empty());
    }
  }
  // Every line break counts; a repeated id gives a second entry; order is kept.
  const fs::path mixed =
      dir.write("mixed.md", "- **W1-T1** a\r\n- **W1-T2** b\r- **W1-T1** c\u2028- **W2-T1** d\x1c- **W2-T2** e");
  std::vector<std::string> ids;
  for (const Json& wave : parse_waves_from_tasks(mixed)) ids.push_back(wave["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"W1-T1", "W1-T2", "W1-T1", "W2-T1", "W2-T2"}));

  // A missing file gives no waves, while text that is not UTF-8 and a folder both throw
  // filesystem_error.
  EXPECT_TRUE(parse_waves_from_tasks(dir.path() / "absent.md").empty());
  EXPECT_THROW(parse_waves_from_tasks(dir.write("latin1.md", "- **W1-T1** caf\xe9\n")), fs::filesystem_error);
  EXPECT_THROW(parse_waves_from_tasks(dir.path()), fs::filesystem_error);
}

// A state larger than its reader takes is refused before anything is written, whatever makes
// it that large (here a key of its own, and the waves on top); the state that was there stays
// as it was.
TEST_F(LoopTest, AStateTooLargeToBeReadIsNeverWritten) {
  // Just below the limit, as its reader takes it.
  const std::string before =
      "slug: big\nloop: spec\nnotes: " + std::string((16u << 20) - 100, 'n') + "\n";
  // (16 << 20) - 100 is 16,777,116 bytes of notes, so the whole state stays under 16 MiB.
  write_state("big", before);
  const std::set<std::string> names = names_in(loop_dir());

  const std::string limit =
      "over the limit of 16 MiB that a loop state may take; nothing was saved";
  std::string tasks;
  // Twenty wave entries add far more than the bytes left, pushing the state over the limit.
  for (int i = 1; i <= 20; ++i)
    tasks += "- **W1-T" + std::to_string(i) + "** a task of the first wave\n";
  const std::string by_waves = error_of([&] {
    advance(root(), "big", {.to = "implement", .waves_from = dir_.write("tasks.md", tasks)});
  });
  EXPECT_EQ(by_waves.rfind("loop state of 'big' would be ", 0), 0u) << by_waves;
  EXPECT_NE(by_waves.find(limit), std::string::npos) << by_waves;

  // Neither the state nor the folder changed: the size is checked before any temporary file is
  // written.
  EXPECT_EQ(state_text("big"), before);
  EXPECT_EQ(names_in(loop_dir()), names);
}

// Temporary files that killed writers left beside a state or a pointer are swept by the next
// write; a live writer's, and one too young to judge, stay.
TEST_F(LoopTest, WritesSweepTemporaryFilesOfKilledWriters) {
  start(root(), "fix-a");
  // Forks a child that exits at once and reaps it, so gone is the pid of a process that no longer
  // exists; temporary files named after it look like those of a killed writer.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // A temporary file of the writer named in it, `seconds_old` seconds old.
  const auto leave = [&](const std::string& name, int seconds_old) {
    const fs::path path = loop_dir() / name;
    std::ofstream(path) << "half a state";
    const std::time_t then = std::time(nullptr) - seconds_old;
    const timespec times[2] = {{then, 0}, {then, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return name;
  };
  leave(".fix-a.yaml.tmp-" + std::to_string(gone) + "-0123456789ab", 60);
  leave("..active-default.tmp-" + std::to_string(gone) + "-0123456789ab", 60);
  // The parent of the test process is alive, so its file must stay.
  const std::string live =
      leave(".fix-a.yaml.tmp-" + std::to_string(::getppid()) + "-0123456789ab", 60);
  // A dead writer's file with no age yet is kept as well.
  const std::string young = leave(".fix-a.yaml.tmp-" + std::to_string(gone) + "-ba9876543210", 0);

  // After a state save and a pointer write, only the live writer's and the young file remain
  // beside the real ones.
  advance(root(), "fix-a", {.to = "review"});
  write_pointer(root(), "default", "fix-a", std::nullopt);
  EXPECT_EQ(names_in(loop_dir()),
            (std::set<std::string>{".active-default", "fix-a.yaml", live, young}));
}

TEST_F(LoopTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  start(root(), "fix-a");
  const std::string before = state_text("fix-a");
  Json big = *load(root(), "fix-a");
  big["waves"] = Json::array();
  for (int i = 0; i < 200; ++i) {
    big["waves"].push_back(Json({{"id", "W1-T" + std::to_string(i)}, {"status", "pending"}, {"acceptance", "x"}}));
  }
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of killing the
  // process; 1024 bytes is far below the size of 200 waves, so the save must fail.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    save(root(), "fix-a", big);
  } catch (const fs::filesystem_error&) {
    failed = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed);
  EXPECT_EQ(state_text("fix-a"), before);
  // The failed save's temporary file is gone, and the pointer written by start is untouched.
  EXPECT_EQ(names_in(loop_dir()), (std::set<std::string>{".active-default", "fix-a.yaml"}));
}

// ---- gates and status summary -------------------------------------------------------------

TEST_F(LoopTest, RequiredMilestonesFromProcessRules) {
  using V = std::vector<std::string>;
  // Without rules three milestones are required; the "ad-hoc" process needs no review-clean.
  EXPECT_EQ(required_milestones(root()), (V{"tests-run", "dod-checked", "review-clean"}));
  EXPECT_EQ(required_milestones(root(), "ad-hoc"), (V{"tests-run", "dod-checked"}));
  struct Case {
    std::string rules;
    V expected;
  };
  const V reviewed{"tests-run", "dod-checked", "review-clean"};
  // Only rules whose status is not deprecated or superseded, in any letter case, count; from their
  // lists "made-up" and 5 are dropped, a single text instead of a list is ignored, and the result
  // is in name order. An empty list, a process that is no mapping, a file that is no mapping,
  // broken YAML and an empty file all give the reviewed default.
  const Case cases[] = {
      {"process:\n  r1:\n    required_milestones: [tests-run, human-approved, made-up, 5]\n"
       "  r2:\n    status: Deprecated\n    required_milestones: [sealed]\n"
       "  r3: not a rule\n  r4:\n    status: SUPERSEDED\n    required_milestones: [released]\n"
       "  r5:\n    status: active\n    required_milestones: tests-run\n",
       {"human-approved", "tests-run"}},
      {"process:\n  r1:\n    required_milestones: []\n", reviewed},
      {"process: [a, b]\n", reviewed},
      {"- not a mapping\n", reviewed},
      {"process: {r1: {required_milestones: [sealed]}\n", reviewed},  // not YAML
      {"", reviewed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    write_rules(c.rules);
    EXPECT_EQ(required_milestones(root(), "reviewed"), c.expected);
  }
}

TEST_F(LoopTest, GateSentences) {
  // No state: no loop, nothing unmet, not capped.
  EXPECT_EQ(evaluate_gate(root(), "none"), (GateVerdict{std::nullopt, {}, false}));

  start(root(), "g");
  const std::string first(LOOPS[0]);
  // In spec the gate asks for spec-approved, naming the first entry of LOOPS.
  EXPECT_EQ(evaluate_gate(root(), "g").unmet,
            (std::vector<std::string>{
                first + " not approved \u2014 present the " + first + " to the human; on approval it is recorded "
                "(`velmor ledger mark spec-approved --ref <spec>` if not auto-marked)"}));
  mark_milestone(root(), "g", "spec-approved");
  EXPECT_EQ(evaluate_gate(root(), "g"), (GateVerdict{"spec", {}, false}));

  const fs::path tasks = dir_.write("tasks.md", "- [x] **W1-T1** a\n- **W1-T2** b\n- **W2-T1** c\n");
  // W1-T1 is ticked in the tasks file, so only the other two are listed.
  advance(root(), "g", {.to = "implement", .waves_from = tasks});
  EXPECT_EQ(evaluate_gate(root(), "g").unmet,
            (std::vector<std::string>{"waves not verified: W1-T2, W2-T1 \u2014 finish each and record "
                                      "`velmor ledger mark wave-verified --evidence wave=<id>`"}));

  advance(root(), "g", {.to = "review"});
  // Four rounds without a clean review leave the gate unmet; a fifth caps it instead, with nothing
  // unmet and capped set, and a review-clean mark then passes it without the cap.
  for (int round = 1; round <= 4; ++round) mark_milestone(root(), "g", "review-round", {.round = round});
  EXPECT_EQ(evaluate_gate(root(), "g").unmet,
            (std::vector<std::string>{
                "review not clean (round 4) \u2014 run another fresh-eyes round, then `velmor ledger "
                "mark review-round --round <N> --evidence result=<clean|not-clean>` and `velmor "
                "ledger mark review-clean` when clean"}));
  mark_milestone(root(), "g", "review-round", {.round = 5});
  EXPECT_EQ(evaluate_gate(root(), "g"), (GateVerdict{"review", {}, true}));
  mark_milestone(root(), "g", "review-clean");
  EXPECT_EQ(evaluate_gate(root(), "g"), (GateVerdict{"review", {}, false}));

  advance(root(), "g", {.to = "commit"});
  // Marks with provenance "harness" are counted but not credited, a mark whose exit is "1" is not
  // credited either, and a plain mark is; each uncredited count carries its reason.
  mark_milestone(root(), "g", "tests-run", {.evidence = Json({{"exit", 0}}), .provenance = "harness"});
  mark_milestone(root(), "g", "tests-run", {.evidence = Json({{"exit", 0}}), .provenance = "harness"});
  const std::string tail = " (record each via `velmor ledger mark <kind>` once genuinely done)";
  EXPECT_EQ(evaluate_gate(root(), "g").unmet,
            (std::vector<std::string>{
                "commit loop incomplete \u2014 missing milestones: tests-run (recorded 2x but not "
                "credited: it was auto-marked by a hook that guessed from the command text, which "
                "velmor no longer treats as evidence), dod-checked" + tail}));
  mark_milestone(root(), "g", "tests-run", {.evidence = Json({{"exit", "1"}})});
  EXPECT_EQ(evaluate_gate(root(), "g").unmet[0],
            "commit loop incomplete \u2014 missing milestones: tests-run (recorded 3x but not "
            "credited: it reported a failing exit (1)), dod-checked" + tail);
  mark_milestone(root(), "g", "tests-run");
  EXPECT_EQ(evaluate_gate(root(), "g").unmet[0],
            "commit loop incomplete \u2014 missing milestones: dod-checked" + tail);
  // The ad-hoc process still lacks dod-checked.
  EXPECT_EQ(evaluate_gate(root(), "g", "ad-hoc").unmet.size(), 1u);
  mark_milestone(root(), "g", "dod-checked");
  EXPECT_EQ(evaluate_gate(root(), "g"), (GateVerdict{"commit", {}, false}));
  EXPECT_EQ(evaluate_gate(root(), "g").to_json(), Json({{"loop", "commit"}, {"unmet", Json::array()}, {"capped", false}}));
}

// The implement gate is met the way it says: a credited wave-verified milestone naming a task
// or its group verifies it, as a tick in the tasks file does.
TEST_F(LoopTest, WaveVerifiedMarksMeetTheImplementGate) {
  // Each case uses its own slug with tasks W1-T1 (ticked), W1-T2 and W10-T1. A mark naming a task
  // verifies it; the group "W1" verifies its own tasks but not W10-T1; ids of no loaded wave and
  // marks without a wave change nothing; marks forged after a break count for nothing.
  const std::string tail =
      " \u2014 finish each and record `velmor ledger mark wave-verified --evidence wave=<id>`";
  struct Case {
    std::string name;
    std::vector<Json> evidence;  // one wave-verified mark each
    bool forged = false;         // the marks stand past a break of the chain
    std::vector<std::string> unmet;
    std::int64_t verified;
  };
  const Case cases[] = {
      {"no mark: the tick alone", {}, false, {"waves not verified: W1-T2, W10-T1" + tail}, 1},
      {"a task by its id",
       {Json{{"wave", "W1-T2"}}},
       false,
       {"waves not verified: W10-T1" + tail},
       2},
      {"a group verifies its tasks only",
       {Json{{"wave", "W1"}}},
       false,
       {"waves not verified: W10-T1" + tail},
       2},
      {"every task marked", {Json{{"wave", "W1"}}, Json{{"wave", "W10-T1"}}}, false, {}, 3},
      {"a task of no loaded wave",
       {Json{{"wave", "W2-T1"}}},
       false,
       {"waves not verified: W1-T2, W10-T1" + tail},
       1},
      {"a mark without a wave",
       {Json{{"result", "ok"}}},
       false,
       {"waves not verified: W1-T2, W10-T1" + tail},
       1},
      {"marks past a break count for nothing",
       {Json{{"wave", "W1"}}, Json{{"wave", "W10"}}},
       true,
       {"waves not verified: W1-T2, W10-T1" + tail},
       1},
  };
  const fs::path tasks =
      dir_.write("tasks.md", "- [x] **W1-T1** a\n- **W1-T2** b\n- **W10-T1** c\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "w" + std::to_string(++n);
    start(root(), slug);
    advance(root(), slug, {.to = "implement", .waves_from = tasks});
    // A genuine mark, then forge_lines breaks the chain; each forged wave line copies the last
    // line and swaps only its data.
    if (c.forged) {
      mark_milestone(root(), slug, "tests-run");
      testing::forge_lines(paths::ledger_jsonl(root(), slug), {"tests-run"});
      // Forged lines that name the waves, after the break.
      for (const Json& evidence : c.evidence) {
        Json line = base::parse_json(last_line(paths::ledger_jsonl(root(), slug))).value();
        line["data"] = Json{{"kind", "wave-verified"}, {"evidence", evidence}};
        append_line(paths::ledger_jsonl(root(), slug), base::dump_json(line));
      }
    } else {
      for (const Json& evidence : c.evidence)
        mark_milestone(root(), slug, "wave-verified", {.evidence = evidence});
    }
    EXPECT_EQ(evaluate_gate(root(), slug).unmet, c.unmet);
    const StatusSummary summary = status_summary(root(), slug);
    EXPECT_EQ(summary.waves_verified, c.verified);
    // The snapshot view marks as verified exactly the waves the summary counts.
    const LoopSnapshot snapshot = read_snapshot(root(), slug);
    std::int64_t shown = 0;
    for (const Json& wave : waves_as_verified(snapshot))
      shown += wave["status"] == "verified" ? 1 : 0;
    EXPECT_EQ(shown, c.verified);
  }
}

TEST_F(LoopTest, ReleasedOpensEveryGate) {
  // A released milestone passes the gate of every loop in LOOPS, with nothing unmet and no cap.
  start(root(), "r");
  mark_milestone(root(), "r", "released");
  for (std::string_view loop : LOOPS) {
    SCOPED_TRACE(loop);
    advance(root(), "r", {.to = std::string(loop)});
    EXPECT_EQ(evaluate_gate(root(), "r"), (GateVerdict{std::string(loop), {}, false}));
  }
}

// A stored state whose members have the wrong types is read without a crash, and the gate
// says what is wrong with it instead of letting the turn end as if nothing were unmet.
TEST_F(LoopTest, MalformedStoredStateNeitherCrashesNorSilencesTheGate) {
  struct Case {
    std::string yaml;
    std::vector<std::string> unmet;
  };
  const std::string tail = " \u2014 finish each and record `velmor ledger mark wave-verified --evidence wave=<id>`";
  // The message names each fault and the advance options that would repair it: --to for a bad
  // loop, --waves-from for bad waves.
  const auto malformed = [](const std::string& faults, const std::string& options) {
    return "loop state of 'm' is malformed: " + faults +
           " \u2014 repair it with `velmor loop advance m" + options + "`";
  };
  // Waves that are no list or hold non-mappings, a gate that is no mapping, and a loop that is
  // missing, no text or unknown are each reported, faults joined by commas; a wave without an id
  // shows as None and a numeric id as 7; null waves and gate count as empty.
  const Case cases[] = {
      {"loop: implement\nwaves: 7\n",
       {malformed("`waves` is not a list", " --waves-from <tasks file>")}},
      {"loop: implement\nwaves: [a, 5, null]\n",
       {malformed("`waves` holds entries that are not mappings", " --waves-from <tasks file>")}},
      {"loop: implement\nwaves:\n- {id: W1-T1, status: pending}\n- {status: pending}\n- {id: 7}\n",
       {"waves not verified: W1-T1, None, 7" + tail}},
      {"loop: spec\ngate: [1, 2]\n", {malformed("`gate` is not a mapping", "")}},
      {"loop: 5\n", {malformed("`loop` is not a text", " --to <loop>")}},
      {"loop: [review]\nwaves: {}\n",
       {malformed("`loop` is not a text, `waves` is not a list",
                  " --to <loop> --waves-from <tasks file>")}},
      {"loop: bogus\n",
       {malformed("`loop` is 'bogus', not one of spec, implement, review, commit",
                  " --to <loop>")}},
      {"slug: m\n", {malformed("`loop` is missing", " --to <loop>")}},
      {"loop: implement\nwaves: null\ngate: null\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    write_state("m", c.yaml);
    EXPECT_EQ(evaluate_gate(root(), "m").unmet, c.unmet);
    // Only checked not to throw on each malformed state.
    status_summary(root(), "m");
  }
  // What the gate asks for repairs the state.
  write_state("m", "loop: [review]\nwaves: 7\ngate: [1, 2]\n");
  // One advance with both options fixes the loop and waves and drops the gate that was no mapping.
  advance(root(), "m",
          {.to = "implement", .waves_from = dir_.write("tasks.md", "- [x] **W1-T1** done\n")});
  EXPECT_EQ(evaluate_gate(root(), "m").unmet, std::vector<std::string>{});
  // A review round that is no integer counts as 0.
  write_state("m", "loop: review\n");
  // Raw appends put a text round and a fractional round in the ledger; both count as 0, so nothing
  // caps.
  ledger_engine::append(root(), "m", "milestone", Json({{"kind", "review-round"}, {"round", "9"}}));
  ledger_engine::append(root(), "m", "milestone", Json({{"kind", "review-round"}, {"round", 2.5}}));
  EXPECT_EQ(status_summary(root(), "m").review_round, 0);
  EXPECT_FALSE(evaluate_gate(root(), "m").capped);
}

TEST_F(LoopTest, GateCounter) {
  // With no state a block counts nothing and writes nothing, not even the repository folder.
  EXPECT_EQ(record_gate_block(root(), "g", "review"), 0);
  EXPECT_FALSE(fs::exists(paths::repo_dir(root())));
  EXPECT_EQ(gate_counter(root(), "g"), Json({{"loop", nullptr}, {"fired", 0}}));

  start(root(), "g");
  // Blocks count up per loop; a block in another loop restarts at 1 under that loop, and a block
  // with no loop restarts the same way under none.
  EXPECT_EQ(record_gate_block(root(), "g", "review"), 1);
  EXPECT_EQ(record_gate_block(root(), "g", "review"), 2);
  EXPECT_EQ(record_gate_block(root(), "g", "commit"), 1);
  EXPECT_EQ(gate_counter(root(), "g"), Json({{"loop", "commit"}, {"fired", 1}}));
  EXPECT_EQ(record_gate_block(root(), "g", std::nullopt), 1);
  EXPECT_EQ(record_gate_block(root(), "g", std::nullopt), 2);
  clear_gate_counter(root(), "g");
  EXPECT_EQ(gate_counter(root(), "g"), Json({{"loop", nullptr}, {"fired", 0}}));

  // Without a counter, clearing writes nothing.
  clock_.advance(30);
  // The clock moved, so any write would change updated_at; an unchanged text shows clearing wrote
  // nothing.
  const std::string before = state_text("g");
  clear_gate_counter(root(), "g");
  EXPECT_EQ(state_text("g"), before);

  struct Case {
    std::string fired;
    std::int64_t next;
  };
  // Stored counts traced through the next block: text is trimmed and read as an integer, so '4'
  // and ' 4 ' give 5; numbers are truncated toward zero, so 2.7 gives 3 and -2.5 gives -1; true
  // reads as 1; the text '3.0', other text, null, a list, infinity and a number beyond 64 bits
  // read as 0 and restart at 1.
  const Case cases[] = {{"'4'", 5}, {"' 4 '", 5}, {"2.7", 3}, {"-2.5", -1}, {"true", 2},
                        {"abc", 1}, {"'3.0'", 1}, {"null", 1}, {"[1]", 1}, {".inf", 1},
                        {"99999999999999999999", 1}, {"9223372036854775807", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fired);
    write_state("g", "slug: g\nloop: review\ngate:\n  loop: review\n  fired: " + c.fired + "\n");
    // The gate's cap reads the count the same way, so a count stored as "4" still caps.
    // (The largest count is restarted by the next block, but already reads as capped.)
    const std::int64_t so_far = c.fired == "9223372036854775807" ? std::numeric_limits<std::int64_t>::max() : c.next - 1;
    EXPECT_EQ(gate_blocks_so_far(read_snapshot(root(), "g"), "review"), so_far);
    EXPECT_EQ(gate_blocks_so_far(read_snapshot(root(), "g"), "commit"), 0);
    EXPECT_EQ(record_gate_block(root(), "g", "review"), c.next);
    EXPECT_EQ(gate_counter(root(), "g")["fired"], c.next);
  }
}

// The stop gate reads a change once: the counter kept in the snapshot is the one on disk, and
// the next block counts on from it without reading the file again.
TEST_F(LoopTest, GateCounterOnOneSnapshot) {
  // A snapshot of a change with no state records nothing and creates no folder.
  LoopSnapshot none = read_snapshot(root(), "g");
  EXPECT_EQ(record_gate_block(root(), none, "review"), 0);
  EXPECT_FALSE(fs::exists(paths::repo_dir(root())));

  start(root(), "g");
  LoopSnapshot snapshot = read_snapshot(root(), "g");
  // Blocks on a snapshot update both the file and the snapshot's state, so the snapshot stays
  // equal to what load returns and counts on without rereading.
  EXPECT_EQ(record_gate_block(root(), snapshot, "review"), 1);
  EXPECT_EQ(record_gate_block(root(), snapshot, "review"), 2);
  EXPECT_EQ(gate_blocks_so_far(snapshot, "review"), 2);
  EXPECT_EQ(gate_blocks_so_far(snapshot, "commit"), 0);
  EXPECT_EQ(gate_counter(root(), "g"), Json({{"loop", "review"}, {"fired", 2}}));
  EXPECT_EQ(load(root(), "g"), snapshot.state);
  // Clearing through the snapshot resets it in memory and on disk alike.
  clear_gate_counter(root(), snapshot);
  EXPECT_EQ(gate_counter(root(), "g"), Json({{"loop", nullptr}, {"fired", 0}}));
  EXPECT_EQ(load(root(), "g"), snapshot.state);
  EXPECT_EQ(gate_blocks_so_far(snapshot, "review"), 0);
}

TEST_F(LoopTest, StatusSummary) {
  const StatusSummary empty = status_summary(root(), "s");
  // An empty summary has these defaults, and its JSON keys come in this fixed order, checked next
  // by walking the items.
  EXPECT_EQ(empty.to_json(),
            Json::parse(R"({"slug":"s","loop":null,"milestone_kinds":[],"milestones":[],"records":0,)"
                        R"("head":null,"last_record_ts":null,"last_session_id":null,"waves_total":0,)"
                        R"("waves_verified":0,"next_wave":null,"review":{"round":0,"clean":false},)"
                        R"("last_test":null,"test_runs":0})"));
  std::vector<std::string> keys;
  const Json empty_json = empty.to_json();
  for (const auto& item : empty_json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "loop", "milestone_kinds", "milestones", "records", "head",
                                            "last_record_ts", "last_session_id", "waves_total",
                                            "waves_verified", "next_wave", "review", "last_test",
                                            "test_runs"}));

  start(root(), "s");
  const fs::path tasks = dir_.write("tasks.md", "- [x] **W1-T1** a\n- **W1-T2** b\n- **W2-T1** c\n");
  advance(root(), "s", {.to = "implement", .waves_from = tasks});
  // The round without a number leaves round 3 as the last; tests-run "a" passed, "b" has no exit,
  // "c" failed and "d" came from the harness, so two runs count and "b" is the last counted.
  mark_milestone(root(), "s", "review-round", {.round = 1});
  mark_milestone(root(), "s", "review-round");
  mark_milestone(root(), "s", "review-round", {.round = 3});
  mark_milestone(root(), "s", "tests-run", {.evidence = Json({{"cmd", "a"}, {"exit", 0}})});
  mark_milestone(root(), "s", "tests-run", {.evidence = Json({{"cmd", "b"}})});
  mark_milestone(root(), "s", "tests-run", {.evidence = Json({{"cmd", "c"}, {"exit", 1}})});
  const Json last = mark_milestone(root(), "s", "tests-run",
                                   {.evidence = Json({{"cmd", "d"}}), .session_id = "sess", .provenance = "harness"});

  const StatusSummary summary = status_summary(root(), "s");
  EXPECT_EQ(summary.loop, "implement");
  EXPECT_EQ(summary.milestone_kinds, (std::set<std::string>{"review-round", "tests-run"}));
  EXPECT_EQ(summary.milestones.size(), 7u);
  EXPECT_EQ(summary.records, 7);
  EXPECT_EQ(summary.head, last["hash"].get<std::string>());
  // Every record was made at the fake clock's fixed now.
  EXPECT_EQ(summary.last_record_ts, "2026-01-01T00:00:00Z");
  EXPECT_EQ(summary.last_session_id, "sess");
  EXPECT_EQ(summary.waves_total, 3);
  // Only the ticked W1-T1 is verified, and the first unverified task is next.
  EXPECT_EQ(summary.waves_verified, 1);
  EXPECT_EQ(summary.next_wave, "W1-T2");
  EXPECT_EQ(summary.review_round, 3);
  EXPECT_FALSE(summary.review_clean);
  ASSERT_TRUE(summary.last_test);
  EXPECT_EQ((*summary.last_test)["evidence"]["cmd"], "b");
  EXPECT_EQ(summary.test_runs, 2);
}

// Lines forged after the last genuine record open no gate and count in no summary: neither a
// review-clean nor a fifth review round (which would cap the review gate) nor a release.
TEST_F(LoopTest, ForgedLinesOpenNoGate) {
  // One genuine review round; then in each loop forge_lines adds lines for the milestone that
  // would open its gate, and the gate still reports it as unmet.
  start(root(), "f");
  mark_milestone(root(), "f", "review-round", {.round = 1});
  const fs::path ledger = paths::ledger_jsonl(root(), "f");
  struct Case {
    const char* loop;
    std::vector<std::string> forged;
    std::string unmet;
  };
  const std::vector<Case> cases = {
      {"spec", {"spec-approved"}, "spec not approved"},
      {"review", {"review-clean"}, "review not clean (round 1)"},
      {"commit",
       {"released"},
       "commit loop incomplete \u2014 missing milestones: tests-run, dod-checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    advance(root(), "f", {.to = c.loop});
    testing::forge_lines(ledger, c.forged);
    const GateVerdict verdict = evaluate_gate(root(), "f");
    ASSERT_EQ(verdict.unmet.size(), 1u);
    EXPECT_EQ(verdict.unmet[0].rfind(c.unmet, 0), 0u) << verdict.unmet[0];
  }
  // A forged fifth round: the review is not capped, it is still round 1.
  std::ofstream(ledger, std::ios::app)
      << R"({"seq":9,"event":"milestone","data":{"kind":"review-round","round":5},"prev_hash":"x","hash":"y"})"
         "\n";
  // The raw line carries made-up hashes; the review is still at round 1, so not capped.
  advance(root(), "f", {.to = "review"});
  EXPECT_FALSE(evaluate_gate(root(), "f").capped);

  const StatusSummary summary = status_summary(root(), "f");
  // The summary counts all five lines among records and milestones and reports the chain broken,
  // but takes milestone kinds and the review round from credited records only.
  EXPECT_EQ(summary.milestone_kinds, (std::set<std::string>{"review-round"}));
  EXPECT_EQ(summary.review_round, 1);
  EXPECT_EQ(summary.milestones.size(), 5u);  // shown, all of them
  EXPECT_EQ(summary.records, 5);
  EXPECT_EQ(summary.chain, (ledger_engine::ChainCheck{false, 1}));
  advance(root(), "f", {.to = "commit"});
  const GateVerdict commit = evaluate_gate(root(), "f");
  ASSERT_EQ(commit.unmet.size(), 1u);
  // The commit gate says why the forged review-clean is not credited.
  EXPECT_NE(commit.unmet[0].find(
                "review-clean (recorded 1x but not credited: it comes at or after seq 1, where "
                "the ledger's hash chain breaks)"),
            std::string::npos)
      << commit.unmet[0];
}

// Loop states and pointers git tracks came with a commit: read as none.
TEST(LoopInGit, TrackedStatesAndPointersAreNotRead) {
  testing::Sandbox box;
  write_pointer(box.repo(), "default", "fix-a", std::nullopt);
  // The state needs no loop key to be saved and read back.
  LoopState state = Json{{"slug", "fix-a"}, {"phase", "implement"}};
  save(box.repo(), "fix-a", state);
  ASSERT_TRUE(read_pointer(box.repo(), "default").has_value());
  ASSERT_TRUE(load_existing(box.repo(), "fix-a").has_value());
  // -f adds the files even where ignore rules would leave them out; after the commit both read as
  // none though their content is unchanged.
  box.git({"add", "-f", ".velmor/.platform/loop"});
  box.git({"commit", "-q", "-m", "brought"});
  EXPECT_EQ(read_pointer(box.repo(), "default"), std::nullopt);
  EXPECT_EQ(load_existing(box.repo(), "fix-a"), std::nullopt);
}

}  // namespace
}  // namespace velmor::services::loop_engine
