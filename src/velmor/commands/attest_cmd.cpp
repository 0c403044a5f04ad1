#include "velmor/commands/attest_cmd.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/check_verdict.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_draft.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::attest_cmd {

namespace fs = std::filesystem;
namespace output = display::output;
namespace draft_service = services::attestation_draft;

namespace {

std::string who(const draft_service::Author& author) {
  if (author.person) return "a person at the terminal (" + base::one_line(author.agent_id) + ")";
  std::string text = base::one_line(author.agent);
  text += author.agent_session_id ? " session " + base::one_line(*author.agent_session_id)
                                  : ", no session found";
  return text + " (model " + base::one_line(author.agent_model) + ")";
}

std::string what(const draft_service::Draft& draft) {
  if (draft.slug) return "change " + *draft.slug;
  return draft.left_in_flight ? "no change (provenance ad-hoc)"
                              : "no change in flight (provenance ad-hoc)";
}

int attest_body(const cli::Context& ctx) {
  const fs::path repo_root = groundwork::get_repo_root();
  draft_service::Request request;
  request.summary = ctx.text("summary");
  request.task_type = ctx.text("task_type");
  request.changed = ctx.texts("changed");
  request.rules_checked = ctx.flag("rules_checked");
  request.slug = ctx.text("slug");
  request.agent = ctx.text("agent");
  request.session_id = ctx.text("session");
  request.no_change = ctx.flag("no_change");
  request.amend = ctx.flag("amend");
  request.allow_empty = ctx.flag("allow_empty");
  request.all = ctx.flag("all");
  request.paths = ctx.texts("paths");
  const bool as_json = ctx.flag("as_json");

  // A commit made before this attestation, with git's hooks off, is judged without it.
  (void)services::settle::settle(repo_root);
  draft_service::Draft draft;
  draft_service::Written written = draft_service::Written::unchanged;
  try {
    draft = draft_service::draft(repo_root, request);
    written = draft_service::write(repo_root, draft, ctx.flag("force"));
  } catch (const draft_service::Refused& refused) {
    for (const std::string& line : refused.lines()) output::error(output::escape(line));
    output::error("velmor attest wrote nothing.");
    return EXIT_FAILURE;
  }
  if (as_json) display::json_shape::emit_json(draft.attestation);
  const std::string about = output::escape(who(draft.author) + ", " + what(draft));
  switch (written) {
    case draft_service::Written::created:
      output::success("Wrote .commit-attestation.yaml: " + about);
      break;
    case draft_service::Written::replaced:
      output::success("Replaced .commit-attestation.yaml: " + about);
      break;
    case draft_service::Written::unchanged:
      output::success(".commit-attestation.yaml unchanged: " + about);
      break;
  }
  if (draft.left_in_flight) output::warning(output::escape(*draft.left_in_flight));
  // The verdict git's hook will give, in the check's lines. Only the check itself records that a
  // check passed: a commit made past the hook must not count as checked.
  return check_verdict::print_verdict(draft_service::verdict(repo_root, request));
}

constexpr const char* kHelp =
    "Write .commit-attestation.yaml for what is staged, then show the verdict velmor check will "
    "give at the commit.\n"
    "\n"
    "The hash, the agent and its session, the time and the change come from the repository and "
    "the caller's session; the summary, the task type and the primitives the commit changes "
    "from the options.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor attest --summary \"Add the login form\" --type feature\n"
    "    velmor attest --summary \"Retry uploads\" --type feature --changed data_flows=\"Uploads "
    "retry three times\"\n"
    "    velmor attest --summary \"Fix a typo\" --type docs --all   # then git commit -a\n"
    "    velmor attest --summary \"Reword\" --type docs --amend     # then git commit --amend\n"
    "    velmor attest --summary \"Fix the form\" --type bug-fix -- src/form.cpp   # then git "
    "commit src/form.cpp";

// What --type takes, for the completions and the manual page.
std::vector<std::string> task_types() {
  return {groundwork::VALID_TASK_TYPES.begin(), groundwork::VALID_TASK_TYPES.end()};
}

}  // namespace

cli::Command attest() {
  cli::Command command("attest", kHelp);
  command.option({"--summary"}, "summary").help("What the commit does, in one line.");
  command.option({"--type"}, "task_type")
      .offers(&task_types)
      .help("The task type: feature, bug-fix, refactor, docs, test or chore.");
  command.option({"--changed"}, "changed")
      .multiple()
      .metavar("PRIMITIVE=SUMMARY")
      .help(
          "A primitive of the project map the commit changes, with what changed (repeatable); the "
          "others are "
          "unchanged.");
  command.flag({"--rules-checked"}, "rules_checked")
      .help(
          "The project's rules were checked (also when the change's ledger credits "
          "rules-evaluated).");
  command.option({"--slug"}, "slug")
      .offers_live(&groundwork::slugs_in_flight)
      .help(
          "The change the commit ends (default: the one bound to this session; from a plain "
          "terminal, the repository's default binding).");
  command.flag({"--no-change"}, "no_change")
      .help("Name no change (ad-hoc), whatever is in flight.");
  command.flag({"--all", "-a"}, "all")
      .help("Attest the tracked changes git commit -a takes, not only what is staged.");
  command.flag({"--amend"}, "amend")
      .help("For git commit --amend: nothing new is allowed (a reword); names HEAD's change.");
  command.flag({"--allow-empty"}, "allow_empty").help("For git commit --allow-empty.");
  command.argument("paths").after_dashes().help(
      "For git commit <paths>: attest those paths over HEAD, as git commits them.");
  command.option({"--agent"}, "agent")
      .offers(&agents::registry::adapter_names)
      .help("The agent, as velmor loop start takes it.");
  command.option({"--session"}, "session")
      .help("The agent's session id, as velmor loop start takes it.");
  command.flag({"--force"}, "force").help("Replace an attestation that says something else.");
  command.flag({"--json"}, "as_json").help("Print what was written as JSON.");
  command.callback([](cli::Context& ctx) {
    return cli::run_reporting_failures(
        [&ctx] { return attest_body(ctx); },
        [](const std::exception& e) {
          output::error("velmor attest failed: " + output::escape(e.what()));
          return EXIT_FAILURE;
        });
  });
  return command;
}

}  // namespace velmor::commands::attest_cmd
