// `ledger process` in a temporary repository, called in process.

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

// Four marks across two slugs: feat-a gets two review rounds and a test run, and feat-b gets one
// milestone in a ledger of its own, so each summary counts only its own slug.
TEST(LedgerProcess, SummaryLine) {
  Sandbox box;
  mark(box, {"review-round", "--slug", "feat-a", "--round", "1"});
  mark(box, {"review-round", "--slug", "feat-a", "--round", "2"});
  mark(box, {"tests-run", "--slug", "feat-a", "--evidence", "cmd=make", "--evidence", "exit=0"});
  mark(box, {"dod-checked", "--slug", "feat-b"});
  const RunResult r = call(box, {"ledger", "process", "--slug", "feat-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The records field counts every record (3 here), while review_rounds counts only the
  // review-round milestones (2 here).
  EXPECT_EQ(r.out, "  \u25c6 feat-a  records=3  chain=\u2713  review_rounds=2\n");
  EXPECT_EQ(call(box, {"ledger", "process", "--slug", "feat-b"}).out,
            "  \u25c6 feat-b  records=1  chain=\u2713  review_rounds=0\n");

  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-b");
  std::string text = box.read(fs::relative(file, box.repo()).string());
  // The replacement has the same length, 11 characters, as the kind it overwrites. The line stays
  // valid JSON and the count stays at one record, but the stored hash no longer matches the
  // content, so the chain shows as broken.
  text.replace(text.find("dod-checked"), 11, "sealed-ish!");
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_EQ(call(box, {"ledger", "process", "--slug", "feat-b"}).out,
            "  \u25c6 feat-b  records=1  chain=\u2717  review_rounds=0\n");

  // A slug with no ledger file is not an error: the command exits with status 0 and prints a
  // one-line notice.
  const RunResult none = call(box, {"ledger", "process", "--slug", "feat-z"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "  no ledger for feat-z\n");
}

TEST(LedgerProcess, Json) {
  Sandbox box;
  // Without a ledger every key is still present, with null values and an empty milestone list, so
  // readers can rely on the shape.
  EXPECT_EQ(call(box, {"ledger", "process", "--slug", "feat-z", "--json"}).out,
            "{\"v\":1,\"data\":{\"has_ledger\":false,\"tier\":null,\"slug\":null,\"ledger\":null,"
            "\"milestones\":[],\"review_rounds\":null,\"tests\":null,\"spec\":null}}\n");

  box.write("design.md", "# Design\n");
  mark(box, {"spec-approved", "--slug", "feat-a", "--ref", "design.md"});
  mark(box, {"review-round", "--slug", "feat-a", "--round", "1"});
  const RunResult r = call(box, {"ledger", "process", "--slug", "feat-a", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::optional<Json> envelope = velmor::base::parse_json(r.out);
  ASSERT_TRUE(envelope);
  // Dumping the parsed envelope again gives back the exact output, which proves it is written
  // compact on one line.
  EXPECT_EQ(r.out, velmor::base::dump_json(*envelope) + "\n");  // compact
  EXPECT_EQ((*envelope)["v"], 1);
  const Json& data = (*envelope)["data"];
  std::vector<std::string> keys;
  // Collecting the keys in iteration order pins their order, not just which keys are present.
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"has_ledger", "tier", "slug", "ledger", "milestones",
                                            "review_rounds", "tests", "spec"}));
  const std::vector<Json> records = ledger_of(box, "feat-a");
  EXPECT_EQ(data["has_ledger"], true);
  EXPECT_EQ(data["tier"], "milestone");
  EXPECT_EQ(data["slug"], "feat-a");
  // The head is the hash of the last record, which is records[1] of the two written.
  EXPECT_EQ(data["ledger"],
            (Json{{"records", 2}, {"head", records[1]["hash"]}, {"chain_verified", true}}));
  // Both marks, spec-approved and review-round, count as milestones.
  EXPECT_EQ(data["milestones"].size(), 2u);
  EXPECT_EQ(data["review_rounds"], 1);
  EXPECT_EQ(data["spec"]["path"], "design.md");
  // The spec entry hashes the bytes of the referenced file, here the text written to design.md
  // before marking.
  EXPECT_EQ(data["spec"]["hash"], velmor::base::sha256_hex("# Design\n"));
}

TEST(LedgerProcess, HandEditedLedgerStillSummarises) {
  // The last record's hash is no text: the head shows as none instead of failing the view.
  Sandbox box;
  const fs::path file = velmor::paths::ledger_jsonl(box.repo(), "feat-a");
  fs::create_directories(file.parent_path());
  // The first record has a text seq and no hash, and the second has the number 5 as its hash.
  // Neither is a valid chain link, but both are still counted as records.
  std::ofstream(file)
      << R"({"seq": "x", "ts": 5, "event": "milestone", "data": {"kind": "review-round", "round": "2"}})"
         "\n"
      << R"({"seq": 2, "hash": 5, "event": "milestone", "data": {"kind": "tests-run", "evidence": {"exit": "1"}}})"
         "\n";
  const RunResult human = call(box, {"ledger", "process", "--slug", "feat-a"});
  EXPECT_EQ(human.status, 0) << human.err;
  // The chain breaks at the first record: its review round is shown, not counted.
  EXPECT_EQ(human.out, "  \u25c6 feat-a  records=2  chain=\u2717  review_rounds=0\n");

  const RunResult json = call(box, {"ledger", "process", "--slug", "feat-a", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::optional<Json> envelope = velmor::base::parse_json(json.out);
  ASSERT_TRUE(envelope);
  // The record count still includes both hand-written lines even though the chain is not verified.
  EXPECT_EQ((*envelope)["data"]["ledger"],
            (Json{{"records", 2}, {"head", nullptr}, {"chain_verified", false}}));
  EXPECT_EQ((*envelope)["data"]["tests"], nullptr);  // the failing run is not credited
}

}  // namespace
