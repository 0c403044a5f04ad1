// `loop start`: the session it binds, what it prints, a change already started.

#include <gtest/gtest.h>

#include "commands/hook/loop_fixture.hpp"
#include "velmor/base/sha256.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

namespace {

using namespace velmor::testing::loop_fixture;

// ---- start ------------------------------------------------------------------------------------

TEST(LoopStart, BindsTheSessionTheCallerNames) {
  // Prepare sets up what a case needs before the start: nothing, a Gemini CLI session start that
  // records its session, or a fake OpenCode session store.
  enum class Prepare { none, gemini_started, opencode_store };
  // The source field names where the session id came from: option, agent-env, harness,
  // session-start or transcript.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string key;
    std::string source;
    Prepare prepare = Prepare::none;
  };
  // This id goes to the Gemini session-start hook in its case, and the same id is expected in that
  // case's key.
  const std::string gemini_id = "65ba8d4f-97fe-4c38-9cce-567d9ae6d913";
  // The cases fix this order of precedence. VELMOR_LOOP_SESSION_ID beats --session, and --session
  // beats VELMOR_SESSION_ID. CODEX_THREAD_ID on its own names both the agent and the session. The
  // alias codex becomes codex-cli. For "../a b", each of '.', '/' and ' ' becomes '-', giving
  // "claude-code----a-b-", followed by the first 12 hex digits of the SHA-256 of the unsanitized
  // "claude-code-../a b".
  const Case cases[] = {
      {"agent and session given",
       {"--agent", "claude-code", "--session", "s1"},
       {},
       "claude-code-s1",
       "option"},
      {"an alias of the agent",
       {"--agent", "codex", "--session", "s1"},
       {},
       "codex-cli-s1",
       "option"},
      {"Codex CLI's own session variable",
       {"--agent", "codex"},
       {{"CODEX_THREAD_ID", "t-9"}},
       "codex-cli-t-9",
       "agent-env"},
      {"Codex CLI's shell names the agent too",
       {},
       {{"CODEX_THREAD_ID", "t-9"}},
       "codex-cli-t-9",
       "agent-env"},
      {"Claude Code's own session variable",
       {},
       {{"VELMOR_AGENT", "claude-code"}, {"CLAUDE_CODE_SESSION_ID", "c-7"}},
       "claude-code-c-7",
       "agent-env"},
      {"Claude Code's shell",
       {},
       {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "c-7"}},
       "claude-code-c-7",
       "agent-env"},
      {"the harness's session wins over --session",
       {"--agent", "claude-code", "--session", "s1"},
       {{"VELMOR_LOOP_SESSION_ID", "h1"}},
       "claude-code-h1",
       "harness"},
      {"--session wins over VELMOR_SESSION_ID",
       {"--agent", "claude-code", "--session", "s1"},
       {{"VELMOR_SESSION_ID", "v1"}},
       "claude-code-s1",
       "option"},
      {"VELMOR_SESSION_ID without --session",
       {"--agent", "claude-code"},
       {{"VELMOR_SESSION_ID", "v1"}},
       "claude-code-v1",
       "harness"},
      {"path characters in the session id",
       {"--agent", "claude-code", "--session", "../a b"},
       {},
       "claude-code----a-b-" + velmor::base::sha256_hex("claude-code-../a b").substr(0, 12),
       "option"},
      {"Gemini CLI's shell after its session start",
       {"--agent", "gemini-cli"},
       kGeminiShell,
       "gemini-cli-" + gemini_id,
       "session-start",
       Prepare::gemini_started},
      {"OpenCode's shell: its newest session of this workspace",
       {},
       {},
       "opencode-ses_new",
       "transcript",
       Prepare::opencode_store},
  };
  // Each case gets a fresh sandbox, so no binding or state is carried over from the case before
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    Env env = c.env;
    if (c.prepare == Prepare::gemini_started) {
      set_up_velmor(box);
      // The session start has to run first; without it, the gemini-cli start falls back to the
      // default binding, as PrintsWhatWasBound shows.
      ASSERT_EQ(gemini_session_start(box, gemini_id).status, 0);
    } else if (c.prepare == Prepare::opencode_store) {
      // The OpenCode shell replaces the case's environment. Of the three sessions, ses_elsewhere
      // has the largest number but another directory, and ses_new beats ses_old, so the key is
      // opencode-ses_new.
      env = opencode_shell(box);
      const std::string here = box.repo().string();
      opencode_sessions(box, {{"ses_old", here, 1797166836000},
                              {"ses_new", here, 1797166836929},
                              {"ses_elsewhere", here + "-other", 1797166899999}});
    }
    std::vector<std::string> args = {"start", "feat-a", "--json"};
    // The slug and --json come first and each case's own arguments follow, so every case starts
    // feat-a.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = loop(box, args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json out = json_of(r);
    EXPECT_EQ(out["slug"], "feat-a");
    EXPECT_EQ(out["loop"], "spec");
    EXPECT_EQ(out["created"], true);
    EXPECT_EQ(out["pointer"]["key"], c.key);
    EXPECT_EQ(out["pointer"]["scope"], "session");
    EXPECT_EQ(out["pointer"]["source"], c.source);
    // A session binding writes .active-<key> and no .active-default file, which is what keeps a
    // default binding from existing alongside it.
    EXPECT_TRUE(fs::exists(loop_dir(box) / (".active-" + c.key)));
    EXPECT_FALSE(fs::exists(loop_dir(box) / ".active-default"));
  }
}

TEST(LoopStart, PrintsWhatWasBound) {
  Sandbox box;
  // The first start creates the change's state and prints "(new)". Every later start in this
  // sandbox prints "(state kept)".
  const RunResult session =
      loop(box, {"start", "feat-a", "--agent", "claude-code", "--session", "s1"});
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_EQ(session.out,
            "\u2713 feat-a: loop spec (new)\n"
            "  bound to this session: claude-code, session s1 (.active-claude-code-s1)\n");

  // A session velmor found by itself is named with where it came from.
  const RunResult from_env = loop(box, {"start", "feat-a"}, {{"CODEX_THREAD_ID", "t-9"}});
  // When velmor finds the session by itself, an extra line names the variable it came from. The
  // start runs with only CODEX_THREAD_ID set.
  EXPECT_EQ(from_env.out,
            "\u2713 feat-a: loop spec (state kept)\n"
            "  bound to this session: codex-cli, session t-9 (.active-codex-cli-t-9)\n"
            "  session taken from CODEX_THREAD_ID\n");

  // Without an agent the binding is the repository's default, which no agent hook follows.
  const RunResult fallback = loop(box, {"start", "feat-a"});
  EXPECT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_EQ(fallback.out,
            "\u2713 feat-a: loop spec (state kept)\n"
            "  bound to the repository default (.active-default)\n"
            "  note: agent hooks only follow a session binding: pass --agent\n");
  // The default pointer reports its key and scope as "default", with null agent, session_id and
  // source.
  const Json out = json_of(loop(box, {"start", "feat-a", "--json"}));
  EXPECT_EQ(out["pointer"], Json({{"key", "default"},
                                  {"scope", "default"},
                                  {"agent", nullptr},
                                  {"session_id", nullptr},
                                  {"source", nullptr}}));

  // An agent named (here from its own shell too) whose session cannot be found: said so, and
  // not told to pass what it passed.
  const RunResult unfound = loop(box, {"start", "feat-a", "--agent", "gemini-cli"}, kGeminiShell);
  EXPECT_EQ(unfound.status, 0) << unfound.err;
  EXPECT_EQ(unfound.out,
            "\u2713 feat-a: loop spec (state kept)\n"
            "  bound to the repository default (.active-default)\n"
            "  note: no gemini-cli session could be found for this workspace, so agent hooks will "
            "not see this binding\n");
}

// Starting again with another agent and session rebinds the change, but its loop stays at review
// and created is false.
TEST(LoopStart, KeepsTheStateOfAChangeAlreadyStarted) {
  Sandbox box;
  ASSERT_EQ(loop(box, {"start", "feat-a"}).status, 0);
  ASSERT_EQ(loop(box, {"advance", "feat-a", "--to", "review"}).status, 0);
  const Json again =
      json_of(loop(box, {"start", "feat-a", "--json", "--agent", "cursor", "--session", "c1"}));
  EXPECT_EQ(again["loop"], "review");
  EXPECT_EQ(again["created"], false);
}

}  // namespace
