// `ledger process`: the process section of a change's attestation, as its ledger gives it.

#include <cstdint>
#include <string>

#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/ledger_verbs_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::commands::ledger_verbs {

namespace json_shape = display::json_shape;
namespace output = display::output;
namespace ledger_engine = services::ledger_engine;

namespace {

void process(const cli::Context& ctx) {
  const Change change = resolve_change(ctx.text("slug"), "process");
  // The summary line needs only the counts; the JSON record carries the lists.
  const bool as_json = ctx.flag("as_json");
  json_shape::ProcessData data =
      ledger_engine::derive_process_data(change.repo_root, change.slug, as_json);
  // When no ledger is in flight for the slug, the data is derived again from the records of the
  // newest sealed change of it, if `sealed_in_place_of` finds one; otherwise `has_ledger` stays
  // false and the dim message below is printed.
  if (!data.has_ledger) {
    if (auto sealed = services::change_seal::sealed_in_place_of(change.repo_root, change.slug)) {
      data = ledger_engine::derive_process_data(sealed->records, change.slug, as_json);
      // A chain that holds does not verify a sealed ledger rewritten since its seal.
      if (data.ledger &&
          services::attestation::check_sealed(change.repo_root, change.slug, sealed->records,
                                              sealed->folder.filename().string())
              .broken())
        data.ledger->chain_verified = false;
    }
  }
  // JSON is emitted even when no ledger was found, so the caller sees the `has_ledger` flag
  // instead of the dim text line.
  if (as_json) {
    json_shape::emit(data);
    return;
  }
  if (!data.has_ledger) {
    output::console().print("  [dim]no ledger for " + output::escape(change.slug) + "[/dim]");
    return;
  }
  // A missing ledger section counts as zero records and an unverified chain, and an absent round
  // count prints as None, e.g. `records=12  chain=✗  review_rounds=None`.
  const std::int64_t records = data.ledger ? data.ledger->records : 0;
  const bool verified = data.ledger && data.ledger->chain_verified;
  const std::string rounds = data.review_rounds ? std::to_string(*data.review_rounds) : "None";
  output::console().print(
      glint_line(output::escape(change.slug) + "  records=" + std::to_string(records) +
                 "  chain=" + (verified ? "\u2713" : "\u2717") + "  review_rounds=" + rounds));
}

}  // namespace

// Registers `process` with the same live `--slug` completion the other ledger verbs offer, and
// stores `--json` under `as_json`, the name `process` reads.
void add_process(cli::Command& group) {
  cli::Command& process_cmd = group.command(
      "process", "The process section of a change's attestation, as its ledger gives it.");
  process_cmd.option({"--slug"}).offers_live(&groundwork::slugs_in_flight).help(kSlugHelp);
  process_cmd.flag({"--json"}, "as_json").help("Print it as JSON: {\"v\": 1, \"data\": {...}}.");
  process_cmd.callback([](cli::Context& ctx) { process(ctx); });
}

}  // namespace velmor::commands::ledger_verbs
