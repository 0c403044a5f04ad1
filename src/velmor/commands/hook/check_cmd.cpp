#include "velmor/commands/hook/check_cmd.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/commands/check_verdict.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_message.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::check_cmd {

namespace fs = std::filesystem;
namespace output = display::output;
namespace attestation = services::attestation;
namespace message = services::attestation_message;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.check_cmd">;

// At git's commit-msg hook: a person's commit is attested from its message and checked.
int message_body(const fs::path& repo_root, const std::optional<fs::path>& file) {
  message::FromMessage made;
  try {
    made = message::attest_from_message(repo_root, file);
  } catch (const std::exception& e) {
    // velmor's own failure refuses no commit: it is judged after the commit, as one with hooks
    // off would be.
    log().debug("commit message not attested: {}", e.what());
    attestation::log_for_user(repo_root,
                              std::string("the commit message was not attested: ") + e.what());
    return cli::EXIT_OK;
  }
  if (!made.attested) return cli::EXIT_OK;
  for (const std::string& note : made.notes) output::warning(output::escape(note));
  if (made.refusals.empty() && made.report.problems.empty()) return check_verdict::print_verdict(made.report);
  const std::vector<std::string>& lines =
      made.refusals.empty() ? made.report.problems : made.refusals;
  for (const std::string& note : made.report.notes) output::warning(output::escape(note));
  for (const std::string& line : lines) output::error(output::escape(line));
  output::error(
      "Commit refused by velmor check: mend the commit message (its first line is the summary, "
      "a Velmor-Type trailer sets the task type), or write the attestation with velmor attest "
      "--summary \"...\" --type <task_type>, and commit again.");
  return EXIT_FAILURE;
}

// A file of this clone's own state that a commit carries speaks as every clone that takes it: the
// commit is refused. What a pull or checkout brought is said once.
bool refuses_own_state(const fs::path& repo_root) {
  const std::vector<std::string> staged = repo::own_state_staged(repo_root);
  if (staged.empty()) {
    if (const std::optional<std::string> notice = repo::tracked_own_state_notice(repo_root))
      output::warning("velmor: " + output::escape(*notice));
    return false;
  }
  for (const std::string& path : staged)
    output::error(output::escape(path) +
                  " keeps this clone's own state and stays out of git: take it out with `git rm "
                  "-r --cached " +
                  output::escape(path) + "`");
  output::error(
      "Commit refused by velmor check: files under .velmor/.platform/, .velmor/changes/ or "
      ".velmor/.loop-override are this clone's own; take them out of the commit as said above "
      "(they stay on disk), and commit again.");
  return true;
}

int check_body(const cli::Context& ctx) {
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) {
    output::warning("velmor check: not in a git repository; nothing checked");
    return cli::EXIT_OK;
  }
  if (refuses_own_state(*repo_root)) return EXIT_FAILURE;
  if (ctx.flag("commit_msg")) {
    const std::optional<std::string> file = ctx.text("message_file");
    return message_body(*repo_root, file ? std::optional<fs::path>(*file) : std::nullopt);
  }
  // What the last commits left is settled first: a seal still pending is a change still in
  // flight.
  (void)services::settle::settle(*repo_root);
  // A person's commit without an attestation is attested from its message at commit-msg.
  if (message::left_to_message(*repo_root)) {
    output::info(
        "No .commit-attestation.yaml: the commit-msg hook attests this commit from its "
        "message");
    return cli::EXIT_OK;
  }
  const attestation::CheckReport report = attestation::check_attestation(*repo_root);
  // The end of the commit then knows that a check passed for this very commit.
  if (report.problems.empty()) attestation::record_check_pass(*repo_root, report.patch_id);
  // Run by git (which names its index to its hooks): the agent's shell call that runs this git
  // makes no commit that no hook sees.
  if (base::env_value("GIT_INDEX_FILE"))
    attestation::note_hooks_ran(*repo_root, services::settle::committer(*repo_root));
  return check_verdict::print_verdict(report);
}

}  // namespace

cli::Command check() {
  cli::Command command(
      "check",
      "Check .commit-attestation.yaml before a commit (run by the pre-commit hook): its fields, "
      "its staged-diff hash and the required milestones of the changes it names.");
  command.flag({"--commit-msg"}, "commit_msg")
      .help(
          "Run by git's commit-msg hook: a person's commit without an attestation is attested "
          "from its message and checked.");
  command.argument("message_file")
      .required(false)
      .help("The commit message file git names (default: .git/COMMIT_EDITMSG).");
  // A fault of our own never blocks a commit: only the checks' findings do.
  command.callback([](cli::Context& ctx) {
    const auto body = [&ctx] { return check_body(ctx); };
    return hook_common::guarded(log(), "check", body, [](std::string_view reason) {
      output::warning("velmor check could not run (" + output::escape(reason) +
                      "); the commit is not checked");
    });
  });
  return command;
}

}  // namespace velmor::commands::check_cmd
