#include "velmor/services/rules/rules_service.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/rules/rules_internal.hpp"
#include "velmor/services/rules/rules_patterns.hpp"
#include "velmor/services/rules/rules_scan.hpp"

namespace velmor::services::rules {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The cache held, and every rule of it picked.
Applying holding(std::optional<Json> cache) {
  Applying applying;
  if (!cache) return applying;
  applying.cache = std::make_shared<const Json>(std::move(*cache));
  applying.picked = picked_rules(*applying.cache);
  return applying;
}

// `git <args>` in the repository, standard output as text; nullopt when git fails or prints
// more than the runner keeps (a part of a list or diff would give wrong verdicts).
std::optional<std::string> git_out(const fs::path& repo_root, std::vector<std::string> args) {
  const std::string shown = base::join(args, " ");
  const repo::GitResult result = repo::run_git(
      {.args = std::move(args), .cwd = repo_root, .timeout = std::chrono::seconds(10)});
  if (!result.ok() || result.cut) {
    log().debug("git {} failed (status {}{})", shown, result.exit_code,
                result.cut ? ", output over the limit" : "");
    return std::nullopt;
  }
  return base::decode_utf8_lossy(result.out);
}

}  // namespace

Applying applying_at_phase(const fs::path& repo_root, std::string_view phase, std::size_t shown) {
  std::optional<Json> cache;
  std::size_t unbuilt = 0;
  if (phase == "session_start") {
    // At session start only the first rules that apply are named and the others counted: when
    // the text settles which apply, only those named are built, else only the fields the
    // lines need. The scan and the YAML reader both check the bytes are UTF-8.
    services::cache_reader::pass_over_cache_bytes(
        paths::rules_yaml(repo_root), [&](std::string_view text) {
          std::optional<rules_scan::PhaseRules> scanned =
              rules_scan::rules_at_phase(text, phase, shown);
          if (scanned) {
            cache = std::move(scanned->cache);
            unbuilt = scanned->more;
          } else {
            cache = base::load_yaml_trimmed(text, 2, rules_scan::phase_fields()).mapping();
            unbuilt = 0;
          }
        });
  } else {
    cache = services::cache_reader::load_cache_mapping(paths::rules_yaml(repo_root));
  }
  Applying applying = holding(std::move(cache));
  applying.rules = rules_for_phase(applying.picked, phase);
  applying.unbuilt = unbuilt;
  return applying;
}

Applying enforced_on_command(const fs::path& repo_root, std::string_view command) {
  PatternMatcher matcher(command);
  std::optional<Json> cache;
  // Most shell calls match no rule's pattern; when the text shows them all, only the rules
  // whose pattern matches are parsed (and none when none does).
  services::cache_reader::pass_over_cache_bytes(
      paths::rules_yaml(repo_root), [&](std::string_view text) {
        cache.reset();
        if (!base::is_valid_utf8(text)) return;
        cache = rules_holding_patterns(
            text, [&](const std::string& pattern) { return matcher.matches(pattern); });
        if (cache) return;
        base::YamlLoad load = base::load_yaml(text);
        if (!load.ok()) return;
        if (load.value.is_null()) load.value = Json::object();
        if (load.value.is_object()) cache = std::move(load.value);
      });
  Applying applying = holding(std::move(cache));
  applying.rules = enforced_rules(applying.picked, matcher);
  return applying;
}

std::vector<guard_check::GuardResult> staged_guardrails(const fs::path& repo_root,
                                                        const std::vector<RuleRef>& rules) {
  if (rules.empty()) return {};
  const std::optional<std::string> names = git_out(repo_root, {"diff", "--staged", "--name-only"});
  if (!names) return {};
  std::vector<std::string> files;
  for (std::string_view name : base::split_lines(*names)) {
    if (!name.empty()) files.emplace_back(name);
  }
  if (files.empty()) return {};
  // Plain diff text whatever the configuration asks for: no colour, no external differ.
  const std::optional<std::string> diff =
      git_out(repo_root, {"diff", "--staged", "--no-color", "--no-ext-diff", "--no-textconv"});
  if (!diff) return {};
  try {
    return guard_check::evaluate_guardrails(rule_records(rules), *diff, files, repo_root);
  } catch (const guard_check::TypeError& e) {
    log().debug("guardrails not evaluated: {}", e.what());
    return {};
  }
}

}  // namespace velmor::services::rules
