#include "velmor/hooks/scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/harness.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/groundwork.hpp"

namespace scripts = velmor::hooks::scripts;
namespace fs = std::filesystem;
using velmor::testing::RunOptions;
using velmor::testing::TempDir;

namespace {

TEST(HookScripts, ExampleAttestationPassesTheCheckWithoutWarnings) {
  const velmor::base::YamlLoad load = velmor::base::load_yaml(scripts::example_attestation());
  ASSERT_TRUE(load.ok()) << load.message;
  const auto [errors, warnings] = velmor::commands::groundwork::validate_attestation_fields(load.value);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(velmor::commands::groundwork::extract_change_spec_slugs(load.value),
            std::vector<std::string>{"upload-retry"});
}

// Every placeholder the check refuses is one the example holds, and the example's session id
// line has the plain form that a session's shipped commits are found by.
TEST(HookScripts, TheExampleHoldsEveryPlaceholderTheCheckRefuses) {
  namespace gw = velmor::commands::groundwork;
  const std::string example = scripts::example_attestation();
  const velmor::base::YamlLoad load = velmor::base::load_yaml(example);
  ASSERT_TRUE(load.ok()) << load.message;
  const std::vector<std::string> left = gw::example_placeholders_left(load.value);
  ASSERT_EQ(left.size(), gw::EXAMPLE_PLACEHOLDERS.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].rfind(std::string(gw::EXAMPLE_PLACEHOLDERS[i].field) + " still holds the example's value", 0), 0u)
        << left[i];
  }
  EXPECT_NE(example.find("\nagent_session_id: <the agent's session id>\n"), std::string::npos);
  EXPECT_NE(example.find(gw::STAGED_DIFF_HASH_COMMAND), std::string::npos);
}

TEST(HookScripts, ASessionIdIsWrittenPlainWhenItReadsTheSameUnquoted) {
  namespace gw = velmor::commands::groundwork;
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // "" for unchanged
  };
  const Case cases[] = {
      {"double quotes", "a: 1\nagent_session_id: \"7c1f09d2-5a4e\"\nb: 2\n", "a: 1\nagent_session_id: 7c1f09d2-5a4e\nb: 2\n"},
      {"single quotes, CR LF", "agent_session_id: 'rollout_1.x'\r\nb: 2\r\n", "agent_session_id: rollout_1.x\r\nb: 2\r\n"},
      {"already plain", "agent_session_id: s-1\n", ""},
      {"a number would read as a number", "agent_session_id: \"12345\"\n", ""},
      {"a word YAML reads as a boolean", "agent_session_id: 'true'\n", ""},
      {"a blank inside", "agent_session_id: \"a b\"\n", ""},
      {"a colon inside", "agent_session_id: \"a:b\"\n", ""},
      {"empty", "agent_session_id: \"\"\n", ""},
      {"only an indented key", "x:\n  agent_session_id: \"s-1\"\n", ""},
      {"no line end at the end", "agent_session_id: \"s-1\"", "agent_session_id: s-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gw::with_plain_session_id(c.text), c.want.empty() ? c.text : c.want);
  }
}

TEST(HookScripts, ScriptsNameWhatTheDoctorLooksFor) {
  EXPECT_NE(scripts::attestation_pre_commit_script().find("velmor check"), std::string::npos);
  EXPECT_EQ(scripts::attestation_pre_commit_script().rfind("#!/usr/bin/env bash\n", 0), 0U);
  EXPECT_EQ(scripts::post_commit_upload_script().rfind("#!/usr/bin/env bash\n", 0), 0U);
}

// Runs a script with a stand-in velmor on PATH that exits with `velmor_status` (no stand-in
// when negative), and returns the script's exit status.
int run_script(const std::string& text, int velmor_status, std::string* err = nullptr) {
  TempDir dir;
  const fs::path script = dir.write("script.sh", text);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  if (velmor_status >= 0) {
    const fs::path fake =
        dir.write("bin/velmor", "#!/bin/sh\necho \"$@\" >> \"" + (dir.path() / "calls").string() +
                                    "\"\nexit " + std::to_string(velmor_status) + "\n");
    fs::permissions(fake, fs::perms::owner_all);
  }
  RunOptions options;
  options.cwd = dir.path();
  options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  // bash itself must be found; the stand-in folder comes first.
  const auto result = velmor::testing::run_program({"/bin/bash", script.string()}, options);
  if (err) *err = result.err;
  return result.status;
}

TEST(HookScripts, OnlyTheChecksRefusalBlocksACommit) {
  struct Case {
    int velmor_status;
    int expected;
  };
  // -1: no velmor binary at all; 2: no such command; 134: the check crashed.
  const Case cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 0}, {134, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.velmor_status);
    EXPECT_EQ(run_script(scripts::attestation_pre_commit_script(), c.velmor_status), c.expected);
  }
}

TEST(HookScripts, PostCommitNeverFails) {
  for (int status : {-1, 0, 1, 2, 134}) {
    SCOPED_TRACE(status);
    std::string err;
    EXPECT_EQ(run_script(scripts::post_commit_upload_script(), status, &err), 0);
    if (status > 0) {
      EXPECT_NE(err.find("post-commit sync failed"), std::string::npos);
    }
  }
}

}  // namespace
