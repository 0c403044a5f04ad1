// The agent hook check against the adapters the application really registers: every adapter
// that exists is verified from its own rows, never from a copy of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/doctor_fixture.hpp"
#include "velmor/agents/hook_stages.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/app/adapters.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/health/health_engine.hpp"

namespace he = velmor::services::health_engine;
namespace fs = std::filesystem;
namespace registry = velmor::agents::registry;
using velmor::base::Json;
using velmor::testing::DoctorRepo;

namespace {

// Each test starts from exactly the adapters the application registers and leaves the registry
// empty afterwards, so no test sees adapters that another test added.
class BuiltinAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing before registering keeps adapters left over from an earlier test from showing up as
    // extra or duplicate entries.
    registry::clear_adapters();
    velmor::app::register_builtin_adapters();
  }
  void TearDown() override { registry::clear_adapters(); }

  // Writes every adapter's rows into its agent's hook file, in that agent's layout.
  void install_all() const {
    // Rows are grouped by target file before anything is written, because several rows or adapters
    // can share one hook file, and writing row by row would overwrite earlier entries.
    std::map<fs::path, Json> files;
    for (const auto* adapter : registry::all_adapters()) {
      auto rows = adapter->get_hook_configs();
      // A session start row, when the adapter has one, is put first, so it comes before that
      // adapter's other rows in its event list.
      if (auto start = adapter->get_session_start_config()) rows.insert(rows.begin(), *start);
      for (const auto& row : rows) {
        // The row's type picks the file. A type with no known file fails the test, names the type,
        // and returns from install_all before anything is written.
        const auto path = velmor::agents::hook_stages::hook_file_for(repo.root(), std::string_view(row.type));
        ASSERT_TRUE(path) << row.type;
        // operator[] creates the nested objects on first use, so rows for the same event in the
        // same file append to one array in order.
        Json& entries = files[*path]["hooks"][row.event];
        // cursor-hook rows are a bare command entry. Every other type gets a matcher, empty when
        // the row has none, plus a nested hooks array holding one command.
        if (row.type == "cursor-hook") {
          entries.push_back({{"command", row.command}});
        } else {
          entries.push_back({{"matcher", row.matcher.value_or("")},
                             {"hooks", Json::array({{{"type", "command"}, {"command", row.command}}})}});
        }
      }
    }
    // Each file is written once with all its entries, after creating its parent folders.
    // repo.write takes the path relative to the repository root.
    for (const auto& [path, document] : files) {
      fs::create_directories(path.parent_path());
      repo.write(fs::relative(path, repo.root()).string(), document.dump(2));
    }
  }

  // Temporary repository whose root and home folders every check and file write in these tests
  // use.
  DoctorRepo repo;
};

// Lists every registered adapter in the config. The check must fail before any rows exist, and
// after install and trust it must leave only Gemini CLI's git note.
TEST_F(BuiltinAdapters, EveryRegisteredAdapterIsVerified) {
  std::string names;
  for (const auto* adapter : registry::all_adapters()) {
    // Joins the names as "a, b, c", with a separator only between names.
    names += (names.empty() ? "" : ", ") + std::string(adapter->name());
  }
  // An empty registry would yield "agents: []" and the test would prove nothing.
  ASSERT_FALSE(names.empty());
  repo.write(".velmor/.platform/config.yaml", "agents: [" + names + "]\n");

  const he::DoctorCheck before = he::check_agent_hooks(repo.root());
  // Without installed rows, the listed adapters have nothing to verify.
  EXPECT_EQ(before.status, he::CheckStatus::fail);
  install_all();
  repo.trust_like_the_agents();
  // All verified: what is left is Gemini CLI's shell, which runs git without hooks.
  const he::detail::RunNote gemini = he::detail::gemini_git_note();
  // The whole row is compared, so any other adapter's problem would change the detail or fix and
  // fail here.
  EXPECT_EQ(he::check_agent_hooks(repo.root()),
            (he::DoctorCheck{"agent_hooks", "agent hooks", he::CheckStatus::warn, gemini.text,
                             gemini.fix}));
}

// With no settings file, every expected Claude Code row is reported. An event appears once per row
// that expects it, so SessionStart is listed three times.
TEST_F(BuiltinAdapters, ClaudeCodeWithoutItsSettingsFile) {
  ASSERT_NE(registry::get_adapter_by_name("claude-code"), nullptr);
  repo.write(".velmor/.platform/config.yaml", "agents: [claude-code]\n");
  EXPECT_EQ(he::check_agent_hooks(repo.root()),
            (he::DoctorCheck{"agent_hooks", "agent hooks", he::CheckStatus::fail,
                             "claude-code: missing SessionStart, SessionStart, PreToolUse, PreToolUse, PreToolUse, "
                             "SessionStart, Stop, PostToolUse, Notification",
                             "velmor setup hooks"}));
}

// opencode passes with nothing installed.
TEST_F(BuiltinAdapters, OpenCodeNeedsNoHookFile) {
  ASSERT_NE(registry::get_adapter_by_name("opencode"), nullptr);
  repo.write(".velmor/.platform/config.yaml", "agents: [opencode]\n");
  EXPECT_EQ(he::check_agent_hooks(repo.root()),
            (he::DoctorCheck{"agent_hooks", "agent hooks", he::CheckStatus::pass, "verified for opencode"}));
}

// Rows in place are no pass while the agent will not run them: Codex CLI runs a project's
// hooks once it trusts the project and the user approved them, Gemini CLI only in a folder it
// trusts, and Codex runs git through a login shell, whose PATH must find velmor too. Gemini
// CLI's shell runs git without its hooks at all.
TEST_F(BuiltinAdapters, RowsTheAgentsWillNotRunAreNoPass) {
  const auto warn = he::CheckStatus::warn;
  const auto fail = he::CheckStatus::fail;
  const std::string codex_untrusted =
      "Codex CLI has not trusted this project yet, so it runs none of velmor's rows";
  const std::string codex_trust_fix =
      "run codex exec --trust here once, or trust the project when codex asks";
  const std::string approve_fix =
      "start codex here and choose \"Trust all and continue\" when it says the hooks need review";
  const std::string gemini_untrusted =
      "Gemini CLI does not trust this folder yet, so it drops velmor's rows";
  const std::string gemini_fix =
      "trust the folder when gemini asks, or start it with GEMINI_CLI_TRUST_WORKSPACE=true";
  // Gemini CLI's shell runs git without hooks wherever it runs: always said.
  const std::string gemini_git =
      "Gemini CLI's shell runs git without hooks, so commits made in Gemini are not checked at "
      "commit time and are sealed at the next velmor loop start or session start, and a push made "
      "there leaves without their records until the next velmor sync or session start here";
  const std::string gemini_git_fix =
      "run velmor check before committing and velmor sync after pushing, or commit and push from "
      "your own shell";
  // The literal is split over three pieces but forms one sentence; Codex cases compare against it
  // exactly.
  const std::string shell =
      "login shells (bash -lc, as Codex CLI runs commands) find no velmor, so commits made there "
      "skip the "
      "attestation check";
  // Trust entries in the case texts embed this exact root path, so they match or miss this
  // repository on purpose.
  const std::string root = repo.root().string();
  struct Case {
    const char* name;
    const char* agent;
    // A value writes that file under the home folder; nullopt deletes it, so the case runs as if
    // the agent never created it.
    std::map<std::string, std::optional<std::string>> home_files;  // nullopt removes the file
    he::CheckStatus status;
    // Pass cases leave detail and fix empty, because the expected pass row is built from the agent
    // name at 226.
    std::string detail;  // "" for a pass
    std::string fix;
  };
  // Each case changes only the config and home files against the same installed rows; the expected
  // text shows which trust or shell state the check reports.
  const Case cases[] = {
      {"codex trusted and approved", "codex", {}, he::CheckStatus::pass, "", ""},
      {"codex never started",
       "codex",
       {{".codex/config.toml", std::nullopt}},
       warn,
       codex_untrusted + "; 6 of velmor's 6 Codex CLI hooks not approved, so Codex skips them",
       codex_trust_fix + "; " + approve_fix},
      // As Codex writes it after `codex exec --trust`, before the hooks were approved.
      {"codex trusted, hooks not approved",
       "codex",
       {{".codex/config.toml",
         "model = \"fake-model\"\n\n[projects.\"" + root + "\"]\ntrust_level = \"trusted\"\n"}},
       warn,
       "6 of velmor's 6 Codex CLI hooks not approved, so Codex skips them",
       approve_fix},
      {"codex told not to trust it",
       "codex",
       {{".codex/config.toml", "[projects]\n'" + root +
                                   "' = { trust_level = \"untrusted\" }\n[projects.'" + root +
                                   "']\ntrust_level = 'untrusted' # by hand\n"}},
       fail,
       "Codex CLI does not trust this project, so it runs none of velmor's rows; 6 of velmor's 6 "
       "Codex CLI hooks "
       "not approved, so Codex skips them",
       "set trust_level = \"trusted\" for " + root + " under [projects] in " +
           (repo.home() / ".codex/config.toml").string() + "; " + approve_fix},
      // A login shell reads ~/.bash_profile before ~/.profile; this one leaves velmor's folder out.
      {"codex with a login shell that finds no velmor",
       "codex",
       {{".bash_profile", "export PATH=/usr/bin:/bin\n"}},
       fail,
       shell,
       "add export PATH=\"" + (repo.home().parent_path() / "bin").string() +
           ":$PATH\" to ~/.profile"},
      {"gemini trusted", "gemini-cli", {}, warn, gemini_git, gemini_git_fix},
      {"gemini never asked",
       "gemini-cli",
       {{".gemini/trustedFolders.json", std::nullopt}},
       warn,
       gemini_untrusted + "; " + gemini_git,
       gemini_fix + "; " + gemini_git_fix},
      {"gemini trusts the parent",
       "gemini-cli",
       {{".gemini/trustedFolders.json", "{\"" + root + "/x\": \"TRUST_PARENT\"}"}},
       warn,
       gemini_git,
       gemini_git_fix},
      {"gemini trusts another folder",
       "gemini-cli",
       {{".gemini/trustedFolders.json", "{\"" + root + "-other\": \"TRUST_FOLDER\"}"}},
       warn,
       gemini_untrusted + "; " + gemini_git,
       gemini_fix + "; " + gemini_git_fix},
      {"gemini distrusts the folder below a trusted one",
       "gemini-cli",
       {{".gemini/trustedFolders.json", "{\"" + repo.root().parent_path().string() +
                                            "\": \"TRUST_FOLDER\", \"" + root +
                                            "\": \"DO_NOT_TRUST\"}"}},
       fail,
       "Gemini CLI does not trust this folder, so it drops velmor's rows; " + gemini_git,
       "change its rule in " + (repo.home() / ".gemini/trustedFolders.json").string() +
           " to TRUST_FOLDER; " + gemini_git_fix},
      {"gemini with folder trust off",
       "gemini-cli",
       {{".gemini/trustedFolders.json", std::nullopt},
        {".gemini/settings.json", R"({"security": {"folderTrust": {"enabled": false}}})"}},
       warn,
       gemini_git,
       gemini_git_fix},
  };
  // Rows are installed once, before the loop, and no case removes them, so each case differs only
  // in agent and home state.
  install_all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write(".velmor/.platform/config.yaml", std::string("agents: [") + c.agent + "]\n");
    // Trust is reset every case so overrides from the previous case do not carry over.
    repo.trust_like_the_agents();
    // Cases write these two files, and an earlier case's copy would otherwise leak into later
    // ones.
    fs::remove(repo.home() / ".gemini/settings.json");
    fs::remove(repo.home() / ".bash_profile");
    // Overrides run after the reset, so they take precedence over the baseline trust files.
    for (const auto& [rel, text] : c.home_files) {
      if (text) {
        fs::create_directories((repo.home() / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the check reads it.
        std::ofstream(repo.home() / rel) << *text;
      } else {
        fs::remove(repo.home() / rel);
      }
    }
    const he::DoctorCheck got = he::check_agent_hooks(repo.root());
    // A pass row carries "verified for <agent>" and no fix; other statuses compare the case's own
    // detail and fix.
    if (c.status == he::CheckStatus::pass) {
      EXPECT_EQ(got, (he::DoctorCheck{"agent_hooks", "agent hooks", c.status,
                                      std::string("verified for ") + c.agent}));
    } else {
      EXPECT_EQ(got, (he::DoctorCheck{"agent_hooks", "agent hooks", c.status, c.detail, c.fix}));
    }
  }
}

}  // namespace
