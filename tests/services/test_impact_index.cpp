// The cache reader, the file-to-element and file-to-rule indexes, and the element helpers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::impact {
namespace {

using Strings = std::vector<std::string>;

// Parses YAML for the index builders. A parse failure is a non-fatal test failure showing the
// loader's message.
Json index_yaml(const std::string& text) {
  base::YamlLoad loaded = base::load_yaml(text);
  EXPECT_TRUE(loaded.ok()) << loaded.message;
  return loaded.value;
}

// Collects the index keys in its own iteration order, so tests can check which paths were indexed
// and in what order.
Strings keys_of(const FileToElements& index) {
  Strings keys;
  for (const auto& [key, unused] : index) keys.push_back(key);
  return keys;
}

// ---- load_yaml_safe -----------------------------------------------------------------------

TEST(LoadYamlSafe, EmptyMappingNoneOrTheMapping) {
  // Anything that is not a mapping, or cannot be read, yields nullopt. A document with no content
  // counts as an empty mapping.
  struct Case {
    const char* what;
    const char* bytes;  // nullptr: no file at all
    std::optional<Json> expected;
  };
  const std::vector<Case> cases = {
      {"empty file", "", Json::object()},       {"only comments", "# c\n", Json::object()},
      {"only ---", "---\n", Json::object()},    {"mapping", "a: b\n", Json::parse(R"({"a": "b"})")},
      {"list", "- a\n", std::nullopt},          {"text", "text\n", std::nullopt},
      {"syntax error", "a: [\n", std::nullopt}, {"not UTF-8", "a: \xff\n", std::nullopt},
      {"missing file", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmor::testing::TempDir dir;
    // The file is always named f.yaml. It is written only when bytes is non-null, so the last case
    // reads a path that does not exist.
    if (c.bytes != nullptr) dir.write("f.yaml", c.bytes);
    EXPECT_EQ(load_yaml_safe(dir.path() / "f.yaml"), c.expected);
  }
}

// ---- build_file_to_elements ---------------------------------------------------------------

TEST(BuildFileToElements, SkipsMetadataRelationshipsAndBadEntries) {
  // Only the exact key metadata and keys with a .relationships. segment are skipped;
  // metadata.extra is kept. A value that is not a list is ignored. Within a list, an entry counts
  // only as a non-empty string or as a mapping whose file member is a non-empty string. Directory
  // entries such as src/dir/ are kept.
  const Json map = index_yaml(R"(
metadata:
- meta.ts
architecture.api.relationships.calls:
- rel.ts
metadata.extra:
- extra.ts
architecture.mapping: {file: m.ts}
architecture.text: t.ts
architecture.api:
- {file: src/a.ts, role: entry, methods: [go]}
- src/a.ts
- {file: ''}
- {file: 42}
- {other: x.ts}
- 42
- ''
- src/dir/
architecture.web:
- src/a.ts
)");
  const FileToElements index = build_file_to_elements(map);
  EXPECT_EQ(keys_of(index), (Strings{"extra.ts", "src/a.ts", "src/dir/"}));
  // metadata.extra survives, so skipping matches the whole key metadata only.
  EXPECT_EQ(*index.find("extra.ts"), Strings{"metadata.extra"});
  // Listed twice under one element, once under another: nothing de-duplicated, map order.
  EXPECT_EQ(*index.find("src/a.ts"),
            (Strings{"architecture.api", "architecture.api", "architecture.web"}));
}

// ---- lookup_elements ----------------------------------------------------------------------

TEST(LookupElements, ExactSuffixThenDirectoryPrefix) {
  // Lookup has tiers. An exact key wins outright. Otherwise every key ending with "/" plus the
  // path is a suffix hit. Only when no suffix hits are found are directory keys that prefix the
  // path consulted.
  const FileToElements index = build_file_to_elements(index_yaml(R"(
A: [a/commands/foo.ts, dup.ts, dup.ts]
B: [b/commands/foo.ts, pkg/mycommands/bar.ts]
S: [src/]
N: [src/new/, src/a.ts]
L: [lib/x.ts]
D: [src/deep/x.ts]
M: [lib/src/new/y.ts]
)"));
  struct Case {
    const char* path;
    Strings expected;
  };
  // Paths are neither normalised nor case-folded, as Src/a.ts and ./src/a.ts show. srcx/a.ts fails
  // because the prefix must be the whole src/ key. oo.ts and commands/bar.ts fail because a suffix
  // must start after a slash.
  const std::vector<Case> cases = {
      {"commands/foo.ts", {"A", "B"}},
      {"foo.ts", {"A", "B"}},
      {"oo.ts", {}},
      {"dup.ts", {"A", "A"}},   // exact keeps repetitions
      {"commands/bar.ts", {}},  // suffix falls on whole components only
      {"src/new/file.ts", {"S", "N"}},
      {"src/other/file.ts", {"S"}},
      {"x.ts", {"L", "D"}},
      {"src/new/y.ts", {"M"}},  // a suffix hit: the directory keys are not consulted
      {"deep/x.ts", {"D"}},
      {"Src/a.ts", {}},
      {"./src/a.ts", {}},
      {"srcx/a.ts", {}},
      {"", {"S", "N"}},  // the suffix "/" ends every directory key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lookup_elements(c.path, index), c.expected);
  }
}

// Suffix and folder hits come in the map's order of paths, whatever order the path's own
// parts would give.
TEST(LookupElements, HitsInTheOrderOfTheMap) {
  // src/new/ is listed before src/, and z/b/x.ts before Y's two paths, which fixes the order of
  // the hits.
  const FileToElements index = build_file_to_elements(index_yaml(R"(
Deep: [src/new/]
Top: [src/]
Z: [z/b/x.ts]
Y: [y/x.ts, b/x.ts]
)"));
  EXPECT_EQ(lookup_elements("src/new/f.ts", index), (Strings{"Deep", "Top"}));
  // Y has two paths ending in /x.ts but appears once, so the suffix tier lists an element once.
  EXPECT_EQ(lookup_elements("x.ts", index), (Strings{"Z", "Y"}));
  // The exact key b/x.ts stops the search before z/b/x.ts could add Z.
  EXPECT_EQ(lookup_elements("b/x.ts", index), (Strings{"Y"}));  // exact
  // "/b/x.ts" needs a key ending in "//b/x.ts", so z/b/x.ts is no hit.
  EXPECT_EQ(lookup_elements("/b/x.ts", index), Strings{});
}

// ---- build_file_to_rules and lookup_rules_suffix -------------------------------------------

std::vector<std::string> slugs(const std::vector<RuleRecord>& records) {
  // Renders each record as type:slug, in record order, so tests can compare both at once.
  std::vector<std::string> out;
  for (const RuleRecord& r : records) out.push_back(r.type + ":" + r.slug);
  return out;
}

// Scope and applicable_files only ever attach rules to paths already in the element index.
TEST(BuildFileToRules, ScopeAndPatternsReachOnlyMappedPaths) {
  const FileToElements elements = build_file_to_elements(index_yaml(R"(
security.auth: [src/auth.ts, src/login.ts]
architecture.api: [src/deep/b.ts, lib/oauth/client.ts, AUTH.md, src/]
)"));
  const Json rules = index_yaml(R"(
process: {p1: {scope: [security.auth]}}
invariants:
  i1: {applicable_files: ['src/*.ts']}
guardrails:
  g1: {description: Keep auth safe, scope: [security.auth], applicable_files: ['*.ts', auth]}
  g2: {applicable_files: [auth]}
  g3: {scope: [architecture, security.missing]}
  g4: {scope: security.auth, applicable_files: auth}
  g5: text
  g6: {applicable_files: [src/new.ts, '', 7]}
checks:
  c1: {applicable_files: [src/]}
constraints:
  k1: {applicable_files: ['Src/*.ts']}  # case counts off Windows
adrs: [not, a, mapping]
)");
  const FileToRules index = build_file_to_rules(rules, elements);
  struct Case {
    const char* path;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"src/auth.ts", {"check:c1", "invariant:i1", "guardrail:g1", "guardrail:g2"}},
      {"src/login.ts", {"check:c1", "invariant:i1", "guardrail:g1"}},
      {"src/deep/b.ts", {"check:c1", "invariant:i1", "guardrail:g1"}},
      {"lib/oauth/client.ts", {"guardrail:g1", "guardrail:g2"}},
      {"src/", {"check:c1"}},
      {"AUTH.md", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* records = index.find(c.path);
    EXPECT_EQ(records ? slugs(*records) : Strings{}, c.expected);
  }
  EXPECT_FALSE(index.contains("src/new.ts"));  // matched by a pattern, but not mapped
  // The label is taken from g1's description.
  EXPECT_EQ(index.find("src/auth.ts")->at(2), (RuleRecord{"g1", "guardrail", "Keep auth safe"}));
  EXPECT_EQ(index.find("src/auth.ts")->at(2).to_json().dump(),
            R"({"slug":"g1","type":"guardrail","label":"Keep auth safe"})");
}

// The label is the description when it is non-empty text, else the title, else the slug. It is
// limited to 80 code points; a longer one keeps 77 and appends "...".
TEST(BuildFileToRules, LabelsFallBackAndAreCutAtEightyCharacters) {
  const std::string eighty(80, 'x');
  // 80 ASCII bytes plus one two-byte character make 81 code points in 82 bytes, so the cut counts
  // code points, not bytes.
  const std::string accented = std::string(80, 'x') + "\xc3\xa9";  // 81 characters
  struct Case {
    const char* what;
    Json rule;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"description", {{"description", "D"}, {"title", "T"}}, "D"},
      {"empty description", {{"description", ""}, {"title", "T"}}, "T"},
      {"neither", {{"scope", Json::array()}}, "r"},
      {"non-text description", {{"description", 5}, {"title", "T"}}, "T"},
      {"exactly 80", {{"description", eighty}}, eighty},
      {"81 by code points", {{"description", accented}}, std::string(77, 'x') + "..."},
      {"white space kept", {{"title", " a\nb "}}, " a\nb "},
  };
  const FileToElements elements = build_file_to_elements(index_yaml("e: [f.ts]\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json rule = c.rule;
    // Every case's rule is scoped to e so that f.ts receives it, and its type is principle because
    // it sits under principles.
    rule["scope"] = Json::array({"e"});
    const Json rules = {{"principles", {{"r", rule}}}};
    const FileToRules index = build_file_to_rules(rules, elements);
    ASSERT_TRUE(index.contains("f.ts"));
    EXPECT_EQ(index.find("f.ts")->front().label, c.expected);
    EXPECT_EQ(index.find("f.ts")->front().type, "principle");
  }
}

TEST(BuildFileToRules, SameSlugInTwoCategoriesStaysTwice) {
  const FileToElements elements =
      build_file_to_elements(index_yaml("e: [a/x/foo.ts, b/x/foo.ts]\n"));
  const FileToRules index = build_file_to_rules(
      index_yaml("principles: {r1: {scope: [e]}}\nadrs: {r1: {scope: [e]}}\n"), elements);
  // The same slug under two categories yields two records, principle first.
  EXPECT_EQ(slugs(*index.find("a/x/foo.ts")), (Strings{"principle:r1", "adr:r1"}));
  // An unknown category contributes no record, leaving the index empty.
  EXPECT_TRUE(build_file_to_rules(index_yaml("other: {r: {scope: [e]}}\n"), elements).empty());
}

// lookup_rules_suffix is exact-or-suffix only. src/new.ts gets nothing although src/ carries r3.
TEST(LookupRulesSuffix, ExactOrSuffixEachSlugOnceNoDirectoryTier) {
  const FileToElements elements =
      build_file_to_elements(index_yaml("e: [a/x/foo.ts, b/x/foo.ts]\nd: [src/]\n"));
  const FileToRules index = build_file_to_rules(index_yaml(R"(
principles: {r1: {scope: [e]}}
adrs: {r1: {scope: [e]}, r2: {applicable_files: [b/x/foo.ts]}, r3: {scope: [d]}}
)"),
                                                elements);
  // The suffix matches both foo.ts paths, and each slug is kept once at its first record: adr:r1
  // loses to principle:r1, while r2 stays.
  EXPECT_EQ(slugs(lookup_rules_suffix("x/foo.ts", index)), (Strings{"principle:r1", "adr:r2"}));
  // An exact hit returns the stored list unchanged, both r1 records included.
  EXPECT_EQ(slugs(lookup_rules_suffix("a/x/foo.ts", index)), (Strings{"principle:r1", "adr:r1"}));
  EXPECT_TRUE(lookup_rules_suffix("src/new.ts", index).empty());
  EXPECT_EQ(slugs(lookup_rules_suffix("src/", index)), Strings{"adr:r3"});
}

// ---- element names, parents and tree ------------------------------------------------------

TEST(ElementDisplayName, LastSegmentInTitleCase) {
  // The last dot segment is split at - and _, and each word is capitalised with the rest lowered.
  // A letter after a digit also starts a word, so oauth2client becomes Oauth2Client, while
  // MCPServer becomes Mcpserver.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"architecture.api-server", "Api Server"},
      {"data_model.entities.user_account", "User Account"},
      {"services.oauth2client", "Oauth2Client"},
      {"architecture.MCPServer", "Mcpserver"},
      {"a.b.c-d_e", "C D E"},
      {"plain", "Plain"},
  };
  for (const auto& [dot_path, name] : cases) {
    EXPECT_EQ(get_element_display_name(dot_path), name) << dot_path;
  }
}

TEST(ElementParent, FromTheEntryParentMember) {
  // The parent is the entry's parent member resolved as a sibling under the same prefix. A
  // non-string, an empty string or the text null gives no parent, as does a non-mapping or missing
  // entry, or a top-level path.
  const Json state = index_yaml(R"(
architecture:
  api: {parent: core}
  core: {}
  nulled: {parent: 'null'}
  numbered: {parent: 7}
  empty: {parent: ''}
  text: just text
data_model:
  entities:
    account: {parent: user}
)");
  struct Case {
    const char* dot_path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"architecture.api", "architecture.core"},
      {"data_model.entities.account", "data_model.entities.user"},
      {"architecture.core", std::nullopt},
      {"architecture.nulled", std::nullopt},
      {"architecture.numbered", std::nullopt},
      {"architecture.empty", std::nullopt},
      {"architecture.text", std::nullopt},
      {"architecture.missing", std::nullopt},
      {"architecture", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_element_parent(c.dot_path, &state), c.expected) << c.dot_path;
  }
  // Without a state there is never a parent.
  EXPECT_EQ(get_element_parent("architecture.api", nullptr), std::nullopt);
}

TEST(ElementTree, ParentsFirstSiblingsSorted) {
  const Json state = index_yaml(R"(
architecture:
  api: {parent: core}
  web: {parent: core}
  api-next: {parent: api}
  orphan: {parent: gone}
  grandchild: {parent: orphan-parent}
  orphan-parent: {parent: core}
  cyc-a: {parent: cyc-b}
  cyc-b: {parent: cyc-a}
  self: {parent: self}
)");
  using Rows = std::vector<TreeRow>;
  struct Case {
    const char* what;
    Strings dot_paths;
    const Json* state;
    Rows expected;
  };
  // Rows come depth-first with parents first and siblings sorted by code point, so capitals
  // precede lower case. A parent outside the given set makes the child a root. Every member of a
  // cycle is dropped. A path given twice repeats its whole subtree.
  const std::vector<Case> cases = {
      {"nested",
       {"architecture.web", "architecture.api-next", "architecture.api", "architecture.core"},
       &state,
       {{"architecture.core", 0},
        {"architecture.api", 1},
        {"architecture.api-next", 2},
        {"architecture.web", 1}}},
      {"roots sorted by code point",
       {"architecture.b", "Architecture.z", "architecture.a"},
       &state,
       {{"Architecture.z", 0}, {"architecture.a", 0}, {"architecture.b", 0}}},
      {"parent outside the set breaks the chain",
       {"architecture.grandchild", "architecture.core"},
       &state,
       {{"architecture.core", 0}, {"architecture.grandchild", 0}}},
      {"cycles are left out",
       {"architecture.cyc-a", "architecture.cyc-b", "architecture.self", "architecture.core"},
       &state,
       {{"architecture.core", 0}}},
      {"given twice",
       {"architecture.core", "architecture.api", "architecture.core"},
       &state,
       {{"architecture.core", 0},
        {"architecture.api", 1},
        {"architecture.core", 0},
        {"architecture.api", 1}}},
      {"no state", {"b.x", "a.y"}, nullptr, {{"a.y", 0}, {"b.x", 0}}},
      {"empty", {}, &state, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_element_tree(c.dot_paths, c.state), c.expected);
  }
}

// Each dot segment descends one mapping level.
TEST(ResolveDotPath, WalksNestedMappings) {
  const Json state = index_yaml("architecture:\n  api: {description: Serves, n: null}\n");
  ASSERT_NE(resolve_dot_path(state, "architecture.api"), nullptr);
  EXPECT_TRUE(resolve_dot_path(state, "architecture.api")->is_object());
  EXPECT_EQ(*resolve_dot_path(state, "architecture.api.description"), "Serves");
  // A missing segment, a step into a non-mapping, the empty path or a member holding null all give
  // nullptr.
  for (const char* missing :
       {"architecture.missing", "architecture.api.description.more", "", "architecture.api.n"}) {
    EXPECT_EQ(resolve_dot_path(state, missing), nullptr) << missing;
  }
}

}  // namespace
}  // namespace velmor::services::impact
