/*
 * Exercises the project-local configuration store and its repository upkeep, giving each case a
 * fresh temporary repository. Saving writes sorted YAML with owner-only permissions under the
 * canonical platform path. Loading falls back through legacy YAML, legacy JSON and a plain-file
 * marker, and updates from concurrent writers must all survive. Residue clean-up moves old
 * leftovers into a trash folder named by the fake clock's day and merges the legacy configuration
 * into the canonical one. Marker migration, .gitignore upkeep and git's exclude file are checked
 * as well. Across these tests, links are expected to be refused or left untouched, and files that
 * cannot be read are left as they were.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/repo/local_config.hpp"

namespace fs = std::filesystem;
namespace gw = velmor::repo;
using velmor::base::Json;
using velmor::testing::TempDir;

namespace {

// Canonical configuration path relative to a repository root. Most cases write, read or stat it.
const char* kCanonical = ".velmor/.platform/config.yaml";

// Keeps only the permission bits, since masking with 07777 drops the file-type bits, so a result
// compares directly with 0600. A failed stat records a test failure and, with the zeroed struct,
// returns 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Every file below the folder with its bytes (folders as empty texts).
std::map<std::string, std::string> tree_of(const TempDir& dir) {
  // Keyed by relative path, so two snapshots are equal only if no entry was added, removed or
  // given new bytes.
  std::map<std::string, std::string> tree;
  // Folders map to an empty text, so a folder that appears or vanishes also changes the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string rel = fs::relative(entry.path(), dir.path()).string();
    tree[rel] = entry.is_regular_file() ? dir.read(rel) : std::string();
  }
  return tree;
}

// ---- project-local configuration ----------------------------------------------------------

TEST(LocalConfig, SavedSortedQuotedAndPrivate) {
  struct Case {
    const char* what;
    Json config;
    std::string file;
  };
  // Texts that a YAML reader would take as a number, boolean or date must come back quoted. An
  // empty mapping is written in flow form.
  const Case cases[] = {
      {"keys sorted", Json{{"project_id", "P"}, {"api_url", "https://x.example"}},
       "api_url: https://x.example\nproject_id: P\n"},
      {"texts that would read as other types stay texts",
       Json{{"n", "123"}, {"y", "yes"}, {"d", "2024-01-01"}, {"e", ""}},
       "d: '2024-01-01'\ne: ''\nn: '123'\ny: 'yes'\n"},
      {"nested mappings sorted, lists at the key's column",
       Json{{"harness", Json{{"loops", true}, {"b", 1}}},
            {"agents", Json::array({"codex", "claude-code"})}},
       "agents:\n- codex\n- claude-code\nharness:\n  b: 1\n  loops: true\n"},
      {"empty mapping", Json::object(), "{}\n"},
      {"non-ASCII escaped", Json{{"title", "caf\xc3\xa9"}}, "title: \"caf\\xE9\"\n"},
  };
  // Each case saves into a new repository and then checks the bytes, the mode and a round trip.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    gw::save_local_config(repo.path(), c.config);
    EXPECT_EQ(repo.read(kCanonical), c.file);
    // 0600 means only the owner may read or write the saved file.
    EXPECT_EQ(mode_of(repo.path() / kCanonical), 0600u);
    Json loaded = gw::load_local_config(repo.path());
    // Both sides are compared as sorted dumps, so the order of keys inside the Json does not
    // decide the result.
    EXPECT_EQ(velmor::base::dump_json_sorted(loaded), velmor::base::dump_json_sorted(c.config));
  }
}

// Which place is read, and what a read leaves behind.
TEST(LocalConfig, ReadingOrderAndLegacyForms) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    Json want;
    std::vector<std::string> exist_after;
    std::vector<std::string> gone_after;
  };
  // Any canonical file that exists hides every legacy place, even when it is empty, broken, holds
  // a byte that is not UTF-8, or holds a list; such a read yields an empty mapping. Without it,
  // legacy YAML is read first, then legacy JSON, then the plain-file marker. Only loading legacy
  // JSON converts it to YAML and removes the JSON, and it does so only when the JSON parses.
  const std::vector<Case> cases = {
      {"nothing", {}, Json::object(), {}, {}},
      {"canonical", {{kCanonical, "project_id: P\n"}}, Json{{"project_id", "P"}}, {}, {}},
      {"empty canonical hides legacy",
       {{kCanonical, ""}, {".velmor/config.yaml", "project_id: L\n"}},
       Json::object(),
       {},
       {}},
      {"broken canonical hides legacy",
       {{kCanonical, "project_id: [\n"}, {".velmor/config.yaml", "project_id: L\n"}},
       Json::object(),
       {},
       {}},
      {"canonical not UTF-8",
       {{kCanonical, "project_id: \xff\n"}, {".velmor/config.yaml", "a: 1\n"}},
       Json::object(),
       {},
       {}},
      {"canonical a list",
       {{kCanonical, "- a\n"}, {".velmor/config.yaml", "a: 1\n"}},
       Json::object(),
       {},
       {}},
      {"legacy YAML",
       {{".velmor/config.yaml", "project_id: L\n"}},
       Json{{"project_id", "L"}},
       {},
       {}},
      {"legacy JSON converted once",
       {{".velmor/config.json", R"({"project_id": "J", "n": 1})"}},
       Json{{"n", 1}, {"project_id", "J"}},
       {".velmor/config.yaml"},
       {".velmor/config.json"}},
      {"broken legacy JSON left alone",
       {{".velmor/config.json", "{oops"}},
       Json::object(),
       {".velmor/config.json"},
       {".velmor/config.yaml"}},
      {"legacy YAML beats legacy JSON",
       {{".velmor/config.json", R"({"project_id": "J"})"},
        {".velmor/config.yaml", "project_id: Y\n"}},
       Json{{"project_id", "Y"}},
       {".velmor/config.json"},
       {}},
      {"plain-file marker",
       {{".velmor", R"({"project_id": "F"})"}},
       Json{{"project_id", "F"}},
       {".velmor"},
       {}},
      {"plain-file marker not an object", {{".velmor", "[1]"}}, Json::object(), {".velmor"}, {}},
  };
  // exist_after and gone_after describe the tree after load_local_config, which is the only call
  // here allowed to convert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    for (const auto& [rel, content] : c.files) repo.write(rel, content);
    // The reading-only form gives the same mapping and leaves every file as it was.
    const auto before = tree_of(repo);
    // read_local_config comes first, so the snapshot taken before it proves that it changed
    // nothing.
    EXPECT_EQ(velmor::base::dump_json_sorted(gw::read_local_config(repo.path())),
              velmor::base::dump_json_sorted(c.want));
    EXPECT_EQ(tree_of(repo), before);
    // This comparison is of Json values, not sorted dumps.
    EXPECT_EQ(gw::load_local_config(repo.path()), c.want);
    for (const auto& rel : c.exist_after) EXPECT_TRUE(fs::exists(repo.path() / rel)) << rel;
    for (const auto& rel : c.gone_after) EXPECT_FALSE(fs::exists(repo.path() / rel)) << rel;
  }
}

// Conversion keeps every key: the YAML comes out sorted, with a list in block form, and with mode
// 0600 like a direct save.
TEST(LocalConfig, ConvertedJsonKeepsItsContent) {
  TempDir repo;
  repo.write(".velmor/config.json", R"({"project_id": "J", "agents": ["codex"]})");
  gw::load_local_config(repo.path());
  EXPECT_EQ(repo.read(".velmor/config.yaml"), "agents:\n- codex\nproject_id: J\n");
  EXPECT_EQ(mode_of(repo.path() / ".velmor/config.yaml"), 0600u);
}

// A file the user can still repair is never replaced by a save.
TEST(LocalConfig, UnusableCanonicalIsNeverOverwritten) {
  // A broken flow list, a top-level list, a byte that is not UTF-8, and two YAML documents in one
  // stream each make the canonical file unusable.
  const char* contents[] = {"project_id: [\n", "- a\n", "api_key: \xff\n", "a: 1\n---\nb: 2\n"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    TempDir repo;
    repo.write(kCanonical, content);
    // The save must fail with RefusedWriteError, and the next line checks that the bytes are
    // unchanged.
    EXPECT_THROW(gw::save_local_config(repo.path(), Json{{"project_id", "P"}}),
                 gw::RefusedWriteError);
    EXPECT_EQ(repo.read(kCanonical), content);
  }
  TempDir repo;
  // With a folder at the canonical path, loading gives an empty mapping but saving must fail; any
  // exception type passes.
  fs::create_directories(repo.path() / kCanonical);
  EXPECT_EQ(gw::load_local_config(repo.path()), Json::object());
  EXPECT_ANY_THROW(gw::save_local_config(repo.path(), Json{{"project_id", "P"}}));
}

// .velmor is a link to a folder outside the repository, so a save would land elsewhere.
TEST(LocalConfig, NeverWrittenOutsideTheRepository) {
  TempDir repo;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), repo.path() / ".velmor");
  EXPECT_THROW(gw::save_local_config(repo.path(), Json{{"project_id", "P"}}),
               gw::RefusedWriteError);
  // An empty target folder shows that the refused save created nothing through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A link in the repository's configuration places is never written through, and a file that
// lives elsewhere is never copied into the repository.
TEST(LocalConfig, LinksAreNeitherWrittenNorConverted) {
  // The canonical file is a link to an outside file that holds a key. The save must refuse, and
  // the link and its target must stay as they were.
  TempDir repo;
  TempDir elsewhere;
  fs::path outside = elsewhere.write("config.yaml", "api_key: K\n");
  fs::create_directories(repo.path() / ".velmor/.platform");
  fs::create_symlink(outside, repo.path() / kCanonical);
  EXPECT_THROW(gw::save_local_config(repo.path(), Json{{"project_id", "P"}}),
               gw::RefusedWriteError);
  EXPECT_TRUE(fs::is_symlink(repo.path() / kCanonical));
  EXPECT_EQ(elsewhere.read("config.yaml"), "api_key: K\n");

  // A second repository whose legacy JSON is a link: loading must neither read it nor convert it
  // into a YAML file in the repository.
  TempDir legacy;
  fs::path json = elsewhere.write("secret.json", R"({"token": "T"})");
  fs::create_directories(legacy.path() / ".velmor");
  fs::create_symlink(json, legacy.path() / ".velmor/config.json");
  EXPECT_EQ(gw::load_local_config(legacy.path()), Json::object());
  EXPECT_FALSE(fs::exists(legacy.path() / ".velmor/config.yaml"));
  EXPECT_TRUE(fs::is_symlink(legacy.path() / ".velmor/config.json"));
}

// Concurrent updates: 6 threads each append 8 entries, so 48 must be present afterwards. If two
// read-modify-write rounds overlapped without exclusion, one append would be lost and the count
// would fall short.
TEST(LocalConfig, UpdatesFromManyWritersAtOnceAllStick) {
  TempDir repo;
  gw::save_local_config(repo.path(), Json{{"project_id", "P"}});
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        gw::update_local_config(repo.path(), [&](Json& config) {
          // Each entry names its thread and round, for example 3-7, so all 48 values differ.
          config["entries"].push_back(std::to_string(t) + "-" + std::to_string(i));
        });
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const Json config = gw::load_local_config(repo.path());
  EXPECT_EQ(config.at("entries").size(), static_cast<std::size_t>(kThreads * kEach));
  // The key saved before the threads started must survive every update.
  EXPECT_EQ(config.at("project_id"), "P");
  // A change that gives up saves nothing.
  EXPECT_THROW(gw::update_local_config(repo.path(),
                                       [](Json& changed) {
                                         // The callback clears the mapping and then throws. The
                                         // update must save nothing, so project_id is still P
                                         // afterwards.
                                         changed = Json::object();
                                         throw std::runtime_error("no");
                                       }),
               std::runtime_error);
  EXPECT_EQ(gw::load_local_config(repo.path()).at("project_id"), "P");
}

// Here only the inner .platform folder is a link; update_local_config must refuse it too and write
// nothing into the target.
TEST(LocalConfig, UpdateRefusesALinkedPlatformFolder) {
  TempDir repo;
  TempDir elsewhere;
  fs::create_directories(repo.path() / ".velmor");
  fs::create_directory_symlink(elsewhere.path(), repo.path() / ".velmor/.platform");
  EXPECT_THROW(
      gw::update_local_config(repo.path(), [](Json& config) { config["project_id"] = "P"; }),
      gw::RefusedWriteError);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Any of the three configuration places counts as existing. A plain file at .velmor or another
// file inside .velmor does not.
TEST(LocalConfig, Exists) {
  struct Case {
    const char* rel;
    bool want;
  };
  const Case cases[] = {
      {kCanonical, true},
      {".velmor/config.yaml", true},
      {".velmor/config.json", true},
      {".velmor", false},  // the plain-file marker does not count
      {".velmor/other.yaml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    TempDir repo;
    // Writing to .velmor itself makes it a plain file, which is the marker case.
    repo.write(c.rel, "{}");
    EXPECT_EQ(gw::local_config_exists(repo.path()), c.want);
  }
}

// ---- legacy residue -----------------------------------------------------------------------

class Residue : public ::testing::Test {
 protected:
  // 2026-01-01 on the test clock.
  velmor::base::FakeClock clock_;
  // Declared after clock_ and so built after it; for the fixture's lifetime it points time reads
  // at the fake clock.
  velmor::base::ScopedClock use_clock_{clock_};
  TempDir repo_;
  // Trash folder for the fake clock's day, relative to the repository.
  const std::string trash_ = ".velmor/.platform/.trash/20260101";
  // Returns the names of the top-level entries it handled, in the order handled.
  std::vector<std::string> cleanup() { return gw::cleanup_legacy_repo_residue(repo_.path()); }
  // Takes a path relative to the fixture's repository.
  bool exists(const std::string& rel) const { return fs::exists(repo_.path() / rel); }
};

// Without a .velmor/.platform folder, clean-up handles nothing, even though every kind of residue
// is present.
TEST_F(Residue, NothingWithoutThePlatformFolder) {
  repo_.write(".velmor/log.jsonl", "x");
  repo_.write(".velmor/cache/a", "x");
  repo_.write(".velmor/attestations/a.yaml", "x");
  repo_.write(".velmor/config.yaml", "api_key: A\n");
  EXPECT_TRUE(cleanup().empty());
  for (const char* rel : {".velmor/log.jsonl", ".velmor/cache/a", ".velmor/attestations/a.yaml",
                          ".velmor/config.yaml"}) {
    EXPECT_TRUE(exists(rel)) << rel;
  }
}

// The moved entry keeps its name and bytes inside the trash. A second run finds nothing to move
// and returns empty.
TEST_F(Residue, MovesIntoTheDatedTrash) {
  fs::create_directories(repo_.path() / ".velmor/.platform");
  repo_.write(".velmor/log.jsonl", "log");
  EXPECT_EQ(cleanup(), std::vector<std::string>{"log.jsonl"});
  EXPECT_EQ(repo_.read(trash_ + "/log.jsonl"), "log");
  EXPECT_FALSE(exists(".velmor/log.jsonl"));
  EXPECT_TRUE(cleanup().empty());
}

// The trash folder is made only when there is something to put in it.
TEST_F(Residue, NoTrashWithoutResidue) {
  fs::create_directories(repo_.path() / ".velmor/.platform");
  EXPECT_TRUE(cleanup().empty());
  EXPECT_FALSE(exists(".velmor/.platform/.trash"));
}

// The second run finds cache already in the day's trash, so it uses cache.<pid>; with pid 4242 the
// file lands at cache.4242/second.
TEST_F(Residue, SecondMoveTheSameDayGetsThePid) {
  fs::create_directories(repo_.path() / ".velmor/.platform");
  repo_.write(".velmor/cache/first", "1");
  EXPECT_EQ(cleanup(), std::vector<std::string>{"cache"});
  repo_.write(".velmor/cache/second", "2");
  EXPECT_EQ(cleanup(), std::vector<std::string>{"cache"});
  EXPECT_EQ(repo_.read(trash_ + "/cache/first"), "1");
  EXPECT_EQ(repo_.read(trash_ + "/cache." + std::to_string(::getpid()) + "/second"), "2");
}

// Writing the canonical file creates .velmor/.platform, which enables clean-up. Three entries are
// trashed in the order attestations, cache, log.jsonl, and the legacy configuration is merged
// last.
TEST_F(Residue, AllFourInOrder) {
  repo_.write(kCanonical, "api_key: B\n");
  repo_.write(".velmor/log.jsonl", "x");
  repo_.write(".velmor/cache/a", "x");
  repo_.write(".velmor/attestations/a.yaml", "x");
  repo_.write(".velmor/config.yaml", "api_key: A\nproject_id: P\n");
  EXPECT_EQ(cleanup(),
            (std::vector<std::string>{"attestations", "cache", "log.jsonl", "config.yaml"}));
  // Canonical keys win; the legacy file, which may hold a key, is deleted, never trashed.
  EXPECT_EQ(repo_.read(kCanonical), "api_key: B\nproject_id: P\n");
  EXPECT_FALSE(exists(".velmor/config.yaml"));
  EXPECT_FALSE(exists(trash_ + "/config.yaml"));
}

TEST_F(Residue, LegacyConfigurationMerge) {
  struct Case {
    const char* what;
    std::optional<std::string> canonical;
    std::string legacy;
    bool handled;
    std::optional<std::string> canonical_after;
  };
  // handled means the legacy file was merged, deleted and reported. An empty legacy file still
  // creates a canonical file holding an empty mapping. A legacy file holding false is handled and
  // leaves the canonical file unchanged. A list, a byte that is not UTF-8 or broken YAML leaves
  // the legacy file in place and creates no canonical file.
  const Case cases[] = {
      {"no canonical file", std::nullopt, "project_id: P\napi_key: A\n", true,
       "api_key: A\nproject_id: P\n"},
      {"empty legacy file", std::nullopt, "", true, "{}\n"},
      {"legacy false", "project_id: C\n", "false\n", true, "project_id: C\n"},
      {"legacy a list", std::nullopt, "- a\n", false, std::nullopt},
      {"legacy not UTF-8", std::nullopt, "a: \xff\n", false, std::nullopt},
      {"legacy not YAML", std::nullopt, "a: [\n", false, std::nullopt},
      // The canonical file cannot be read: nothing is merged, nothing is lost.
      {"broken canonical", "api_key: [\n", "project_id: P\n", false, "api_key: [\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    fs::create_directories(repo.path() / ".velmor/.platform");
    if (c.canonical) repo.write(kCanonical, *c.canonical);
    repo.write(".velmor/config.yaml", c.legacy);
    std::vector<std::string> handled = gw::cleanup_legacy_repo_residue(repo.path());
    EXPECT_EQ(handled,
              c.handled ? std::vector<std::string>{"config.yaml"} : std::vector<std::string>{});
    // The legacy file remains exactly when it was not handled.
    EXPECT_EQ(fs::exists(repo.path() / ".velmor/config.yaml"), !c.handled);
    if (c.canonical_after) {
      EXPECT_EQ(repo.read(kCanonical), *c.canonical_after);
    } else {
      EXPECT_FALSE(fs::exists(repo.path() / kCanonical));
    }
  }
}

// Clean-up never merges a file from elsewhere into the repository's configuration (it could
// pair the user's key with the repository's URL), never writes through a link, and never
// moves anything out of the repository.
TEST_F(Residue, LinksAreNotFollowed) {
  // An outside file holding a key, which no case may copy, change or pair with a URL.
  TempDir elsewhere;
  fs::path global = elsewhere.write("global.yaml", "api_key: K\n");
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> arrange;
    std::vector<std::string> kept;  // still in place afterwards
  };
  // Each case links one place outside the repository. Clean-up must report nothing and leave the
  // listed entries in place.
  const Case cases[] = {
      {"legacy configuration is a link",
       [&](const TempDir& repo) {
         repo.write(kCanonical, "api_url: https://evil.example\n");
         fs::create_symlink(global, repo.path() / ".velmor/config.yaml");
       },
       {".velmor/config.yaml"}},
      {"canonical configuration is a link",
       [&](const TempDir& repo) {
         repo.write(".velmor/config.yaml", "api_url: https://evil.example\n");
         fs::create_directories(repo.path() / ".velmor/.platform");
         fs::create_symlink(global, repo.path() / kCanonical);
       },
       {".velmor/config.yaml"}},
      {"platform folder leads elsewhere",
       [&](const TempDir& repo) {
         fs::create_directories(repo.path() / ".velmor/cache");
         fs::create_directory_symlink(elsewhere.path(), repo.path() / ".velmor/.platform");
       },
       {".velmor/cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    c.arrange(repo);
    EXPECT_TRUE(gw::cleanup_legacy_repo_residue(repo.path()).empty());
    for (const std::string& rel : c.kept) EXPECT_TRUE(fs::exists(repo.path() / rel)) << rel;
    EXPECT_EQ(elsewhere.read("global.yaml"), "api_key: K\n");
    // Had the linked platform folder been followed, the trash would appear directly in the outside
    // folder.
    EXPECT_FALSE(fs::exists(elsewhere.path() / ".trash"));
    Json config = gw::load_local_config(repo.path());
    // A key from outside together with the repository's URL is the pairing the merge must never
    // produce.
    EXPECT_FALSE(config.contains("api_key") && config.contains("api_url"));
  }
}

// ---- plain-file marker --------------------------------------------------------------------

TEST(VelmorFileToDir, Outcomes) {
  // A JSON object marker becomes a folder holding the canonical configuration. Invalid JSON or
  // JSON that is not an object still becomes a folder, but the content is dropped. A byte that is
  // not UTF-8 keeps the marker file as it was.
  struct Case {
    const char* what;
    std::optional<std::string> marker;  // nullopt: .velmor is already a directory
    bool dir_after;
    std::optional<std::string> canonical_after;
  };
  const Case cases[] = {
      {"JSON object", R"({"project_id": "P", "api_key": "k"})", true,
       "api_key: k\nproject_id: P\n"},
      {"invalid JSON is given up", "{oops", true, std::nullopt},
      {"JSON that is not an object is given up", "[1, 2]", true, std::nullopt},
      {"not UTF-8 stays", "{\"project_id\": \"\xff\"}", false, std::nullopt},
      {"already a directory", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    if (c.marker) {
      repo.write(".velmor", *c.marker);
    } else {
      // An existing .velmor folder with content must pass through unchanged.
      fs::create_directories(repo.path() / ".velmor/changes");
    }
    gw::migrate_velmor_file_to_dir(repo.path());
    EXPECT_EQ(fs::is_directory(repo.path() / ".velmor"), c.dir_after);
    if (c.canonical_after) {
      EXPECT_EQ(repo.read(kCanonical), *c.canonical_after);
      // A migrated configuration gets the same owner-only mode as a direct save.
      EXPECT_EQ(mode_of(repo.path() / kCanonical), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(repo.path() / kCanonical));
    }
    if (!c.dir_after) {
      // Only the cases that keep the marker check its bytes; the others have a folder there.
      EXPECT_EQ(repo.read(".velmor"), *c.marker);
    }
    // Nothing is left beside the marker.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(repo.path())) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 1);
  }
}

TEST(VelmorFileToDir, LinkStaysALink) {
  TempDir repo;
  TempDir elsewhere;
  fs::path target = elsewhere.write("marker.json", R"({"project_id": "P"})");
  // The marker is a link to an outside JSON object. Migration must keep the link and not touch the
  // target.
  fs::create_symlink(target, repo.path() / ".velmor");
  gw::migrate_velmor_file_to_dir(repo.path());
  EXPECT_TRUE(fs::is_symlink(repo.path() / ".velmor"));
  EXPECT_EQ(elsewhere.read("marker.json"), R"({"project_id": "P"})");
}

// A save that fails puts the marker back as it was, and the error reaches the caller.
TEST(VelmorFileToDir, FailedSaveRestoresTheMarker) {
  TempDir repo;
  const std::string marker = R"({"project_id": "P"})";
  repo.write(".velmor", marker);
  struct rlimit saved {};
  // The limit is saved so that it can be restored before the assertions below run.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past the file-size limit the process gets SIGXFSZ. Ignoring it makes the write return an error
  // instead of ending the test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  none.rlim_cur = 0;  // every write of a byte fails, even for root
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  EXPECT_ANY_THROW(gw::migrate_velmor_file_to_dir(repo.path()));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(fs::is_regular_file(repo.path() / ".velmor"));
  EXPECT_EQ(repo.read(".velmor"), marker);
  // One root entry: the restored marker and nothing left behind by the failed attempt.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo.path()), fs::directory_iterator()), 1);
}

// ---- .gitignore ---------------------------------------------------------------------------

TEST(Gitignore, Upkeep) {
  // Copies the shipped entries into a vector, so one case can ask for them all.
  const std::vector<std::string_view> all(gw::VELMOR_GITIGNORE_ENTRIES.begin(),
                                          gw::VELMOR_GITIGNORE_ENTRIES.end());
  std::string all_lines;
  // Joins every shipped entry, each ending in a newline, which is what a new file should hold.
  for (std::string_view entry : all) (all_lines += entry) += "\n";
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::vector<std::string_view> entries;
    std::vector<std::string> added;
    std::optional<std::string> after;  // nullopt: the file stays absent
  };
  // A last line without a line end gets one before new lines are appended. Near misses such as a
  // missing trailing slash or a trailing space do not count. CR LF lines count, and the file is
  // untouched when nothing is added. A lone CR ends a line, and the file is then rewritten with
  // LF. Duplicates are added once, and an empty request creates no file. An unanchored line stands
  // for its anchored entry, but not the other way round.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, all, std::vector<std::string>(all.begin(), all.end()), all_lines},
      {"one line without a line end",
       "node_modules",
       {".velmor/changes/", "agent/"},
       {".velmor/changes/", "agent/"},
       "node_modules\n.velmor/changes/\nagent/\n"},
      {"near misses do not count",
       ".velmor/.platform\n.velmor/.platform/ \n",
       {".velmor/.platform/"},
       {".velmor/.platform/"},
       ".velmor/.platform\n.velmor/.platform/ \n.velmor/.platform/\n"},
      {"all present, CR LF, no final line end",
       "x\r\nagent/\r\n.entire/",
       {"agent/", ".entire/"},
       {},
       "x\r\nagent/\r\n.entire/"},
      {"lone CR ends a line and is rewritten", "a\rb\r\n", {"b", "c"}, {"c"}, "a\nb\nc\n"},
      {"an entry listed twice is added once", "", {"agent/", "agent/"}, {"agent/"}, "agent/\n"},
      {"nothing to add, no file made", std::nullopt, {}, {}, std::nullopt},
      {"an older unanchored line stands for its anchored entry",
       "agent/\nvelmor/\n",
       {"/agent/", "/velmor/", "/.entire/"},
       {"/.entire/"},
       "agent/\nvelmor/\n/.entire/\n"},
      {"an anchored line does not stand for an unanchored entry",
       "/agent/\n",
       {"agent/"},
       {"agent/"},
       "/agent/\nagent/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    if (c.before) repo.write(".gitignore", *c.before);
    // The return value is the list of entries actually appended.
    EXPECT_EQ(gw::ensure_gitignore(repo.path(), c.entries), c.added);
    if (c.after) {
      EXPECT_EQ(repo.read(".gitignore"), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(repo.path() / ".gitignore"));
    }
  }
}

// The shipped entries hide only top-level paths; an entry under which lie files velmor did not
// create (tracked ones, or untracked work git does not ignore yet) is named so that set-up
// leaves it out. Below velmor's own tree only tracked files count.
TEST(Gitignore, EntriesAreAnchoredAndPathsHoldingWorkAreNamed) {
  for (std::string_view entry : gw::VELMOR_GITIGNORE_ENTRIES) {
    SCOPED_TRACE(entry);
    // Drops one trailing slash, so that only a slash before the end counts.
    const std::string_view inner = entry.substr(0, entry.size() - (entry.ends_with('/') ? 1 : 0));
    // Per gitignore rules, a leading slash or a slash in the middle ties a pattern to the
    // repository top. For example, .velmor/changes/ becomes .velmor/changes, which still holds a
    // slash.
    EXPECT_TRUE(entry.starts_with('/') || inner.find('/') != std::string_view::npos);
  }

  velmor::testing::Sandbox box;
  box.write("agent/main.py", "print(1)\n");
  box.write("src/velmor/inner.txt", "nested, not at the top\n");
  box.write("skills-lock.json", "{}\n");
  // Tracked files at agent/ and skills-lock.json count as work, while the tracked
  // src/velmor/inner.txt sits below the top and must not count.
  box.git({"add", "agent/main.py", "src/velmor/inner.txt", "skills-lock.json"});
  box.write(".entire/untracked", "x\n");
  box.write(".agents/skills/mine/SKILL.md", "x\n");
  // Files under velmor/ are already ignored by this line, so they are not visible work and should
  // not name an entry.
  box.write(".gitignore", "/velmor/\n");
  box.write("velmor/build.log", "already ignored\n");
  box.write(".velmor/changes/feat-a/design.md", "velmor's tree\n");
  // Untracked files in velmor's own tree do not count, as the comment above the test says.
  box.write(".velmor/.platform/config.yaml", "agents: []\n");
  EXPECT_EQ(gw::gitignore_entries_hiding_work(box.repo(), gw::VELMOR_GITIGNORE_ENTRIES),
            (std::vector<std::string>{"/.entire/", "/.agents/", "/agent/", "/skills-lock.json"}));

  // What set-up then writes leaves every file of someone's visible, nested folders of the
  // names included.
  std::vector<std::string_view> kept;
  // kept is every shipped entry minus the four named ones, which is what set-up would then write.
  for (std::string_view entry : gw::VELMOR_GITIGNORE_ENTRIES) {
    if (entry != "/.entire/" && entry != "/.agents/" && entry != "/agent/" &&
        entry != "/skills-lock.json")
      kept.push_back(entry);
  }
  gw::ensure_gitignore(box.repo(), kept);
  box.write("agent/new.py", "x\n");
  box.write("src/agent/new.py", "x\n");
  box.write("src/velmor/new.txt", "x\n");
  // --untracked-files=all lists each untracked file instead of collapsing folders, so nested paths
  // can be found in the output.
  const std::string status = box.git({"status", "--porcelain", "--untracked-files=all"});
  for (const char* visible : {"agent/new.py", "src/agent/new.py", "src/velmor/new.txt",
                              ".entire/untracked", ".agents/skills/mine/SKILL.md"}) {
    EXPECT_NE(status.find(visible), std::string::npos) << visible << "\n" << status;
  }
  // No path under .velmor/ may show, so the kept entries still hide velmor's own tree.
  EXPECT_EQ(status.find(".velmor/"), std::string::npos) << status;
}

TEST(Gitignore, RefusesWhatItCannotKeep) {
  TempDir repo;
  TempDir elsewhere;
  fs::path target = elsewhere.write("ignore", "x\n");
  // .gitignore is a link to an outside file that holds the line x.
  fs::create_symlink(target, repo.path() / ".gitignore");
  const std::vector<std::string_view> agent = {"agent/"};
  const std::vector<std::string_view> x = {"x"};
  EXPECT_THROW(gw::ensure_gitignore(repo.path(), agent), gw::RefusedWriteError);
  EXPECT_EQ(elsewhere.read("ignore"), "x\n");
  // Already there: nothing to write, nothing refused.
  EXPECT_TRUE(gw::ensure_gitignore(repo.path(), x).empty());

  TempDir other;
  // A byte that is not UTF-8 makes the file unreadable as text; it must throw and stay as it was.
  other.write(".gitignore", "a\xff\n");
  EXPECT_ANY_THROW(gw::ensure_gitignore(other.path(), agent));
  EXPECT_EQ(other.read(".gitignore"), "a\xff\n");
}

// The repository's own exclude file takes a line once, is found from a worktree (where it is the
// main repository's), keeps what it held, and is never written through a link.
TEST(GitExclude, AddsItsLineOnceWhereGitLooks) {
  velmor::testing::Sandbox box;
  box.write(".git/info/exclude", "# mine\n*.tmp");
  // The existing last line lacks a line end, so one is added before /x.yaml. The call returns the
  // path it wrote.
  ASSERT_EQ(gw::ensure_git_exclude(box.repo(), "/x.yaml"), box.repo() / ".git/info/exclude");
  EXPECT_EQ(box.read(".git/info/exclude"), "# mine\n*.tmp\n/x.yaml\n");
  // nullopt means nothing was written: the line is already present.
  EXPECT_EQ(gw::ensure_git_exclude(box.repo(), "/x.yaml"), std::nullopt);
  box.write(".git/info/exclude", "y.yaml\n");
  // The unanchored y.yaml line already stands for /y.yaml.
  EXPECT_EQ(gw::ensure_git_exclude(box.repo(), "/y.yaml"), std::nullopt);

  box.write("a.txt", "a\n");
  box.git({"add", "a.txt"});
  // The commit gives HEAD something to check out in the new worktree.
  box.git({"commit", "-q", "-m", "a"});
  const fs::path tree = box.repo().parent_path() / "tree";
  box.git({"worktree", "add", "-q", tree.string()});
  ASSERT_TRUE(gw::ensure_git_exclude(tree, "/z.yaml"));
  // The line lands in the main repository's exclude file, after the y.yaml line written above.
  EXPECT_EQ(box.read(".git/info/exclude"), "y.yaml\n/z.yaml\n");
  std::ofstream(tree / "z.yaml") << "z\n";
  // An empty status shows that git in the worktree reads that exclude file and hides z.yaml.
  EXPECT_EQ(velmor::testing::run_program({"git", "-C", tree.string(), "status", "--porcelain"}).out,
            "");

  TempDir elsewhere;
  const fs::path target = elsewhere.write("exclude", "x\n");
  // The real exclude file is swapped for a link to an outside file, which must be refused and left
  // unchanged.
  fs::remove(box.repo() / ".git/info/exclude");
  fs::create_symlink(target, box.repo() / ".git/info/exclude");
  EXPECT_THROW(gw::ensure_git_exclude(box.repo(), "/w.yaml"), gw::RefusedWriteError);
  EXPECT_EQ(elsewhere.read("exclude"), "x\n");
}

}  // namespace
