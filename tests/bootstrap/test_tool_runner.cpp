// The runner's set-up, confinement, ignore rules, limits, dispatch and cache writes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/tool_runner_fixture.hpp"
#include "velmor/bootstrap/tool_runner.hpp"

namespace velmor::bootstrap::tool_runner::test {
namespace {

using base::Json;

// ---- confinement ---------------------------------------------------------------------------

TEST_F(ShopRepo, ResolvePathTable) {
  // The write helper takes paths relative to the repository root, whose folder is named "shop", so
  // the "../" paths land in the folder around it, the one outer() names. "../shop2/x" makes a
  // sibling whose name begins with the root's own name.
  write("src/app.js", "x");
  write("../shop2/x", "sibling");
  write("../outside/secret.txt", "secret");
  write("../sib", "beside");
  // The links cover each mix of a target inside or outside the root, present or absent, plus a
  // link to a whole outside folder. The table can then check that confinement judges where a link
  // leads, not where it sits.
  link("in_link.js", root() / "src/app.js");
  link("out_link", outer() / "outside/secret.txt");
  link("dangling_out", outer() / "outside/not-there.txt");
  link("dangling_in", root() / "src/later.js");
  link("out_dir", outer() / "outside");
  const ToolRunner r = runner();
  const fs::path root = r.repo_root();
  // For a plain expectation, the path below the root is joined to repo_root() for the comparison.
  // A leading "!" marks an input that must throw PathRejected, with the rest of the text as the
  // message.
  struct Case {
    std::string path;
    std::string expected;  // path below the root ("" for the root), or "!" + rejection text
  };
  // Traced rows: "shop/src/app.js" loses its leading "shop/" because src/app.js exists, and
  // "shop/missing.js" keeps it because neither form exists. "shop/../sib" is stripped first and so
  // is rejected under the name "../sib". "dangling_in" is accepted because its absent target would
  // lie inside the root, while "dangling_out" is rejected.
  const std::vector<Case> cases = {
      {"shop/src/app.js", "src/app.js"},  // the leading repository name is dropped
      {"src/app.js", "src/app.js"},
      {"shop", ""},
      {"", ""},
      {".", ""},
      {"./", ""},
      {"shop/missing.js", "shop/missing.js"},  // neither form exists: unchanged
      {"../shop/src/app.js", "src/app.js"},
      {"../other/x", "!Path traversal rejected: ../other/x"},
      {"/etc/passwd", "!Path traversal rejected: /etc/passwd"},
      {"../shop2/x", "!Path traversal rejected: ../shop2/x"},  // a sibling sharing the prefix
      {"shop/../sib", "!Path traversal rejected: ../sib"},     // named after the strip
      {"in_link.js", "src/app.js"},
      {"out_link", "!Path traversal rejected: out_link"},
      {"dangling_out", "!Path traversal rejected: dangling_out"},
      {"dangling_in", "src/later.js"},
      {"out_dir/secret.txt", "!Path traversal rejected: out_dir/secret.txt"},
      {(root / "src/app.js").string(), "src/app.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A rejected row passes only if resolve_path throws PathRejected with exactly the text after
    // "!". A normal return records a failure, and any other exception escapes the catch and fails
    // the test.
    if (c.expected.starts_with("!")) {
      try {
        (void)r.resolve_path(c.path);
        ADD_FAILURE() << "not rejected";
      } catch (const PathRejected& e) {
        EXPECT_EQ(e.what(), c.expected.substr(1));
      }
    } else {
      // An empty expectation stands for the root itself. So "", ".", "./" and "shop" must all
      // resolve to repo_root() as it is.
      EXPECT_EQ(r.resolve_path(c.path), c.expected.empty() ? root : root / c.expected);
    }
  }
}

// When both src/app.js and shop/src/app.js exist, the literal path wins over the stripped one.
// read_file then returns "inner", which confirms which file was opened.
TEST_F(ShopRepo, LeadingNameKeptWhenThatPathExists) {
  write("src/app.js", "outer");
  write("shop/src/app.js", "inner");
  EXPECT_EQ(runner().resolve_path("shop/src/app.js"), runner().repo_root() / "shop/src/app.js");
  EXPECT_EQ(runner().read_file("shop/src/app.js"), "inner");
}

// An embedded NUL is a value error, not a traversal: resolve_path throws std::invalid_argument.
// read_file turns that into its own fixed message instead of a "Path traversal rejected" text.
TEST_F(ShopRepo, NulCharacterIsAValueError) {
  EXPECT_THROW((void)runner().resolve_path(std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_EQ(runner().read_file(std::string("a\0b", 3)), "Error: embedded null byte");
}

// Two links that point at each other give the system's loop error. Each tool reports it under its
// own prefix and names the path as it was given.
TEST_F(ShopRepo, LinkLoopIsAFailureToRead) {
  link("loop_a", root() / "loop_b");
  link("loop_b", root() / "loop_a");
  EXPECT_EQ(runner().read_file("loop_a"),
            "Error reading file 'loop_a': Too many levels of symbolic links");
  EXPECT_EQ(runner().list_directory("loop_a"),
            "Error listing 'loop_a': Too many levels of symbolic links");
}

// Building the runner creates .velmor/.platform under the root. root_basename() is the root's last
// component, the name that resolve_path strips from inputs such as "shop/src/app.js".
TEST_F(ShopRepo, ConstructorCreatesTheCacheFolder) {
  const ToolRunner r = runner();
  EXPECT_EQ(r.root_basename(), "shop");
  EXPECT_EQ(r.cache_dir(), r.repo_root() / ".velmor/.platform");
  EXPECT_TRUE(fs::is_directory(r.cache_dir()));
}

// If .velmor is a link to a folder outside the repository, construction throws std::runtime_error.
// Nothing may have been created at the link's target.
TEST_F(ShopRepo, ConstructorRefusesACacheFolderLinkedOutside) {
  fs::create_directories(outer() / "elsewhere");
  link(".velmor", outer() / "elsewhere");
  EXPECT_THROW(runner(), std::runtime_error);
  EXPECT_FALSE(fs::exists(outer() / "elsewhere/.platform"));
}

// ---- ignore rules, pruning, binary test, token estimate ------------------------------------

TEST_F(ShopRepo, IgnoreTable) {
  // Both ignore files are removed before each row and only the non-empty ones are written back, so
  // no row inherits another's rules. A fresh runner() is taken per row, so each check sees that
  // row's files.
  struct Case {
    std::string gitignore;     // "" = no file
    std::string velmorignore;  // "" = no file
    std::string path;
    bool ignored;
  };
  // Rows: the "!keep.log" in .velmorignore re-includes a file that .gitignore excluded, so both
  // files feed one set of rules. "build/" matches what lies under build but not the bare path
  // "build", since no such folder exists here; "build" matches both. Bad lines such as "[z-a]" or
  // a lone backslash are dropped without losing the "*.tmp" that follows.
  const std::vector<Case> cases = {
      {"", "", "src/a.log", false},
      {"*.log\n", "!keep.log\n", "src/keep.log", false},
      {"*.log\n", "!keep.log\n", "src/other.log", true},
      {"build/\n", "", "build", false},
      {"build/\n", "", "build/x.js", true},
      {"build\n", "", "build", true},
      {"build\n", "", "build/x.js", true},
      // A file that is not UTF-8 still gives its rules; the bad line reads as U+FFFD.
      {"\xff\xfe\n*.log\n", "", "src/a.log", true},
      // A line that cannot be compiled is dropped alone.
      {"[z-a]\n*.tmp\n", "", "x.tmp", true},
      {"\\\n*.tmp\n", "", "x.tmp", true},
      {"# only a comment\n", "", "x.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gitignore + " | " + c.velmorignore + " | " + c.path);
    fs::remove(root() / ".gitignore");
    fs::remove(root() / ".velmorignore");
    if (!c.gitignore.empty()) write(".gitignore", c.gitignore);
    if (!c.velmorignore.empty()) write(".velmorignore", c.velmorignore);
    EXPECT_EQ(runner().is_ignored(c.path), c.ignored);
  }
}

// ignore_spec() stays empty with no ignore files and also with an empty .gitignore. An existing
// file that holds no rules gives no matcher at all.
TEST_F(ShopRepo, NoIgnoreFilesGiveNoMatcher) {
  EXPECT_FALSE(runner().ignore_spec().has_value());
  write(".gitignore", "");
  EXPECT_FALSE(runner().ignore_spec().has_value());
}

// should_prune_dir is a static, exact and case-sensitive name test. "Build" and "builds" are kept,
// and the runner's own .velmor folder is never pruned by name.
TEST(ToolRunnerHelpers, PrunedDirectoryNames) {
  for (const char* name : {"build", "logs", ".git", "node_modules", "vendor", ".venv", "log"}) {
    EXPECT_TRUE(ToolRunner::should_prune_dir(name)) << name;
  }
  for (const char* name : {"Build", "Logs", ".velmor", ".claude", "src", "builds"}) {
    EXPECT_FALSE(ToolRunner::should_prune_dir(name)) << name;
  }
  // The count ties this test to the whole prune list, so adding or removing a name there means
  // changing 34 here.
  EXPECT_EQ(ALWAYS_PRUNE_DIRS.size(), 34u);
}

// is_binary looks for a zero byte only in the first 8192 bytes. Index 8192 is the 8193rd byte and
// falls outside that sample; index 99 lies inside it. Anything that cannot be read as a regular
// file counts as binary, whether a missing path, a folder or a FIFO.
TEST_F(ShopRepo, BinaryTest) {
  std::string late(9000, 'a');
  late[8192] = '\0';  // the first zero byte lies after the sample
  std::string early(100, 'a');
  early[99] = '\0';
  EXPECT_FALSE(is_binary(write("empty", "")));
  EXPECT_FALSE(is_binary(write("late", late)));
  EXPECT_TRUE(is_binary(write("early", early)));
  EXPECT_TRUE(is_binary(root() / "missing"));
  EXPECT_TRUE(is_binary(root()));  // a folder cannot be read as a file
  fifo("pipe");
  EXPECT_TRUE(is_binary(root() / "pipe"));  // never opened, so never blocks
}

// The estimate is code points divided by four, rounded down. 3 gives 0, 7 gives 1, 8 gives 2 and
// 40000 gives 10000. Four "é" are 8 bytes but 4 code points, so they give 1.
TEST(ToolRunnerHelpers, TokenEstimate) {
  EXPECT_EQ(count_tokens_estimate("abc"), 0);
  EXPECT_EQ(count_tokens_estimate("abcdefg"), 1);
  EXPECT_EQ(count_tokens_estimate("abcdefgh"), 2);
  EXPECT_EQ(count_tokens_estimate(std::string(40000, 'x')), 10000);
  EXPECT_EQ(count_tokens_estimate("\u00e9\u00e9\u00e9\u00e9"), 1);  // code points, not bytes
}

// value_text renders a top-level string bare and everything else in the style of Python's str():
// "None", "True", and single-quoted strings inside a list. This is the form tool errors use when
// they echo an argument, as in "Error listing 'None'".
TEST(ToolRunnerHelpers, ValueText) {
  EXPECT_EQ(value_text(Json("a b")), "a b");
  EXPECT_EQ(value_text(Json(5)), "5");
  EXPECT_EQ(value_text(Json(nullptr)), "None");
  EXPECT_EQ(value_text(Json(true)), "True");
  EXPECT_EQ(value_text(Json::parse(R"(["x", 1])")), "['x', 1]");
}

// ---- dispatch ------------------------------------------------------------------------------

TEST_F(ShopRepo, DispatchTexts) {
  // f.txt has two lines that each end in a newline, and read_file_chunked counts it as three
  // lines, the last one empty. That is why the last row says "of 3".
  write("f.txt", "one\ntwo\n");
  const ToolRunner r = runner();
  struct Case {
    std::string name;
    std::string args;
    std::string expected;
  };
  // Order of checks in the rows: an unknown name wins over any argument check, and names must
  // match exactly, case and spaces included. A non-object argument value fails the whole call. A
  // missing required argument is reported before any type check. Extra keys are ignored. For
  // read_file_chunked, the existence and confinement checks run before start_line or max_lines are
  // typed. write_state ignores a "file" key.
  const std::vector<Case> cases = {
      {"grep_search", "{}", "Missing required argument 'pattern' for tool 'grep_search'"},
      {"read_file_chunked", R"({"start_line": 2})",
       "Missing required argument 'file_path' for tool 'read_file_chunked'"},
      {"read_file", "{}", "Missing required argument 'file_path' for tool 'read_file'"},
      {"search_files", "{}", "Missing required argument 'pattern' for tool 'search_files'"},
      {"write_rules", "{}", "Missing required argument 'content' for tool 'write_rules'"},
      {"Read_File", R"({"file_path": "f.txt"})", "Unknown tool: Read_File"},
      {" read_file", R"({"file_path": "f.txt"})", "Unknown tool:  read_file"},
      {"", "{}", "Unknown tool: "},
      {"nope", "[1]", "Unknown tool: nope"},
      {"read_file", "[1]", "Tool 'read_file' failed: arguments must be dict, not list"},
      {"read_file", R"({"file_path": "f.txt", "extra": 1})", "one\ntwo\n"},
      {"read_file", R"({"file_path": 5})",
       "Error reading file '5': argument 'file_path' must be str, not int"},
      {"read_file_chunked", R"({"file_path": "f.txt", "start_line": null})",
       "Error reading file chunk 'f.txt': argument 'start_line' must be int, not NoneType"},
      // The window arguments are first used after the file's own checks.
      {"read_file_chunked", R"({"file_path": "missing.txt", "start_line": null})",
       "Error: File 'missing.txt' does not exist"},
      {"read_file_chunked", R"({"file_path": "../x", "max_lines": "5"})",
       "Error: Path traversal rejected: ../x"},
      {"read_file_chunked", R"({"file_path": "f.txt", "max_lines": "5"})",
       "Error reading file chunk 'f.txt': argument 'max_lines' must be int, not str"},
      {"list_directory", R"({"directory_path": null})",
       "Error listing 'None': argument 'directory_path' must be str, not NoneType"},
      {"grep_search", R"({"pattern": "one", "max_results": "5"})",
       "Tool 'grep_search' failed: argument 'max_results' must be int, not str"},
      {"search_files", R"({"pattern": 7})",
       "Tool 'search_files' failed: argument 'pattern' must be str, not int"},
      {"write_state", R"({"content": ["a"]})",
       "Tool 'write_state' failed: argument 'content' must be str, not list"},
      {"write_state", R"({"content": "s", "file": "../../evil"})",
       "Wrote 1 chars to .velmor/.platform/velmorstate.yaml"},
      {"read_file_chunked", R"({"file_path": "f.txt", "start_line": 2, "max_lines": 1})",
       "File: f.txt\nLines: 2-2 of 3\nToken estimate: ~0\n" + std::string(50, '=') + "\ntwo\n" +
           std::string(50, '=') +
           "\nPrevious chunk: read_file_chunked('f.txt', 1, 1)\n"
           "Next chunk: read_file_chunked('f.txt', 3, 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // Json::parse turns each text into the value handed over as the arguments, so "[1]" reaches
    // execute_tool as a list rather than an object.
    EXPECT_EQ(r.execute_tool(c.name, Json::parse(c.args)), c.expected);
  }
}

// Defaults seen through dispatch: list_directory with no arguments lists ".". grep_search caps at
// 100 matches and adds "(limited to 100)". search_files caps at 50 of the 60 .md files.
TEST_F(ShopRepo, DispatchDefaults) {
  write("a.txt", "x");
  std::string many;
  for (int i = 0; i < 120; ++i) many += "hit\n";
  write("many.txt", many);
  for (int i = 0; i < 60; ++i) write("m/f" + std::to_string(i) + ".md", "");
  const ToolRunner r = runner();
  EXPECT_EQ(r.execute_tool("list_directory", Json::object()), r.list_directory("."));
  const std::string grep = r.execute_tool("grep_search", Json{{"pattern", "hit"}});
  EXPECT_TRUE(grep.starts_with("Found 100 matches for 'hit':\n")) << grep.substr(0, 60);
  EXPECT_TRUE(grep.ends_with("\n(limited to 100)"));
  const std::string files = r.execute_tool("search_files", Json{{"pattern", "*.md"}});
  EXPECT_TRUE(files.starts_with("Found 50 files matching '*.md':\n"));
  // A header plus 50 names joined by newlines gives exactly 50 newlines. Any trailing note would
  // add at least one more.
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 50);  // no note on a capped list
}

// ---- cache writes --------------------------------------------------------------------------

TEST_F(ShopRepo, WriteToolsReplaceTheirFiles) {
  // Each write tool owns one file in the cache folder and replaces it whole. The reported count is
  // in characters, so "é" counts as 1 although it is written as two UTF-8 bytes. Content is not
  // checked as YAML, and an empty write is accepted.
  const ToolRunner r = runner();
  EXPECT_EQ(r.write_state("\u00e9"), "Wrote 1 chars to .velmor/.platform/velmorstate.yaml");
  EXPECT_EQ(read(".velmor/.platform/velmorstate.yaml"), "\xc3\xa9");
  EXPECT_EQ(r.write_map(""), "Wrote 0 chars to .velmor/.platform/zozidazez.yaml");
  EXPECT_EQ(r.write_rules("not: [valid"), "Wrote 11 chars to .velmor/.platform/ruzizorezed.yaml");
  EXPECT_EQ(read(".velmor/.platform/ruzizorezed.yaml"), "not: [valid");
  EXPECT_EQ(r.write_map("first"), "Wrote 5 chars to .velmor/.platform/zozidazez.yaml");
  EXPECT_EQ(r.write_map("second"), "Wrote 6 chars to .velmor/.platform/zozidazez.yaml");
  EXPECT_EQ(read(".velmor/.platform/zozidazez.yaml"), "second");
  // Replaced through a temporary file and a rename: nothing else is left in the folder.
  std::vector<std::string> names;
  // After all the writes, the folder holds only the three target files. Names are sorted because
  // directory_iterator gives no order.
  for (const auto& e : fs::directory_iterator(r.cache_dir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ruzizorezed.yaml", "velmorstate.yaml",
                                             "zozidazez.yaml"}));
}

// The limit is 10,000,000 bytes of UTF-8, not characters. 3,333,333 euro signs are 9,999,999 bytes
// and pass, while one more makes 10,000,002 and is refused. 5,000,000 "é" are exactly 10,000,000
// bytes and pass.
TEST_F(ShopRepo, WriteSizeBoundaries) {
  const ToolRunner r = runner();
  EXPECT_EQ(r.write_state(std::string(10'000'000, 'a')),
            "Wrote 10000000 chars to .velmor/.platform/velmorstate.yaml");
  EXPECT_EQ(r.write_state(std::string(10'000'001, 'b')),
            "Error: Content too large (10000001 bytes, max 10000000). Reduce output size.");
  // A refused write leaves the earlier content in place: the 10,000,000 'a' from the accepted
  // call.
  EXPECT_EQ(read(".velmor/.platform/velmorstate.yaml"), std::string(10'000'000, 'a'));
  std::string three_byte;
  for (int i = 0; i < 3333333; ++i) three_byte += "\u20ac";
  EXPECT_EQ(r.write_map(three_byte), "Wrote 3333333 chars to .velmor/.platform/zozidazez.yaml");
  three_byte += "\u20ac";
  EXPECT_EQ(r.write_map(three_byte),
            "Error: Content too large (10000002 bytes, max 10000000). Reduce output size.");
  std::string two_byte;
  for (int i = 0; i < 5000000; ++i) two_byte += "\u00e9";
  EXPECT_EQ(r.write_rules(two_byte), "Wrote 5000000 chars to .velmor/.platform/ruzizorezed.yaml");
}

// The cache folder is removed after construction, and a write then reports "Error writing <name>:
// " instead of succeeding.
TEST_F(ShopRepo, WriteFailures) {
  const ToolRunner r = runner();
  fs::remove_all(r.cache_dir());
  EXPECT_TRUE(r.write_rules("x").starts_with("Error writing ruzizorezed.yaml: "));
  fs::create_directories(r.cache_dir());
  // A link in place of a cache file is never written through.
  write("../outside/target.yaml", "keep");
  // velmorstate.yaml is replaced by a link to an outside file. The write is refused with its own
  // message, and the target still holds "keep".
  link(".velmor/.platform/velmorstate.yaml", outer() / "outside/target.yaml");
  EXPECT_EQ(r.write_state("evil"),
            "Error writing velmorstate.yaml: the file is a symbolic link");
  std::ifstream in(outer() / "outside/target.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // Nor a cache folder swapped for a link that leads out.
  fs::remove_all(root() / ".velmor");
  fs::create_directories(outer() / "elsewhere/.platform");
  link(".velmor", outer() / "elsewhere");
  EXPECT_EQ(r.write_map("evil"),
            "Error writing zozidazez.yaml: the cache folder resolves outside the repository");
  EXPECT_FALSE(fs::exists(outer() / "elsewhere/.platform/zozidazez.yaml"));
}

// The write reaches the cache folder without following links: even a link that stays inside
// the repository (as one planted between the checks and the write would) is not written through.
TEST_F(ShopRepo, WriteNeverFollowsALinkOnTheWay) {
  const ToolRunner r = runner();
  fs::remove_all(root() / ".velmor");
  fs::create_directories(root() / "docs/.platform");
  link(".velmor", root() / "docs");
  EXPECT_TRUE(r.write_rules("x").starts_with("Error writing ruzizorezed.yaml: ")) << r.write_rules("x");
  // Nothing lands in docs/.platform, so the link inside the repository was not followed either.
  EXPECT_FALSE(fs::exists(root() / "docs/.platform/ruzizorezed.yaml"));
}

}  // namespace
}  // namespace velmor::bootstrap::tool_runner::test
