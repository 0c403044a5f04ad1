#pragma once
// The text of `velmor loop report`: below its header, the loop and the milestones' title, one
// line per milestone, then the sections Waves, Review, Gate, Ledger and Impact, in that order.
//
// Pure presentation: reads no file, keeps no state. Every line is one markup line for the
// console (a leading "\n" sets a section apart); values taken from the loop state and the
// ledger are escaped. The milestone lines are made one at a time, so that a long ledger is
// never held as a list of lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::display::loop_report {

using base::Json;

// The members of one milestone record that its line shows, as stored.
struct MilestoneRow {
  std::optional<Json> ts;
  std::optional<std::string> kind;
  std::string why_uncredited;  // empty when credited
  std::optional<Json> round;
  std::optional<Json> ref;
  std::optional<Json> evidence;
};

// The files of the change weighed against the cached map.
struct ReportImpact {
  std::size_t changed_files = 0;  // uncommitted, staged ones included
  std::size_t staged_files = 0;
  display::json_shape::ImpactData impact;
};

struct LoopReport {
  std::optional<std::string> loop;
  std::int64_t milestone_count = 0;  // every milestone view, credited or not
  Json waves = nullptr;              // the loop state's waves, as stored
  std::int64_t waves_total = 0;
  std::int64_t waves_verified = 0;
  std::int64_t review_round = 0;
  bool review_clean = false;
  std::vector<std::string> unmet;  // the gate's sentences
  bool capped = false;             // the review reached its round cap without a clean round
  std::int64_t records = 0;
  bool chain_verified = true;
  std::optional<std::int64_t> first_bad_seq;
  // A sealed ledger whose chain holds but that is no longer what its seal pinned.
  bool pin_broken = false;
  std::optional<std::string> head;     // hash of the last record
  std::optional<ReportImpact> impact;  // none when no map is cached
};

// "k=v · k=v" of a milestone's evidence, each value cut to its first line and, past 40 bytes,
// to 39 code points and "…"; empty for anything but a mapping.
std::string evidence_text(const Json& evidence);

// The lines above the milestones: the loop, the milestones' title with their count, and a
// note when there are none.
std::vector<std::string> head_lines(const LoopReport& report);
// One milestone: when, what, whether it is credited (and why not), round, ref and evidence.
std::string milestone_line(const MilestoneRow& row);
// The lines below the milestones: waves, review, gate, ledger and impact.
std::vector<std::string> tail_lines(const LoopReport& report);

}  // namespace velmor::display::loop_report
