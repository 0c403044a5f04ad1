#include "velmor/services/cache/cache_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::services::cache_reader {
namespace {

TEST(LoadCache, ReadsTheThreeFilesInStateMapRulesOrder) {
  testing::TempDir repo;
  repo.write(".velmor/.platform/velmorstate.yaml", "architecture: {}\n");
  repo.write(".velmor/.platform/zozidazez.yaml", "architecture.api:\n- src/a.ts\n");
  CacheTriple triple = load_cache(repo.path());
  ASSERT_TRUE(triple.state && triple.map);
  EXPECT_EQ(*triple.state, Json::parse(R"({"architecture": {}})"));
  EXPECT_EQ(*triple.map, Json::parse(R"({"architecture.api": ["src/a.ts"]})"));
  EXPECT_FALSE(triple.rules);  // missing
}

TEST(LoadCache, BrokenFilesReadAsNone) {
  testing::TempDir repo;
  repo.write(".velmor/.platform/zozidazez.yaml", "- a list\n");
  repo.write(".velmor/.platform/ruzizorezed.yaml", "a: [unclosed\n");
  repo.write(".velmor/.platform/velmorstate.yaml", "");
  CacheTriple triple = load_cache(repo.path());
  EXPECT_FALSE(triple.map);
  EXPECT_FALSE(triple.rules);
  ASSERT_TRUE(triple.state);
  EXPECT_EQ(*triple.state, Json::object());
}

// Every cache file goes through one reader: what it refuses, and why.
TEST(ReadCacheDocument, StatusOfEachKindOfFile) {
  testing::TempDir dir;
  const std::filesystem::path big = dir.write("big.yaml", "a: 1\n");
  std::filesystem::resize_file(big, MAX_CACHE_FILE_BYTES + 1);
  dir.write("edge.yaml", "a: 1\n");
  std::filesystem::resize_file(dir.path() / "edge.yaml", MAX_CACHE_FILE_BYTES);  // padded with NULs
  dir.write("list.yaml", "- a\n");
  dir.write("bad.yaml", "a: [b\n");
  dir.write("latin1.yaml", "caf\xe9: 1\n");
  dir.write("empty.yaml", "");
  dir.write("target.yaml", "a: 1\n");
  std::filesystem::create_symlink(dir.path() / "target.yaml", dir.path() / "link.yaml");
  std::filesystem::create_symlink(dir.path() / "nowhere.yaml", dir.path() / "dangling.yaml");
  std::filesystem::create_directory(dir.path() / "folder.yaml");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.yaml").c_str(), 0600), 0);
  const struct {
    const char* name;
    CacheStatus status;
    std::optional<Json> mapping;
  } cases[] = {
      {"missing.yaml", CacheStatus::missing, std::nullopt},
      {"dangling.yaml", CacheStatus::missing, std::nullopt},
      {"folder.yaml", CacheStatus::not_regular, std::nullopt},
      {"fifo.yaml", CacheStatus::not_regular, std::nullopt},
      {"big.yaml", CacheStatus::too_large, std::nullopt},
      {"edge.yaml", CacheStatus::not_yaml, std::nullopt},
      {"latin1.yaml", CacheStatus::not_utf8, std::nullopt},
      {"bad.yaml", CacheStatus::not_yaml, std::nullopt},
      {"list.yaml", CacheStatus::ok, std::nullopt},
      {"empty.yaml", CacheStatus::ok, Json::object()},
      {"link.yaml", CacheStatus::ok, Json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDocument document = read_cache_document(dir.path() / c.name);
    EXPECT_EQ(document.status, c.status);
    EXPECT_EQ(std::move(document).mapping(), c.mapping);
    EXPECT_EQ(load_cache_mapping(dir.path() / c.name), c.mapping);
    // A pass over the bytes in place refuses alike and is handed what a read gives.
    const CacheText read = read_cache_bytes(dir.path() / c.name);
    std::vector<std::string> handed;
    EXPECT_EQ(pass_over_cache_bytes(dir.path() / c.name,
                                    [&](std::string_view bytes) { handed.emplace_back(bytes); }),
              read.status);
    EXPECT_EQ(handed, read.ok() ? std::vector<std::string>{read.text} : std::vector<std::string>{});
  }
  EXPECT_EQ(read_cache_document(dir.path() / "bad.yaml").detail.empty(), false);
  EXPECT_EQ(read_cache_text(dir.path() / "latin1.yaml").status, CacheStatus::not_utf8);
  EXPECT_EQ(read_cache_text(dir.path() / "list.yaml").text, "- a\n");
}

// A cache file cut shorter while a pass reads it in place: the pass is handed the bytes again,
// as read afresh, and what it made of the first ones is not kept.
TEST(PassOverCacheBytes, AFileCutShorterMeanwhileIsHandedAgain) {
  testing::TempDir dir;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::filesystem::path file =
      dir.write("rules.yaml", std::string(static_cast<std::size_t>(3 * page), 'x'));
  std::vector<std::string> handed;
  const CacheStatus status = pass_over_cache_bytes(file, [&](std::string_view bytes) {
    if (handed.empty()) std::filesystem::resize_file(file, 4);
    handed.emplace_back(bytes);  // reads every byte, past the new end too
  });
  EXPECT_EQ(status, CacheStatus::ok);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].substr(0, 4), "xxxx");
  EXPECT_EQ(handed[0][static_cast<std::size_t>(2 * page)], '\0');
  EXPECT_EQ(handed[1], "xxxx");
}

// A link in a cache file's place is followed while it stays in the repository; one leading
// out of it reads as no file at all, through every reader and for every cache file.
TEST(ReadCacheDocument, LinksOutOfTheRepositoryReadAsMissing) {
  testing::TempDir top;
  const std::filesystem::path repo = top.path() / "repo";
  const std::filesystem::path cache = repo / ".velmor/.platform";
  top.write("outside.yaml", "secret: 1\n");
  top.write("repo/docs/inside.yaml", "a: 1\n");
  top.write("repo2/other.yaml", "b: 1\n");  // a neighbour whose name starts like the repository's
  std::filesystem::create_directories(cache);
  const struct {
    const char* name;
    std::filesystem::path target;
    bool read;
  } cases[] = {
      {STATE_FILE, top.path() / "outside.yaml", false},
      {MAP_FILE, "../../../outside.yaml", false},
      {RULES_FILE, top.path() / "repo2/other.yaml", false},
      {"velmordiagram.yaml", "../../docs/inside.yaml", true},
      {"architecture.txt", repo / "docs/inside.yaml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_symlink(c.target, cache / c.name);
    const CacheStatus expected = c.read ? CacheStatus::ok : CacheStatus::missing;
    EXPECT_EQ(read_cache_document(cache / c.name).status, expected);
    EXPECT_EQ(read_cache_text(cache / c.name).status, expected);
    EXPECT_EQ(pass_over_cache_bytes(cache / c.name, [](std::string_view) {}), expected);
    EXPECT_EQ(load_cache_mapping(cache / c.name).has_value(), c.read);
    EXPECT_EQ(cache_file_present(cache / c.name), c.read);
  }
  const CacheTriple triple = load_cache(repo);
  EXPECT_FALSE(triple.state);
  EXPECT_FALSE(triple.map);
  EXPECT_FALSE(triple.rules);
  // A file, or a broken one, in the place is there.
  top.write("repo/.velmor/.platform/plain.yaml", "a: [\n");
  std::filesystem::create_symlink("nowhere.yaml", cache / "dangling.yaml");
  EXPECT_TRUE(cache_file_present(cache / "plain.yaml"));
  EXPECT_TRUE(cache_file_present(cache / "dangling.yaml"));
  EXPECT_FALSE(cache_file_present(cache / "absent.yaml"));
}

// A cache folder reached through a link holds no cache of the project's: every file there
// reads as missing.
TEST(ReadCacheDocument, ACacheFolderReachedThroughALinkReadsAsMissing) {
  for (const char* linked : {".velmor", ".velmor/.platform"}) {
    SCOPED_TRACE(linked);
    testing::TempDir top;
    const std::filesystem::path repo = top.path() / "repo";
    // The outside folder is laid out as the linked entry would be.
    const std::filesystem::path outside = top.path() / "outside";
    const std::filesystem::path below =
        std::filesystem::path(".velmor/.platform").lexically_relative(linked);
    top.write((std::filesystem::path("outside") / below / RULES_FILE).string(),
              "rules: [{slug: planted}]\n");
    std::filesystem::create_directories((repo / linked).parent_path());
    std::filesystem::create_directory_symlink(outside, repo / linked);
    const std::filesystem::path rules = repo / ".velmor/.platform" / RULES_FILE;
    EXPECT_EQ(read_cache_document(rules).status, CacheStatus::missing);
    EXPECT_EQ(read_cache_text(rules).status, CacheStatus::missing);
    EXPECT_EQ(pass_over_cache_bytes(rules, [](std::string_view) { FAIL(); }), CacheStatus::missing);
    EXPECT_FALSE(cache_file_present(rules));
    EXPECT_FALSE(load_cache(repo).rules);
  }
}

}  // namespace
}  // namespace velmor::services::cache_reader
