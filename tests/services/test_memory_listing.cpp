// What `memory show` lists, without the binary: a personal store in a temporary HOME, a
// repository's memory cache, and the fake platform for the hosted reads.
#include "velmor/services/memory/memory_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/test_certificates.hpp"
#include "velmor/config/personal_context.hpp"

namespace {

namespace ml = velmor::services::memory_listing;
namespace pc = velmor::config::personal_context;
using velmor::base::Json;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::TestCertificates;

constexpr const char* kListingKey = "sk-listing";
constexpr const char* kMemories = "/api/agent/scopes/{scope}/{scope_id}/memories";

class MemoryListing : public ::testing::Test {
 protected:
  // Points HOME at a temporary folder before any test body runs, so save_personal_memory writes,
  // and the listing reads, a personal store of its own.
  MemoryListing() { env_.set("HOME", home_.path().string()); }

  // The content is always 'about ' plus the name. That is why the search 'ABOUT' later picks out
  // the personal memories and misses the cached ones, whose contents are 'theirs' and 't'.
  static void save(const std::string& name, const std::string& category,
                   std::vector<std::string> tags) {
    pc::MemoryInput input;
    input.name = name;
    input.content = "about " + name;
    input.category = category;
    input.tags = std::move(tags);
    pc::save_personal_memory(input);
  }

  // Personal: alpha (convention, #api), shared (decision). Cached project: shared, team-rule.
  void fill() const {
    save("Alpha", "convention", {"api"});
    save("Shared", "decision", {});
    // The cache gives 'shared' a project copy with category gotcha, which the merged listing drops
    // for the personal copy. The list ends with a bare 7 that no case expects to see listed.
    repo_.write(".velmor/.platform/memories.json", R"({"memories": [
        {"key": "shared", "content": "theirs", "metadata": {"name": "Shared", "category": "gotcha"}},
        {"key": "team-rule", "content": "t", "metadata": {"name": "Team rule", "category": "workflow",
         "tags": ["x"], "source_agent": "claude-code"}}, 7]})");
  }

  // Without in_repo no repo_root is set, so the listing runs as if outside any repository and
  // reads no cache.
  ml::ListingRequest request(std::string scope, bool in_repo = true) const {
    ml::ListingRequest r;
    r.where.scope = std::move(scope);
    if (in_repo) r.where.repo_root = repo_.path();
    return r;
  }

  // Names each listed memory by memory_key, so the personal 'Alpha', saved with no key, shows as
  // alpha.
  static std::vector<std::string> keys(const ml::MemoryListing& listing) {
    std::vector<std::string> out;
    for (const Json& memory : listing.memories)
      out.push_back(velmor::services::memory_service::memory_key(memory));
    return out;
  }

  velmor::testing::TempDir home_;
  velmor::testing::TempDir repo_;
  velmor::testing::EnvGuard env_;
};

TEST_F(MemoryListing, ScopesMergeOrderAndSource) {
  fill();
  struct Case {
    const char* name;
    ml::ListingRequest request;
    std::vector<std::string> keys;
    std::optional<std::string> source;
  };
  // scope_id 42 is what marks the repository as linked. With for_json set this alone drops the
  // personal store, while unlinked_json, alike but without an id, keeps it.
  ml::ListingRequest linked_json = request("auto");
  linked_json.where.scope_id = 42;
  linked_json.for_json = true;
  ml::ListingRequest unlinked_json = request("auto");
  unlinked_json.for_json = true;
  // In the merged case 'shared' is the personal copy and team-rule comes from the cache. The
  // personal memories come before the project's.
  const std::vector<Case> cases = {
      {"personal first, the project's copy of a key dropped",
       request("auto"),
       {"alpha", "shared", "team-rule"},
       "merged"},
      {"outside a repository the personal store alone",
       request("auto", false),
       {"alpha", "shared"},
       "personal"},
      {"a linked repository's JSON leaves the personal store out",
       linked_json,
       {"shared", "team-rule"},
       "cache"},
      {"an unlinked repository's JSON keeps it",
       unlinked_json,
       {"alpha", "shared", "team-rule"},
       "merged"},
      {"the personal scope never reads the cache",
       request("personal"),
       {"alpha", "shared"},
       "personal"},
      {"the project scope never reads the personal store",
       request("project"),
       {"shared", "team-rule"},
       "cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ml::MemoryListing listing = ml::list_memories(c.request);
    EXPECT_EQ(keys(listing), c.keys);
    EXPECT_EQ(listing.source, c.source);
    EXPECT_EQ(listing.key_match, "");
  }
}

TEST_F(MemoryListing, AnEmptyProjectIsStillTheProject) {
  // Nothing was filled, so the cache is absent. The source still reads project rather than cache,
  // and the facets still carry their three empty lists.
  const ml::MemoryListing listing = ml::list_memories(request("project"));
  EXPECT_TRUE(listing.memories.empty());
  EXPECT_EQ(listing.source, "project");
  EXPECT_EQ(listing.facets, Json::parse(R"({"categories": [], "tags": [], "sourceAgents": []})"));
}

TEST_F(MemoryListing, FacetsCoverTheMergedListAndFiltersNarrowIt) {
  fill();
  struct Case {
    const char* name;
    velmor::services::memory_service::MemoryFilters filters;
    std::vector<std::string> keys;
  };
  // Filter fields go in the order search, category, source agent, tag. The gotcha case finds
  // nothing because that category was only on the dropped project copy of 'shared'.
  const std::vector<Case> cases = {
      {"none", {}, {"alpha", "shared", "team-rule"}},
      {"search", {"ABOUT", {}, {}, {}}, {"alpha", "shared"}},
      {"category of the personal copy", {{}, "decision", {}, {}}, {"shared"}},
      {"category of the dropped project copy", {{}, "gotcha", {}, {}}, {}},
      {"source agent", {{}, {}, "claude-code", {}}, {"team-rule"}},
      {"tag", {{}, {}, {}, "api"}, {"alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ml::ListingRequest r = request("auto");
    r.filters = c.filters;
    const ml::MemoryListing listing = ml::list_memories(r);
    EXPECT_EQ(keys(listing), c.keys);
    // The facets are the same in every case, so they are taken from the merged list before
    // filtering; gotcha is absent because its copy was dropped.
    EXPECT_EQ(listing.facets, Json::parse(R"({"categories": ["convention", "decision", "workflow"],
                                              "tags": ["api", "x"], "sourceAgents": ["claude-code"]})"));
  }
}

TEST_F(MemoryListing, KeysAreLookedUpAfterTheFilters) {
  fill();
  struct Case {
    const char* key;
    std::optional<std::string> tag;
    std::string match;
    std::vector<std::string> keys;
  };
  // 'e' sits inside shared and team-rule, giving candidates. With tag x only team-rule survives
  // the filters first, so the same key matches one memory and reads fuzzy.
  const std::vector<Case> cases = {
      {"", {}, "", {"alpha", "shared", "team-rule"}},
      {"shared", {}, "exact", {"shared"}},
      {"team", {}, "fuzzy", {"team-rule"}},
      {"e", {}, "candidates", {"shared", "team-rule"}},
      {"e", "x", "fuzzy", {"team-rule"}},
      {"zzz", {}, "none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ml::ListingRequest r = request("auto");
    r.key = c.key;
    r.filters.tag = c.tag;
    const ml::MemoryListing listing = ml::list_memories(r);
    EXPECT_EQ(listing.key_match, c.match);
    EXPECT_EQ(keys(listing), c.keys);
  }
}

TEST_F(MemoryListing, ArchivedPersonalMemoriesAndSkippedFiles) {
  save("Old", "project", {});
  pc::set_personal_memory_archived("old", true);
  save("New", "project", {});
  // A memory file whose front matter cannot be parsed is reported in problems by its file name and
  // skipped, not thrown, while the other memories still list.
  home_.write(".velmor/user/memories/broken.md", "---\nkey: [\n---\nx");
  ml::ListingRequest archived = request("personal");
  archived.status = "archived";
  const ml::MemoryListing listing = ml::list_memories(archived);
  EXPECT_EQ(keys(listing), std::vector<std::string>{"old"});
  ASSERT_EQ(listing.problems.size(), 1u);
  EXPECT_NE(listing.problems[0].find("broken.md"), std::string::npos) << listing.problems[0];
  // With no status given only the active memories list, so the archived old is left out.
  EXPECT_EQ(keys(ml::list_memories(request("personal"))), std::vector<std::string>{"new"});
}

TEST_F(MemoryListing, RequestsThatCannotBeServed) {
  struct Case {
    std::string scope;
    std::string status;
    bool owned;
    bool signed_in;
    bool linked;
    std::string message;
  };
  // Each row gives scope, status, owned, signed in, and whether a repository root is set. The last
  // row is owned and signed in, yet the missing repository is what gets reported.
  const std::vector<Case> cases = {
      {"auto", "archived", false, true, true, "--status archived requires an explicit --scope"},
      {"team", "active", true, true, true, "--owned is only valid for project scope"},
      {"personal", "active", true, true, true, "--owned is only valid for project scope"},
      {"team", "active", false, false, true,
       "--scope team requires a signed-in, user-scoped credential"},
      {"system", "active", false, false, true,
       "--scope system requires a signed-in, user-scoped credential"},
      {"project", "active", false, true, false, "--scope project requires a connected project"},
      {"project", "archived", false, false, true,
       "owned or archived project memory requires a signed-in credential"},
      {"project", "active", true, true, false, "--scope project requires a connected project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ml::ListingRequest r = request(c.scope, c.linked);
    r.status = c.status;
    r.owned = c.owned;
    if (c.signed_in) r.where.api_key = kListingKey;
    // Only a ListingError counts. A call that throws nothing is recorded as a failure, and any
    // other exception type escapes the catch and fails the test.
    try {
      ml::list_memories(r);
      ADD_FAILURE() << "no error";
    } catch (const ml::ListingError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

class HostedMemoryListing : public MemoryListing {
 protected:
  // Makes the fake platform require kListingKey, so the hosted reads here must carry it.
  HostedMemoryListing() { fake_.require_api_key(kListingKey); }

  // The id is Json so that the system case can pass null. The request keeps request()'s repository
  // root and points api_url at the fake.
  ml::ListingRequest hosted(std::string scope, Json id) const {
    ml::ListingRequest r = request(std::move(scope));
    r.where.scope_id = std::move(id);
    r.where.api_key = kListingKey;
    r.where.api_url = fake_.url();
    return r;
  }

  // certs_ is declared before fake_ and so is built first, which fake_'s initializer needs for
  // certs_.server().
  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
};

TEST_F(HostedMemoryListing, HostedScopesAnswerWithTheirOwnFacetsAndTakeTheKey) {
  const Json answer =
      Json::parse(R"({"memories": [{"key": "a b"}], "facets": {"categories": ["x"]}})");
  struct Case {
    std::string scope;
    Json id;
    std::string status;
    bool owned;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"team", 7, "active", false, "/api/agent/scopes/team/7/memories?key=zz&status=active"},
      {"system", nullptr, "archived", false,
       "/api/agent/scopes/system/me/memories?key=zz&status=archived"},
      {"project", 42, "active", true,
       "/api/agent/scopes/project/42/memories?key=zz&resolved=false&status=active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    fake_.on("GET", kMemories, Reply::json(200, answer));
    ml::ListingRequest r = hosted(c.scope, c.id);
    r.status = c.status;
    r.owned = c.owned;
    r.key = "zz";
    const ml::MemoryListing listing = ml::list_memories(r);
    // The answer's memory 'a b' is kept though it does not hold zz, and key_match stays empty,
    // because the hosted scope does the lookup itself.
    EXPECT_EQ(keys(listing), std::vector<std::string>{"a b"}) << "the platform looked the key up";
    EXPECT_EQ(listing.key_match, "");
    EXPECT_EQ(listing.facets, answer["facets"]);
    EXPECT_EQ(listing.source, c.scope);
    EXPECT_EQ(fake_.requests().back().target, c.target);
  }
}

TEST_F(HostedMemoryListing, AnUnreadableProjectLeavesThePersonalStoreAndSaysWhy) {
  save("Mine", "project", {});
  fake_.on("GET", kMemories, Reply::json(500, Json{{"message", "boom"}}));
  const ml::MemoryListing listing = ml::list_memories(hosted("auto", 42));
  EXPECT_EQ(listing.project_error, "HTTP 500: boom");
  EXPECT_EQ(keys(listing), std::vector<std::string>{"mine"});
  // With the project unreadable, the auto scope falls back to the personal store and reports why
  // through project_error rather than failing. The request carried only status=active.
  EXPECT_EQ(listing.source, "personal");
  EXPECT_EQ(fake_.requests().back().target, "/api/agent/scopes/project/42/memories?status=active");
}

// The source marker as the index names it.
TEST(MemoryListingScope, CachedAndHostedSourcesAreTheProject) {
  // cache and merged both show as project, other sources pass through as named, and no source
  // stays none.
  EXPECT_EQ(ml::display_scope("cache"), "project");
  EXPECT_EQ(ml::display_scope("merged"), "project");
  EXPECT_EQ(ml::display_scope("team"), "team");
  EXPECT_EQ(ml::display_scope(std::nullopt), std::nullopt);
}

}  // namespace
