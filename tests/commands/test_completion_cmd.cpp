// `velmor completion` and `velmor manual`: each script loads in its shell (where that shell is
// installed) and completes from the command tree; the manual page has a section per command
// and renders without a warning. The scripts and the page come from in-process calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/app/groups.hpp"
#include "velmor/base/text.hpp"

namespace {

using velmor::testing::lines_of;

namespace fs = std::filesystem;
using velmor::testing::call_velmor;
using velmor::testing::RunResult;
using velmor::testing::TempDir;

bool installed(const std::string& program) {
  return velmor::testing::run_program({"sh", "-c", "command -v " + program}).status == 0;
}

// Drives zsh's line editor in a pseudo-terminal: types the line and a tab; a compadd wrapper
// prints each candidate on a line of its own as "CAND:<word>". The rest is typed only once the
// completion has ended (a function run after it says so): zsh gives up completing while more
// keys wait.
constexpr const char* kZshDriver = R"ZSH(
zmodload zsh/zpty
zpty z 'zsh -f -i'
zpty -w z "PS1='' PROMPT_EOL_MARK=''; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'compadd() { local -a o; builtin compadd -O o "$@"; print -rl -- "" "CAND:${^o[@]}" > /dev/tty; }'
zpty -w z 'compdone() { print -rl -- "" "COMP""DONE" > /dev/tty; }'
zpty -w z 'print READY""-MARK'
zpty -r z out '*READY-MARK*'
zpty -w z 'comppostfuncs=(compdone)'
zpty -w -n z "$2"$'\t'
zpty -r z out '*COMPDONE*'
zpty -w -n z $'\C-u'
zpty -w z 'print DONE""-MARK'
zpty -r z rest '*DONE-MARK*'
print -r -- "$out" | tr -d '\r' | sed -n 's/^CAND://p'
zpty -d z
)ZSH";

// The words `shell` offers when the cursor stands at the end of `line`.
std::vector<std::string> offered(const std::string& shell, const fs::path& folder,
                                 const std::string& line) {
  RunResult r;
  if (shell == "bash") {
    // bash splits the line at COMP_WORDBREAKS, "=" included.
    std::vector<std::string> argv{
        "bash",
        "--norc",
        "--noprofile",
        "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _velmor; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        (folder / "velmor").string()};
    std::string word;
    for (char c : line) {
      if (c == ' ' || c == '=') {
        if (!word.empty()) argv.push_back(word);
        if (c == '=') argv.emplace_back("=");
        word.clear();
      } else {
        word += c;
      }
    }
    argv.push_back(word);
    r = velmor::testing::run_program(argv);
  } else if (shell == "fish") {
    r = velmor::testing::run_program({"fish", "--no-config", "-c",
                                      "source $argv[1]; complete -C $argv[2]",
                                      (folder / "velmor.fish").string(), line});
  } else {
    r = velmor::testing::run_program({"zsh", "-f", "-c", kZshDriver, "zsh", folder.string(), line});
  }
  EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
  std::vector<std::string> words;
  for (const std::string& entry : lines_of(r.out)) {
    std::string word = entry.substr(0, entry.find('\t'));
    // fish offers an option's value with the option before it ("--to=implement").
    if (word.starts_with("--") && word.find('=') != std::string::npos)
      word.erase(0, word.find('=') + 1);
    words.push_back(word);
  }
  return words;
}

struct CompletionCase {
  std::string line;
  std::string offered;      // among the words offered
  std::string not_offered;  // never offered ("" for no check)
};

TEST(Completion, EachShellLoadsItsScriptAndCompletesFromTheCommandTree) {
  const std::vector<CompletionCase> cases = {
      {"velmor led", "ledger", ""},
      {"velmor ", "completion", "manual"},             // a hidden command stays hidden
      {"velmor ledger mark ", "tests-run", "sealed"},  // refused by hand: never offered
      {"velmor ledger mark --agent ", "codex-cli", ""},
      {"velmor loop advance --to=im", "implement", ""},
      {"velmor rules context --phase ", "pre_commit", ""},
      // `help` takes a command path: the tree again below it, without options.
      {"velmor help ", "loop", "manual"},
      {"velmor help loop ", "advance", "--slug"},
      {"velmor help ledger m", "mark", ""},
  };
  const std::vector<std::pair<std::string, std::string>> shells = {
      {"bash", "velmor"}, {"zsh", "_velmor"}, {"fish", "velmor.fish"}};
  int tried = 0;
  for (const auto& [shell, file] : shells) {
    if (!installed(shell)) continue;
    ++tried;
    TempDir folder;
    const RunResult script = call_velmor({"completion", shell});
    ASSERT_EQ(script.status, 0) << script.err;
    folder.write(file, script.out);
    for (const CompletionCase& c : cases) {
      const std::vector<std::string> words = offered(shell, folder.path(), c.line);
      EXPECT_NE(std::find(words.begin(), words.end(), c.offered), words.end())
          << shell << " on '" << c.line << "' offered: " << velmor::base::join(words, " ");
      if (!c.not_offered.empty()) {
        EXPECT_EQ(std::find(words.begin(), words.end(), c.not_offered), words.end())
            << shell << " on '" << c.line;
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "none of bash, zsh, fish installed";
}

// The changes in flight change as velmor is used: the scripts ask velmor for them each time
// (`velmor __complete`), which answers from the repository of the working folder and says
// nothing else, in or outside a repository. bash runs its completion function here; zsh's and
// fish's scripts ask the same question.
TEST(Completion, TheChangesInFlightComeFromVelmorAsYouType) {
  velmor::testing::Sandbox box;
  for (const char* slug : {"feat-a", "fix-b"})
    ASSERT_EQ(box.run({"loop", "start", slug}).status, 0);
  TempDir folder;
  folder.write("velmor", call_velmor({"completion", "bash"}).out);
  const std::string path =
      velmor::testing::velmor_binary().parent_path().string() + ":/usr/bin:/bin";
  // The words bash offers with the cursor at the end of `line`, run in `cwd`.
  const auto offered_in = [&](const fs::path& cwd, const std::string& line) {
    std::vector<std::string> argv{"bash",
                                  "--norc",
                                  "--noprofile",
                                  "-c",
                                  "source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
                                  "COMP_CWORD=$(($# - 1)); _velmor; "
                                  "if ((${#COMPREPLY[@]})); then printf '%s\\n' "
                                  "\"${COMPREPLY[@]}\"; fi",
                                  "bash",
                                  (folder.path() / "velmor").string()};
    for (std::string_view word : velmor::base::split_whitespace(line)) argv.emplace_back(word);
    if (line.ends_with(' ')) argv.emplace_back("");
    velmor::testing::RunOptions options = box.run_options("", {{"PATH", path}});
    options.cwd = cwd;
    const RunResult r = velmor::testing::run_program(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << line;
    return lines_of(r.out);
  };
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, Words>> cases = {
      {"velmor loop abandon ", {"feat-a", "fix-b"}},
      {"velmor loop report f", {"feat-a", "fix-b"}},
      {"velmor loop status fe", {"feat-a"}},
      {"velmor ledger mark tests-run --slug ", {"feat-a", "fix-b"}},
      {"velmor attest --summary x --slug fi", {"fix-b"}},
      {"velmor attest --type ", {"feature", "bug-fix", "refactor", "docs", "test", "chore"}},
      {"velmor attest --agent codex", {"codex-cli"}},
      {"velmor help led", {"ledger"}},
  };
  for (const auto& [line, words] : cases) {
    Words got = offered_in(box.repo(), line);
    std::sort(got.begin(), got.end());
    Words want = words;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << line;
  }
  ASSERT_EQ(box.run({"loop", "abandon", "feat-a", "--reason", "not needed"}).status, 0);
  EXPECT_EQ(offered_in(box.repo(), "velmor loop report "), Words{"fix-b"});
  EXPECT_EQ(offered_in(box.home(), "velmor loop report "), Words{});
  const RunResult direct = box.run({"__complete", "ledger show|--slug"});
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(direct.out, "fix-b\n");
  for (const char* key : {"loop report|9", "no such|1", "attest|--summary", ""}) {
    const RunResult none = box.run({"__complete", key});
    EXPECT_EQ(none.status, 0) << key;
    EXPECT_EQ(none.out + none.err, "") << key;
  }

  const std::string zsh = call_velmor({"completion", "zsh"}).out;
  EXPECT_NE(zsh.find("values=(${(f)\"$(command velmor __complete \"$1\" 2>/dev/null)\"})"),
            std::string::npos)
      << zsh;
  const std::string fish = call_velmor({"completion", "fish"}).out;
  EXPECT_NE(fish.find("    command velmor __complete $argv[1] 2>/dev/null\n"), std::string::npos)
      << fish;
  for (const char* key : {"loop abandon|1", "ledger mark|--slug", "attest|--slug"}) {
    EXPECT_NE(zsh.find(std::string("{_velmor_live \"") + key + "\"}"), std::string::npos) << key;
    EXPECT_NE(fish.find(std::string("(__velmor_live \"") + key + "\")"), std::string::npos) << key;
  }
}

TEST(Completion, AnUnknownShellIsAUsageErrorNamingTheKnownOnes) {
  const RunResult r = call_velmor({"completion", "tcsh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  for (const char* shell : {"'bash'", "'zsh'", "'fish'"})
    EXPECT_NE(r.err.find(shell), std::string::npos) << r.err;
}

TEST(Manual, HasASectionPerCommandAndRendersWithoutWarnings) {
  const RunResult r = call_velmor({"manual"});
  ASSERT_EQ(r.status, 0) << r.err;
  const velmor::cli::Command& root = velmor::app::main();
  for (const std::string& name : root.list_commands()) {
    const velmor::cli::Command* command = root.get_command(name);
    const bool listed =
        r.out.find(".SH \"VELMOR " + velmor::base::upper(name) + "\"\n") != std::string::npos;
    EXPECT_EQ(listed, !command->is_hidden()) << name;
  }
  EXPECT_NE(r.out.find(".SS \"velmor ledger mark\""), std::string::npos);
  if (!installed("groff")) GTEST_SKIP() << "groff not installed";
  TempDir folder;
  const fs::path page = folder.write("velmor.1", r.out);
  // As groff lays it out by default, and as `man` does in a terminal of 80 columns.
  for (const std::vector<std::string>& width :
       {std::vector<std::string>{}, std::vector<std::string>{"-Tutf8", "-rLL=78n"}}) {
    std::vector<std::string> argv = {"groff", "-ww", "-z", "-man"};
    argv.insert(argv.end(), width.begin(), width.end());
    argv.push_back(page.string());
    const RunResult lint = velmor::testing::run_program(argv);
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.err, "");
  }
}

}  // namespace
