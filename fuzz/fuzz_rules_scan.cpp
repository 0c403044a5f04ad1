// libFuzzer target for the session-start rules read from a rules cache's text.
//
// Wherever the scan answers, its answer must be the one picking over the whole parsed cache
// gives: the same rules shown (name, severity, description, title) and the same count of the
// others. The picking below is that of `rules context` (rules_cmd.cpp), which brings in too
// much to build here.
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
#include "velmor/commands/hook/rules_scan.hpp"

namespace {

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
  if (!cache.is_object()) return out;
  for (const char* category : {"constraints", "guardrails"}) {
    const Json* rules = find_member(cache, category);
    if (rules == nullptr) continue;
    const auto take = [&](const Json& rule, const std::string* slug) {
      if (!rule.is_object()) return;
      const Json* status = find_member(rule, "status");
      if (status != nullptr &&
          !(status->is_string() && (*status == "active" || *status == "accepted")))
        return;
      const Json* type = find_member(rule, "ruleType");
      if (type != nullptr && *type != "constraint" && *type != "guardrail") return;
      const Json* applies = find_member(rule, "appliesAt");
      if (applies == nullptr) applies = find_member(rule, "applies_at");
      if (applies == nullptr || !applies->is_array()) return;
      bool listed = false;
      for (const Json& stage : *applies)
        listed = listed || (stage.is_string() && stage == "session_start");
      if (!listed) return;
      const Json* name = find_member(rule, "name");
      std::string shown = name == nullptr     ? (slug != nullptr ? *slug : "unknown")
                          : name->is_string() ? name->get<std::string>()
                                              : velmor::base::display_form(*name);
      out.push_back({shown, text_of(rule, "defaultSeverity"), text_of(rule, "description"),
                     text_of(rule, "title")});
    };
    if (rules->is_object()) {
      for (const auto& [slug, rule] : rules->items()) take(rule, &slug);
    } else if (rules->is_array()) {
      for (const Json& rule : *rules) take(rule, nullptr);
    }
  }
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
  const std::optional<velmor::commands::rules_scan::PhaseRules> scanned =
      velmor::commands::rules_scan::rules_at_phase(input, "session_start", kShown);
  if (!scanned) return 0;
  const std::optional<Json> cache =
      velmor::base::load_yaml_trimmed(input, 2, velmor::commands::rules_scan::phase_fields())
          .mapping();
  if (!cache) fail("the scan answers where the whole text does not parse as a mapping", input);
  std::vector<std::vector<std::string>> expected = applying(*cache);
  const std::vector<std::vector<std::string>> built = applying(scanned->cache);
  if (built.size() != std::min(expected.size(), kShown)) fail("a different number built", input);
  if (built.size() + scanned->more != expected.size()) fail("a different count", input);
  expected.resize(built.size());
  if (built != expected) fail("different rules shown", input);
  return 0;
}
