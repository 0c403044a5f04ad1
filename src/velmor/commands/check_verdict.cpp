#include "velmor/commands/check_verdict.hpp"

#include <cstdlib>
#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::check_verdict {

namespace output = display::output;
namespace attestation = services::attestation;

int print_verdict(const attestation::CheckReport& report) {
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
        "milestones in the ledger with velmor ledger mark and commit again.");
  } else {
    output::error(
        "Commit refused by velmor check: fix .commit-attestation.yaml, or write it anew with "
        "velmor attest --summary \"...\" --type <task_type>, and commit again.");
  }
  return EXIT_FAILURE;
}

}  // namespace velmor::commands::check_verdict
