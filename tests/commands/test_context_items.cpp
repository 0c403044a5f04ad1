// The public forms of memories and skills.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/commands/memory_verbs.hpp"
#include "velmor/commands/skill_verbs.hpp"

namespace {

using velmor::base::Json;
namespace memory_verbs = velmor::commands::memory_verbs;
namespace skill_verbs = velmor::commands::skill_verbs;

TEST(PublicSkill, FieldsFollowTheirFallbacks) {
  struct Case {
    Json raw;
    Json expected;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"contextType": "skill:spec", "content": "c", "metadata": {"name": "S"}, "enabled": true,
                       "source": null})"),
       Json::parse(R"({"id": "project:skill:spec", "owningScope": "project", "scopeId": 42, "status": "active",
                       "metadata": {"name": "S"}, "slug": "spec", "content": "c", "enabled": true,
                       "contextType": "skill:spec"})")},
      {Json::parse(R"({"contextType": "skill:spec", "source": "platform"})"),
       Json::parse(R"({"id": "platform:skill:spec", "owningScope": "platform", "scopeId": null, "status": "active",
                       "metadata": {}, "slug": "spec", "content": "", "enabled": true, "contextType": "skill:spec",
                       "source": "platform"})")},
      {Json::parse(R"({"id": 17, "slug": "x", "contextType": "skill:skill:y", "scopeId": null, "enabled": false})"),
       Json::parse(R"({"id": "17", "owningScope": "project", "scopeId": null, "status": "disabled", "metadata": {},
                       "slug": "x", "content": "", "enabled": false, "contextType": "skill:x"})")},
      {Json::parse(R"({"contextType": "skill:skill:y", "enabled": 0, "status": "beta"})"),
       Json::parse(R"({"id": "project:skill:skill:y", "owningScope": "project", "scopeId": 42, "status": "beta",
                       "metadata": {}, "slug": "skill:y", "content": "", "enabled": true,
                       "contextType": "skill:skill:y"})")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skill_verbs::public_skill(c.raw, "project", 42).to_json(), c.expected) << c.raw;
  }
  EXPECT_EQ(skill_verbs::source_label("project"), "custom");
  EXPECT_EQ(skill_verbs::source_label("team"), "team");
  EXPECT_EQ(skill_verbs::source_label(std::nullopt), "unknown");
}

TEST(ContractMemory, IdScopeAndDefaults) {
  struct Case {
    Json memory;
    Json expected;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"key": "k"})"),
       Json::parse(R"({"id": "personal:memory:k", "owningScope": "personal", "scopeId": 5, "status": "active",
                       "metadata": {}, "key": "k", "content": ""})")},
      {Json::parse(R"({"id": "m-1", "key": "k", "scope": "team", "content": "c", "extra": 1})"),
       Json::parse(R"({"id": "m-1", "owningScope": "team", "scopeId": null, "status": "active", "metadata": {},
                       "key": "k", "content": "c", "extra": 1})")},
      {Json::parse(R"({"id": "", "key": "k", "owningScope": "system", "scopeId": 9, "status": "archived"})"),
       Json::parse(R"({"id": "system:memory:k", "owningScope": "system", "scopeId": 9, "status": "archived",
                       "metadata": {}, "key": "k", "content": ""})")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_verbs::contract_memory(c.memory, "personal", 5).to_json(), c.expected) << c.memory;
  }
}

}  // namespace
