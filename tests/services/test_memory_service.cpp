/*
 * Checks the memory service's list helpers against a four-memory sample that mixes hosted and
 * personal shapes. It covers keys taken from the key or else from the name lowercased and
 * hyphenated, and filters by search, category, source agent and tag. It also covers sorted
 * distinct facets, and key lookup that prefers exact matches, then keys starting with the text,
 * then keys holding it. A last test saves personal memories under a temporary HOME and checks the
 * reported operation, the file path and the stored JSON.
 */
#include "velmor/services/memory/memory_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/config/personal_context.hpp"

namespace ms = velmor::services::memory_service;
namespace pc = velmor::config::personal_context;
using velmor::base::Json;

namespace {

// A small list: hosted and personal shapes, a memory keyed only by its name, odd members.
std::vector<Json> sample() {
  // The third memory has no key, so it is keyed staging-demos from its name. The fourth memory's
  // metadata is a string, not an object.
  return {
      Json::parse(R"({"key": "rfc-7807-errors", "content": "All APIs return RFC-7807 error bodies",
                      "metadata": {"name": "RFC-7807 errors", "category": "convention", "tags": ["api", "errors"],
                                   "source_agent": "claude-code"}})"),
      Json::parse(R"({"key": "rfc-draft", "content": "Drafts live in docs/",
                      "metadata": {"name": "Draft place", "description": "Where ERROR drafts go",
                                   "category": "workflow", "tags": ["docs"], "source_agent": "codex-cli"}})"),
      Json::parse(R"({"content": "Use the staging database for demos",
                      "metadata": {"name": "Staging Demos", "category": "convention", "tags": ["db", null, ""],
                                   "source_agent": null}})"),
      Json::parse(R"({"key": "api-tokens", "content": "Tokens rotate daily", "metadata": "not a mapping"})"),
  };
}

std::vector<std::string> keys(const std::vector<Json>& memories) {
  std::vector<std::string> out;
  for (const Json& memory : memories) out.push_back(ms::memory_key(memory));
  return out;
}

// An empty key counts as none and falls back to the name, so 'Fallback Name' gives fallback-name.
// With neither key nor name the key is empty.
TEST(MemoryLists, KeysComeFromTheKeyElseTheName) {
  EXPECT_EQ(keys(sample()), (std::vector<std::string>{"rfc-7807-errors", "rfc-draft", "staging-demos", "api-tokens"}));
  EXPECT_EQ(ms::memory_key(Json::object()), "");
  EXPECT_EQ(ms::memory_key(Json::parse(R"({"key": "", "metadata": {"name": "Fallback Name"}})")), "fallback-name");
}

// Fields go search, category, source agent, tag, and every set field must hold at once. 'error'
// keeps rfc-draft only through its description 'Where ERROR drafts go'. Category and tag compare
// whole values, case included.
TEST(MemoryLists, FiltersEachAndTogether) {
  const struct {
    const char* name;
    ms::MemoryFilters filters;
    std::vector<std::string> kept;
  } cases[] = {
      {"none", {}, {"rfc-7807-errors", "rfc-draft", "staging-demos", "api-tokens"}},
      {"empty texts filter nothing", {"", "", "", ""}, {"rfc-7807-errors", "rfc-draft", "staging-demos", "api-tokens"}},
      {"search in name, description or content, any case", {"error", {}, {}, {}}, {"rfc-7807-errors", "rfc-draft"}},
      {"search in content", {"DATABASE", {}, {}, {}}, {"staging-demos"}},
      {"search finds nothing", {"kafka", {}, {}, {}}, {}},
      {"category exact", {{}, "convention", {}, {}}, {"rfc-7807-errors", "staging-demos"}},
      {"category is not folded", {{}, "Convention", {}, {}}, {}},
      {"source agent", {{}, {}, "codex-cli", {}}, {"rfc-draft"}},
      {"tag", {{}, {}, {}, "db"}, {"staging-demos"}},
      {"tag is exact, not a substring", {{}, {}, {}, "err"}, {}},
      {"all together", {"rfc", "convention", "claude-code", "api"}, {"rfc-7807-errors"}},
      {"together, one failing", {"rfc", "workflow", "claude-code", {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(ms::filter_memories(sample(), c.filters)), c.kept);
  }
}

// The null and empty tags and the null source agent add nothing. An empty list still yields all
// three keys, each an empty array.
TEST(MemoryLists, FacetsAreTheDistinctTextsSorted) {
  EXPECT_EQ(ms::compute_facets(sample()), Json::parse(R"({"categories": ["convention", "workflow"],
                                                          "tags": ["api", "db", "docs", "errors"],
                                                          "sourceAgents": ["claude-code", "codex-cli"]})"));
  EXPECT_EQ(ms::compute_facets({}), Json::parse(R"({"categories": [], "tags": [], "sourceAgents": []})"));
}

TEST(MemoryLists, KeyLookupExactThenPrefixThenInside) {
  std::vector<Json> memories = sample();
  // A second memory under rfc-draft shows that an exact lookup returns every memory with that key,
  // in list order.
  memories.push_back(Json::parse(R"({"key": "rfc-draft", "content": "a second memory of the same key"})"));
  memories.push_back(Json::parse(R"({"key": "tokens-old", "content": "Tokens rotated weekly before"})"));
  // '-' starts no key but sits inside all six, so all six come back as candidates in list order.
  // 'rfc' starts three keys and likewise gives candidates.
  const struct {
    const char* key;
    const char* kind;
    std::vector<std::string> found;
  } cases[] = {
      {"rfc-draft", "exact", {"rfc-draft", "rfc-draft"}},
      {"rfc-7", "fuzzy", {"rfc-7807-errors"}},
      {"rfc", "candidates", {"rfc-7807-errors", "rfc-draft", "rfc-draft"}},
      {"demos", "fuzzy", {"staging-demos"}},
      {"-", "candidates", {"rfc-7807-errors", "rfc-draft", "staging-demos", "api-tokens", "rfc-draft", "tokens-old"}},
      {"api", "fuzzy", {"api-tokens"}},
      {"tokens", "fuzzy", {"tokens-old"}},  // the one key starting so wins over one holding it inside
      {"missing", "none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto [found, kind] = ms::resolve_key(memories, c.key);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(keys(found), c.found);
  }
}

// The cases share one store and run in order. The first creates token-refresh, the second, with
// the same name, is refused, and the third, asking to replace, updates it.
TEST(PersonalSave, OperationFileAndStoredForm) {
  velmor::testing::TempDir home;
  velmor::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  const auto input = [](std::string name, std::optional<std::string> key, bool replace) {
    pc::MemoryInput memory;
    memory.name = std::move(name);
    memory.content = "c";
    memory.key = std::move(key);
    memory.replace = replace;
    return memory;
  };
  struct Case {
    const char* name;
    pc::MemoryInput memory;
    std::string key;
    std::string operation;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a new name", input("Token refresh", {}, false), "token-refresh", "created"},
      {"a taken key", input("Token refresh", {}, false), "token-refresh", ""},
      {"a taken key, replaced", input("Token refresh", {}, true), "token-refresh", "updated"},
      {"an own key", input("Other", "own-key", false), "own-key", "created"},
      {"an archived key is taken too", input("x", "archived", false), "archived", ""},
  };
  // Saved and archived before the loop, so the last case finds 'archived' taken though it is not
  // active.
  pc::save_personal_memory(input("Archived", "archived", false));
  pc::set_personal_memory_archived("archived", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.operation.empty()) {
      EXPECT_THROW(ms::save_personal(c.memory), pc::PersonalContextError);
      continue;
    }
    const ms::SavedMemory saved = ms::save_personal(c.memory);
    EXPECT_EQ(saved.key, c.key);
    EXPECT_EQ(saved.operation, c.operation);
    // Each personal memory is a markdown file named by its key inside memory_dir().
    EXPECT_EQ(saved.path, pc::memory_dir() / (c.key + ".md"));
  }
  // Set with no category, description or own key, it is stored with category project, description
  // null and key full. It also gets scope personal, status active and source_tool cli.
  pc::MemoryInput full = input("Full", {}, false);
  full.tags = {"a"};
  full.source_agent = "codex";
  EXPECT_EQ(ms::save_personal(full).memory,
            Json::parse(R"({"key": "full", "scope": "personal", "status": "active",
      "content": "c", "metadata": {"name": "Full", "category": "project", "description": null, "tags": ["a"],
      "source_agent": "codex", "source_tool": "cli"}})"));
}

}  // namespace
