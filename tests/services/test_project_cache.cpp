// The declarative cache readers and the fetch that fills a missing cache, in-process against
// the fake platform.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/cache/project_cache.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = velmor::services::project_cache;
using velmor::base::Json;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using ScopedEnv = velmor::testing::EnvGuard;
using velmor::testing::TempDir;
using velmor::testing::TestCertificates;

// The fixture both makes the fake platform require this key and exports it as VELMOR_API_KEY. The
// route test then checks that it arrives as the x-api-key header.
constexpr const char* kCacheKey = "sk-cache-key";
// Filled from config.yaml's project_id and the cache kind: with p-7 and STATE_KIND the request
// target is /api/agent/projects/p-7/cache/velmorstate.
constexpr const char* kRoute = "/api/agent/projects/{project_id}/cache/{kind}";

// Each test gets its own fresh temporary root, so files one test writes never reach another.
class CacheReaders : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  void write(const std::string& rel, const std::string& text) const { dir_.write(rel, text); }
  TempDir dir_;
};

// Three outcomes: no file gives present false, and a readable mapping gives present true. value is
// set only when the category holds a non-null entry.
TEST_F(CacheReaders, StateCategoryTellsAbsentCategoryFromAbsentCache) {
  cache::StateCategory none = cache::read_state_category(root(), "architecture");
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.value);

  write(".velmor/.platform/velmorstate.yaml",
        "metadata: {serial: 3}\narchitecture:\n  api: {type: service}\ntech_stack: null\n");
  cache::StateCategory found = cache::read_state_category(root(), "architecture");
  EXPECT_TRUE(found.present);
  ASSERT_TRUE(found.value);
  EXPECT_EQ(*found.value, Json::parse(R"({"api":{"type":"service"}})"));

  cache::StateCategory missing = cache::read_state_category(root(), "data_flows");
  EXPECT_TRUE(missing.present);
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(cache::read_state_category(root(), "tech_stack").value);  // null counts as absent
}

// Each case is content that parses to no usable mapping. Both readers must treat it as if no file
// were there: the state reader reports not present and the diagram reader returns nothing.
TEST_F(CacheReaders, UnusableFilesReadAsAbsent) {
  const struct {
    const char* content;
  } cases[] = {{"- a\n- b\n"}, {"key: [unclosed\n"}, {"a: &x [*x]\n"}, {"\xff\xfe: 1\n"}};
  for (const auto& c : cases) {
    write(".velmor/.platform/velmorstate.yaml", c.content);
    write(".velmor/.platform/velmordiagram.yaml", c.content);
    EXPECT_FALSE(cache::read_state_category(root(), "a").present) << c.content;
    EXPECT_FALSE(cache::read_diagram(root())) << c.content;
  }
  fs::remove(root() / ".velmor/.platform/velmordiagram.yaml");
  // A directory standing at the diagram file's path must also read as absent.
  fs::create_directory(root() / ".velmor/.platform/velmordiagram.yaml");
  EXPECT_FALSE(cache::read_diagram(root()));
  write(".velmor/.platform/velmorstate.yaml", "");
  EXPECT_TRUE(cache::read_state_category(root(), "a").present);  // an empty document is a mapping
}

// Members are built in declaration order, so certs_ exists before fake_ takes its server
// certificate. They are destroyed in reverse, so dir_ goes before env_ restores the environment.
class Hydrate : public ::testing::Test {
 protected:
  // .git/HEAD makes the temporary folder a repository root, and config.yaml supplies project_id
  // p-7. HOME points at a fresh temporary folder rather than the real one.
  Hydrate() {
    fake_.require_api_key(kCacheKey);
    dir_.write(".git/HEAD", "ref: refs/heads/main\n");
    dir_.write(".velmor/.platform/config.yaml", "project_id: p-7\n");
    env_.set("HOME", home_.path().string());
    env_.set("VELMOR_API_URL", fake_.url());
    env_.set("VELMOR_API_KEY", std::string(kCacheKey));
  }
  fs::path root() const { return dir_.path(); }
  fs::path state_file() const { return root() / ".velmor/.platform/velmorstate.yaml"; }

  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
  TempDir home_;
  ScopedEnv env_;
  TempDir dir_;
};

// Exactly one GET must go out, and the state file must hold the fetched content byte for byte,
// readable back as a category.
TEST_F(Hydrate, WritesTheFetchedMappingAndAsksTheRightRoute) {
  fake_.on("GET", kRoute, Reply::json(200, Json{{"content", "architecture:\n  api: {}\n"}}));
  EXPECT_TRUE(cache::hydrate_declarative_cache(root(), cache::STATE_KIND));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/agent/projects/p-7/cache/velmorstate");
  EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>(kCacheKey));
  EXPECT_EQ(dir_.read(".velmor/.platform/velmorstate.yaml"), "architecture:\n  api: {}\n");
  EXPECT_TRUE(cache::read_state_category(root(), "architecture").value);
}

// The replies are an error status, content that is no mapping, a content field of the wrong type,
// a missing content field and a body that is not JSON. Every one must make hydrate return false
// and leave no state file behind.
TEST_F(Hydrate, AnswersThatAreNoMappingWriteNothing) {
  const Reply replies[] = {
      Reply::json(404, Json{{"detail", "not analysed"}}),
      Reply::json(200, Json{{"content", "- a\n- b\n"}}),
      Reply::json(200, Json{{"content", "a: [unclosed\n"}}),
      Reply::json(200, Json{{"content", 42}}),
      Reply::json(200, Json{{"other", "x"}}),
      Reply::text(200, "not json"),
      Reply::json(500, Json{{"message", "down"}}),
  };
  for (const Reply& reply : replies) {
    fake_.on("GET", kRoute, reply);
    EXPECT_FALSE(cache::hydrate_declarative_cache(root(), cache::STATE_KIND)) << reply.body;
    EXPECT_FALSE(fs::exists(state_file())) << reply.body;
  }
}

// Three refusals: no API key, a config without project_id, and a kind that is not a cache kind.
// The final check proves none of them sent a request to the fake.
TEST_F(Hydrate, SendsNothingWithoutProjectOrKey) {
  {
    // This inner guard removes the key only inside the block. On leaving it, the fixture's value
    // is back for the later calls.
    ScopedEnv no_key;
    no_key.set("VELMOR_API_KEY", std::nullopt);
    EXPECT_FALSE(cache::hydrate_declarative_cache(root(), cache::STATE_KIND));
  }
  dir_.write(".velmor/.platform/config.yaml", "api_url: https://elsewhere.invalid\n");
  EXPECT_FALSE(cache::hydrate_declarative_cache(root(), cache::DIAGRAM_KIND));
  EXPECT_FALSE(cache::hydrate_declarative_cache(root(), "../config"));  // not a cache kind
  EXPECT_TRUE(fake_.requests().empty());
}

// The state file is a link to a path outside the repository. Hydrate must refuse, create nothing
// at the link's target, and leave the link itself in place.
TEST_F(Hydrate, NeverWritesThroughALinkOutOfTheRepository) {
  fake_.on("GET", kRoute, Reply::json(200, Json{{"content", "a: 1\n"}}));
  TempDir outside;
  fs::create_symlink(outside.path() / "victim.yaml", state_file());
  EXPECT_FALSE(cache::hydrate_declarative_cache(root(), cache::STATE_KIND));
  EXPECT_FALSE(fs::exists(outside.path() / "victim.yaml"));
  EXPECT_TRUE(fs::is_symlink(state_file()));
}

// Unlike the file-link case, the request does go out here, so the refusal comes at the write and
// not before the fetch.
TEST_F(Hydrate, NeverWritesBelowAVelmorFolderThatIsALink) {
  fake_.on("GET", kRoute, Reply::json(200, Json{{"content", "a: 1\n"}}));
  TempDir outside;
  fs::rename(root() / ".velmor", outside.path() / "velmor");
  fs::create_directory_symlink(outside.path() / "velmor", root() / ".velmor");
  EXPECT_FALSE(cache::hydrate_declarative_cache(root(), cache::STATE_KIND));
  EXPECT_EQ(fake_.requests().size(), 1u);  // fetched, then refused at the write
  EXPECT_FALSE(fs::exists(outside.path() / "velmor/.platform/velmorstate.yaml"));
}

// The same check one level deeper and with the diagram kind, so a link at .platform is refused as
// well as one at .velmor.
TEST_F(Hydrate, NeverWritesIntoAPlatformFolderThatIsALink) {
  fake_.on("GET", kRoute, Reply::json(200, Json{{"content", "a: 1\n"}}));
  TempDir outside;
  fs::rename(root() / ".velmor/.platform", outside.path() / "platform");
  fs::create_directory_symlink(outside.path() / "platform", root() / ".velmor/.platform");
  EXPECT_FALSE(cache::hydrate_declarative_cache(root(), cache::DIAGRAM_KIND));
  EXPECT_FALSE(fs::exists(outside.path() / "platform/velmordiagram.yaml"));
}

}  // namespace
