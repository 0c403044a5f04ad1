// The check of an attestation before its commit: the fields, the example's placeholders, the
// staged-diff hash and, fail-open, the required milestones of the changes it names.

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation.hpp"
#include "velmor/services/ledger_engine.hpp"
#include "velmor/services/loop_engine.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;
using base::find_member;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.attestation">;

// The member when it is non-empty text, else nullptr.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

void check_hash(const fs::path& repo_root, const Json& attestation, CheckReport& report) {
  const std::optional<std::string> attested = attested_hash(attestation);
  if (!attested) return;  // the field check has reported it
  std::string why;
  const std::optional<std::string> staged = staged_diff_hash(repo_root, &why);
  if (!staged) {
    report.notes.push_back("the staged-diff hash was not compared: " + why);
    return;
  }
  if (*attested != *staged) {
    report.problems.push_back("staged_diff_hash does not match the staged changes (attested " +
                              attested->substr(0, 12) + "\u2026, staged " + staged->substr(0, 12) +
                              "\u2026): stage everything, then write as the hash what `" +
                              std::string(repo::STAGED_DIFF_HASH_COMMAND) +
                              "` prints (the attestation file itself never counts)");
  }
}

std::optional<std::string> provenance_type(const Json& attestation) {
  const Json* provenance = find_member(attestation, "provenance");
  if (provenance == nullptr || !provenance->is_object()) return std::nullopt;
  const std::string* type = text_member(*provenance, "type");
  return type != nullptr ? std::optional<std::string>(*type) : std::nullopt;
}

// The required milestones each named change has not credited. Fail-open: what cannot be
// read or decided becomes a note, never a refusal.
void check_process(const fs::path& repo_root, const Json& attestation, CheckReport& report) {
  namespace ledger_engine = services::ledger_engine;
  namespace loop_engine = services::loop_engine;
  try {
    const std::vector<std::string> slugs = extract_change_spec_slugs(attestation);
    if (slugs.empty()) {
      report.notes.push_back(
          "no change named in provenance.velmor_change_specs: the process gate was not applied");
      return;
    }
    const std::vector<std::string> required =
        loop_engine::required_milestones(repo_root, provenance_type(attestation));
    std::set<std::string> seen;
    for (const std::string& slug : slugs) {
      if (!seen.insert(slug).second) continue;
      if (!fs::exists(paths::ledger_jsonl(repo_root, slug))) {
        report.notes.push_back("change " + slug +
                               " has no ledger here: its milestones were not checked");
        continue;
      }
      // One pass; nothing at or after a break in the chain is credited.
      ledger_engine::CreditTally tally;
      ledger_engine::read_pass(repo_root, slug, [&tally](ledger_engine::LedgerEntry& entry) {
        tally.add(entry);
        return true;
      });
      std::vector<std::string> missing;
      for (const std::string& kind : required) {
        if (tally.credited.count(kind) == 0) missing.push_back(tally.missing_entry(kind));
      }
      if (!missing.empty()) {
        ++report.milestone_problems;
        report.problems.push_back("change " + slug +
                                  " lacks required milestones: " + base::join(missing, ", ") +
                                  " (record each via `velmor ledger mark <kind> --slug " + slug +
                                  "` once genuinely done)");
      }
    }
  } catch (const std::exception& e) {
    log().debug("process gate: {}", e.what());
    report.notes.push_back("the process gate could not decide (" + std::string(e.what()) +
                           ") and was skipped");
  }
}

void check_fields(const Json& attestation, CheckReport& report) {
  auto [errors, warnings] = validate_attestation_fields(attestation);
  report.problems = std::move(errors);
  report.notes = std::move(warnings);
  if (!attestation.is_object()) return;
  for (std::string& left : example_placeholders_left(attestation))
    report.problems.push_back(std::move(left));
}

// Whether the index holds the attestation, so the commit would record it. Unknown counts as no.
bool is_staged(const fs::path& repo_root) {
  const repo::GitResult listed =
      repo::run_git({.args = {"ls-files", "--cached", "-z", "--",
                              std::string(":(top,literal)") + PENDING_ATTESTATION},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10)});
  return listed.ok() && !listed.out.empty();
}

}  // namespace

CheckReport check_attestation(const fs::path& repo_root) {
  CheckReport report;
  const fs::path file = repo_root / PENDING_ATTESTATION;
  const base::FileRead read = base::read_regular_file(file, PENDING_ATTESTATION_CAP, false);
  switch (read.status) {
    case base::ReadStatus::ok: break;
    case base::ReadStatus::missing:
      report.problems.push_back(
          std::string("no ") + PENDING_ATTESTATION +
          ": write the attestation of this commit first (example: " +
          fs::relative(paths::example_attestation(repo_root), repo_root).string() + ")");
      return report;
    case base::ReadStatus::not_regular:
      report.problems.push_back(std::string(PENDING_ATTESTATION) + " is not a regular file");
      return report;
    case base::ReadStatus::too_large:
      report.problems.push_back(std::string(PENDING_ATTESTATION) + " is larger than 1 MiB");
      return report;
    case base::ReadStatus::failed:
      report.notes.push_back(std::string(PENDING_ATTESTATION) + " could not be read (" +
                             read.error + "): nothing checked");
      return report;
  }
  const base::YamlLoad load = parse_attestation(read.data);
  if (!load.ok()) {
    report.problems.push_back(std::string(PENDING_ATTESTATION) +
                              " is not valid YAML: " + load.message);
    return report;
  }
  check_fields(load.value, report);
  if (is_staged(repo_root)) {
    report.notes.push_back(std::string(PENDING_ATTESTATION) +
                           " is staged: keep it out of the commit (git rm --cached " +
                           PENDING_ATTESTATION + "); velmor archives it after the commit");
  }
  if (!load.value.is_object()) return report;
  check_hash(repo_root, load.value, report);
  check_process(repo_root, load.value, report);
  return report;
}

CheckReport check_committed(const fs::path& repo_root, const Json& attestation) {
  CheckReport report;
  check_fields(attestation, report);
  if (attestation.is_object()) check_process(repo_root, attestation, report);
  return report;
}

}  // namespace velmor::services::attestation
