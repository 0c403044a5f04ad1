/*
 * Builds the console markup lines of a loop report from a filled `LoopReport`. `head_lines` gives
 * the loop name and the milestones' title, `milestone_line` renders one `MilestoneRow` per call,
 * and `tail_lines` appends waves, review, gate, ledger and impact by calling the local helpers in
 * that fixed order. No function keeps state; each one only builds strings. Values from the report
 * pass through `escape` before they are joined with the markup tags.
 */
#include "velmor/display/loop_report.hpp"

#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/display/output.hpp"

namespace velmor::display::loop_report {

namespace {

using output::escape;

// The title always shows verified/total, even when `waves` is not an array. Each object entry then
// gives one line: id and status fall back to "?", and acceptance is added, dimmed, only when
// present. Non-object entries are skipped without a line.
void add_waves(const LoopReport& report, std::vector<std::string>& lines) {
  lines.push_back("\n[bold]Waves[/bold] [dim]" + std::to_string(report.waves_verified) + "/" +
                  std::to_string(report.waves_total) + " verified[/dim]");
  if (!report.waves.is_array()) return;
  for (const Json& wave : report.waves) {
    if (!wave.is_object()) continue;
    const Json* id = base::find_member(wave, "id");
    const Json* status = base::find_member(wave, "status");
    const Json* acceptance = base::find_member(wave, "acceptance");
    lines.push_back(
        "  " + escape(id != nullptr ? base::text_form(*id) : "?") + "  " +
        escape(status != nullptr ? base::text_form(*status) : "?") +
        (acceptance != nullptr ? "  [dim]" + escape(base::text_form(*acceptance)) + "[/dim]" : ""));
  }
}

void add_gate(const LoopReport& report, std::vector<std::string>& lines) {
  lines.push_back("\n[bold]Gate[/bold]");
  // The "met" or "capped" note appears only when there are no unmet sentences, and `capped` takes
  // precedence over "met". With any unmet sentence, the cap is not mentioned.
  if (report.unmet.empty()) {
    lines.push_back(
        report.capped
            ? "  [yellow]review capped:[/yellow] the round cap is reached without a clean round"
            : "  [green]met[/green] \u2014 the turn may end");
  }
  for (const std::string& unmet : report.unmet) {
    lines.push_back("  [yellow]unmet:[/yellow] " + escape(unmet));
  }
}

std::string ledger_line(const LoopReport& report) {
  // Three cases are tried in order: verified wins; then a broken pin with no bad sequence means
  // the chain holds but the seal does not match; any other failure reports the break. Example:
  // chain_verified false, pin_broken true, first_bad_seq 7 gives "chain BROKEN at seq 7"; with no
  // sequence it shows "?".
  const std::string chain =
      report.chain_verified ? std::string("[green]chain verified[/green]")
      : report.pin_broken && !report.first_bad_seq
          ? std::string(
                "[red]NOT VERIFIED: the sealed ledger does not match its archived attestation"
                "[/red]")
          : "[red]chain BROKEN at seq " +
                (report.first_bad_seq ? std::to_string(*report.first_bad_seq) : std::string("?")) +
                "[/red]";
  // `substr` keeps at most the first 12 bytes of the hash; a shorter head shows whole.
  const std::string head =
      report.head ? " [dim]head " + escape(report.head->substr(0, 12)) + "[/dim]" : "";
  return "\n[bold]Ledger[/bold]  " + std::to_string(report.records) + " record(s), " + chain + head;
}

void add_impact(const LoopReport& report, std::vector<std::string>& lines) {
  lines.push_back("\n[bold]Impact[/bold]");
  // Without an impact there are no counts, only the note.
  if (!report.impact) {
    lines.push_back("  [dim]no project map cached: impact not computed[/dim]");
    return;
  }
  const ReportImpact& weighed = *report.impact;
  const display::json_shape::ImpactData& impact = weighed.impact;
  lines.push_back("  " + std::to_string(weighed.changed_files) + " uncommitted file(s), " +
                  std::to_string(weighed.staged_files) + " staged");
  // One line per affected element, with the number of files listed under it.
  for (const auto& [element, files] : impact.affected_elements.items()) {
    lines.push_back("  [dim]element[/dim] " + escape(element) + " [dim](" +
                    std::to_string(files.size()) + ")[/dim]");
  }
  // Only the rule names are shown; each rule's record is ignored.
  if (!impact.applicable_rules.empty()) {
    std::vector<std::string> rules;
    for (const auto& [rule, record] : impact.applicable_rules.items()) rules.push_back(rule);
    lines.push_back("  [dim]rules in play:[/dim] " + escape(base::join(rules, ", ")));
  }
  if (!impact.unmapped_files.empty()) {
    lines.push_back("  [dim]unmapped:[/dim] " + escape(base::join(impact.unmapped_files, ", ")));
  }
}

}  // namespace

// Values are taken through their text form. Anything but an object yields an empty string, which
// `milestone_line` then omits entirely.
std::string evidence_text(const Json& evidence) {
  std::vector<std::string> parts;
  if (!evidence.is_object()) return {};
  for (const auto& item : evidence.items()) {
    std::string value = base::text_form(item.value());
    const std::size_t line_end = value.find_first_of("\r\n");
    // Only the text before the first CR or LF is kept.
    if (line_end != std::string::npos) value.resize(line_end);
    // The size test is in bytes. Example: a 50-character ASCII value becomes its first 39
    // characters followed by "…".
    if (value.size() > 40) value = std::string(base::cp_cut(value, 39)) + "\u2026";
    parts.push_back(item.key() + "=" + value);
  }
  return base::join(parts, " \u00b7 ");
}

std::vector<std::string> head_lines(const LoopReport& report) {
  std::vector<std::string> lines;
  // A missing loop name prints as "none".
  lines.push_back("  loop: " + escape(report.loop.value_or("none")));
  lines.push_back("\n[bold]Milestones[/bold] [dim]" + std::to_string(report.milestone_count) +
                  "[/dim]");
  if (report.milestone_count == 0) lines.push_back("  [dim]none recorded[/dim]");
  return lines;
}

std::string milestone_line(const MilestoneRow& row) {
  // A missing timestamp prints "None" and a missing kind prints "?".
  std::string line = "  [dim]" + escape(row.ts ? base::text_form(*row.ts) : "None") + "[/dim]  " +
                     escape(row.kind.value_or("?"));
  line += row.why_uncredited.empty()
              ? "  [green]credited[/green]"
              : "  [yellow]not credited:[/yellow] " + escape(row.why_uncredited);
  // Round, then ref, each is added only when present and not JSON null. The key and its value are
  // escaped together as "key=value".
  for (const auto& [key, value] : {std::pair{"round", &row.round}, std::pair{"ref", &row.ref}}) {
    if (*value && !(*value)->is_null()) {
      line += " " + escape(std::string(key) + "=" + base::text_form(**value));
    }
  }
  // The evidence is dimmed and appended only when its text is non-empty.
  const std::string shown = row.evidence ? evidence_text(*row.evidence) : std::string();
  if (!shown.empty()) line += " [dim]" + escape(shown) + "[/dim]";
  return line;
}

std::vector<std::string> tail_lines(const LoopReport& report) {
  std::vector<std::string> lines;
  add_waves(report, lines);
  // The review line always shows the round and whether it was clean, whatever the gate says.
  lines.push_back("\n[bold]Review[/bold]  round " + std::to_string(report.review_round) +
                  (report.review_clean ? ", clean" : ", not clean"));
  add_gate(report, lines);
  lines.push_back(ledger_line(report));
  add_impact(report, lines);
  return lines;
}

}  // namespace velmor::display::loop_report
