// `velmor log` in process: its lines and totals, the durations of its time window through their
// parser, the JSON envelope written entry by entry, git's refusals and the --fetch seam.

#include "velmor/commands/log_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/history_fixture.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::log_cmd {
namespace {

namespace fixture = testing::history;
namespace json_shape = display::json_shape;
using services::commit_record::Verdict;
using testing::RunResult;

class LogCommand : public ::testing::Test {
 protected:
  // The two commits are two hours (7200 seconds) apart, and only the first gets a record note, so
  // one commit has a record and the other has none.
  LogCommand() {
    first_ = fixture::commit_at(box_, "feat: login form", 1767600000, "Ada Lovelace");
    second_ = fixture::commit_at(box_, "docs: readme", 1767607200, "Bo");
    fixture::note(
        box_, first_,
        fixture::record_of(first_, Verdict::checked,
                           fixture::sealed_change("login-form", {"tests-run", "dod-checked"},
                                                  fixture::telemetry(1200, 80, 0.42)))
            .to_line());
  }

  // The arguments are taken by value, so "log" can be put in front without touching the caller's
  // vector.
  RunResult log(std::vector<std::string> args) const {
    args.insert(args.begin(), "log");
    return testing::call(box_, args);
  }

  testing::Sandbox box_;
  std::string first_;
  std::string second_;
};

TEST_F(LogCommand, EachCommitWithItsRecordThenTheTotals) {
  const RunResult r = log({});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newest commit comes first, each led by its 7-character short hash. The totals count 2
  // commits and 1 change, and 50% checked is the one checked commit out of two.
  EXPECT_EQ(
      r.out,
      second_.substr(0, 7) +
          "  2026-01-05 10:00  Bo                  docs: readme\n"
          "         no record\n"
          "\n" +
          first_.substr(0, 7) +
          "  2026-01-05 08:00  Ada Lovelace        feat: login form\n"
          "         checked \u00b7 claude-code \u00b7 claude-opus-4-5 \u00b7 session s-1\n"
          "         change login-form: milestones 2/3 (missing review-clean) \u00b7 2 review "
          "rounds \u00b7 3 test runs \u00b7 0 bypassed \u00b7 1h 12m\n"
          "         tokens 1,200 in, 80 out, 10 cache write, 20 cache read \u00b7 $0.42\n"
          "\n"
          "2 commits, 1 change, 50% checked \u00b7 tokens 1,200 in, 80 out, 10 cache write, 20 "
          "cache read \u00b7 $0.42\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(LogCommand, DurationsGoThroughTheirParserAndItsMessages) {
  // This is the shared tail of every format error; only the too-large case has a message of its
  // own.
  const std::string form =
      "Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.";
  // Leading zeros and a zero duration are accepted. The twenty-digit count exceeds any unsigned
  // 64-bit value, so it gets the too-large message instead of the format one.
  const struct {
    std::string value;
    int status;
    std::string message;
  } cases[] = {
      {"7d", 0, ""},
      {"007d", 0, ""},
      {"0s", 0, ""},
      {"99999999w", 0, ""},  // reaches past 1970: from the beginning
      {"7x", 2, "Invalid duration '7x'. " + form},
      {"-1d", 2, "Invalid duration '-1d'. " + form},
      {"1.5h", 2, "Invalid duration '1.5h'. " + form},
      {"", 2, "Invalid duration ''. " + form},
      {"99999999999999999999s", 2,
       "Invalid duration '99999999999999999999s'. The number is too large."},
  };
  for (const auto& c : cases) {
    // Every value is tried with both ends of the window, and both go through the same parser.
    for (const std::string option : {"--since", "--until"}) {
      SCOPED_TRACE(option + " " + c.value);
      const RunResult r = log({option, c.value});
      EXPECT_EQ(r.status, c.status) << r.err;
      // An accepted duration has nothing more to check here.
      if (c.status == 0) continue;
      EXPECT_NE(r.err.find("Usage: velmor log [OPTIONS] [RANGE]... [-- PATH...]"),
                std::string::npos);
      // The usage line comes first, and the error is the last line, naming the option that was
      // given.
      EXPECT_TRUE(r.err.ends_with("Error: Invalid value for '" + option + "': " + c.message + "\n"))
          << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(LogCommand, JsonIsTheEnvelopeOfTheWholeRecordWrittenEntryByEntry) {
  // With -n 0 no entries are written, yet the envelope and its totals are still complete.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{"--json", "-n", "0"}}) {
    const RunResult r = log(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<base::Json> parsed = base::parse_json(r.out);
    ASSERT_TRUE(parsed) << r.out;
    const json_shape::HistoryData data = json_shape::HistoryData::from_json((*parsed)["data"]);
    // Rebuilding the text from the parsed, typed data reproduces the output byte for byte, so no
    // field is dropped and the field order matches the writer.
    EXPECT_EQ(r.out, json_shape::envelope_text(data.to_json()) + "\n");
    EXPECT_EQ(data.entries.size(), args.size() == 1 ? 2u : 0u);
  }
  // --change keeps only commits whose record names that change, which here is the first commit
  // alone.
  const base::Json data =
      (*base::parse_json(log({"--json", "--change", "login-form"}).out))["data"];
  EXPECT_EQ(data["entries"].size(), 1u);
  EXPECT_EQ(data["entries"][0]["commit"], first_);
  EXPECT_EQ(data["entries"][0]["changes"][0]["tokens"]["input"], 1200);
  EXPECT_EQ(data["totals"]["cost_usd"], 0.42);
}

TEST_F(LogCommand, RefusalsOfGitAndOfTheCommandLine) {
  // A revision git rejects gives status 1 with git's refusal, while a bad option value such as -n
  // -1 is a usage error with status 2.
  const RunResult range = log({"no-such-branch"});
  EXPECT_EQ(range.status, 1);
  EXPECT_EQ(range.err, "\u2717 bad revision 'no-such-branch'\n");
  EXPECT_EQ(range.out, "");
  const RunResult count = log({"-n", "-1"});
  EXPECT_EQ(count.status, 2);
  EXPECT_TRUE(
      count.err.ends_with("Error: Invalid value for '-n' / '--max-count': -1 is below 0.\n"))
      << count.err;

  // A fresh sandbox with no commits still prints the zero totals after its notice.
  testing::Sandbox empty;
  const RunResult none = testing::call(empty, {"log"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No commits yet on this branch.\n\n0 commits, 0 changes\n");
}

TEST_F(LogCommand, FetchRunsTheFetchWiredIn) {
  // The fetch of the remote's records is wired in: without a remote it says so and lists.
  const RunResult no_remote = log({"--fetch", "-n", "1"});
  EXPECT_EQ(no_remote.status, 0);
  EXPECT_NE(no_remote.err.find("no remote to fetch commit records from"), std::string::npos)
      << no_remote.err;

  std::filesystem::path asked;
  // The wired fetch is saved and put back right after the call, before any check can fail and
  // leave the stub in place.
  const FetchRecords wired = fetch_records();
  fetch_records() = [&](const std::filesystem::path& root) {
    asked = root;
    return FetchOutcome{false, "origin has no records"};
  };
  const RunResult put = log({"--fetch", "--json"});
  fetch_records() = wired;
  EXPECT_EQ(put.status, 0);
  // The fetch is handed the repository root.
  EXPECT_EQ(asked, box_.repo());
  EXPECT_NE(put.err.find("origin has no records"), std::string::npos) << put.err;
  // A failed fetch is only a warning on standard error, and the JSON on standard output stays
  // whole.
  EXPECT_TRUE(base::parse_json(put.out)) << put.out;
}

}  // namespace
}  // namespace velmor::commands::log_cmd
