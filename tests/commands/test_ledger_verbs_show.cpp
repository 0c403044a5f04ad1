// `ledger show` in a temporary repository, called in process.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/ledger_fixture.hpp"
#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using namespace velmor::testing::ledger;

namespace {

using velmor::testing::lines_of;

// The seq parts of `show`'s lines.
std::vector<std::string> shown_seqs(const RunResult& r) {
  // Picks each line's seq token, from the '#' to the next space: a line like "#4  T4  tests-run"
  // gives "#4". Lines without a '#' are skipped.
  std::vector<std::string> seqs;
  for (const std::string& line : lines_of(r.out)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) seqs.push_back(line.substr(hash, line.find(' ', hash) - hash));
  }
  return seqs;
}

// A record written by hand and chained again verifies, but what `ledger mark` would have
// refused is not credited: `ledger show --verify` names each such record and why.
TEST(LedgerShow, VerifyNamesTheRecordsLedgerMarkWouldHaveRefused) {
  Sandbox box;
  // Round 3 is marked first, so the forged round 1 comes after a higher round.
  ASSERT_EQ(mark(box, {"review-round", "--slug", "feat-a", "--round", "3"}).status, 0);
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  Json record =
      velmor::base::parse_json(lines_of(box.read(fs::relative(file, box.repo()).string()))[0])
          .value();
  // The copy becomes seq 2, links to the first record's hash and is hashed again with record_hash,
  // so the chain itself verifies and only the falling round is wrong.
  record["seq"] = 2;
  record["prev_hash"] = record["hash"];
  record["data"]["round"] = 1;
  record["hash"] = velmor::services::ledger_engine::record_hash(record);
  // The forged record is appended through stored_line, the engine's own line form, so its storage
  // matches a real mark and only its content is out of order.
  std::ofstream(file, std::ios::app)
      << velmor::services::ledger_engine::stored_line(record) << "\n";

  const RunResult shown = call(box, {"ledger", "show", "--slug", "feat-a", "--verify"});
  // An uncredited record is reported on standard error but does not change the exit status.
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("\u2713 [feat-a] chain verified (2 records)\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.err,
            "\u2717 [feat-a] seq 2 not credited: ledger mark would have refused it: its review "
            "round 1 does not go up (the last was 3)\n");
  // The loop report carries the same reason, under why_uncredited.
  const RunResult report = call(box, {"loop", "report", "feat-a", "--json"});
  EXPECT_NE(report.out.find("\"why_uncredited\":\"ledger mark would have refused it: its review "
                            "round 1 does not go up (the last was 3)\""),
            std::string::npos)
      << report.out;
}

TEST(LedgerShow, LimitSelectsFromTheEnd) {
  Sandbox box;
  five_rounds(box);
  struct Case {
    std::vector<std::string> limit;
    std::vector<std::string> seqs;
  };
  // Limits count from the end. A positive N keeps the last N, so 2 gives #4 and #5, while 0 or a
  // number above the count keeps all. A negative N drops that many from the start, so -2 of five
  // leaves #3 to #5 and -10 leaves none. The most negative 64-bit value also gives an empty list
  // without error.
  const Case cases[] = {
      {{}, {"#1", "#2", "#3", "#4", "#5"}},
      {{"--limit", "2"}, {"#4", "#5"}},
      {{"--limit", "10"}, {"#1", "#2", "#3", "#4", "#5"}},
      {{"--limit", "0"}, {"#1", "#2", "#3", "#4", "#5"}},
      {{"--limit", "-2"}, {"#3", "#4", "#5"}},
      {{"--limit", "-10"}, {}},
      {{"--limit=-9223372036854775808"}, {}},
  };
  for (const Case& c : cases) {
    // Each case is labelled by its last argument, so a failure names the limit tried.
    SCOPED_TRACE(c.limit.empty() ? "no limit" : c.limit.back());
    std::vector<std::string> args = {"ledger", "show", "--slug", "feat-a"};
    args.insert(args.end(), c.limit.begin(), c.limit.end());
    const RunResult r = call(box, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown_seqs(r), c.seqs);
    // The output has one line per shown record and no header or footer.
    EXPECT_EQ(lines_of(r.out).size(), c.seqs.size());
  }
  // A limit that is not a number is a usage error, status 2.
  EXPECT_EQ(call(box, {"ledger", "show", "--slug", "feat-a", "--limit", "two"}).status, 2);
}

TEST(LedgerShow, RecordLines) {
  Sandbox box;
  mark(box,
       {"tests-run", "--slug", "feat-a", "--evidence", "cmd=pytest -q", "--evidence", "exit=0"});
  mark(box, {"review-round", "--slug", "feat-a", "--round", "1"});
  box.write("design.md", "# Design\n");
  mark(box, {"spec-approved", "--slug", "feat-a", "--ref", "design.md", "--evidence", "cmd="});
  const std::vector<Json> records = ledger_of(box, "feat-a");
  ASSERT_EQ(records.size(), 3u);
  const RunResult r = call(box, {"ledger", "show", "--slug", "feat-a"});
  EXPECT_EQ(r.status, 0);
  const std::string ts0 = records[0]["ts"], ts1 = records[1]["ts"], ts2 = records[2]["ts"];
  EXPECT_EQ(r.out, "  \u25c6 #1  " + ts0 + "  tests-run  `pytest -q`  exit=0\n" +  //
                       "  \u25c6 #2  " + ts1 + "  review-round  round=1\n" +       //
                       "  \u25c6 #3  " + ts2 + "  spec-approved  design.md\n");

  const RunResult raw = call(box, {"ledger", "show", "--slug", "feat-a", "--json", "--limit", "1"});
  // With --json each record is printed in the spaced style, and --limit 1 keeps only the newest,
  // records[2].
  EXPECT_EQ(raw.out, velmor::base::dump_json(records[2], velmor::base::JsonStyle::spaced) + "\n");
}

TEST(LedgerShow, JsonHoldsNoBareWordsAndKeepsTheDigits) {
  // Strict readers reject NaN and Infinity: a number beyond the double range keeps its own
  // digits, and NaN (no digits at all) becomes null.
  Sandbox box;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  fs::create_directories(file.parent_path());
  // These are literals a strict JSON reader rejects: two numbers outside the double range, NaN and
  // Infinity.
  std::ofstream(file)
      << R"({"seq": 1, "ts": "T1", "event": "note", "data": {"big": 1e400, "neg": -2E999, "nan": NaN, "inf": Infinity}})"
         "\n";
  const RunResult r = call(box, {"ledger", "show", "--slug", "feat-a", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Infinity is written as the digits 1e400, so no bare word is left in the output.
  EXPECT_EQ(
      r.out,
      R"({"seq": 1, "ts": "T1", "event": "note", "data": {"big": 1e400, "neg": -2E999, "nan": null, "inf": 1e400}})"
      "\n");
}

TEST(LedgerShow, OddRecordsShowWhatTheyHave) {
  Sandbox box;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  fs::create_directories(file.parent_path());
  // The odd lines include a record with no seq or ts, a null ts, data that is not a mapping,
  // evidence of the wrong type, empty and null values, markup-like text, and a final line that is
  // not JSON.
  std::ofstream(file)
      << R"({"seq": 1, "ts": "T1", "event": "note", "data": {}})"
         "\n"
      << R"({"event": "milestone", "data": "not a mapping"})"
         "\n"
      << R"({"seq": 3, "ts": null, "data": {"kind": "review-round", "round": 0, "ref": "", "evidence": ["x"]}})"
         "\n"
      << R"({"seq": 4, "ts": "T4", "data": {"kind": "tests-run", "evidence": {"cmd": "", "exit": null}}})"
         "\n"
      << R"({"seq": 5, "ts": "T5", "data": {"kind": "tests-run", "evidence": {"cmd": "[red]x[/red]", "exit": true}}})"
         "\n"
      << "not json\n";
  const RunResult r = call(box, {"ledger", "show", "--slug", "feat-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A missing seq prints as #None and a missing ts as ?, while a null ts prints as None. Round 0
  // still shows, an empty cmd and a null exit are left out, and true prints as True. The bracketed
  // text is shown as it is, and the non-JSON line yields no line.
  EXPECT_EQ(r.out,
            "  \u25c6 #1  T1  note\n"
            "  \u25c6 #None  ?  milestone\n"
            "  \u25c6 #3  None  review-round  round=0\n"
            "  \u25c6 #4  T4  tests-run\n"
            "  \u25c6 #5  T5  tests-run  `[red]x[/red]`  exit=True\n");
}

TEST(LedgerShow, VerifyReportsTheChain) {
  Sandbox box;
  five_rounds(box);
  const RunResult good =
      call(box, {"ledger", "show", "--slug", "feat-a", "--verify", "--limit", "1"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(lines_of(good.out).front(), "\u2713 [feat-a] chain verified (5 records)");
  EXPECT_EQ(shown_seqs(good), (std::vector<std::string>{"#5"}));

  // Tamper with record 3.
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  std::string text = box.read(fs::relative(file, box.repo()).string());
  // The 9-character text "round":3 is swapped for one of equal length, so only record 3's content
  // changes and its hash no longer matches.
  const std::size_t at = text.find("\"round\":3");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"round\":9");
  std::ofstream(file, std::ios::trunc) << text;

  const RunResult bad = call(box, {"ledger", "show", "--slug", "feat-a", "--verify", "--json"});
  EXPECT_EQ(bad.status, 0);
  // The break is named on standard error by the first bad seq, and the exit status stays 0.
  EXPECT_EQ(bad.err, "\u2717 [feat-a] chain BROKEN at seq 3\n");
  // A broken chain still prints every record, here five JSON lines.
  EXPECT_EQ(lines_of(bad.out).size(), 5u);

  const RunResult empty_selection =
      call(box, {"ledger", "show", "--slug", "feat-a", "--verify", "--limit", "-10"});
  // When the limit selects nothing, the empty marker is printed. The broken-chain report went to
  // standard error, so the marker is the only line on standard output.
  EXPECT_EQ(empty_selection.out, "  (empty ledger)\n");
}

TEST(LedgerShow, EmptyLedger) {
  Sandbox box;
  const RunResult plain = call(box, {"ledger", "show", "--slug", "feat-z"});
  EXPECT_EQ(plain.status, 0);
  // With no ledger and no --verify, nothing at all is printed.
  EXPECT_EQ(plain.out + plain.err, "");
  const RunResult verified = call(box, {"ledger", "show", "--slug", "feat-z", "--verify"});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.err, "");
  // With --verify, a missing ledger counts as a verified chain of 0 records, followed by the empty
  // marker.
  EXPECT_EQ(verified.out, "\u2713 [feat-z] chain verified (0 records)\n  (empty ledger)\n");
}

}  // namespace
