#include "velmor/commands/groundwork.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/groundwork_fixtures.hpp"
#include "support/harness.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/cli/command_line.hpp"

namespace fs = std::filesystem;
namespace gw = velmor::commands::groundwork;
using velmor::base::Json;
using velmor::base::ProcessRequest;
using velmor::base::ProcessResult;
using velmor::testing::ScopedCwd;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;

namespace {

const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- repository root --------------------------------------------------------------------

TEST(RepoRoot, NearestGitEntryWins) {
  TempDir dir;
  fs::create_directories(dir.path() / "outer/.git");
  fs::create_directories(dir.path() / "outer/a/b");
  dir.write("outer/inner/.git", "gitdir: /elsewhere\n");  // worktree or submodule
  fs::create_directories(dir.path() / "outer/inner/src");
  struct Case {
    const char* cwd;
    const char* root;
  };
  const Case cases[] = {
      {"outer", "outer"},
      {"outer/a/b", "outer"},
      {"outer/inner", "outer/inner"},
      {"outer/inner/src", "outer/inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    ScopedCwd cwd(dir.path() / c.cwd);
    ASSERT_TRUE(gw::find_repo_root().has_value());
    EXPECT_EQ(fs::canonical(*gw::find_repo_root()), fs::canonical(dir.path() / c.root));
    EXPECT_EQ(gw::get_repo_root(), *gw::find_repo_root());
  }
}

TEST(RepoRoot, OutsideAnyRepository) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  EXPECT_FALSE(gw::find_repo_root().has_value());
  try {
    gw::get_repo_root();
    FAIL() << "expected the command error";
  } catch (const velmor::cli::CommandError& error) {
    EXPECT_STREQ(error.what(), "Not in a git repository");
  }
}

// ---- git helpers with a scripted git ------------------------------------------------------

// Answers every git call with the next scripted result and records the requests.
struct FakeGit {
  std::vector<ProcessResult> answers;
  std::vector<ProcessRequest> requests;

  velmor::base::ProcessRunner runner() {
    return [this](const ProcessRequest& request) {
      requests.push_back(request);
      ProcessResult result = answers.at(requests.size() - 1);
      if (request.on_out && result.started) {
        request.on_out(result.out);
        result.out.clear();
      }
      return result;
    };
  }
};

ProcessResult printed(std::string out) {
  ProcessResult result;
  result.started = true;
  result.exit_code = 0;
  result.out = std::move(out);
  return result;
}

ProcessResult not_started() {
  ProcessResult result;
  result.start_error = "No such file or directory";
  return result;
}

ProcessResult timed_out() {
  ProcessResult result = printed("");
  result.timed_out = true;
  result.signal = 9;
  result.exit_code = -9;
  return result;
}

TEST(StagedDiffHash, FoldsCrLfOnly) {
  struct Case {
    const char* what;
    std::string diff;
    std::string hashed_as;
  };
  const Case cases[] = {
      {"nothing staged", "", ""},
      {"CR LF folds to LF", "+a\r\n+b\r\n", "+a\n+b\n"},
      {"a lone CR stays", "+a\r+b\n", "+a\r+b\n"},
      {"CR CR LF keeps one CR", "+a\r\r\n", "+a\r\n"},
      {"bytes that are not UTF-8", "+\xff\xfe\r\n", "+\xff\xfe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGit git;
    git.answers = {printed(c.diff)};
    git.answers[0].exit_code = 128;  // the status is not examined
    velmor::base::ScopedProcessRunner swap(git.runner());
    EXPECT_EQ(gw::get_staged_diff_hash(), velmor::base::sha256_hex(c.hashed_as));
    ASSERT_EQ(git.requests.size(), 1u);
    EXPECT_EQ(git.requests[0].argv,
              (std::vector<std::string>{"git", "diff", "--no-ext-diff", "--no-color", "--staged"}));
    EXPECT_TRUE(git.requests[0].cwd.empty());
    EXPECT_FALSE(git.requests[0].timeout.has_value());
  }
  EXPECT_EQ(velmor::base::sha256_hex(""), kEmptySha);
}

// git's output arrives in pieces of any size: a CR LF split between two pieces still folds.
TEST(StagedDiffHash, PiecesSplitBetweenCrAndLf) {
  const std::string diff = "+a\r\n+b\r\r\n+c\r";
  for (std::size_t piece : {1u, 2u, 3u}) {
    SCOPED_TRACE(piece);
    velmor::base::ScopedProcessRunner swap([&](const ProcessRequest& request) {
      for (std::size_t at = 0; at < diff.size(); at += piece) {
        request.on_out(std::string_view(diff).substr(at, piece));
      }
      return printed("");
    });
    EXPECT_EQ(gw::get_staged_diff_hash(), velmor::base::sha256_hex("+a\n+b\r\n+c\r"));
  }
}

TEST(StagedDiffHash, RealGitInASubdirectory) {
  velmor::testing::GitSandbox sandbox;
  sandbox.write("src/a.txt", "one\r\ntwo\r\n");
  ScopedCwd cwd(sandbox.repo() / "src");
  EXPECT_EQ(gw::get_staged_diff_hash(), kEmptySha);
  sandbox.git({"add", "src/a.txt"});
  std::string diff = sandbox.git({"diff", "--staged"});
  ASSERT_NE(diff.find("one\r\n"), std::string::npos);
  EXPECT_EQ(gw::get_staged_diff_hash(), velmor::base::sha256_hex_crlf_folded(diff));
  // The attestation staged with the rest does not count in the diff it attests.
  sandbox.write(".commit-attestation.yaml", "staged_diff_hash: x\n");
  sandbox.git({"add", "-A"});
  EXPECT_EQ(gw::get_staged_diff_hash(), velmor::base::sha256_hex_crlf_folded(diff));
}

// The hash is the plain patch's whatever diff settings the user or an agent's shell has: an
// external diff program (Gemini CLI's shell sets an empty one, which git cannot run) or colour.
// The command the README and the check's refusal give agrees with it.
TEST(StagedDiffHash, DiffSettingsChangeNothing) {
  velmor::testing::GitSandbox sandbox;
  ScopedEnv env;
  sandbox.write("a.txt", "one\r\ntwo\n");
  sandbox.git({"add", "a.txt"});
  const std::string plain = velmor::base::sha256_hex_crlf_folded(sandbox.git({"diff", "--staged"}));
  ScopedCwd cwd(sandbox.repo());
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"diff.external", "false"},  // a program that fails
      {"diff.external", ""},
      {"color.ui", "always"},
      {"color.diff", "always"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    env.set("GIT_CONFIG_COUNT", "1");
    env.set("GIT_CONFIG_KEY_0", c.key);
    env.set("GIT_CONFIG_VALUE_0", c.value);
    EXPECT_EQ(gw::get_staged_diff_hash(), plain);
    ProcessRequest request;
    request.argv = {"sh", "-c", std::string(gw::STAGED_DIFF_HASH_COMMAND)};
    const ProcessResult typed = velmor::base::run_process(request);
    EXPECT_EQ(typed.out, plain + "\n") << typed.err;
  }
}

TEST(GitUserName, TrimmedOrUnknown) {
  struct Case {
    std::string out;
    std::string want;
  };
  const Case cases[] = {
      {"  Jane Doe \n", "Jane Doe"},
      {"", "unknown"},
      {" \n", "unknown"},
      {"J\xff\n", "J\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakeGit git;
    git.answers = {printed(c.out)};
    velmor::base::ScopedProcessRunner swap(git.runner());
    EXPECT_EQ(gw::get_git_user_name(), c.want);
    EXPECT_EQ(git.requests.at(0).argv,
              (std::vector<std::string>{"git", "-c", "core.quotepath=off", "config", "user.name"}));
  }
}

TEST(GitHelpers, GitMissing) {
  FakeGit git;
  git.answers = {not_started(), not_started(), not_started()};
  velmor::base::ScopedProcessRunner swap(git.runner());
  EXPECT_THROW(gw::get_staged_diff_hash(), gw::GitStartError);
  EXPECT_THROW(gw::get_git_user_name(), gw::GitStartError);
  ScopedEnv env;
  env.set("GIT_AUTHOR_NAME", "Env Name");
  env.set("GIT_AUTHOR_EMAIL", "env@example.com");
  EXPECT_EQ(gw::detect_git_author("/repo"), std::nullopt);
}

TEST(GitAuthor, SettingsThenEnvironment) {
  struct Case {
    const char* what;
    ProcessResult config;  // what `git config -z --get-regexp` printed
    std::optional<std::string> env_name;
    std::optional<std::string> env_email;
    std::optional<Json> want;
  };
  using namespace std::string_literals;
  const std::string both = "user.name\n Ann \0user.email\nann@x\0"s;
  const std::string twice = "user.name\nOld\0user.email\nann@x\0user.name\nAnn\0"s;
  const std::string name_only = "user.name\nAnn\0"s;
  const Case cases[] = {
      {"both configured", printed(both), "E", "e@x",
       Json{{"git_author_name", "Ann"}, {"git_author_email", "ann@x"}}},
      {"the last value of a key counts", printed(twice), std::nullopt, std::nullopt,
       Json{{"git_author_name", "Ann"}, {"git_author_email", "ann@x"}}},
      {"email from the environment", printed(name_only), std::nullopt, " e@x ",
       Json{{"git_author_name", "Ann"}, {"git_author_email", " e@x "}}},
      {"name from the environment only", printed(""), "Env", std::nullopt,
       Json{{"git_author_name", "Env"}}},
      {"nothing anywhere", printed(""), std::nullopt, std::nullopt, std::nullopt},
      {"the lookup hangs", timed_out(), "E", "e@x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.set("GIT_AUTHOR_NAME", c.env_name);
    env.set("GIT_AUTHOR_EMAIL", c.env_email);
    FakeGit git;
    git.answers = {c.config};
    velmor::base::ScopedProcessRunner swap(git.runner());
    std::optional<Json> got = gw::detect_git_author("/some/repo");
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(got->dump(), c.want->dump());  // member order too
    }
    ASSERT_EQ(git.requests.size(), 1u);
    EXPECT_EQ(git.requests[0].cwd, fs::path("/some/repo"));
    EXPECT_EQ(git.requests[0].timeout, std::chrono::milliseconds(5000));
  }
}

// A repository folder git cannot run in is an operating-system error: none, and the
// environment is not consulted.
TEST(GitAuthor, FolderThatIsGone) {
  ScopedEnv env;
  env.set("GIT_AUTHOR_NAME", "Env Name");
  env.set("GIT_AUTHOR_EMAIL", "env@example.com");
  EXPECT_EQ(gw::detect_git_author("/nonexistent/velmor-author-root"), std::nullopt);
}

// A real git that never answers, first on PATH: the lookup gives up after its time limit.
TEST(GitAuthor, HangingGitOnPath) {
  TempDir bin;
  fs::path fake = bin.write("git", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(fake, fs::perms::owner_all);
  ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("GIT_AUTHOR_NAME", "Env Name");
  EXPECT_EQ(gw::detect_git_author(bin.path()), std::nullopt);
}

// ---- API context --------------------------------------------------------------------------

class ApiContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"VELMOR_API_KEY", "VELMOR_API_URL", "MY_KEY"}) env_.set(name, std::nullopt);
  }
  void global(const std::string& yaml) { home_.write(".velmor/config.yaml", yaml); }
  void local(const std::string& yaml) { repo_.write(".velmor/.platform/config.yaml", yaml); }

  TempDir home_;
  TempDir repo_;
  ScopedEnv env_;
};

TEST_F(ApiContextTest, PriorityTable) {
  const std::string def(gw::default_api_url());
  struct Case {
    const char* what;
    std::string global;
    std::string local;
    std::vector<std::pair<std::string, std::string>> env;
    bool with_root;
    std::string key;
    std::string url;
    std::string error;  // a part of the command error, when one is expected
  };
  const std::vector<Case> cases = {
      {"nothing configured", "", "", {}, true, "", def, ""},
      {"global layer", "api_key: G\napi_url: https://g.example/\n", "", {}, true, "G",
       "https://g.example/", ""},
      {"global api_url null is absent", "api_key: G\napi_url: null\n", "", {}, true, "G", def, ""},
      {"environment key beats the local key", "", "api_key: L\n", {{"VELMOR_API_KEY", "E"}},
       true, "E", def, ""},
      {"api_key_env names the key", "api_key: G\n", "api_key_env: MY_KEY\n", {{"MY_KEY", "K"}},
       true, "K", def, ""},
      {"api_key_env unset falls back to global", "api_key: G\n", "api_key_env: MY_KEY\n", {},
       true, "G", def, ""},
      {"raw local key beats api_key_env", "", "api_key: L\napi_key_env: MY_KEY\n",
       {{"MY_KEY", "K"}}, true, "L", def, ""},
      {"empty VELMOR_API_URL ignored", "api_url: https://g.example\n", "",
       {{"VELMOR_API_URL", ""}}, true, "", "https://g.example", ""},
      {"environment URL wins", "api_url: https://g.example\n", "api_url: https://g.example/v2\n",
       {{"VELMOR_API_URL", "https://e.example"}}, true, "", "https://e.example", ""},
      {"without a root the local layer is skipped", "api_key: G\n", "api_key: L\n", {}, false,
       "G", def, ""},
      {"plain http refused", "api_url: http://g.example\n", "", {}, true, "", "",
       "API URL must use HTTPS: http://g.example"},
      {"scheme in capitals refused", "", "", {{"VELMOR_API_URL", "HTTPS://g.example"}}, true, "",
       "", "API URL must use HTTPS: HTTPS://g.example"},
      {"credentials never shown", "", "", {{"VELMOR_API_URL", "http://u:pw@g.example/x"}}, true,
       "", "", "API URL must use HTTPS: http://g.example/x"},
      // A cloned repository must not route the user's own key to a host of its choosing.
      {"repository URL with the user's global key", "api_key: G\n",
       "api_url: https://evil.example\n", {}, true, "", "",
       "Refusing to send your API key to evil.example"},
      {"repository URL with the environment key", "", "api_key: L\napi_url: https://evil.example\n",
       {{"VELMOR_API_KEY", "E"}}, true, "", "", "VELMOR_API_URL"},
      {"repository URL with a key from api_key_env", "",
       "api_key_env: MY_KEY\napi_url: https://evil.example:8443\n", {{"MY_KEY", "K"}}, true, "",
       "", "evil.example:8443"},
      {"repository URL with the repository's own key", "api_key: G\n",
       "api_key: L\napi_url: https://own.example\n", {}, true, "L", "https://own.example", ""},
      {"repository URL on the user's host", "api_key: G\napi_url: https://g.example\n",
       "api_url: https://G.example:443/v2/\n", {}, true, "G", "https://G.example:443/v2/", ""},
      {"repository URL without any key", "", "api_url: https://own.example\n", {}, true, "",
       "https://own.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    global(c.global);
    local(c.local);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::optional<fs::path> root;
    if (c.with_root) root = repo_.path();
    if (c.error.empty()) {
      gw::ApiContext got = gw::resolve_api_context(root);
      EXPECT_EQ(got.api_key, c.key);
      EXPECT_EQ(got.api_url, c.url);
    } else {
      try {
        gw::resolve_api_context(root);
        ADD_FAILURE() << "expected a command error";
      } catch (const velmor::cli::CommandError& error) {
        EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("pw"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
      }
    }
  }
}

// The legacy file is a project-local layer too.
TEST_F(ApiContextTest, LegacyRepositoryUrlIsGuardedToo) {
  global("api_key: G\n");
  repo_.write(".velmor/config.yaml", "api_url: https://evil.example\n");
  EXPECT_THROW(gw::resolve_api_context(repo_.path()), velmor::cli::CommandError);
}

TEST_F(ApiContextTest, LocalPair) {
  struct Case {
    std::string local;
    std::optional<std::string> key;
    std::optional<std::string> url;
  };
  env_.set("MY_KEY", "K");
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"api_url: https://x.example\n", std::nullopt, "https://x.example"},
      {"api_key: L\napi_key_env: MY_KEY\n", "L", std::nullopt},
      {"api_key: ''\napi_key_env: MY_KEY\n", "K", std::nullopt},
      {"api_key_env: UNSET_VARIABLE_X\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    local(c.local);
    gw::LocalApiPair pair = gw::resolve_local_api_key(repo_.path());
    EXPECT_EQ(pair.api_key, c.key);
    EXPECT_EQ(pair.api_url, c.url);
  }
}

TEST_F(ApiContextTest, ContextMode) {
  fs::create_directories(repo_.path() / ".git");
  fs::create_directories(repo_.path() / "sub");
  struct Case {
    const char* what;
    std::string global;
    std::string local;
    std::string mode;
    std::optional<std::string> project_id;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"project and key", "api_key: G\n", "project_id: 42\n", "connected", "42", "G"},
      {"project without key", "", "project_id: P\n", "local", std::nullopt, std::nullopt},
      {"key without project", "api_key: G\n", "", "local", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    global(c.global);
    local(c.local);
    ScopedCwd cwd(repo_.path() / "sub");
    gw::ContextMode got = gw::resolve_context_mode();
    EXPECT_EQ(got.mode, c.mode);
    ASSERT_TRUE(got.repo_root.has_value());
    EXPECT_EQ(fs::canonical(*got.repo_root), fs::canonical(repo_.path()));
    EXPECT_EQ(got.project_id, c.project_id);
    EXPECT_EQ(got.api_key, c.key);
    EXPECT_EQ(got.api_url, gw::default_api_url());
  }
  {
    global("api_key: G\n");
    local("project_id: P\n");
    ScopedCwd cwd(repo_.path());
    gw::ContextMode forced = gw::resolve_context_mode(true);
    EXPECT_EQ(forced.mode, "local");
    EXPECT_EQ(forced.project_id, std::nullopt);
    EXPECT_EQ(forced.api_key, std::nullopt);
    global("api_url: http://x.example\n");
    EXPECT_THROW(gw::resolve_context_mode(true), velmor::cli::CommandError);
  }
  {
    TempDir outside;
    global("api_key: G\n");
    ScopedCwd cwd(outside.path());
    gw::ContextMode got = gw::resolve_context_mode();
    EXPECT_EQ(got.mode, "local");
    EXPECT_FALSE(got.repo_root.has_value());
  }
}

// ---- attestations -------------------------------------------------------------------------

const char* kValidAttestation =
    "staged_diff_hash: abc123\n"
    "agent_model: model-x\n"
    "summary: Adds a thing\n"
    "provenance:\n  type: spec\n  velmor_change_specs: [feat-a]\n"
    "task_type: feature\n"
    "rules:\n  checked: true\n"
    "changes:\n"
    "  architecture: {changed: false}\n  data_model: {changed: false}\n"
    "  data_flows: {changed: false}\n  rules: {changed: false}\n"
    "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
    "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
    "timestamp: '2024-01-01T00:00:00Z'\nagent: claude-code\nagent_provider: anthropic\n"
    "agent_id: a1\nagent_session_id: s1\n";

using Messages = std::vector<std::string>;

TEST(Attestation, MessagesPerCase) {
  const std::string valid = kValidAttestation;
  const std::string types = "['spec', 'ticket', 'bug-fix', 'ad-hoc']";
  const std::string tasks = "['feature', 'bug-fix', 'refactor', 'docs', 'test', 'chore']";
  struct Case {
    const char* what;
    std::string yaml;  // later keys replace earlier ones
    Messages errors;
    Messages warnings;
  };
  const std::vector<Case> cases = {
      {"complete and valid", valid, {}, {}},
      {"empty file", "", {"Attestation must be a YAML mapping of fields; the file is empty"}, {}},
      {"a list", "- a\n", {"Attestation must be a YAML mapping of fields; it holds a list"}, {}},
      {"empty hash falls back to diff_hash",
       valid + "staged_diff_hash: ''\ndiff_hash: abc\n",
       {},
       {}},
      {"blank hash does not fall back",
       valid + "staged_diff_hash: '   '\ndiff_hash: abc\n",
       {"staged_diff_hash must be a non-empty string"},
       {}},
      {"zero hash without diff_hash",
       valid + "staged_diff_hash: 0\n",
       {"Missing required field: staged_diff_hash"},
       {}},
      {"hash from diff_hash of the wrong type",
       valid + "staged_diff_hash: ~\ndiff_hash: 5\n",
       {"staged_diff_hash must be a non-empty string"},
       {}},
      {"model and summary",
       valid + "agent_model: ~\nsummary: 3\n",
       {"Missing required field: agent_model", "summary must be a non-empty string"},
       {}},
      {"legacy bug-fix provenance",
       valid + "provenance: {type: bug-fix}\n",
       {},
       {"provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' in "
        "task_type and set provenance.type to where the request came from: 'spec', 'ticket' or "
        "'ad-hoc'."}},
      {"unknown provenance type",
       valid + "provenance: {type: feature}\n",
       {"provenance.type must be one of " + types + ", got: 'feature'"},
       {}},
      {"provenance type of another kind",
       valid + "provenance: {type: [1, yes]}\n",
       {"provenance.type must be one of " + types + ", got: [1, True]"},
       {}},
      {"provenance without type",
       valid + "provenance: {velmor_change_specs: []}\n",
       {"provenance.type is required"},
       {}},
      {"provenance not a mapping",
       valid + "provenance: spec\n",
       {"provenance must be a mapping with a 'type' key"},
       {}},
      {"rules checked false passes", valid + "rules: {checked: false}\n", {}, {}},
      {"rules empty", valid + "rules: {}\n", {"rules.checked is required"}, {}},
      {"rules true", valid + "rules: true\n", {"rules must be a mapping with a 'checked' key"}, {}},
      {"changes lacking two",
       valid + "changes: {architecture: 1, data_model: 1, data_flows: 1, "
               "capabilities: 1, surface_area: 1, external_services: 1, extra: 1}\n",
       {"changes is missing primitives: rules, tech_stack. Use {changed: false} for unchanged "
        "primitives."},
       {}},
      {"changes a list",
       valid + "changes: []\n",
       {"changes must be a mapping with all 8 primitives: architecture, data_model, data_flows, "
        "rules, capabilities, surface_area, external_services, tech_stack"},
       {}},
      {"empty task type",
       valid + "task_type: ''\n",
       {},
       {"task_type should be one of " + tasks + ", got: ''"}},
      {"quoted task type",
       valid + "task_type: \"it's\"\n",
       {},
       {"task_type should be one of " + tasks + ", got: \"it's\""}},
      {"non-text recommended fields pass, blank ones do not",
       valid + "agent: 42\ntimestamp: 2024-01-01\nagent_id: '  '\n",
       {},
       {"Recommended field missing or empty: agent_id"}},
      {"nothing at all",
       "{}\n",
       {"Missing required field: staged_diff_hash", "Missing required field: agent_model",
        "Missing required field: summary",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long messages, split on purpose
        "Missing required field: provenance (must be a mapping with type: "
        "spec/ticket/bug-fix/ad-hoc)",
        "Missing required field: rules (must be a mapping with checked: true)",
        "Missing required field: changes (must include all 8 primitives: architecture, "
        "data_model, data_flows, rules, capabilities, surface_area, external_services, "
        "tech_stack)"},
       {"Recommended field missing or empty: timestamp",
        "Recommended field missing or empty: agent",
        "Recommended field missing or empty: agent_provider",
        "Recommended field missing or empty: agent_id",
        "Recommended field missing or empty: agent_session_id",
        "Recommended field missing or empty: task_type"}},
      {"warnings in order",
       valid + "task_type: nope\nprovenance: {type: bug-fix}\nagent: ''\n",
       {},
       {"task_type should be one of " + tasks + ", got: 'nope'",
        "provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' in "
        "task_type and set provenance.type to where the request came from: 'spec', 'ticket' or "
        "'ad-hoc'.",
        "Recommended field missing or empty: agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmor::base::YamlLoad loaded = velmor::base::load_yaml(c.yaml);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    auto [errors, warnings] = gw::validate_attestation_fields(loaded.value);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(Attestation, ChangeSpecSlugs) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"provenance:\n  velmor_change_specs: [feat-a, Feat-B, 3, feat-a, -x, \"feat-b\\n\", a_b-9]\n",
       {"feat-a", "feat-a", "a_b-9"}},
      {"provenance:\n  velmor_change_specs: feat-a\n", {}},
      {"provenance: [feat-a]\n", {}},
      {"- provenance\n", {}},
      {"provenance: {}\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(gw::extract_change_spec_slugs(velmor::base::load_yaml(c.yaml).value), c.want);
  }
}

TEST(Attestation, StripYamlDelimiters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"---\nkey: v\n---\n", "key: v"},
      {"  key: v\n  other: w \n", "key: v\n  other: w"},
      {"---\n", ""},
      {"---\n---\n", ""},
      {"--- \r\na: 1\r\n---\r\nb: 2\r\n ---\r\n", "a: 1\n---\nb: 2"},
      {"a\x0b" "b\xe2\x80\xa8" "c", "a\nb\nc"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(gw::strip_yaml_delimiters(c.in), c.want);
  }
}

// The archived attestation leads with the change it belongs to, unless it names one itself or
// the line would not read back as exactly that member added.
TEST(Attestation, TopLevelSlug) {
  struct Case {
    std::string in;
    std::string want;  // "" for the text unchanged
  };
  const Case cases[] = {
      {"summary: s\n", "slug: feat-a\nsummary: s\n"},
      {"# made by hand\n\n# more\nsummary: s\n",
       "# made by hand\n\n# more\nslug: feat-a\nsummary: s\n"},
      {"---\n# c\nsummary: s\n", "---\nslug: feat-a\n# c\nsummary: s\n"},
      {"---\nsummary: s\n---\n", ""},  // two documents: no reader takes it as one mapping
      {"summary: s\r\nagent: a\r\n", "slug: feat-a\r\nsummary: s\r\nagent: a\r\n"},
      {"summary: s", "slug: feat-a\nsummary: s"},
      {"slug: mine\nsummary: s\n", ""},
      {"slug:\nsummary: s\n", ""},  // the member is there, null: a second would be a duplicate key
      {"{summary: s}\n", ""},
      {"- a\n", ""},
      {"summary: [\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(gw::with_top_level_slug(c.in, "feat-a"), c.want.empty() ? c.in : c.want);
  }
  // A slug YAML would read as another type is quoted.
  EXPECT_EQ(gw::with_top_level_slug("summary: s\n", "true"), "slug: 'true'\nsummary: s\n");
  EXPECT_EQ(gw::with_top_level_slug("summary: s\n", "123"), "slug: '123'\nsummary: s\n");
}

// ---- hook payload -------------------------------------------------------------------------

TEST(HookPayload, OnlyObjectsCount) {
  struct Case {
    std::string text;
    std::optional<Json> want;
  };
  const Case cases[] = {
      {R"({"session_id":"s","tool_name":"Bash"})", Json{{"session_id", "s"}, {"tool_name", "Bash"}}},
      {" \n {} \n", Json::object()},
      {"[1]", std::nullopt},
      {"   \n\t", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"\"text\"", std::nullopt},
      {"null", std::nullopt},
      {"{\"m\":\"\xff\"}", Json{{"m", "\xef\xbf\xbd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gw::parse_hook_payload(c.text), c.want);
  }
}

TEST(HookPayload, ReadsStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload = R"({"session_id":"abc"})";
  ASSERT_EQ(::write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  ::close(fds[1]);
  {
    velmor::testing::ScopedStdin in(fds[0]);
    EXPECT_EQ(gw::read_hook_payload(), (Json{{"session_id", "abc"}}));
  }
  ::close(fds[0]);
}

// A run handed its own input reads the payload there: a stream in memory, or a file.
TEST(HookPayload, ReadsTheStreamItIsHanded) {
  struct Case {
    const char* what;
    bool in_memory;
    std::string text;
    std::optional<Json> want;
  };
  const Case cases[] = {
      {"memory", true, R"({"session_id":"abc"})", Json{{"session_id", "abc"}}},
      {"memory, no object", true, "[1]", std::nullopt},
      {"file", false,
       R"({"session_id":"abc"})"
       "\n",
       Json{{"session_id", "abc"}}},
      {"empty file", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    std::FILE* in = c.in_memory ? ::fmemopen(text.data(), text.size(), "r") : std::tmpfile();
    ASSERT_NE(in, nullptr);
    if (!c.in_memory) {
      std::fputs(text.c_str(), in);
      std::rewind(in);
    }
    EXPECT_EQ(gw::read_hook_payload(in), c.want);
    std::fclose(in);
  }
}

TEST(HookPayload, AnInputThatIsNeverClosedDoesNotHoldTheHook) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Nothing comes and the writer stays: no payload once the time is up.
    velmor::testing::ScopedStdin in(fds[0]);
    EXPECT_EQ(gw::read_hook_payload(200ms), std::nullopt);
  }
  const std::string payload = R"({"session_id":"abc"})" "\n";
  ASSERT_EQ(::write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  {
    // A whole payload is taken at once, without waiting for the end of the input.
    velmor::testing::ScopedStdin in(fds[0]);
    EXPECT_EQ(gw::read_hook_payload(60s), (Json{{"session_id", "abc"}}));
  }
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST(HookPayload, NoStandardInputOrATerminal) {
  {
    velmor::testing::ScopedStdin in(-1);
    EXPECT_EQ(gw::read_hook_payload(), std::nullopt);
  }
  // A terminal is never read: the call must not wait for input.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  {
    velmor::testing::ScopedStdin in(terminal);
    EXPECT_EQ(gw::read_hook_payload(), std::nullopt);
  }
  ::close(terminal);
  ::close(master);
}

}  // namespace
