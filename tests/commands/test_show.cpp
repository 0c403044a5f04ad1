// The deprecated `show` group end to end: each view once, the order of its checks, and the
// deprecation note of `show state`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace output = velmor::display::output;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::error_line;
using velmor::testing::info_line;

// The deprecation note of `show state`, expected as the exact start of the error stream: `failure`
// puts it before the error line only for the "state" view.
constexpr const char* kNote = "Note: 'velmor show state' is deprecated. Use 'velmor state show' instead.\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ShowGroup : public ::testing::Test {
 protected:
  // Takes the arguments by value so "show" can go in front without touching the caller's list;
  // {"state", "-v"} is run as {"show", "state", "-v"}, in process.
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "show");
    return velmor::testing::call(box_, args);
  }
  // Every view reads its cached files from `.velmor/.platform/`, so each test fills that folder
  // through this helper.
  void cache(const std::string& name, const std::string& content) const {
    box_.write(".velmor/.platform/" + name, content);
  }
  // A project id in the cache folder's config.yaml is what makes the views treat the repository as
  // linked; it also creates the cache folder itself.
  void link() const { cache("config.yaml", "project_id: p-1\n"); }
  // A view that fails: status 1, no output, and `error` first on the error stream (after the
  // deprecation note of `show state`). Returns the error stream.
  std::string failure(const std::string& view, const std::string& error) const {
    const RunResult r = run({view});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // `rfind(prefix, 0) == 0` is a starts-with test, because only position 0 is tried. For "state"
    // the expected start is kNote, then "✗ " and the error, so nothing may come between the note
    // and the error line.
    EXPECT_EQ(r.err.rfind((view == "state" ? kNote : "") + std::string("\u2717 ") + error, 0), 0u)
        << r.err;
    return r.err;
  }

  Sandbox box_;
};

// Each view turns its cached YAML into a titled list, and the title is underlined with one rule
// character per letter: 13 for "Project Rules", 8 for "Code Map". Bracket markup such as "[bold]"
// comes out literally, and the map's metadata and relationships keys do not appear.
TEST_F(ShowGroup, RulesAndMapFromTheCache) {
  struct Case {
    const char* view;
    const char* file;
    const char* content;
    const char* out;
  };
  const Case cases[] = {
      {"rules", "ruzizorezed.yaml",
       "principles:\n  keep-small:\n    description: Keep functions small\n"
       "guardrails:\n  no-eval: {title: '[bold]No eval'}\nprocess: {required: []}\n",
       "Project Rules\n"
       "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
       "principles (1)\n"
       "  keep-small \u2014 Keep functions small\n"
       "\n"
       "guardrails (1)\n"
       "  no-eval \u2014 [bold]No eval\n"},
      {"map", "zozidazez.yaml",
       "metadata: {a: 1}\narchitecture.api:\n"
       "  - {file: src/a.py, methods: [run, stop], role: entry}\n  - src/b/\n"
       "architecture.api.relationships.db: [x]\n",
       "Code Map\n"
       "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
       "architecture.api (2 files)\n"
       "  src/a.py (methods: run, stop; role: entry)\n"
       "  src/b/\n"},
  };
  // Linked once before the loop; each case then adds only its own cache file.
  link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    cache(c.file, c.content);
    const RunResult r = run({c.view});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ShowGroup, ArchitectureIsMarkdownWhenItStartsWithAHeading) {
  link();
  // Blank lines of spaces and tabs before "# Overview" still count as starting with a heading. The
  // heading becomes the title "Architecture Overview", the `**` emphasis is dropped, and bracket
  // markup stays literal text.
  cache("architecture.txt", " \n\t\n# Overview\n\nThe **api** talks to [bold]db[/bold].\n");
  RunResult r = run({"arch"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Architecture Overview\n")) << r.out;
  EXPECT_TRUE(has(r.out, "The api talks to [bold]db[/bold].")) << r.out;
  EXPECT_FALSE(has(r.out, "# Overview")) << r.out;

  // Without a leading heading the text is printed as written, `**` included.
  cache("architecture.txt", "Plain **text**\n");
  r = run({"arch"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Plain **text**")) << r.out;
}

// `show state` writes only the note on the error stream. `-v` is accepted but changes nothing in
// the output, and its help lists no --verbose option.
TEST_F(ShowGroup, StateWritesItsNoteFirstAndIgnoresVerbose) {
  link();
  cache("velmorstate.yaml", "metadata: {commit: abc}\narchitecture:\n  api: {type: service, description: The API}\n");
  const RunResult plain = run({"state"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, kNote);
  EXPECT_TRUE(has(plain.out, "Project State\n")) << plain.out;
  EXPECT_TRUE(has(plain.out, "api")) << plain.out;
  const RunResult verbose = run({"state", "-v"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out, plain.out);
  EXPECT_FALSE(has(run({"state", "--help"}).out, "--verbose"));
}

// The binary itself, once, as end-to-end smoke.
TEST_F(ShowGroup, ExampleNeedsNoProject) {
  // Unlike `run`, `box_.run` starts the real binary. `example` needs neither a link nor a cache.
  const RunResult r = box_.run({"show", "example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "staged_diff_hash:")) << r.out;
  EXPECT_TRUE(has(r.out, "velmor_change_specs:")) << r.out;
}

// Unlinked, state and map succeed with an info line and the same sign-in hint on the output
// stream. Rules and arch give their own "not configured" messages instead.
TEST_F(ShowGroup, UnlinkedProjectHints) {
  RunResult r = run({"state"});
  EXPECT_EQ(r.status, 0);
  const std::string link_hint = info_line(
      "Sign in with velmor auth login, link a project with velmor setup project <pid>, then run "
      "velmor "
      "state bootstrap.");
  // Only the state view writes the deprecation note; the rules check below expects an empty error
  // stream.
  EXPECT_EQ(r.err, kNote);
  EXPECT_EQ(r.out, info_line("No remote project linked. State requires a synced remote project.") +
                       link_hint);
  r = run({"map"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, info_line("No remote project linked. Map requires a synced remote project.") +
                       link_hint);
  r = run({"rules"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has(r.out, "No rules configured.")) << r.out;
  EXPECT_TRUE(has(r.out, "velmor state bootstrap")) << r.out;
  r = run({"arch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "No architecture configured.")) << r.out;
  EXPECT_TRUE(has(r.out, "local_arch_path")) << r.out;
  // Nothing of it sends anyone to a sync that fills none of these.
  for (const char* view : {"state", "map", "rules", "arch"}) {
    const RunResult said = run({view});
    EXPECT_FALSE(has(said.out + said.err, "velmor sync")) << view;
  }
}

TEST_F(ShowGroup, MissingCacheAndFiles) {
  // No cache folder at all (the project linked through the older configuration place): the
  // cache gate ends each linked view.
  box_.write(".velmor/config.yaml", "project_id: p-1\n");
  // State is left out of this loop; with the cache folder present it fails with its own message in
  // the cases below.
  for (const char* view : {"rules", "arch", "map"}) {
    SCOPED_TRACE(view);
    const RunResult r = run({view});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "No local cache found (")) << r.err;
    EXPECT_TRUE(has(r.err, "velmor state bootstrap")) << r.err;
  }
  // From here the cache folder exists but the view files do not, so each view fails with its
  // per-file message.
  link();
  struct Case {
    const char* view;
    std::string error;
  };
  // Each names the file and what really fills it.
  const std::vector<Case> cases = {
      {"rules", "No rules cached (ruzizorezed.yaml). "},
      {"arch",
       "No architecture cached (architecture.txt). This velmor does not fetch it from the "
       "platform."},
      {"state", "No project state found. Run velmor state bootstrap --help to get started."},
      {"map", "No map cached (zozidazez.yaml). "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    // The rules and map errors end in ". " because `failure` checks only a prefix, which leaves
    // whatever follows the file name unchecked.
    const std::string err = failure(c.view, c.error);
    EXPECT_FALSE(has(err, "velmor sync")) << err;
  }
  // A cache file that is not YAML is reported, not shown.
  cache("zozidazez.yaml", "a: [\n");
  // Truncated YAML in the map's cache file makes the view fail with status 1 rather than show
  // partial data.
  const RunResult bad = run({"map"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(has(bad.err, "is not valid YAML")) << bad.err;
}

// A cache file that links out of the repository is no cache: the views say none is cached
// and show nothing of the linked file.
TEST_F(ShowGroup, CacheFilesLinkingOutOfTheRepositoryAreNotRead) {
  link();
  // The target lives in the temporary HOME, outside the repository, and its "leaked" key marks
  // anything read from it.
  const std::filesystem::path outside = box_.home() / "outside.yaml";
  std::ofstream(outside) << "principles:\n  leaked:\n    description: from outside\n";
  struct Case {
    const char* view;
    const char* file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rules", "ruzizorezed.yaml", "No rules cached (ruzizorezed.yaml). "},
      {"state", "velmorstate.yaml",
       "No project state found. Run velmor state bootstrap --help to get started."},
      {"map", "zozidazez.yaml", "No map cached (zozidazez.yaml). "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    // Each case links its own cache file to the same outside file; "arch" is not among the cases.
    std::filesystem::create_symlink(outside, box_.repo() / ".velmor/.platform" / c.file);
    const std::string err = failure(c.view, c.error);
    EXPECT_FALSE(has(err, "leaked")) << err;
  }
}

// Local documents win over the project link and the cache, and stay inside the repository.
TEST_F(ShowGroup, LocalDocuments) {
  // Only local paths are configured, and no project id. The rules path lies inside the repository,
  // while the arch path climbs out of it.
  cache("config.yaml", "local_rules_path: docs/rules\nlocal_arch_path: ../outside.md\n");
  box_.write("docs/rules/b.md", "# Second\n\nmore\n");
  box_.write("docs/rules/a.txt", "first [bold]rule[/bold]\n");
  box_.write("docs/rules/.hidden", "skip me\n");
  box_.write("../outside.md", "# Outside\n");
  RunResult r = run({"rules"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Files are shown in name order, each under its own name line: a.txt comes first, the dot-file
  // is skipped, and the markdown heading of b.md is rendered rather than printed as "# Second".
  EXPECT_EQ(r.out.find("a.txt\n"), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "first [bold]rule[/bold]\n")) << r.out;
  EXPECT_LT(r.out.find("a.txt"), r.out.find("b.md"));
  EXPECT_FALSE(has(r.out, "skip me"));
  EXPECT_FALSE(has(r.out, "# Second")) << r.out;

  r = run({"arch"});
  // The arch path leads outside the repository, so the view refuses with status 1 and nothing on
  // the output stream.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "lie outside the repository")) << r.err;
}

}  // namespace
