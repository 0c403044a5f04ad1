// Plan path extraction and relevance by shared tokens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/base/yaml.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::impact {
namespace {

using Strings = std::vector<std::string>;

// ---- extract_file_paths_from_plan -----------------------------------------------------------

TEST(ExtractFilePaths, FindsPathsAnywhereAndKeepsTheMostSpecific) {
  // Paths need a known extension that ends at a boundary. URLs of the four listed schemes are
  // dropped whole, but other or capitalised schemes lose only the scheme part. Backslashes split
  // paths. Leading dots and slashes are stripped, so .github becomes github. Shorter forms that
  // are tails of longer finds are removed, and the result is sorted.
  struct Case {
    const char* what;
    std::string plan;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"no known extension", "Update README.md and notes.txt", {}},
      {"backticks, quotes, parentheses, table cells, prose",
       "Edit `src/a.ts`, 'src/b.py', \"src/c.go\" (src/d.rs) | src/e.sql | and src/f.vue.",
       {"src/a.ts", "src/b.py", "src/c.go", "src/d.rs", "src/e.sql", "src/f.vue"}},
      {"line numbers and punctuation are no part",
       "See a.ts: and b.ts:12, c.ts.",
       {"a.ts", "b.ts", "c.ts"}},
      {"URLs of http, https, ftp and file",
       "http://x.io/a.ts https://x.io/b.ts ftp://x.io/c.ts file:///d/e.ts (https://x.io/f.ts)",
       {}},
      {"scheme in capitals is no URL", "HTTPS://x.io/lib/a.ts", {"x.io/lib/a.ts"}},
      {"other scheme", "ssh://host/lib/b.ts", {"host/lib/b.ts"}},
      {"bare names count", "setup.cfg and main.go", {"main.go", "setup.cfg"}},
      {"extension not at a boundary", "lib.pyc data.json5 main.cc", {}},
      {"c and cpp", "main.c and main.cpp", {"main.c", "main.cpp"}},
      {"case-sensitive", "Notes.TS", {}},
      {"backslash is no path character", "src\\win\\a.ts", {"a.ts"}},
      {"leading dots and slashes dropped",
       "../common/util.go .github/workflows/ci.yml /abs/x.ts ./rel/y.ts",
       {"abs/x.ts", "common/util.go", "github/workflows/ci.yml", "rel/y.ts"}},
      {"nothing left but the extension", "..ts", {}},
      {"truncated forms collapse",
       "auth.ts, commands/auth.ts and pkg/commands/auth.ts",
       {"pkg/commands/auth.ts"}},
      {"different folders survive, bare name does not", "a/b.ts c/b.ts b.ts", {"a/b.ts", "c/b.ts"}},
      {"whole components only", "auth.ts oauth.ts", {"auth.ts", "oauth.ts"}},
      {"sorted", "src/z.ts lib/a.ts", {"lib/a.ts", "src/z.ts"}},
      {"letters of every script are word characters",
       "docs/\xc3\xa9t\xc3\xa9.py",
       {"docs/\xc3\xa9t\xc3\xa9.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_file_paths_from_plan(c.plan), c.expected);
  }
}

TEST(DeduplicatePaths, DropsTailsOnComponentBoundaries) {
  // A path is dropped when another one ends with "/" plus that path.
  EXPECT_EQ(deduplicate_paths({"_display.ts", "commands/_display.ts", "pkg/commands/_display.ts"}),
            Strings{"pkg/commands/_display.ts"});
  // b.ts is not a component tail of ab.ts, so both survive, sorted.
  EXPECT_EQ(deduplicate_paths({"b.ts", "ab.ts"}), (Strings{"ab.ts", "b.ts"}));
  EXPECT_TRUE(deduplicate_paths({}).empty());
}

// ---- stem and tokenize ----------------------------------------------------------------------

TEST(Stem, AtMostOneSuffixKeepingFourCharacters) {
  // One suffix is removed, only if at least four characters remain, and a longer suffix is tried
  // before a shorter one. relation cannot lose ation, since rel is too short, so it loses tion and
  // gives rela. In station and nation neither removal leaves four characters. files and useful
  // stay, and a lone s is not stripped from tokens.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"implementation", "implement"},
      {"relation", "rela"},
      {"lovingly", "loving"},
      {"classes", "class"},
      {"handler", "handl"},
      {"readable", "read"},
      {"files", "files"},
      {"useful", "useful"},
      {"station", "station"},
      {"tokens", "tokens"},
      {"nation", "nation"},
  };
  for (const auto& [word, stemmed] : cases) EXPECT_EQ(stem(word), stemmed) << word;
}

TEST(Tokenize, LowerCaseSplitDropShortAndStopWordsThenStem) {
  struct Case {
    const char* text;
    TokenSet expected;
  };
  // Text is lowered and split at anything but ASCII letters and digits, so café gives caf and _
  // splits. Words under three characters and stop words go, and the rest are stemmed. Duplicates
  // collapse, as in Loading load.
  const std::vector<Case> cases = {
      {"", {}},
      {"A an the", {}},
      {"x9 ok", {}},
      {"Implementing the RelationService API, x9!", {"implement", "relationservice", "api"}},
      {"Loading load", {"load"}},
      {"tested test", {"test"}},
      {"caf\xc3\xa9", {"caf"}},
      {"HANDLER", {"handl"}},
      {"error404 status", {"error404", "status"}},
      {"na\xc3\xafve_variable", {"vari"}},  // "na" and "ve" are too short
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.expected) << c.text;
  EXPECT_EQ(STOP_WORDS.size(), 114u);
}

// ---- collect_state_elements -------------------------------------------------------------------

Json text_yaml(const std::string& text) {
  base::YamlLoad loaded = base::load_yaml(text);
  EXPECT_TRUE(loaded.ok()) << loaded.message;
  return loaded.value;
}

// Only some categories are read; principles is not. architecture comes before services whatever
// the YAML order, then data_model.entities. Non-string descriptions become "", only string facts
// are kept, a non-list facts gives [], and non-mapping entries are skipped. dump() is compared, so
// member order matters.
TEST(CollectStateElements, SimilarityCategoriesThenEntities) {
  const Json state = text_yaml(R"(
principles:
  p: {description: never collected}
services:
  svc: {description: 42, facts: a text}
  bad: just text
architecture:
  api: {description: Serves, facts: [one, 2, two]}
data_model:
  entities:
    7: {facts: [f]}
)");
  const Json expected = Json::parse(R"({
    "architecture.api": {"description": "Serves", "facts": ["one", "two"]},
    "services.svc": {"description": "", "facts": []},
    "data_model.entities.7": {"description": "", "facts": ["f"]}
  })");
  EXPECT_EQ(collect_state_elements(state).dump(), expected.dump());
  EXPECT_EQ(collect_state_elements(text_yaml("architecture: {a: {}}\n")).dump(),
            R"({"architecture.a":{"description":"","facts":[]}})");
  // A data_model that is a list yields no entities.
  EXPECT_EQ(collect_state_elements(text_yaml("data_model: [x]\n")), Json::object());
}

// ---- filter_facts_by_tokens -------------------------------------------------------------------

TEST(FilterFactsByTokens, ThreeSharedTokensMakeAFactRelevant) {
  // A fact is relevant when it shares at least three tokens with the source. Token refresh only
  // shares two, so it is left out.
  const Json state = text_yaml(R"(
architecture:
  api:
    facts:
    - Token refresh rotates session cookies
    - Token refresh only
    - 12
    - Session cookies rotate with token refresh
  text-facts: {facts: just a text}
  dull: {facts: [Nothing in common here]}
)");
  const TokenSet source = tokenize("token refresh rotates session");
  const Strings paths = {"architecture.dull", "architecture.api", "architecture.text-facts",
                         "architecture.missing", "architecture.api"};
  const Json expected = Json::parse(R"({"architecture.api": [
      "Token refresh rotates session cookies", "Session cookies rotate with token refresh"]})");
  // Non-string facts, text facts, missing paths and elements with no relevant fact are all left
  // out. The repeated path gives a single entry.
  EXPECT_EQ(filter_facts_by_tokens(source, paths, &state), expected);
  // An empty source, no paths, or a null or empty state gives an empty object.
  EXPECT_EQ(filter_facts_by_tokens({}, paths, &state), Json::object());
  EXPECT_EQ(filter_facts_by_tokens(source, {}, &state), Json::object());
  EXPECT_EQ(filter_facts_by_tokens(source, paths, nullptr), Json::object());
  const Json empty = Json::object();
  EXPECT_EQ(filter_facts_by_tokens(source, paths, &empty), Json::object());
}

}  // namespace
}  // namespace velmor::services::impact
