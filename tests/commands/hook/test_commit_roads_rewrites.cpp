// What a commit's record says after the commit was rewritten or its note written to by someone
// else, end to end with the hooks set-up installs: a person's reword of an agent's commit, a
// rebase pick whose conflict a person resolved, each action of a person's `rebase -i`, and a
// teammate's forged line fetched here.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"

// Named: the folder's tests compile as one file beside the other roads' own names.
namespace rewrite_roads {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::TempDir;
using namespace velmor::testing::commit;

const Env kSession = {{"VELMOR_AGENT", "claude-code"}, {"VELMOR_SESSION_ID", "s1"}};

RunResult hooked_ok(const Sandbox& box, const std::vector<std::string>& args,
                    const Env& env = kSession) {
  const RunResult r = git_hooked(box, args, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// The agent's change `cart` ends at a checked commit of `file` holding `text`.
std::string agents_commit(const Sandbox& box, const std::string& file, const std::string& text) {
  ready(box, "cart", "s1");
  box.write(file, text);
  box.git({"add", file});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), "cart", "s1"));
  hooked_ok(box, {"commit", "-q", "-m", "feat: cart"});
  return head(box);
}

// `velmor log --json` of HEAD: its entry.
Json log_entry(const Sandbox& box, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"log", "--json", "-n", "1"};
  args.insert(args.end(), more.begin(), more.end());
  const Json entries = velmor::testing::envelope(ok(box, args).out)["data"]["entries"];
  return entries.empty() ? Json(nullptr) : entries[0];
}

std::vector<std::string> slugs_of(const Json& entry) {
  std::vector<std::string> slugs;
  if (entry.is_object() && entry.contains("changes")) {
    for (const Json& change : entry["changes"]) slugs.push_back(change["slug"].get<std::string>());
  }
  return slugs;
}

// A person's plain `git commit --amend -m` of the commit that sealed an agent's change keeps the
// change in `log`, `log --change` and the MCP server's history: the record the amend carried
// speaks for the reworded commit, whose patch id is the same. `verify` passes it. The commit is
// still the agent's work, and says a person reworded it.
TEST(RewriteRoads, APersonsRewordKeepsTheAgentsChange) {
  Sandbox box;
  set_up(box);
  agents_commit(box, "a.txt", "a\n");
  hooked_ok(box, {"commit", "-q", "--amend", "-m", "feat: the cart"}, {});
  ok(box, {"sync"});

  const Json entry = log_entry(box);
  EXPECT_EQ(entry["subject"], "feat: the cart");
  EXPECT_EQ(entry["verdict"], "checked") << entry.dump();
  EXPECT_EQ(slugs_of(entry), std::vector<std::string>{"cart"}) << entry.dump();
  EXPECT_TRUE(entry["carried"].empty()) << entry.dump();
  EXPECT_EQ(entry["agent"], "claude-code") << entry.dump();
  EXPECT_EQ(entry["session_ids"], Json::array({"s1"})) << entry.dump();
  EXPECT_EQ(entry["reworded_by"], "human") << entry.dump();
  EXPECT_EQ(log_entry(box, {"--agent", "claude"})["subject"], "feat: the cart");
  EXPECT_NE(ok(box, {"log", "-n", "1", "--no-pager"})
                .out.find("checked (amend) · claude-code · m · session s1 · reworded by a person"),
            std::string::npos);
  EXPECT_EQ(slugs_of(log_entry(box, {"--change", "cart"})), std::vector<std::string>{"cart"});
  const RunResult mcp =
      box.run({"mcp", "serve"},
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_history",)"
              R"("arguments":{"limit":1},"_meta":{"io.modelcontextprotocol/protocolVersion":)"
              R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
              "\n");
  const Json answer = Json::parse(mcp.out.substr(0, mcp.out.find('\n')));
  EXPECT_EQ(slugs_of(answer["result"]["structuredContent"]["entries"][0]),
            std::vector<std::string>{"cart"})
      << mcp.out;
  EXPECT_EQ(call(box, {"verify", "HEAD^!"}).status, 0);
}

// `git pull --rebase` over a teammate's change to the same lines: the pick whose conflict a
// person resolved with new content (`rebase (continue)`) is a commit no hook checked. Its own
// record says so; the record git carried from the original is shown as the original's, never
// as this commit's verdict, and `verify` fails it.
TEST(RewriteRoads, AConflictedRebasePickIsShownAsWhatItIs) {
  Sandbox box;
  set_up(box);
  box.write("CHANGELOG", "log\n");
  box.git({"add", "CHANGELOG"});
  box.git({"commit", "-q", "--no-verify", "-m", "changelog"});
  box.git({"checkout", "-q", "-b", "topic"});
  const std::string original = agents_commit(box, "CHANGELOG", "log\nmine\n");
  box.git({"checkout", "-q", "main"});
  box.write("CHANGELOG", "log\ntheirs\n");
  box.git({"commit", "-q", "--no-verify", "-am", "theirs"});
  box.git({"checkout", "-q", "topic"});
  EXPECT_NE(git_hooked(box, {"rebase", "main"}, {}).status, 0);
  box.write("CHANGELOG", "log\ntheirs\nmine\n");
  box.git({"add", "CHANGELOG"});
  hooked_ok(box, {"rebase", "--continue"}, {});
  ok(box, {"sync"});

  const Json entry = log_entry(box);
  EXPECT_EQ(entry["verdict"], "unchecked") << entry.dump();
  EXPECT_EQ(entry["how"], "rebase");
  EXPECT_TRUE(slugs_of(entry).empty()) << entry.dump();
  EXPECT_EQ(entry["carried"],
            Json::parse(R"([{"commit":")" + original + R"(","verdict":"checked"}])"))
      << entry.dump();
  const RunResult shown = ok(box, {"log", "-n", "1", "--no-pager"});
  EXPECT_NE(shown.out.find("carried from " + original.substr(0, 7) + " (checked)"),
            std::string::npos)
      << shown.out;
  const RunResult verified = call(box, {"verify", "HEAD^!"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find(": unchecked: no attestation and no check passed for it"),
            std::string::npos)
      << verified.err;
}

// The agent's change `slug` ends at a checked commit that writes `text` into `file`.
void agents_change(const Sandbox& box, const std::string& slug, const std::string& file,
                   const std::string& text) {
  ready(box, slug, "s1");
  box.write(file, text);
  box.git({"add", file});
  box.write(".commit-attestation.yaml", attestation(staged_hash(box), slug, "s1"));
  hooked_ok(box, {"commit", "-q", "-m", "feat: " + slug});
}

// The lines 1 to 9, those numbered in `changed` replaced by its text.
std::string nine_lines(const std::map<int, std::string>& changed = {}) {
  std::string out;
  for (int i = 1; i <= 9; ++i) out += (changed.count(i) ? changed.at(i) : std::to_string(i)) + "\n";
  return out;
}

// The distinct lines of the commit's note: git copies the same line again at each rewrite.
std::size_t note_lines(const Sandbox& box, const std::string& rev) {
  std::set<std::string> lines;
  const std::string note = box.git({"notes", "--ref", "velmor", "show", rev});
  for (const std::string_view line : velmor::base::split_lines_basic(note)) {
    if (!velmor::base::strip(line).empty()) lines.emplace(line);
  }
  return lines.size();
}

// A person's `git rebase -i` of two commits an agent made, each checked: A (change c1, line 1 of
// a.txt) and B (change c2, b.txt), over a main that moved. The step under test acts on B (on the
// person's `fixup! A` for --autosquash); with a conflict, main holds what that step collides
// with, and the person resolves it by hand and continues.
struct RebaseCase {
  std::string name;
  std::string todo;  // what the second line of the todo becomes; "" keeps it
  bool autosquash = false;
  bool conflict = false;
  bool b_unchecked = false;  // B made with --no-verify by a person
  std::string rev;           // the commit judged
  std::string verdict;       // log's, with how git made it
  std::string agent;
  std::string reason;     // "" none
  bool reworded = false;  // said to be a person's reword
  int verify = 0;
  std::size_t lines = 0;  // distinct lines in its note
};

// Every maker `log` names of the commit a fixup or squash makes, each found by `log --agent`.
std::vector<std::string> makers_of_step(const std::string& name) {
  static const std::map<std::string, std::vector<std::string>> makers = {
      {"fixup", {"claude-code"}},
      {"fixup_of_unchecked", {"claude-code", "human"}},
      {"squash", {"claude-code"}},
      {"autosquash", {"claude-code", "human"}},
  };
  const auto found = makers.find(name);
  return found == makers.end() ? std::vector<std::string>{} : found->second;
}

std::vector<RebaseCase> rebase_cases() {
  const std::string unresolved = "no attestation and no check passed for it";
  return {
      {"pick", "", false, false, false, "HEAD", "checked (rebase)", "claude-code", "", false, 0, 2},
      {"pick_conflict", "", false, true, false, "HEAD", "unchecked (rebase)", "human", unresolved,
       false, 1, 2},
      {"reword", "reword", false, false, false, "HEAD", "checked (rebase)", "claude-code", "", true,
       0, 3},
      {"reword_conflict", "reword", false, true, false, "HEAD", "unchecked (rebase)", "human",
       unresolved, false, 1, 2},
      {"edit_amend", "edit", false, false, false, "HEAD", "checked (amend)", "human", "", false, 0,
       3},
      {"edit_conflict", "edit", false, true, false, "HEAD", "unchecked (rebase)", "human",
       unresolved, false, 1, 2},
      {"fixup", "fixup", false, false, false, "HEAD", "checked (rebase)", "claude-code", "", false,
       0, 4},
      {"fixup_conflict", "fixup", false, true, false, "HEAD", "unchecked (rebase)", "human",
       unresolved, false, 1, 4},
      {"fixup_of_unchecked", "fixup", false, false, true, "HEAD", "unchecked (rebase)", "human",
       "it combines 2 commits, 1 of them not checked", false, 1, 4},
      {"squash", "squash", false, false, false, "HEAD", "checked (rebase)", "claude-code", "",
       false, 0, 4},
      {"squash_conflict", "squash", false, true, false, "HEAD", "unchecked (rebase)", "human",
       unresolved, false, 1, 4},
      {"autosquash", "", true, false, false, "HEAD~1", "checked (rebase)", "claude-code", "", false,
       0, 4},
      {"autosquash_conflict", "", true, true, false, "HEAD~1", "unchecked (rebase)", "human",
       unresolved, false, 1, 4},
  };
}

class PersonsRebase : public ::testing::TestWithParam<RebaseCase> {};

// Each action of a person's `rebase -i` over checked commits: a pick, reword or fixup/squash that
// git applied alone is judged as the commits it carries or combines were (a reword stays the
// agent's, said to be reworded by a person); a step whose conflict a person resolved by hand is
// unchecked, the originals' records shown as carried; an amend at an `edit` stop is checked as
// the person's own commit.
TEST_P(PersonsRebase, JudgesEachStepAsItWasMade) {
  const RebaseCase& c = GetParam();
  Sandbox box;
  set_up(box);
  box.write("a.txt", nine_lines());
  box.git({"add", "a.txt"});
  box.git({"commit", "-q", "--no-verify", "-m", "lines"});
  box.git({"checkout", "-q", "-b", "topic"});
  agents_change(box, "c1", "a.txt", nine_lines({{1, "A"}}));
  if (c.b_unchecked) {
    box.write("b.txt", "b\n");
    box.git({"add", "b.txt"});
    hooked_ok(box, {"commit", "-q", "--no-verify", "-m", "b"}, {});
  } else {
    agents_change(box, "c2", "b.txt", "b\n");
  }
  if (c.autosquash) {
    box.write("a.txt", nine_lines({{1, "A"}, {5, "C"}}));
    box.git({"add", "a.txt"});
    hooked_ok(box, {"commit", "-q", "--fixup", "HEAD~1"}, {});
  }
  box.git({"checkout", "-q", "main"});
  if (!c.conflict) {
    box.write("m.txt", "m\n");
  } else if (c.autosquash) {
    box.write("a.txt", nine_lines({{5, "M"}}));
  } else {
    box.write("b.txt", "theirs\n");
  }
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--no-verify", "-m", "main moves"});
  box.git({"checkout", "-q", "topic"});

  const Env person = {
      {"GIT_SEQUENCE_EDITOR", c.todo.empty() ? "true" : "sed -i 2s/^pick/" + c.todo + "/"},
      {"GIT_EDITOR", "sed -i 1s/feat/Feat/"}};
  std::vector<std::string> rebase = {"rebase", "-q", "-i", "main"};
  if (c.autosquash) rebase.push_back("--autosquash");
  const RunResult stopped = git_hooked(box, rebase, person);
  EXPECT_EQ(stopped.status != 0, c.conflict) << stopped.out << stopped.err;
  if (c.conflict) {
    if (c.autosquash) {
      box.write("a.txt", nine_lines({{1, "A"}, {5, "CM"}}));
    } else {
      box.write("b.txt", "theirs\nb\n");
    }
    box.git({"add", "-A"});
    hooked_ok(box, {"rebase", "--continue"}, {{"GIT_EDITOR", "true"}});
  } else if (c.todo == "edit") {
    box.write("b.txt", "b\nmore\n");
    box.git({"add", "b.txt"});
    hooked_ok(box, {"commit", "-q", "--amend", "--no-edit"}, {});
    hooked_ok(box, {"rebase", "--continue"}, {});
  }
  ASSERT_FALSE(fs::exists(box.repo() / ".git/rebase-merge")) << "the rebase did not finish";
  ok(box, {"sync"});

  const Json entry = log_entry(box, {c.rev});
  EXPECT_EQ(entry["verdict"].get<std::string>() + " (" + entry["how"].get<std::string>() + ")",
            c.verdict)
      << entry.dump();
  EXPECT_EQ(entry["agent"], c.agent) << entry.dump();
  EXPECT_EQ(entry["reason"], c.reason.empty() ? Json(nullptr) : Json(c.reason)) << entry.dump();
  EXPECT_EQ(entry["reworded_by"], c.reworded ? Json("human") : Json(nullptr)) << entry.dump();
  EXPECT_EQ(call(box, {"verify", c.rev + "^!"}).status, c.verify);
  EXPECT_EQ(note_lines(box, c.rev), c.lines)
      << box.git({"notes", "--ref", "velmor", "show", c.rev});
  const std::vector<std::string> makers = makers_of_step(c.name);
  if (makers.empty()) return;
  EXPECT_EQ(entry["agents"], Json(makers)) << entry.dump();
  const std::string made = box.git({"rev-parse", c.rev}).substr(0, 40);
  for (const std::string& agent : makers) {
    const Json found = log_entry(box, {c.rev, "--agent", agent});
    EXPECT_EQ(found.is_object() ? found["commit"] : Json(nullptr), made) << agent;
  }
  EXPECT_NE(ok(box, {"log", "-n", "1", c.rev}).out.find(velmor::base::join(makers, ", ")),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Actions, PersonsRebase, ::testing::ValuesIn(rebase_cases()),
                         [](const ::testing::TestParamInfo<RebaseCase>& c) {
                           return c.param.name;
                         });

// A person's `rebase -i` that squashes three commits into one (`pick`, `squash`, `squash`): the
// commits the branch held are counted, never git's combination of the first two on the way, and
// the commit names each of their makers.
TEST(RewriteRoads, ASquashOfThreeCountsTheCommitsTheBranchHeld) {
  struct Case {
    const char* name;
    int unchecked;  // which of the three a person made with --no-verify; -1: none
    std::string verdict;
    std::string reason;
    std::vector<std::string> agents;
  };
  const std::vector<Case> cases = {
      {"all checked", -1, "checked", "", {"claude-code"}},
      {"the first unchecked",
       0,
       "unchecked",
       "it combines 3 commits, 1 of them not checked",
       {"human", "claude-code"}},
      {"the second unchecked",
       1,
       "unchecked",
       "it combines 3 commits, 1 of them not checked",
       {"claude-code", "human"}},
      {"the third unchecked",
       2,
       "unchecked",
       "it combines 3 commits, 1 of them not checked",
       {"claude-code", "human"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    set_up(box);
    box.write("base.txt", "base\n");
    box.git({"add", "base.txt"});
    box.git({"commit", "-q", "--no-verify", "-m", "base"});
    box.git({"checkout", "-q", "-b", "topic"});
    for (int i = 0; i < 3; ++i) {
      const std::string file = "f" + std::to_string(i) + ".txt";
      if (i == c.unchecked) {
        box.write(file, "person\n");
        box.git({"add", file});
        hooked_ok(box, {"commit", "-q", "--no-verify", "-m", "by hand"}, {});
      } else {
        agents_change(box, "c" + std::to_string(i), file, "agent\n");
      }
    }
    box.git({"checkout", "-q", "main"});
    box.write("m.txt", "m\n");
    box.git({"add", "m.txt"});
    box.git({"commit", "-q", "--no-verify", "-m", "main moves"});
    box.git({"checkout", "-q", "topic"});
    hooked_ok(box, {"rebase", "-q", "-i", "main"},
              {{"GIT_SEQUENCE_EDITOR", "sed -i 2,3s/^pick/squash/"}, {"GIT_EDITOR", "true"}});
    ASSERT_FALSE(fs::exists(box.repo() / ".git/rebase-merge")) << "the rebase did not finish";
    ok(box, {"sync"});

    const Json entry = log_entry(box);
    EXPECT_EQ(entry["verdict"], c.verdict) << entry.dump();
    EXPECT_EQ(entry["reason"], c.reason.empty() ? Json(nullptr) : Json(c.reason)) << entry.dump();
    EXPECT_EQ(entry["agents"], Json(c.agents)) << entry.dump();
    for (const std::string& agent : c.agents) {
      const Json found = log_entry(box, {"--agent", agent});
      EXPECT_EQ(found.is_object() ? found["commit"] : Json(nullptr), head(box)) << agent;
    }
  }
}

// A teammate appends a line to our note (the commit, `verdict: checked`, the hash of its own
// diff) and pushes: fetched here, it changes neither what `log` shows of our `--no-verify`
// commit nor lets `verify` pass it; both say that the lines disagree.
TEST(RewriteRoads, AForgedLineFetchedFromATeammateChangesNothingHere) {
  TempDir remote;
  Sandbox ours;
  set_up(ours);
  ours.git({"init", "-q", "--bare", remote.path().string()});
  ours.git({"remote", "add", "origin", remote.path().string()});
  ours.write("a.txt", "a\n");
  ours.git({"add", "a.txt"});
  hooked_ok(ours, {"commit", "-q", "--no-verify", "-m", "no check"}, {});
  const std::string made = head(ours);
  hooked_ok(ours, {"push", "-q", "-u", "origin", "main"}, {});
  ok(ours, {"sync"});
  hooked_ok(ours, {"push", "-q", "origin", "refs/notes/velmor"}, {});
  EXPECT_EQ(log_entry(ours)["verdict"], "unchecked");

  Sandbox theirs;
  theirs.git({"remote", "add", "origin", remote.path().string()});
  theirs.git({"fetch", "-q", "origin", "main", "refs/notes/velmor:refs/notes/velmor"});
  const std::string diff = theirs.git({"diff", made + "^", made});
  Json forged = {{"v", 1},
                 {"data",
                  {{"commit", made},
                   {"verdict", "checked"},
                   {"how", "commit"},
                   {"attestation", {{"staged_diff_hash", velmor::base::sha256_hex(diff)}}}}}};
  const std::string note = theirs.git({"notes", "--ref", "velmor", "show", made});
  theirs.git({"notes", "--ref", "velmor", "add", "-f", "-m", note + forged.dump(), made});
  theirs.git({"push", "-q", "origin", "refs/notes/velmor"});

  ok(ours, {"sync"});
  const Json entry = log_entry(ours);
  EXPECT_EQ(entry["records"], 2) << entry.dump();
  EXPECT_EQ(entry["verdict"], "unchecked") << entry.dump();
  EXPECT_EQ(entry["disagreeing"], "checked") << entry.dump();
  const RunResult verified = call(ours, {"verify", "HEAD^!"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find("no check: records disagree: checked"), std::string::npos)
      << verified.err;
}

}  // namespace rewrite_roads
