#pragma once
// What the tests of the end of a change share: a repository with changes begun in it, and what
// its folders and records hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_seal {

namespace fs = std::filesystem;
using base::Json;

inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

inline std::string kind_of(const Json& record) {
  const Json* data = base::find_member(record, "data");
  const Json* kind = data != nullptr ? base::find_member(*data, "kind") : nullptr;
  return kind != nullptr && kind->is_string() ? kind->get<std::string>() : "";
}

// A repository with no agent adapters and none of the session variables set.
class SealRepo {
 public:
  SealRepo() {
    agents::registry::clear_adapters();
    for (const char* name : {"VELMOR_AGENT", "VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID"})
      env_.unset(name);
  }
  ~SealRepo() { agents::registry::clear_adapters(); }

  const fs::path& root() const { return dir_.path(); }
  // A change as `loop start` and a few marks leave it, bound to the session `session`.
  void begin(const std::string& slug, const std::string& session) const {
    loop_engine::start(root(), slug, {.session_id = session, .agent = "claude-code"});
    ledger_engine::mark_milestone(root(), slug, "tests-run",
                                  {.evidence = Json{{"cmd", "make test"}, {"exit", 0}}});
    ledger_engine::mark_milestone(root(), slug, "dod-checked");
  }
  bool in_flight(const std::string& slug) const {
    const std::vector<std::string> slugs = ledger_engine::in_flight_slugs(root());
    return std::find(slugs.begin(), slugs.end(), slug) != slugs.end();
  }
  std::string ledger_text(const std::string& slug) const {
    std::error_code ec;
    return fs::exists(paths::ledger_jsonl(root(), slug), ec)
               ? dir_.read(".velmor/.platform/ledger/" + slug + ".jsonl")
               : "";
  }

  // What a refused end of a change must leave as it was: the ledger of `slug` in flight, its
  // ended folders, the binding of session s1, and the folder outside the repository.
  struct Standing {
    std::string ledger;
    std::set<std::string> ended;
    bool bound = false;
    std::set<std::string> outside;
  };
  Standing standing(const std::string& slug) const {
    return {ledger_text(slug), names_in(paths::sealed_slug_dir(root(), slug)),
            loop_engine::read_pointer(root(), "claude-code-s1").has_value(),
            names_in(outside_.path())};
  }
  void expect_standing(const std::string& slug, const Standing& before) const {
    const Standing now = standing(slug);
    EXPECT_EQ(now.ledger, before.ledger);
    EXPECT_EQ(now.ended, before.ended);
    EXPECT_EQ(now.bound, before.bound);
    EXPECT_EQ(now.outside, before.outside);
  }
  // `message` with "<root>" standing for the repository root.
  std::string at_root(std::string message) const {
    if (const std::size_t at = message.find("<root>"); at != std::string::npos)
      message.replace(at, 6, root().string());
    return message;
  }

  testing::TempDir dir_;
  testing::TempDir outside_;  // a folder outside the repository
  testing::EnvGuard env_;
  base::FakeClock clock_{base::SysTime{std::chrono::seconds{1767225600}}};
  base::ScopedClock scoped_clock_{clock_};
};

}  // namespace velmor::services::change_seal
