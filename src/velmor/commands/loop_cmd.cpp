/*
 * Implements the `loop` group. `status` reports the loop and ledger state of a change; `gate`
 * decides whether an agent's turn may end while the change's loop criteria are unmet. The hook
 * paths start from hook_common::bound_hook_run and run inside hook_common::guarded under this
 * file's logger. Their bodies return exit 0 and put any block or notice in the printed answer,
 * shaped for the agent through hook_common. By hand, status resolves the active change without
 * minting one and prints either one brief line or a fuller breakdown ending with the gate's unmet
 * criteria.
 */
#include "velmor/commands/loop_cmd.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/ledger_engine.hpp"
#include "velmor/services/loop_engine.hpp"

namespace velmor::commands::loop_cmd {

namespace fs = std::filesystem;
namespace output = display::output;
namespace loop_engine = services::loop_engine;
namespace ledger_engine = services::ledger_engine;
using base::find_member;
using base::Json;

namespace {

// One logger, created on first use, shared by the hook guards of both subcommands.
spdlog::logger& log() {
  static auto logger = base::logger("velmor_precommit.commands.loop_cmd");
  return *logger;
}

// ---- status ---------------------------------------------------------------------------------

struct StatusArgs {
  bool brief = false;
  bool from_hook = false;
  std::optional<std::string> agent;
};

// From a hook: the brief status of the change bound to this session, as session context.
int status_from_hook(const StatusArgs& args) {
  // Outside a bound session this prints nothing and exits 0, so the hook adds no context.
  const std::optional<hook_common::BoundHookRun> run = hook_common::bound_hook_run(args.agent);
  if (!run) return cli::EXIT_OK;
  // Here the summary is read by repository root and slug, while status_by_hand builds it from a
  // snapshot that it also hands to the gate.
  const loop_engine::StatusSummary summary = loop_engine::status_summary(run->repo_root, run->slug());
  const std::string text = "velmor: " + hook_common::brief_status(summary);
  // The answer is shaped for the agent's canonical name and for the hook event named in the
  // payload, with "SessionStart" passed as the fallback.
  cli::echo(hook_common::injection_answer(hook_common::canonical_agent(run->session.agent),
                                          hook_common::event_name(run->payload, "SessionStart"), text));
  return cli::EXIT_OK;
}

// By hand: the change the binding or the single change in flight names; never mints.
int status_by_hand(const StatusArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  loop_engine::ResolveOptions options;
  options.agent = args.agent;
  options.allow_mint = false;
  // With allow_mint false, a missing change is reported, never created.
  const std::optional<std::string> slug = loop_engine::resolve_slug(repo_root, options);
  if (!slug) {
    const std::vector<std::string> in_flight = ledger_engine::in_flight_slugs(repo_root);
    std::string message = "no active change";
    // The in-flight slugs are appended when there are any, e.g. "no active change — in flight: a,
    // b".
    if (!in_flight.empty()) message += " \u2014 in flight: " + base::join(in_flight, ", ");
    output::error(output::escape(message));
    return EXIT_FAILURE;
  }
  const loop_engine::LoopSnapshot snapshot = loop_engine::read_snapshot(repo_root, *slug);
  const loop_engine::StatusSummary summary = loop_engine::status_summary(snapshot);
  output::Console& console = output::console();
  if (args.brief) {
    console.print(output::escape(hook_common::brief_status(summary)));
    return cli::EXIT_OK;
  }
  std::vector<std::string> kinds(summary.milestone_kinds.begin(), summary.milestone_kinds.end());
  console.print("[bold]" + output::escape(summary.slug) + "[/bold]  loop: " +
                output::escape(summary.loop.value_or("none")));
  console.print("  credited milestones: " + output::escape(kinds.empty() ? "none" : base::join(kinds, ", ")));
  // The waves line appears only when the change has waves; the next wave is added when one is
  // named.
  if (summary.waves_total > 0) {
    console.print("  waves: " + std::to_string(summary.waves_verified) + "/" + std::to_string(summary.waves_total) +
                  " verified" + (summary.next_wave ? ", next " + output::escape(*summary.next_wave) : ""));
  }
  console.print("  review: round " + std::to_string(summary.review_round) +
                (summary.review_clean ? ", clean" : ", not clean"));
  if (summary.last_test) {
    const Json* ts = find_member(*summary.last_test, "ts");
    // The last test's time is read from its "ts" member and shown as "?" when that member is
    // absent.
    console.print("  tests: " + std::to_string(summary.test_runs) + " credited run(s), last at " +
                  output::escape(ts != nullptr ? base::text_form(*ts) : "?"));
  }
  console.print("  [dim]ledger: " + std::to_string(summary.records) + " record(s)" +
                (summary.head ? ", head " + output::escape(summary.head->substr(0, 12)) : "") + "[/dim]");
  // The gate is evaluated on the same snapshot, so the unmet lines match the state printed above.
  const loop_engine::GateVerdict verdict = loop_engine::evaluate_gate(repo_root, snapshot);
  for (const std::string& unmet : verdict.unmet) console.print("  [yellow]unmet:[/yellow] " + output::escape(unmet));
  return cli::EXIT_OK;
}

int status(const cli::Context& ctx) {
  // --agent is stored under "agent_", the key both subcommands declare.
  const StatusArgs args{ctx.flag("brief"), ctx.flag("from_hook"), ctx.text("agent_")};
  if (args.from_hook) return hook_common::guarded(log(), "loop status", [&] { return status_from_hook(args); });
  return status_by_hand(args);
}

// ---- gate -----------------------------------------------------------------------------------

int gate_body(const std::optional<std::string>& agent_option) {
  const std::optional<hook_common::BoundHookRun> run = hook_common::bound_hook_run(agent_option);
  if (!run) return cli::EXIT_OK;
  const fs::path& repo_root = run->repo_root;
  const std::string& slug = run->slug();
  const std::string agent = hook_common::canonical_agent(run->session.agent);
  // One reading of the loop state and ledger serves the verdict and the counter.
  loop_engine::LoopSnapshot snapshot = loop_engine::read_snapshot(repo_root, slug);
  const loop_engine::GateVerdict verdict = loop_engine::evaluate_gate(repo_root, snapshot);
  const std::string loop_name = verdict.loop.value_or("none");

  // With every criterion met, the block counter is cleared so that a later unmet stop starts
  // counting again. A review that reached REVIEW_ROUND_CAP is let end with a notice.
  if (verdict.unmet.empty()) {
    loop_engine::clear_gate_counter(repo_root, snapshot);
    if (verdict.capped) {
      const std::string message = "velmor: the review of " + slug + " reached the round cap of " +
                                  std::to_string(loop_engine::REVIEW_ROUND_CAP) +
                                  " without a clean round \u2014 the turn may end; a human should look at the review.";
      // notice_answer may give nothing for an agent, in which case nothing is printed.
      if (auto answer = hook_common::notice_answer(agent, message)) cli::echo(*answer);
    }
    return cli::EXIT_OK;
  }

  const std::string unmet = base::join(verdict.unmet, " ");
  // Once GATE_BLOCK_CAP blocks have been counted for this loop, the gate gives way with a notice
  // instead of blocking, and no further block is recorded.
  if (loop_engine::gate_blocks_so_far(snapshot, verdict.loop) >= loop_engine::GATE_BLOCK_CAP) {
    const std::string message = "velmor: the stop gate of " + slug + " gave way after " +
                                std::to_string(loop_engine::GATE_BLOCK_CAP) + " blocks in loop " + loop_name +
                                "; still unmet: " + unmet;
    if (auto answer = hook_common::notice_answer(agent, message)) cli::echo(*answer);
    return cli::EXIT_OK;
  }
  // record_gate_block returns the count that includes this block, shown as "block k of" the cap.
  const std::int64_t fired = loop_engine::record_gate_block(repo_root, snapshot, verdict.loop);
  const std::string reason = "velmor stop gate \u2014 change " + slug + ", loop " + loop_name + " (block " +
                             std::to_string(fired) + " of " + std::to_string(loop_engine::GATE_BLOCK_CAP) +
                             "): " + unmet;
  // The block is carried in the answer, not in the exit status, which stays 0.
  cli::echo(hook_common::block_answer(agent, reason));
  return cli::EXIT_OK;
}

}  // namespace

// Both subcommands take --agent under the key "agent_". gate always runs under
// hook_common::guarded; status does so only with --from-hook.
cli::Command loop() {
  cli::Command group = cli::Command::group("loop", "The work loop of the active change: status and stop gate.");

  cli::Command& status_cmd = group.command("status", "Loop and ledger state of the active change.");
  status_cmd.flag({"--brief"}).help("One line.");
  status_cmd.flag({"--from-hook"}).help("Hook invocation: answer as the agent's session context, always exit 0.");
  status_cmd.option({"--agent"}, "agent_").help("Agent id (hook rows pass this).");
  status_cmd.callback([](cli::Context& ctx) { return status(ctx); });

  cli::Command& gate_cmd = group.command(
      "gate", "Stop gate: hold back the end of the agent's turn while the change's loop criteria are unmet.");
  gate_cmd.option({"--agent"}, "agent_").help("Agent id; decides the answer's format.");
  gate_cmd.callback([](cli::Context& ctx) {
    const std::optional<std::string> agent = ctx.text("agent_");
    return hook_common::guarded(log(), "loop gate", [&] { return gate_body(agent); });
  });
  return group;
}

}  // namespace velmor::commands::loop_cmd
