// Runs every ```console block of README.md and docs/*.md against the built velmor, and fails when
// one no longer shows what velmor prints.
//
// In a block, a line starting with `$ ` is a command (a line ending in `\` goes on on the next);
// the lines up to the next command are what it prints, standard error merged in as a terminal
// shows it; a line `...` stands for any lines. Each block runs in one bash, in a scratch
// repository laid out as the documents write it (HOME /home/dev, the repository /home/dev/shop,
// one commit, user Ada Lovelace <dev@example.com>), velmor first on PATH, the platform left at
// its built-in address, which points nowhere. Commit ids, session ids, times, dates, durations,
// versions and the resolver's words are masked on both sides before they are compared.
//
// An HTML comment right above a block asks for more: `<!-- example:` and words on its first
// line, then lines of shell run unseen before the commands, in their shell (they must succeed),
// then `-->`:
//   continues      the scratch (files, not the shell) of the block before in the same file
//   empty          a repository without commits
//   outside        the commands start in the home folder, and no repository is made
//   claude codex gemini cursor opencode   those agents' folders in the repository
// Commands shown without their output belong in ```sh blocks, which are not run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

extern char** environ;

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

struct Command {
  int line = 0;  // in the document
  std::string text;
  std::vector<std::string> expected;
};

struct Block {
  int line = 0;  // the opening fence
  std::set<std::string> words;
  std::string preparation;
  std::vector<Command> commands;
};

struct Document {
  std::string name;  // as shown in messages: README.md, docs/setup.md
  std::vector<Block> blocks;
  std::vector<std::string> faults;  // blocks that cannot be run as written
};

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::set<std::string>& known_words() {
  static const std::set<std::string> words = {"continues", "empty",  "outside", "claude",
                                              "codex",     "gemini", "cursor",  "opencode"};
  return words;
}

// The directive comment that ends on the line above `fence` (0-based), if any.
void read_directive(const std::vector<std::string>& lines, std::size_t fence, Block& block,
                    Document& doc) {
  if (fence == 0 || lines[fence - 1].find("-->") == std::string::npos) return;
  std::size_t start = fence - 1;
  while (lines[start].rfind("<!--", 0) != 0) {
    if (start == 0) return;
    --start;
  }
  const std::string opening = "<!-- example:";
  if (lines[start].rfind(opening, 0) != 0) return;
  std::string first = lines[start].substr(opening.size());
  if (start == fence - 1) first = first.substr(0, first.find("-->"));
  std::istringstream words(first);
  for (std::string word; words >> word;) {
    if (known_words().count(word) == 0) {
      doc.faults.push_back(doc.name + ":" + std::to_string(start + 1) + ": unknown word '" + word +
                           "' in the example comment");
    }
    block.words.insert(word);
  }
  for (std::size_t i = start + 1; i + 1 < fence; ++i) block.preparation += lines[i] + "\n";
}

Document read_document(const fs::path& root, const std::string& name) {
  Document doc{name, {}, {}};
  const std::vector<std::string> lines = read_lines(root / name);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    const bool console = lines[i] == "```console";
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end].rfind("```", 0) != 0) ++end;
    if (console) {
      Block block;
      block.line = static_cast<int>(i + 1);
      read_directive(lines, i, block, doc);
      for (std::size_t k = i + 1; k < end; ++k) {
        const std::string& line = lines[k];
        if (line.rfind("$ ", 0) == 0) {
          Command command{static_cast<int>(k + 1), line.substr(2), {}};
          while (!command.text.empty() && command.text.back() == '\\' && k + 1 < end) {
            command.text += "\n" + lines[++k];
          }
          block.commands.push_back(std::move(command));
        } else if (!block.commands.empty()) {
          block.commands.back().expected.push_back(line);
        } else {
          break;
        }
      }
      if (block.commands.empty() || lines[i + 1].rfind("$ ", 0) != 0) {
        doc.faults.push_back(doc.name + ":" + std::to_string(i + 1) +
                             ": a console block begins with a command (`$ `); output alone "
                             "belongs in a ```text block");
      } else {
        doc.blocks.push_back(std::move(block));
      }
    }
    i = end;
  }
  return doc;
}

// What differs from run to run, or from machine to machine, masked alike on both sides.
std::string masked(std::string line) {
  static const std::vector<std::pair<std::regex, std::string>> masks = [] {
    std::vector<std::pair<std::regex, std::string>> list;
    const auto add = [&](const char* pattern, const char* with) {
      list.emplace_back(std::regex(pattern, std::regex::ECMAScript | std::regex::optimize), with);
    };
    add("(cannot resolve host [^ ]+:) .*", "$1 <resolver>");
    add("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<uuid>");
    add("\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d+)?)?(Z|[+-]\\d{2}:?\\d{2})?",
        "<time>");
    add("\\d{4}-\\d{2}-\\d{2}|\\b\\d{8}(T\\d{6}Z)?\\b", "<date>");
    add("\\b\\d{2}-\\d{2} \\d{2}:\\d{2}\\b|\\b\\d{2}:\\d{2}(:\\d{2})?\\b", "<time>");
    add("\\b[0-9a-f]{7,64}\\b", "<id>");
    add("\\b\\d+(\\.\\d+)?(ms|s)\\b|(\"duration_seconds\":)\\d+", "$3<duration>");
    add("\\b\\d+\\.\\d+\\.\\d+\\b", "<version>");
    return list;
  }();
  for (const auto& [pattern, with] : masks) line = std::regex_replace(line, pattern, with);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// The expected lines against the printed ones, masked. When they differ, a small diff: "-" shown,
// "+" printed, around the lines both hold in the same order; the printed lines a "..." stood for
// are left out where nothing else in their stretch differs.
struct Comparison {
  bool same = true;
  std::string diff;
};

Comparison compare(const std::vector<std::string>& expected,
                   const std::vector<std::string>& printed) {
  const std::size_t n = expected.size(), m = printed.size();
  std::vector<std::string> want(n), got(m);
  std::transform(expected.begin(), expected.end(), want.begin(), masked);
  std::transform(printed.begin(), printed.end(), got.begin(), masked);
  // fits[i][j]: expected[i..] stands for printed[j..].
  std::vector<std::vector<char>> fits(n + 1, std::vector<char>(m + 1, 0));
  fits[n][m] = 1;
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      fits[i][j] = want[i] == "..." ? fits[i + 1][j] || (j < m && fits[i][j + 1])
                                    : j < m && want[i] == got[j] && fits[i + 1][j + 1];
    }
  }
  Comparison result;
  result.same = fits[0][0] != 0;
  if (result.same) return result;

  // The longest run of lines both hold in order, "..." aside.
  std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = want[i] != "..." && want[i] == got[j]
                         ? common[i + 1][j + 1] + 1
                         : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::string> rows;
  std::size_t i = 0, j = 0;
  const auto gap = [&](std::size_t to_i, std::size_t to_j) {
    bool dots = false, others = false;
    for (std::size_t k = i; k < to_i; ++k) (want[k] == "..." ? dots : others) = true;
    if (dots && !others) {
      rows.push_back("  ...");
    } else {
      for (std::size_t k = i; k < to_i; ++k)
        rows.push_back(want[k] == "..." ? "  ..." : "- " + expected[k]);
      for (std::size_t k = j; k < to_j; ++k) rows.push_back("+ " + printed[k]);
    }
    i = to_i, j = to_j;
  };
  for (std::size_t a = 0, b = 0; a < n && b < m;) {
    if (want[a] != "..." && want[a] == got[b] && common[a][b] == common[a + 1][b + 1] + 1) {
      gap(a, b);
      rows.push_back("  " + printed[b]);
      i = ++a, j = ++b;
    } else if (common[a + 1][b] >= common[a][b + 1]) {
      ++a;
    } else {
      ++b;
    }
  }
  gap(n, m);
  // Three lines of context around what differs.
  std::vector<bool> shown(rows.size(), false);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k][0] == ' ') continue;
    for (std::size_t c = k > 3 ? k - 3 : 0; c < std::min(rows.size(), k + 4); ++c) shown[c] = true;
  }
  for (std::size_t k = 0; k < rows.size();) {
    std::size_t skipped = 0;
    while (k + skipped < rows.size() && !shown[k + skipped]) ++skipped;
    if (skipped > 0) result.diff += "  (" + std::to_string(skipped) + " lines as shown)\n";
    k += skipped;
    if (k < rows.size()) result.diff += rows[k++] + "\n";
  }
  return result;
}

// A scratch laid out as the documents write it.
class Scratch {
 public:
  explicit Scratch(const std::set<std::string>& words)
      : home_(root_.path() / "home" / "dev"), repo_(home_ / "shop") {
    // Installed as the README's two commands install it: ~/.local/bin, on a login shell's PATH.
    fs::create_directories(home_ / ".local" / "bin");
    fs::create_symlink(velmor_binary(), home_ / ".local" / "bin" / "velmor");
    root_.write("home/dev/.profile", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
    root_.write("home/dev/.gitconfig",
                "[user]\n\tname = Ada Lovelace\n\temail = dev@example.com\n"
                "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    if (words.count("outside") != 0) return;
    std::string script = "mkdir shop && cd shop && git init -q";
    for (const char* agent : {"claude", "codex", "gemini", "cursor", "opencode"}) {
      if (words.count(agent) != 0) script += std::string(" && mkdir .") + agent;
    }
    if (words.count("empty") == 0) {
      script += " && echo '# shop' > README.md && git add README.md && git commit -qm Start";
    }
    const RunResult made = run_program({"bash", "-c", script}, options(home_));
    EXPECT_EQ(made.status, 0) << made.out << made.err;
  }

  // bash in `cwd` with the scratch's environment: nothing of the outer one but what the
  // sanitizers read, so that every machine prints the same.
  RunOptions options(const fs::path& cwd) const {
    RunOptions run;
    run.cwd = cwd;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const std::string name = item.substr(0, item.find('='));
      if (name.find("SAN_OPTIONS") == std::string::npos) run.env[name] = std::nullopt;
    }
    run.env["PATH"] = (home_ / ".local" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    run.env["HOME"] = home_.string();
    run.env["USER"] = run.env["LOGNAME"] = "dev";
    run.env["TERM"] = "xterm-256color";
    run.env["LANG"] = "C.UTF-8";
    run.env["TZ"] = "UTC";
    run.env["GIT_CONFIG_NOSYSTEM"] = "1";
    // A leak check at each of velmor's exits took a third of the examples' time; the other
    // end-to-end tests look for leaks on these roads.
    const char* asan = std::getenv("ASAN_OPTIONS");
    run.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    run.stdin_closed = true;
    run.timeout_seconds = 180;
    return run;
  }

  const fs::path& root() const { return root_.path(); }
  fs::path start(const std::set<std::string>& words) const {
    return words.count("outside") != 0 ? home_ : repo_;
  }

 private:
  TempDir root_;
  fs::path home_;
  fs::path repo_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each command follows a line of its own that starts with this byte, so that the merged output
// can be cut into what each printed.
constexpr char kMark = '\x1e';

void run_block(const Document& doc, const Block& block, std::unique_ptr<Scratch>& scratch) {
  if (!scratch || block.words.count("continues") == 0) {
    scratch = std::make_unique<Scratch>(block.words);
  }
  const fs::path cwd = scratch->start(block.words);
  const std::string where = doc.name + ":" + std::to_string(block.line);
  // The preparation runs in the same shell, so that what it exports or where it goes holds for
  // the commands; what it prints is kept apart, and shown only when it fails.
  const fs::path prepared = scratch->root() / "preparation.log";
  std::string script = "exec 3>&1 >'" + prepared.string() + "' 2>&1\nset -e\n" + block.preparation +
                       "set +e\nexec 1>&3 3>&- 2>&1\n";
  for (const Command& command : block.commands) {
    script += "printf '\\036\\n'\n" + command.text + "\n";
  }
  // A job left in the background would hold the output open.
  script += "kill $(jobs -p) 2>/dev/null; wait\n";
  const RunResult ran = run_program({"bash", "-c", script}, scratch->options(cwd));
  ASSERT_FALSE(ran.timed_out) << where << ": the example did not end";
  if (ran.out.find(kMark) == std::string::npos) {
    std::ifstream log(prepared);
    ADD_FAILURE() << where << ": the example's preparation failed (status " << ran.status << "):\n"
                  << log.rdbuf();
    return;
  }
  const std::string output = replace_all(ran.out, scratch->root().string(), "");
  std::vector<std::string> pieces;
  for (std::size_t at = output.find(kMark); at != std::string::npos;) {
    const std::size_t next = output.find(kMark, at + 1);
    pieces.push_back(output.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    at = next;
  }
  for (std::size_t k = 0; k < block.commands.size(); ++k) {
    const Command& command = block.commands[k];
    std::vector<std::string> printed;
    if (k < pieces.size()) {
      std::istringstream lines(pieces[k]);
      for (std::string line; std::getline(lines, line);) printed.push_back(line);
    }
    const Comparison comparison = compare(command.expected, printed);
    if (!comparison.same) {
      ADD_FAILURE() << doc.name << ":" << command.line << ": $ " << command.text
                    << "\nprints otherwise than the document shows (- shown, + printed):\n"
                    << comparison.diff;
    }
  }
}

// A document's stories (a block and the blocks that continue it) run side by side, four at a
// time: one after another, a long document took minutes on a busy machine. They share nothing but
// the next story's number; velmor runs in processes of its own.
void run_document(const std::string& name) {
  const Document doc = read_document(source_root(), name);
  for (const std::string& fault : doc.faults) ADD_FAILURE() << fault;
  std::vector<std::vector<const Block*>> stories;
  for (const Block& block : doc.blocks) {
    if (stories.empty() || block.words.count("continues") == 0) stories.emplace_back();
    stories.back().push_back(&block);
  }
  std::atomic<std::size_t> next{0};
  const auto tell = [&] {
    for (std::size_t k = next++; k < stories.size(); k = next++) {
      std::unique_ptr<Scratch> scratch;
      for (const Block* block : stories[k]) run_block(doc, *block, scratch);
    }
  };
  std::vector<std::thread> tellers;
  for (std::size_t k = 0; k < std::min<std::size_t>(4, stories.size()); ++k)
    tellers.emplace_back(tell);
  for (std::thread& teller : tellers) teller.join();
}

// The comparison itself: a runner that found everything the same would pass every document.
TEST(ExampleComparison, MasksWhatVariesAndLetsDotsStandForAnyLines) {
  EXPECT_TRUE(compare({"[main 2b03867] Add it", "...", "exit 0"},
                      {"[main e30ce48] Add it", "a", "b", "exit 0"})
                  .same);
  EXPECT_TRUE(compare({"  ◆ #1  2025-06-02T09:14:05Z  sealed  1s"},
                      {"  ◆ #1  2026-12-15T10:02:24Z  sealed  14s"})
                  .same);
  EXPECT_TRUE(compare({"..."}, {}).same);
  const Comparison drifted = compare({"a", "...", "exit 1"}, {"a", "b", "exit 0"});
  EXPECT_FALSE(drifted.same);
  EXPECT_EQ(drifted.diff, "  a\n  ...\n- exit 1\n+ b\n+ exit 0\n");
  EXPECT_FALSE(compare({}, {"more"}).same);
  EXPECT_FALSE(compare({"exit 0"}, {"exit 1"}).same);
}

std::vector<std::string> document_names() {
  std::vector<std::string> names;
  std::istringstream list(VELMOR_DOCUMENTS);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

// The lines of a document outside its fenced blocks, with their numbers.
std::vector<std::pair<int, std::string>> prose_lines(const fs::path& file) {
  std::vector<std::pair<int, std::string>> prose;
  bool fenced = false;
  int number = 0;
  for (const std::string& line : read_lines(file)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
    } else if (!fenced) {
      prose.emplace_back(number, line);
    }
  }
  return prose;
}

// The anchors GitHub gives a document's headings: lower case, spaces as "-", other punctuation
// but "-" and "_" left out, and "-1", "-2" after a repeated one.
std::set<std::string> anchors(const fs::path& file) {
  std::set<std::string> found;
  for (const auto& [number, line] : prose_lines(file)) {
    if (line.rfind("#", 0) != 0) continue;
    std::string anchor;
    for (const char c : line.substr(line.find_first_not_of('#'))) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == ' ') {
        anchor += '-';
      } else if (std::isalnum(byte) != 0 || c == '-' || c == '_' || byte >= 0x80) {
        anchor += static_cast<char>(std::tolower(byte));
      }
    }
    anchor.erase(0, anchor.find_first_not_of('-'));
    std::string unique = anchor;
    for (int n = 1; found.count(unique) != 0; ++n) unique = anchor + "-" + std::to_string(n);
    found.insert(unique);
  }
  return found;
}

// Every link between the documents leads to a file, and to a heading of it, that exist.
TEST(DocumentLinks, LeadToFilesAndHeadingsThatExist) {
  const fs::path root = source_root();
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  static const std::regex code("`[^`]*`");
  for (const std::string& name : document_names()) {
    for (const auto& [number, line] : prose_lines(root / name)) {
      const std::string text = std::regex_replace(line, code, "");
      for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
        const std::string target = (*it)[1];
        if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
        const std::string path = target.substr(0, target.find('#'));
        const std::string anchor =
            target.find('#') == std::string::npos ? "" : target.substr(target.find('#') + 1);
        const fs::path file =
            path.empty() ? root / name : (root / name).parent_path() / fs::path(path);
        const std::string where = name + ":" + std::to_string(number) + ": (" + target + ")";
        if (!fs::exists(file)) {
          ADD_FAILURE() << where << " leads to no file";
        } else if (!anchor.empty() && anchors(file).count(anchor) == 0) {
          ADD_FAILURE() << where << " leads to no heading of "
                        << file.lexically_relative(root).string();
        }
      }
    }
  }
}

// One suite a document, so that CTest runs the documents side by side. The build lists them
// (README.md and docs/*.md), and lists them again when one comes or goes.
class Examples : public ::testing::Test {
 public:
  explicit Examples(std::string name) : name_(std::move(name)) {}
  void TestBody() override { run_document(name_); }

 private:
  std::string name_;
};

const bool registered = [] {
  for (const std::string& name : document_names()) {
    std::string suite = name.substr(0, name.rfind('.'));
    std::replace_if(
        suite.begin(), suite.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
    ::testing::RegisterTest(suite.c_str(), "PrintWhatVelmorPrints", nullptr, name.c_str(), __FILE__,
                            __LINE__, [name]() -> ::testing::Test* { return new Examples(name); });
  }
  return true;
}();

}  // namespace
}  // namespace velmor::testing
