// The comparison of two project states.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/utils/state_diff.hpp"

namespace velmor::utils::state_diff {
namespace {

// Checks compute_state_diff on pairs of parsed JSON states. A table of cases compares each diff's
// dumped text with the expected JSON. The cases show that top-level metadata is ignored, entries
// are named by dotted paths, lists are compared whole, 1 and 1.0 count as equal, and a null value
// against a missing key counts as removed. Further tests check the order of the result's sections
// and that arguments which are not objects are refused.
Json parse(const char* text) { return *base::parse_json(text); }

TEST(ComputeStateDiff, Table) {
  struct Case {
    const char* name;
    const char* old_state;
    const char* new_state;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"equal", R"({"architecture": {"api": {"type": "service"}}})",
       R"({"architecture": {"api": {"type": "service"}}})", "{}"},
      {"only metadata differs", R"({"metadata": {"commit": "a"}, "rules": {}})",
       R"({"metadata": {"commit": "b"}, "rules": {}})", "{}"},
      {"a nested metadata key is state", R"({"a": {"metadata": 1}})", R"({"a": {"metadata": 2}})",
       R"({"changed": {"a.metadata": {"old": 1, "new": 2}}})"},
      {"entry added and removed, in walk order",
       R"({"architecture": {"api": {"type": "service"}, "db": {"type": "store"}}})",
       R"({"architecture": {"api": {"type": "service"}, "web": {"type": "ui"}}, "tech_stack": {"go": {}}})",
       R"({"added": {"architecture.web": {"type": "ui"}, "tech_stack": {"go": {}}},
           "removed": {"architecture.db": {"type": "store"}}})"},
      {"lists compare whole", R"({"a": {"facts": [1, 2]}})", R"({"a": {"facts": [2, 1]}})",
       R"({"changed": {"a.facts": {"old": [1, 2], "new": [2, 1]}}})"},
      {"a mapping replaced by a text", R"({"a": {"b": {"c": 1}}})", R"({"a": {"b": "gone"}})",
       R"({"changed": {"a.b": {"old": {"c": 1}, "new": "gone"}}})"},
      {"integer and float of the same value are equal", R"({"a": {"n": 1}})", R"({"a": {"n": 1.0}})", "{}"},
      {"null against a missing key", R"({"a": {"n": null}})", R"({"a": {}})",
       R"({"removed": {"a.n": null}})"},
  };
  // Comparing dumped text, not Json values, makes the key order that dump_json emits part of each
  // expectation, such as added before removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = compute_state_diff(parse(c.old_state), parse(c.new_state));
    EXPECT_EQ(base::dump_json(result), base::dump_json(parse(c.expected)));
  }
}

TEST(ComputeStateDiff, SectionsKeepTheirOrderAndEmptyOnesAreLeftOut) {
  // Here z is new, y is gone and x goes from 1 to 3, so all three sections are filled and their
  // key order can be read back.
  const Json result = compute_state_diff(parse(R"({"x": 1, "y": 2})"), parse(R"({"x": 3, "z": 4})"));
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"added", "removed", "changed"}));
}

TEST(ComputeStateDiff, RefusesValuesThatAreNotMappings) {
  EXPECT_THROW(compute_state_diff(Json::array(), Json::object()), std::invalid_argument);
  // Each argument is checked on its own: the first test breaks only the old state, this one only
  // the new state, which is passed as a null Json.
  EXPECT_THROW(compute_state_diff(Json::object(), nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace velmor::utils::state_diff
