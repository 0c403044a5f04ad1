#include "velmor/commands/hook/check_cmd.hpp"

#include <algorithm>
#include <cstdlib>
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
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/commands/hook/sync_cmd.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/ledger_engine.hpp"
#include "velmor/services/loop_engine.hpp"

namespace velmor::commands::check_cmd {

namespace fs = std::filesystem;
namespace output = display::output;
namespace ledger_engine = services::ledger_engine;
namespace loop_engine = services::loop_engine;
using base::find_member;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.check_cmd">;

void check_hash(const fs::path& repo_root, const Json& attestation, CheckReport& report) {
  const std::optional<std::string> attested = hook_common::attested_hash(attestation);
  if (!attested) return;  // the field check has reported it
  // No time limit: a large staged diff is compared, not waved through.
  std::string why;
  const std::optional<std::string> staged =
      hook_common::diff_hash(repo_root, {"--staged"}, std::nullopt, &why);
  if (!staged) {
    report.notes.push_back("the staged-diff hash was not compared: " + why);
    return;
  }
  if (*attested != *staged) {
    report.problems.push_back("staged_diff_hash does not match the staged changes (attested " +
                              attested->substr(0, 12) + "\u2026, staged " + staged->substr(0, 12) +
                              "\u2026): stage everything, then write as the hash what `" +
                              std::string(groundwork::STAGED_DIFF_HASH_COMMAND) +
                              "` prints (the attestation file itself never counts)");
  }
}

std::optional<std::string> provenance_type(const Json& attestation) {
  const Json* provenance = find_member(attestation, "provenance");
  if (provenance == nullptr || !provenance->is_object()) return std::nullopt;
  const std::string* type = hook_common::text_member(*provenance, "type");
  return type != nullptr ? std::optional<std::string>(*type) : std::nullopt;
}

// The required milestones each named change has not credited. Fail-open: what cannot be
// read or decided becomes a note, never a refusal.
void check_process(const fs::path& repo_root, const Json& attestation, CheckReport& report) {
  try {
    const std::vector<std::string> slugs = groundwork::extract_change_spec_slugs(attestation);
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
  auto [errors, warnings] = groundwork::validate_attestation_fields(attestation);
  report.problems = std::move(errors);
  report.notes = std::move(warnings);
  if (!attestation.is_object()) return;
  for (std::string& left : groundwork::example_placeholders_left(attestation))
    report.problems.push_back(std::move(left));
}

// Whether the index holds the attestation, so the commit would record it. Unknown counts as no.
bool is_staged(const fs::path& repo_root) {
  const repo::GitResult listed = hook_common::run_git(
      repo_root, {"ls-files", "--cached", "-z", "--",
                  std::string(":(top,literal)") + sync_cmd::PENDING_ATTESTATION});
  return listed.ok() && !listed.out.empty();
}

int check_body() {
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) {
    output::warning("velmor check: not in a git repository; nothing checked");
    return cli::EXIT_OK;
  }
  const CheckReport report = check_attestation(*repo_root);
  for (const std::string& note : report.notes) output::warning(output::escape(note));
  if (report.problems.empty()) {
    output::success("Attestation checked");
    return cli::EXIT_OK;
  }
  for (const std::string& problem : report.problems) output::error(output::escape(problem));
  // The closing line names what to mend: the attestation, or only the changes' ledgers.
  if (report.milestone_problems == report.problems.size()) {
    output::error(
        "Commit refused by velmor check: .commit-attestation.yaml is fine; record the missing "
        "milestones "
        "in the ledger with velmor ledger mark and commit again.");
  } else {
    output::error("Commit refused by velmor check: fix .commit-attestation.yaml and commit again.");
  }
  return EXIT_FAILURE;
}

}  // namespace

CheckReport check_attestation(const fs::path& repo_root) {
  CheckReport report;
  const fs::path file = repo_root / sync_cmd::PENDING_ATTESTATION;
  const base::FileRead read =
      base::read_regular_file(file, sync_cmd::PENDING_ATTESTATION_CAP, false);
  switch (read.status) {
    case base::ReadStatus::ok: break;
    case base::ReadStatus::missing:
      report.problems.push_back(
          std::string("no ") + sync_cmd::PENDING_ATTESTATION +
          ": write the attestation of this commit first (example: " +
          fs::relative(paths::example_attestation(repo_root), repo_root).string() + ")");
      return report;
    case base::ReadStatus::not_regular:
      report.problems.push_back(std::string(sync_cmd::PENDING_ATTESTATION) +
                                " is not a regular file");
      return report;
    case base::ReadStatus::too_large:
      report.problems.push_back(std::string(sync_cmd::PENDING_ATTESTATION) +
                                " is larger than 1 MiB");
      return report;
    case base::ReadStatus::failed:
      report.notes.push_back(std::string(sync_cmd::PENDING_ATTESTATION) + " could not be read (" +
                             read.error + "): nothing checked");
      return report;
  }
  const base::YamlLoad load = hook_common::parse_attestation(read.data);
  if (!load.ok()) {
    report.problems.push_back(std::string(sync_cmd::PENDING_ATTESTATION) +
                              " is not valid YAML: " + load.message);
    return report;
  }
  check_fields(load.value, report);
  if (is_staged(repo_root)) {
    report.notes.push_back(std::string(sync_cmd::PENDING_ATTESTATION) +
                           " is staged: keep it out of the commit (git rm --cached " +
                           sync_cmd::PENDING_ATTESTATION +
                           "); velmor archives it after the commit");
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

cli::Command check() {
  cli::Command command(
      "check",
      "Check .commit-attestation.yaml before a commit (run by the pre-commit hook): its fields, "
      "its staged-diff hash and the required milestones of the changes it names.");
  // A fault of our own never blocks a commit: only the checks' findings do.
  command.callback([](cli::Context&) {
    return hook_common::guarded(log(), "check", check_body, [](std::string_view reason) {
      output::warning("velmor check could not run (" + output::escape(reason) +
                      "); the commit is not checked");
    });
  });
  return command;
}

}  // namespace velmor::commands::check_cmd
