// Suggestions for unmapped files and the impact of file lists and of the staged changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::impact {
namespace {

using Strings = std::vector<std::string>;
using FileSet = std::set<std::string>;

Json yaml(const std::string& text) {
  base::YamlLoad loaded = base::load_yaml(text);
  EXPECT_TRUE(loaded.ok()) << loaded.message;
  return loaded.value;
}

// ---- suggest_elements_for_unmapped ------------------------------------------------------------

TEST(SuggestElements, ByTheElementsOfTheSameDirectory) {
  const FileToElements index = build_file_to_elements(yaml(R"(
arch.root: [README.md]
arch.api: [src/api/a.ts, src/api/b.ts]
arch.web: [src/api/c.ts, src/api/c.ts]
arch.dir: [src/dirkey/]
arch.deep: [src/api/public/handlers/h.ts]
arch.five1: [five/1.ts]
arch.five2: [five/2.ts]
arch.five3: [five/3.ts]
arch.five4: [five/4.ts]
arch.five5: [five/5.ts]
arch.a: [six/a1.ts, six/a2.ts, six/a3.ts]
arch.b: [six/b1.ts, six/b2.ts, six/b3.ts]
arch.c: [six/c.ts]
arch.d: [six/d.ts]
arch.e: [six/e.ts]
arch.f: [six/f.ts]
)"));
  // Only a file's own directory is consulted. src/api/public/p.ts finds only a deeper file below
  // it and gets nothing from src/api. NOTES.md gets nothing, though README.md sits beside it under
  // arch.root.
  const FileSet unmapped = {"NOTES.md",        "src/api/z.ts",        "src/api/y.ts",
                            "src/dirkey/n.ts", "src/api/public/p.ts", "src/other/o.ts",
                            "five/new.ts",     "six/new.ts"};
  // The result splits the input: suggested maps an element to the files proposed for it, and
  // remaining holds the files nobody was proposed for.
  const Suggestions result = suggest_elements_for_unmapped(unmapped, index);
  // Every element tied at the top is suggested when five elements compete, as in five/. The six
  // elements around six/new.ts yield a single suggestion. Each file list comes out sorted.
  const std::map<std::string, Strings> expected = {
      {"arch.api", {"src/api/y.ts", "src/api/z.ts"}},
      {"arch.web", {"src/api/y.ts", "src/api/z.ts"}},
      {"arch.dir", {"src/dirkey/n.ts"}},
      {"arch.five1", {"five/new.ts"}},
      {"arch.five2", {"five/new.ts"}},
      {"arch.five3", {"five/new.ts"}},
      {"arch.five4", {"five/new.ts"}},
      {"arch.five5", {"five/new.ts"}},
      {"arch.b", {"six/new.ts"}},  // counts a 3, b 3, four more of 1: the greatest of the top
  };
  EXPECT_EQ(result.suggested, expected);
  // A file appears either here or in some suggestion list, never in both.
  EXPECT_EQ(result.remaining, (FileSet{"NOTES.md", "src/api/public/p.ts", "src/other/o.ts"}));
}

TEST(SuggestElements, RepetitionInsideOneListCounts) {
  // arch.x appears twice in one key's list: 2 against 1, so it dominates six elements.
  const FileToElements index = build_file_to_elements(yaml(R"(
arch.x: [d/x.ts, d/x.ts]
arch.y: [d/y.ts]
arch.z: [d/z.ts]
arch.v: [d/v.ts]
arch.w: [d/w.ts]
arch.u: [d/u.ts]
)"));
  // With six candidates and arch.x counting 2, only arch.x is proposed for d/new.ts.
  const Suggestions result = suggest_elements_for_unmapped({"d/new.ts"}, index);
  EXPECT_EQ(result.suggested, (std::map<std::string, Strings>{{"arch.x", {"d/new.ts"}}}));
}

// No unmapped files gives nothing on either side. An empty index passes every file to remaining,
// the top-level c.ts included.
TEST(SuggestElements, EmptyInputs) {
  const FileToElements index = build_file_to_elements(yaml("e: [d/a.ts]\n"));
  Suggestions none = suggest_elements_for_unmapped({}, index);
  EXPECT_TRUE(none.suggested.empty());
  EXPECT_TRUE(none.remaining.empty());
  Suggestions no_index = suggest_elements_for_unmapped({"d/b.ts", "c.ts"}, FileToElements{});
  EXPECT_TRUE(no_index.suggested.empty());
  EXPECT_EQ(no_index.remaining, (FileSet{"c.ts", "d/b.ts"}));
}

// ---- analyze_plan_impact ----------------------------------------------------------------------

TEST(AnalyzePlanImpact, TouchedRulesAndUnmapped) {
  // src/web.ts is listed by both elements, arch.web first.
  const FileToElements elements = build_file_to_elements(yaml(R"(
arch.web: [src/web.ts]
arch.api: [src/api.ts, src/web.ts]
)"));
  // The rule index needs the element index to turn a scope into files. "shared" is defined twice:
  // in principles over arch.api and in guardrails over arch.web. "loose" reaches src/ files
  // through applicable_files.
  const FileToRules rules = build_file_to_rules(yaml(R"(
principles: {shared: {description: first, scope: [arch.api]}}
guardrails:
  shared: {description: second, scope: [arch.web]}
  loose: {applicable_files: [src/]}
)"),
                                                elements);
  // docs/x.md is covered by nothing; src/web.ts by both elements.
  const PlanImpact impact =
      analyze_plan_impact({"src/web.ts", "docs/x.md", "src/api.ts"}, elements, rules);
  // touched keeps the order in which elements were first met, not sorted order. src/web.ts comes
  // first and brings arch.web, then arch.api.
  Strings touched_order;
  for (const auto& [element, files] : impact.touched) touched_order.push_back(element);
  EXPECT_EQ(touched_order, (Strings{"arch.web", "arch.api"}));
  // arch.api gathers both of its files from the input.
  EXPECT_EQ(*impact.touched.find("arch.api"), (FileSet{"src/api.ts", "src/web.ts"}));
  Strings slugs;
  for (const auto& [slug, record] : impact.triggered_rules) slugs.push_back(slug);
  // "shared" keeps its first place and takes the record met last (src/api.ts: principle).
  EXPECT_EQ(slugs, (Strings{"shared", "loose"}));
  // The label comes from the description of the principle; the guardrail's "second" was
  // overwritten.
  EXPECT_EQ(*impact.triggered_rules.find("shared"), (RuleRecord{"shared", "principle", "first"}));
  // docs/x.md lists under no element, so it is reported here even though it was analysed.
  EXPECT_EQ(impact.unmapped, FileSet{"docs/x.md"});
}

// The rule index is keyed by path directly, so a file outside every element can still trigger
// rules.
TEST(AnalyzePlanImpact, AnUnmappedFileStillBringsItsRules) {
  FileToRules rules;
  // The record fields are slug, type and label, in the order to_json prints them.
  rules["docs/x.md"].push_back({"doc", "check", "Docs"});
  const PlanImpact impact = analyze_plan_impact({"docs/x.md"}, FileToElements{}, rules);
  EXPECT_TRUE(impact.touched.empty());
  EXPECT_EQ(impact.unmapped, FileSet{"docs/x.md"});
  ASSERT_TRUE(impact.triggered_rules.contains("doc"));
}

// ---- impact_for_files -------------------------------------------------------------------------

constexpr const char* kMap = R"(
arch.api: [src/api.ts, src/b.ts]
arch.web: [src/web.ts]
)";
constexpr const char* kRules = R"(
guardrails:
  g: {title: Guard, scope: [arch.api]}
checks:
  c: {description: Docs only, applicable_files: ['docs/*']}
  d: {title: Later, applicable_files: [src/b.ts]}
)";

// Builds the cache under .velmor/.platform with the map text in one fixed file and the rules text
// in another. A null pointer leaves that file out, so missing-cache cases can be built; an empty
// string writes an empty file.
void write_cache(const std::filesystem::path& root, const char* map, const char* rules) {
  const auto dir = root / ".velmor/.platform";
  std::filesystem::create_directories(dir);
  if (map) base::atomic_write(dir / "zozidazez.yaml", map);
  if (rules) base::atomic_write(dir / "ruzizorezed.yaml", rules);
}

// The expected JSON shows three orders. arch.web precedes arch.api because src/web.ts is given
// first, unmapped_files is sorted, and has_map is true whenever the map loaded.
TEST(ImpactForFiles, FromTheCachedMapAndRules) {
  velmor::testing::TempDir repo;
  write_cache(repo.path(), kMap, kRules);
  const ImpactResult result =
      impact_for_files(repo.path(), {"src/web.ts", "z/un.ts", "src/api.ts", "a/un.ts"});
  EXPECT_EQ(result.to_json().dump(),
            R"({"affected_elements":{"arch.web":["src/web.ts"],"arch.api":["src/api.ts"]},)"
            R"("applicable_rules":{"g":{"slug":"g","type":"guardrail","label":"Guard"}},)"
            R"("unmapped_files":["a/un.ts","z/un.ts"],"has_map":true})");
}

TEST(ImpactForFiles, SameSlugKeepsTheRecordOfTheLaterFile) {
  velmor::testing::TempDir repo;
  write_cache(repo.path(), "arch.a: [docs/a.md, src/b.ts]\n",
              "principles: {r: {description: from b, applicable_files: [src/b.ts]}}\n"
              "checks: {r: {description: from docs, applicable_files: [docs/a.md]}}\n");
  // The map covers docs/ only through the file docs/a.md; "a.md" is found by its suffix.
  const ImpactResult result = impact_for_files(repo.path(), {"a.md", "src/b.ts"});
  // "r" exists as a principle for src/b.ts and as a check for docs/a.md. The record kept is the
  // one of the file that comes later in the input.
  ASSERT_TRUE(result.applicable_rules.contains("r"));
  EXPECT_EQ(result.applicable_rules.find("r")->label, "from b");
  // Reversing the input order flips which record wins.
  const ImpactResult reversed = impact_for_files(repo.path(), {"src/b.ts", "docs/a.md"});
  EXPECT_EQ(reversed.applicable_rules.find("r")->label, "from docs");
}

// Each case ends with has_map false and every member empty. Besides a missing, empty, non-mapping
// or unparsable map, an empty file list also gives has_map false, though the map is fine.
TEST(ImpactForFiles, EmptyResultWheneverThereIsNoUsableMap) {
  struct Case {
    const char* what;
    const char* map;
    const char* rules;
    Strings files;
  };
  const std::vector<Case> cases = {
      {"no files, though the map exists", kMap, kRules, {}},
      {"no map cache", nullptr, kRules, {"src/api.ts"}},
      {"empty map cache", "", kRules, {"src/api.ts"}},
      {"map cache that is a list", "- src/api.ts\n", kRules, {"src/api.ts"}},
      {"broken map cache", "arch.api: [\n", kRules, {"src/api.ts"}},
  };
  // This member order is the serialisation order of ImpactResult.
  const std::string empty =
      R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmor::testing::TempDir repo;
    write_cache(repo.path(), c.map, c.rules);
    EXPECT_EQ(impact_for_files(repo.path(), c.files).to_json().dump(), empty);
  }
}

// A missing, empty or unparsable rules cache only empties applicable_rules. Elements and unmapped
// files still come from the map.
TEST(ImpactForFiles, MapWithoutRulesStillHasTheMap) {
  for (const char* rules : {static_cast<const char*>(nullptr), "", "a: [\n"}) {
    velmor::testing::TempDir repo;
    write_cache(repo.path(), kMap, rules);
    const ImpactResult result = impact_for_files(repo.path(), {"src/api.ts", "x.ts"});
    EXPECT_TRUE(result.has_map);
    EXPECT_TRUE(result.applicable_rules.empty());
    EXPECT_EQ(result.unmapped_files, Strings{"x.ts"});
    EXPECT_TRUE(result.affected_elements.contains("arch.api"));
  }
}

// ---- derive_staged_impact ---------------------------------------------------------------------

TEST(DeriveStagedImpact, StagedFilesHashAndImpactInARealRepository) {
  // A real git repository, driven through box.git, which returns git's output.
  velmor::testing::Sandbox box;
  write_cache(box.repo(), kMap, kRules);
  // The CR LF content makes the hash depend on how line endings are treated before hashing.
  box.write("src/api.ts", "export {}\r\n");
  box.write("new dir/caf\xc3\xa9.ts ", "x\n");  // a trailing blank and a non-ASCII name
  box.git({"add", "src/api.ts", "new dir/caf\xc3\xa9.ts "});

  const StagedImpact staged = derive_staged_impact(box.repo());
  // Names come sorted and exactly as stored, with the trailing blank and the non-ASCII bytes
  // unquoted.
  EXPECT_EQ(staged.staged_files, (Strings{"new dir/caf\xc3\xa9.ts ", "src/api.ts"}));
  const std::string diff = box.git({"diff", "--staged"});
  ASSERT_TRUE(staged.staged_diff_hash);
  // The hash covers the output of git diff --staged with CR LF folded, so the CR in src/api.ts's
  // line does not change it.
  EXPECT_EQ(*staged.staged_diff_hash, base::sha256_hex_crlf_folded(diff));
  EXPECT_TRUE(staged.has_map);
  // src/api.ts lies in arch.api, so only the new file is unmapped.
  EXPECT_EQ(staged.unmapped_files, Strings{"new dir/caf\xc3\xa9.ts "});
  const Json json = staged.to_json();
  // to_json puts the four impact members first and then the two staged members.
  Strings members;
  for (const auto& [key, unused] : json.items()) members.push_back(key);
  EXPECT_EQ(members, (Strings{"affected_elements", "applicable_rules", "unmapped_files", "has_map",
                              "staged_files", "staged_diff_hash"}));
  // The output record takes the staged impact as it is and keeps only the impact members.
  EXPECT_EQ(display::json_shape::ImpactData::from_json(json).to_json(),
            static_cast<const ImpactResult&>(staged).to_json());
  // A staged attestation is no part of the hash it is to state.
  box.write(".commit-attestation.yaml", "staged_diff_hash: x\n");
  box.git({"add", ".commit-attestation.yaml"});
  // The hash stays equal though one more file is now staged.
  EXPECT_EQ(derive_staged_impact(box.repo()).staged_diff_hash, staged.staged_diff_hash);
}

// With nothing staged, the cache is not used at all: has_map is false and the hash serialises as
// null.
TEST(DeriveStagedImpact, NothingStagedGivesEmptyFilesNoHashAndNoMap) {
  velmor::testing::Sandbox box;
  write_cache(box.repo(), kMap, kRules);
  const StagedImpact staged = derive_staged_impact(box.repo());
  EXPECT_EQ(staged.to_json().dump(),
            R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],)"
            R"("has_map":false,"staged_files":[],"staged_diff_hash":null})");
}

// The process runner is replaced by a fake, so the parsing of git output can be tested without
// git.
TEST(DeriveStagedImpact, GitOutputsReadAsThePartsSay) {
  struct Case {
    const char* what;
    base::ProcessResult names;
    base::ProcessResult diff;
    Strings files;
    std::optional<std::string> hash;
  };
  // Builds a started result with the given output and exit code.
  auto ran = [](std::string out, int code = 0) {
    base::ProcessResult r;
    r.started = true;
    r.exit_code = code;
    r.out = std::move(out);
    return r;
  };
  // A default result stands for a git that could not start.
  base::ProcessResult not_started;
  // It carries output, yet the case below expects nothing, so the output of a timed-out run is
  // ignored.
  base::ProcessResult timed_out = ran("a.ts\n");
  timed_out.timed_out = true;
  // The first case splits lines at CR LF, LF, CR and the three-byte separator. Lines of only
  // blanks are dropped, but blanks around a kept name stay, as in " d.ts ". A diff of only white
  // space yields no hash, and a non-zero exit status does not stop the output from being used.
  const std::vector<Case> cases = {
      {"lines split at every line break, blank ones dropped",
       ran("a.ts\r\n\n  \nb.ts\rc.ts\xe2\x80\xa8 d.ts \n"),
       ran("+x\r\n+y\n"),
       {"a.ts", "b.ts", "c.ts", " d.ts "},
       base::sha256_hex("+x\n+y\n")},
      {"undecodable bytes become U+FFFD",
       ran("\xff.ts\n"),
       ran(" \n\t\r\n"),
       {"\xef\xbf\xbd.ts"},
       std::nullopt},
      {"exit status is not examined",
       ran("a.ts\n", 128),
       ran("d\n", 1),
       {"a.ts"},
       base::sha256_hex("d\n")},
      {"nothing staged: no diff asked for", ran(""), ran("d\n"), {}, std::nullopt},
      {"git cannot start", not_started, not_started, {}, std::nullopt},
      {"time-out", timed_out, timed_out, {}, std::nullopt},
  };
  // Without a cache, has_map stays false in every case, so only files and hash vary.
  velmor::testing::TempDir repo;  // no cache: the impact members stay empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> seen;
    // The fake records each argv and checks that every call runs in the repository with a 10000 ms
    // limit.
    base::ScopedProcessRunner runner([&](const base::ProcessRequest& request) {
      seen.push_back(request.argv);
      EXPECT_EQ(request.cwd, repo.path());
      EXPECT_EQ(request.timeout, std::chrono::milliseconds(10000));
      // The name query is told apart by its last argument.
      base::ProcessResult result = request.argv.back() == "--name-only" ? c.names : c.diff;
      // Delivering the output in two pieces split after the first byte, and clearing out, checks
      // that the pieces are joined before lines are split or decoded.
      if (request.on_out) {  // as the real runner does: output in pieces, not in `out`
        request.on_out(std::string_view(result.out).substr(0, 1));
        if (result.out.size() > 1) request.on_out(std::string_view(result.out).substr(1));
        result.out.clear();
      }
      return result;
    });
    const StagedImpact staged = derive_staged_impact(repo.path());
    EXPECT_EQ(staged.staged_files, c.files);
    EXPECT_EQ(staged.staged_diff_hash, c.hash);
    EXPECT_FALSE(staged.has_map);
    // core.quotepath=off makes git print non-ASCII names raw rather than quoted. --no-ext-diff and
    // --no-color keep external diff tools and colour codes out of the hashed text.
    std::vector<std::vector<std::string>> asked = {
        {"git", "-c", "core.quotepath=off", "diff", "--cached", "--name-only"}};
    // An empty name list skips the diff call, which is why the "nothing staged" case gets no hash.
    if (!c.files.empty()) {
      // No pathspec: the attestation file's part is dropped from what git prints.
      asked.push_back({"git", "diff", "--no-ext-diff", "--no-color", "--staged"});
    }
    // The exact argv and the order of the calls are both checked.
    EXPECT_EQ(seen, asked);
  }
}

}  // namespace
}  // namespace velmor::services::impact
