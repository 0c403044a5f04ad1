#include "velmor/hooks/precommit_framework.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/framework_hook.hpp"
#include "velmor/base/yaml.hpp"

namespace framework = velmor::hooks::precommit_framework;
using framework::StageNames;
using velmor::base::Json;

namespace {

const std::vector<framework::FrameworkHook> kHooks = {
    {"velmor-attestation-check",
     "check",
     "bash scripts/check.sh",
     {"pre-commit", "pre-merge-commit"}},
};

std::string block(std::size_t indent, StageNames names = StageNames::former) {
  return framework::entry_lines(kHooks, names, indent);
}

TEST(PreCommitFramework, TheItemReadsBackAsALocalRepository) {
  EXPECT_EQ(
      block(2),
      "  # >>> velmor hooks >>>\n"
      "  - repo: local\n"
      "    hooks:\n"
      "    - id: velmor-attestation-check\n"
      "      name: \"check\"\n"
      "      entry: \"sh -c 'if [ -f scripts/check.sh ]; then exec bash scripts/check.sh; fi'\"\n"
      "      language: system\n"
      "      pass_filenames: false\n"
      "      always_run: true\n"
      "      stages: [commit, merge-commit]\n"
      "  # <<< velmor hooks <<<\n");
  EXPECT_NE(block(0, StageNames::current).find("stages: [pre-commit, pre-merge-commit]"),
            std::string::npos);
}

TEST(PreCommitFramework, PlacesTheItemSoThatTheRestStaysAsItWas) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: refused
  };
  const std::string items0 =
      "repos:\n- repo: https://example.com/hooks\n  rev: v1\n  hooks:\n  - id: x\n";
  const std::string items2 =
      "repos:\n  - repo: local\n    hooks:\n      - id: y\n        entry: |\n          a\n\n       "
      "   b\n";
  const Case cases[] = {
      {"items at column 0, another key after", "# mine\n" + items0 + "exclude: '^vendor/'\n",
       "# mine\n" + items0 + block(0) + "exclude: '^vendor/'\n"},
      {"indented items, a block text with a blank line, trailing comments",
       items2 + "\n# - repo: old\n", items2 + block(2) + "\n# - repo: old\n"},
      {"no final line break", "repos:\n    - repo: local\n      hooks: []",
       "repos:\n    - repo: local\n      hooks: []\n" + block(4)},
      {"an empty document", "", "repos:\n" + block(0)},
      {"only a comment", "# nothing yet", "# nothing yet\nrepos:\n" + block(0)},
      {"the item already there, with other stage names",
       "repos:\n" + block(0, StageNames::current) + "- repo: local\n  hooks: []\n",
       "repos:\n" + block(0) + "- repo: local\n  hooks: []\n"},
      {"a flow list", "repos: []\n", std::nullopt},
      {"a repos key without items", "repos:\nexclude: x\n", std::nullopt},
      {"not a mapping", "- a\n", std::nullopt},
      {"not YAML", "repos: [\n", std::nullopt},
      {"a begin marker without its end",
       "repos:\n# >>> velmor hooks >>>\n- repo: local\n  hooks: []\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const framework::Placement placed =
        framework::place_entry(c.before, kHooks, StageNames::former);
    EXPECT_EQ(placed.text, c.after);
    EXPECT_EQ(placed.why.empty(), c.after.has_value()) << placed.why;
    if (!placed.text) continue;
    // Placing it again changes nothing, and the located lines are exactly velmor's item.
    EXPECT_EQ(framework::place_entry(*placed.text, kHooks, StageNames::former).text, placed.text);
    const framework::Located located = framework::locate(*placed.text);
    ASSERT_TRUE(located.span);
    const std::string lines =
        placed.text->substr(located.span->begin, located.span->end - located.span->begin);
    EXPECT_EQ(velmor::base::load_yaml("repos:\n" + lines).value,
              velmor::base::load_yaml("repos:\n" + block(0)).value)
        << lines;
  }
}

TEST(PreCommitFramework, KeepsWindowsLineBreaks) {
  const std::string before = "repos:\r\n- repo: local\r\n  hooks: []\r\n";
  const framework::Placement placed = framework::place_entry(before, kHooks, StageNames::former);
  ASSERT_TRUE(placed.text) << placed.why;
  EXPECT_EQ(placed.text->find("\n", 0), placed.text->find("\r\n") + 1);
  for (std::size_t at = placed.text->find('\n'); at != std::string::npos;
       at = placed.text->find('\n', at + 1)) {
    EXPECT_EQ((*placed.text)[at - 1], '\r');
  }
}

TEST(PreCommitFramework, StageNamesFollowTheConfigurationThenTheFramework) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> version;
    StageNames names;
  };
  const Case cases[] = {
      {"former names in default_stages", "default_stages: [commit, push]\nrepos: []\n",
       "pre-commit 4.0.1", StageNames::former},
      {"current names in a hook",
       "repos:\n- repo: local\n  hooks:\n  - id: a\n    stages: [pre-push]\n", "pre-commit 3.0.4",
       StageNames::current},
      {"a minimum version of 3.2.0", "minimum_pre_commit_version: '3.2.0'\nrepos: []\n",
       std::nullopt, StageNames::current},
      {"a lower minimum asks the framework", "minimum_pre_commit_version: '2.9.2'\nrepos: []\n",
       "pre-commit 3.2.0", StageNames::current},
      {"the framework before 3.2", "repos: []\n", "pre-commit 3.0.4", StageNames::former},
      {"the framework after 3.2", "repos: []\n", "pre-commit 4.2.0", StageNames::current},
      {"a framework that cannot say", "repos: []\n", std::nullopt, StageNames::former},
      {"an answer that is no version", "repos: []\n", "usage: pre-commit", StageNames::former},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = velmor::base::load_yaml(c.config).value;
    EXPECT_EQ(framework::stage_names_for(config, [&] { return c.version; }), c.names);
  }
}

TEST(PreCommitFramework, TellsTheFrameworksHooksAndTheConfigurationTheyRead) {
  EXPECT_EQ(framework::generated_hook_config(velmor::testing::framework_hook("pre-commit")),
            ".pre-commit-config.yaml");
  EXPECT_EQ(framework::generated_hook_config(
                velmor::testing::framework_hook("post-commit", "'ci/my hooks.yaml'")),
            "ci/my hooks.yaml");
  EXPECT_EQ(framework::generated_hook_config(std::string(framework::GENERATED_LINE) +
                                             "\nexec pre-commit\n"),
            ".pre-commit-config.yaml");
  EXPECT_EQ(framework::generated_hook_config(velmor::testing::exec_hook()), std::nullopt);
  EXPECT_EQ(framework::generated_hook_python(velmor::testing::framework_hook("pre-commit")),
            std::nullopt);
  EXPECT_EQ(framework::generated_hook_python("INSTALL_PYTHON=/opt/venv/bin/python3\n"),
            "/opt/venv/bin/python3");
  EXPECT_EQ(framework::generated_hook_python("INSTALL_PYTHON='/opt/my env/python'\n"),
            "/opt/my env/python");
  EXPECT_EQ(framework::hook_type_of_stage("merge-commit"), "pre-merge-commit");
  EXPECT_EQ(framework::hook_type_of_stage("post-commit"), "post-commit");
  EXPECT_EQ(framework::hook_type_of_stage("manual"), std::nullopt);
}

}  // namespace
