// `loop report`: the full process view of a change, read in one pass over its ledger.

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/loop_report.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/end/change_seal_abandon.hpp"
#include "velmor/services/impact/impact.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::commands::loop_cmd {

namespace loop_report = display::loop_report;

namespace {

// A change's report, read from its loop state and one pass over its ledger; `each` is shown
// every record that gives a milestone view, as the pass goes.
using MilestoneShown = std::function<void(ledger_engine::LedgerEntry&)>;

struct Report {
  loop_engine::LoopSnapshot snapshot;
  loop_engine::StatusSummary summary;
  loop_engine::GateVerdict verdict;
  // A sealed change: the commit it ended at, as history holds it now, and the commit its
  // "sealed" record names when an amend replaced that one.
  std::optional<std::string> sealed_at;
  std::optional<std::string> sealed_first;
  // An abandoned change: why, and when.
  std::optional<services::change_seal::Abandonment> abandoned;
  // A sealed change's ledger no longer what its seal pinned: it verifies no more.
  bool pin_broken = false;
};

// The report of a change that must exist: with neither state nor ledger records (a binding
// that points nowhere) it is an error. While no change of the slug is in flight, the newest
// sealed one is reported, as it was at its commit.
Report read_report(const fs::path& repo_root, const std::string& slug, const MilestoneShown& each) {
  Report report;
  report.snapshot.slug = slug;
  report.snapshot.state = loop_engine::load_existing(repo_root, slug);
  loop_engine::FactsOptions options{.each = [&each](ledger_engine::LedgerEntry& entry) {
    if (entry.kind() || entry.view() != nullptr) each(entry);
  }};
  report.snapshot.ledger = loop_engine::read_ledger_facts(repo_root, slug, options);
  std::optional<services::change_seal::SealedChange> sealed;
  if (!report.snapshot.state && report.snapshot.ledger.records == 0) {
    sealed = services::change_seal::sealed_in_place_of(repo_root, slug);
    if (!sealed) {
      throw loop_engine::LoopError(
          "change " + base::quoted_form(slug) +
          " has no loop state and no ledger \u2014 run `velmor loop start " + slug + "` first");
    }
    report.pin_broken = services::attestation::check_sealed(repo_root, slug, sealed->records,
                                                            sealed->folder.filename().string())
                            .broken();
    report.snapshot.state = std::move(sealed->state);
    options.records = &sealed->records;
    report.snapshot.ledger = loop_engine::read_ledger_facts(repo_root, slug, options);
    report.sealed_at = services::change_seal::sealed_commit(sealed->records);
    report.sealed_first = services::change_seal::first_sealed_commit(sealed->records);
    report.abandoned = services::change_seal::abandonment(sealed->records);
  }
  report.summary = loop_engine::status_summary(report.snapshot);
  report.verdict = loop_engine::evaluate_gate(repo_root, report.snapshot);
  return report;
}

void print_json_report(const fs::path& repo_root, const std::string& slug) {
  Json milestones = Json::array();
  const Report report =
      read_report(repo_root, slug, [&milestones](ledger_engine::LedgerEntry& entry) {
        const std::string why = entry.why_uncredited();
        Json shown = *entry.view();
        shown["credited"] = why.empty();
        shown["why_uncredited"] = why.empty() ? Json(nullptr) : Json(why);
        milestones.push_back(std::move(shown));
      });
  const std::optional<services::impact::ChangeImpact> impact =
      services::impact::change_impact(repo_root);
  const loop_engine::StatusSummary& summary = report.summary;
  const ledger_engine::ChainCheck& chain = summary.chain;
  Json out = Json::object();
  out["slug"] = summary.slug;
  out["loop"] = text_or_null(summary.loop);
  out["milestones"] = std::move(milestones);
  out["waves"] = loop_engine::waves_as_verified(report.snapshot);
  out["waves_total"] = summary.waves_total;
  out["waves_verified"] = summary.waves_verified;
  out["next_wave"] = text_or_null(summary.next_wave);
  out["review"] = Json{{"round", summary.review_round}, {"clean", summary.review_clean}};
  out["gate"] = report.verdict.to_json();
  Json ledger = Json::object();
  ledger["records"] = summary.records;
  ledger["head"] = text_or_null(summary.head);
  ledger["chain_verified"] = chain.ok && !report.pin_broken;
  ledger["first_bad_seq"] = chain.first_bad_seq ? Json(*chain.first_bad_seq) : Json(nullptr);
  out["ledger"] = std::move(ledger);
  if (report.sealed_at) {
    Json sealed = Json{{"commit", *report.sealed_at}};
    if (report.sealed_first && *report.sealed_first != *report.sealed_at)
      sealed["replaces"] = *report.sealed_first;
    out["sealed"] = std::move(sealed);
  }
  if (report.abandoned)
    out["abandoned"] = Json{{"reason", report.abandoned->reason}, {"at", report.abandoned->at}};
  if (impact) {
    Json section = impact->impact.to_json();
    section["changed_files"] = impact->changed_files;
    section["staged_files"] = impact->staged_files;
    out["impact"] = std::move(section);
  } else {
    out["impact"] = Json{{"has_map", false}};
  }
  json_shape::emit_json(out);
}

// The members of a milestone's record that its line shows (as its view holds them).
loop_report::MilestoneRow milestone_row(ledger_engine::LedgerEntry& entry) {
  loop_report::MilestoneRow row;
  row.ts = entry.value({"ts"});
  if (const std::optional<std::string_view> kind = entry.kind()) row.kind = std::string(*kind);
  row.why_uncredited = entry.why_uncredited();
  row.round = entry.value({"data", "round"});
  row.ref = entry.value({"data", "ref"});
  row.evidence = entry.value({"data", "evidence"});
  return row;
}

// What the text of the report shows of a change.
loop_report::LoopReport report_view(const Report& report,
                                    std::optional<services::impact::ChangeImpact> impact) {
  const loop_engine::StatusSummary& summary = report.summary;
  const std::optional<loop_engine::LoopState>& state = report.snapshot.state;
  loop_report::LoopReport view;
  view.loop = summary.loop;
  view.milestone_count = summary.milestone_count;
  if (state) view.waves = loop_engine::waves_as_verified(report.snapshot);
  view.waves_total = summary.waves_total;
  view.waves_verified = summary.waves_verified;
  view.review_round = summary.review_round;
  view.review_clean = summary.review_clean;
  view.unmet = report.verdict.unmet;
  view.capped = report.verdict.capped;
  view.records = summary.records;
  view.chain_verified = summary.chain.ok && !report.pin_broken;
  view.pin_broken = report.pin_broken;
  view.first_bad_seq = summary.chain.first_bad_seq;
  view.head = summary.head;
  if (impact) {
    view.impact = loop_report::ReportImpact{impact->changed_files.size(),
                                            impact->staged_files.size(), std::move(impact->impact)};
  }
  return view;
}

// Output held back until it can be printed: in memory up to a bound, then in a temporary
// file (gone once closed), so that the report of a long ledger keeps its memory small.
class HeldOutput {
 public:
  HeldOutput() = default;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  ~HeldOutput() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void append(std::string_view text) {
    if (file_ != nullptr) {
      if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        throw std::runtime_error("cannot hold the report back");
      return;
    }
    memory_.append(text);
    if (memory_.size() < kInMemory) return;
    file_ = std::tmpfile();
    if (file_ == nullptr) {
      log().debug("no temporary file for the report; held in memory");
      return;
    }
    // Written and read back in large blocks: a few calls of the system per megabyte.
    std::setvbuf(file_, nullptr, _IOFBF, kBlock);
    append(std::exchange(memory_, std::string()));
  }

  void write_to(output::Console& console) {
    if (file_ == nullptr) {
      console.write(memory_);
      return;
    }
    std::rewind(file_);
    std::string block(kBlock, '\0');
    while (const std::size_t got = std::fread(block.data(), 1, block.size(), file_)) {
      console.write(std::string_view(block.data(), got));
    }
    if (std::ferror(file_) != 0) throw std::runtime_error("cannot read the held report back");
  }

 private:
  static constexpr std::size_t kInMemory = std::size_t{4} << 20;
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::string memory_;
  std::FILE* file_ = nullptr;
};

// One pass reads the ledger; the milestone lines wait for the count that heads them.
void print_report(const fs::path& repo_root, const std::string& slug) {
  output::Console& console = output::console();
  HeldOutput lines;
  const Report report = read_report(repo_root, slug, [&](ledger_engine::LedgerEntry& entry) {
    std::string line = output::render_markup(loop_report::milestone_line(milestone_row(entry)),
                                             console.is_decorated());
    line.push_back('\n');
    lines.append(line);
  });
  const loop_report::LoopReport view =
      report_view(report, services::impact::change_impact(repo_root));

  const output::HeldFlush held(console);
  output::command_header("loop report \u2014 " + slug, console);
  for (const std::string& line : loop_report::head_lines(view)) console.print(line);
  lines.write_to(console);
  for (const std::string& line : loop_report::tail_lines(view)) console.print(line);
  if (report.sealed_at) {
    std::string line =
        "\n[bold]Sealed[/bold]  at " + output::escape(report.sealed_at->substr(0, 7));
    if (report.sealed_first && *report.sealed_first != *report.sealed_at) {
      line += " [dim](it replaced " + output::escape(report.sealed_first->substr(0, 7)) +
              ", the commit the change was sealed at)[/dim]";
    }
    console.print(line);
  }
  if (report.abandoned) {
    console.print("\n[bold]Abandoned[/bold]  " + output::escape(report.abandoned->at) + "  " +
                  output::escape(base::blank_controls(report.abandoned->reason)));
  }
}

int report(const std::optional<std::string>& slug_option, bool as_json) {
  const fs::path repo_root = groundwork::get_repo_root();
  std::string slug = resolve_existing(repo_root, slug_option, "report");
  if (settle_first(repo_root, slug) && !slug_option)
    slug = resolve_existing(repo_root, slug_option, "report");
  if (as_json) {
    print_json_report(repo_root, slug);
  } else {
    print_report(repo_root, slug);
  }
  return cli::EXIT_OK;
}

}  // namespace

cli::Command report_command() {
  cli::Command cmd(
      "report",
      "Full process view of a change: milestones, waves, review, gate, chain and impact.");
  cmd.argument("slug").required(false).offers_live(&groundwork::slugs_in_flight);
  cmd.flag({"--json"}, "as_json").help("Print the report as JSON.");
  cmd.callback([](cli::Context& ctx) {
    const std::optional<std::string> slug = ctx.text("slug");
    const bool as_json = ctx.flag("as_json");
    return by_hand("loop report", [&] { return report(slug, as_json); });
  });
  return cmd;
}

}  // namespace velmor::commands::loop_cmd
