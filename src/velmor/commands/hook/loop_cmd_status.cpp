// `loop status`: by hand, the state of a change; from a hook, the session-start context.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/agents/session_resolution.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::loop_cmd {

using base::find_member;

namespace {

// What the status views say of a broken chain.
std::string chain_broken_markup(const ledger_engine::ChainCheck& chain) {
  return "[red]chain BROKEN at seq " + std::to_string(chain.first_bad_seq.value_or(0)) +
         "[/red] \u2014 nothing from there on is credited";
}

struct StatusArgs {
  std::optional<std::string> slug;
  bool brief = false;
  bool from_hook = false;
  bool as_json = false;
  std::optional<std::string> agent;
};

// An agent whose shell names no session (Gemini CLI) is found through its last session start:
// kept here, at every session start. A failure costs only that lookup.
void remember_session_start(const fs::path& repo_root, const std::string& agent,
                            const std::string& session_id) {
  try {
    agents::session_resolution::remember_session_start(repo_root, agent, session_id);
  } catch (const std::exception& error) {
    log().debug("session start of {} not kept: {}", agent, error.what());
  }
}

// From a hook: the brief status of the change bound to this session, as session context.
// Without one, in a repository set up for velmor, how to start one.
int status_from_hook(const StatusArgs& args) {
  const std::optional<Json> payload = groundwork::read_hook_payload();
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  hook_common::HookSession session =
      hook_common::resolve_hook_session(*repo_root, payload, args.agent);
  // The pending seals are tried first: what is left to finish is the change's own.
  const services::settle::SessionSettled settled = services::settle::settle_session(
      *repo_root, {.change = session.slug,
                   .take_notices = true,
                   .rebound = rebound(*repo_root, payload, args.agent, session)});
  const services::attestation::EndReport& ended = settled.settled.end;
  const std::optional<loop_engine::LoopSnapshot>& snapshot = settled.state;
  const hook_common::HookAgent& agent = session.agent;
  if (session.session_id && agent.known())
    remember_session_start(*repo_root, agent.id(), *session.session_id);
  std::optional<std::string> text;
  if (snapshot) {
    text = "velmor: " + hook_common::brief_status(loop_engine::status_summary(*snapshot));
  } else {
    text = hook_common::start_hint(*repo_root, session);
  }
  // A commit refused by its check after it was made is said once, here or by `velmor sync`.
  for (const std::string& notice : ended.notices) {
    text = (text ? *text + "\n" : std::string()) + "velmor: " + notice;
  }
  if (!text) return cli::EXIT_OK;
  cli::echo(hook_common::injection_answer(agent.answer_form(),
                                          hook_common::event_name(payload, "SessionStart"), *text));
  return cli::EXIT_OK;
}

// From a plain terminal, an agent's change is the agent's: a person's commit ends it only by
// naming it. The line that says so; nullopt for anyone else's view.
std::optional<std::string> owner_line(const fs::path& repo_root, const std::string& slug,
                                      const std::optional<std::string>& agent) {
  if (agent || loop_engine::find_identity({.workspace = repo_root}).agent) return std::nullopt;
  std::vector<std::string> sessions;
  const std::vector<std::string> slugs = {slug};
  for (const loop_engine::InFlightChange& change : loop_engine::bound_sessions(repo_root, slugs)) {
    for (const loop_engine::BoundSession& bound : change.sessions) {
      if (bound.session_id)
        sessions.push_back(base::one_line(bound.agent.value_or("agent")) + " session " +
                           base::one_line(*bound.session_id));
    }
  }
  if (sessions.empty()) return std::nullopt;
  return "the change of " + base::join(sessions, ", ") +
         ": a commit from this terminal ends it only when velmor attest --slug " + slug +
         " names it";
}

// By hand: the change the binding or the single change in flight names; never mints.
int status_by_hand(const StatusArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  // What a seal cut short left is finished first: the change then reads as sealed.
  std::string slug = resolve_existing(repo_root, args.slug, "status", args.agent);
  if (settle_first(repo_root, slug) && !args.slug)
    slug = resolve_existing(repo_root, args.slug, "status", args.agent);
  // Only the JSON form lists every milestone.
  services::change_status::ChangeStatus status =
      services::change_status::caller_status(repo_root, {.agent = args.agent}, args.as_json, slug);
  const loop_engine::StatusSummary& summary = status.summary;
  const loop_engine::GateVerdict& verdict = status.verdict;
  if (args.as_json) {
    Json out = summary.to_json();
    out["gate"] = verdict.to_json();
    out["chain_verified"] = status.verified();
    out["first_bad_seq"] = base::optional_json(summary.chain.first_bad_seq);
    out["bypassed"] = summary.bypasses;
    json_shape::emit_json(out);
    return cli::EXIT_OK;
  }
  output::Console& console = output::console();
  if (args.brief) {
    console.print(output::escape(hook_common::brief_status(summary)));
    return cli::EXIT_OK;
  }
  const std::vector<std::string> kinds = services::change_status::progress_kinds(summary);
  console.print("[bold]" + output::escape(summary.slug) +
                "[/bold]  loop: " + output::escape(summary.loop.value_or("none")));
  if (const std::optional<std::string> owner = owner_line(repo_root, summary.slug, args.agent))
    console.print("  [dim]" + output::escape(*owner) + "[/dim]");
  console.print("  credited milestones: " +
                output::escape(kinds.empty() ? "none" : base::join(kinds, ", ")));
  if (summary.waves_total > 0) {
    console.print("  waves: " + std::to_string(summary.waves_verified) + "/" +
                  std::to_string(summary.waves_total) + " verified" +
                  (summary.next_wave ? ", next " + output::escape(*summary.next_wave) : ""));
  }
  console.print("  review: round " + std::to_string(summary.review_round) +
                (summary.review_clean ? ", clean" : ", not clean"));
  if (summary.last_test) {
    const Json* ts = find_member(*summary.last_test, "ts");
    console.print("  tests: " + std::to_string(summary.test_runs) + " credited run(s), last at " +
                  output::escape(ts != nullptr ? base::text_form(*ts) : "?"));
  }
  console.print("  [dim]ledger: " + std::to_string(summary.records) + " record(s)" +
                (summary.head ? ", head " + output::escape(summary.head->substr(0, 12)) : "") +
                "[/dim]");
  if (!summary.chain.ok) console.print("  " + chain_broken_markup(summary.chain));
  if (status.pin_broken)
    console.print("  [red]" + output::escape(services::change_status::PIN_BROKEN) + "[/red]");
  for (const Json& bypass : summary.bypasses)
    console.print("  [yellow]bypassed-control:[/yellow] " +
                  output::escape(services::change_status::bypass_text(bypass)));
  for (const std::string& unmet : verdict.unmet)
    console.print("  [yellow]unmet:[/yellow] " + output::escape(unmet));
  if (verdict.capped)
    console.print(
        "  [yellow]review capped:[/yellow] the round cap is reached without a clean round");
  if (verdict.unmet.empty() && !verdict.capped) console.print("  gate: met");
  return cli::EXIT_OK;
}

int status(const cli::Context& ctx) {
  const StatusArgs args{ctx.text("slug"), ctx.flag("brief"), ctx.flag("from_hook"),
                        ctx.flag("as_json"), ctx.text("agent_")};
  if (args.from_hook)
    return hook_common::guarded(log(), "loop status", [&] { return status_from_hook(args); });
  return by_hand("loop status", [&] { return status_by_hand(args); });
}

}  // namespace

cli::Command status_command() {
  cli::Command cmd("status",
                   "Loop and ledger state of a change: SLUG, else the one this shell's session is "
                   "bound to, else the only change in flight.");
  cmd.argument("slug").required(false).offers_live(&groundwork::slugs_in_flight);
  cmd.flag({"--brief"}).help("One line.");
  cmd.flag({"--json"}, "as_json").help("Print the status summary and the gate verdict as JSON.");
  cmd.flag({"--from-hook"})
      .help("Run from an agent's hook: answer as the agent's session context; always exit 0.");
  cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id (hook rows pass this).");
  cmd.callback([](cli::Context& ctx) { return status(ctx); });
  return cmd;
}

}  // namespace velmor::commands::loop_cmd
