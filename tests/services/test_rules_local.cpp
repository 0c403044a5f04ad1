// The rule documents local_rules_path names, as an agent is given them: what is read, in which
// order, how far, and what is skipped or refused.

#include "velmor/services/rules/rules_local.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace rules_local = velmor::services::rules_local;
using rules_local::Document;
using rules_local::LocalRules;
using rules_local::Skipped;
using velmor::testing::TempDir;

// Up to 15 documents and 4800 characters shared among them. In the capped case {3, 5000}, the
// first 3001-character document uses 3001, the second gets the remaining 1999, and the rest are
// listed unread.
constexpr rules_local::Caps kRoomy{15, 4800};

void configure(const TempDir& repo, const std::string& value) {
  // Writes the path unquoted as a YAML plain scalar after an empty project id.
  repo.write(".velmor/.platform/config.yaml", "project_id: ''\nlocal_rules_path: " + value + "\n");
}

TEST(LocalRules, ReadsWhatTheConfigurationNamesWithinTheCaps) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& repo, const TempDir& outside)> set_up;
    rules_local::Caps caps;
    // The expected value, positionally: the path as shown, whether it names a folder, the
    // documents read (path, text, whether whole), those skipped with a reason, those left out
    // unread, and a problem, or "".
    LocalRules expected;
  };
  // 3001 characters counting the newline, so two such lines outgrow the 4000-character cap.
  const std::string long_line = std::string(3000, 'x') + "\n";
  const Case cases[] = {
      {"a file",
       [](const TempDir& repo, const TempDir&) {
         configure(repo, "docs/rules.md");
         repo.write("docs/rules.md", "# Rules\n\n- Validate input.\n");
       },
       kRoomy,
       {"docs/rules.md",
        false,
        {{"docs/rules.md", "# Rules\n\n- Validate input.\n", true}},
        {},
        {},
        ""}},
      {"a folder, by name, hidden files and subfolders aside",
       [](const TempDir& repo, const TempDir&) {
         // "./docs/rules/" is shown as "docs/rules". Documents come sorted by name, so a.md comes
         // before b.md though b.md was written first; the hidden file and the subfolder are passed
         // over without being listed as skipped.
         configure(repo, "./docs/rules/");
         repo.write("docs/rules/b.md", "B\n");
         repo.write("docs/rules/a.md", "A\n");
         repo.write("docs/rules/.draft.md", "hidden\n");
         repo.write("docs/rules/sub/c.md", "deeper\n");
       },
       kRoomy,
       {"docs/rules",
        true,
        {{"docs/rules/a.md", "A\n", true}, {"docs/rules/b.md", "B\n", true}},
        {},
        {},
        ""}},
      {"binary and broken text skipped, named once each",
       [](const TempDir& repo, const TempDir&) {
         configure(repo, "rules");
         // The length is passed so that the NUL bytes stay in the file; a lone 0xe9 byte in the
         // next file is not valid UTF-8, so both are "not text". Skipped entries are listed by
         // path, latin1.md first.
         repo.write("rules/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
         repo.write("rules/latin1.md", "caf\xe9\n");
         repo.write("rules/z.md", "Z\n");
       },
       kRoomy,
       {"rules",
        true,
        {{"rules/z.md", "Z\n", true}},
        {{"rules/latin1.md", "not text"}, {"rules/logo.png", "not text"}},
        {},
        ""}},
      {"links out of the repository not followed, links inside followed",
       [](const TempDir& repo, const TempDir& outside) {
         configure(repo, "rules");
         outside.write("secret.md", "outside\n");
         repo.write("shared/style.md", "Style\n");
         repo.write("rules/own.md", "Own\n");
         fs::create_directories(repo.path() / "rules");
         // A file link and a folder link leading out are both refused by name. The link inside the
         // repository is read under its own path, rules/style.md, while shared/style.md itself
         // lies outside the configured folder.
         fs::create_symlink(outside.path() / "secret.md", repo.path() / "rules/leak.md");
         fs::create_symlink(outside.path(), repo.path() / "rules/out");
         fs::create_symlink(repo.path() / "shared/style.md", repo.path() / "rules/style.md");
       },
       kRoomy,
       {"rules",
        true,
        {{"rules/own.md", "Own\n", true}, {"rules/style.md", "Style\n", true}},
        {{"rules/leak.md", "leads out of the repository"},
         {"rules/out", "leads out of the repository"}},
        {},
        ""}},
      {"the text cut at a line end within the characters",
       [&](const TempDir& repo, const TempDir&) {
         configure(repo, "rules.md");
         // 6002 characters against 4000: the cut keeps whole lines only, so just the first line
         // (3001) survives and the document is marked not whole.
         repo.write("rules.md", long_line + long_line);
       },
       {15, 4000},
       {"rules.md", false, {{"rules.md", long_line, false}}, {}, {}, ""}},
      {"documents past the caps left out unread",
       [&](const TempDir& repo, const TempDir&) {
         configure(repo, "r");
         repo.write("r/1.md", long_line);
         repo.write("r/2.md", long_line);
         repo.write("r/3.md", long_line);
         // The cap of 3 documents is never reached; the characters run out after the second
         // document, so 3.md and 4.md are left out unread.
         repo.write("r/4.md", "four\n");
       },
       {3, 5000},
       {"r",
        true,
        {{"r/1.md", long_line, true}, {"r/2.md", std::string(1999, 'x'), false}},
        {},
        {"r/3.md", "r/4.md"},
        ""}},
      {"a path outside the repository",
       [](const TempDir& repo, const TempDir& outside) {
         outside.write("rules.md", "outside\n");
         // An absolute path outside: the expected shown path is left empty and filled in below,
         // since the temporary path is known only at run time.
         configure(repo, (outside.path() / "rules.md").string());
       },
       kRoomy,
       {"", false, {}, {}, {}, " lies outside the repository; not read"}},
      {"a configured link leading out",
       [](const TempDir& repo, const TempDir& outside) {
         configure(repo, "docs");
         // The configured path is itself a link to a folder outside, refused before anything in it
         // is read.
         fs::create_symlink(outside.path(), repo.path() / "docs");
       },
       kRoomy,
       {"docs", false, {}, {}, {}, "docs lies outside the repository; not read"}},
      {"a missing path",
       [](const TempDir& repo, const TempDir&) { configure(repo, "docs/rules.md"); },
       kRoomy,
       {"docs/rules.md", false, {}, {}, {}, "docs/rules.md does not exist"}},
      {"a folder without documents",
       [](const TempDir& repo, const TempDir&) {
         configure(repo, "docs");
         // Only a hidden file, so the folder holds no document and the problem says so.
         repo.write("docs/.hidden", "x");
       },
       kRoomy,
       {"docs", true, {}, {}, {}, "docs holds no document"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir repo;
    const TempDir outside;
    c.set_up(repo, outside);
    // A value is expected in every case here, even when nothing could be read; the problem then
    // carries the reason.
    std::optional<LocalRules> got = rules_local::read_local_rules(repo.path(), c.caps);
    ASSERT_TRUE(got.has_value());
    LocalRules expected = c.expected;
    // Only the absolute-path case leaves shown empty: the path as read is copied in and put in
    // front of the expected problem's tail.
    if (expected.shown.empty()) {
      expected.shown = got->shown;  // the absolute path as configured
      expected.problem = got->shown + expected.problem;
    }
    EXPECT_EQ(*got, expected);
  }
}

// A document of ten megabytes costs what its first characters cost: the answer's room is read,
// cut inside no character.
TEST(LocalRules, AHugeDocumentIsCappedAndStaysText) {
  const TempDir repo;
  configure(repo, "rules.md");
  // Each phrase holds two two-byte characters, so bytes outnumber characters and a cut by bytes
  // could split one.
  std::string text;
  while (text.size() < 10u << 20) text += "R\u00e8gle: \u00e9crire des tests. ";
  repo.write("rules.md", text);
  // 4801 characters of room: the document must be cut to exactly that many code points, stay valid
  // UTF-8, and be a prefix of the file (rfind at 0 returning 0).
  const std::optional<LocalRules> got = rules_local::read_local_rules(repo.path(), {15, 4801});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->documents.size(), 1u);
  const Document& document = got->documents.front();
  EXPECT_FALSE(document.whole);
  EXPECT_TRUE(got->cut());
  EXPECT_TRUE(velmor::base::is_valid_utf8(document.text));
  EXPECT_EQ(velmor::base::cp_length(document.text), 4801u);
  EXPECT_EQ(text.rfind(document.text, 0), 0u);
}

TEST(LocalRules, NothingWhereTheKeyIsNotSet) {
  for (const char* config :
       {"", "project_id: 7\n", "local_rules_path: ''\n", "local_rules_path: [a]\n"}) {
    SCOPED_TRACE(config);
    const TempDir repo;
    repo.write("docs/rules.md", "x\n");
    // The empty config stands for no configuration file at all.
    if (*config != '\0') repo.write(".velmor/.platform/config.yaml", config);
    // docs/rules.md exists in every case, so nullopt shows that nothing is read without the key.
    EXPECT_EQ(rules_local::configured(repo.path()), std::nullopt);
    EXPECT_EQ(rules_local::read_local_rules(repo.path(), kRoomy), std::nullopt);
  }
}

}  // namespace
