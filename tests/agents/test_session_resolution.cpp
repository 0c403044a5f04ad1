/*
 * Tests how the calling agent and its session are resolved, with each answer tagged by its source.
 * The session can come from harness variables, an option, the agent's own variables, a remembered
 * session start, or the adapter's transcript lookup. The fixture empties the adapter registry and
 * every relevant environment variable before each test, and pins time with a fake clock so that
 * recorded start times are predictable. Session starts are kept per agent in a private JSON file
 * under the repository's velmor platform folder. The tests check its permissions, its exact bytes,
 * expiry, refusal of symlinks, and that the byte-level restamp matches the full rewrite.
 */
#include "velmor/agents/session_resolution.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/fake_adapter.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/agents/session_resolution_internal.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"

namespace sr = velmor::agents::session_resolution;
namespace reg = velmor::agents::registry;
using velmor::testing::FakeAdapter;
namespace fs = std::filesystem;

namespace {

class SessionResolutionTest : public ::testing::Test {
 protected:
  // Every variable that could name an agent or a session, including each run-mark variable the
  // registry lists, is unset so the host shell cannot leak into the results.
  void SetUp() override {
    reg::clear_adapters();
    for (const char* var :
         {"VELMOR_AGENT", "VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID", "FAKE_SESSION"}) {
      env_.unset(var);
    }
    for (const reg::RunMark& mark : reg::RUN_MARKS) env_.unset(std::string(mark.variable));
  }
  void TearDown() override { reg::clear_adapters(); }

  // The registry takes ownership. The returned raw pointer stays valid until clear_adapters runs
  // in TearDown.
  FakeAdapter* add(const std::string& name) {
    auto owned = std::make_unique<FakeAdapter>(name);
    FakeAdapter* adapter = owned.get();
    reg::register_adapter(std::move(owned));
    return adapter;
  }
  // A repository set up for velmor (its platform folder exists).
  fs::path set_up_repo() const {
    // Writing the config creates the platform folder, which marks the repository as set up;
    // without it remember_session_start keeps nothing.
    repo_.write(".velmor/.platform/config.yaml", "agents: []\n");
    return repo_.path();
  }
  // lstat reports a symlink's own mode rather than its target's, and the mask keeps only the
  // permission bits.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  velmor::testing::EnvGuard env_;
  velmor::testing::TempDir repo_;
  velmor::base::FakeClock clock_;  // 2026-01-01T00:00:00Z
  // Installs the fake clock for the fixture's lifetime, so recorded times and TTL checks read
  // clock_ and only move when it is advanced.
  velmor::base::ScopedClock scoped_clock_{clock_};
};

// Sources are added from lowest to highest priority: the transcript, the adapter's own variable,
// VELMOR_SESSION_ID, then VELMOR_LOOP_SESSION_ID. Each newly set variable overrides the answer
// before it.
TEST_F(SessionResolutionTest, SourcesInOrder) {
  FakeAdapter adapter("claude-code");
  adapter.with_env_vars({"FAKE_SESSION"}).with_session_id("from-transcript");

  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"from-transcript", "transcript"}));
  // The transcript lookup receives the workspace root exactly as it was passed in.
  EXPECT_EQ(adapter.seen_roots, std::vector<std::filesystem::path>{"/ws"});
  env_.set("FAKE_SESSION", "from-env");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"from-env", "agent-env"}));
  env_.set("VELMOR_SESSION_ID", "harness-2");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"harness-2", "harness"}));
  env_.set("VELMOR_LOOP_SESSION_ID", "harness-1");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{"harness-1", "harness"}));
  // Harness variables are read even when there is no adapter at all.
  EXPECT_EQ(sr::resolve_session(nullptr, "/ws"), (sr::ResolvedSession{"harness-1", "harness"}));
}

// With no variable and no transcript id the answer is nullopt with source "none". An empty
// transcript id counts as no id.
TEST_F(SessionResolutionTest, NothingFound) {
  FakeAdapter adapter("claude-code");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws"), (sr::ResolvedSession{std::nullopt, "none"}));
  EXPECT_EQ(sr::resolve_session(nullptr, "/ws"), (sr::ResolvedSession{std::nullopt, "none"}));
  adapter.with_session_id("");
  EXPECT_EQ(sr::resolve_session(&adapter, "/ws").session_id, std::nullopt);
}

// native_session_id looks the adapter up by name and passes it the repository root found from the
// working directory. From src/deep it walks up to the folder holding .git, which is why the
// canonical paths compare equal.
TEST_F(SessionResolutionTest, NativeSessionIdAsksTheAdapterForTheRepository) {
  EXPECT_EQ(sr::native_session_id("claude-code"), std::nullopt);  // no adapter
  auto owned = std::make_unique<FakeAdapter>("claude-code");
  FakeAdapter* adapter = owned.get();
  adapter->with_env_vars({"FAKE_SESSION"}).with_session_id("native");
  reg::register_adapter(std::move(owned));

  velmor::testing::TempDir repo;
  repo.write(".git/HEAD", "ref: refs/heads/main\n");
  repo.write("src/deep/keep", "");
  // The working directory is restored right after the call, so the assertions and later tests run
  // from where they started.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(repo.path() / "src" / "deep");
  const auto id = sr::native_session_id("claude-code");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(id, "native");
  ASSERT_EQ(adapter->seen_roots.size(), 1u);
  EXPECT_EQ(std::filesystem::canonical(adapter->seen_roots[0]), std::filesystem::canonical(repo.path()));

  env_.set("FAKE_SESSION", "env-id");
  // A different spelling of the agent name still reaches the registered adapter, whose variable
  // now answers first.
  EXPECT_EQ(sr::native_session_id("claude"), "env-id");
}

// An agent whose shell names no session is found through the session it last started here;
// its own variables still come first and its own lookup last.
TEST_F(SessionResolutionTest, TheSessionAnAgentLastStartedStandsBetweenItsVariablesAndItsLookup) {
  FakeAdapter* adapter = add("gemini-cli");
  adapter->with_env_vars({"FAKE_SESSION"}).with_session_id("newest-chat");
  const fs::path root = set_up_repo();
  EXPECT_EQ(sr::native_session(*adapter, root), (sr::ResolvedSession{"newest-chat", "transcript"}));
  sr::remember_session_start(root, "gemini-cli", "started-1");
  sr::remember_session_start(root, "gemini-cli", "started-2");  // the last start wins
  EXPECT_EQ(sr::native_session(*adapter, root),
            (sr::ResolvedSession{"started-2", "session-start"}));
  env_.set("FAKE_SESSION", "from-env");
  EXPECT_EQ(sr::native_session(*adapter, root), (sr::ResolvedSession{"from-env", "agent-env"}));
  env_.unset("FAKE_SESSION");

  // A start counts as long as a binding does.
  clock_.advance(static_cast<double>(sr::SESSION_START_TTL_SECONDS));
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), "started-2");
  clock_.advance(1.0);
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), std::nullopt);
  EXPECT_EQ(sr::native_session(*adapter, root).source, "transcript");
}

// Starts are recorded only after set_up_repo has created the platform folder. The sessions folder
// is 0700 and the file 0600, and a loosened folder is tightened again at the next start. The file
// is compact JSON in insertion order with a trailing newline.
TEST_F(SessionResolutionTest, SessionStartsAreKeptPrivateAndOnlyWhereVelmorIsSetUp) {
  add("gemini-cli");
  add("claude-code");
  // Not set up: no `.velmor/` appears.
  sr::remember_session_start(repo_.path(), "gemini-cli", "g-1");
  EXPECT_FALSE(fs::exists(repo_.path() / ".velmor"));

  const fs::path root = set_up_repo();
  sr::remember_session_start(root, "gemini-cli", "g-1");
  sr::remember_session_start(root, "claude-code", "c-1");
  const fs::path file = velmor::paths::session_starts(root);
  EXPECT_EQ(mode_of(file.parent_path()), 0700);
  EXPECT_EQ(mode_of(file), 0600);
  // A folder an earlier hand opened up is made private again at the next start.
  fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  sr::remember_session_start(root, "claude-code", "c-1");
  EXPECT_EQ(mode_of(file.parent_path()), 0700);
  EXPECT_EQ(repo_.read(".velmor/.platform/sessions/session-starts.json"),
            R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T00:00:00Z"},)"
            R"("claude-code":{"session_id":"c-1","started_at":"2026-01-01T00:00:00Z"}})"
            "\n");
  // The same session starting again changes only its time, in place.
  clock_.advance(3661.0);
  sr::remember_session_start(root, "gemini-cli", "g-1");
  EXPECT_EQ(repo_.read(".velmor/.platform/sessions/session-starts.json"),
            R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T01:01:01Z"},)"
            R"("claude-code":{"session_id":"c-1","started_at":"2026-01-01T00:00:00Z"}})"
            "\n");
  EXPECT_EQ(mode_of(file), 0600);
  // Within the same second the file already says it all and is left alone; unless it is not
  // kept as a write leaves it, which the next start mends.
  const std::string same = repo_.read(".velmor/.platform/sessions/session-starts.json");
  // The contents already match, so they are left alone, yet the loosened 0644 mode is still put
  // back to 0600.
  fs::permissions(file, fs::perms(0644));
  sr::remember_session_start(root, "gemini-cli", "g-1");
  EXPECT_EQ(repo_.read(".velmor/.platform/sessions/session-starts.json"), same);
  EXPECT_EQ(mode_of(file), 0600);
  // The modification time is pushed back an hour; finding it unchanged after the start proves the
  // file was not rewritten.
  const auto long_ago = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, long_ago);
  sr::remember_session_start(root, "gemini-cli", "g-1");
  EXPECT_EQ(fs::last_write_time(file), long_ago);
  EXPECT_EQ(repo_.read(".velmor/.platform/sessions/session-starts.json"), same);

  // What is not an agent velmor knows, or no session id, is not kept.
  for (const std::string& id : {std::string(), std::string("a\nb"), std::string(257, 'x')}) {
    sr::remember_session_start(root, "gemini-cli", id);
  }
  sr::remember_session_start(root, "someone-else", "s-1");
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), "g-1");
  EXPECT_EQ(sr::remembered_session_start(root, "someone-else"), std::nullopt);

  // A file that is not ours reads as nothing and is replaced by the next start.
  repo_.write(".velmor/.platform/sessions/session-starts.json", "[1, 2");
  EXPECT_EQ(sr::remembered_session_start(root, "claude-code"), std::nullopt);
  sr::remember_session_start(root, "gemini-cli", "g-2");
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), "g-2");
  EXPECT_EQ(mode_of(file), 0600);
}

// A start of the one session the file holds is answered from the file's bytes; that answer is
// the full reading's, and every other file is left to the full reading.
TEST_F(SessionResolutionTest, ARestampFromTheBytesWritesWhatTheFullReadingWrites) {
  add("gemini-cli");
  add("claude-code");
  const fs::path root = set_up_repo();
  clock_.advance(3661.0);
  const std::string now = "2026-01-01T01:01:01Z";
  const std::string held =
      R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T00:00:00Z"}})";
  struct Case {
    std::string stored;
    std::string id;
    bool from_bytes;
  };
  const std::vector<Case> cases = {
      {held + "\n", "g-1", true},
      {R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T01:01:01Z"}})"
       "\n",
       "g-1", true},
      {R"({"gemini-cli":{"session_id":"g-1","started_at":"not a time at all..."}})"
       "\n",
       "g-1", true},
      {R"({"gemini-cli":{"session_id":"a b/c","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "a b/c", true},
      {held + "\n", "g-2", false},  // another session
      {held, "g-1", false},         // no line break
      {held + "\r\n", "g-1", false},
      {R"({"claude-code":{"session_id":"g-1","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "g-1", false},
      {R"({"someone":{"session_id":"g-1","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "g-1", false},
      {R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T00:00:00Z"},)"
       R"("claude-code":{"session_id":"c-1","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "g-1", false},
      {R"({"gemini-cli": {"session_id":"g-1","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "g-1", false},
      {R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T00:00:00"}})"
       "\n",
       "g-1", false},
      {R"({"gemini-cli":{"session_id":"g-1","started_at":"\u0032026-01-01T00:00:00Z"}})"
       "\n",
       "g-1", false},
      {R"({"gemini-cli":{"session_id":"g-1","started_at":"2026-01-01T00:00:0\"Z"}})"
       "\n",
       "g-1", false},
      {R"({"gemini-cli":{"session_id":"g\/1","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "g/1", false},
      {R"({"gemini-cli":{"session_id":"g\"1","started_at":"2026-01-01T00:00:00Z"}})"
       "\n",
       "g\"1", false},
      {"{\"gemini-cli\":{\"session_id\":\"g-\u00e9\",\"started_at\":\"2026-01-01T00:00:00Z\"}}\n",
       "g-\u00e9", false},
      {R"({"gemini-cli":{"started_at":"2026-01-01T00:00:00Z","session_id":"g-1"}})"
       "\n",
       "g-1", false},
      {"[1, 2", "g-1", false},
      {"", "g-1", false},
  };
  const fs::path file = velmor::paths::session_starts(root);
  for (const Case& c : cases) {
    const std::optional<velmor::base::Json> parsed = velmor::base::parse_json(c.stored);
    // The full reading treats anything that is not a JSON object as empty, matching how a corrupt
    // file gets replaced.
    const std::string full = sr::detail::starts_after(
        parsed && parsed->is_object() ? *parsed : velmor::base::Json::object(), "gemini-cli", c.id,
        now);
    const std::optional<std::string> fast =
        sr::detail::restamped(c.stored, "gemini-cli", c.id, now);
    EXPECT_EQ(fast.has_value(), c.from_bytes) << c.stored;
    if (fast) {
      EXPECT_EQ(*fast, full) << c.stored;
    }
    // And a start leaves that text in the file, whichever way it went.
    repo_.write(".velmor/.platform/sessions/session-starts.json", c.stored);
    fs::permissions(file, fs::perms(0600));
    // Whichever path the start takes, the file ends up holding the full reading's text with mode
    // 0600.
    sr::remember_session_start(root, "gemini-cli", c.id);
    EXPECT_EQ(repo_.read(".velmor/.platform/sessions/session-starts.json"), full) << c.stored;
    EXPECT_EQ(mode_of(file), 0600);
  }
}

// When the sessions folder is a link, reads return nothing and a start throws, so the target is
// never touched. When the file alone is a link, it is not read, and the start replaces the link
// with a regular file while the target keeps its planted content.
TEST_F(SessionResolutionTest, SessionStartsFollowNoLink) {
  add("gemini-cli");
  const fs::path root = set_up_repo();
  velmor::testing::TempDir elsewhere;
  elsewhere.write("session-starts.json",
                  R"({"gemini-cli":{"session_id":"planted","started_at":"2026-01-01T00:00:00Z"}})");
  const fs::path sessions = velmor::paths::sessions_dir(root);

  // The folder is a link: nothing is read through it, nothing written through it.
  fs::create_directory_symlink(elsewhere.path(), sessions);
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), std::nullopt);
  EXPECT_THROW(sr::remember_session_start(root, "gemini-cli", "g-1"), std::exception);
  EXPECT_NE(elsewhere.read("session-starts.json").find("planted"), std::string::npos);

  // The file is a link: it is not read, and the next start replaces the link itself.
  fs::remove(sessions);
  fs::create_directory(sessions);
  fs::create_symlink(elsewhere.path() / "session-starts.json", sessions / "session-starts.json");
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), std::nullopt);
  sr::remember_session_start(root, "gemini-cli", "g-1");
  EXPECT_FALSE(fs::is_symlink(sessions / "session-starts.json"));
  EXPECT_EQ(sr::remembered_session_start(root, "gemini-cli"), "g-1");
  EXPECT_NE(elsewhere.read("session-starts.json").find("planted"), std::string::npos);
}

// One rule for every command: the agent from the option, VELMOR_AGENT, else the shell's agent;
// the session from the harness, the option, VELMOR_SESSION_ID, else the agent's own.
TEST_F(SessionResolutionTest, TheCallerIsFoundByOneRule) {
  FakeAdapter* codex = add("codex-cli");
  codex->with_env_vars({"FAKE_SESSION"});
  add("cursor")->with_session_id("cursor-own");
  const fs::path root = set_up_repo();

  // With no adapter variable set and no option, there is no agent and an empty session.
  sr::CallerSession caller = sr::caller_session(std::nullopt, std::nullopt, root);
  EXPECT_EQ(caller.agent, std::nullopt);  // a plain terminal
  EXPECT_EQ(caller.session, sr::ResolvedSession{});

  env_.set("FAKE_SESSION", "t-1");  // the shell of the agent
  caller = sr::caller_session(std::nullopt, std::nullopt, root);
  EXPECT_EQ(caller.agent, "codex-cli");
  // The agent is found through whichever registered adapter's variable is set, and caller.adapter
  // points at that registry-owned adapter.
  EXPECT_EQ(caller.adapter, codex);
  EXPECT_EQ(caller.session, (sr::ResolvedSession{"t-1", "agent-env"}));

  // The option wins over the shell's agent and is normalised to lower case. That adapter names no
  // variable, so its session comes from the transcript.
  caller = sr::caller_session("Cursor", std::nullopt, root);  // the option wins, normalised
  EXPECT_EQ(caller.agent, "cursor");
  EXPECT_EQ(caller.session, (sr::ResolvedSession{"cursor-own", "transcript"}));

  env_.set("VELMOR_AGENT", "windsurf");  // an agent without an adapter: no session of its own
  caller = sr::caller_session(std::nullopt, std::nullopt, root);
  EXPECT_EQ(caller.agent, "windsurf");
  EXPECT_EQ(caller.adapter, nullptr);
  EXPECT_EQ(caller.session.session_id, std::nullopt);
  // An agent without an adapter has no session of its own, but an explicit option still supplies
  // one.
  EXPECT_EQ(sr::caller_session(std::nullopt, "opt", root).session,
            (sr::ResolvedSession{"opt", "option"}));

  // VELMOR_SESSION_ID ranks below the option but above the agent's own session, while
  // VELMOR_LOOP_SESSION_ID ranks above the option.
  env_.set("VELMOR_SESSION_ID", "h-2");
  EXPECT_EQ(sr::caller_session(std::nullopt, "opt", root).session,
            (sr::ResolvedSession{"opt", "option"}));
  EXPECT_EQ(sr::caller_session(std::nullopt, std::nullopt, root).session,
            (sr::ResolvedSession{"h-2", "harness"}));
  env_.set("VELMOR_LOOP_SESSION_ID", "h-1");
  EXPECT_EQ(sr::caller_session(std::nullopt, "opt", root).session,
            (sr::ResolvedSession{"h-1", "harness"}));
}

}  // namespace
