// The Codex CLI adapter: identity, hook rows, detection, skills.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "agents/hook_rows_check.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::codex_link::CodexLinkAdapter;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::CodexHome;
using velmor::testing::CodexLogCapture;
using velmor::testing::CwdGuard;
using velmor::testing::kCodexIdA;
using velmor::testing::kCodexIdB;

TEST(CodexLinkIdentity, ClassAttributes) {
  const CodexLinkAdapter adapter;
  EXPECT_EQ(adapter.name(), "codex-cli");
  EXPECT_EQ(adapter.provider(), "openai");
  ASSERT_EQ(adapter.session_id_env_vars().size(), 1u);
  EXPECT_EQ(adapter.session_id_env_vars()[0], "CODEX_THREAD_ID");
  // The capabilities are compared as serialized text, so key order and every flag are fixed,
  // including makeup being false.
  EXPECT_EQ(dump_json(velmor::agents::base::capabilities_to_json(adapter.session_context_capabilities())),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
  // No session-sync row, no attention items.
  EXPECT_FALSE(adapter.get_session_start_config().has_value());
  // A Notification event yields nothing, matching the absence of attention items.
  EXPECT_FALSE(adapter.map_attention_event(Json{{"hook_event_name", "Notification"}, {"message", "x"}}));
}

// The six rows, byte for byte as the installer receives them.
TEST(CodexLinkHookRows, SixRowsExactly) {
  const CodexLinkAdapter adapter;
  const std::vector<std::string> expected = {
      R"({"type":"codex-hook","event":"SessionStart","matcher":"","command":"velmor rules context --phase session_start --event SessionStart --agent codex-cli","phase":"session_start"})",
      R"({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"velmor rules context --phase pre_commit --event PreToolUse --agent codex-cli","phase":"pre_commit"})",
      R"({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"velmor rules context --phase pre_push --event PreToolUse --agent codex-cli","phase":"pre_push"})",
      R"({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"velmor rules context --event PreToolUse --agent codex-cli","phase":"enforcement"})",
      R"({"type":"codex-hook","event":"SessionStart","matcher":"","command":"velmor loop status --brief --from-hook --agent codex-cli","phase":"loop_status"})",
      R"({"type":"codex-hook","event":"Stop","matcher":"","command":"velmor loop gate --agent codex-cli","phase":"stop_gate"})",
  };
  // The rows are checked by a shared helper against a hooks.json path under the root /r.
  velmor::testing::expect_hook_rows(adapter, expected, "/r/.codex/hooks.json");
}

TEST(CodexLinkHookRows, EveryCallGivesFreshRows) {
  const CodexLinkAdapter adapter;
  // The first result is changed and shortened to show the caller owns it: later calls still return
  // all six rows unchanged and equal to each other.
  auto first = adapter.get_hook_configs();
  first[0].command = "changed";
  first.pop_back();
  const auto second = adapter.get_hook_configs();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0].command, "velmor rules context --phase session_start --event SessionStart --agent codex-cli");
  EXPECT_EQ(second, adapter.get_hook_configs());
}

// ---- detection ----------------------------------------------------------------------------

class CodexDetect : public CodexHome {
 protected:
  void SetUp() override {
    // The base SetUp runs first so root_ exists before work_ is created under it; work_ has no
    // .codex folder, giving a working directory with no sign of use.
    CodexHome::SetUp();
    work_ = root_ / "work";
    fs::create_directories(work_);
  }
  // Only the file's existence matters to detection; its contents are a minimal valid line.
  void config() const { tmp_.write("home/.codex/config.toml", "model = \"x\"\n"); }
  fs::path work_;
};

TEST_F(CodexDetect, NeedsTheConfigFileFirst) {
  // Every sign of use, but no config file: not installed.
  env_.set("CODEX_CLI_SESSION", "1");
  fs::create_directories(work_ / ".codex");
  write_rollout(sessions() / "2026" / "01" / "01" / rollout_name(kCodexIdA), {"{}"});
  CwdGuard cwd(work_);
  // Every sign of use is present, yet detect is false: the config file is checked before any sign.
  EXPECT_FALSE(adapter_.detect());
  // A folder named config.toml is no config file.
  fs::create_directories(home_ / ".codex" / "config.toml");
  EXPECT_FALSE(adapter_.detect());
}

TEST_F(CodexDetect, SignsOfUse) {
  config();
  CwdGuard cwd(work_);
  EXPECT_FALSE(adapter_.detect());  // installed, but nothing says it is in use

  // An empty CODEX_CLI_SESSION is treated like an unset one; any non-empty value counts.
  env_.set("CODEX_CLI_SESSION", "");  // empty does not count
  EXPECT_FALSE(adapter_.detect());
  env_.set("CODEX_CLI_SESSION", "abc");
  EXPECT_TRUE(adapter_.detect());
  // Unset again so the checks below test the .codex folder on its own.
  env_.unset("CODEX_CLI_SESSION");

  tmp_.write("work/.codex", "a plain file");  // a file named .codex does not count
  EXPECT_FALSE(adapter_.detect());
  fs::remove(work_ / ".codex");
  fs::create_directories(work_ / ".codex");
  EXPECT_TRUE(adapter_.detect());
}

TEST_F(CodexDetect, CodexFolderCountsOnlyInTheWorkingDirectory) {
  config();
  fs::create_directories(repo_ / ".codex");
  {
    CwdGuard cwd(work_);
    EXPECT_FALSE(adapter_.detect());
  }
  CwdGuard cwd(repo_);
  EXPECT_TRUE(adapter_.detect());
}

TEST_F(CodexDetect, RolloutsUnderTheHomeSessionsFolder) {
  config();
  CwdGuard cwd(work_);
  // Rollouts under a CODEX_HOME elsewhere are not seen here.
  const fs::path other = root_ / "other-codex";
  env_.set("CODEX_HOME", other.string());
  write_rollout(other / "sessions" / "2026" / "01" / "01" / rollout_name(kCodexIdA), {"{}"});
  EXPECT_FALSE(adapter_.detect());

  // Neither a stray .jsonl file nor a rollout-named file with a .json extension counts; a rollout
  // named by rollout_name under date folders does.
  write_rollout(sessions() / "notes.jsonl", {"{}"});
  write_rollout(sessions() / "2026" / "rollout-x.json", {"{}"});
  EXPECT_FALSE(adapter_.detect());
  write_rollout(sessions() / "2026" / "01" / "02" / rollout_name(kCodexIdB), {"{}"});
  EXPECT_TRUE(adapter_.detect());
}

TEST_F(CodexDetect, ErrorsGiveFalse) {
  config();
  CwdGuard cwd(work_);
  CodexLogCapture log;
  env_.unset("HOME");
  // Without HOME the account's own home folder is asked; whatever it holds, no error escapes.
  EXPECT_NO_THROW((void)adapter_.detect());
  env_.set("HOME", home_.string());
  // A working directory that no longer exists.
  const fs::path gone = root_ / "gone";
  fs::create_directories(gone);
  // The guard enters the folder, which is then removed, so the current directory no longer exists;
  // detect must give false and log nothing.
  CwdGuard in_gone(gone);
  fs::remove(gone);
  EXPECT_FALSE(adapter_.detect());
  EXPECT_TRUE(log.lines().empty());
}

// ---- skills -------------------------------------------------------------------------------

class CodexSkills : public CodexHome {
 protected:
  // .agents/skills is shared with other installers, which is why the tests below check that
  // nothing there is removed.
  fs::path skills() const { return repo_ / ".agents" / "skills"; }
};

TEST_F(CodexSkills, NpxCoverageByAnyPlatform) {
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));
  // A skill the installer placed for another platform covers Codex CLI as well.
  tmp_.write("repo/.claude/skills/velmor-review/SKILL.md", "---\nname: review\n---\n");
  EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
}

TEST_F(CodexSkills, WritesOneFolderPerSkillAndPrunesNothing) {
  tmp_.write("repo/.agents/skills/velmor-old/SKILL.md", "installed by someone else");
  const std::vector<Json> list = {
      Json{{"slug", "review"}, {"description", "Reviews a change"}, {"content", "Do the review."}},
      Json{{"slug", "../escape"}, {"content", "x"}},
  };
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_regular_file(skills() / "velmor-review" / "SKILL.md"));
  EXPECT_NE(tmp_.read("repo/.agents/skills/velmor-review/SKILL.md").find("Do the review."), std::string::npos);
  EXPECT_FALSE(fs::exists(repo_ / ".agents" / "escape"));
  // The shared folder keeps what others put there, also after a later, shorter list.
  adapter_.write_skills(repo_, {});
  EXPECT_TRUE(fs::exists(skills() / "velmor-old" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills() / "velmor-review" / "SKILL.md"));
}

TEST_F(CodexSkills, EmptyListStillCreatesTheFolder) {
  // The folder is created even when there is nothing to put in it.
  adapter_.write_skills(repo_, {});
  EXPECT_TRUE(fs::is_directory(skills()));
  EXPECT_TRUE(fs::is_empty(skills()));
}

TEST_F(CodexSkills, FailuresStayBestEffort) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  CodexLogCapture log;
  // A plain file at .agents makes the skills folder impossible to create.
  tmp_.write("repo/.agents", "a plain file");
  EXPECT_NO_THROW(adapter_.write_skills(repo_, list));
  // write_skills catches the failure and logs it exactly once, leaving the file untouched.
  EXPECT_EQ(log.count("Skill distribution to Codex CLI failed (best-effort)"), 1u);
  EXPECT_EQ(tmp_.read("repo/.agents"), "a plain file");
  // write_skills_impl lets the same failure escape, so the best-effort handling lives only in
  // write_skills.
  EXPECT_THROW(adapter_.write_skills_impl(repo_, list), std::exception);
}

TEST_F(CodexSkills, NeverWritesThroughALink) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);

  // First case: .agents itself is a link leading out of the repository.
  fs::create_symlink(outside, repo_ / ".agents");  // .agents leads out
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_empty(outside));
  // The link is removed before a real .agents folder is made for the second case.
  fs::remove(repo_ / ".agents");

  fs::create_directories(repo_ / ".agents");
  // Second case: .agents is real but its skills folder is a link leading out.
  fs::create_symlink(outside, skills());  // .agents/skills leads out
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
