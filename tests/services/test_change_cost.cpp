#include "velmor/services/end/change_cost.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_cost {
namespace {

namespace fs = std::filesystem;
using agents::base::AgentAdapter;
using price_table::PriceRow;
using price_table::Prices;
using price_table::PriceTable;

constexpr std::int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr const char* kFrom = "2026-01-01T00:00:00Z";

std::string at_seconds(int seconds) { return base::format_utc_seconds(kT0 / 1000 + seconds); }

// Prices that make sums easy to follow: USD per million tokens.
const PriceTable& fixed_prices() {
  static const PriceTable table({
      PriceRow{"model-a", "2025-01-01", Prices{1, 10, 2, 0.5}, std::nullopt},
      PriceRow{"model-b", "2025-01-01", Prices{3, 30, 0, 0}, std::nullopt},
  });
  return table;
}

// An agent whose sessions' calls the test gives; a session it was given nothing for has no log.
class CannedAdapter : public AgentAdapter {
 public:
  explicit CannedAdapter(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view provider() const override { return "test"; }
  std::map<std::string, SessionUsage> sessions;

 protected:
  std::optional<SessionUsage> extract_session_usage(
      const fs::path&, const std::optional<std::string>& id) const override {
    const auto found = id ? sessions.find(*id) : sessions.end();
    if (found == sessions.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::string name_;
};

CannedAdapter* g_claude = nullptr;
CannedAdapter* g_codex = nullptr;
const AgentAdapter* canned(std::string_view agent) {
  if (agent == "claude-code") return g_claude;
  if (agent == "codex-cli") return g_codex;
  return nullptr;
}

base::Json record(const std::string& agent, const std::string& session) {
  base::Json out = base::Json::object();
  out["ts"] = kFrom;
  out["session_id"] = session.empty() ? base::Json(nullptr) : base::Json(session);
  out["agent"] = agent.empty() ? base::Json(nullptr) : base::Json(agent);
  return out;
}

class ChangeCost : public ::testing::Test {
 protected:
  ChangeCost() {
    g_claude = &claude_;
    g_codex = &codex_;
    // One Claude Code session: two calls of model-a around a call of model-b.
    SessionUsage& s1 = claude_.sessions["s1"];
    s1.add(kT0 + 10'000, "model-a", {1000, 100, 0, 0});
    s1.add(kT0 + 20'000, "model-b", {2000, 0, 0, 0});
    s1.add(kT0 + 100'000, "model-a", {0, 0, 4000, 8000});
    SessionUsage& c1 = codex_.sessions["c1"];
    c1.add(kT0 + 30'000, "model-b", {100, 10, 0, 0});
  }
  ~ChangeCost() override {
    g_claude = nullptr;
    g_codex = nullptr;
  }

  base::Json telemetry(const std::vector<base::Json>& records, const std::string& from,
                       const std::string& to) {
    return change_telemetry(dir_.path(), records, base::parse_iso_millis(from),
                            base::parse_iso_millis(to).value(),
                            {.prices = &fixed_prices(), .adapter = canned});
  }

  testing::TempDir dir_;

 public:
  CannedAdapter claude_{"claude-code"};
  CannedAdapter codex_{"codex-cli"};
};

// The calls of the sessions a change's records name, between its start and its end, per model
// and priced; the whole form the record carries.
TEST_F(ChangeCost, TheCallsOfItsSessionsInItsTimePricedPerModel) {
  const base::Json got =
      telemetry({record("claude-code", "s1"), record("claude", "s1")}, kFrom, at_seconds(50));
  EXPECT_EQ(
      base::dump_json(got),
      R"({"sessions":[{"agent":"claude-code","session_id":"s1"}],)"
      R"("from":"2026-01-01T00:00:00.000Z","to":"2026-01-01T00:00:50.000Z",)"
      R"("tokens":{"input":3000,"output":100,"cache_write":0,"cache_read":0},"cost_usd":0.008,)"
      R"("models":[{"model":"model-a","input":1000,"output":100,"cache_write":0,"cache_read":0,)"
      R"("cost_usd":0.002,"price_date":"2025-01-01"},)"
      R"({"model":"model-b","input":2000,"output":0,"cache_write":0,"cache_read":0,)"
      R"("cost_usd":0.006,"price_date":"2025-01-01"}],"complete":true})");
}

// A session that carried two changes is split by the times of its calls; a change carried by
// two sessions (of two agents) adds them.
TEST_F(ChangeCost, SplitsASessionAndAddsSessions) {
  const std::vector<base::Json> one = {record("claude-code", "s1")};
  const base::Json first = telemetry(one, kFrom, at_seconds(15));
  const base::Json second = telemetry(one, at_seconds(16), at_seconds(200));
  EXPECT_EQ(first["tokens"],
            (base::Json{{"input", 1000}, {"output", 100}, {"cache_write", 0}, {"cache_read", 0}}));
  EXPECT_EQ(
      second["tokens"],
      (base::Json{{"input", 2000}, {"output", 0}, {"cache_write", 4000}, {"cache_read", 8000}}));
  EXPECT_DOUBLE_EQ(first["cost_usd"].get<double>() + second["cost_usd"].get<double>(),
                   telemetry(one, kFrom, at_seconds(200))["cost_usd"].get<double>());
  // The ends are milliseconds, both taken in: a call answered in the second a change began,
  // before it, is not the change's.
  EXPECT_EQ(telemetry(one, at_seconds(10), at_seconds(10))["tokens"]["input"], 1000);
  EXPECT_EQ(telemetry(one, "2026-01-01T00:00:10.001Z", at_seconds(15))["tokens"]["input"], 0);
  EXPECT_EQ(telemetry(one, kFrom, "2026-01-01T00:00:09.999Z")["tokens"]["input"], 0);

  const base::Json both =
      telemetry({record("claude-code", "s1"), record("codex-cli", "c1")}, kFrom, at_seconds(200));
  EXPECT_EQ(both["sessions"].size(), 2u);
  EXPECT_EQ(
      both["tokens"],
      (base::Json{{"input", 3100}, {"output", 110}, {"cache_write", 4000}, {"cache_read", 8000}}));
  EXPECT_EQ(both["models"][1], (base::Json{{"model", "model-b"},
                                           {"input", 2100},
                                           {"output", 10},
                                           {"cache_write", 0},
                                           {"cache_read", 0},
                                           {"cost_usd", 0.0066},
                                           {"price_date", "2025-01-01"}}));
}

// What has no log that can be read is unknown, never zero: the tokens and the cost are null and
// the telemetry says it is not complete; what was read stays listed by model.
TEST_F(ChangeCost, WhatCannotBeReadIsUnknownNeverZero) {
  struct Case {
    const char* name;
    std::vector<base::Json> records;
    std::string from;
    std::function<void(ChangeCost&)> setup;
  };
  const Case cases[] = {
      {"a session's log is missing",
       {record("claude-code", "s1"), record("codex-cli", "gone")},
       kFrom,
       {}},
      {"an agent without an adapter",
       {record("claude-code", "s1"), record("cursor", "x")},
       kFrom,
       {}},
      {"part of a session without a log",
       {record("claude-code", "s1")},
       kFrom,
       [](ChangeCost& f) { f.claude_.sessions["s1"].complete = false; }},
      {"a call without a time",
       {record("claude-code", "s1")},
       kFrom,
       [](ChangeCost& f) {
         f.claude_.sessions["s1"].add(std::nullopt, "model-a", {1, 1, 1, 1});
       }},
      {"a call of its window still being answered",
       {record("claude-code", "s1")},
       kFrom,
       [](ChangeCost& f) { f.claude_.sessions["s1"].unfinished.push_back(kT0 + 30'000); }},
      {"an agent's record without its session",
       {record("claude-code", "s1"), record("claude-code", "")},
       kFrom,
       {}},
      {"a start that is no time", {record("claude-code", "s1")}, "yesterday", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeCost& fixture = *this;
    const std::map<std::string, SessionUsage> kept = claude_.sessions;
    if (c.setup) c.setup(fixture);
    const base::Json got = telemetry(c.records, c.from, at_seconds(200));
    claude_.sessions = kept;
    EXPECT_TRUE(got["tokens"].is_null());
    EXPECT_TRUE(got["cost_usd"].is_null());
    EXPECT_EQ(got["complete"], false);
  }
  // A change no agent worked on spent nothing, and that is known.
  const base::Json none = telemetry({record("", "")}, kFrom, at_seconds(200));
  EXPECT_EQ(none["tokens"],
            (base::Json{{"input", 0}, {"output", 0}, {"cache_write", 0}, {"cache_read", 0}}));
  EXPECT_EQ(none["cost_usd"], 0.0);
  EXPECT_EQ(none["complete"], true);
}

// A call still being answered when the change ended (its agent writes its tokens once the tools
// its answer asked for have run) is the change's where its time falls in the window: the
// costing says it waits, and a costing of the same window once the tokens are written counts
// them. A session an earlier costing named is read again.
TEST_F(ChangeCost, ACallStillBeingAnsweredIsCountedOnceItsTokensAreWritten) {
  SessionUsage& s1 = claude_.sessions["s1"];
  bool unfinished = true;
  const auto cost = [&](const std::vector<base::Json>& records,
                        std::vector<SessionRef> sessions = {}) {
    return change_telemetry(dir_.path(), records, kT0, kT0 + 50'000,
                            {.sessions = std::move(sessions),
                             .prices = &fixed_prices(),
                             .adapter = canned,
                             .unfinished = &unfinished});
  };
  s1.unfinished = {kT0 + 60'000};
  EXPECT_EQ(cost({record("claude-code", "s1")})["complete"], true);
  EXPECT_FALSE(unfinished);

  s1.unfinished = {kT0 + 30'000};
  const base::Json waiting = cost({record("claude-code", "s1")});
  EXPECT_TRUE(unfinished);
  EXPECT_TRUE(waiting["tokens"].is_null());

  s1.unfinished.clear();
  s1.add(kT0 + 30'000, "model-a", {10, 0, 0, 0});
  const base::Json whole = cost({}, {{"claude-code", "s1"}});
  EXPECT_FALSE(unfinished);
  EXPECT_EQ(whole["sessions"], waiting["sessions"]);
  EXPECT_EQ(whole["tokens"],
            (base::Json{{"input", 3010}, {"output", 100}, {"cache_write", 0}, {"cache_read", 0}}));
  EXPECT_EQ(whole["complete"], true);
}

// Lines of a log that could not be read are skipped and counted: the tokens and cost are those of
// the lines read, and the telemetry says how many were skipped.
TEST_F(ChangeCost, LinesThatCannotBeReadAreCountedNotUnknown) {
  claude_.sessions["s1"].skipped_lines = 2;
  codex_.sessions["c1"].skipped_lines = 1;
  const base::Json got =
      telemetry({record("claude-code", "s1"), record("codex-cli", "c1")}, kFrom, at_seconds(50));
  EXPECT_EQ(got["tokens"],
            (base::Json{{"input", 3100}, {"output", 110}, {"cache_write", 0}, {"cache_read", 0}}));
  EXPECT_EQ(got["cost_usd"], 0.0086);
  EXPECT_EQ(got["complete"], true);
  EXPECT_EQ(got["skipped_lines"], 3);
  EXPECT_EQ(session_cost(claude_.sessions["s1"], fixed_prices())["skipped_lines"], 2);
}

// A model the table lacks keeps its tokens and has no cost, nor has the change: never a guess.
// Its name is carried as the log wrote it, whatever its characters.
TEST_F(ChangeCost, AModelWithoutAPriceLeavesTheCostUnknown) {
  const std::string odd = "we\xc3\xafrd/m\"odel\n[1m]*\x01";
  claude_.sessions["s2"].add(kT0 + 5'000, odd, {10, 20, 30, 40});
  claude_.sessions["s2"].add(kT0 + 6'000, "model-a", {1000, 0, 0, 0});
  const base::Json got = telemetry({record("claude-code", "s2")}, kFrom, at_seconds(10));
  EXPECT_EQ(got["tokens"],
            (base::Json{{"input", 1010}, {"output", 20}, {"cache_write", 30}, {"cache_read", 40}}));
  EXPECT_TRUE(got["cost_usd"].is_null());
  EXPECT_EQ(got["complete"], true);
  ASSERT_EQ(got["models"].size(), 2u);
  EXPECT_EQ(got["models"][1]["model"], odd);
  EXPECT_TRUE(got["models"][1]["cost_usd"].is_null());
  EXPECT_TRUE(got["models"][1]["price_date"].is_null());
  EXPECT_EQ(got["models"][0]["cost_usd"], 0.001);
  // The line written reads back as the same value.
  EXPECT_EQ(base::parse_json(base::dump_json(got)), got);
}

TEST_F(ChangeCost, TheTelemetryIsWrittenForTheUserAlone) {
  const fs::path folder = dir_.path() / ".velmor" / ".platform" / "sealed" / "feat" / "1";
  fs::create_directories(folder);
  const base::Json got = telemetry({record("claude-code", "s1")}, kFrom, at_seconds(200));
  write_telemetry(dir_.path(), folder, got);
  const std::string text = dir_.read(".velmor/.platform/sealed/feat/1/telemetry.json");
  EXPECT_EQ(text, base::dump_json(got) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / TELEMETRY_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never through a link on the way.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", folder.parent_path() / "2");
  EXPECT_ANY_THROW(write_telemetry(dir_.path(), folder.parent_path() / "2", got));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / TELEMETRY_FILE));
}

// The sessions of a change: those its records name and those bound to it; it began at its
// `loop start`, to the millisecond, else when the first of them was bound or its first record
// was written.
TEST(ChangeSessions, RecordsAndBindingsNameTheSessionsAndTheStart) {
  testing::TempDir dir;
  testing::EnvGuard env;
  for (const char* name : {"VELMOR_AGENT", "VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID"})
    env.unset(name);
  agents::registry::clear_adapters();
  agents::registry::register_adapter(std::make_unique<CannedAdapter>("claude-code"));
  base::FakeClock clock(base::SysTime{std::chrono::milliseconds{kT0 + 250}});
  base::ScopedClock scoped(clock);
  loop_engine::start(dir.path(), "feat", {.session_id = "bound", .agent = "claude-code"});
  clock.advance(60);
  base::Json later = record("codex", "c9");
  later["ts"] = at_seconds(90);
  const std::vector<base::Json> records = {later, record("claude-code", "bound"),
                                           record("", "nobody")};
  EXPECT_EQ(change_sessions(dir.path(), records, std::string_view("feat")),
            (std::vector<SessionRef>{{"codex-cli", "c9"}, {"claude-code", "bound"}}));
  EXPECT_EQ(change_sessions(dir.path(), {}, std::string_view("other")), std::vector<SessionRef>{});
  EXPECT_EQ(change_started_ms(dir.path(), "feat", records), kT0 + 250);
  EXPECT_EQ(change_started_ms(dir.path(), "other", {later}), kT0 + 90'000);
  EXPECT_EQ(change_started_ms(dir.path(), "other", {}), std::nullopt);
  // A loop state that keeps no start: the first binding, or the first record.
  loop_engine::LoopState state = *loop_engine::load(dir.path(), "feat");
  state.erase("started_at");
  loop_engine::save(dir.path(), "feat", state);
  EXPECT_EQ(change_started_ms(dir.path(), "feat", records), kT0);
  agents::registry::clear_adapters();
}

// Cost against fixed logs with known tokens: a Claude Code session (a message split over two
// entries, a subagent) and a Codex CLI rollout (a repeated count), priced by a fixed table.
TEST(ChangeCostLogs, AClaudeCodeAndACodexSessionPricedFromTheirLogs) {
  testing::TempDir dir;
  testing::EnvGuard env;
  const fs::path root = fs::canonical(dir.path());
  const fs::path repo = root / "repo";
  fs::create_directories(repo / ".git");
  env.set("HOME", (root / "home").string());
  env.unset("CODEX_HOME");
  const std::string claude_id = "0b6e2a0e-3c1d-4c5e-9f1a-000000000001";
  const std::string codex_id = "019a2b3c-4d5e-6f70-8a9b-000000000001";
  const fs::path project = root / "home" / ".claude" / "projects" /
                           agents::claude_link::ClaudeLinkAdapter::project_key(repo.string());
  const auto write = [](const fs::path& file, const std::vector<std::string>& lines) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
  };
  const auto entry = [](const std::string& at, const std::string& id, const std::string& usage) {
    return R"({"type":"assistant","timestamp":")" + at + R"(","requestId":"r-)" + id +
           R"(","message":{"id":")" + id + R"(","model":"claude-sonnet-4-5-20250929","usage":)" +
           usage + "}}";
  };
  write(
      project / (claude_id + ".jsonl"),
      {R"({"type":"user","cwd":)" + base::dump_json(base::Json(repo.string())) + "}",
       entry(
           "2026-01-01T00:00:01Z", "m1",
           R"({"input_tokens":10,"cache_creation_input_tokens":1000,"cache_read_input_tokens":0,"output_tokens":5})"),
       entry(
           "2026-01-01T00:00:02Z", "m1",
           R"({"input_tokens":10,"cache_creation_input_tokens":1000,"cache_read_input_tokens":0,"output_tokens":50})"),
       entry(
           "2026-01-01T00:00:03Z", "m2",
           R"({"input_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":2000,"output_tokens":30})")});
  write(
      project / claude_id / "subagents" / "agent-1.jsonl",
      {entry(
          "2026-01-01T00:00:04Z", "s1",
          R"({"input_tokens":6,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":20})")});
  const auto count = [](const std::string& at, int input, int cached, int output) {
    const base::Json usage = {
        {"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}};
    return base::dump_json(
        base::Json{{"timestamp", at},
                   {"type", "event_msg"},
                   {"payload",
                    {{"type", "token_count"},
                     {"info", {{"total_token_usage", usage}, {"last_token_usage", usage}}}}}});
  };
  write(root / "home" / ".codex" / "sessions" / "2026" / "01" / "01" /
            ("rollout-2026-01-01T00-00-00-" + codex_id + ".jsonl"),
        {base::dump_json(base::Json{{"type", "session_meta"},
                                    {"payload", {{"id", codex_id}, {"cwd", repo.string()}}}}),
         base::dump_json(
             base::Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-5-codex"}}}}),
         count("2026-01-01T00:00:05Z", 1000, 400, 100),
         count("2026-01-01T00:00:06Z", 1000, 400, 100)});

  const PriceTable table({
      PriceRow{"claude-sonnet-4-5", "2025-09-29", Prices{3, 15, 3.75, 0.30}, std::nullopt},
      PriceRow{"gpt-5-codex", "2025-09-15", Prices{1.25, 10, 0, 0.125}, std::nullopt},
  });
  static const agents::claude_link::ClaudeLinkAdapter claude;
  static const agents::codex_link::CodexLinkAdapter codex;
  const AdapterLookup real = [](std::string_view agent) -> const AgentAdapter* {
    if (agent == "claude-code") return &claude;
    if (agent == "codex-cli") return &codex;
    return nullptr;
  };
  const base::Json got =
      change_telemetry(repo, {record("claude-code", claude_id), record("codex-cli", codex_id)}, kT0,
                       kT0 + 10'000, {.prices = &table, .adapter = real});
  // Claude: input 10 + 4 + 6, output 50 + 30 + 20, cache writes 1000, reads 2000.
  // Codex: input 1000 less its 400 cached, output 100, cache reads 400.
  EXPECT_EQ(
      got["tokens"],
      (base::Json{{"input", 620}, {"output", 200}, {"cache_write", 1000}, {"cache_read", 2400}}));
  const double claude_cost = (20 * 3 + 100 * 15 + 1000 * 3.75 + 2000 * 0.30) / 1e6;
  const double codex_cost = (600 * 1.25 + 100 * 10 + 400 * 0.125) / 1e6;
  EXPECT_NEAR(got["cost_usd"].get<double>(), claude_cost + codex_cost, 1e-9);
  EXPECT_EQ(got["complete"], true);
  EXPECT_EQ(got["models"][0]["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(got["models"][1]["model"], "gpt-5-codex");
}

TEST(SessionCost, AWholeSessionPricedAsAChangeIs) {
  EXPECT_TRUE(session_cost(std::nullopt, fixed_prices()).is_null());
  SessionUsage usage;
  usage.add(kT0, "model-b", {1'000'000, 0, 0, 0});
  EXPECT_EQ(
      base::dump_json(session_cost(usage, fixed_prices())),
      R"({"tokens":{"input":1000000,"output":0,"cache_write":0,"cache_read":0},"cost_usd":3.0,)"
      R"("models":[{"model":"model-b","input":1000000,"output":0,"cache_write":0,"cache_read":0,)"
      R"("cost_usd":3.0,"price_date":"2025-01-01"}],"complete":true})");
}

}  // namespace
}  // namespace velmor::services::change_cost
