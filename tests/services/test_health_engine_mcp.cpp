// The doctor's MCP row for Claude Code: a server it starts is not yet one its model may call.
// The row tells the calls refused (no permission rule, or one in a project Claude Code does not
// trust yet), allowed, and denied apart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/doctor_fixture.hpp"
#include "velmor/hooks/mcp_config.hpp"
#include "velmor/services/health/health_engine.hpp"

namespace {

namespace he = velmor::services::health_engine;
using he::CheckStatus;
using he::DoctorCheck;

TEST(DoctorMcpRow, ToldWhetherClaudeCodesModelMayCallTheTools) {
  const std::string refused =
      "claude-code: velmor's MCP server is registered, but Claude Code refuses its model's calls "
      "of velmor's MCP tools "
      "unless a person approves each (no permission rule mcp__velmor)";
  const std::string refused_fix =
      "add \"mcp__velmor\" to permissions.allow in .claude/settings.json (velmor setup offers "
      "it), or start claude with --allowedTools mcp__velmor";
  const std::string untrusted =
      "claude-code: velmor's MCP server is registered, but Claude Code ignores the project's "
      "permission rule "
      "mcp__velmor until it trusts this workspace, and refuses its model's calls of velmor's "
      "MCP tools";
  const std::string trust_fix = "run claude here once and accept the trust dialog";
  const std::string allowed = "claude-code: starts it, its tools allowed";
  const char* project_rule = R"({"permissions": {"allow": ["Bash", "mcp__velmor"]}})";
  struct Case {
    const char* name;
    const char* file;  // relative to the repository, or "~/" for the user's own
    const char* settings;
    bool trusted;  // the repository, by Claude Code's trust dialog
    CheckStatus status;
    std::string detail;  // "" where a rule denies the tools
    std::string fix;
  };
  const Case cases[] = {
      {"no permission rule", "", "", true, CheckStatus::warn, refused, refused_fix},
      {"one tool allowed", ".claude/settings.json",
       R"({"permissions": {"allow": ["mcp__velmor__get_context"]}})", true, CheckStatus::warn,
       refused, refused_fix},
      {"the project's settings allow the server, trusted", ".claude/settings.json", project_rule,
       true, CheckStatus::pass, allowed, ""},
      {"the project's settings allow the server, not trusted yet", ".claude/settings.json",
       project_rule, false, CheckStatus::warn, untrusted, trust_fix},
      {"the project's local settings allow it, not trusted yet", ".claude/settings.local.json",
       project_rule, false, CheckStatus::warn, untrusted, trust_fix},
      {"the user's settings allow every tool", "~/.claude/settings.json",
       R"({"enabledMcpjsonServers": ["velmor"], "permissions": {"allow": ["mcp__velmor__*"]}})",
       false, CheckStatus::pass, allowed, ""},
      {"the local settings deny them", ".claude/settings.local.json",
       R"({"permissions": {"allow": ["mcp__velmor"], "deny": ["mcp__velmor"]}})", true,
       CheckStatus::fail, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::DoctorRepo repo;
    velmor::testing::EnvGuard env("CLAUDE_CONFIG_DIR", std::nullopt);
    repo.write(".velmor/.platform/config.yaml", "agents: [claude-code]\n");
    ASSERT_TRUE(
        velmor::hooks::mcp_config::register_server(repo.root(), {"claude-code"}).registered());
    // The server itself is approved in the user's settings: only the tools are in question.
    std::string user_settings = R"({"enabledMcpjsonServers": ["velmor"]})";
    const std::string file = c.file;
    if (file.starts_with("~/")) {
      user_settings = c.settings;
    } else if (!file.empty()) {
      repo.write(file, c.settings);
    }
    std::filesystem::create_directories(repo.home() / ".claude");
    std::ofstream(repo.home() / ".claude/settings.json") << user_settings;
    // Claude Code keeps the trust dialog's answer per folder; a parent's does not count.
    const std::string trusted = (c.trusted ? repo.root() : repo.root().parent_path()).string();
    std::ofstream(repo.home() / ".claude.json")
        << R"({"projects": {")" << trusted << R"(": {"hasTrustDialogAccepted": true}}})";

    const DoctorCheck row = he::check_mcp_server(repo.root());
    EXPECT_EQ(row.status, c.status) << row.detail;
    if (c.status == CheckStatus::fail) {
      const std::string local = (repo.root() / ".claude/settings.local.json").string();
      EXPECT_EQ(row.detail,
                "claude-code: Claude Code refuses its model's calls of velmor's MCP tools: " +
                    local + " denies them");
      EXPECT_EQ(row.fix, "take mcp__velmor out of permissions.deny in " + local);
    } else {
      EXPECT_EQ(row.detail, c.detail);
      EXPECT_EQ(row.fix, c.fix);
    }
  }
}

}  // namespace
