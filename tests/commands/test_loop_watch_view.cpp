// How `loop watch` words a change: its line off a terminal and its row on one.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/commands/loop_watch.hpp"

namespace {

using velmor::base::Json;
namespace watch = velmor::services::loop_watch;
using velmor::commands::loop_watch::change_line;
using velmor::commands::loop_watch::view_lines;

watch::WatchedChange change_in_commit() {
  watch::WatchedChange change;
  change.slug = "feat-a";
  change.loop = "commit";
  change.milestones = {"spec-approved", "tests-run"};
  change.gate.loop = "commit";
  change.gate.unmet = {"commit loop incomplete \u2014 missing milestones: dod-checked"};
  change.gate.missing = {"dod-checked"};
  change.sessions = {{"claude-code", "s1", std::nullopt}, {std::nullopt, "s\x1b[2J", std::nullopt}};
  return change;
}

// Tokens and cost as far as they are known: nothing asked ("–"), tokens unknown (a session log
// missing or cut short), a model without a price; a gate met, capped, behind a broken chain; a
// change that could not be read.
TEST(LoopWatchView, AChangeIsOneLine) {
  const std::string head =
      "feat-a  loop commit  milestones spec-approved, tests-run  gate missing dod-checked  "
      "sessions claude-code s1, ? 's\\x1b[2J'  ";
  const Json tokens = {{"input", 1200}, {"output", 34}, {"cache_write", 0}, {"cache_read", 100000}};
  const struct {
    const char* what;
    std::optional<Json> telemetry;
    std::string tail;
  } costs[] = {
      {"nothing known", std::nullopt, "tokens \u2013  cost \u2013"},
      {"tokens unknown", Json{{"tokens", nullptr}, {"cost_usd", nullptr}},
       "tokens unknown  cost unknown"},
      {"no price", Json{{"tokens", tokens}, {"cost_usd", nullptr}}, "tokens 101,234  cost unknown"},
      {"priced", Json{{"tokens", tokens}, {"cost_usd", 0.4251}}, "tokens 101,234  cost $0.43"},
  };
  for (const auto& c : costs) {
    SCOPED_TRACE(c.what);
    watch::WatchedChange change = change_in_commit();
    if (c.telemetry) change.cost = watch::CostSoFar{*c.telemetry, {}};
    EXPECT_EQ(change_line(change), head + c.tail);
  }

  watch::WatchedChange met = change_in_commit();
  met.gate.unmet.clear();
  met.gate.missing.clear();
  met.sessions.clear();
  EXPECT_NE(change_line(met).find("  gate met  sessions none  "), std::string::npos);
  met.gate.capped = true;
  met.chain_ok = false;
  EXPECT_NE(change_line(met).find("  gate chain broken; review capped  "), std::string::npos);
  watch::WatchedChange unreadable;
  unreadable.slug = "feat-c";
  unreadable.unreadable = "loop state of feat-c is not YAML";
  EXPECT_EQ(change_line(unreadable), "feat-c  unreadable: loop state of feat-c is not YAML");
}

// On a terminal the changes are a table that fits its width; with none in flight one line says
// so, naming the change watched alone.
TEST(LoopWatchView, TheViewIsATableThatFitsTheTerminal) {
  watch::Look look;
  look.changes = {change_in_commit()};
  const std::vector<std::string> lines = view_lines(look, std::nullopt, 90, false, true);
  ASSERT_GT(lines.size(), 4u);
  std::string all;
  for (const std::string& line : lines) {
    // Columns: every character here takes one (the dash is three bytes).
    const auto columns = std::count_if(line.begin(), line.end(), [](char byte) {
      return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    });
    EXPECT_LE(columns, 90) << line;
    all += line + "\n";
  }
  for (const char* text : {"Change", "Gate", "feat-a", "commit", "dod-checked", "claude-code"})
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;

  EXPECT_EQ(view_lines({}, std::nullopt, 60, false, true),
            std::vector<std::string>{"  No change in flight."});
  EXPECT_EQ(view_lines({}, "feat-b", 60, false, true),
            std::vector<std::string>{"  change feat-b is not in flight"});
}

}  // namespace
