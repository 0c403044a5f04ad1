// The text of `loop report`, as plain text: its sections in order, and the milestone lines.

#include "velmor/display/loop_report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace report = velmor::display::loop_report;
namespace output = velmor::display::output;
using velmor::base::Json;

// Every test text here is well-formed JSON, and the parse result is dereferenced without a check.
Json report_json(const char* text) { return *velmor::base::parse_json(text); }

// The report as the command prints it below its header, the given rows between.
std::string render(const report::LoopReport& data, const std::vector<report::MilestoneRow>& rows) {
  // The console prints each line with styling off. Rows go between the head and tail lines because
  // that is where the command prints them.
  std::ostringstream out;
  output::Console console(out, false);
  for (const std::string& line : report::head_lines(data)) console.print(line);
  for (const report::MilestoneRow& row : rows) console.print(report::milestone_line(row));
  for (const std::string& line : report::tail_lines(data)) console.print(line);
  return out.str();
}

TEST(LoopReportText, EverySectionInOrder) {
  // Milestone_count is printed as given, not counted from the rows.
  report::LoopReport data;
  data.loop = "commit";
  data.milestone_count = 2;
  data.waves = report_json(
      R"([{"id":"W1","status":"verified","acceptance":"tests pass"},"junk",{"id":"W2"}])");
  data.waves_total = 2;
  data.waves_verified = 1;
  data.review_round = 2;
  data.unmet = {"commit loop incomplete", "tests [not] run"};
  data.records = 7;
  data.chain_verified = false;
  data.first_bad_seq = 5;
  data.head = "0123456789abcdef";
  report::ReportImpact weighed;
  weighed.changed_files = 3;
  weighed.staged_files = 1;
  weighed.impact.affected_elements =
      report_json(R"({"architecture.api":["src/b.ts","src/a.ts"],"architecture.[x]":["d/"]})");
  weighed.impact.applicable_rules = report_json(R"({"no-sql":{},"retry":{}})");
  weighed.impact.unmapped_files = {"other.txt", "z[1].md"};
  weighed.impact.has_map = true;
  data.impact = weighed;

  report::MilestoneRow credited;
  credited.ts = Json("2030-01-02T03:04:05Z");
  credited.kind = "review-round";
  credited.round = Json(1);
  credited.ref = Json(nullptr);
  credited.evidence = report_json(R"({"cmd":"make test\nmore","exit":0})");
  // A row with no time or kind prints "None" and "?". Its reason follows "not credited:", and
  // bracketed text such as "[red]" stays literal.
  report::MilestoneRow forged;
  forged.why_uncredited = "it comes after the break";
  forged.ref = Json("[red]spec.md");
  forged.evidence = Json("not a mapping");

  // The evidence is cut at its first line break. A broken chain names the first bad seq, the head
  // is cut to 12 characters, and each element shows a count of its files.
  EXPECT_EQ(render(data, {credited, forged}),
            "  loop: commit\n"
            "\nMilestones 2\n"
            "  2030-01-02T03:04:05Z  review-round  credited round=1 cmd=make test \u00b7 exit=0\n"
            "  None  ?  not credited: it comes after the break ref=[red]spec.md\n"
            "\nWaves 1/2 verified\n"
            "  W1  verified  tests pass\n"
            "  W2  ?\n"
            "\nReview  round 2, not clean\n"
            "\nGate\n"
            "  unmet: commit loop incomplete\n"
            "  unmet: tests [not] run\n"
            "\nLedger  7 record(s), chain BROKEN at seq 5 head 0123456789ab\n"
            "\nImpact\n"
            "  3 uncommitted file(s), 1 staged\n"
            "  element architecture.api (2)\n"
            "  element architecture.[x] (1)\n"
            "  rules in play: no-sql, retry\n"
            "  unmapped: other.txt, z[1].md\n");
}

TEST(LoopReportText, NothingRecordedNoMapAndTheGateMetOrCapped) {
  report::LoopReport data;
  const std::string tail =
      "\nWaves 0/0 verified\n"
      "\nReview  round 0, not clean\n"
      "\nGate\n"
      "  met \u2014 the turn may end\n"
      "\nLedger  0 record(s), chain verified\n"
      "\nImpact\n"
      "  no project map cached: impact not computed\n";
  // Empty data gives loop "none", "none recorded", a met gate with no unmet items, and an impact
  // line saying no map is cached.
  EXPECT_EQ(render(data, {}), "  loop: none\n\nMilestones 0\n  none recorded\n" + tail);

  // Capped replaces the met line in the gate, and the ledger section that follows is unchanged.
  data.capped = true;
  const std::string text = render(data, {});
  EXPECT_NE(text.find("\nGate\n  review capped: the round cap is reached without a clean round\n"
                      "\nLedger  0 record(s), chain verified\n"),
            std::string::npos)
      << text;
}

// Values print as key=value joined by " · ". A value is cut at its first line break, CR LF
// included, and 40 characters are kept whole while 41 become 39 plus an ellipsis. True and null
// print as True and None, and an empty mapping or a non-mapping gives an empty text.
TEST(LoopReportText, EvidenceValuesAreCutToOneShortLine) {
  const struct {
    const char* evidence;
    std::string text;
  } cases[] = {
      {R"({"cmd":"make","exit":1})", "cmd=make \u00b7 exit=1"},
      {R"({"out":"first\r\nsecond"})", "out=first"},
      {R"({"out":"0123456789012345678901234567890123456789"})",
       "out=0123456789012345678901234567890123456789"},
      {R"({"out":"01234567890123456789012345678901234567890"})",
       "out=012345678901234567890123456789012345678\u2026"},
      {R"({"ok":true,"none":null})", "ok=True \u00b7 none=None"},
      {R"({})", ""},
      {R"(["cmd"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence);
    EXPECT_EQ(report::evidence_text(report_json(c.evidence)), c.text);
  }
}

}  // namespace
