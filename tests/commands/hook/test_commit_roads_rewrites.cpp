// What a commit's record says after the commit was rewritten or its note written to by someone
// else, end to end with the hooks set-up installs: a person's reword of an agent's commit, a
// rebase pick whose conflict a person resolved, and a teammate's forged line fetched here.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/hook/commit_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"

// Named: the folder's tests compile as one file beside the other roads' own names.
namespace rewrite_roads {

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
// speaks for the reworded commit, whose patch id is the same. `verify` passes it.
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
