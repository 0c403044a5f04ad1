// The reading, listing and searching tools of the runner.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/tool_runner_fixture.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/bootstrap/tool_runner.hpp"

namespace velmor::bootstrap::tool_runner::test {
namespace {

// This is the 50-character rule line that read_file_chunked puts above and below the chunk. The
// tests split its output on this line.
const std::string kRule(50, '=');

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// ---- read_file -----------------------------------------------------------------------------

TEST_F(ShopRepo, ReadFileTexts) {
  write("empty.txt", "");
  // crlf.txt mixes CR LF and a lone CR, and read_file folds both to LF. The invalid byte in
  // bad.txt comes back as U+FFFD's three bytes. A leading byte order mark is returned as it is.
  write("crlf.txt", "a\r\nb\rc\n");
  write("bad.txt", "ok \xff end");
  write("bom.txt", "\xef\xbb\xbfhi");
  write("src/app.js", "app");
  write(".gitignore", "*.log\nsecret/\n");
  write("x.log", "ignored");
  write("secret/key.txt", "ignored too");
  link("via_link.txt", root() / "x.log");
  write("bin.dat", std::string("a\0b", 3));
  write("bin.log", std::string("a\0b", 3));
  fifo("pipe");
  write("../outside/s.txt", "secret");
  const ToolRunner r = runner();
  struct Case {
    std::string path;
    std::string expected;
  };
  // The rows show the order of checks. Existence comes before the ignore rules, so missing.log is
  // reported missing. Folders and the FIFO are "not a file". The ignore rules come before the
  // binary test, so bin.log is excluded while bin.dat is binary. via_link.txt is judged by its
  // target, x.log, so a link does not uncover an ignored file.
  const std::vector<Case> cases = {
      {"empty.txt", ""},
      {"crlf.txt", "a\nb\nc\n"},
      {"bad.txt", "ok \xef\xbf\xbd end"},
      {"bom.txt", "\xef\xbb\xbfhi"},
      {"shop/src/app.js", "app"},
      {"missing.txt", "Error: File 'missing.txt' does not exist"},
      {"missing.log", "Error: File 'missing.log' does not exist"},  // missing before ignored
      {"src", "Error: 'src' is not a file"},
      {".", "Error: '.' is not a file"},
      {"pipe", "Error: 'pipe' is not a file"},
      {"x.log", "Error: File 'x.log' is excluded by .gitignore/.velmorignore or exclude patterns"},
      {"secret/key.txt",
       "Error: File 'secret/key.txt' is excluded by .gitignore/.velmorignore or exclude patterns"},
      {"via_link.txt",
       "Error: File 'via_link.txt' is excluded by .gitignore/.velmorignore or exclude patterns"},
      {"bin.dat", "Error: File 'bin.dat' is a binary file and cannot be read as text"},
      {"bin.log", "Error: File 'bin.log' is excluded by .gitignore/.velmorignore or exclude patterns"},
      {"../outside/s.txt", "Error: Path traversal rejected: ../outside/s.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.read_file(c.path), c.expected);
  }
}

// The warning follows the token estimate. 40003 characters estimate 10000 tokens and come back
// plain; 40004 estimate 10001 and get the warning prefix. The hard limit is 5,000,000 bytes:
// exactly that size still reads, with a warning, and one byte more is refused.
TEST_F(ShopRepo, ReadFileLargeWarningAndSizeLimit) {
  write("a.txt", std::string(40003, 'a'));
  write("b.txt", std::string(40004, 'b'));
  write("max.txt", std::string(5'000'000, 'c'));
  write("over.txt", std::string(5'000'001, 'd'));
  const ToolRunner r = runner();
  EXPECT_EQ(r.read_file("a.txt"), std::string(40003, 'a'));
  EXPECT_EQ(r.read_file("b.txt"),
            "Warning: File 'b.txt' is large (~10001 tokens). Consider using read_file_chunked.\n\n" +
                std::string(40004, 'b'));
  EXPECT_TRUE(r.read_file("max.txt").starts_with("Warning: File 'max.txt' is large (~1250000"));
  EXPECT_EQ(r.read_file("over.txt"),
            "Error: File 'over.txt' is too large (5000001 bytes, max: 5000000). Use "
            "read_file_chunked instead.");
}

// ---- read_file_chunked ---------------------------------------------------------------------

TEST_F(ShopRepo, ReadChunkWindowInTheMiddleOfAFile) {
  // The file has 300 numbered lines and no final newline, which gives "of 300". With that newline
  // the count would be 301.
  std::string text = numbered_lines(300);
  text.pop_back();  // 300 lines, the last without a line end
  write("src/app.js", text);
  const std::string out = runner().read_file_chunked("src/app.js", 101, 50);
  std::string chunk;
  for (int i = 101; i <= 150; ++i) chunk += "line " + std::to_string(i) + (i < 150 ? "\n" : "");
  // The hints step by the window size: 101 − 50 = 51 for the previous chunk, and 150 + 1 = 151 for
  // the next.
  const std::string expected = "File: src/app.js\nLines: 101-150 of 300\nToken estimate: ~" +
                               std::to_string(count_tokens_estimate(chunk)) + "\n" + kRule +
                               "\n" + chunk + "\n" + kRule + "\n" +
                               "Previous chunk: read_file_chunked('src/app.js', 51, 50)\n"
                               "Next chunk: read_file_chunked('src/app.js', 151, 50)\n";
  EXPECT_EQ(out, expected);
}

// Each row gives a file, a start and a max, then the expected "Lines:" header and the exact text
// after the closing rule. It can also give the chunk between the rules.
TEST_F(ShopRepo, ReadChunkTable) {
  write("empty.txt", "");
  write("ab.txt", "a\nb\n");
  write("crlf.txt", "a\r\nb\r\nc");
  write("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  write("long.txt", numbered_lines(2000));
  write("ends.txt", "\n\n\n\n\n");
  const ToolRunner r = runner();
  struct Case {
    std::string path;
    std::int64_t start;
    std::int64_t max;
    std::string header;  // "Lines: ..." line
    std::string hints;   // text after the closing rule line
    std::string chunk;   // "" = not checked
  };
  // Traced rules: total counts an empty last line, so ab.txt has 3. A start below 1 becomes 1, and
  // a max above 1000 becomes 1000. end = start + max − 1, held to the total, so ten.txt 10, 5 ends
  // at 10. The previous hint starts at max(1, start − max) and appears only when start > 1, so
  // long.txt 30, 50 gives 1. The next hint starts at end + 1 and appears only when end < total, so
  // 5, 0 repeats 5, 0 in both hints.
  const std::vector<Case> cases = {
      {"empty.txt", 1, 100, "Lines: 1-1 of 1", "", ""},
      {"ab.txt", 1, 100, "Lines: 1-3 of 3", "", "a\nb\n"},
      {"crlf.txt", 1, 100, "Lines: 1-3 of 3", "", "a\nb\nc"},
      {"ten.txt", 0, 3, "Lines: 1-3 of 10", "Next chunk: read_file_chunked('ten.txt', 4, 3)\n",
       "1\n2\n3"},
      {"ten.txt", -7, 3, "Lines: 1-3 of 10", "Next chunk: read_file_chunked('ten.txt', 4, 3)\n",
       ""},
      {"ten.txt", 10, 5, "Lines: 10-10 of 10",
       "Previous chunk: read_file_chunked('ten.txt', 5, 5)\n", "10"},
      {"ten.txt", 5, 0, "Lines: 5-4 of 10",
       "Previous chunk: read_file_chunked('ten.txt', 5, 0)\n"
       "Next chunk: read_file_chunked('ten.txt', 5, 0)\n",
       ""},
      {"long.txt", 30, 50, "Lines: 30-79 of 2001",
       "Previous chunk: read_file_chunked('long.txt', 1, 50)\n"
       "Next chunk: read_file_chunked('long.txt', 80, 50)\n",
       ""},
      {"long.txt", 1, 5000, "Lines: 1-1000 of 2001",
       "Next chunk: read_file_chunked('long.txt', 1001, 1000)\n", ""},
      {"ends.txt", 6, 1, "Lines: 6-6 of 6", "Previous chunk: read_file_chunked('ends.txt', 5, 1)\n",
       ""},
      {"ends.txt", 2, 2, "Lines: 2-3 of 6",
       "Previous chunk: read_file_chunked('ends.txt', 1, 2)\n"
       "Next chunk: read_file_chunked('ends.txt', 4, 2)\n",
       "\n"},
      // A window far below zero: the hints still carry the exact numbers.
      {"ten.txt", 5, INT64_MIN, "Lines: 5--9223372036854775804 of 10",
       "Previous chunk: read_file_chunked('ten.txt', 9223372036854775813, -9223372036854775808)\n"
       "Next chunk: read_file_chunked('ten.txt', -9223372036854775803, -9223372036854775808)\n",
       ""},
  };
  // The header is checked only as a prefix, since the token figure varies. The hints are taken
  // after the last rule line, found with rfind, so the opening rule is not mistaken for it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.start) + " " + std::to_string(c.max));
    const std::string out = r.read_file_chunked(c.path, c.start, c.max);
    EXPECT_TRUE(out.starts_with("File: " + c.path + "\n" + c.header + "\nToken estimate: ~"))
        << out.substr(0, 80);
    const std::size_t close = out.rfind("\n" + kRule + "\n");
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(out.substr(close + kRule.size() + 2), c.hints);
    if (!c.chunk.empty()) {
      // The chunk starts just after the first rule line and its newline, and it ends before the
      // newline that precedes the closing rule.
      const std::size_t open = out.find(kRule + "\n") + kRule.size() + 1;
      EXPECT_EQ(out.substr(open, close - open), c.chunk);
    }
  }
  // With default arguments, the empty file gives one empty line between the rules, an estimate of
  // 0 and no hints.
  EXPECT_EQ(r.read_file_chunked("empty.txt"),
            "File: empty.txt\nLines: 1-1 of 1\nToken estimate: ~0\n" + kRule + "\n\n" + kRule +
                "\n");
}

// A start past the line count is an error, not an empty window: ten.txt allows start 10 but not
// 11. The chunked reader's limit is 50,000,000 bytes, ten times read_file's, and a file of exactly
// that size is still read.
TEST_F(ShopRepo, ReadChunkErrors) {
  write("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  write("max.txt", std::string(50'000'000, 'a'));
  write("over.txt", std::string(50'000'001, 'a'));
  mkdir("dir");
  const ToolRunner r = runner();
  EXPECT_EQ(r.read_file_chunked("ten.txt", 11, 5),
            "Error: start_line 11 is beyond file length (10 lines)");
  EXPECT_EQ(r.read_file_chunked("dir"), "Error: 'dir' is not a file");
  EXPECT_EQ(r.read_file_chunked("../x"), "Error: Path traversal rejected: ../x");
  EXPECT_TRUE(r.read_file_chunked("max.txt", 1, 1).starts_with("File: max.txt\nLines: 1-1 of 1\n"));
  EXPECT_EQ(r.read_file_chunked("over.txt"),
            "Error: File 'over.txt' is too large (50000001 bytes, max: 50000000) even for chunked "
            "reading.");
}

// ---- list_directory ------------------------------------------------------------------------

TEST_F(ShopRepo, ListDirectory) {
  // Setup: names in the root, a node_modules folder and a file of that name in src, entries
  // excluded by .gitignore, and links of each kind under src.
  write("B.txt", "12");
  write("a.txt", "1234");
  write("_x", "");
  write("node_modules/pkg.js", "");
  write("src/node_modules", "a file of that name");
  write("gen/out.js", "");
  write("gen2/keep.txt", "");
  write(".gitignore", "gen/out.js\ngen2/\n");
  write("src/inner/x.txt", "");
  link("src/file_link", root() / "a.txt");
  link("src/broken", root() / "nowhere");
  link("src/dir_in", root() / "src/inner");
  write("../outside/big.txt", "0123456789");
  link("src/dir_out", outer() / "outside");
  link("src/dir_root", root());
  link("src/file_out", outer() / "outside/big.txt");
  link("src/broken_out", outer() / "outside/nothing");
  fifo("src/pipe");
  const ToolRunner r = runner();
  // The listing sorts byte-wise, so "B.txt" and "_x" come before "a.txt". Files get a size and
  // folders a trailing slash. The node_modules folder is pruned, but .velmor is shown. gen2/ still
  // appears because a "gen2/" rule matches only what lies under it.
  EXPECT_EQ(r.list_directory("."),
            "Contents of '.':\n  .gitignore (17 bytes)\n  .velmor/\n  B.txt (2 bytes)\n"
            "  _x (0 bytes)\n  a.txt (4 bytes)\n  gen/\n  gen2/\n  src/");
  // Only a folder named node_modules is pruned; the file of that name is listed. A link to a
  // folder inside is shown as a folder, while links to an outside folder or to the root are marked
  // external. A file link shows its target's size. A broken link inside and the FIFO show 0 bytes.
  // Links that lead to outside files, present or not, are left out.
  EXPECT_EQ(r.list_directory("src"),
            "Contents of 'src':\n  broken (0 bytes)\n  dir_in/\n"
            "  dir_out/ -> [external symlink]\n  dir_root/ -> [external symlink]\n"
            "  file_link (4 bytes)\n  inner/\n  node_modules (19 bytes)\n  pipe (0 bytes)");
  // A folder whose entries are all excluded gives a message, not an empty listing. "shop/gen2" is
  // resolved with the leading name stripped, but the message echoes the path as given.
  EXPECT_EQ(r.list_directory("gen"), "Directory 'gen' is empty or all contents excluded");
  EXPECT_EQ(r.list_directory("shop/gen2"),
            "Directory 'shop/gen2' is empty or all contents excluded");
  EXPECT_EQ(r.list_directory("nope"), "Error: Directory 'nope' does not exist");
  EXPECT_EQ(r.list_directory("a.txt"), "Error: 'a.txt' is not a directory");
  EXPECT_EQ(r.list_directory("../outside"), "Error: Path traversal rejected: ../outside");
  // A link to an outside folder is rejected when it is listed directly, although it appears in its
  // parent's listing with the external marker.
  EXPECT_EQ(r.list_directory("src/dir_out"), "Error: Path traversal rejected: src/dir_out");
}

// ---- grep_search ---------------------------------------------------------------------------

TEST_F(ShopRepo, GrepCaseAndFormat) {
  // Matching ignores case. Each hit is printed as "file:line: text", with trailing white space
  // stripped and leading white space kept.
  write("notes.txt", "todo: a   \n  Todo b\t\nnothing\nTODO\n");
  write("win.txt", "bar\r\nfoo\r\nfood\r\n");
  write("uni.txt", "\xc3\xa4pfel\n");  // "äpfel"
  const ToolRunner r = runner();
  EXPECT_EQ(r.grep_search("TODO", "notes.txt"),
            "Found 3 matches for 'TODO':\nnotes.txt:1: todo: a\nnotes.txt:2:   Todo b\n"
            "notes.txt:4: TODO");
  EXPECT_EQ(r.grep_search("foo$"), "Found 1 matches for 'foo$':\nwin.txt:2: foo");
  // Case folding reaches non-ASCII letters: the upper-case pattern finds the lower-case line.
  EXPECT_EQ(r.grep_search("\xc3\x84PFEL"), "Found 1 matches for '\xc3\x84PFEL':\nuni.txt:1: \xc3\xa4pfel");
  EXPECT_EQ(r.grep_search("zzz"), "No matches for 'zzz'");
  // A pattern that does not compile gives a message starting "Invalid regex: " in place of search
  // results.
  EXPECT_TRUE(r.grep_search("(").starts_with("Invalid regex: "));
}

// The limit is inclusive: 1000 characters search normally and 1001 are refused. The wide pattern
// is 2002 bytes but is reported as 1001.
TEST_F(ShopRepo, GrepPatternLength) {
  write("f.txt", std::string(1000, 'a') + "\n");
  const ToolRunner r = runner();
  EXPECT_EQ(r.grep_search(std::string(1001, 'a')), "Error: Pattern too long (1001 chars, max 1000)");
  EXPECT_TRUE(r.grep_search(std::string(1000, 'a')).starts_with("Found 1 matches"));
  std::string wide;
  for (int i = 0; i < 1001; ++i) wide += "\u00e9";  // counted in characters
  EXPECT_EQ(r.grep_search(wide), "Error: Pattern too long (1001 chars, max 1000)");
}

// With max 3, the output is the header, 3 entries and the note, which makes 4 newlines. The cap
// applies to the total across files.
TEST_F(ShopRepo, GrepCap) {
  write("f.txt", "hit\nhit\nhit\nhit\nhit\n");
  write("g.txt", "hit\nhit\nhit\n");
  const ToolRunner r = runner();
  const std::string capped = r.grep_search("hit", "*", 3);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 4);
  EXPECT_TRUE(capped.starts_with("Found 3 matches for 'hit':\n"));
  EXPECT_TRUE(capped.ends_with("\n(limited to 3)"));
  EXPECT_EQ(r.grep_search("hit", "g.txt", 3),
            "Found 3 matches for 'hit':\ng.txt:1: hit\ng.txt:2: hit\ng.txt:3: hit\n(limited to 3)");
  // Max 0 still reports one match. Together with max 3 stopping at 3, this traces a limit that is
  // compared after each match is added.
  EXPECT_EQ(r.grep_search("hit", "g.txt", 0), "Found 1 matches for 'hit':\ng.txt:1: hit\n(limited to 0)");
}

// files_of takes the text between each newline and the next colon, which is the file name, and
// sorts the names so the check does not depend on walk order.
TEST_F(ShopRepo, GrepFilePattern) {
  write("x.py", "hit\n");
  write("src/app.py", "hit\n");
  write("src/pkg/mod.py", "hit\n");
  write("src/readme.md", "hit\n");
  const ToolRunner r = runner();
  auto files_of = [&](const std::string& file_pattern) {
    std::vector<std::string> files;
    const std::string out = r.grep_search("hit", file_pattern);
    std::size_t pos = out.find('\n');
    while (pos != std::string::npos) {
      const std::size_t end = out.find(':', pos + 1);
      files.push_back(out.substr(pos + 1, end - pos - 1));
      pos = out.find('\n', pos + 1);
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(files_of("*.py"), (V{"src/app.py", "src/pkg/mod.py", "x.py"}));
  EXPECT_EQ(files_of("src/*.py"), (V{"src/app.py", "src/pkg/mod.py"}));
  EXPECT_EQ(files_of("**/*.py"), (V{"src/app.py", "src/pkg/mod.py"}));
  EXPECT_EQ(files_of("readme.md"), (V{"src/readme.md"}));
}

// Every file here has a line matching "^a+$" or "zzz", except the ones the search must skip:
// over.txt at 5,000,001 bytes (max.txt is exactly 5,000,000), the pruned node_modules and build
// folders (but not "Build"), the ignored gen/, the binary bin.dat, links to outside files or
// folders, and the FIFO. alias.txt links inside the root and is searched under its own name.
TEST_F(ShopRepo, GrepSkipsWhatItMustNotRead) {
  write("max.txt", std::string(4'999'999, 'a') + "\n");
  write("over.txt", std::string(5'000'000, 'a') + "\n");
  write("node_modules/lib.js", "aaa\n");
  write("build/out.js", "aaa\n");
  write("Build/kept.js", "aaa\n");
  write("gen/x.js", "aaa\n");
  write(".gitignore", "gen/\n");
  write("bin.dat", std::string("aaa\0", 4));
  write("../outside/secret.txt", "aaa\n");
  link("leak.txt", outer() / "outside/secret.txt");
  write("inner.txt", "zzz\n");
  link("alias.txt", root() / "inner.txt");
  write("../outside/d/deep.txt", "aaa\n");
  link("outdir", outer() / "outside/d");
  fifo("pipe");
  const ToolRunner r = runner();
  const std::string out = r.grep_search("^a+$|zzz", "*", 100);
  std::vector<std::string> files;
  for (std::size_t pos = out.find('\n'); pos != std::string::npos; pos = out.find('\n', pos + 1)) {
    files.push_back(out.substr(pos + 1, out.find(':', pos + 1) - pos - 1));
  }
  std::sort(files.begin(), files.end());
  // The pipe in the tree also shows that the search finishes without blocking on it.
  EXPECT_EQ(files, (std::vector<std::string>{"Build/kept.js", "alias.txt", "inner.txt", "max.txt"}))
      << out.substr(0, 300);
}

// The binary test looks at the first 8192 bytes only, as for reading.
TEST_F(ShopRepo, GrepBinaryTestSamplesTheHead) {
  // late's zero sits at 8192, just past the sample, and early's at 8191, the sample's last byte.
  // exact.txt is 4 + 8188 = 8192 bytes with no zero, and short.txt's zero lies inside the sample.
  // So only late and exact are searched.
  std::string late(9000, 'a');
  late[8192] = '\0';
  std::string early(9000, 'a');
  early[8191] = '\0';
  write("late.txt", late + "\nhit\n");
  write("early.txt", early + "\nhit\n");
  write("exact.txt", "hit\n" + std::string(8188, 'a'));  // exactly the sample's size
  write("short.txt", std::string("hit\n\0", 5));
  const std::string out = runner().grep_search("^hit$");
  std::vector<std::string> entries;
  for (std::size_t pos = out.find('\n'); pos != std::string::npos; pos = out.find('\n', pos + 1)) {
    entries.push_back(out.substr(pos + 1, out.find('\n', pos + 1) - pos - 1));
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"exact.txt:1: hit", "late.txt:2: hit"})) << out;
}

// Whole-text search with a line-by-line check must find exactly what a line-by-line search
// finds, also for patterns whose verdict depends on the line's edges.
TEST_F(ShopRepo, GrepLineSemantics) {
  write("f.txt", "a\n\nfoo\n x\ttodo\ntodo first\nab\ncd\n");
  const ToolRunner r = runner();
  struct Case {
    std::string pattern;
    std::string lines;  // matching line numbers, joined by ","
  };
  const std::vector<Case> cases = {
      {"^$", "2,8"},              // the empty line and the one after the final line end
      {"b\\ncd", ""},             // never across lines
      {"b\\s*c", ""},
      {"(?<!\\s)foo", "3"},       // nothing before the line's start
      {"\\Atodo", "5"},           // the subject is the line
      {"todo\\Z", "4"},
      {"o$", "3,4"},
      {"a(?!\\s)", "1,6"},      // the line's end is no white space
      {"d\\s*+$", "7"},           // possessive
      {"(?>a|ab)$", "1"},         // atomic: "ab" is not retried as "a" + "b"
      {"\\bfirst\\b", "5"},
      {"[^x]+$", "1,3,4,5,6,7"},
  };
  // Each hit is found by the text "\nf.txt:"; pos + 7 skips the newline and the six characters of
  // "f.txt:" to reach the line number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string out = r.grep_search(c.pattern, "f.txt");
    std::string lines;
    for (std::size_t pos = out.find("\nf.txt:"); pos != std::string::npos;
         pos = out.find("\nf.txt:", pos + 1)) {
      const std::size_t num = pos + 7;
      if (!lines.empty()) lines += ',';
      lines += out.substr(num, out.find(':', num) - num);
    }
    EXPECT_EQ(lines, c.lines) << out;
  }
}

// The same, against a plain line-by-line search as the oracle, over many pattern shapes.
TEST_F(ShopRepo, GrepAgreesWithALineByLineSearch) {
  // The text holds empty and white-space-only lines, tabs, punctuation, multi-byte letters,
  // letters whose case folding reaches ASCII, and a last line, "end", with no newline.
  const std::string text =
      "alpha beta\n\n  gamma\t\nBETA-alpha\nfoo.bar(baz)\n\xce\xa9mega \xc3\xa9t\xc3\xa9\n"
      "tab\there\nNeedleMar\xe2\x84\xaa" "er \xc5\xbf" "ign CAF\xc3\x89 needlemarke\n"
      "end";
  write("t.txt", text);
  const std::vector<std::string> patterns = {
      "alpha", "^alpha", "alpha$", "a.*a", "\\s+$", "^\\s*$", "\\bbeta\\b", "[^a-z]+",
      "(alpha|gamma)\\s", "a\\s*\\n", "\\w+\\(\\w+\\)", "\\x{3A9}", "\xc3\x89T",
      "\\t", "x?", "(?i:BETA)-", "(?<word>al)pha", "beta\\s*$", "^(?!alpha)", "e\\z",
      "(?<=-)alpha", "\\S+\\s*+$", "(a|ab)(c|bcd)(d*)", "^.{0,3}$", "\\d*$",
      // Plain literals, found by a scan before the line is searched: the Kelvin sign and the
      // long s match k and s, a non-ASCII letter its other case.
      "needlemarker", "SIGN", "caf\xc3\xa9", "alpha beta", "mega \xc3\xa9", "-alpha", "ab", "end"};
  const ToolRunner r = runner();
  // The oracle compiles each pattern case-insensitive with Python syntax and applies it to one
  // line at a time, so any gap in grep's whole-text search shows up as a difference.
  base::RegexOptions options;
  options.case_insensitive = true;
  options.python_syntax = true;
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const base::Regex oracle(pattern, options);
    ASSERT_TRUE(oracle.ok()) << oracle.error();
    std::vector<std::string> expected;
    std::size_t pos = 0;
    // The oracle splits on LF only and numbers lines from 1. rstrip on each expected line matches
    // grep's stripping of trailing white space.
    for (int n = 1;; ++n) {
      std::size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
      if (oracle.search(line).matched()) expected.push_back("t.txt:" + std::to_string(n) + ": " + std::string(base::rstrip(line)));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    const std::string out = r.grep_search(pattern, "t.txt");
    std::vector<std::string> got;
    // A "No matches" answer gives an empty list; otherwise each line after the header is one
    // entry, so a mismatch shows as a vector difference.
    if (!out.starts_with("No matches")) {
      std::size_t at = out.find('\n');
      while (at != std::string::npos) {
        const std::size_t next = out.find('\n', at + 1);
        got.push_back(out.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
      }
    }
    EXPECT_EQ(got, expected) << out;
  }
}

// Line ends as the search sees them: CR LF and a lone CR end a line like LF, wherever they
// stand (first byte, last byte, runs of them, next to non-ASCII text, past the first 32 bytes).
TEST_F(ShopRepo, GrepFoldsLineEnds) {
  // Each row writes f.txt afresh. The expected value is everything after the header, so the line
  // numbers show how CR, CR LF and LF were counted.
  struct Case {
    std::string text;
    std::string expected;  // the output's lines after the header
  };
  const std::string pad(40, '.');
  const std::vector<Case> cases = {
      {"\rhit", "f.txt:2: hit"},
      {"hit\r", "f.txt:1: hit"},
      {"a\r\r\nhit\r\n", "f.txt:3: hit"},
      {"a\n\rhit\r\rhit", "f.txt:3: hit\nf.txt:5: hit"},
      {pad + "\r\n" + pad + "\rhit " + pad + "\r\n", "f.txt:3: hit " + pad},
      {"caf\xc3\xa9\r\nHIT \xc3\xa9\rx\xff hit", "f.txt:2: HIT \xc3\xa9\nf.txt:3: x\xef\xbf\xbd hit"},
      {"\r\n\r\n\r\nhit", "f.txt:4: hit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write("f.txt", c.text);
    const std::string out = runner().grep_search("hit", "f.txt");
    const std::size_t header = out.find('\n');
    ASSERT_NE(header, std::string::npos) << out;
    EXPECT_EQ(out.substr(header + 1), c.expected);
  }
}

// A literal is found wherever it stands, also in the last bytes of a file, where the scan
// no longer tries sixteen places at a time, and across the sixteen-byte steps.
TEST_F(ShopRepo, GrepFindsLiteralsAtTheEdges) {
  // Leads of 0 to 39 put the literal at each offset across several sixteen-byte steps. The file's
  // mixed case still matches the lower-case pattern.
  for (std::size_t lead = 0; lead < 40; ++lead) {
    SCOPED_TRACE(lead);
    write("f.txt", std::string(lead, 'n') + "NeedleMarker");
    EXPECT_EQ(runner().grep_search("needlemarker", "f.txt"),
              "Found 1 matches for 'needlemarker':\nf.txt:1: " + std::string(lead, 'n') + "NeedleMarker");
    // A newline before the literal's last letter must give no match, so the literal scan never
    // joins text across a line end.
    write("f.txt", std::string(lead, 'n') + "NeedleMarke\nr");
    EXPECT_EQ(runner().grep_search("needlemarker", "f.txt"), "No matches for 'needlemarker'");
  }
}

// Files past the size read whole at once take the sample first: the same verdicts.
TEST_F(ShopRepo, GrepBinaryTestOnBigFiles) {
  // Each file exceeds 70,000 bytes. late's zero at 8192 lies past the sample, and tail's zero is
  // its last byte, far beyond it, so both files are searched. early's zero at 8191 makes it
  // binary.
  std::string late(70000, 'a');
  late[8192] = '\0';
  std::string early(70000, 'a');
  early[8191] = '\0';
  std::string tail(70000, 'a');
  tail.back() = '\0';
  write("late.txt", late + "\nhit\n");
  write("early.txt", early + "\nhit\n");
  write("tail.txt", "hit\n" + tail);
  const std::string out = runner().grep_search("^hit$");
  std::vector<std::string> entries;
  for (std::size_t pos = out.find('\n'); pos != std::string::npos; pos = out.find('\n', pos + 1)) {
    entries.push_back(out.substr(pos + 1, out.find('\n', pos + 1) - pos - 1));
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"late.txt:2: hit", "tail.txt:1: hit"})) << out;
}

TEST_F(ShopRepo, GrepLimitHitCountsAsNoMatch) {
  write("f.txt", "ok\n" + std::string(40, 'a') + "!\nok\n");
  const std::string out = runner().grep_search("(a+)+$|ok");
  EXPECT_EQ(out, "Found 2 matches for '(a+)+$|ok':\nf.txt:1: ok\nf.txt:3: ok");
}

// ---- search_files --------------------------------------------------------------------------

TEST_F(ShopRepo, SearchFiles) {
  // Setup: README files at two depths, a pruned node_modules copy, the ignored ignored.md, and two
  // links under docs, one broken inside the root and one to an outside file.
  write("README.md", "");
  write("docs/README.txt", "");
  write("docs/a/b/c.md", "");
  write("src/docs/x.md", "");
  write("node_modules/README.md", "");
  write(".gitignore", "ignored.md\n");
  write("ignored.md", "");
  link("docs/broken.md", root() / "gone.md");
  link("docs/out.md", outer() / "elsewhere.md");
  const ToolRunner r = runner();
  auto sorted = [&](const std::string& pattern) {
    const std::string out = r.search_files(pattern);
    std::vector<std::string> lines;
    std::size_t pos = out.find('\n');
    while (pos != std::string::npos) {
      const std::size_t end = out.find('\n', pos + 1);
      lines.push_back(out.substr(pos + 1, end == std::string::npos ? end : end - pos - 1));
      pos = end;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted("README*"), (V{"README.md", "docs/README.txt"}));
  EXPECT_EQ(sorted("docs/*"), (V{"docs/README.txt", "docs/a/b/c.md", "docs/broken.md"}));
  EXPECT_EQ(sorted("**/*.md"), (V{"docs/a/b/c.md", "docs/broken.md", "src/docs/x.md"}));
  // No match gives a fixed message. One hit gives a count of 1 and a single path with no trailing
  // newline.
  EXPECT_EQ(r.search_files("*.rs"), "No files matching '*.rs'");
  EXPECT_EQ(r.search_files("README.md"), "Found 1 files matching 'README.md':\nREADME.md");
}

}  // namespace
}  // namespace velmor::bootstrap::tool_runner::test
