/*
 * Defines the verify command. verify_body reads an optional range, asks commit_verify::verify for
 * a report on the working directory's repository, and then either emits the report as JSON or
 * prints one error line per failed commit followed by a summary. Under --json the exit status
 * follows report.ok() alone. In text mode a report with no commits returns 0 before ok() is
 * consulted. plural and passed_text build the summary wording from each commit's clean_merge and
 * squash_of fields.
 */
#include "velmor/commands/verify_cmd.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/record/commit_verify.hpp"

namespace velmor::commands::verify_cmd {

namespace output = display::output;
namespace commit_verify = services::commit_verify;

namespace {

constexpr const char* kHelp =
    "Check that every commit of RANGE carries a record that vouches for it: the lines of its "
    "note that speak for it agree, each with the verdict checked or checked late, an "
    "attestation whose staged_diff_hash is the hash of the commit's own diff, and the ledger its "
    "sealed change pins holding its whole chain, where that ledger is on this machine. It proves "
    "what a record claims of this very commit, not who wrote the record: anyone who can push "
    "refs/notes/velmor can write one.\n"
    "\n"
    "RANGE is what git log takes (origin/main..HEAD). Without it, the commits the pull "
    "request's job will check, and the range chosen is said first: on a branch, those not on "
    "its base, pushed or not: the branch gh was told (branch.NAME.gh-merge-base), else where "
    "the branch started (origin/develop, or the upstream of the local branch it was made "
    "from), else its upstream where that is another branch, else the team's remote's default "
    "branch (origin/HEAD as this clone knows it, else origin/main or origin/master; with none "
    "known, every commit of the branch); from a fork, the team's remote is the one gh marks as "
    "the base, not the fork; on a clean merge checked out alone, as a "
    "pull request's job checks out the merge, the commits it merged (HEAD^1..HEAD^2); on any "
    "other detached HEAD, that commit. The records are the git notes in "
    "refs/notes/velmor: fetch them first where they were made elsewhere (velmor sync, or git "
    "fetch origin refs/notes/velmor:refs/notes/velmor). A merge whose tree is git's own merge "
    "of its parents needs no record: its parents answer for it. A squash a forge made is checked "
    "when every commit it holds was (their records carried to it: velmor sync). Exit status 1 "
    "when a commit fails, with one line each: no record, unchecked, refused, diff differs, pin "
    "differs, records disagree.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor verify\n"
    "    velmor verify origin/main..HEAD\n"
    "    velmor verify origin/main..HEAD --json";

// Count, a space and the noun, with no suffix for exactly one, "es" after "sh", else "s":
// plural(2, "squash") is "2 squashes", plural(1, "commit") is "1 commit" and plural(0, "clean
// merge") is "0 clean merges".
std::string plural(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) +
         (n == 1                 ? ""
          : what.ends_with("sh") ? "es"
                                 : "s");
}

// How the commits of a range that passed were vouched for: by their records, as squashes of
// checked commits, as clean merges.
std::string passed_text(const commit_verify::VerifyReport& report) {
  std::size_t clean = 0;
  std::size_t squashes = 0;
  for (const commit_verify::CommitCheck& check : report.commits) {
    clean += check.clean_merge ? 1 : 0;
    squashes += check.squash_of ? 1 : 0;
  }
  // Commits that are neither clean merges nor squashes are the ones vouched for by their own
  // record.
  const std::size_t checked = report.commits.size() - clean - squashes;
  // When every commit is vouched for by its own record, the short text goes out with no count.
  if (checked == report.commits.size()) return "each checked, as its record says";
  std::vector<std::string> parts;
  if (checked > 0) {
    parts.push_back(std::to_string(checked) + (checked == 1 ? " checked, as its record says"
                                                            : " checked, as their records say"));
  }
  if (squashes > 0) {
    parts.push_back(plural(squashes, "squash") + " of checked commits, as their records say");
  }
  if (clean > 0) {
    parts.push_back(plural(clean, "clean merge") +
                    (clean == 1 ? ", which needs no record" : ", which need no record"));
  }
  // parts is not empty here, since reaching this line means at least one squash or clean merge was
  // counted. With 1 checked commit, 1 squash and 1 clean merge the text is "1 checked, as its
  // record says, 1 squash of checked commits, as their records say, and 1 clean merge, which needs
  // no record".
  std::string text = parts.back();
  if (parts.size() > 1) {
    parts.pop_back();
    text = base::join(parts, ", ") + ", and " + text;
  }
  return text;
}

int verify_body(const cli::Context& ctx) {
  const std::filesystem::path repo_root = groundwork::get_repo_root();
  std::vector<std::string> range;
  // An empty argument counts as none, so the range vector stays empty.
  if (const std::optional<std::string> given = ctx.text("range"); given && !given->empty())
    range.push_back(*given);
  // With an empty range vector the choice of range is left to commit_verify::verify, and the
  // report says what it chose in report.chosen.
  const commit_verify::VerifyReport report = commit_verify::verify(repo_root, range);
  // The note goes to standard error after verification and in both modes, so the JSON on standard
  // output stays clean.
  verb_common::note_records_never_fetched(repo_root);
  if (ctx.flag("as_json")) {
    // Under --json none of the text lines below are printed; the verdicts live only in the JSON.
    display::json_shape::emit_json(report.to_json());
    return report.ok() ? cli::EXIT_OK : EXIT_FAILURE;
  }
  if (report.chosen)
    output::info(output::escape("Verifying " + report.range + ": " + *report.chosen));
  if (report.notice) output::warning(output::escape(*report.notice));
  // Failure lines come before the summary, each naming the commit by its first 7 characters, its
  // subject and the reason.
  for (const commit_verify::CommitCheck& check : report.commits) {
    if (check.failure == commit_verify::Failure::none) continue;
    output::error(
        output::escape(check.commit.substr(0, 7) + " " + check.subject + ": " + check.why));
  }
  // A range with no commits ends here with status 0, ahead of the ok() check.
  if (report.commits.empty()) {
    output::info(output::escape("No commits in " + report.range + ": nothing to verify"));
    return cli::EXIT_OK;
  }
  if (!report.ok()) {
    // For example "2 commits of 5 commits in origin/main..HEAD not vouched for by a record", where
    // report.failed gives the first count.
    output::error(output::escape(plural(report.failed, "commit") + " of " +
                                 plural(report.commits.size(), "commit") + " in " + report.range +
                                 " not vouched for by a record"));
    return EXIT_FAILURE;
  }
  output::success(output::escape("Verified " + plural(report.commits.size(), "commit") + " in " +
                                 report.range + ": " + passed_text(report)));
  return cli::EXIT_OK;
}

}  // namespace

// The range argument is optional. --json is stored under "as_json", the name verify_body reads.
cli::Command verify() {
  cli::Command command("verify", kHelp);
  command.argument("range").required(false);
  command.flag({"--json"}, "as_json")
      .help("Print the verdicts as JSON: {\"v\": 1, \"data\": {...}}.");
  command.callback([](cli::Context& ctx) { return verify_body(ctx); });
  return command;
}

}  // namespace velmor::commands::verify_cmd
