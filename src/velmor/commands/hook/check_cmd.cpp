#include "velmor/commands/hook/check_cmd.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/log.hpp"
#include "velmor/commands/check_verdict.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation.hpp"
#include "velmor/services/commit_record.hpp"

namespace velmor::commands::check_cmd {

namespace fs = std::filesystem;
namespace output = display::output;
namespace attestation = services::attestation;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.check_cmd">;

int check_body() {
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) {
    output::warning("velmor check: not in a git repository; nothing checked");
    return cli::EXIT_OK;
  }
  // The last commit's seals come first: a seal still pending is a change still in flight.
  services::commit_record::finish_pending_seals(*repo_root);
  const attestation::CheckReport report = attestation::check_attestation(*repo_root);
  // The end of the commit then knows that a check passed for this very commit.
  if (report.problems.empty()) attestation::record_check_pass(*repo_root, report.patch_id);
  return check_verdict::print_verdict(report);
}

}  // namespace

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
