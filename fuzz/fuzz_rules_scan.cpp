// libFuzzer target for the session-start rules read from a rules cache's text.
//
// Wherever the scan answers, its answer must be the one picking over the whole parsed cache
// gives: the same rules shown (name, severity, description, title) and the same count of the
// others.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/services/rules/rules_picking.hpp"
#include "velmor/services/rules/rules_scan.hpp"

namespace {

namespace rules = velmor::services::rules;
namespace rules_scan = velmor::services::rules_scan;
using velmor::base::find_member;
using velmor::base::Json;

constexpr std::size_t kShown = 15;

std::string text_of(const Json& rule, const char* key) {
  const Json* value = find_member(rule, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

// Every rule picked and applying at session start, in order: name, then the texts its line shows.
std::vector<std::vector<std::string>> applying(const Json& cache) {
  std::vector<std::vector<std::string>> out;
  for (const rules::RuleRef& ref :
       rules::rules_for_phase(rules::picked_rules(cache), "session_start"))
    out.push_back({ref.name, text_of(*ref.rule, "defaultSeverity"),
                   text_of(*ref.rule, "description"), text_of(*ref.rule, "title")});
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<rules_scan::PhaseRules> scanned =
      rules_scan::rules_at_phase(input, "session_start", kShown);
  if (!scanned) return 0;
  const std::optional<Json> cache =
      velmor::base::load_yaml_trimmed(input, 2, rules_scan::phase_fields()).mapping();
  if (!cache) fail("the scan answers where the whole text does not parse as a mapping", input);
  std::vector<std::vector<std::string>> expected = applying(*cache);
  const std::vector<std::vector<std::string>> built = applying(scanned->cache);
  if (built.size() != std::min(expected.size(), kShown)) fail("a different number built", input);
  if (built.size() + scanned->more != expected.size()) fail("a different count", input);
  expected.resize(built.size());
  if (built != expected) fail("different rules shown", input);
  return 0;
}
