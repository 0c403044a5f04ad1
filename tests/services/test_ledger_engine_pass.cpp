// One pass over a ledger: what it reads is what read() and verify_chain() read, whatever the
// lines hold, and nothing at or after the chain's first break is credited.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::ledger_engine {
namespace {

namespace fs = std::filesystem;
using base::Json;

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents::registry::clear_adapters();
    env_.unset("VELMOR_AGENT");
  }
  void TearDown() override { agents::registry::clear_adapters(); }

  const fs::path& root() const { return dir_.path(); }
  fs::path ledger(const std::string& slug) const { return paths::ledger_jsonl(root(), slug); }
  std::string text_of(const std::string& slug) const {
    std::ifstream in(ledger(slug), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& slug, const std::string& text) const {
    fs::create_directories(ledger(slug).parent_path());
    std::ofstream(ledger(slug), std::ios::binary) << text;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  base::FakeClock clock_{base::SysTime{std::chrono::seconds{1704164645}}};
  base::ScopedClock scoped_clock_{clock_};
};

// A chain of records, each spelled by `spell` from the record dump_json writes (a spelling that
// reads back to the same value keeps the chain whole).
class ChainWriter {
 public:
  void add(Json data, const std::function<std::string(std::string)>& spell = {},
           std::string event = "milestone") {
    add_shaped(std::move(data), {}, spell, std::move(event));
  }
  // The same, the record reshaped by `shape` before it is hashed: a record written by hand and
  // chained again, which verifies.
  void add_shaped(Json data, const std::function<void(Json&)>& shape,
                  const std::function<std::string(std::string)>& spell = {},
                  std::string event = "milestone") {
    Json record = Json::object();
    record["seq"] = seq_++;
    record["ts"] = "2024-01-02T03:04:05Z";
    record["session_id"] = "s-1";
    record["agent"] = "claude-code";
    record["event"] = std::move(event);
    record["data"] = std::move(data);
    record["provenance"] = "self";
    record["prev_hash"] = prev_;
    if (shape) shape(record);
    prev_ = record_hash(record);
    record["hash"] = prev_;
    const std::string line = stored_line(record);
    text += (spell ? spell(line) : line) + "\n";
  }
  std::string text;

 private:
  std::int64_t seq_ = 1;
  std::string prev_ = std::string(GENESIS);
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Everything a pass hands out, against read(), verify_chain() and milestones() of the same file.
void expect_pass_reads_as_read(const fs::path& root, const std::string& slug) {
  const std::vector<LedgerRecord> records = read(root, slug);
  const ChainCheck chain = verify_chain(records);
  // The place of the first record that fails: the shortest prefix that does not verify.
  std::size_t good = 0;
  std::size_t bad = records.size() + 1;
  while (bad - good > 1) {
    const std::size_t mid = (good + bad) / 2;
    if (verify_chain(std::vector<LedgerRecord>(records.begin(),
                                               records.begin() + static_cast<std::ptrdiff_t>(mid)))
            .ok) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  std::size_t at = 0;
  const PassResult pass = read_pass(root, slug, [&](LedgerEntry& entry) {
    EXPECT_LT(at, records.size());
    if (at >= records.size()) return false;
    const Json& expected = records[at++];
    EXPECT_EQ(entry.position(), static_cast<std::int64_t>(at));
    EXPECT_EQ(entry.record(), expected);
    const std::vector<Milestone> views = milestones({expected});
    const Milestone* view = entry.view();
    EXPECT_EQ(view != nullptr, !views.empty()) << expected;
    if (view != nullptr && !views.empty()) {
      EXPECT_EQ(base::dump_json(*view), base::dump_json(views.front()));
    }
    const std::optional<std::string_view> kind = entry.kind();
    const Json* view_kind = view != nullptr ? base::find_member(*view, "kind") : nullptr;
    EXPECT_EQ(kind.has_value(), view_kind != nullptr && view_kind->is_string());
    if (kind && view_kind != nullptr) {
      EXPECT_EQ(*kind, view_kind->get<std::string>());
    }
    const Json* data = base::find_member(expected, "data");
    const Json* evidence = data != nullptr ? base::find_member(*data, "evidence") : nullptr;
    const std::optional<Json> seen = entry.value({"data", "evidence"});
    EXPECT_EQ(seen.has_value(), evidence != nullptr);
    if (seen && evidence != nullptr) {
      EXPECT_EQ(*seen, *evidence);
    }
    EXPECT_EQ(entry.in_chain(), at < bad);
    return true;
  });
  EXPECT_EQ(pass.records, static_cast<std::int64_t>(records.size()));
  EXPECT_EQ(pass.chain, chain);
  EXPECT_EQ(pass.break_position, chain.ok ? 0 : static_cast<std::int64_t>(bad));
  EXPECT_EQ(pass.last.has_value(), !records.empty());
  if (pass.last && !records.empty()) {
    EXPECT_EQ(*pass.last, records.back());
  }
}

TEST_F(PassTest, ReadsWhatReadAndVerifyChainRead) {
  ChainWriter chain;
  chain.add(
      Json{{"kind", "spec-approved"}, {"ref", "design.md"}, {"ref_hash", std::string(64, 'a')}});
  chain.add(
      Json{{"kind", "tests-run"}, {"evidence", {{"cmd", "pytest -k caf\u00e9"}, {"exit", 0}}}});
  // Spellings that read back to the same values: the hash still holds, the line is not in the
  // form the engine writes.
  chain.add(Json{{"kind", "tests-run"}, {"evidence", {{"cmd", "a/b"}, {"exit", 1}}}},
            [](std::string line) { return replaced(line, "a/b", "a\\/b"); });
  chain.add(Json{{"kind", "review-round"}, {"round", 2}}, [](std::string line) {
    return replaced(replaced(line, "\"round\":2", "\"round\" :  2"),
                    "{\"seq\":", "{\"seq\":99,\"seq\":");
  });
  chain.add(Json{{"kind", "wave-verified"}, {"evidence", {{"wave", "W\u00e9"}}}},
            [](std::string line) { return replaced(line, "\\u00e9", "\\u00E9"); });
  chain.add(Json{{"kind", "dod-checked"}, {"x", 1.5}, {"big", 12345678901234567890ull}},
            [](std::string line) { return replaced(line, "1.5", "1.50"); });
  Json deep = Json::array();
  for (int i = 0; i < 80; ++i) deep = Json::array({deep});
  chain.add(Json{{"kind", "human-approved"}, {"deep", deep}});
  chain.add(Json{{"kind", "tests-run"}, {"evidence", {{"cmd", std::string(300000, 'c')}}}});
  chain.add(Json{{"kind", 5}});
  chain.add(Json{{"note", "x"}}, {}, "note");
  chain.add(nullptr);
  chain.add(Json::array({"kind"}));
  chain.add(Json{{"kind", "gate-yield"}, {"del", "\x7f"}, {"tab", "a\tb"}});
  for (int i = 0; i < 1500; ++i) chain.add(Json{{"kind", "dod-checked"}, {"i", i}});
  const std::string whole = chain.text;

  struct Case {
    std::string name;
    std::string text;
  };
  const std::size_t cut = whole.find('\n', whole.size() / 2);
  std::string crlf;
  for (char c : whole) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The first line padded to end at the edge of the first block a pass reads (4 KiB).
  const std::size_t first_end = whole.find('\n');
  const std::string to_edge = whole.substr(0, first_end) + std::string(4095 - first_end, ' ');
  const std::vector<Case> cases = {
      {"a whole chain in every spelling", whole},
      {"CR LF line ends", crlf},
      {"CR line ends and blank lines", replaced(whole, "\n", "\r\r\n   \n\t\n")},
      {"a line split by U+2028 and one not UTF-8",
       replaced(replaced(whole, "\n", "\xe2\x80\xa8"), "\n", "\n\xff\n")},
      {"a corrupt line in the middle",
       whole.substr(0, cut + 1) + "{\"seq\": 9, \"ts\n" + whole.substr(cut + 1)},
      {"a record cut out", whole.substr(0, cut + 1) + whole.substr(whole.find('\n', cut + 1) + 1)},
      {"a torn last line", whole + "{\"seq\": 1600, \"ts"},
      {"lines that hold no record", "[1,2]\n42\nnot json\n\"text\"\n" + whole + "null\n"},
      {"an empty ledger", ""},
      {"a line break at the first block's edge", to_edge + whole.substr(first_end)},
      {"a CR LF split by the first block's edge", to_edge + "\r" + whole.substr(first_end)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("t", c.text);
    expect_pass_reads_as_read(root(), "t");
    // An append finds the same last record from the end of the file.
    const std::vector<LedgerRecord> before = read(root(), "t");
    const Json appended = append(root(), "t", "note", Json::object());
    const Json* tail_seq = before.empty() ? nullptr : base::find_member(before.back(), "seq");
    const std::optional<std::int64_t> seq =
        tail_seq != nullptr ? base::as_int64(*tail_seq) : std::nullopt;
    EXPECT_EQ(appended["seq"], seq ? *seq + 1 : static_cast<std::int64_t>(before.size()) + 1);
    const Json* tail_hash = before.empty() ? nullptr : base::find_member(before.back(), "hash");
    EXPECT_EQ(appended["prev_hash"],
              tail_hash != nullptr && base::truthy(*tail_hash) ? *tail_hash : Json("genesis"));
  }
  write("t", whole);
  EXPECT_TRUE(read_pass(root(), "t", [](LedgerEntry&) { return true; }).chain.ok);
}

TEST_F(PassTest, NothingAtOrAfterTheBreakIsCredited) {
  append(root(), "feat", "milestone",
         Json{{"kind", "tests-run"}, {"evidence", {{"cmd", "make"}, {"exit", 0}}}});
  append(root(), "feat", "milestone", Json{{"kind", "review-round"}, {"round", 1}});
  // Copies of the last record, relabelled, with made-up links.
  testing::forge_lines(ledger("feat"),
                       {"spec-approved", "review-clean", "dod-checked", "review-round"});

  struct Seen {
    bool in_chain;
    bool credited;
    std::string why;
  };
  std::vector<Seen> seen;
  CreditTally tally;
  const PassResult pass = read_pass(root(), "feat", [&](LedgerEntry& entry) {
    seen.push_back({entry.in_chain(), entry.credited(), entry.why_uncredited()});
    tally.add(entry);
    return true;
  });
  // The forged copies carry the last record's seq: the chain breaks at seq 2.
  EXPECT_EQ(pass.chain, (ChainCheck{false, 2}));
  EXPECT_EQ(pass.break_position, 3);
  const std::string reason = "it comes at or after seq 2, where the ledger's hash chain breaks";
  EXPECT_EQ(break_reason(2), reason);
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].in_chain, i < 2);
    EXPECT_EQ(seen[i].credited, i < 2);
    EXPECT_EQ(seen[i].why, i < 2 ? "" : reason);
  }
  EXPECT_EQ(tally.credited, (std::set<std::string>{"review-round", "tests-run"}));
  EXPECT_EQ(tally.missing_entry("review-clean"),
            "review-clean (recorded 1x but not credited: " + reason + ")");
  EXPECT_EQ(tally.missing_entry("human-approved"), "human-approved");

  // The process section lists the forged milestones and counts none of them.
  const Json section = *derive_process_section(root(), "feat");
  EXPECT_EQ(section["ledger"]["records"], 6);
  EXPECT_EQ(section["ledger"]["chain_verified"], false);
  EXPECT_EQ(section["milestones"].size(), 6u);
  EXPECT_EQ(section["review_rounds"], 1);
  EXPECT_EQ(section["tests"].size(), 1u);
  EXPECT_FALSE(section.contains("spec"));
  const Json summary = *derive_process_section(root(), "feat", false);
  EXPECT_FALSE(summary.contains("milestones"));
  EXPECT_EQ(summary["review_rounds"], 1);

  // A second pass over the same bytes takes the first one's break without verifying again,
  // though a record was appended since.
  write("feat", text_of("feat") + text_of("feat").substr(0, text_of("feat").find('\n') + 1));
  std::vector<bool> credited;
  const PassResult second = read_pass(root(), "feat",
                                      [&credited](LedgerEntry& entry) {
                                        credited.push_back(entry.credited());
                                        return true;
                                      },
                                      {.verify = false,
                                       .byte_limit = pass.bytes,
                                       .known_break_position = pass.break_position,
                                       .known_break_seq = 2});
  EXPECT_EQ(second.records, 6);
  EXPECT_EQ(second.chain, pass.chain);
  EXPECT_EQ(credited, (std::vector<bool>{true, true, false, false, false, false}));
}

// A ledger chained again by hand verifies, but what `ledger mark` itself refuses to write is
// shown and never counts: one row per rule of the writer. The records after such a record are
// judged against the ones that count, and count themselves.
TEST_F(PassTest, WhatLedgerMarkWouldRefuseIsShownAndNeverCredited) {
  const auto ts = [](const char* at) { return [at](Json& r) { r["ts"] = at; }; };
  struct Case {
    const char* name;
    Json data;                         // the record under test
    std::function<void(Json&)> shape;  // how it was written by hand
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a provenance velmor never writes", Json{{"kind", "human-approved"}},
       [](Json& r) { r["provenance"] = "root"; },
       "its provenance 'root' is none that velmor writes (harness, platform, self)"},
      {"a provenance of null", Json{{"kind", "human-approved"}},
       [](Json& r) { r["provenance"] = nullptr; },
       "its provenance null is none that velmor writes (harness, platform, self)"},
      {"a ts that is no time", Json{{"kind", "human-approved"}}, ts("yesterday"),
       "its ts 'yesterday' is not a time"},
      {"a ts of an impossible date", Json{{"kind", "human-approved"}}, ts("2024-02-30T00:00:00Z"),
       "its ts '2024-02-30T00:00:00Z' is not a time"},
      {"no ts", Json{{"kind", "human-approved"}}, [](Json& r) { r.erase("ts"); }, "it has no ts"},
      {"a ts that runs backwards", Json{{"kind", "human-approved"}}, ts("2024-01-02T03:04:04Z"),
       "its ts 2024-01-02T03:04:04Z runs backwards (a record before it is of "
       "2024-01-02T03:04:05Z)"},
      {"a review round that does not go up",
       Json{{"kind", "review-round"}, {"round", 2}},
       {},
       "its review round 2 does not go up (the last was 2)"},
      {"a second sealed",
       Json{{"kind", "sealed"}, {"evidence", {{"commit", std::string(40, 'd')}}}},
       {},
       "it is a second \"sealed\": a change is sealed once"},
  };
  // The seal of the first "sealed" began here: its commit's attestation is archived.
  const std::string sealed_at(40, 'c');
  fs::create_directories(paths::attestations_dir(root()));
  std::ofstream(paths::attestations_dir(root()) / (sealed_at + ".yaml")) << "summary: x\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainWriter chain;
    chain.add(Json{{"kind", "review-round"}, {"round", 2}});
    chain.add(Json{{"kind", "sealed"}, {"evidence", {{"commit", sealed_at}}}});
    chain.add_shaped(c.data, c.shape);
    chain.add(Json{{"kind", "dod-checked"}});
    write("feat", chain.text);

    std::vector<std::string> why;
    CreditTally tally;
    const PassResult pass = read_pass(root(), "feat", [&](LedgerEntry& entry) {
      EXPECT_TRUE(entry.in_chain());
      EXPECT_EQ(entry.counts(), entry.refusal().empty());
      why.push_back(entry.why_uncredited());
      tally.add(entry);
      return true;
    });
    EXPECT_TRUE(pass.chain.ok);
    EXPECT_EQ(why, (std::vector<std::string>{
                       "", "", "ledger mark would have refused it: " + c.refusal, ""}));
    EXPECT_EQ(tally.credited.count("dod-checked"), 1u);
    if (c.data["kind"] == "human-approved") {
      EXPECT_EQ(tally.credited.count("human-approved"), 0u);
    }
    // It frees no slug and arms nothing: a second "sealed" is no seal, a forged round no round.
    const Json section = *derive_process_section(root(), "feat");
    EXPECT_EQ(section["milestones"].size(), 4u);
    EXPECT_EQ(section["review_rounds"], 1);
  }
}

// A "sealed" no seal wrote (its commit's seal never began here: no intent, no archived
// attestation) counts for nothing, in a ledger in place and in one read whole; the "sealed" a
// real seal wrote after it is the one that counts.
TEST_F(PassTest, ASealedNoSealWroteCountsForNothing) {
  const std::string forged(40, 'd');
  const std::string real(40, 'e');
  fs::create_directories(paths::commits_dir(root()));
  std::ofstream(paths::commits_dir(root()) / ("seal-" + real)) << "{}\n";
  ChainWriter chain;
  chain.add(Json{{"kind", "tests-run"}});
  chain.add(Json{{"kind", "sealed"}, {"evidence", {{"commit", forged}}}});
  chain.add(Json{{"kind", "dod-checked"}});
  write("feat", chain.text);
  const auto sealed_counting = [&](const auto& pass) {
    std::vector<std::string> why;
    pass([&](LedgerEntry& entry) {
      if (entry.kind() == "sealed") why.push_back(entry.refusal());
      return true;
    });
    return why;
  };
  const std::string no_seal = "no seal wrote it: the seal of ddddddd never began here";
  EXPECT_EQ(sealed_counting([&](const auto& visit) { read_pass(root(), "feat", visit); }),
            std::vector<std::string>{no_seal});
  EXPECT_FALSE(is_sealed(root(), "feat"));
  EXPECT_EQ(in_flight_slugs(root()), std::vector<std::string>{"feat"});

  chain.add(Json{{"kind", "sealed"}, {"evidence", {{"commit", real}}}});
  write("feat", chain.text);
  EXPECT_EQ(sealed_counting([&](const auto& visit) { read_pass(root(), "feat", visit); }),
            (std::vector<std::string>{no_seal, ""}));
  EXPECT_TRUE(is_sealed(root(), "feat"));
  // Read whole, as a sealed change's ledger is, where no seal's trace is asked: the last counts.
  const std::vector<LedgerRecord> records = read(root(), "feat");
  EXPECT_EQ(
      sealed_counting([&](const auto& visit) { read_pass(records, visit); }),
      (std::vector<std::string>{"no seal wrote it: the seal of ddddddd never began here", ""}));
}

TEST_F(PassTest, ATornRecordInTheMiddleBreaksTheChainThere) {
  for (int i = 0; i < 4; ++i) append(root(), "feat", "milestone", Json{{"kind", "dod-checked"}});
  std::string text = text_of("feat");
  const std::size_t second = text.find('\n') + 1;
  const std::size_t third = text.find('\n', second) + 1;
  text.replace(second, third - second, text.substr(second, 40) + "\n");  // record 2 torn
  write("feat", text);
  std::vector<bool> credited;
  const PassResult pass = read_pass(root(), "feat", [&credited](LedgerEntry& entry) {
    credited.push_back(entry.credited());
    return true;
  });
  EXPECT_EQ(pass.chain, (ChainCheck{false, 3}));
  EXPECT_EQ(credited, (std::vector<bool>{true, false, false}));
}

TEST_F(PassTest, AMarkOnABrokenChainIsRefusedAndWritesNothing) {
  mark_milestone(root(), "feat", "tests-run");
  testing::forge_lines(ledger("feat"), {"review-clean"});
  const std::string before = text_of("feat");
  for (const char* kind : {"dod-checked", "review-round"}) {
    SCOPED_TRACE(kind);
    try {
      mark_milestone(root(), "feat", kind, {.round = 1});
      ADD_FAILURE() << "the mark went through";
    } catch (const LedgerValidationError& error) {
      EXPECT_STREQ(error.what(),
                   "chain BROKEN at seq 1 in the ledger of feat: a milestone marked after the "
                   "break would never "
                   "count (see `velmor ledger show --slug feat --verify`)");
    }
    EXPECT_EQ(text_of("feat"), before);
  }
  // The plain append of the engine is no mark: it goes on (the host seals with it).
  EXPECT_EQ(append(root(), "feat", "milestone", Json{{"kind", "sealed"}})["seq"], 2);
}

}  // namespace
}  // namespace velmor::services::ledger_engine
