// The Claude Code adapter: identity, hook rows, detection, attention items, skills.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/hook_stages.hpp"
#include "velmor/base/json.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::claude_link::ClaudeLinkAdapter;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::base::parse_json;
using velmor::testing::EnvGuard;
using velmor::testing::TempDir;

TEST(ClaudeLinkIdentity, ClassAttributes) {
  const ClaudeLinkAdapter adapter;
  EXPECT_EQ(adapter.name(), "claude-code");
  EXPECT_EQ(adapter.provider(), "anthropic");
  ASSERT_EQ(adapter.session_id_env_vars().size(), 1u);
  EXPECT_EQ(adapter.session_id_env_vars()[0], "CLAUDE_CODE_SESSION_ID");
  EXPECT_EQ(dump_json(velmor::agents::base::capabilities_to_json(adapter.session_context_capabilities())),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true})");
}

// The nine rows, byte for byte as the installer receives them.
TEST(ClaudeLinkHookRows, NineRowsExactly) {
  const ClaudeLinkAdapter adapter;
  const auto start = adapter.get_session_start_config();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(dump_json(start->to_json()),
            R"({"type":"claude-code-hook","event":"SessionStart","command":"velmor sync --session-start","phase":"session_sync"})");

  const std::vector<std::string> expected = {
      R"({"type":"claude-code-hook","event":"SessionStart","matcher":"","command":"velmor rules context --phase session_start --event SessionStart","phase":"session_start"})",
      R"J({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"velmor rules context --phase pre_commit --event PreToolUse","phase":"pre_commit"})J",
      R"J({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"velmor rules context --phase pre_push --event PreToolUse","phase":"pre_push"})J",
      R"({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","command":"velmor rules context --event PreToolUse --agent claude-code","phase":"enforcement"})",
      R"({"type":"claude-code-hook","event":"SessionStart","matcher":"","command":"velmor loop status --brief --from-hook --agent claude-code","phase":"loop_status"})",
      R"({"type":"claude-code-hook","event":"Stop","matcher":"","command":"velmor loop gate --agent claude-code","phase":"stop_gate"})",
      R"({"type":"claude-code-hook","event":"PostToolUse","matcher":"ExitPlanMode","command":"velmor ledger mark spec-approved --from-hook --agent claude-code","phase":"auto_mark_spec_approved"})",
      R"({"type":"claude-code-hook","event":"Notification","matcher":"","command":"velmor attention record --from-hook --agent claude-code","phase":"attention"})",
  };
  const auto rows = adapter.get_hook_configs();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dump_json(rows[i].to_json()), expected[i]);
    // Every phase is one the installer knows, and unique among the adapter's rows.
    EXPECT_TRUE(velmor::agents::hook_stages::is_declared(std::string_view(rows[i].phase)));
    EXPECT_NE(rows[i].phase, start->phase);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(rows[i].phase, rows[j].phase);
  }
  EXPECT_EQ(velmor::agents::hook_stages::hook_file_for("/r", std::string_view(rows[0].type)), fs::path("/r/.claude/settings.json"));
}

TEST(ClaudeLinkHookRows, EveryCallGivesFreshRows) {
  const ClaudeLinkAdapter adapter;
  auto first = adapter.get_hook_configs();
  first[0].command = "changed";
  first.pop_back();
  const auto second = adapter.get_hook_configs();
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(second[0].command, "velmor rules context --phase session_start --event SessionStart");
}

TEST(ClaudeLinkDetect, ExactValuesOnly) {
  struct Case {
    const char* claudecode;
    const char* entrypoint;
    const char* claude_code;
    bool expected;
  };
  const Case cases[] = {
      {"1", nullptr, nullptr, true},
      {"1", "sdk", "0", true},
      {nullptr, "cli", nullptr, true},
      {nullptr, nullptr, "1", true},
      {"0", nullptr, nullptr, false},
      {"1 ", nullptr, nullptr, false},
      {"true", "CLI", "yes", false},
      {"", "", "", false},
      {nullptr, nullptr, nullptr, false},
  };
  const ClaudeLinkAdapter adapter;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.claudecode ? c.claudecode : "-") + "/" + (c.entrypoint ? c.entrypoint : "-") +
                 "/" + (c.claude_code ? c.claude_code : "-"));
    EnvGuard env;
    const auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    env.set("CLAUDECODE", opt(c.claudecode));
    env.set("CLAUDE_CODE_ENTRYPOINT", opt(c.entrypoint));
    env.set("CLAUDE_CODE", opt(c.claude_code));
    EXPECT_EQ(adapter.detect(), c.expected);
  }
}

TEST(ClaudeLinkAttention, MapsNotifications) {
  struct Case {
    const char* payload;
    const char* kind;  // nullptr: no item
    const char* text;
  };
  const Case cases[] = {
      {R"({"hook_event_name":"Notification","message":"  Claude needs your Permission to use Bash "})",
       "permission", "  Claude needs your Permission to use Bash "},
      {R"({"hook_event_name":"Notification","message":"Please approve the plan"})", "permission",
       "Please approve the plan"},
      {R"({"hook_event_name":"Notification","message":"Claude is waiting for your input"})", "question",
       "Claude is waiting for your input"},
      // A substring test: "shallow" holds "allow".
      {R"({"hook_event_name":"Notification","message":"a shallow copy?"})", "permission", "a shallow copy?"},
      {R"({"hook_event_name":"Notification","message":"ALLOW it"})", "permission", "ALLOW it"},
      {R"({"event":"Notification","message":"hello"})", "question", "hello"},
      {R"({"hook_event_name":"","event":"Notification","message":"hello"})", "question", "hello"},
      {R"({"hook_event_name":0,"event":"Notification","message":"hello"})", "question", "hello"},
      {R"({"hook_event_name":"Stop","event":"Notification","message":"hello"})", nullptr, nullptr},
      {R"({"hook_event_name":"notification","message":"hello"})", nullptr, nullptr},
      {R"({"hook_event_name":"Notification","message":"   \n\t"})", nullptr, nullptr},
      {R"({"hook_event_name":"Notification","message":""})", nullptr, nullptr},
      {R"({"hook_event_name":"Notification","message":42})", nullptr, nullptr},
      {R"({"hook_event_name":"Notification"})", nullptr, nullptr},
      {R"(["Notification","permission"])", nullptr, nullptr},
      {R"("Notification")", nullptr, nullptr},
      {R"(null)", nullptr, nullptr},
  };
  const ClaudeLinkAdapter adapter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto payload = parse_json(c.payload);
    ASSERT_TRUE(payload.has_value());
    const auto item = adapter.map_attention_event(*payload);
    if (c.kind == nullptr) {
      EXPECT_FALSE(item.has_value());
      continue;
    }
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->kind, c.kind);
    EXPECT_EQ(item->text, c.text);
  }
}

// ---- skills -------------------------------------------------------------------------------

class ClaudeSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(tmp_.path()) / "repo";
    fs::create_directories(repo_ / ".git");
  }
  fs::path skills() const { return repo_ / ".claude" / "skills"; }
  TempDir tmp_;
  fs::path repo_;
  ClaudeLinkAdapter adapter_{velmor::hooks::agent_guidance::skill_files()};
};

TEST_F(ClaudeSkills, NpxCoverage) {
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));  // no skills folder

  fs::create_directories(skills() / "velmor-real");  // a real folder is no link
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  fs::create_symlink(repo_ / ".agents" / "skills" / "velmor-gone", skills() / "velmor-dangling");
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  fs::create_directories(repo_ / "elsewhere" / "velmor-x");
  fs::create_symlink(repo_ / "elsewhere" / "velmor-x", skills() / "velmor-elsewhere");
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  // A link named otherwise does not count, even into the right folder.
  fs::create_directories(repo_ / ".agents" / "skills" / "velmor-a");
  fs::create_symlink(repo_ / ".agents" / "skills" / "velmor-a", skills() / "other-a");
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  fs::create_symlink(fs::path("..") / ".." / ".agents" / "skills" / "velmor-a", skills() / "velmor-a");
  EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
}

TEST_F(ClaudeSkills, NpxCoverageByTheFolderItself) {
  fs::create_directories(repo_ / ".agents" / "skills");
  fs::create_directories(skills());
  fs::create_symlink(repo_ / ".agents" / "skills", skills() / "velmor-all");
  EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
  // A sibling whose name merely extends the target's is not beneath it.
  fs::remove(skills() / "velmor-all");
  fs::create_directories(repo_ / ".agents" / "skills-old");
  fs::create_symlink(repo_ / ".agents" / "skills-old", skills() / "velmor-old");
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));
}

TEST_F(ClaudeSkills, WritesOneFolderPerSkill) {
  const std::vector<Json> list = {
      Json{{"slug", "review"}, {"description", "Reviews a change"}, {"content", "Do the review."}},
      Json{{"slug", "../escape"}, {"content", "x"}},
      Json{{"slug", "a/b"}, {"content", "x"}},
      Json{{"slug", ""}, {"content", "x"}},
  };
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_regular_file(skills() / "velmor-review" / "SKILL.md"));
  EXPECT_NE(tmp_.read("repo/.claude/skills/velmor-review/SKILL.md").find("Do the review."), std::string::npos);
  // Unsafe slugs never become folders, inside or outside the repository.
  EXPECT_FALSE(fs::exists(repo_ / ".claude" / "escape"));
  EXPECT_FALSE(fs::exists(skills() / "velmor-..") );
  EXPECT_FALSE(fs::exists(skills() / "velmor-a"));
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(skills())) folders += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u);
  // Again: an existing folder is fine.
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_regular_file(skills() / "velmor-review" / "SKILL.md"));
}

TEST_F(ClaudeSkills, FailuresStayBestEffort) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  velmor::testing::LogCapture log;
  tmp_.write("repo/.claude", "a plain file");
  EXPECT_NO_THROW(adapter_.write_skills(repo_, list));
  EXPECT_TRUE(log.contains("Skill distribution to Claude Code failed (best-effort)"));
  EXPECT_THROW(adapter_.write_skills_impl(repo_, list), std::exception);
}

// An adapter built without the skill files of the layer above writes nothing and sees no npx
// install.
TEST_F(ClaudeSkills, WithoutSkillFilesNothingIsWritten) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  const ClaudeLinkAdapter bare;
  EXPECT_THROW(bare.write_skills_impl(repo_, list), std::logic_error);
  EXPECT_NO_THROW(bare.write_skills(repo_, list));
  EXPECT_FALSE(fs::exists(skills()));
}

TEST_F(ClaudeSkills, NeverWritesThroughALink) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);

  fs::create_symlink(outside, repo_ / ".claude");  // .claude leads out
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(repo_ / ".claude");

  fs::create_directories(repo_ / ".claude");
  fs::create_symlink(outside, skills());  // .claude/skills leads out
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
