// The gathering behind `session show` and `session context`, in process: adapters that fail
// in ways a real store rarely shows, and the archive scan of shipped commits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "support/harness.hpp"
#include "velmor/agents/base.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace verbs = velmor::commands::session_verbs;
namespace registry = velmor::agents::registry;
using velmor::base::Json;
using velmor::agents::base::Capabilities;
using velmor::agents::base::Capability;
using velmor::agents::base::SessionFacts;
using velmor::agents::session_resolution::ResolvedSession;

// The three outcomes ScriptedAdapter produces: facts, no facts with no reason given, or an
// exception from the store.
enum class Mode { facts, no_reason, raises };

// Adapter with no store behind it: fact extraction ignores the path and id and follows its Mode,
// and the capability map is whatever the test passes, so each status can be driven on purpose.
class ScriptedAdapter : public velmor::agents::base::AgentAdapter {
 public:
  ScriptedAdapter(Mode mode, Capabilities caps) : mode_(mode), caps_(caps) {}
  std::string_view name() const override { return "scripted"; }
  std::string_view provider() const override { return "test"; }
  Capabilities session_context_capabilities() const override { return caps_; }
  std::optional<SessionFacts> extract_session_facts(
      const fs::path&, const std::optional<std::string>&) const override {
    if (mode_ == Mode::raises) throw std::runtime_error("store broke");
    if (mode_ == Mode::no_reason) return std::nullopt;
    SessionFacts facts;
    // Left empty on purpose: ShowRecordFromAdapterResults expects the pane to keep the resolved id
    // when the facts carry none.
    facts.session_id = "";
    return facts;
  }

 private:
  Mode mode_;
  Capabilities caps_;
};

// Two capability lists for the status table: with every entry true the table expects "ready", and
// with one false entry it expects "partial"; an empty Capabilities list also expects "ready".
constexpr Capability kAllTrue[] = {{"tokens", true}, {"trace", true}};
constexpr Capability kOneFalse[] = {{"tokens", true}, {"trace", false}};

class Gather : public ::testing::Test {
 protected:
  // Registered adapters would otherwise stay in the registry for the next test.
  void TearDown() override { registry::clear_adapters(); }
  // Clears before registering so each call leaves exactly one adapter, the one for this case; the
  // table then expects results under the name "Scripted" even though name() returns "scripted".
  Json context_with(Mode mode, Capabilities caps) {
    registry::clear_adapters();
    registry::register_adapter(std::make_unique<ScriptedAdapter>(mode, caps));
    return verbs::context_result("Scripted", "s1", tmp_.path().string());
  }
  velmor::testing::TempDir tmp_;
};

TEST_F(Gather, ContextStatusTable) {
  struct Case {
    Mode mode;
    Capabilities caps;
    const char* status;
    Json reason;
    bool facts;
  };
  // Per case: facts give "ready" or, with a false capability, "partial"; no facts give
  // "unavailable" with a null reason; a throw gives "failed" with reason "parse-error" and no
  // facts object.
  for (const Case& c : {Case{Mode::facts, kAllTrue, "ready", nullptr, true},
                        Case{Mode::facts, Capabilities{}, "ready", nullptr, true},
                        Case{Mode::facts, kOneFalse, "partial", nullptr, true},
                        Case{Mode::no_reason, kAllTrue, "unavailable", nullptr, false},
                        Case{Mode::raises, kOneFalse, "failed", "parse-error", false}}) {
    const Json out = context_with(c.mode, c.caps);
    EXPECT_EQ(out["status"], c.status) << out.dump();
    EXPECT_EQ(out["reason"], c.reason);
    EXPECT_EQ(out["facts"].is_object(), c.facts);
    // The adapter's own map, also when it raised.
    EXPECT_EQ(out["capabilities"], velmor::agents::base::capabilities_to_json(c.caps));
  }
}

TEST_F(Gather, ShowRecordFromAdapterResults) {
  const ResolvedSession resolved{"s-resolved", "harness"};
  ScriptedAdapter raising(Mode::raises, kAllTrue);
  // A throwing adapter still yields a record: unavailable, reason "parse-error", agent taken from
  // name(), and the session id from the resolution rather than from facts.
  auto broken = verbs::gather_session_pane(&raising, tmp_.path(), resolved);
  EXPECT_FALSE(broken.available);
  EXPECT_EQ(broken.reason, "parse-error");
  EXPECT_EQ(broken.agent, "scripted");
  EXPECT_EQ(broken.session_id, "s-resolved");

  ScriptedAdapter silent(Mode::no_reason, kAllTrue);
  // Extraction that returns nothing maps to "session-missing".
  EXPECT_EQ(verbs::gather_session_pane(&silent, tmp_.path(), resolved).reason, "session-missing");

  // Facts whose own id is empty: the resolved id is the view's, and its shipped commits show.
  tmp_.write(".velmor/.platform/attestations/abc.yaml", "agent_session_id: s-resolved\n");
  ScriptedAdapter found(Mode::facts, kAllTrue);
  // The attestation written just above names "s-resolved", so the shipped list has one row even
  // though the facts' own id is empty.
  auto shown = verbs::gather_session_pane(&found, tmp_.path(), resolved);
  EXPECT_TRUE(shown.available);
  EXPECT_EQ(shown.session_id, "s-resolved");
  EXPECT_EQ(shown.session_source, "harness");
  EXPECT_EQ(shown.shipped.size(), 1u);
  // In this bare temporary folder neither process nor impact is filled in.
  EXPECT_TRUE(shown.process.is_null());
  EXPECT_TRUE(shown.impact.is_null());
  EXPECT_EQ(shown.reason, std::nullopt);

  // With no adapter the reason is "no-agent", and the resolved id is withheld while its source is
  // still reported.
  auto none = verbs::gather_session_pane(nullptr, tmp_.path(), resolved);
  EXPECT_EQ(none.reason, "no-agent");
  EXPECT_EQ(none.session_id, std::nullopt);
  EXPECT_EQ(none.session_source, "harness");
}

// Writes attestation files into the archive folder of a temporary directory and scans it, for
// session "s1" unless a test passes another id.
class Shipped : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) const {
    tmp_.write(".velmor/.platform/attestations/" + name, text);
  }
  Json shipped(const std::optional<std::string>& id = "s1") const { return verbs::shipped_commits(tmp_.path(), id); }
  velmor::testing::TempDir tmp_;
};

// An absent archive gives an empty array; once a matching file exists, a missing or empty id still
// gives none, and only "s1" finds it.
TEST_F(Shipped, NoIdNoArchive) {
  EXPECT_EQ(shipped(), Json::array());
  put("a.yaml", "agent_session_id: s1\n");
  EXPECT_EQ(shipped(std::nullopt), Json::array());
  EXPECT_EQ(shipped(""), Json::array());
  EXPECT_EQ(shipped().size(), 1u);
}

// Of all these files only "only" (no final newline) and "cr" (carriage-return line ends) are
// expected; a quoted value, a trailing comment, a double blank, "s10", a ".loop.yaml" or ".txt"
// name, an invalid byte, unparseable YAML and a folder named ".yaml" all stay out.
TEST_F(Shipped, MembershipByTheLineAlone) {
  put("only.yaml", "agent_session_id: s1");
  put("cr.yaml", "summary: cr\ragent_session_id: s1\r");
  put("quoted.yaml", "agent_session_id: \"s1\"\n");
  put("comment.yaml", "agent_session_id: s1 # mine\n");
  put("two-blanks.yaml", "agent_session_id:  s1\n");
  put("longer.yaml", "agent_session_id: s10\n");
  put("x.loop.yaml", "agent_session_id: s1\n");
  put("other.txt", "agent_session_id: s1\n");
  put("bad-bytes.yaml", "summary: caf\xe9\nagent_session_id: s1\n");
  put("bad-yaml.yaml", "agent_session_id: s1\nsummary: [unclosed\n");
  fs::create_directories(tmp_.path() / ".velmor/.platform/attestations/dir.yaml");
  const Json rows = shipped();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  std::set<std::string> shas;
  // The sha is the file name without its ".yaml" suffix.
  for (const Json& row : rows) shas.insert(row["sha"].get<std::string>());
  EXPECT_EQ(shas, (std::set<std::string>{"only", "cr"}));
  for (const Json& row : rows) {
    if (row["sha"] == "only") {
      // Missing fields give a null slug and empty summary and timestamp, in the key order sha,
      // slug, summary, timestamp.
      EXPECT_EQ(row.dump(), R"({"sha":"only","slug":null,"summary":"","timestamp":""})");
    }
  }
}

// Latest first: the unquoted timestamp of "typed" (Jan 3) ranks and prints like the quoted ones,
// its numeric slug stays a number, and "none" without a timestamp comes last.
TEST_F(Shipped, OrderLatestFirstWithTypedTimestamps) {
  put("old.yaml", "agent_session_id: s1\ntimestamp: '2026-01-01T10:00:00Z'\n");
  put("typed.yaml", "agent_session_id: s1\ntimestamp: 2026-01-03T10:00:00Z\nslug: 12\n");
  put("none.yaml", "agent_session_id: s1\n");
  put("mid.yaml", "agent_session_id: s1\ntimestamp: '2026-01-02T10:00:00Z'\nsummary: ''\n");
  const Json rows = shipped();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].dump(), R"({"sha":"typed","slug":12,"summary":"","timestamp":"2026-01-03T10:00:00Z"})");
  EXPECT_EQ(rows[1]["sha"], "mid");
  EXPECT_EQ(rows[2]["sha"], "old");
  EXPECT_EQ(rows[3]["sha"], "none");
}

TEST_F(Shipped, ADocumentThatIsNoMappingEndsTheLookup) {
  put("good.yaml", "agent_session_id: s1\n");
  // A block scalar that merely contains the line; the expected empty array shows that even "good"
  // is then not returned.
  put("text.yaml", "|\n  agent_session_id: s1\n");
  EXPECT_EQ(shipped(), Json::array());
}

TEST(StatusParts, Sanitising) {
  // Newline, tab, ESC, DEL and the C1 range are removed, the result is cut to 500, and leading
  // control characters go before counting, leaving 400 'y'.
  EXPECT_EQ(verbs::sanitize_note(std::nullopt), std::nullopt);
  EXPECT_EQ(verbs::sanitize_note("a\nb\tc\x1b\x7f\u0085\u009fd"), "abcd");
  EXPECT_EQ(verbs::sanitize_note(std::string(700, 'x'))->size(), 500u);
  EXPECT_EQ(verbs::sanitize_note(std::string(200, '\n') + std::string(400, 'y')), std::string(400, 'y'));
  // Cut by code points, not bytes.
  EXPECT_EQ(verbs::sanitize_note(std::string(600, '\xc3')), [] {
    std::string out;
    for (int i = 0; i < 500; ++i) out += "\ufffd";
    return out;
  }());

  struct Case {
    std::optional<std::string> raw, clean;
  };
  // Blanks and slashes become '-', outer blanks and hyphens are trimmed, non-ASCII is dropped,
  // dots and underscores stay, and a result with nothing left is nullopt.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"  a b/c  ", "a-b-c"}, Case{"---", std::nullopt},
                        Case{" \t ", std::nullopt}, Case{"-x--y-", "x--y"}, Case{"caf\u00e9", "caf"}, Case{"\u00e9x", "x"},
                        Case{"../..", "..-.."}, Case{"A.b_C-9", "A.b_C-9"}}) {
    EXPECT_EQ(verbs::sanitize_filename_part(c.raw), c.clean) << c.raw.value_or("<none>");
  }
  // Twelve lowercase hex digits, the same on a repeated call in the same folder.
  const std::string hash = verbs::cwd_hash();
  EXPECT_EQ(hash.size(), 12u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(verbs::cwd_hash(), hash);
}

}  // namespace
