/*
 * Helpers shared by the ledger group's verbs, plus the group itself. Every verb that reads a
 * change goes through resolve_change, which finds the repository and checks any explicit slug. It
 * then picks the change without minting one and finishes a cut-short seal before returning.
 * ledger() builds the group from the help text and lets each verb's add_ function attach itself.
 */
#include "velmor/commands/ledger_verbs.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/ledger_verbs_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::ledger_verbs {

namespace fs = std::filesystem;
namespace output = display::output;
namespace ledger_engine = services::ledger_engine;
namespace loop_engine = services::loop_engine;

namespace {

// A `--slug` becomes a file name below `.velmor/`: anything but a plain slug, an empty one
// included, is refused before it reaches a path.
void require_slug(const std::optional<std::string>& slug) {
  // Only a slug that was given is checked; none at all passes, so the binding or the single change
  // in flight can decide.
  if (slug && !ledger_engine::is_valid_slug(*slug)) {
    throw cli::CommandError("invalid slug: " + base::quoted_form(*slug) + " (" +
                            std::string(ledger_engine::SLUG_RULE) + ")");
  }
}

}  // namespace

std::string slug_badge(std::string_view slug) {
  return output::escape("[" + std::string(slug) + "]");
}

loop_engine::ResolveOptions without_minting(const std::optional<std::string>& explicit_slug) {
  loop_engine::ResolveOptions options;
  options.explicit_ = explicit_slug;
  // With minting off, no match leaves choice.slug empty instead of creating a change, which
  // resolve_change turns into an error.
  options.allow_mint = false;
  return options;
}

Change resolve_change(const std::optional<std::string>& explicit_slug, std::string_view verb) {
  fs::path repo_root = groundwork::get_repo_root();
  require_slug(explicit_slug);
  // The explicit slug, when present, is tried first; the choice also reports what is in flight for
  // the error message.
  loop_engine::SlugChoice choice =
      loop_engine::choose_slug(repo_root, without_minting(explicit_slug));
  if (!choice.slug) {
    // For verb "show" the message suggests "velmor ledger show --slug <slug>" and "velmor ledger
    // show".
    const std::string command = "velmor ledger " + std::string(verb);
    output::error(output::escape(services::change_status::no_change_message(
        repo_root, choice.in_flight, command + " --slug <slug>", command)));
    // Thrown after the error line is printed, so the caller never receives a Change and the
    // command exits with status 1.
    throw cli::Exit(EXIT_FAILURE);
  }
  // What a seal cut short left is finished first: the change then reads as sealed.
  (void)services::settle::settle(repo_root, {.change = ledger_engine::Slug::parse(*choice.slug)});
  return {std::move(repo_root), std::move(*choice.slug)};
}

std::string glint_line(std::string_view rendered_text) {
  // glint_line("x") gives two spaces, the dimmed glint, a space, then x, with no escaping of the
  // text.
  return "  [dim]" + std::string(output::GLINT) + "[/dim] " + std::string(rendered_text);
}

namespace {

// Kept verbatim in help pages: every block follows a "\b" line.
constexpr const char* kLedgerHelp =
    "Record and inspect the process ledger for in-flight changes.\n"
    "\n"
    "\b\n"
    "Milestone kinds \u2014 how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    wave-verified     a wave of a broken-down spec completed\n"
    "    review-round      one round of review happened (--round, rising)\n"
    "    review-clean      a review round found nothing blocking\n"
    "    tests-run         a test command ran (evidence: cmd, exit)\n"
    "    dod-checked       definition of done verified\n"
    "    sealed            the change closed at a commit\n"
    "    released          shipped\n"
    "\n"
    "\b\n"
    "Milestone kinds \u2014 what an auditor asks about the session:\n"
    "    bypassed-control  a gate, test run or attestation was skipped, and why\n"
    "    human-approved    a human approved the CHANGE (not just the plan)\n"
    "    rules-evaluated   rules evaluated, with per-rule outcomes\n"
    "    scope-changed     work moved outside its declared scope\n"
    "    gate-yield        the stop gate held the agent until a gate was met\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor ledger mark review-clean --round 2\n"
    "    velmor ledger mark spec-approved --ref .velmor/changes/my-change/design.md\n"
    "    velmor ledger mark bypassed-control --evidence control=tests --evidence why=\"flaky "
    "suite, tracked in #412\"\n"
    "    velmor ledger mark human-approved --evidence by=tovik --evidence via=\"PR review\"\n"
    "    velmor ledger show --verify";

}  // namespace

cli::Command ledger() {
  // The group's help is kLedgerHelp as written, so its "\b" lines reach the help page.
  cli::Command group = cli::Command::group("ledger", kLedgerHelp);

  // Each verb adds itself to the group, in the order mark, process, show.
  add_mark(group);
  add_process(group);
  add_show(group);
  return group;
}

}  // namespace velmor::commands::ledger_verbs
