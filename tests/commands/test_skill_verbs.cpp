// The `skills` group: personal skills in a temporary HOME, the repository's skill cache, and
// hosted scopes on the fake platform, called in process; one case keeps the real binary as
// end-to-end smoke.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/platform_command.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::envelope;
using velmor::testing::Reply;
using velmor::testing::RunResult;
using velmor::testing::status_line;
namespace output = velmor::display::output;

// The key is handed to the fixture together with the command group.
constexpr const char* kSkillsKey = "sk-skills-key";
// A route pattern with placeholders that the fake platform matches; a linked project's requests go
// to paths such as /api/agent/scopes/project/42/skills.
constexpr const char* kSkills = "/api/agent/scopes/{scope}/{scope_id}/skills";

class Skills : public velmor::testing::PlatformCommand {
 protected:
  Skills() : PlatformCommand({"skills"}, kSkillsKey) {}

  // Where a personal skill is saved: HOME/.velmor/user/skills/<slug>/SKILL.md. The add message
  // prints this same path, and the hosted test checks that nothing was written there.
  fs::path skill_file(const std::string& slug) const {
    return box_.home() / ".velmor" / "user" / "skills" / slug / "SKILL.md";
  }
};

TEST_F(Skills, PersonalAddFromFileAndStdinThenShow) {
  box_.write("debug.md", "---\nname: own\n---\n# Debug\n\nRun [bold]it[/bold]\n");
  // The slug comes from the name: "Debug flow" becomes "debug-flow", the folder name used in the
  // saved path.
  RunResult add = run({"add", "debug.md", "-n", "Debug flow", "-d", "How to debug"}, false);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "");
  EXPECT_EQ(add.out, status_line(output::Status::success, "Skill saved: Debug flow (debug-flow)") +
                         "  saved to your personal (local) context \u2014 " +
                         skill_file("debug-flow").string() + "\n");

  // Through the real binary with "-" as the source: stdin is stored byte for byte, leading spaces
  // included, with an empty description and a null scopeId for a personal item.
  RunResult piped =
      run_binary({"add", "-", "-n", "Release checklist", "--json"}, false, "  keep my spaces  \n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(envelope(piped.out)["data"], Json::parse(R"({"primitive":"skill","operation":"created","item":{
      "id":"personal:skill:release-checklist","owningScope":"personal","scopeId":null,"status":"active",
      "metadata":{"name":"Release checklist","description":""},"slug":"release-checklist",
      "content":"  keep my spaces  \n","enabled":true,"contextType":"skill:release-checklist"}})"));

  RunResult list = run({"show"}, false);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "Skills\n\u2500\u2500\u2500\u2500\u2500\u2500\n"
            "  Debug flow (personal)\n"
            "  Release checklist (personal)\n");
  RunResult detail = run({"show", "debug-flow"}, false);
  EXPECT_EQ(detail.status, 0);
  EXPECT_NE(detail.out.find("Debug flow\n  source: personal\n  status: enabled\n"), std::string::npos) << detail.out;
  // The body is printed as content: bracket markup stays literal, and the source file's own front
  // matter is kept as part of the skill.
  EXPECT_NE(detail.out.find("Run [bold]it[/bold]"), std::string::npos) << "the body is markdown, never markup";
  EXPECT_NE(detail.out.find("name: own"), std::string::npos) << "the file's own front matter is content";

  // The text form adds a hint line to the error. The --json form fails with the bare message on
  // the error stream and nothing on the output stream.
  RunResult missing = run({"show", "nope"}, false);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            status_line(output::Status::error,
                        "Skill not found: nope\nRun velmor skills show to list available skills."));
  // --json fails as the text form does.
  const RunResult missing_json = run({"show", "nope", "--json"}, false);
  EXPECT_EQ(missing_json.status, 1);
  EXPECT_EQ(missing_json.out, "");
  EXPECT_EQ(missing_json.err, "Skill not found: nope\n");
}

TEST_F(Skills, AddRefusesBadSourcesAndSlugs) {
  box_.write("empty.md", " \n\n\t\n");
  fs::create_directories(box_.repo() / "adir");
  // 5 MiB of content, above the 4 MiB limit named in the expected message.
  box_.write("big.md", std::string(5 * 1024 * 1024, 'x'));
  box_.write("ok.md", "# ok\n");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"add", "missing.md", "-n", "x"}, "", "File not found: missing.md"},
      {{"add", "adir", "-n", "x"}, "", "File not found: adir"},
      {{"add", "empty.md", "-n", "x"}, "", "Skill content is empty."},
      {{"add", "-", "-n", "x"}, "   \n\n", "Skill content is empty."},
      {{"add", "big.md", "-n", "x"}, "", "File too large (over 4 MiB): big.md"},
      {{"add", "ok.md", "-n", "x", "--slug", "../../evil"}, "", "invalid skill slug '../../evil': it holds a path separator"},
      {{"add", "ok.md", "-n", "x", "--slug", "a\\b"}, "", "invalid skill slug 'a\\\\b': it holds a path separator"},
      {{"add", "ok.md", "-n", "x", "--slug", ".."}, "", "invalid skill slug '..': it holds \"..\""},
  };
  // Every case gets --json appended, so each error is checked in its bare form: status 1, empty
  // output, the message alone on the error stream.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = run(args, false, c.stdin_data);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // In the backslash case, the message shows the slug with its backslash escaped: "a\\\\b" in
    // the source is the text a\\b.
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // A refused "../../evil" slug must leave nothing outside the skills folder.
  EXPECT_FALSE(fs::exists(box_.home() / ".velmor" / "evil"));
  EXPECT_FALSE(fs::exists(box_.home() / "evil"));

  ASSERT_EQ(run({"add", "ok.md", "-n", "Same"}, false).status, 0);
  // The name "Same" becomes the slug "same", which already exists. With --force the second save
  // succeeds and reports operation "updated".
  RunResult taken = run({"add", "ok.md", "-n", "Same"}, false);
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, status_line(output::Status::error,
                                   "a personal skill 'same' already exists \u2014 use --force to overwrite"));
  RunResult forced = run({"add", "ok.md", "-n", "Same", "--force", "--json"}, false);
  EXPECT_EQ(envelope(forced.out)["data"]["operation"], "updated");
}

TEST_F(Skills, CachedProjectSkillsMergeWithPersonalOnesWithoutAFetch) {
  link();
  box_.write("p.md", "mine");
  // --local saves a personal skill even though the repository is linked.
  ASSERT_EQ(run({"add", "p.md", "-n", "Spec", "--local"}).status, 0);
  box_.write(".velmor/.platform/skills/spec.md", "---\nname: Spec (project)\n---\nproject spec\n");
  box_.write(".velmor/.platform/skills/review.md",
             "---\nname: Review\ncategory: quality\npersonas: [reviewer, lead]\nscope: platform\n---\n\nbody\n");
  // A front matter that is a list, not a mapping, counts as content: the skill is listed by its
  // context type "skill:odd", and its whole text is kept as content.
  box_.write(".velmor/.platform/skills/odd.md", "---\n- a list\n---\nbody");
  box_.write(".velmor/.platform/skills.json", "[]");

  RunResult text = run({"show"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The cached spec.md shares the slug of the personal Spec, and only the personal one is listed.
  // Review shows its category, "(velmor)" for the platform scope, and its personas after the
  // arrow.
  EXPECT_EQ(text.out,
            "Skills\n\u2500\u2500\u2500\u2500\u2500\u2500\n"
            "  Spec (personal)\n"
            "  skill:odd\n"
            "  Review (quality) (velmor) \u2192 reviewer, lead\n");
  RunResult json = run({"show", "--json"});
  Json skills = envelope(json.out)["data"]["skills"];
  // The linked project's id, 42, becomes the scopeId of project items; the platform-scoped item
  // gets null.
  ASSERT_EQ(skills.size(), 2u) << "a linked repository's --json leaves personal items out";
  EXPECT_EQ(skills[0]["id"], "project:skill:odd");
  EXPECT_EQ(skills[0]["scopeId"], 42);
  EXPECT_EQ(skills[0]["content"], "---\n- a list\n---\nbody") << "a front matter that is no mapping is content";
  EXPECT_EQ(skills[1]["id"], "platform:skill:review");
  EXPECT_EQ(skills[1]["scopeId"], nullptr);
  EXPECT_EQ(skills[1]["source"], "platform");

  // Filters on persona and category: Review has both, and the personal Spec has neither.
  RunResult persona = run({"show", "-p", "lead", "-c", "quality"});
  EXPECT_NE(persona.out.find("Review"), std::string::npos);
  EXPECT_EQ(persona.out.find("Spec"), std::string::npos);
  // Everything came from the cache, so the fake platform saw no request.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Skills, LinkedWithoutCacheFetchesOnceAndHostedScopesAreAsked) {
  link();
  // With no cache, one GET is made. Its "junk" entry is no object and is dropped, and `enabled:
  // false` shows as "[disabled]".
  fake_.on("GET", kSkills, Reply::json(200, Json::parse(R"({"skills": [{"slug": "spec", "enabled": false,
      "metadata": {"name": "Spec", "category": "c d"}}, "junk"]})")));
  RunResult r = run({"show", "-c", "c d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Skills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  Spec (c d) [disabled]\n");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The category filter travels as a query parameter, with its space percent-encoded: "c d"
  // becomes c%20d.
  EXPECT_EQ(requests[0].target, "/api/agent/scopes/project/42/skills?category=c%20d");

  // A bare array reply is read like the object form; the team id picks the path, and the id
  // becomes "team:skill:t".
  fake_.on("GET", kSkills, Reply::json(200, Json::parse(R"([{"slug": "t", "owningScope": "team", "scopeId": 7}])")));
  RunResult team = run({"show", "--scope", "team", "--team-id", "7", "--json"});
  ASSERT_EQ(team.status, 0) << team.err;
  EXPECT_EQ(envelope(team.out)["data"]["skills"][0]["id"], "team:skill:t");
  EXPECT_EQ(fake_.requests().back().path, "/api/agent/scopes/team/7/skills");
}

TEST_F(Skills, HostedAddPostsTheSkillAndReportsFailures) {
  link();
  box_.write("s.md", "# S\n");
  // The reply's numeric id 17 is reported as the string "17", and the operation is taken from the
  // reply.
  fake_.on("POST", kSkills, Reply::json(201, Json::parse(R"({"id": 17, "slug": "s", "content": "# S\n",
      "metadata": {"name": "S"}, "operation": "updated"})")));
  // Empty --slug and -d values are left out of the body, which then holds only the name and the
  // content.
  RunResult ok = run({"add", "s.md", "-n", "S", "--slug", "", "-d", "", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  Json data = envelope(ok.out)["data"];
  EXPECT_EQ(data["operation"], "updated");
  EXPECT_EQ(data["item"]["id"], "17");
  EXPECT_EQ(data["item"]["scopeId"], 42);
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/agent/scopes/project/42/skills");
  EXPECT_EQ(requests[0].body, R"({"name":"S","content":"# S\n"})");

  // A 409 reply: "Creating skill" still goes to the output stream first, and the error carries the
  // status code with the server's message.
  fake_.on("POST", kSkills, Reply::json(409, Json{{"message", "slug taken"}}));
  RunResult taken = run({"add", "s.md", "-n", "S", "--force"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, status_line(output::Status::info, "Creating skill: S"));
  EXPECT_EQ(taken.err,
            status_line(output::Status::error, "Failed to create skill: HTTP 409: slug taken"));
  // --force appears in the body as "force": true, and the failed hosted add writes no personal
  // file.
  EXPECT_EQ(fake_.requests().back().body, R"({"name":"S","content":"# S\n","force":true})");
  EXPECT_FALSE(fs::exists(skill_file("s")));
}

}  // namespace
