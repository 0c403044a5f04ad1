#include "velmor/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace paths = velmor::paths;

namespace {

// A root that does not exist: the path builders never touch the file system.
const fs::path kRoot = "/nonexistent/velmor-paths-root";

TEST(Paths, TreeLayout) {
  struct Case {
    const char* what;
    fs::path got;
    fs::path want;
  };
  const Case cases[] = {
      {"repo_dir", paths::repo_dir(kRoot), kRoot / ".velmor"},
      {"legacy_dir", paths::legacy_dir(kRoot), kRoot / ".velmor"},
      {"platform_dir", paths::platform_dir(kRoot), kRoot / ".velmor/.platform"},
      {"config_yaml", paths::config_yaml(kRoot), kRoot / ".velmor/.platform/config.yaml"},
      {"rules_yaml", paths::rules_yaml(kRoot), kRoot / ".velmor/.platform/ruzizorezed.yaml"},
      {"resolve", paths::resolve(kRoot, "velmorstate.yaml"),
       kRoot / ".velmor/.platform/velmorstate.yaml"},
      {"changes_dir", paths::changes_dir(kRoot), kRoot / ".velmor/changes"},
      {"loop_dir", paths::loop_dir(kRoot), kRoot / ".velmor/.platform/loop"},
      {"sealed_slug_dir", paths::sealed_slug_dir(kRoot, "feat-a"),
       kRoot / ".velmor/.platform/sealed/feat-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// What the ledger, loop and doctor code rely on between the members.
TEST(Paths, RelationsCallersRelyOn) {
  EXPECT_EQ(paths::ledger_jsonl(kRoot, "feat-a").parent_path(), paths::ledger_dir(kRoot));
  EXPECT_EQ(paths::ledger_jsonl(kRoot, "feat-a").filename(), "feat-a.jsonl");

  EXPECT_EQ(paths::loop_pointer(kRoot, "claude-abc").parent_path(), paths::loop_dir(kRoot));
  EXPECT_EQ(paths::loop_pointer(kRoot, "default").filename(), ".active-default");

  fs::path state = paths::loop_yaml(kRoot, "feat-a");
  EXPECT_EQ(state.parent_path(), paths::loop_dir(kRoot));
  EXPECT_FALSE(state.filename().string().starts_with(".active-"));

  // The ledger folder must not be the project folder: its old log.jsonl is no ledger.
  EXPECT_NE(paths::ledger_dir(kRoot), paths::repo_dir(kRoot));

  // Everything lies beneath the root (the doctor prints the rules cache relative to it).
  for (const fs::path& p :
       {paths::rules_yaml(kRoot), paths::guidance_file(kRoot), paths::attestations_dir(kRoot),
        paths::example_attestation(kRoot), paths::ledger_dir(kRoot)}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(p.lexically_relative(kRoot).empty());
    EXPECT_FALSE(p.lexically_relative(kRoot).string().starts_with(".."));
  }
  // Set-up writes the example attestation into a folder it has just made sure of.
  EXPECT_EQ(paths::example_attestation(kRoot).parent_path(), paths::platform_dir(kRoot));
  EXPECT_FALSE(fs::exists("/nonexistent"));
}

// The builders give the very text `/` gives, byte for byte: the paths are shown in messages and
// compared as text. Roots with and without a trailing separator, relative and empty; slugs and
// keys as given, an absolute one included.
TEST(Paths, TextIsWhatSlashGives) {
  for (const fs::path& root : {fs::path(kRoot), fs::path("/nonexistent/root/"), fs::path("/"),
                               fs::path("rel/root"), fs::path("."), fs::path()}) {
    SCOPED_TRACE(root.string());
    const fs::path platform = root / ".velmor" / ".platform";
    for (const char* slug : {"feat-a", "", "/abs", "a/b"}) {
      SCOPED_TRACE(slug);
      const std::string s(slug);
      EXPECT_EQ(paths::ledger_jsonl(root, s).native(),
                (platform / "ledger" / (s + ".jsonl")).native());
      EXPECT_EQ(paths::loop_yaml(root, s).native(), (platform / "loop" / (s + ".yaml")).native());
      EXPECT_EQ(paths::loop_pointer(root, s).native(),
                (platform / "loop" / (".active-" + s)).native());
      EXPECT_EQ(paths::sealed_slug_dir(root, s).native(), (platform / "sealed" / s).native());
    }
    const std::pair<fs::path, fs::path> pairs[] = {
        {paths::repo_dir(root), root / ".velmor"},
        {paths::platform_dir(root), platform},
        {paths::config_yaml(root), platform / "config.yaml"},
        {paths::rules_yaml(root), platform / "ruzizorezed.yaml"},
        {paths::guidance_file(root), platform / "agent-guidance.md"},
        {paths::changes_dir(root), root / ".velmor" / "changes"},
        {paths::ledger_dir(root), platform / "ledger"},
        {paths::loop_dir(root), platform / "loop"},
        {paths::sessions_dir(root), platform / "sessions"},
        {paths::session_starts(root), platform / "sessions" / "session-starts.json"},
        {paths::attestations_dir(root), platform / "attestations"},
        {paths::sealed_dir(root), platform / "sealed"},
        {paths::example_attestation(root), platform / "example-attestation.yaml"},
    };
    for (const auto& [got, want] : pairs) EXPECT_EQ(got.native(), want.native());
  }
}

}  // namespace
