// Guardrail evaluation: picking the rules, working out their configuration and check type,
// and dispatching to the checks.

#include "velmor/services/rules/guard_check.hpp"

#include <cstdint>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/services/rules/guard_check_internal.hpp"

namespace velmor::services::guard_check {

namespace {

// Both messages go into results that are marked unevaluated and not passed, so a rule that cannot
// be checked never counts as holding.
constexpr std::string_view kNoConfig = "no evaluable config — this constraint is not checked";
constexpr std::string_view kNoCheckType = "missing check_type — this constraint is not checked";

// Null-safe: a missing member or a value that is not a string gives false, never a throw.
bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

Json GuardResult::to_json() const {
  Json out = Json::object();
  out["slug"] = slug;
  out["passed"] = passed;
  out["unevaluated"] = unevaluated;
  out["severity"] = severity;
  out["message"] = message;
  return out;
}

namespace detail {

// A single string is accepted as a one-item list, so "*.py" and ["*.py"] read the same; any other
// kind, or a list holding a non-string, throws TypeError naming `key`.
std::vector<std::string> text_list(const Json& value, std::string_view key) {
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) {
    throw TypeError("'" + std::string(key) + "' must be a list of texts, not " +
                    kind_name(value));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) {
      throw TypeError("'" + std::string(key) + "' must hold texts only, found " +
                      kind_name(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The returned reference points into `value`, so the caller must keep that Json alive while using
// it.
const std::string& require_text(const Json& value, std::string_view what) {
  if (!value.is_string()) {
    throw TypeError(std::string(what) + " must be text, not " + kind_name(value));
  }
  return value.get_ref<const std::string&>();
}

// `checkCondition` is used only when truthy; otherwise `invariantCondition` is taken whatever its
// value, so a falsy one falls through to the default below.
std::optional<Json> parse_config(const Json& rule) {
  Json condition = nullptr;
  const Json* check_condition = find_member(rule, "checkCondition");
  if (check_condition != nullptr && base::truthy(*check_condition)) {
    condition = *check_condition;
  } else if (const Json* invariant = find_member(rule, "invariantCondition")) {
    condition = *invariant;
  }
  // A truthy condition that is neither text nor a mapping, such as a number, is ignored and
  // `defaultConfig` is used instead.
  if (base::truthy(condition)) {
    if (condition.is_string()) {
      // Text that is not JSON is a broken configuration: the default must not hide it.
      auto parsed = base::parse_json(condition.get_ref<const std::string&>());
      // nullopt here tells evaluate_guardrails to report the rule as having no evaluable config.
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    }
    if (condition.is_object()) return condition;
  }
  if (const Json* fallback = find_member(rule, "defaultConfig")) return *fallback;
  return Json::object();
}

// A check type that is not a string, or any unlisted name, gives passed false, this message and
// unevaluated true (the outcome's third field).
CheckOutcome run_check(Context& ctx, const Json& check_type, const Json& config) {
  if (check_type.is_string()) {
    const auto& type = check_type.get_ref<const std::string&>();
    if (type == "diff_must_not_contain") return diff_must_not_contain(ctx, config);
    if (type == "diff_must_contain") return diff_must_contain(ctx, config);
    if (type == "paths_must_exist") return paths_must_exist(ctx, config);
    if (type == "sibling_file_required") return sibling_file_required(ctx, config);
    if (type == "max_file_lines") return max_file_lines(ctx, config);
    if (type == "file_must_exist_when") return file_must_exist_when(ctx, config);
  }
  return {false, "unknown check_type '" + text_form(check_type) + "' — this constraint is not checked",
          true};
}

// Builds a fresh Context for each call, whereas evaluate_guardrails shares one Context across
// every rule.
CheckOutcome evaluate_check(const Json& check_type, const Json& config, std::string_view diff_text,
                            const std::vector<std::string>& changed_files,
                            const std::filesystem::path& codebase_path) {
  Context ctx(diff_text, changed_files, codebase_path);
  return run_check(ctx, check_type, config);
}

}  // namespace detail

std::vector<GuardResult> evaluate_guardrails(const Json& rules, std::string_view diff_text,
                                             const std::vector<std::string>& changed_files,
                                             const std::filesystem::path& codebase_path) {
  using detail::find_member;
  using detail::kind_name;
  // Malformed input throws before any result is built, so the caller gets either all results or
  // none.
  if (!rules.is_array()) {
    throw TypeError("rules must be a list of rule records, not " + kind_name(rules));
  }
  detail::Context ctx(diff_text, changed_files, codebase_path);
  std::vector<GuardResult> results;
  for (const Json& rule : rules) {
    if (!rule.is_object()) {
      throw TypeError("a rule must be a mapping, not " + kind_name(rule));
    }
    const Json* rule_type = find_member(rule, "ruleType");
    // Rules of any other type are skipped entirely and get no result, so results can be fewer than
    // rules.
    if (!is_text(rule_type, "constraint") && !is_text(rule_type, "guardrail")) continue;
    const Json* status = find_member(rule, "status");
    // A missing status counts as active; a present status that is not "active" or "accepted",
    // including a non-string one, skips the rule.
    if (status != nullptr && !is_text(status, "active") && !is_text(status, "accepted")) continue;

    const Json* name = find_member(rule, "name");
    // Only a missing name becomes "unknown"; a name that is present but null stays null in the
    // result.
    Json slug = name != nullptr ? *name : Json("unknown");
    const Json* default_severity = find_member(rule, "defaultSeverity");
    Json severity = default_severity != nullptr ? *default_severity : Json("warning");

    std::optional<Json> config = detail::parse_config(rule);
    // A configuration that is not a mapping holds no check type or keys to read: it is as
    // unusable as none at all.
    if (!config || !base::truthy(*config) || !config->is_object()) {
      results.push_back({std::move(slug), false, true, std::move(severity), std::string(kNoConfig)});
      continue;
    }

    // Precedence: the config's `check_type` if truthy, else the rule's `checkType` if truthy, else
    // the rule's `check_type` as it is. A falsy final value is caught below.
    Json check_type = nullptr;
    const Json* config_type = find_member(*config, "check_type");
    const Json* camel_type = find_member(rule, "checkType");
    if (config_type != nullptr && base::truthy(*config_type)) {
      check_type = *config_type;
    } else if (camel_type != nullptr && base::truthy(*camel_type)) {
      check_type = *camel_type;
    } else if (const Json* snake_type = find_member(rule, "check_type")) {
      check_type = *snake_type;
    }

    const Json* config_severity = find_member(*config, "severity");
    // The config's severity overrides the rule's defaultSeverity (or "warning") only when it is
    // truthy.
    if (config_severity != nullptr && base::truthy(*config_severity)) severity = *config_severity;

    if (!base::truthy(check_type)) {
      results.push_back(
          {std::move(slug), false, true, std::move(severity), std::string(kNoCheckType)});
      continue;
    }

    // The context shared across rules is passed in, and the check's own passed and unevaluated
    // flags are carried into the result unchanged.
    CheckOutcome outcome = detail::run_check(ctx, check_type, *config);
    results.push_back({std::move(slug), outcome.passed, outcome.unevaluated, std::move(severity),
                       std::move(outcome.message)});
  }
  return results;
}

}  // namespace velmor::services::guard_check
