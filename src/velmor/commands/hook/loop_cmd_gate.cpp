// `loop gate`: the stop gate an agent's Stop row runs.

#include <cstdint>
#include <optional>
#include <string>

#include "velmor/agents/registry.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::loop_cmd {

namespace {

int gate_body(const std::optional<std::string>& agent_option) {
  std::optional<hook_common::BoundHookRun> run = hook_common::bound_hook_run(agent_option);
  // Every early return is status 0 with no output, which lets the turn end. This happens outside a
  // repository, with no bound change, or when settling leaves no loop state.
  if (!run) return cli::EXIT_OK;
  // The turn ends. A change whose seal ended is committed: it holds no turn back. One reading of
  // the loop state and ledger shows that, and serves the verdict and the counter.
  std::optional<services::attestation::Committer> turn;
  // A Committer for the ending turn is built only for a known agent; with an unknown agent,
  // turn_ends stays nullopt.
  if (run->session.agent.known()) {
    turn.emplace();
    turn->agent = run->session.agent.id();
    turn->session_id = run->session.session_id;
  }
  // If a seal ended the bound change, the rebound function resolves the session again and updates
  // run->session in place. run->slug() below then reads that updated session.
  std::optional<loop_engine::LoopSnapshot> bound =
      services::settle::settle_session(
          run->repo_root,
          {.change = run->session.slug,
           .turn_ends = turn,
           .rebound = rebound(run->repo_root, run->payload, agent_option, run->session)})
          .state;
  if (!bound) return cli::EXIT_OK;
  loop_engine::LoopSnapshot& snapshot = *bound;
  const fs::path& repo_root = run->repo_root;
  const std::string& slug = run->slug().text();
  const agents::base::HookAnswerForm form = run->session.agent.answer_form();
  const loop_engine::GateVerdict verdict = loop_engine::evaluate_gate(repo_root, snapshot);
  const std::string loop_name = verdict.loop.value_or("none");

  if (verdict.unmet.empty()) {
    // Met criteria clear the gate counter for this change, so a later unmet turn starts its block
    // count over.
    loop_engine::clear_gate_counter(repo_root, snapshot);
    if (verdict.capped) {
      const std::string message =
          "velmor: the review of " + slug + " reached the round cap of " +
          std::to_string(loop_engine::REVIEW_ROUND_CAP) +
          " without a clean round \u2014 the turn may end; a human should look at the review.";
      // notice_answer is nullopt for Cursor, so there the capped review ends the turn silently.
      if (auto answer = hook_common::notice_answer(form, message)) cli::echo(*answer);
    }
    return cli::EXIT_OK;
  }

  const std::string unmet = base::join(verdict.unmet, " ");
  // The cap test and the count are one step under the state's lock: Stop events of one
  // session may arrive at once.
  const std::optional<std::int64_t> fired =
      loop_engine::record_gate_block_capped(repo_root, snapshot, verdict.loop);
  // nullopt means the cap was already reached under the lock. The gate then gives way with a
  // notice instead of a block.
  if (!fired) {
    const std::string message = "velmor: the stop gate of " + slug + " gave way after " +
                                std::to_string(loop_engine::GATE_BLOCK_CAP) + " blocks in loop " +
                                loop_name + "; still unmet: " + unmet;
    if (auto answer = hook_common::notice_answer(form, message)) cli::echo(*answer);
    return cli::EXIT_OK;
  }
  // Names the change, the loop, the block number and the cap, e.g. "block 2 of <cap>", followed by
  // the unmet criteria.
  const std::string reason = "velmor stop gate \u2014 change " + slug + ", loop " + loop_name +
                             " (block " + std::to_string(*fired) + " of " +
                             std::to_string(loop_engine::GATE_BLOCK_CAP) + "): " + unmet;
  // The block is carried in the printed answer, not in the exit status. The status stays 0,
  // because an agent reads status 2 as its own block.
  cli::echo(hook_common::block_answer(form, reason));
  return cli::EXIT_OK;
}

}  // namespace

cli::Command gate_command() {
  cli::Command cmd("gate",
                   "Stop gate: hold back the end of the agent's turn while the change's loop "
                   "criteria are unmet.");
  cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id; decides the answer's format.");
  cmd.callback([](cli::Context& ctx) {
    const std::optional<std::string> agent = ctx.text("agent_");
    // guarded turns any failure inside gate_body into status 0 with no output and a debug log
    // line.
    return hook_common::guarded(log(), "loop gate", [&] { return gate_body(agent); });
  });
  return cmd;
}

}  // namespace velmor::commands::loop_cmd
