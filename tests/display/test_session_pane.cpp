// The session pane: its text functions, its sections and their order, as plain text.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"
#include "velmor/display/session_pane.hpp"

namespace {

namespace pane = velmor::display::session_pane;
namespace output = velmor::display::output;
using velmor::base::Json;
using velmor::display::json_shape::SessionShowData;

std::string render(const SessionShowData& data, bool colour = false) {
  std::ostringstream out;
  output::Console console(out, colour);
  pane::render_session_pane(data, console);
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


SessionShowData available(Json facts = nullptr) {
  SessionShowData data;
  data.available = true;
  data.agent = "claude-code";
  data.session_id = "abc";
  data.session_source = "env";
  data.facts = std::move(facts);
  return data;
}

TEST(SessionPaneText, Share) {
  struct Case {
    double value, total;
    const char* expected;
  };
  for (const Case& c : {Case{1, 8, "12%"}, Case{3, 8, "38%"}, Case{1, 3, "33%"}, Case{2, 3, "67%"}, Case{1, 200, "0%"},
                        Case{3, 200, "2%"}, Case{5, 0, "\u2014"}, Case{45210, 200000, "23%"},
                        Case{250000, 200000, "125%"}}) {
    EXPECT_EQ(pane::share(c.value, c.total), c.expected) << c.value << "/" << c.total;
  }
}

TEST(SessionPaneText, Clip) {
  const std::string line72(72, 'x');
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"", 72, ""},
                                         {" \n\t \r\n ", 72, ""},
                                         {"  fix: bug\nmore", 72, "fix: bug"},
                                         {line72, 72, line72},
                                         {line72 + "y", 72, line72 + "\u2026"},
                                         {"a \u2028b", 72, "a "},
                                         {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
                                         {"one\x0btwo", 72, "one"}}) {
    EXPECT_EQ(pane::clip(c.text, c.limit), c.expected) << c.text;
  }
}

TEST(SessionPaneText, Evidence) {
  EXPECT_EQ(pane::format_evidence(Json::parse(R"({"cmd":"make test","exit":0})")), "cmd=make test \u00b7 exit=0");
  EXPECT_EQ(pane::format_evidence(Json::object()), "");
  EXPECT_EQ(pane::format_evidence(Json::array({1})), "");
  EXPECT_EQ(pane::format_evidence(nullptr), "");
  EXPECT_EQ(pane::format_evidence(Json{{"out", std::string(50, 'z')}}), "out=" + std::string(40, 'z') + "\u2026");
  EXPECT_EQ(pane::format_evidence(Json::parse(R"({"ok":true,"none":null})")), "ok=True \u00b7 none=None");
}

TEST(SessionPaneText, MilestoneLines) {
  Json milestones = Json::array();
  milestones.push_back({{"ts", "2025-03-04T05:06:07Z"}, {"kind", "tests-run"}, {"evidence", {{"cmd", "make"}}}});
  milestones.push_back({{"ts", "2025-03-04"}, {"kind", "a-very-long-kind-name"}, {"evidence", Json::object()}});
  milestones.push_back({{"kind", ""}});
  EXPECT_EQ(pane::milestone_lines(milestones),
            (std::vector<std::string>{"  [dim]03-04 05:06[/dim]  tests-run      [dim]cmd=make[/dim]",
                                      "  [dim]2025-03-04[/dim]  a-very-long-kind-name",
                                      "  [dim]?[/dim]  ?             "}));
  Json thirteen = Json::array();
  for (int i = 1; i <= 13; ++i) thirteen.push_back({{"ts", "2025-03-04T05:06:07Z"}, {"kind", "k" + std::to_string(i)}});
  const std::vector<std::string> shown = pane::milestone_lines(thirteen);
  ASSERT_EQ(shown.size(), 12u);
  EXPECT_NE(shown.front().find("k2 "), std::string::npos);
  EXPECT_NE(shown.back().find("k13"), std::string::npos);
}

TEST(SessionPaneTables, MakeupAndTools) {
  EXPECT_FALSE(pane::makeup_table(nullptr));
  EXPECT_FALSE(pane::makeup_table(Json{{"rows", Json::array()}}));
  const auto makeup = pane::makeup_table(Json::parse(
      R"({"rows":[{"label":"Rules","count":0,"tokens":12000,"confidence":"exact"},{"label":"Skills","tokens":2500}]})"));
  ASSERT_TRUE(makeup);
  EXPECT_EQ(makeup->header_style, "bold cyan");
  EXPECT_EQ(makeup->rows(), (std::vector<std::vector<std::string>>{{"Rules (0)", "12,000", "83%", "exact"},
                                                                   {"Skills", "2,500", "17%", ""},
                                                                   {"[dim]static prefix[/dim]", "[bold]14,500[/bold]", "", ""}}));
  // With the context in use known, the rest of it is the conversation: the table adds up to it.
  const auto whole = pane::makeup_table(
      Json::parse(
          R"({"rows":[{"label":"Rules","tokens":12000,"confidence":"exact"},{"label":"Skills","tokens":2500}]})"),
      58000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rows(),
            (std::vector<std::vector<std::string>>{
                {"Rules", "12,000", "21%", "exact"},
                {"Skills", "2,500", "4%", ""},
                {"conversation (messages, tool results)", "43,500", "75%", "derived"},
                {"[dim]in context[/dim]", "[bold]58,000[/bold]", "", ""}}));
  const auto zero = pane::makeup_table(Json::parse(R"({"rows":[{"label":"A"},{"label":"B","tokens":null}]})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->rows().at(0), (std::vector<std::string>{"A", "0", "\u2014", ""}));
  EXPECT_EQ(zero->rows().at(2).at(1), "[bold]0[/bold]");

  EXPECT_FALSE(pane::tools_table(Json::array()));
  const auto tools = pane::tools_table(
      Json::parse(R"([{"tool":"A","count":7},{"tool":"B","count":3},{"tool":"C","count":7},{"count":1234567}])"));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->rows(), (std::vector<std::vector<std::string>>{{"?", "1,234,567", "100%"},
                                                                  {"A", "7", "0%"},
                                                                  {"C", "7", "0%"},
                                                                  {"B", "3", "0%"}}));
  const auto shares = pane::tools_table(Json::parse(R"([{"tool":"A","count":7},{"tool":"B","count":3},{"tool":"C","count":7}])"));
  EXPECT_EQ(shares->rows().at(1), (std::vector<std::string>{"C", "7", "41%"}));
  EXPECT_EQ(shares->rows().at(2), (std::vector<std::string>{"B", "3", "18%"}));
}

TEST(SessionPaneEntry, UnavailableLines) {
  struct Case {
    std::optional<std::string> agent, reason;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "no-agent",
            "No coding agent detected \u2014 run this from inside an agent session, or name the "
            "agent (VELMOR_AGENT=claude-code velmor session show shows its newest session of this "
            "workspace).\n"},
           {"cursor", "unsupported",
            "Session pane is not available for cursor: session transcripts are not parsed for this "
            "agent\n"},
           {"claude-code", "parse-error",
            "Session pane is not available for claude-code: the session transcript could not be "
            "parsed\n"},
           {"codex-cli", "store-missing",
            "Session pane is not available for codex-cli: no session store for this workspace\n"},
           {"opencode", "session-missing",
            "Session pane is not available for opencode: no session found for this workspace\n"},
           {"claude-code", "quota", "Session pane is not available for claude-code: quota\n"},
           {"claude-code", std::nullopt,
            "Session pane is not available for claude-code: unknown\n"},
           {"x[bold]y", "[red]z", "Session pane is not available for x[bold]y: [red]z\n"},
       }) {
    SessionShowData data;
    data.agent = c.agent;
    data.reason = c.reason;
    EXPECT_EQ(render(data), c.expected);
  }
}

TEST(SessionPaneEntry, BareSessionShowsHeaderAndContextOnly) {
  EXPECT_EQ(render(available()),
            "\u2726 session show\n"
            "claude-code \u25c6 abc (env)\n"
            "\n"
            "Context  occupancy unknown\n"
            "  no static-prefix anchor for claude-code \u2014 breakdown unavailable\n");
  SessionShowData none = available();
  none.session_id.reset();
  EXPECT_NE(render(none).find("claude-code \u25c6 None (env)"), std::string::npos);
}

TEST(SessionPaneEntry, ContextNotes) {
  struct Case {
    const char* window;
    const char* note;
  };
  for (const Case& c : {Case{R"({"used":0,"window":200000})", "occupancy unknown"},
                        Case{R"({"used":45210})", "45,210 used"},
                        Case{R"({"used":45210,"window":200000})", "45,210 / 200,000 used (23%)"},
                        Case{R"({"used":250000,"window":200000})", "250,000 / 200,000 used (125%)"}}) {
    const std::string text = render(available(Json{{"context_window", Json::parse(c.window)}}));
    EXPECT_NE(text.find(std::string("\nContext  ") + c.note + "\n"), std::string::npos) << text;
  }
}

// The cost follows the context: the total, then one row per model with its price's day; a
// model without a price, a part with no log that can be read, and lines of a log that could not
// be read are said as such.
TEST(SessionPaneEntry, CostPerModel) {
  const Json models = Json::parse(
      R"([{"model":"claude-sonnet-4-5","input":1200,"output":3400,"cache_write":56000,"cache_read":789000,)"
      R"("cost_usd":0.4567,"price_date":"2025-09-29"},)"
      R"({"model":"[bold]x\u0001","input":1,"output":2,"cache_write":0,"cache_read":0,"cost_usd":null,"price_date":null},)"
      R"({"model":"cheap","input":1,"output":0,"cache_write":0,"cache_read":0,"cost_usd":0.000003,"price_date":"2025-01-01"}])");
  const auto table = pane::cost_table(Json{{"models", models}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows(), (std::vector<std::vector<std::string>>{
                               {"claude-sonnet-4-5", "1,200", "3,400", "56,000", "789,000",
                                "$0.46 [dim](2025-09-29)[/dim]"},
                               {"\\[bold]x ", "1", "2", "0", "0", "[dim]cost unknown[/dim]"},
                               {"cheap", "1", "0", "0", "0", "$0.0000 [dim](2025-01-01)[/dim]"}}));
  EXPECT_FALSE(pane::cost_table(Json{{"models", Json::array()}}));

  struct Case {
    const char* name;
    Json cost;
    const char* heading;
  };
  const Case cases[] = {
      {"priced", Json{{"tokens", Json::object()}, {"cost_usd", 12.345}}, "Cost  $12.35"},
      {"below a cent", Json{{"tokens", Json::object()}, {"cost_usd", 0.0042}}, "Cost  $0.0042"},
      {"a model without a price", Json{{"tokens", Json::object()}, {"cost_usd", nullptr}},
       "Cost  cost unknown (a model has no price)"},
      {"a part with no readable log", Json{{"tokens", nullptr}, {"cost_usd", nullptr}},
       "Cost  unknown (part of the session has no log that can be read; the rows show what was)"},
      {"lines skipped",
       Json{{"tokens", Json::object()}, {"cost_usd", 0.0042}, {"skipped_lines", 2}},
       "Cost  $0.0042 (of the lines read: 2 log lines not readable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionShowData data = available();
    data.cost = c.cost;
    const std::vector<std::string> lines = lines_of(render(data));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.heading), lines.end()) << render(data);
  }
  // No figures at all (an agent whose records give no tokens): no section.
  EXPECT_EQ(render(available()).find("Cost"), std::string::npos);
}

TEST(SessionPaneEntry, FullViewInOrder) {
  Json facts = Json::parse(R"({
    "context_window": {"used": 45210, "window": 200000},
    "context_makeup": {"rows": [{"label": "Rules", "count": 2, "tokens": 1000, "confidence": "exact"}]},
    "trace": [{"tool": "Edit", "count": 3}, {"tool": "Bash", "count": 1}],
    "written_files": [{"path": "a", "change": "added"}, {"path": "b", "change": "modified"}, {"path": "c"},
                      {"path": "d", "change": "added"}, {"path": "e", "change": "added"}, {"path": "f", "change": "added"}],
    "steps": [{"text": "Edited 6 files"}, {}]
  })");
  SessionShowData data = available(facts);
  data.shipped = Json::array();
  for (int i = 0; i < 9; ++i) {
    data.shipped.push_back({{"sha", "0123456789abcdef" + std::to_string(i)}, {"slug", i == 0 ? Json("feat") : Json(nullptr)},
                            {"summary", i == 0 ? "  fix: the [bold] bug\nsecond line" : ""}, {"timestamp", ""}});
  }
  data.shipped[1]["sha"] = "abcde";
  data.impact = Json::parse(R"({"affected_elements":{"e1":["a"],"e2":["a","b"],"e3":["c"],"e4":["c"],"e5":["c"],
      "e6":["c"],"e7":["d"]},"applicable_rules":{"r1":{}},"unmapped_files":[],"has_map":true,"staged_files":["a"],
      "staged_diff_hash":"h"})");
  Json milestones = Json::array();
  milestones.push_back({{"ts", "2025-03-04T05:06:07Z"}, {"kind", "spec-approved"}, {"evidence", Json::object()}});
  milestones.push_back({{"ts", "2025-03-04T06:10:00Z"}, {"kind", "tests-run"}, {"evidence", {{"cmd", "make test"}, {"exit", 0}}}});
  data.process = {{"slug", "add-login"}, {"loop", "implement"}, {"milestones", milestones}};

  const std::vector<std::string> lines = lines_of(render(data));
  const std::vector<std::string> expected_tail = {
      "",
      "Files written (via file tools \u2014 shell edits are not counted)",
      "  added  a",
      "  modified  b",
      "  ?  c",
      "  added  d",
      "  added  e",
      "  \u2026 and 1 more",
      "",
      "Shipped 9 commits",
      "  0123456 feat  fix: the [bold] bug",
      "  abcde  ",
      "  0123456  ",
      "  0123456  ",
      "  0123456  ",
      "  0123456  ",
      "  0123456  ",
      "  0123456  ",
      "  \u2026 and 1 more",
      "",
      "Staged impact 1 file",
      "  element e1 (1)",
      "  element e2 (2)",
      "  element e3 (1)",
      "  element e4 (1)",
      "  element e5 (1)",
      "  element e6 (1)",
      "  \u2026 and 1 more elements",
      "  rules in play: 1",
      "",
      "Process",
      "  Edited 6 files",
      "  ",
      "  loop: add-login (implement)",
      "  03-04 05:06  spec-approved ",
      "  03-04 06:10  tests-run      cmd=make test \u00b7 exit=0",
  };
  ASSERT_GE(lines.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected_tail.size()), lines.end()), expected_tail);
  EXPECT_EQ(lines.at(3), "Context  45,210 / 200,000 used (23%)");
  const std::string text = render(data);
  EXPECT_LT(text.find("Category"), text.find("\nTools\n"));
  EXPECT_LT(text.find("\nTools\n"), text.find("Edit"));
  EXPECT_LT(text.find("Edit"), text.find("Bash"));
  // Coloured output carries styles; plain output none.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(render(data, true).find('\x1b'), std::string::npos);
}

TEST(SessionPaneEntry, OutsideTextCannotStyleOrControlTheTerminal) {
  Json facts = Json::parse(R"({"written_files":[{"path":"x\u001b[31m[red]y[/red]","change":"added"}]})");
  SessionShowData data = available(facts);
  data.agent = "[bold]agent";
  const std::string coloured = render(data, true);
  EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos);
  const std::string plain = render(data);
  EXPECT_NE(plain.find("[bold]agent \u25c6 abc"), std::string::npos);
  EXPECT_NE(plain.find("x [31m[red]y[/red]"), std::string::npos);
}

TEST(SessionPaneEntry, ProcessSectionEdges) {
  // Steps alone: title and step lines, no loop line.
  SessionShowData steps = available(Json::parse(R"({"steps":[{"text":"Ran tests"}]})"));
  EXPECT_NE(render(steps).find("\nProcess\n  Ran tests\n"), std::string::npos);
  EXPECT_EQ(render(steps).find("loop:"), std::string::npos);
  // A summary without steps and without a loop; thirteen milestones.
  SessionShowData summary = available();
  Json milestones = Json::array();
  for (int i = 0; i < 13; ++i) milestones.push_back({{"kind", "tests-run"}});
  summary.process = {{"slug", "s"}, {"loop", nullptr}, {"milestones", milestones}};
  const std::string text = render(summary);
  EXPECT_NE(text.find("\nProcess\n  loop: s (?)\n  \u2026 1 earlier \u2014 see `velmor loop report`\n"), std::string::npos);
  // Nothing at all: no title.
  EXPECT_EQ(render(available()).find("Process"), std::string::npos);
  // One shipped row, one staged file without elements.
  SessionShowData one = available();
  one.shipped = Json::array({Json{{"sha", "abc"}}});
  one.impact = Json::parse(R"({"staged_files":["a"],"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})");
  const std::string small = render(one);
  EXPECT_NE(small.find("\nShipped 1 commit\n  abc  \n"), std::string::npos) << small;
  EXPECT_NE(small.find("\nStaged impact 1 file\n"), std::string::npos);
  EXPECT_EQ(small.find("rules in play"), std::string::npos);
}

}  // namespace
