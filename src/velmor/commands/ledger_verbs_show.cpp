// `ledger show`: the records of a change, one line each, optionally after verifying their hash
// chain and the seal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/ledger_verbs_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::commands::ledger_verbs {

namespace output = display::output;
namespace ledger_engine = services::ledger_engine;
using base::Json;

namespace {
using velmor::base::join;
using velmor::base::text_form;
using velmor::base::truthy;

// One pass over the change's records: its ledger in flight, else, while no change of the slug
// is in flight, those of the newest one sealed (read whole: a sealed change grows no more).
class ChangeLedger {
 public:
  explicit ChangeLedger(const Change& change)
      : change_(change),
        sealed_(services::change_seal::sealed_in_place_of(change.repo_root, change.slug)) {}

  ledger_engine::PassResult pass(const std::function<bool(ledger_engine::LedgerEntry&)>& visit,
                                 const ledger_engine::PassOptions& options = {}) const {
    if (sealed_) return ledger_engine::read_pass(sealed_->records, visit, options);
    return ledger_engine::read_pass(change_.repo_root, change_.slug, visit, options);
  }
  // The sealed change read, when it is one.
  const services::change_seal::SealedChange* sealed() const {
    return sealed_ ? &*sealed_ : nullptr;
  }

 private:
  const Change& change_;
  std::optional<services::change_seal::SealedChange> sealed_;
};

// The parts of one record line of `show`: seq, time, kind (or event), round, ref, the test
// command and its exit status.
std::string record_text(ledger_engine::LedgerEntry& entry) {
  std::vector<std::string> parts;
  const std::optional<Json> seq = entry.value({"seq"});
  parts.push_back("#" + text_form(seq ? *seq : Json(nullptr)));
  const std::optional<Json> ts = entry.value({"ts"});
  parts.push_back(ts ? text_form(*ts) : "?");

  // Only what the line shows is read from the record; a `data` or `evidence` that is no
  // mapping holds nothing.
  const std::optional<Json> kind = entry.value({"data", "kind"});
  if (kind && truthy(*kind)) {
    parts.push_back(text_form(*kind));
  } else {
    const std::optional<Json> event = entry.value({"event"});
    parts.push_back(text_form(event ? *event : Json(nullptr)));
    // Which commit took the place of which (an amend of the commit a change was sealed at).
    if (event && *event == services::change_seal::REPLACED_EVENT) {
      const std::optional<Json> by = entry.value({"data", "commit"});
      const std::optional<Json> replaced = entry.value({"data", "replaces"});
      if (by && by->is_string() && replaced && replaced->is_string()) {
        parts.push_back(by->get<std::string>().substr(0, 7) + " replaces " +
                        replaced->get<std::string>().substr(0, 7));
      }
    }
  }
  const std::optional<Json> round = entry.value({"data", "round"});
  if (round && !round->is_null()) parts.push_back("round=" + text_form(*round));
  const std::optional<Json> ref = entry.value({"data", "ref"});
  if (ref && truthy(*ref)) parts.push_back(text_form(*ref));

  const std::optional<Json> cmd = entry.value({"data", "evidence", "cmd"});
  if (cmd && truthy(*cmd)) parts.push_back("`" + text_form(*cmd) + "`");
  const std::optional<Json> exit_code = entry.value({"data", "evidence", "exit"});
  if (exit_code && !exit_code->is_null()) parts.push_back("exit=" + text_form(*exit_code));
  return join(parts, "  ");
}

// A "sealed" record is worth its commit: one git does not have was written by no seal.
void say_sealed_commit(const Change& change, const std::string& commit) {
  const repo::GitAnswer known = repo::resolve_commit(change.repo_root, commit);
  const std::string at = output::escape(commit.substr(0, 7));
  if (known.failed()) {
    output::warning(slug_badge(change.slug) + " sealed at " + at +
                    ": not compared with git: " + output::escape(known.failure));
  } else if (!known.value) {
    output::error(slug_badge(change.slug) + " sealed at " + at +
                  ": git has no such commit: no seal wrote this record");
  }
}

// A sealed change's ledger against what the archived attestation of its commit pins of it: a
// ledger cut or rewritten since the seal no longer matches. The change is named by the commit it
// ends at now (an amend replaces the one its seal named).
void say_pin(const Change& change, const services::change_seal::SealedChange& sealed) {
  namespace attestation = services::attestation;
  const attestation::SealCheck check = attestation::check_sealed(
      change.repo_root, change.slug, sealed.records, sealed.folder.filename().string());
  if (check.state == attestation::SealCheck::State::broken) {
    output::error(slug_badge(change.slug) + " the sealed ledger's chain breaks at seq " +
                  std::to_string(check.broken_at) + ": a record in it was changed after the seal");
    return;
  }
  if (check.state == attestation::SealCheck::State::unsealed) {
    output::error(slug_badge(change.slug) +
                  " the sealed ledger holds no \"sealed\" record that counts: it was cut or "
                  "rewritten after the seal");
    return;
  }
  const std::string at = output::escape(
      services::change_seal::sealed_commit(sealed.records).value_or(check.sealed_at).substr(0, 7));
  switch (check.state) {
    case attestation::SealCheck::State::unpinned:
      output::warning(slug_badge(change.slug) + " the archived attestation of " + at +
                      " pins no sealed ledger: nothing to compare");
      return;
    case attestation::SealCheck::State::matches:
      output::success(slug_badge(change.slug) + " sealed at " + at +
                      ": matches its archived attestation (" + std::to_string(check.pin.records) +
                      " records, head " + output::escape(check.pin.head.substr(0, 12)) + ")");
      return;
    default:
      output::error(slug_badge(change.slug) + " sealed at " + at +
                    ": does not match its archived attestation, which pins " +
                    std::to_string(check.pin.records) + " records ending in " +
                    output::escape(check.pin.head.substr(0, 12)) + "; the sealed ledger holds " +
                    std::to_string(check.records) + " ending in " +
                    output::escape(check.head.substr(0, 12)) +
                    ": it was cut or rewritten after the seal");
  }
}

// Which change of the slug is shown, where the slug has had more than one: on standard error,
// so that the records alone stay on standard output.
void say_which_change(const Change& change, const ChangeLedger& ledger) {
  namespace seal = services::change_seal;
  std::string line;
  if (const seal::SealedChange* sealed = ledger.sealed()) {
    const std::optional<std::string> commit = seal::sealed_commit(sealed->records);
    line = "the change " + (commit ? "sealed at " + commit->substr(0, 7) : std::string("ended")) +
           "; none of it is in flight";
  } else if (const std::optional<std::string> commit =
                 seal::newest_sealed_commit(change.repo_root, change.slug)) {
    line = "the change in flight; the one before it was sealed at " + commit->substr(0, 7);
  } else {
    return;
  }
  output::err_console().print(slug_badge(change.slug) + " [dim]" + output::escape(line) + "[/dim]");
}

// What the verifying pass found besides the chain: the records `ledger mark` would have
// refused (seq, why), and the commit a sealed change was sealed at.
struct VerifyFindings {
  std::vector<std::pair<std::string, std::string>> refused;
  std::optional<std::string> sealed_at;
};

// The verification lines of `ledger show --verify`.
void say_verified(const Change& change, const ChangeLedger& ledger,
                  const ledger_engine::PassResult& first, const VerifyFindings& found) {
  if (first.chain.ok) {
    output::success(slug_badge(change.slug) + " chain verified (" + std::to_string(first.records) +
                    " records)");
  } else {
    output::error(slug_badge(change.slug) + " chain BROKEN at seq " +
                  (first.chain.first_bad_seq ? std::to_string(*first.chain.first_bad_seq)
                                             : std::string("None")));
  }
  if (first.oversized > 0) {
    output::error(slug_badge(change.slug) + " " + std::to_string(first.oversized) +
                  " line(s) over " + std::to_string(ledger_engine::RECORD_CAP >> 20) +
                  " MiB skipped: a record that large is never credited");
  }
  for (const auto& [seq, why] : found.refused) {
    output::error(slug_badge(change.slug) + " seq " + output::escape(seq) +
                  " not credited: ledger mark would have refused it: " + output::escape(why));
  }
  if (found.sealed_at) {
    const services::change_seal::SealedChange* sealed = ledger.sealed();
    say_sealed_commit(
        change,
        sealed != nullptr
            ? services::change_seal::sealed_commit(sealed->records).value_or(*found.sealed_at)
            : *found.sealed_at);
  }
  if (ledger.sealed() != nullptr) say_pin(change, *ledger.sealed());
}

// Records are printed as they are read. The verification line comes first and the last N
// records need the count, so those read the ledger twice, the second time no further than the
// first did.
void show(const cli::Context& ctx) {
  const Change change = resolve_change(ctx.text("slug"), "show");
  const ChangeLedger ledger(change);
  say_which_change(change, ledger);
  const bool verify = ctx.flag("verify");
  const std::optional<std::int64_t> limit = ctx.integer("limit");
  const bool as_json = ctx.flag("as_json");

  // The records `--limit` leaves out: all but the last N for N > 0, the first N for -N.
  std::uint64_t skipped = 0;
  // -(INT64_MIN) does not fit; any negative limit that large leaves out everything.
  if (limit && *limit < 0) skipped = 0 - static_cast<std::uint64_t>(*limit);
  ledger_engine::PassOptions second{.verify = false};
  // Of the records that verify: those `ledger mark` would have refused, and the commit a sealed
  // change was sealed at.
  std::vector<std::pair<std::string, std::string>> refused;
  std::optional<std::string> sealed_at;
  if (verify || (limit && *limit > 0)) {
    const ledger_engine::PassResult first = ledger.pass(
        [&](ledger_engine::LedgerEntry& entry) {
          if (!verify) return true;
          if (!entry.refusal().empty()) {
            const std::optional<Json> seq = entry.value({"seq"});
            refused.emplace_back(text_form(seq ? *seq : Json(nullptr)), entry.refusal());
          } else if (!sealed_at && entry.counts() && entry.kind() == "sealed") {
            const std::optional<Json> commit = entry.value({"data", "evidence", "commit"});
            if (commit && commit->is_string()) sealed_at = commit->get<std::string>();
          }
          return true;
        },
        {.verify = verify});
    second.byte_limit = first.bytes;
    const auto total = static_cast<std::uint64_t>(first.records);
    if (limit && *limit > 0) {
      const auto keep = static_cast<std::uint64_t>(*limit);
      skipped = keep >= total ? 0 : total - keep;
    }
    if (verify) say_verified(change, ledger, first, {refused, sealed_at});
  }

  bool any = false;
  const output::HeldFlush held(output::console());
  ledger.pass(
      [&](ledger_engine::LedgerEntry& entry) {
        if (static_cast<std::uint64_t>(entry.position()) <= skipped) return true;
        any = true;
        if (as_json) {
          cli::echo(base::dump_json_strict(entry.record(), base::JsonStyle::spaced));
        } else {
          output::console().print(glint_line(output::escape(record_text(entry))));
        }
        return true;
      },
      second);
  if (verify && !any && !as_json) output::console().print("  [dim](empty ledger)[/dim]");
}

}  // namespace

void add_show(cli::Command& group) {
  cli::Command& show_cmd = group.command("show", "The ledger records of a change, one line each.");
  show_cmd.option({"--slug"}).offers_live(&groundwork::slugs_in_flight).help(kSlugHelp);
  show_cmd.option({"--limit"}).integer().help("Show only the last N records.");
  show_cmd.flag({"--verify"}).help("Verify the hash chain and report the result.");
  show_cmd.flag({"--json"}, "as_json").help("Print each record as one JSON line, as stored.");
  show_cmd.callback([](cli::Context& ctx) { show(ctx); });
}

}  // namespace velmor::commands::ledger_verbs
