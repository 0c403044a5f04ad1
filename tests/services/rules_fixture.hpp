#pragma once
// What the tests of the rules service share: a cache from YAML, and the names of rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/base/yaml.hpp"
#include "velmor/services/rules/rules_picking.hpp"

namespace velmor::services::rules {

inline base::Json yaml(const std::string& text) {
  base::YamlLoad load = base::load_yaml(text);
  EXPECT_TRUE(load.ok()) << load.message;
  return load.value;
}

inline std::vector<std::string> names(const std::vector<RuleRef>& rules) {
  std::vector<std::string> out;
  for (const RuleRef& rule : rules) out.push_back(rule.name);
  return out;
}

}  // namespace velmor::services::rules
