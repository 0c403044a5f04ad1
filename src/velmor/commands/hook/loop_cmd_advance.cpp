// `loop advance`: the change moved to another loop, its waves reloaded.

#include <optional>
#include <string>
#include <vector>

#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::loop_cmd {

namespace {

// Each optional is nullopt when it is not given. Without a slug, resolve_existing falls back to
// the caller's binding or to the single change in flight.
struct AdvanceArgs {
  std::optional<std::string> slug;
  std::optional<std::string> to;
  std::optional<std::string> waves_from;
  bool as_json = false;
};

int advance(const AdvanceArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  const std::string slug = resolve_existing(repo_root, args.slug, "advance");
  loop_engine::AdvanceOptions options;
  options.to = args.to;
  // waves_from is set only when a tasks file was given; otherwise it stays unset in the options
  // passed to advance.
  if (args.waves_from) options.waves_from = fs::path(*args.waves_from);
  // advance returns the new loop state. The summary below combines that state with ledger facts
  // read afterwards.
  const loop_engine::LoopState state = loop_engine::advance(repo_root, slug, options);
  // Waves the ledger already verifies count as verified at once.
  const loop_engine::StatusSummary summary = loop_engine::status_summary(
      loop_engine::LoopSnapshot{slug, state, loop_engine::read_ledger_facts(repo_root, slug)});
  // JSON always carries loop and next_wave, as null when they are absent, together with the two
  // wave counts.
  if (args.as_json) {
    Json out = Json::object();
    out["slug"] = slug;
    out["loop"] = text_or_null(summary.loop);
    out["waves_total"] = summary.waves_total;
    out["waves_verified"] = summary.waves_verified;
    out["next_wave"] = text_or_null(summary.next_wave);
    json_shape::emit_json(out);
    return cli::EXIT_OK;
  }
  output::console().print("[green]\u2713[/green] " + output::escape(slug) + ": loop " +
                          output::escape(summary.loop.value_or("none")));
  // The wave line is printed only when a tasks file was given, e.g. "waves: 5 loaded from
  // tasks.md, 2 verified, next w3".
  if (args.waves_from) {
    output::console().print(
        "  waves: " + std::to_string(summary.waves_total) + " loaded from " +
        output::escape(*args.waves_from) + ", " + std::to_string(summary.waves_verified) +
        " verified" + (summary.next_wave ? ", next " + output::escape(*summary.next_wave) : ""));
  }
  return cli::EXIT_OK;
}

}  // namespace

cli::Command advance_command() {
  cli::Command cmd("advance", "Move the change to another loop and/or reload its waves.");
  cmd.argument("slug").required(false).offers_live(&groundwork::slugs_in_flight);
  cmd.option({"--to"})
      .metavar("LOOP")
      .offers([] {
        // Completion for --to offers the loop names held in loop_engine::LOOPS.
        return std::vector<std::string>(loop_engine::LOOPS.begin(), loop_engine::LOOPS.end());
      })
      .help("Loop to move to: spec, implement, review or commit.");
  cmd.option({"--waves-from"}, "waves_from")
      .metavar("FILE")
      .help("Tasks file to read the wave tasks from.");
  cmd.flag({"--json"}, "as_json").help("Print the new state as JSON.");
  cmd.callback([](cli::Context& ctx) {
    const AdvanceArgs args{ctx.text("slug"), ctx.text("to"), ctx.text("waves_from"),
                           ctx.flag("as_json")};
    return by_hand("loop advance", [&] { return advance(args); });
  });
  return cmd;
}

}  // namespace velmor::commands::loop_cmd
