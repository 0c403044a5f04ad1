// The automatic scope, decided once for the listings and the writes: a repository in a temporary
// folder, its configuration, and the key from the environment.
#include "velmor/services/memory/context_scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/groundwork_fixtures.hpp"
#include "support/harness.hpp"

namespace {

namespace cs = velmor::services::context_scope;
using velmor::base::Json;

// is_automatic holds only for the name "auto" and only while the second flag (local) is false; any
// other scope name is never automatic.
TEST(ContextScope, AutoIsAutoWithoutLocal) {
  EXPECT_TRUE(cs::is_automatic("auto", false));
  EXPECT_FALSE(cs::is_automatic("auto", true));
  EXPECT_FALSE(cs::is_automatic("project", false));
}

// Each case builds its own home and repository, so the configuration and key of one case cannot
// carry over into the next.
TEST(ContextScope, AutoGoesToTheProjectWhenLinkedWithAKey) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no configuration file
    bool key;
    Json project_id;          // as found
    std::string write_scope;  // resolve_context_target("auto")
    // True only where a project id is found but no key is set, so an "auto" write drops to
    // personal.
    bool fell_back;
  };
  const std::vector<Case> cases = {
      {"linked with a key", "project_id: 42\n", true, 42, "project", false},
      {"a text id", "project_id: p-1\n", true, "p-1", "project", false},
      {"linked without a key", "project_id: 42\n", false, 42, "personal", true},
      {"not linked", std::nullopt, true, nullptr, "personal", false},
      {"an empty id", "project_id: ''\n", true, nullptr, "personal", false},
      {"a zero id", "project_id: 0\n", true, nullptr, "personal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempDir home;
    velmor::testing::TempDir repo;
    // A .git/HEAD file is enough for find_auto_scope to take this folder as the repository root,
    // as the repo_root check below shows.
    repo.write(".git/HEAD", "ref: refs/heads/main\n");
    if (c.config) repo.write(".velmor/.platform/config.yaml", *c.config);
    // HOME points at an empty folder so no user configuration is read; ScopedEnv puts the
    // variables back when each iteration ends.
    velmor::testing::ScopedEnv env;
    env.set("HOME", home.path().string());
    // A nullopt value unsets the key, which gives the cases without a key.
    env.set("VELMOR_API_KEY", c.key ? std::optional<std::string>("sk-1") : std::nullopt);
    env.set("VELMOR_API_URL", "https://platform.example");
    const velmor::testing::ScopedCwd cwd(repo.path());

    // find_auto_scope fills in the repository and project only; the key and URL come from the
    // separate resolve_auto_api call, so that call must come first when they are needed.
    cs::AutoScope found = cs::find_auto_scope();
    EXPECT_EQ(found.repo_root, repo.path());
    // An empty text id and a zero id both come back as null, so they count as not linked.
    EXPECT_EQ(found.project_id, c.project_id);
    EXPECT_EQ(found.api_key, "") << "the key waits for resolve_auto_api";
    cs::resolve_auto_api(found);
    EXPECT_EQ(found.api_url, "https://platform.example");
    // connected() is true exactly in the cases whose writes go to the project: a project id
    // together with a key.
    EXPECT_EQ(found.connected(), c.write_scope == "project");

    const cs::ContextTarget target = cs::resolve_context_target("auto");
    EXPECT_EQ(target.scope, c.write_scope);
    // scope_id carries the project id only for project writes; personal writes get a null Json.
    EXPECT_EQ(target.scope_id, c.write_scope == "project" ? c.project_id : Json());
    EXPECT_EQ(target.fell_back_to_local, c.fell_back);
    // With the local flag set, automatic selection is off and the target is personal even when
    // linked with a key.
    EXPECT_EQ(cs::resolve_context_target("auto", true).scope, "personal");
  }
}

}  // namespace
