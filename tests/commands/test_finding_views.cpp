// The findings table and detail view, compared as the markup lines they print.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmor/commands/finding_verbs.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::finding_verbs {
namespace {

using base::Json;
namespace output = display::output;

// What the console prints for these markup lines ("" is an empty line), in colour, so that
// styles count too.
std::string rendered(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += output::render_markup(line, true) + "\n";
  return out;
}

struct Printed {
  std::string out;
  std::string err;
};

Printed table(const std::vector<Json>& rows, const Json& count = 0) {
  std::ostringstream out, err;
  {
    output::ScopedCapture capture(out, err, true);
    render_table(rows, count);
  }
  return {out.str(), err.str()};
}

Printed detail(const Json& f) {
  std::ostringstream out, err;
  {
    output::ScopedCapture capture(out, err, true);
    render_detail(f);
  }
  return {out.str(), err.str()};
}

Json finding(const char* text) { return Json::parse(text); }

const std::string kBlank;

TEST(FindingsTable, EmptyPrintsOnlyTheSuccessLine) {
  const Printed p = table({}, 3);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, output::render_status(output::Status::success, "No findings.", true) + "\n");
}

TEST(FindingsTable, SortedBySeverityCategoryAndTime) {
  const std::vector<Json> rows = {
      finding(R"({"id":"i1","severity":"info","category":"quality","title":"I"})"),
      finding(R"({"id":"n1","title":"no severity"})"),
      finding(R"({"id":"c1","severity":"critical","category":"rules","title":"C"})"),
      finding(R"({"id":"e-sec","severity":"error","category":"security","title":"E sec"})"),
      finding(R"({"id":"e-late","severity":"error","category":"architecture","createdAt":"2026-02-01T00:00:00Z","title":"late"})"),
      finding(R"({"id":"e-early","severity":"error","category":"architecture","created_at":"2026-01-01T00:00:00Z","title":"early"})"),
      finding(R"({"id":"e-none","severity":"error","category":"architecture","title":"no time"})"),
      finding(R"({"id":"W1","severity":"warning","category":"impact","title":"same key 1"})"),
      finding(R"({"id":"W2","severity":"warning","category":"impact","title":"same key 2"})"),
      finding(R"({"id":"x","severity":"Error","category":"rules","title":"odd case"})"),
  };
  const Printed p = table(rows, 0);
  EXPECT_EQ(p.err, "");
  const auto row = [](const std::string& style, const std::string& sev, const std::string& cat,
                      const std::string& title, const std::string& id) {
    return std::vector<std::string>{"  [" + style + "]" + sev + "[/" + style + "]  [bold]" + cat + "[/bold]  " + title,
                                    "            [dim]id: " + id + "[/dim]"};
  };
  std::vector<std::string> expected = {kBlank, "  [bold]Findings[/bold]  [dim](10 total)[/dim]", kBlank};
  for (const auto& lines : {
           row("red", "error  ", "architecture ", "no time", "e-none"),
           row("red", "error  ", "architecture ", "early", "e-early"),
           row("red", "error  ", "architecture ", "late", "e-late"),
           row("red", "error  ", "security     ", "E sec", "e-sec"),
           row("yellow", "warning", "impact       ", "same key 1", "W1"),
           row("yellow", "warning", "impact       ", "same key 2", "W2"),
           row("cyan", "info   ", "quality      ", "I", "i1"),
           // Unknown severities rank after info, by category; a missing one shows as info.
           row("cyan", "info   ", "             ", "no severity", "n1"),
           row("dim", "critical", "rules        ", "C", "c1"),
           row("dim", "Error  ", "rules        ", "odd case", "x"),
       }) {
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  expected.push_back(kBlank);
  EXPECT_EQ(p.out, rendered(expected));
}

TEST(FindingsTable, RowDetails) {
  const std::string t90(90, 't');
  const std::string t91 = std::string(87, 'u') + "vwxy";
  struct Case {
    std::string name;
    Json row;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"90 characters stay whole", Json{{"severity", "info"}, {"title", t90}},
       {"  [cyan]info   [/cyan]  [bold]             [/bold]  " + t90}},
      {"91 are cut to 87 and dots", Json{{"severity", "info"}, {"title", t91}},
       {"  [cyan]info   [/cyan]  [bold]             [/bold]  " + std::string(87, 'u') + "..."}},
      {"no title, no id", Json{{"severity", "info"}, {"id", ""}},
       {"  [cyan]info   [/cyan]  [bold]             [/bold]  (untitled)"}},
      {"snake-case slug when the camel one is empty",
       Json{{"severity", "info"}, {"title", "T"}, {"featureSlug", ""}, {"feature_slug", "auth"}, {"id", 42}},
       {"  [cyan]info   [/cyan]  [bold]             [/bold]  T  [dim]auth[/dim]", "            [dim]id: 42[/dim]"}},
      {"long category printed whole", Json{{"severity", "info"}, {"category", "capabilities-x"}, {"title", "T"}},
       {"  [cyan]info   [/cyan]  [bold]capabilities-x[/bold]  T"}},
      {"platform text prints literally on one line",
       Json{{"severity", "info"}, {"title", "[red]x[/red]\nnext"}, {"id", "a[b]"}},
       {"  [cyan]info   [/cyan]  [bold]             [/bold]  \\[red]x\\[/red] next", "            [dim]id: a\\[b][/dim]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {kBlank, "  [bold]Findings[/bold]  [dim](1 total)[/dim]", kBlank};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back(kBlank);
    EXPECT_EQ(table({c.row}).out, rendered(expected));
  }
}

TEST(FindingsTable, HeaderCountsEveryRowAndTheDrift) {
  const std::vector<Json> rows(12, Json{{"severity", "info"}, {"title", "T"}});
  for (const auto& [count, note] : std::vector<std::pair<Json, std::string>>{
           {3, "  [dim](3 synthetic drift)[/dim]"}, {0, ""}, {nullptr, ""}}) {
    SCOPED_TRACE(count.dump());
    const std::string out = table(rows, count).out;
    const std::string header = rendered({"  [bold]Findings[/bold]  [dim](12 total)[/dim]" + note});
    EXPECT_EQ(out.substr(1, header.size()), header);
  }
}

TEST(FindingDetail, Table) {
  Json twelve = Json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back("item " + std::to_string(i));
  std::vector<std::string> ten_items = {"  [bold]Evidence:[/bold]"};
  for (int i = 1; i <= 10; ++i) ten_items.push_back("    - item " + std::to_string(i));
  ten_items.push_back(kBlank);
  const std::string long_title(120, 'L');
  struct Case {
    std::string name;
    Json f;
    std::vector<std::string> tail;  // after the title and severity lines
  };
  const std::vector<Case> cases = {
      {"bare", Json{{"title", long_title}}, {kBlank}},
      {"everything",
       Json{{"title", long_title},
            {"severity", "warning"},
            {"category", "architecture"},
            {"source", "drift-classifier"},
            {"featureSlug", "auth"},
            {"primitiveType", "element"},
            {"primitiveKey", "auth-service"},
            {"synthetic", true},
            {"detail", "Why it matters.\nSecond line."},
            {"suggestion", "Fix [it]."},
            {"evidence", twelve}},
       {}},
      {"primitive needs both, slug either", Json{{"title", long_title}, {"primitiveType", "element"}, {"feature_slug", "s"}},
       {"  [dim]feature_slug: s[/dim]", kBlank}},
      {"evidence that is no list", Json{{"title", long_title}, {"evidence", "text"}}, {kBlank}},
      {"empty evidence", Json{{"title", long_title}, {"evidence", Json::array()}}, {kBlank}},
      {"evidence mapping", Json{{"title", long_title}, {"evidence", Json{{"a", 1}}}}, {kBlank}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {kBlank, "  [bold]" + long_title + "[/bold]"};
    if (c.name == "everything") {
      expected.push_back(
          "  [yellow]warning[/yellow]  [bold]architecture[/bold]  [dim]source=drift-classifier[/dim]");
      expected.push_back("  [dim]feature_slug: auth[/dim]");
      expected.push_back("  [dim]primitive: element / auth-service[/dim]");
      expected.push_back("  [dim]synthetic drift finding (computed from PCL classification)[/dim]");
      expected.push_back(kBlank);
      expected.push_back("Why it matters.\nSecond line.");
      expected.push_back(kBlank);
      expected.push_back("  [bold]Suggestion:[/bold] Fix \\[it].");
      expected.push_back(kBlank);
      expected.insert(expected.end(), ten_items.begin(), ten_items.end());
    } else {
      expected.push_back("  [cyan]info[/cyan]  [bold][/bold]  [dim]source=(unknown)[/dim]");
      expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    }
    EXPECT_EQ(detail(c.f).out, rendered(expected));
  }
}

}  // namespace
}  // namespace velmor::commands::finding_verbs
