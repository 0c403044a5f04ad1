// Suggestions for unmapped files and the impact of a file list or of the staged changes.

#include <chrono>
#include <new>
#include <unordered_set>
#include <utility>

#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/map_cmd.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::impact {

namespace {

constexpr std::chrono::seconds kGitTimeout{10};

// The text before the last "/"; nullopt for a path without one.
std::optional<std::string_view> directory_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

std::optional<std::string> staged_diff_hash(const std::filesystem::path& repo_root) {
  try {
    // The hash an attestation states: the same rule as the commit check's, hashed while it
    // streams so that a large staged diff is never held whole.
    repo::DiffHash diff = repo::hash_diff({"--staged"}, repo_root, kGitTimeout);
    if (!diff.result.started || diff.result.timed_out || diff.blank) return std::nullopt;
    return std::move(diff.hex);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- unmapped-file suggestions ----------------------------------------------------------------

Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements) {
  Suggestions out;
  if (unmapped.empty() || file_to_elements.empty()) {
    out.remaining = unmapped;
    return out;
  }

  // Only the folders of the unmapped files are counted.
  std::unordered_set<std::string_view> wanted;
  for (const std::string& file : unmapped) {
    if (std::optional<std::string_view> dir = directory_of(file)) wanted.insert(*dir);
  }
  std::map<std::string, std::map<std::string, std::size_t>, std::less<>> dir_element_counts;
  for (const auto& [key, dot_paths] : file_to_elements) {
    std::optional<std::string_view> dir = directory_of(key);
    if (!dir || wanted.count(*dir) == 0) continue;
    auto& counts = dir_element_counts[std::string(*dir)];
    for (const std::string& dot_path : dot_paths) ++counts[dot_path];
  }

  for (const std::string& file : unmapped) {
    std::vector<std::string> candidates;
    if (std::optional<std::string_view> dir = directory_of(file)) {
      auto found = dir_element_counts.find(*dir);
      if (found != dir_element_counts.end()) {
        const auto& counts = found->second;
        if (counts.size() <= MAX_DIR_ELEMENTS) {
          for (const auto& [dot_path, count] : counts) candidates.push_back(dot_path);
        } else {
          // Highest count wins; among equals the greatest dot path. The counts are sorted by
          // dot path, so a later equal count replaces an earlier one.
          const std::string* dominant = nullptr;
          std::size_t best = 0;
          for (const auto& [dot_path, count] : counts) {
            if (dominant == nullptr || count >= best) {
              dominant = &dot_path;
              best = count;
            }
          }
          candidates.push_back(*dominant);
        }
      }
    }
    if (candidates.empty()) {
      out.remaining.insert(file);
    } else {
      for (const std::string& element : candidates) out.suggested[element].push_back(file);
    }
  }
  for (auto& [element, files] : out.suggested) std::sort(files.begin(), files.end());
  return out;
}

// ---- impact computation -----------------------------------------------------------------------

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths,
                               const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules) {
  PlanImpact impact;
  for (const std::string& file : file_paths) {
    const std::vector<std::string> elements = lookup_elements(file, file_to_elements);
    if (elements.empty()) {
      impact.unmapped.insert(file);
    } else {
      for (const std::string& element : elements) impact.touched[element].insert(file);
    }
    for (RuleRecord& record : lookup_rules_suffix(file, file_to_rules)) {
      RuleRecord& slot = impact.triggered_rules[record.slug];
      slot = std::move(record);
    }
  }
  return impact;
}

display::json_shape::ImpactData ImpactResult::to_record() const {
  display::json_shape::ImpactData record;
  for (const auto& [dot_path, files] : affected_elements) {
    record.affected_elements[dot_path] = Json(files);  // sorted
  }
  for (const auto& [slug, rule] : applicable_rules) record.applicable_rules[slug] = rule.to_json();
  record.unmapped_files = unmapped_files;
  record.has_map = has_map;
  return record;
}

Json ImpactResult::to_json() const { return to_record().to_json(); }

Json StagedImpact::to_json() const {
  Json out = ImpactResult::to_json();
  out["staged_files"] = staged_files;
  out["staged_diff_hash"] = base::optional_json(staged_diff_hash);
  return out;
}

namespace {

// The impact of `files` over a map already read and indexed; the rules are read here.
ImpactResult impact_over_map(const std::filesystem::path& repo_root,
                             const std::vector<std::string>& files, const Json& map,
                             const FileToElements& file_to_elements) {
  ImpactResult result;
  if (files.empty() || !base::truthy(map)) return result;
  try {
    const std::optional<Json> rules = services::cache_reader::load_cache_mapping(
        paths::platform_dir(repo_root) / services::cache_reader::RULES_FILE);
    const FileToRules file_to_rules = rules && base::truthy(*rules)
                                          ? build_file_to_rules(*rules, file_to_elements)
                                          : FileToRules{};
    PlanImpact impact = analyze_plan_impact(files, file_to_elements, file_to_rules);
    std::vector<std::string> unmapped(impact.unmapped.begin(), impact.unmapped.end());  // sorted
    // Filled only once everything above succeeded, so a failure never leaves half a result.
    result.affected_elements = std::move(impact.touched);
    result.applicable_rules = std::move(impact.triggered_rules);
    result.unmapped_files = std::move(unmapped);
    result.has_map = true;
  } catch (const std::exception&) {
    return ImpactResult{};
  }
  return result;
}

}  // namespace

ImpactResult impact_for_files(const std::filesystem::path& repo_root,
                              const std::vector<std::string>& staged_files) {
  if (staged_files.empty()) return ImpactResult{};
  try {
    // The state plays no part in the impact: only the map and the rules are read.
    const std::optional<Json> map = services::cache_reader::load_cache_mapping(
        paths::platform_dir(repo_root) / services::cache_reader::MAP_FILE);
    if (!map || !base::truthy(*map)) return ImpactResult{};
    return impact_over_map(repo_root, staged_files, *map, build_file_to_elements(*map));
  } catch (const std::exception&) {
    return ImpactResult{};
  }
}

StagedImpact derive_staged_impact(const std::filesystem::path& repo_root) {
  std::vector<std::string> files;
  try {
    files = repo::map_cmd::get_staged_file_names(repo_root);
  } catch (const std::exception&) {
    files.clear();
  }
  // Nothing staged is an empty diff: no second git to hash it.
  std::optional<std::string> hash = files.empty() ? std::nullopt : staged_diff_hash(repo_root);
  StagedImpact staged;
  static_cast<ImpactResult&>(staged) = impact_for_files(repo_root, files);
  staged.staged_files = std::move(files);
  staged.staged_diff_hash = std::move(hash);
  return staged;
}

display::json_shape::ImpactData working_tree_impact(const std::filesystem::path& repo_root,
                                                    bool staged, const Json& map,
                                                    const FileToElements& file_to_elements) {
  std::vector<std::string> files;
  if (staged) {
    for (auto& [path, status] : repo::map_cmd::get_staged_files_with_status(repo_root)) {
      files.push_back(std::move(path));
    }
  } else {
    files = repo::map_cmd::get_uncommitted_files(repo_root);
  }
  ImpactResult result = impact_over_map(repo_root, files, map, file_to_elements);
  // With no files no impact is computed; the record still tells whether the map holds anything.
  if (files.empty()) result.has_map = !map.empty();
  return result.to_record();
}

std::optional<ChangeImpact> change_impact(const std::filesystem::path& repo_root) {
  const std::optional<Json> map = services::cache_reader::load_cache_mapping(
      paths::platform_dir(repo_root) / services::cache_reader::MAP_FILE);
  if (!map || map->empty()) return std::nullopt;
  ChangeImpact change;
  change.changed_files = repo::map_cmd::get_uncommitted_files(repo_root);
  change.staged_files = repo::map_cmd::get_staged_file_names(repo_root);
  ImpactResult result = impact_for_files(repo_root, change.changed_files);
  result.has_map = true;
  change.impact = result.to_record();
  return change;
}

}  // namespace velmor::services::impact
