/*
 * Exercises the ledger engine: appending hash-chained JSON records under a file lock, reading them
 * back line by line, verifying the chain, marking milestones, and deriving credit and process
 * summaries from the records. The LedgerTest fixture gives each test a fresh temporary root, an
 * empty agent registry, no VELMOR_AGENT and a pinned clock, so record times and agents are
 * predictable. Most tests write records through append or mark_milestone, then rewrite or tamper
 * with the file text directly and check what read, verify_chain, last_record and the process
 * section make of it. The LedgerPieces tests call the internal piecewise reader and joiner
 * directly and compare their output with parse_records on the same text.
 */
#include "velmor/services/loop/ledger_engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "agents/fake_adapter.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine_internal.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::ledger_engine {
namespace {

namespace fs = std::filesystem;
namespace registry = agents::registry;
using base::Json;

Json parse(const std::string& text) { return Json::parse(text); }

// A line that would be a record but for its size: past the cap, spread over many read blocks.
std::string oversized_record() {
  // The padding is one and a half times RECORD_CAP, so the line is over the cap by half the cap
  // whatever its value. Seq 3 and the milestone shape make it look like the next record of a
  // two-record ledger, so only its size can exclude it.
  return R"({"seq":3,"event":"milestone","data":{"kind":"tests-run","note":")" +
         std::string(RECORD_CAP + (RECORD_CAP >> 1), 'x') + R"("}})";
}

// Fixture for tests that touch a ledger on disk under a temporary root; every path a test builds
// goes through the same paths helpers the engine uses.
class LedgerTest : public ::testing::Test {
 protected:
  // The agent of a record can then come only from what the test itself registers or sets in the
  // environment.
  void SetUp() override {
    registry::clear_adapters();
    env_.unset("VELMOR_AGENT");
  }
  // Clears again so adapters registered by one test are not seen by the next.
  void TearDown() override { registry::clear_adapters(); }

  const fs::path& root() const { return dir_.path(); }
  fs::path ledger(const std::string& slug) const { return paths::ledger_jsonl(root(), slug); }

  // Binary mode keeps CR, LF and invalid bytes exactly as stored, so tests can compare against the
  // raw file.
  std::string ledger_text(const std::string& slug) const {
    std::ifstream in(ledger(slug), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // Splits on LF alone: a CR stays at the end of its line, and a final LF gives no extra empty
  // line.
  std::vector<std::string> ledger_lines(const std::string& slug) const {
    std::vector<std::string> lines;
    std::istringstream in(ledger_text(slug));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Creates the ledger folder first, because a test may write a ledger before any append has made
  // one; the file is truncated and then holds exactly the given text.
  void write_ledger(const std::string& slug, const std::string& text) const {
    fs::create_directories(ledger(slug).parent_path());
    std::ofstream(ledger(slug), std::ios::binary) << text;
  }
  // Every line, the last included, gets a trailing LF, the same shape append writes.
  void write_lines(const std::string& slug, const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_ledger(slug, text);
  }
  // `n` milestones appended through the real path.
  void append_n(const std::string& slug, int n) const {
    // Record i carries i in its data, so the records differ and so do their hashes. Only the
    // second one (i == 1) is marked harness, and the relabelled-provenance tamper case depends on
    // that.
    for (int i = 0; i < n; ++i) {
      append(root(), slug, "milestone", Json{{"kind", "dod-checked"}, {"i", i}},
             {.agent = "claude-code", .session_id = "s-1", .provenance = i == 1 ? "harness" : "self"});
    }
  }

  // A fresh temporary folder per test, used as the repository root.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  base::FakeClock clock_{base::SysTime{std::chrono::seconds{1704164645}}};  // 2024-01-02T03:04:05Z
  // Declared after clock_, so it is built once clock_ exists; while it lives the engine takes its
  // time from clock_, which a test can advance.
  base::ScopedClock scoped_clock_{clock_};
};

// ---- records and the chain ------------------------------------------------------------

TEST(LedgerRecordText, CanonicalTextAndHashMatchTheSharedVector) {
  Json record = Json::object();
  record["seq"] = 1;
  record["ts"] = "2024-01-02T03:04:05Z";
  record["session_id"] = nullptr;
  record["agent"] = "claude-code";
  record["event"] = "milestone";
  record["data"] = parse(R"({"kind":"tests-run","evidence":{"exit":0,"cmd":"pytest -k caf\u00e9"}})");
  record["provenance"] = "self";
  record["prev_hash"] = "genesis";
  const std::string canonical =
      R"({"agent":"claude-code","data":{"evidence":{"cmd":"pytest -k caf\u00e9","exit":0},"kind":"tests-run"},)"
      R"("event":"milestone","prev_hash":"genesis","provenance":"self","seq":1,"session_id":null,"ts":"2024-01-02T03:04:05Z"})";
  EXPECT_EQ(canonical_text(record), canonical);
  // A fixed digest: any change in key order, escaping or number form in the canonical text changes
  // it.
  EXPECT_EQ(record_hash(record), "39c2732dee659a1cf12f49a8a3b7bd298c24d7e96de73ab34d23ed950b35bdac");
  // The hash key itself never takes part.
  record["hash"] = "whatever";
  EXPECT_EQ(canonical_text(record), canonical);
}

TEST(LedgerRecordText, CanonicalTextEscapesAndKeepsNumbersAsTheyWere) {
  const Json record = parse(R"({"b":{"z":1.0,"a":[1e16,"\u2028\t/\u007f"]},"a":"\ud83d\ude00"})");
  EXPECT_EQ(canonical_text(record),
            R"({"a":"\ud83d\ude00","b":{"a":[1e+16,"\u2028\t/\u007f"],"z":1.0}})");
}

TEST_F(LedgerTest, AnUnopenableLockOrALinkedLedgerStopsTheAppend) {
  // A folder in the lock file's place: appending without the lock would let concurrent
  // writers break the chain, so the append fails and writes nothing.
  fs::create_directories(utils::filelock::lock_file_for(ledger("fix-a")));
  // A runtime_error, not a validation error: the slug and event are valid, and it is the lock that
  // cannot be opened.
  EXPECT_THROW(append(root(), "fix-a", "note", Json::object()), std::runtime_error);
  EXPECT_FALSE(fs::exists(ledger("fix-a")));
  // A link at the lock file or at the ledger itself is not followed.
  testing::TempDir outside;
  fs::create_symlink(outside.path() / "lock", utils::filelock::lock_file_for(ledger("fix-b")));
  EXPECT_THROW(append(root(), "fix-b", "note", Json::object()), base::UnsafePathError);
  fs::create_symlink(outside.path() / "ledger", ledger("fix-c"));
  EXPECT_THROW(append(root(), "fix-c", "note", Json::object()), base::UnsafePathError);
  // The outside folder stays empty, so neither link was followed to create a lock file or a
  // ledger.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(LedgerTest, FirstAppendCreatesTheLedgerAndLinksTheNext) {
  EXPECT_TRUE(read(root(), "fix-a").empty());
  // An empty record list is a valid chain that has no failing seq.
  EXPECT_EQ(verify_chain({}), (ChainCheck{true, std::nullopt}));

  const Json first = append(root(), "fix-a", "milestone", parse(R"({"kind":"sealed","note":"caf\u00e9"})"),
                            {.agent = "codex-cli", .session_id = "s1"});
  // 61 seconds later, so the second record's time is one minute and one second after the first.
  clock_.advance(61);
  const Json second = append(root(), "fix-a", "note", Json::object());

  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["prev_hash"], "genesis");
  EXPECT_EQ(first["ts"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(first["agent"], "codex-cli");
  EXPECT_EQ(first["provenance"], "self");
  // Pins the stored key order: hash comes last, after every key it covers.
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "session_id", "agent", "event", "data",
                                            "provenance", "prev_hash", "hash"}));
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(second["prev_hash"], first["hash"]);
  EXPECT_EQ(second["ts"], "2024-01-02T03:05:06Z");
  EXPECT_EQ(second["session_id"], nullptr);
  EXPECT_EQ(second["agent"], nullptr);  // none given, none detected

  const std::string text = ledger_text("fix-a");
  // The file holds exactly what stored_line gives for each record, one per LF-terminated line, and
  // nothing else.
  EXPECT_EQ(text, stored_line(first) + "\n" + stored_line(second) + "\n");
  EXPECT_NE(text.find(R"("note":"caf\u00e9")"), std::string::npos);
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F));
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Reading back gives records equal to what append returned, hash included, and they verify as a
  // chain.
  EXPECT_EQ(read(root(), "fix-a"), (std::vector<Json>{first, second}));
  EXPECT_EQ(verify_chain(read(root(), "fix-a")), (ChainCheck{true, std::nullopt}));
}

TEST_F(LedgerTest, AgentComesFromTheRegistryWhenNoneIsGiven) {
  // The fake adapter counts as running only while its environment variable is set, as the later
  // unset shows.
  registry::register_adapter(std::make_unique<testing::FakeAdapter>("cursor", true));
  env_.set("CURSOR_TRACE_ID", "t-1");
  // An empty agent counts as none given, so detection fills it in; an explicit agent wins over
  // detection.
  EXPECT_EQ(append(root(), "a1", "e", Json::object(), {.agent = ""})["agent"], "cursor");
  EXPECT_EQ(append(root(), "a1", "e", Json::object(), {.agent = "gemini-cli"})["agent"], "gemini-cli");
  // Installed but not running this process: no agent.
  env_.unset("CURSOR_TRACE_ID");
  EXPECT_EQ(append(root(), "a1", "e", Json::object())["agent"], nullptr);
  registry::clear_adapters();
  // A detector that throws is taken as no agent rather than failing the append, and detect_agent
  // also returns nullopt.
  auto broken = std::make_unique<testing::FakeAdapter>("cursor");
  broken->throws_on_detect();
  registry::register_adapter(std::move(broken));
  EXPECT_EQ(append(root(), "a1", "e", Json::object())["agent"], nullptr);
  EXPECT_EQ(detect_agent(), std::nullopt);
}

TEST_F(LedgerTest, BadSlugsAndProvenancesAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string slug;
    std::string provenance;
    std::string message;
  };
  // Messages quote the slug with the LF shown escaped, and wrap a slug that holds a single quote
  // in double quotes. The it's case pairs a bad slug with a bad provenance, and only the slug
  // error is reported, so the slug is checked first.
  const Case cases[] = {
      {"Fix-a", "self", "invalid slug: 'Fix-a'"},
      {"_fix", "self", "invalid slug: '_fix'"},
      {"-fix", "self", "invalid slug: '-fix'"},
      {"fix\n", "self", "invalid slug: 'fix\\n'"},
      {"", "self", "invalid slug: ''"},
      {"../x", "self", "invalid slug: '../x'"},
      {"it's", "robot", "invalid slug: \"it's\""},
      {"fix", "robot", "unknown provenance 'robot' (valid: harness, platform, self)"},
      {"fix", "Self", "unknown provenance 'Self' (valid: harness, platform, self)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + " / " + c.provenance);
    try {
      append(root(), c.slug, "milestone", Json::object(), {.provenance = c.provenance});
      ADD_FAILURE() << "no error";
    } catch (const LedgerValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // No refused call created even the repository folder, so validation comes before any path is
  // made.
  EXPECT_FALSE(fs::exists(paths::repo_dir(root())));
  // Exactly these three lowercase provenances are accepted, and each is stored as given.
  for (const auto& level : {"harness", "platform", "self"}) {
    EXPECT_EQ(append(root(), "ok", "e", Json::object(), {.provenance = level})["provenance"], level);
  }
}

TEST_F(LedgerTest, TamperingShowsAtTheFirstFailingRecord) {
  append_n("t", 5);
  const std::vector<std::string> clean = ledger_lines("t");
  ASSERT_EQ(clean.size(), 5u);
  auto record = [&](std::size_t i) { return parse(clean[i]); };
  auto line = [](const Json& value) { return stored_line(value); };
  // Recomputes the record's own hash after a change, so only a later check, such as the next
  // record's link, can catch the change.
  auto rehash = [](Json value) {
    value["hash"] = record_hash(value);
    return value;
  };

  struct Case {
    std::string name;
    std::vector<std::string> lines;
    ChainCheck expected;
  };
  std::vector<Case> cases;
  cases.push_back({"untouched", clean, {true, std::nullopt}});
  {
    auto lines = clean;
    Json changed = record(2);
    // Record index 2 is seq 3, and its stored hash no longer matches its content, so the first
    // failure is seq 3.
    changed["data"]["i"] = 99;
    lines[2] = line(changed);
    cases.push_back({"changed data", lines, {false, 3}});
    // With the hash recomputed seq 3 passes, but seq 4's prev_hash still names the old hash, so
    // the failure moves to seq 4.
    lines[2] = line(rehash(changed));
    cases.push_back({"changed data, hash recomputed", lines, {false, 4}});
  }
  {
    auto lines = clean;
    Json relabelled = record(1);
    // Provenance is covered by the hash, so turning harness into self fails the relabelled record,
    // seq 2.
    ASSERT_EQ(relabelled["provenance"], "harness");
    relabelled["provenance"] = "self";
    lines[1] = line(relabelled);
    cases.push_back({"relabelled provenance", lines, {false, 2}});
  }
  {
    auto lines = clean;
    // After the swap the second line is seq 3, which does not follow seq 1, so the failure is
    // reported under that record's seq, 3.
    std::swap(lines[1], lines[2]);
    cases.push_back({"reordered lines", lines, {false, 3}});
  }
  {
    auto lines = clean;
    Json broken = record(3);
    // The record's own hash is valid; only its link is wrong, so the failure is at seq 4, the
    // record at index 3.
    broken["prev_hash"] = std::string(64, '0');
    lines[3] = line(rehash(broken));
    cases.push_back({"broken link", lines, {false, 4}});
  }
  {
    // Empty and whitespace-only lines are skipped by read, so the five records still form one
    // unbroken chain.
    std::vector<std::string> lines = {"", clean[0], "   ", clean[1], "\t", clean[2], clean[3], clean[4], ""};
    cases.push_back({"blank lines", lines, {true, std::nullopt}});
  }
  {
    auto lines = clean;
    // The corrupt line is no record and is skipped, so seq 4 comes right after seq 2 and fails its
    // link first.
    lines[2] = "{\"seq\": 3, \"ts\": ";
    cases.push_back({"corrupt line in the middle", lines, {false, 4}});
  }
  {
    auto lines = clean;
    Json text_seq = record(2);
    // A seq given as text fails on its own record, seq 3, even with a matching hash.
    text_seq["seq"] = "3";
    lines[2] = line(rehash(text_seq));
    cases.push_back({"seq as text", lines, {false, 3}});
    Json float_seq = record(2);
    // 3.0 passes as seq 3, but its stored text differs from the original, so its recomputed hash
    // breaks seq 4's link.
    float_seq["seq"] = 3.0;
    lines[2] = line(rehash(float_seq));
    cases.push_back({"seq 3.0 equals 3; its hash changes the next link", lines, {false, 4}});
    // Without a hash, the record itself fails at seq 3.
    Json no_hash = record(2);
    no_hash.erase("hash");
    lines[2] = line(no_hash);
    cases.push_back({"missing hash", lines, {false, 3}});
  }
  {
    // A record from before provenance existed is hashed without it and verifies.
    Json old = record(0);
    old.erase("provenance");
    cases.push_back({"record without provenance", {line(rehash(old))}, {true, std::nullopt}});
  }

  // Each case rewrites the whole ledger, so no case builds on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_lines("t", c.lines);
    EXPECT_EQ(verify_chain(read(root(), "t")), c.expected);
  }
}

// With a tail seq that is no integer, append numbers by counting the records (two, so the next is
// 3) and still links to the tail's stored hash.
TEST_F(LedgerTest, NonIntegerTailSeqCountsTheRecords) {
  append_n("t", 2);
  auto lines = ledger_lines("t");
  Json tail = parse(lines[1]);
  tail["seq"] = "two";
  // stored_line keeps the tail's old hash member, so tail["hash"] is the hash append must link to.
  lines[1] = stored_line(tail);
  write_lines("t", lines);
  const Json next = append(root(), "t", "e", Json::object());
  EXPECT_EQ(next["seq"], 3);
  EXPECT_EQ(next["prev_hash"], tail["hash"]);
}

TEST_F(LedgerTest, AppendFindsTheTailWhateverTheLineBreaks) {
  append_n("t", 2);
  const auto lines = ledger_lines("t");
  const Json second = parse(lines[1]);
  // The texts split the two records by CRLF, by a lone CR, or by LF, and put CRs, a vertical tab,
  // a multi-byte separator, blanks or an invalid byte after them. In every case the second record
  // must stay the tail that the new record links to.
  for (const std::string& text :
       {lines[0] + "\r\n" + lines[1] + "\r\n\r\n", lines[0] + "\r" + lines[1] + "\x0b[1]\r",
        lines[0] + "\n" + lines[1] + "\xe2\x80\xa8not json\n  \n", lines[0] + "\n" + lines[1] + "\n\xff\n"}) {
    SCOPED_TRACE(text);
    write_ledger("t", text);
    const Json next = append(root(), "t", "e", Json::object());
    EXPECT_EQ(next["seq"], 3);
    EXPECT_EQ(next["prev_hash"], second["hash"]);
    EXPECT_TRUE(verify_chain(read(root(), "t")).ok);
  }
}

TEST_F(LedgerTest, CorruptOrTornLastLineIsSkippedAndTheChainGoesOn) {
  // One torn ending has a final LF and one does not; in both, the fragment follows the two whole
  // records.
  for (const std::string ending : {"{\"seq\": 3, \"ts\n", "{\"seq\": 3, \"ts"}) {
    SCOPED_TRACE(ending);
    // Removing the repository folder resets the ledger between the two endings.
    fs::remove_all(paths::repo_dir(root()));
    append_n("t", 2);
    std::string text = ledger_text("t") + ending;
    write_ledger("t", text);
    EXPECT_EQ(read(root(), "t").size(), 2u);
    EXPECT_TRUE(verify_chain(read(root(), "t")).ok);

    // The fragment claims seq 3, but it is no record, so the new record takes seq 3 and links to
    // the second record.
    const Json next = append(root(), "t", "e", Json::object());
    EXPECT_EQ(next["seq"], 3);
    EXPECT_EQ(next["prev_hash"], read(root(), "t")[1]["hash"]);
    // The torn fragment keeps a line of its own; the new record is not glued to it.
    const auto lines = ledger_lines("t");
    // Both endings give the two records, the fragment, then the new record, so when the file does
    // not end in LF, one is written before the new record.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], stored_line(next));
    EXPECT_EQ(read(root(), "t").size(), 3u);
    EXPECT_TRUE(verify_chain(read(root(), "t")).ok);
  }
}

// A record over the cap is never read whole: every reader skips it as no record, the pass says
// how many it skipped, the next record links to the last one read, and none is written.
TEST_F(LedgerTest, ARecordOverTheCapIsSkippedByEveryReader) {
  struct Case {
    const char* name;
    bool at_end;  // the oversized record is the last line
  };
  for (const Case& c : {Case{"in the middle", false}, Case{"at the end", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::repo_dir(root()));
    append_n("t", 2);
    std::string text = ledger_text("t") + oversized_record() + "\n";
    write_ledger("t", text);
    // In the middle case a record is appended after the oversized line, so three records can be
    // read and the oversized one sits between them.
    if (!c.at_end) append(root(), "t", "e", Json::object());
    const std::size_t kept = c.at_end ? 2u : 3u;
    EXPECT_EQ(read(root(), "t").size(), kept);
    // parse_records on the raw text agrees with the file reader on which lines count.
    EXPECT_EQ(parse_records(ledger_text("t")).size(), kept);
    const PassResult pass = read_pass(root(), "t", [](LedgerEntry&) { return true; });
    EXPECT_EQ(pass.records, static_cast<std::int64_t>(kept));
    EXPECT_EQ(pass.oversized, 1);
    EXPECT_TRUE(pass.chain.ok);
    const Json next = append(root(), "t", "e", Json::object());
    // Seq counts only the records read, so the oversized line, though it is labelled seq 3, takes
    // no number.
    EXPECT_EQ(next["seq"], static_cast<std::int64_t>(kept) + 1);
  }
  // Data that alone reaches the cap is refused before anything is written, so append itself never
  // writes a line over the cap.
  EXPECT_THROW(append(root(), "t", "e", Json{{"note", std::string(RECORD_CAP, 'x')}}),
               LedgerValidationError);
}

TEST_F(LedgerTest, ReadSplitsLinesAndSkipsWhatIsNoRecord) {
  // Records 1 to 9 come back: every break used here splits lines, lines that parse to anything but
  // an object are dropped, and the spaces around record 8 and the bytes before record 9 do not
  // stop those lines from parsing.
  write_ledger("r",
               "{\"a\":1}\r\n{\"a\":2}\r{\"a\":3}\n"
               "{\"a\":4}\v{\"a\":5}\xe2\x80\xa8{\"a\":6}\x1c{\"a\":7}\n"
               "{\"a\":\"\xff\"}\n"   // not UTF-8: skipped alone
               "[1,2]\n42\n\"text\"\nnull\n"
               "not json\n"
               "  {\"a\":8}  \n"
               "\xc2\xa0{\"a\":9}\n");
  std::vector<Json> expected;
  for (int i = 1; i <= 9; ++i) expected.push_back(Json{{"a", i}});
  EXPECT_EQ(read(root(), "r"), expected);
}

TEST_F(LedgerTest, BigLedgerReadsInOrderWhateverTheLineBreaks) {
  // Big enough to be read in parts: every record comes back once, in file order, across
  // the cuts and across every kind of line end.
  const std::string pad(300, 'x');
  std::string text;
  std::vector<Json> expected;
  const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", "\xe2\x80\xa8"};
  // Text is added until it reaches 17 MiB, at about 300 bytes of pad per record, so the ledger is
  // large enough to be read in parts.
  for (int i = 0; text.size() < (std::size_t{17} << 20); ++i) {
    text += "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}" + ends[i % 5];
    // A junk line follows every record with i % 7 == 3; it must be skipped without shifting the
    // records after it.
    if (i % 7 == 3) text += "not json\n";
    expected.push_back(Json{{"i", i}, {"pad", pad}});
  }
  write_ledger("big", text);
  const std::vector<Json> records = read(root(), "big");
  ASSERT_EQ(records.size(), expected.size());
  // Stops at the first mismatch, so a failure prints one message instead of thousands.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i] != expected[i]) {
      ADD_FAILURE() << "record " << i << " differs";
      break;
    }
  }
}

// A ledger read in pieces, whatever their size and the number of threads, gives what one read
// in order gives: every cut falls after a LF, a line is its first byte's piece's alone, and the
// last piece reads on to the end of the file.
TEST(LedgerPieces, PiecesOfEverySizeReadAsOneReadInOrder) {
  // Longer than most of the piece sizes tried below, so such a line spans several pieces.
  const std::string long_pad(40000, 'y');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> piece_sizes;  // empty: every size from 1 to past the text
  };
  const std::vector<Case> cases = {
      {"every line end, no final LF",
       "{\"a\":1}\r\n{\"a\":2}\r{\"a\":3}\n\n\n{\"a\":4}\v{\"a\":5}\xe2\x80\xa8{\"a\":6}\n"
       "not json\n  {\"a\":7}  \r\n{\"a\":\"\xff\"}\n{\"a\":8}",
       {}},
      {"no LF at all", "{\"a\":1}\r{\"a\":2}\r{\"a\":3}", {}},
      {"only LFs", "\n\n\n\n", {}},
      {"empty", "", {1, 64}},
      {"a line longer than a piece and its read-ahead",
       "{\"a\":1}\n{\"p\":\"" + long_pad + "\"}\n{\"a\":2}\n{\"p\":\"" + long_pad + "\"}",
       {1, 7, 4096, 16384, 16385, 40000, 40011, 70000}},
      {"a line past the record cap, cut where no piece holds it whole",
       "{\"a\":1}\n" + oversized_record() + "\n{\"a\":2}\n" + oversized_record(),
       {4096, RECORD_CAP / 3, RECORD_CAP + 7, 4 * RECORD_CAP}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    // Each case gets its own file, named by its index in cases.
    const fs::path path = dir.write("ledger-" + std::to_string(&c - cases.data()), c.text);
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << c.name;
    // The whole-text parse is the reference, so the pieces are checked only for agreeing with it.
    const std::vector<Json> expected = parse_records(c.text);
    std::vector<std::uint64_t> sizes = c.piece_sizes;
    if (sizes.empty()) {
      // Sizes run to one past the text length, which covers both a single piece and a piece larger
      // than the file.
      for (std::uint64_t size = 1; size <= c.text.size() + 1; ++size) sizes.push_back(size);
    }
    for (const std::uint64_t piece : sizes) {
      for (const std::size_t threads : {1, 3}) {
        EXPECT_EQ(detail::read_in_pieces(fd.get(), path, c.text.size(), piece, threads), expected)
            << c.name << ", pieces of " << piece << ", " << threads << " threads";
      }
      // The file as it was seen shorter (it grew since) or longer (it shrank): what is there
      // is read.
      for (const std::uint64_t seen : {c.text.size() / 2, c.text.size() + 50}) {
        // Half of a text of 0 or 1 bytes is 0, and that case is skipped.
        if (seen == 0) continue;
        EXPECT_EQ(detail::read_in_pieces(fd.get(), path, seen, piece, 3), expected)
            << c.name << ", pieces of " << piece << ", seen as " << seen << " bytes";
      }
    }
  }
}

// Texts made at random of record lines, line ends of every kind and what is no record: the
// pieces read what one read in order reads (a fixed seed, so a failure comes back).
TEST(LedgerPieces, RandomTextsReadAsOneReadInOrder) {
  // Pieces for building texts: records, a record with an escaped LF inside a string, every kind of
  // line end, lone braces, non-object JSON, a raw non-ASCII record and an invalid byte.
  const std::vector<std::string> bits = {"{\"a\":1}",
                                         "{\"b\":\"x\\ny\"}",
                                         "\n",
                                         "\r\n",
                                         "\r",
                                         "\v",
                                         "\xe2\x80\xa8",
                                         " ",
                                         "{",
                                         "}",
                                         "not json",
                                         "{\"c\":\"\xc3\xa9\"}",
                                         "\xff",
                                         "[1]",
                                         "\"s\"",
                                         "{\"d\":[1,{\"e\":null}]}"};
  std::mt19937 random(20241213);
  testing::TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Up to 39 bits per text, so the texts stay short and pieces of 1 to 48 bytes cut them in many
    // ways.
    const std::size_t count = random() % 40;
    for (std::size_t i = 0; i < count; ++i) text += bits[random() % bits.size()];
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::uint64_t piece = 1 + random() % 48;
    const std::size_t threads = 1 + random() % 3;
    EXPECT_EQ(detail::read_in_pieces(fd.get(), path, text.size(), piece, threads),
              parse_records(text))
        << "pieces of " << piece << ", " << threads << " threads, text: " << text;
  }
}

// Pieces are joined in order, and the error is that of the first piece that failed, whichever
// the threads met first: with several threads the first failing piece throws either after the
// later ones (it waits for them) or before them (they wait for it, having started).
TEST(LedgerPieces, TheFirstFailingPieceIsTheErrorAndTheRestComeInOrder) {
  struct Case {
    std::size_t count;
    std::size_t threads;
    std::vector<std::size_t> failing;  // in order
  };
  // Each case is a count of pieces, a count of threads and the failing pieces in order. Piece k
  // returns k % 3 records, so some pieces return none and the join must still keep the order.
  const std::vector<Case> cases = {
      {0, 3, {}},     {1, 1, {}},     {9, 1, {}},        {9, 4, {}},  {9, 1, {4, 6}},
      {9, 3, {2, 6}}, {9, 3, {0, 8}}, {9, 8, {1, 2, 3}}, {9, 3, {8}}, {30, 4, {5, 6, 29}},
  };
  for (const Case& c : cases) {
    std::vector<Json> expected;
    for (std::size_t k = 0; k < c.count; ++k) {
      for (std::size_t i = 0; i < k % 3; ++i) expected.push_back(Json{{"piece", k}, {"i", i}});
    }
    for (const bool first_throws_first : {false, true}) {
      const std::string where = std::to_string(c.count) + " pieces, " + std::to_string(c.threads) +
                                " threads, first failing throws " +
                                (first_throws_first ? "first" : "last");
      // The failures can race only with several threads and more than one failing piece; then the
      // reader forces one order or the other.
      const bool ordered = c.threads > 1 && c.failing.size() > 1;
      std::mutex mutex;
      std::condition_variable changed;
      std::size_t started = 0;  // of the later failing pieces
      std::size_t thrown = 0;
      const auto wait = [&](std::unique_lock<std::mutex>& lock, const auto& until) {
        // Bounded, so that a fault shows as a failed expectation rather than a hang.
        changed.wait_for(lock, std::chrono::seconds(5), until);
      };
      const detail::PieceReader reader = [&](std::size_t k, base::LinePieceBuffer&) {
        const auto at = std::find(c.failing.begin(), c.failing.end(), k);
        if (at != c.failing.end()) {
          std::unique_lock lock(mutex);
          // Later failing pieces count themselves as started and wake any waiter.
          const bool first = at == c.failing.begin();
          if (!first) ++started;
          changed.notify_all();
          // The first failing piece waits until every later failing piece has started, so they are
          // all running when it throws.
          if (ordered && first && first_throws_first) {
            wait(lock, [&] { return started == c.failing.size() - 1; });
          } else if (ordered && (first != first_throws_first)) {
            wait(lock, [&] { return thrown > 0; });
          }
          ++thrown;
          changed.notify_all();
          throw std::runtime_error("piece " + std::to_string(k));
        }
        std::vector<Json> records;
        for (std::size_t i = 0; i < k % 3; ++i) records.push_back(Json{{"piece", k}, {"i", i}});
        return records;
      };
      // With no failing piece the join returns every piece's records joined in piece order, empty
      // when there are no pieces.
      if (c.failing.empty()) {
        EXPECT_EQ(detail::join_pieces(c.count, c.threads, reader), expected) << where;
        continue;
      }
      try {
        detail::join_pieces(c.count, c.threads, reader);
        ADD_FAILURE() << where << ": no error";
      } catch (const std::runtime_error& error) {
        // Whichever throw happened first, the reported error is the one from the lowest failing
        // index.
        EXPECT_EQ(std::string(error.what()), "piece " + std::to_string(c.failing.front())) << where;
      }
    }
  }
}

TEST(LedgerPieces, AFailedReadIsTheErrorTheReadInOrderGives) {
  testing::TempDir dir;
  const std::string text(100, '\n');
  const fs::path path = dir.write("ledger.jsonl", text);
  // The descriptor is write-only, so any read on it fails; both readers must report the same
  // filesystem_error text.
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto message = [](const std::function<void()>& read_it) {
    try {
      read_it();
    } catch (const fs::filesystem_error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  const std::string in_order = message([&] {
    // The in-order pass, without verification, gives the reference message.
    detail::run_pass(fd.get(), path, [](LedgerEntry&) { return true; }, {.verify = false});
  });
  EXPECT_NE(in_order, "no error");
  EXPECT_EQ(message([&] { detail::read_in_pieces(fd.get(), path, text.size(), 16, 3); }), in_order);
}

TEST_F(LedgerTest, ReadOfAnInvalidSlugIsEmptyAndAFolderIsAnError) {
  write_lines("ok", {R"({"seq":1})"});
  // Invalid slugs, including a case variant of a valid one and one with a trailing LF, read as
  // empty instead of throwing.
  EXPECT_TRUE(read(root(), "OK").empty());
  EXPECT_TRUE(read(root(), "ok\n").empty());
  // A folder in the ledger's place is a read error, not an empty ledger.
  fs::create_directories(ledger("dir"));
  EXPECT_THROW(read(root(), "dir"), fs::filesystem_error);
}

// The last record, found from the end, and its kind read without making it: the same record
// whether the index takes its line or the line is parsed (text beyond ASCII, an escape, a
// non-object line or a torn one after it).
TEST_F(LedgerTest, LastRecordAndItsKindAreTheLastLineThatHoldsARecord) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> kind;
  };
  const auto line = [](const std::string& text) { return text + "\n"; };
  const std::string sealed = R"({"seq":1,"event":"milestone","data":{"kind":"sealed"}})";
  const std::vector<Case> cases = {
      {"plain", line(R"({"seq":1,"data":{"kind":"tests-run"}})") + line(sealed), "sealed"},
      {"no break at the end", sealed, "sealed"},
      {"CR breaks and blanks", "{}\r\n  " + sealed + "  \r\n\r\n", "sealed"},
      {"escaped kind", line(R"({"data":{"kind":"se\u0061led"}})"), "sealed"},
      {"escape beyond ASCII", line(R"({"data":{"kind":"s\u00e9","note":"\u00e9t"}})"), "s\u00e9"},
      {"raw UTF-8", line("{\"data\":{\"kind\":\"\xc3\xa9\"}}"), "\xc3\xa9"},
      {"repeated key: the last counts", line(R"({"data":{"kind":"a","kind":"b"}})"), "b"},
      {"torn and non-object lines after it", line(sealed) + line("[1,2]") + line(R"({"seq":)"),
       "sealed"},
      {"kind no text", line(R"({"data":{"kind":7}})"), std::nullopt},
      {"data no mapping", line(R"({"data":["kind"]})"), std::nullopt},
      {"no record", line("[]") + line("not json"), std::nullopt},
      {"empty", "", std::nullopt},
      {"a record over the cap after it", line(sealed) + line(oversized_record()), "sealed"},
      {"only a record over the cap", oversized_record(), std::nullopt},
  };
  // last_record and last_record_kind take a parsed Slug, so the slug is checked once, before the
  // loop.
  const std::optional<Slug> slug = Slug::parse("feat-a");
  ASSERT_TRUE(slug);
  for (const Case& c : cases) {
    write_ledger("feat-a", c.text);
    const std::optional<LedgerRecord> last = last_record(root(), *slug);
    std::optional<std::string> shown;
    // The kind is taken from the full record by hand, and the fast kind reader must agree with it
    // case by case.
    if (const Json* data = last ? base::find_member(*last, "data") : nullptr) {
      const Json* kind = base::find_member(*data, "kind");
      if (kind != nullptr && kind->is_string()) shown = kind->get<std::string>();
    }
    EXPECT_EQ(shown, c.kind) << c.name;
    EXPECT_EQ(last_record_kind(root(), *slug), c.kind) << c.name;
  }
  // With no ledger file, both give nothing rather than throwing.
  fs::remove(ledger("feat-a"));
  EXPECT_FALSE(last_record(root(), *slug));
  EXPECT_FALSE(last_record_kind(root(), *slug));
}

// ---- marking --------------------------------------------------------------------------

// "sealed" is a kind, but only the seal writes it: the refusal does not offer it.
TEST_F(LedgerTest, UnknownKindIsRefusedWithTheMarkableKindsSorted) {
  try {
    // The slug is invalid too, yet the kind error is the one thrown, so the kind is checked before
    // the slug.
    mark_milestone(root(), "BAD SLUG", "test-run", {.ref = "missing.md", .round = 0});
    ADD_FAILURE() << "no error";
  } catch (const LedgerValidationError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "unknown milestone kind 'test-run' (valid: bypassed-control, dod-checked, gate-yield, "
        "human-approved, released, review-clean, review-round, rules-evaluated, "
        "scope-changed, spec-approved, tests-run, wave-verified)");
  }
  // Kind matching is case-sensitive, and the refusal again creates no folder.
  EXPECT_THROW(mark_milestone(root(), "x", "Tests-Run"), LedgerValidationError);
  EXPECT_FALSE(fs::exists(paths::repo_dir(root())));
}

TEST_F(LedgerTest, ReviewRoundsOnlyGoUp) {
  auto mark_round = [&](std::int64_t round) {
    try {
      mark_milestone(root(), "rv", "review-round", {.round = round});
      return std::string("ok");
    } catch (const LedgerValidationError& error) {
      return std::string(error.what());
    }
  };
  // With no round recorded the last counts as 0, so the first round must be at least 1.
  EXPECT_EQ(mark_round(0), "review round must be monotonic: got 0, last was 0");
  EXPECT_EQ(mark_round(-1), "review round must be monotonic: got -1, last was 0");
  // A refused round leaves no ledger behind, so no change is put in flight by it.
  EXPECT_FALSE(fs::exists(ledger("rv")));
  // Each round must be strictly above the last: 3 after 3, and 2 after 3, are refused.
  EXPECT_EQ(mark_round(1), "ok");
  EXPECT_EQ(mark_round(3), "ok");
  EXPECT_EQ(mark_round(3), "review round must be monotonic: got 3, last was 3");
  EXPECT_EQ(mark_round(2), "review round must be monotonic: got 2, last was 3");
  // A round on another kind is stored without a test and does not count as the last.
  EXPECT_EQ(mark_milestone(root(), "rv", "review-clean", {.round = 9})["data"],
            parse(R"({"kind":"review-clean","round":9})"));
  // Rounds that are no integer, and data that is no mapping, are passed over.
  append(root(), "rv", "milestone", parse(R"({"kind":"review-round","round":"7"})"));
  append(root(), "rv", "milestone", parse(R"({"kind":"review-round","round":5.0})"));
  append(root(), "rv", "milestone", parse(R"(["review-round", 8])"));
  append(root(), "rv", "other", parse(R"({"kind":"review-round","round":3})"));
  EXPECT_EQ(mark_round(4), "ok");
  // A review-round without a round skips the check and stores no round member.
  EXPECT_EQ(mark_milestone(root(), "rv", "review-round")["data"], parse(R"({"kind":"review-round"})"));
}

// The round is judged before the slug and the provenance, also now that its test runs
// under the lock of the append.
TEST_F(LedgerTest, ARoundIsJudgedBeforeSlugAndProvenance) {
  struct Case {
    std::string slug;
    std::string provenance;
    std::int64_t round;
    std::string message;
  };
  // A round of 0 fails even with a bad slug or provenance; with a valid round of 1, the slug or
  // provenance error comes through instead.
  const std::vector<Case> cases = {
      {"BAD SLUG", "self", 0, "review round must be monotonic: got 0, last was 0"},
      {"ok", "witness", 0, "review round must be monotonic: got 0, last was 0"},
      {"BAD SLUG", "self", 1, "invalid slug: 'BAD SLUG'"},
      {"ok", "witness", 1, "unknown provenance 'witness' (valid: harness, platform, self)"},
  };
  for (const Case& c : cases) {
    try {
      mark_milestone(root(), c.slug, "review-round", {.round = c.round, .provenance = c.provenance});
      ADD_FAILURE() << "no error for " << c.slug << " " << c.provenance;
    } catch (const LedgerValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(paths::repo_dir(root())));
}

TEST_F(LedgerTest, ReferencesAreConfinedHashedAndKeptAsTyped) {
  dir_.write("docs/design.md", "# plan\n");
  // The ref is stored as typed, with its .. segment, while ref_hash is the hash of the file it
  // resolves to.
  const Json record = mark_milestone(root(), "spec1", "spec-approved", {.ref = "docs/../docs/design.md"});
  EXPECT_EQ(record["data"],
            Json({{"kind", "spec-approved"}, {"ref", "docs/../docs/design.md"},
                  {"ref_hash", base::sha256_hex("# plan\n")}}));
  // Editing the file later leaves the stored ref_hash as it was at marking.
  dir_.write("docs/design.md", "# plan, edited\n");
  EXPECT_EQ(read(root(), "spec1")[0]["data"]["ref_hash"], base::sha256_hex("# plan\n"));

  struct Case {
    std::string ref;
    std::string message;
  };
  const Case cases[] = {
      {"../outside.md", "invalid ref: Error: Path traversal rejected: ../outside.md"},
      {"docs/missing.md", "ref does not exist: docs/missing.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    try {
      mark_milestone(root(), "spec1", "spec-approved", {.ref = c.ref});
      ADD_FAILURE() << "no error";
    } catch (const LedgerValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A folder exists but is no file to hash: a read error, not a validation error.
  EXPECT_THROW(mark_milestone(root(), "spec1", "spec-approved", {.ref = "docs"}), fs::filesystem_error);
  // With a bad slug the reference is resolved and hashed first, then the slug refused.
  EXPECT_THROW(mark_milestone(root(), "Spec1", "spec-approved", {.ref = "docs/design.md"}),
               LedgerValidationError);
  // Only the first marking made a record; every refused mark wrote nothing.
  EXPECT_EQ(read(root(), "spec1").size(), 1u);
}

TEST_F(LedgerTest, EvidenceIsStoredOnlyWhenNotEmpty) {
  // Empty evidence is left out of data, while non-empty evidence is stored under evidence, after
  // kind.
  EXPECT_EQ(mark_milestone(root(), "e", "dod-checked", {.evidence = Json::object()})["data"],
            Json({{"kind", "dod-checked"}}));
  const Json record = mark_milestone(
      root(), "e", "tests-run",
      {.evidence = Json({{"cmd", "pytest"}, {"exit", 0}}), .agent = "claude-code",
       .session_id = "abc", .provenance = "harness"});
  EXPECT_EQ(record["data"], parse(R"({"kind":"tests-run","evidence":{"cmd":"pytest","exit":0}})"));
  EXPECT_EQ(record["session_id"], "abc");
  EXPECT_EQ(record["provenance"], "harness");
}

// ---- views and crediting --------------------------------------------------------------

// One view made from a stored record line.
Json view_of(const std::string& record) {
  const auto views = milestones({*base::parse_json(record)});
  EXPECT_EQ(views.size(), 1u);
  return views.empty() ? Json() : views[0];
}

TEST(MilestoneViews, ShapesOfStoredDataNeverStopTheOthers) {
  const std::vector<Json> records = {
      Json::parse(R"({"seq":1,"event":"note","data":{"kind":"sealed"}})"),
      Json::parse(R"({"seq":2,"event":"milestone","data":{"kind":5}})"),
      Json::parse(R"({"seq":3,"event":"milestone","data":{}})"),
      Json::parse(R"({"seq":4,"event":"milestone","data":["kind"]})"),
      Json::parse(R"({"seq":5,"event":"milestone","data":null,"provenance":null})"),
      Json::parse(R"({"data":{"kind":"tests-run"}})"),
      Json::parse(R"({"seq":7,"ts":"t7","session_id":"s","event":"milestone",)"
                  R"("data":{"ts":"mine","kind":"review-clean","evidence":"no","x":1}})"),
  };
  // Only seq 5 and seq 7 become views. A non-milestone event, a non-text kind, data with no kind,
  // non-object data and a record with no event are dropped, while null data still gives a view.
  const auto views = milestones(records);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(base::dump_json(views[0]),
            R"({"evidence":{},"ts":null,"seq":5,"session_id":null,"provenance":null})");
  // A view without a kind is never credited.
  EXPECT_FALSE(is_credited(views[0]));
  EXPECT_EQ(why_uncredited(views[0]), "it did not meet the evidence bar");
  // Keys of the data keep their places; the added ones take the record's values.
  EXPECT_EQ(base::dump_json(views[1]),
            R"({"ts":"t7","kind":"review-clean","evidence":{},"x":1,"seq":7,"session_id":"s","provenance":"self"})");
  EXPECT_TRUE(is_credited(views[1]));
}

TEST(MilestoneCredit, TheRuleAndItsWording) {
  struct Case {
    std::string record;
    bool credited;
    std::string why;
  };
  // Builds a tests-run record with the given exit text; the optional extra member goes after data.
  auto tests_run = [](const std::string& exit, const std::string& provenance = "") {
    return R"({"seq":1,"event":"milestone","data":{"kind":"tests-run","evidence":{"exit":)" + exit +
           "}}" + provenance + "}";
  };
  const std::string failing = "it reported a failing exit (";
  // The exit rule judges only tests-run views. A number fails unless it lies strictly between -1
  // and 1 (0.5 and -0.9 pass, 1.0 and -1.5 fail), true fails, and text fails only when it reads as
  // a nonzero integer that fits in 64 bits, allowing a sign, surrounding spaces and underscores.
  // All other shapes pass. A failing message shows the text exactly as given, while a number is
  // shown in dumped form.
  const Case cases[] = {
      {R"({"event":"milestone","data":{"kind":"tests-run"}})", true, ""},
      {R"({"event":"milestone","data":{"kind":"tests-run","evidence":"all green"}})", true, ""},
      {tests_run("0"), true, ""},
      {tests_run("null"), true, ""},
      {tests_run(R"("0")"), true, ""},
      {tests_run(R"(" -0 ")"), true, ""},
      {tests_run(R"("+0")"), true, ""},
      {tests_run(R"("00")"), true, ""},
      {tests_run(R"("1.0")"), true, ""},
      {tests_run(R"("")"), true, ""},
      {tests_run(R"("0x1")"), true, ""},
      {tests_run(R"("failed")"), true, ""},
      {tests_run("0.5"), true, ""},
      {tests_run("-0.9"), true, ""},
      {tests_run("false"), true, ""},
      {tests_run("NaN"), true, ""},
      {tests_run("[1]"), true, ""},
      {tests_run(R"({"code":1})"), true, ""},
      {tests_run("\"" + std::string(33, '1') + "\""), true, ""},
      // An integer text beyond 64 bits counts as no number, and so as no failure.
      {tests_run("\"" + std::string(20, '9') + "\""), true, ""},
      {tests_run("\"" + std::string(32, '1') + "\""), true, ""},
      {tests_run("\"\\u0660\""), true, ""},  // ARABIC-INDIC DIGIT ZERO
      {tests_run("1"), false, failing + "1)"},
      {tests_run("-1"), false, failing + "-1)"},
      {tests_run("2"), false, failing + "2)"},
      {tests_run(R"("-1")"), false, failing + "-1)"},
      {tests_run(R"("+2")"), false, failing + "+2)"},
      {tests_run(R"(" 1_0 ")"), false, failing + " 1_0 )"},
      {tests_run("\"\\u0661\""), false, failing + "\u0661)"},
      {tests_run(R"("9223372036854775807")"), false, failing + "9223372036854775807)"},
      {tests_run(R"("-9223372036854775808")"), false, failing + "-9223372036854775808)"},
      {tests_run("1.0"), false, failing + "1.0)"},
      {tests_run("-1.5"), false, failing + "-1.5)"},
      {tests_run("1e16"), false, failing + "1e+16)"},
      {tests_run("true"), false, failing + "True)"},
      {tests_run("0", R"(,"provenance":"harness")"), false,
       "it was auto-marked by a hook that guessed from the command text, which velmor no longer "
       "treats as evidence"},
      {tests_run("1", R"(,"provenance":null)"), false, failing + "1)"},
      {tests_run("0", R"(,"provenance":null)"), true, ""},
      {R"({"event":"milestone","data":{"kind":"review-clean","evidence":"no"}})", true, ""},
      {R"({"event":"milestone","data":{"kind":"custom-kind","evidence":{"exit":1}},"provenance":"harness"})", true, ""},
      {R"({"event":"milestone","data":{"kind":""}})", false, "it did not meet the evidence bar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Json view = view_of(c.record);
    EXPECT_EQ(is_credited(view), c.credited);
    EXPECT_EQ(why_uncredited(view), c.why);
  }
  // A view that is not an object is never credited; a kind of 5 counts while a kind of 0 does not.
  EXPECT_FALSE(is_credited(Json("tests-run")));
  EXPECT_FALSE(is_credited(Json::array({"kind"})));
  EXPECT_TRUE(is_credited(Json({{"kind", 5}})));
  EXPECT_FALSE(is_credited(Json({{"kind", 0}})));
}

TEST(MilestoneCredit, EvidenceAndExitAccessors) {
  const Json view = view_of(R"({"event":"milestone","data":{"kind":"tests-run","evidence":{"exit":null}}})");
  // exit_reported gives the exit member even when it is null, and nullopt when evidence is text.
  EXPECT_EQ(exit_reported(view), Json(nullptr));
  // A null exit counts as passed.
  EXPECT_TRUE(exit_says_passed(view));
  EXPECT_EQ(exit_reported(Json({{"evidence", "text"}})), std::nullopt);
  // evidence_of gives an empty object for non-object evidence, and for a view that is not an
  // object at all.
  EXPECT_EQ(evidence_of(Json({{"evidence", Json::array()}})), Json::object());
  EXPECT_EQ(evidence_of(Json(3)), Json::object());
}

TEST(MilestoneCredit, UncreditedAndCreditedKinds) {
  const std::vector<Json> views = milestones({
      Json::parse(R"({"seq":1,"event":"milestone","data":{"kind":"tests-run","evidence":{"exit":0}}})"),
      Json::parse(R"({"seq":2,"event":"milestone","data":{"kind":"tests-run","evidence":{"exit":1}}})"),
      Json::parse(R"({"seq":3,"event":"milestone","data":{"kind":"dod-checked"}})"),
      Json::parse(R"({"seq":4,"event":"milestone","data":null})"),
  });
  // A kind is credited if any one of its views is: tests-run has a passing seq 1 beside a failing
  // seq 2, and the null-data seq 4 adds no kind.
  EXPECT_EQ(credited_kinds(views), (std::set<std::string>{"dod-checked", "tests-run"}));
  const auto failed = uncredited(views, "tests-run");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["seq"], 2);
  EXPECT_TRUE(uncredited(views, "review-clean").empty());
}

// ---- in flight, sealed, process section -------------------------------------------------

TEST_F(LedgerTest, InFlightSlugsFromChangeFoldersAndLedgers) {
  EXPECT_TRUE(in_flight_slugs(root()).empty());
  const fs::path changes = paths::changes_dir(root());
  // fix-b is a valid change; fix_a will be sealed; .cache and Bad fail the slug rule; both also
  // gets a ledger.
  for (const char* name : {"fix-b", "fix_a", ".cache", "Bad", "both"}) fs::create_directories(changes / name);
  // A plain file under changes is not a change.
  dir_.write(".velmor/changes/plain-file", "");
  // A folder link is listed under its own name.
  fs::create_directory_symlink(changes / "fix-b", changes / "linked");
  append(root(), "fix1", "e", Json::object());
  append(root(), "both", "e", Json::object());
  mark_milestone(root(), "fix_a", "dod-checked");
  // Sealed by a seal: the archived attestation of its commit is its trace.
  const std::string commit(40, 'c');
  dir_.write(".velmor/.platform/attestations/" + commit + ".yaml", "summary: x\n");
  mark_milestone(root(), "fix_a", "sealed", {.evidence = Json{{"commit", commit}}});
  // Files in the ledger folder that are not .jsonl, or whose name fails the slug rule, add
  // nothing.
  dir_.write(".velmor/.platform/ledger/notes.txt", "");
  dir_.write(".velmor/.platform/ledger/Upper.jsonl", "");
  // The list is sorted and each slug appears once: both is listed once despite having a folder and
  // a ledger, and the sealed fix_a is left out.
  EXPECT_EQ(in_flight_slugs(root()), (std::vector<std::string>{"both", "fix-b", "fix1", "linked"}));
  EXPECT_TRUE(is_sealed(root(), "fix_a"));
  EXPECT_FALSE(is_sealed(root(), "fix-b"));
  EXPECT_FALSE(is_sealed(root(), "fix1"));
}

TEST_F(LedgerTest, SealedAnywhereInTheLedgerCounts) {
  const std::string commit(40, 'c');
  // Here the seal's trace is a marker under commits rather than an attestation.
  dir_.write(".velmor/.platform/commits/seal-" + commit, "{}\n");
  mark_milestone(root(), "s", "sealed", {.evidence = Json{{"commit", commit}}});
  // A milestone after the seal does not undo it.
  mark_milestone(root(), "s", "tests-run");
  EXPECT_TRUE(is_sealed(root(), "s"));
}

TEST_F(LedgerTest, AForgedSealDoesNotEndTheChange) {
  mark_milestone(root(), "f", "tests-run");
  velmor::testing::forge_lines(paths::ledger_jsonl(root(), "f"), {"sealed"});
  EXPECT_FALSE(is_sealed(root(), "f"));
  EXPECT_EQ(in_flight_slugs(root()), (std::vector<std::string>{"f"}));
}

TEST_F(LedgerTest, ProcessSectionOfAWholeLedger) {
  dir_.write("spec.md", "spec");
  mark_milestone(root(), "p", "spec-approved",
                 {.ref = "spec.md", .evidence = Json({{"source", "ExitPlanMode"}}), .session_id = "s1"});
  mark_milestone(root(), "p", "spec-approved", {.ref = "spec.md"});
  mark_milestone(root(), "p", "tests-run", {.evidence = Json({{"cmd", "pytest -q"}}), .provenance = "harness"});
  mark_milestone(root(), "p", "tests-run", {.evidence = Json({{"cmd", "pytest -q"}})});
  mark_milestone(root(), "p", "tests-run", {.evidence = Json({{"cmd", "make"}, {"exit", 2}})});
  // Data holds its own cmd and exit, while evidence has an empty cmd and a null exit.
  append(root(), "p", "milestone",
         parse(R"({"kind":"tests-run","cmd":"own","exit":0,"evidence":{"cmd":"","exit":null}})"));
  mark_milestone(root(), "p", "review-round", {.round = 1});
  mark_milestone(root(), "p", "review-round");
  mark_milestone(root(), "p", "review-round", {.round = 2});
  append(root(), "p", "note", Json::object());

  const auto records = read(root(), "p");
  const std::optional<Json> section = derive_process_section(root(), "p");
  ASSERT_TRUE(section);
  const std::string ts = "2024-01-02T03:04:05Z";
  const std::string hash = base::sha256_hex("spec");
  Json expected = Json::object();
  expected["tier"] = "milestone";
  expected["slug"] = "p";
  // records counts all ten records, the note included, and head is the last record's hash.
  expected["ledger"] = Json({{"records", 10}, {"head", records.back()["hash"]}, {"chain_verified", true}});
  Json ms = Json::array();
  // Each milestone keeps the data's keys first, then evidence (an empty object by default), ts,
  // seq and provenance; session_id is not carried.
  ms.push_back(Json({{"kind", "spec-approved"}, {"ref", "spec.md"}, {"ref_hash", hash},
                     {"evidence", {{"source", "ExitPlanMode"}}}, {"ts", ts}, {"seq", 1}, {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "spec-approved"}, {"ref", "spec.md"}, {"ref_hash", hash},
                     {"evidence", Json::object()}, {"ts", ts}, {"seq", 2}, {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "tests-run"}, {"evidence", {{"cmd", "pytest -q"}}}, {"ts", ts}, {"seq", 3},
                     {"provenance", "harness"}}));
  ms.push_back(Json({{"kind", "tests-run"}, {"evidence", {{"cmd", "pytest -q"}}}, {"ts", ts}, {"seq", 4},
                     {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "tests-run"}, {"evidence", {{"cmd", "make"}, {"exit", 2}}}, {"ts", ts},
                     {"seq", 5}, {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "tests-run"}, {"cmd", "own"}, {"exit", 0}, {"evidence", {{"cmd", ""}, {"exit", nullptr}}},
                     {"ts", ts}, {"seq", 6}, {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "review-round"}, {"round", 1}, {"evidence", Json::object()}, {"ts", ts},
                     {"seq", 7}, {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "review-round"}, {"evidence", Json::object()}, {"ts", ts}, {"seq", 8},
                     {"provenance", "self"}}));
  ms.push_back(Json({{"kind", "review-round"}, {"round", 2}, {"evidence", Json::object()}, {"ts", ts},
                     {"seq", 9}, {"provenance", "self"}}));
  expected["milestones"] = ms;
  // All three review-round records count, including the one without a round.
  expected["review_rounds"] = 3;
  // Only credited tests-runs are listed, so the harness one and the one with exit 2 are left out.
  // An empty evidence cmd falls back to the data's cmd, but exit comes only from evidence, so it
  // stays null.
  expected["tests"] = Json::array({Json({{"cmd", "pytest -q"}, {"exit", nullptr}, {"ts", ts}}),
                                   Json({{"cmd", "own"}, {"exit", nullptr}, {"ts", ts}})});
  // The last approval wins, and the first one's source does not carry over.
  expected["spec"] = Json({{"path", "spec.md"}, {"hash", hash}, {"approved_at", ts}});
  // Comparing dumped text makes the key order part of the check.
  EXPECT_EQ(base::dump_json(*section), base::dump_json(expected));
}

// The output record carries the section member by member after has_ledger; without a ledger
// it is has_ledger false alone, and the summary's record leaves the lists out.
TEST_F(LedgerTest, ProcessRecordCarriesTheSection) {
  // With no ledger the data equals a default ProcessData.
  EXPECT_EQ(derive_process_data(root(), "none").to_json(),
            display::json_shape::ProcessData{}.to_json());
  mark_milestone(root(), "p", "spec-approved");
  mark_milestone(root(), "p", "tests-run", {.evidence = Json({{"cmd", "make"}, {"exit", 0}})});
  mark_milestone(root(), "p", "review-round", {.round = 1});
  Json expected = Json({{"has_ledger", true}});
  const Json section = *derive_process_section(root(), "p");
  // The expected record is has_ledger followed by the section's members in the section's order.
  for (const auto& [key, value] : section.items()) expected[key] = value;
  EXPECT_EQ(derive_process_data(root(), "p").to_json(), expected);
  // false gives the summary form: milestones emptied and tests null, while the round count and
  // spec stay.
  const display::json_shape::ProcessData summary = derive_process_data(root(), "p", false);
  EXPECT_EQ(summary.milestones, Json::array());
  EXPECT_TRUE(summary.tests.is_null());
  EXPECT_EQ(summary.review_rounds, 1);
  EXPECT_EQ(summary.spec, expected["spec"]);
}

TEST_F(LedgerTest, ProcessSectionEdges) {
  EXPECT_EQ(derive_process_section(root(), "none"), std::nullopt);
  write_ledger("empty", "");
  // An empty ledger, or one with no record, has no section, as when the file is missing.
  EXPECT_EQ(derive_process_section(root(), "empty"), std::nullopt);
  write_ledger("junk", "not json\n");
  EXPECT_EQ(derive_process_section(root(), "junk"), std::nullopt);

  const Json note = append(root(), "note", "note", Json::object());
  // A ledger holding only a note has a section with no milestones, zero review rounds, and no
  // tests or spec members.
  EXPECT_EQ(*derive_process_section(root(), "note"),
            Json({{"tier", "milestone"}, {"slug", "note"},
                  {"ledger", {{"records", 1}, {"head", note["hash"]}, {"chain_verified", true}}},
                  {"milestones", Json::array()}, {"review_rounds", 0}}));

  // A spec approved without a reference: no path and no hash, and still a spec.
  const Json approved = mark_milestone(root(), "plain", "spec-approved");
  EXPECT_EQ((*derive_process_section(root(), "plain"))["spec"],
            Json({{"path", nullptr}, {"hash", nullptr}, {"approved_at", approved["ts"]}}));

  // A harness-only tests-run, a null ts, a broken chain: listed, and nothing at or after the
  // break counts.
  write_lines("edge", {R"({"seq":1,"ts":null,"event":"milestone","data":{"kind":"spec-approved"},"provenance":"self","prev_hash":"genesis","hash":"x"})",
                       R"({"seq":2,"ts":"t","event":"milestone","data":{"kind":"tests-run","evidence":{"exit":0}},"provenance":"harness","prev_hash":"x","hash":"y"})"});
  const Json edge = *derive_process_section(root(), "edge");
  // x and y are not the records' real hashes, so the chain fails at seq 1, yet head is still the
  // last stored hash.
  EXPECT_EQ(edge["ledger"]["chain_verified"], false);
  EXPECT_EQ(edge["ledger"]["head"], "y");
  // A null ts is left out of the milestone rather than stored as null.
  EXPECT_EQ(edge["milestones"][0], Json({{"kind", "spec-approved"}, {"evidence", Json::object()}, {"seq", 1},
                                         {"provenance", "self"}}));
  // The harness tests-run gives no tests member, and since the chain breaks at seq 1 the spec
  // approval does not count either.
  EXPECT_FALSE(edge.contains("tests"));
  EXPECT_FALSE(edge.contains("spec"));
}

TEST(Slug, OnlyATextTheRuleAcceptsBecomesOne) {
  // A slug of MAX_SLUG_LENGTH characters is accepted and one character more is refused.
  const std::string longest(MAX_SLUG_LENGTH, 'a');
  const std::string too_long(MAX_SLUG_LENGTH + 1, 'a');
  for (const std::string& text : {std::string("fix-a_1"), std::string("9"), longest}) {
    const std::optional<Slug> slug = Slug::parse(text);
    ASSERT_TRUE(slug) << text;
    EXPECT_EQ(slug->text(), text);
  }
  for (const std::string& text : {std::string(""), std::string("Fix"), std::string("-a"),
                                  std::string("a/b"), std::string("a\n"), too_long}) {
    EXPECT_FALSE(Slug::parse(text)) << text;
    // slug_refusal gives a reason for every text that parse refuses.
    EXPECT_TRUE(slug_refusal(text)) << text;
  }
}

// A ledger git tracks came with a commit (a pull that replaced the change in flight's): no reader
// takes its records as this clone's.
TEST(LedgerInGit, ATrackedLedgerIsNotRead) {
  testing::Sandbox box;
  append(box.repo(), "fix-a", "milestone", Json{{"kind", "dod-checked"}}, {.agent = "claude-code"});
  ASSERT_EQ(read(box.repo(), "fix-a").size(), 1u);
  // The ledger path relative to the repository, the form git takes.
  const std::string file = paths::ledger_jsonl(fs::path(), "fix-a").string();
  // -f adds the file even if an ignore rule covers it.
  box.git({"add", "-f", file});
  box.git({"commit", "-q", "-m", "brought"});
  // Once the ledger is tracked, read, last_record and read_pass all see nothing; the pass never
  // calls its callback.
  EXPECT_TRUE(read(box.repo(), "fix-a").empty());
  EXPECT_EQ(last_record(box.repo(), "fix-a"), std::nullopt);
  std::size_t visited = 0;
  read_pass(box.repo(), "fix-a", [&](LedgerEntry&) { return ++visited > 0; });
  EXPECT_EQ(visited, 0u);
  // Untracking leaves the file on disk, and its record can be read again.
  box.git({"rm", "-q", "--cached", file});
  box.git({"commit", "-q", "-m", "out"});
  EXPECT_EQ(read(box.repo(), "fix-a").size(), 1u);
}

}  // namespace
}  // namespace velmor::services::ledger_engine
