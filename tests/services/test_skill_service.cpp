// The skill service without the binary: the cache reader, and what `skills show` lists from a
// personal store in a temporary HOME, a repository's cache, and the fake platform.
#include "velmor/services/memory/skill_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/test_certificates.hpp"
#include "velmor/config/personal_context.hpp"

namespace {

namespace ss = velmor::services::skill_service;
namespace pc = velmor::config::personal_context;
namespace context_scope = velmor::services::context_scope;
using velmor::base::Json;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::TestCertificates;

// The key the fake platform demands; the listing tests reach it only once VELMOR_API_KEY or a
// target's api_key carries it.
constexpr const char* kSkillsKey = "sk-skills";
// The route pattern the fake answers; requests are then checked against the concrete target, with
// the scope, id and query filled in.
constexpr const char* kSkills = "/api/agent/scopes/{scope}/{scope_id}/skills";

// Front matter is read only when the text opens with "---", and it ends at the next "---" even
// mid-line, so "a---b" splits; a parsed body drops surrounding blank lines, while unparsable,
// non-mapping or unclosed front matter leaves meta empty and the whole input as the body.
TEST(ParseSkillMd, FrontMatterCases) {
  struct Case {
    std::string text;
    Json meta;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"---\nname: Spec\ncategory: ctx\n---\n\n# Heading\n",
       Json{{"name", "Spec"}, {"category", "ctx"}}, "# Heading"},
      {"\n---\nname: x\n---\nbody", Json::object(), "\n---\nname: x\n---\nbody"},
      {"---\n---\nbody line\n", Json::object(), "body line"},
      {"---\nname: a---b\n---\nrest", Json{{"name", "a"}}, "b\n---\nrest"},
      {"---\nname: [unclosed\n---\nbody", Json::object(), "---\nname: [unclosed\n---\nbody"},
      {"---\n- a\n- b\n---\nbody", Json::object(), "---\n- a\n- b\n---\nbody"},
      {"---\nonly one", Json::object(), "---\nonly one"},
  };
  for (const Case& c : cases) {
    auto [meta, body] = ss::parse_skill_md(c.text);
    EXPECT_EQ(meta, c.meta) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(ReadSkillsFromCache, FilesWinOverTheListAndAnEmptyFolderIsNoCache) {
  velmor::testing::TempDir dir;
  // An empty folder is no cache: the result is nullopt, not an empty list.
  EXPECT_FALSE(ss::read_skills_from_cache(dir.path()));
  dir.write("skills.json", "[]");
  EXPECT_EQ(ss::read_skills_from_cache(dir.path()), Json::array());
  dir.write("skills.json", "not json");
  // A skills.json that does not parse is no cache either.
  EXPECT_FALSE(ss::read_skills_from_cache(dir.path()));
  dir.write("skills.json", R"([{"slug": "from-json"}])");
  dir.write("skills/readme.txt", "x");
  EXPECT_FALSE(ss::read_skills_from_cache(dir.path())) << "a skills folder without .md is no cache";
  dir.write("skills/b.md", "---\nscope: platform\n---\nB");
  // b is written before a, yet a is expected first, so files are listed in name order rather than
  // in the order they were written.
  dir.write("skills/a.md", "A");
  std::optional<Json> skills = ss::read_skills_from_cache(dir.path());
  ASSERT_TRUE(skills);
  // Each .md becomes a skill named skill:<stem>, with its body as content and its front matter as
  // metadata; the JSON entry from-json is gone, and source is the metadata's scope or null.
  EXPECT_EQ(*skills, Json::parse(R"([
      {"contextType": "skill:a", "content": "A", "metadata": {}, "enabled": true, "source": null},
      {"contextType": "skill:b", "content": "B", "metadata": {"scope": "platform"}, "enabled": true,
       "source": "platform"}])"));
}

TEST(SkillIdentity, SlugAndOwnerFollowTheirFallbacks) {
  struct Case {
    const char* raw;
    std::string slug;
    std::string owner;
  };
  // A non-empty slug wins, with a number turned to text; otherwise the slug is contextType without
  // its skill: prefix, or the whole contextType when it has none. The owner falls from owningScope
  // to a non-empty source, then to the given default.
  const std::vector<Case> cases = {
      {R"({"slug": "a", "contextType": "skill:b", "owningScope": "team", "source": "platform"})",
       "a", "team"},
      {R"({"slug": "", "contextType": "skill:b", "owningScope": null, "source": "platform"})", "b",
       "platform"},
      {R"({"contextType": "plain"})", "plain", "project"},
      {R"({"slug": 7, "source": ""})", "7", "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const Json raw = Json::parse(c.raw);
    EXPECT_EQ(ss::skill_slug(raw), c.slug);
    EXPECT_EQ(ss::owning_scope(raw, "project"), c.owner);
  }
}

class SkillListing : public ::testing::Test {
 protected:
  SkillListing() {
    // Personal skills are saved under this temporary HOME, so each test starts with an empty
    // store.
    env_.set("HOME", home_.path().string());
    // Cleared so that no fetch happens until a test sets the key.
    env_.set("VELMOR_API_KEY", std::nullopt);
    env_.set("VELMOR_API_URL", fake_.url());
    fake_.require_api_key(kSkillsKey);
  }

  // Personal: review, spec. Cached project: spec (dropped), lint (quality, for the lead).
  void fill() const {
    // Saved to the personal store under HOME; the spec written to the repository cache next shares
    // its slug and must lose to this one.
    pc::save_personal_skill("Review", "mine", std::nullopt, std::nullopt, false);
    pc::save_personal_skill("Spec", "mine", std::nullopt, std::nullopt, false);
    repo_.write(".velmor/.platform/skills/spec.md",
                "---\nname: Spec (project)\n---\nproject spec\n");
    repo_.write(".velmor/.platform/skills/lint.md",
                "---\nname: Lint\ncategory: quality\npersonas: [reviewer, lead]\n---\nbody\n");
  }

  // A repository at repo_ linked to project 42 by default; passing nullptr gives a repository with
  // no project.
  context_scope::AutoScope linked(Json project_id = 42) const {
    context_scope::AutoScope auto_scope;
    auto_scope.repo_root = repo_.path();
    auto_scope.project_id = std::move(project_id);
    return auto_scope;
  }

  static std::vector<std::string> slugs(const ss::SkillListing& listing) {
    std::vector<std::string> out;
    for (const Json& skill : listing.skills) out.push_back(ss::skill_slug(skill));
    return out;
  }

  velmor::testing::TempDir home_;
  velmor::testing::TempDir repo_;
  velmor::testing::EnvGuard env_;
  TestCertificates certs_;
  // Declared after certs_ because members are built in declaration order and the fake takes the
  // server certificate.
  FakePlatform fake_{certs_.server()};
};

TEST_F(SkillListing, AutomaticMergesPersonalFirstAndFilters) {
  fill();
  struct Case {
    const char* name;
    context_scope::AutoScope where;
    ss::SkillQuery query;
    std::vector<std::string> slugs;
    std::string default_scope;
  };
  // Query fields are slug, category, persona and the JSON flag, in that order; default_scope is
  // personal only outside a repository.
  const std::vector<Case> cases = {
      {"personal first, the project's copy of a slug dropped",
       linked(),
       {},
       {"review", "spec", "lint"},
       "project"},
      {"outside a repository the personal store alone", {}, {}, {"review", "spec"}, "personal"},
      {"a linked repository's JSON leaves personal skills out",
       linked(),
       {{}, {}, {}, true},
       {"lint"},
       "project"},
      {"an unlinked repository's JSON keeps them",
       linked(nullptr),
       {{}, {}, {}, true},
       {"review", "spec", "lint"},
       "project"},
      {"category", linked(), {{}, "quality", {}, false}, {"lint"}, "project"},
      {"persona is one of the list", linked(), {{}, {}, "lead", false}, {"lint"}, "project"},
      {"persona is exact", linked(), {{}, {}, "lea", false}, {}, "project"},
      {"slug", linked(), {"spec", {}, {}, false}, {"spec"}, "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ss::SkillListing listing = ss::list_automatic_skills(c.where, c.query);
    EXPECT_EQ(slugs(listing), c.slugs);
    EXPECT_EQ(listing.default_scope, c.default_scope);
    // The default id mirrors the project id of the scope the listing was asked for.
    EXPECT_EQ(listing.default_scope_id, c.where.project_id);
  }
  // The surviving spec is the personal copy, whose content is "mine".
  EXPECT_EQ(ss::list_automatic_skills(linked(), {"spec", {}, {}, false}).skills[0]["content"],
            "mine");
  EXPECT_TRUE(fake_.requests().empty()) << "the cache answers";
}

TEST_F(SkillListing, AConnectedProjectWithoutCacheIsFetchedOnce) {
  fake_.on("GET", kSkills,
           Reply::json(200, Json::parse(R"({"skills": [{"slug": "spec"}, "junk"]})")));
  EXPECT_TRUE(ss::list_automatic_skills(linked(), {}).skills.empty()) << "no key, no fetch";
  env_.set("VELMOR_API_KEY", kSkillsKey);
  // spec carries no category, so the filter on "c d" drops it; the category also goes into the
  // request query, percent-encoded.
  const ss::SkillListing listing = ss::list_automatic_skills(linked(), {{}, "c d", {}, false});
  EXPECT_TRUE(listing.skills.empty()) << "the platform's answer is filtered here too";
  const auto requests = fake_.requests();
  // Exactly one request across both calls confirms that the keyless call made none.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/agent/scopes/project/42/skills?category=c%20d");
  EXPECT_EQ(slugs(ss::list_automatic_skills(linked(nullptr), {})), std::vector<std::string>{})
      << "an unlinked repository is never fetched";
}

TEST_F(SkillListing, NamedScopes) {
  fill();
  context_scope::ContextTarget personal;
  personal.scope = "personal";
  EXPECT_EQ(slugs(ss::list_scope_skills(personal, {})),
            (std::vector<std::string>{"review", "spec"}));

  fake_.on("GET", kSkills,
           Reply::json(200, Json::parse(R"([{"slug": "t", "owningScope": "team"}, 5])")));
  context_scope::ContextTarget team;
  team.scope = "team";
  team.scope_id = 7;
  // A named scope carries its own key and address rather than the environment's.
  team.api_key = kSkillsKey;
  team.api_url = fake_.url();
  // t has no personas, so the lead filter empties the list even though the platform returned it;
  // the number 5 in the reply does not become a skill.
  const ss::SkillListing listing = ss::list_scope_skills(team, {{}, {}, "lead", false});
  EXPECT_TRUE(listing.skills.empty()) << "the persona is checked here too";
  EXPECT_EQ(listing.default_scope, "team");
  EXPECT_EQ(listing.default_scope_id, 7);
  // The persona filter is also sent to the platform as a query parameter.
  EXPECT_EQ(fake_.requests().back().target, "/api/agent/scopes/team/7/skills?persona=lead");
}

}  // namespace
