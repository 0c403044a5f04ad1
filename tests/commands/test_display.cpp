// The formatters of the cached context: the text they build, cache values printing literally.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"

#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/display.hpp"

namespace {

namespace cache_view = velmor::commands::cache_view;
using velmor::base::Json;

Json yaml(const char* text) { return velmor::base::load_yaml(text).value; }

TEST(FormatDeclarativeState, CompactShowsOneLinePerEntry) {
  const Json state = yaml(
      "metadata: {version: 3, serial: 12, commit_sha: 0123456789abcdef}\n"
      "architecture:\n"
      "  api-server: {type: service, description: Serves the API, facts: [a, b]}\n"
      "  bare: plain text\n"
      "data_model:\n"
      "  entities:\n"
      "    user: {description: A user}\n"
      "tech_stack: [python, redis]\n"
      "note: single\n");
  EXPECT_EQ(cache_view::format_declarative_state(state, nullptr, true),
            "[dim]version 3  serial 12  commit_sha 01234567[/dim]\n"
            "\n"
            "[bold]architecture[/bold]\n"
            "  [bold]api-server[/bold] [dim](service)[/dim] — Serves the API\n"
            "  [bold]bare[/bold]: plain text\n"
            "\n"
            "[bold]data_model[/bold]\n"
            "  [bold]user[/bold] — A user\n"
            "\n"
            "[bold]tech_stack[/bold]\n"
            "  • python\n"
            "  • redis\n"
            "\n"
            "[bold]note[/bold]\n"
            "  single");
}

TEST(FormatDeclarativeState, FullFormAddsFieldsAndMapFiles) {
  const Json state = yaml("architecture:\n  api: {type: service, facts: [Uses JWT], owner: {team: core}}\n");
  const Json map = yaml("architecture.api:\n  - {file: src/api.py, methods: [get, post], role: entry}\n  - src/util/\n");
  EXPECT_EQ(cache_view::format_declarative_state(state, &map, false),
            "[bold]architecture[/bold]\n"
            "  [bold]api[/bold] [dim](service)[/dim]\n"
            "    [bold]type[/bold]: service\n"
            "    [bold]facts[/bold]:\n"
            "      • Uses JWT\n"
            "    [bold]owner[/bold]:\n"
            "      [bold]team[/bold]: core\n"
            "    [dim]files:[/dim]\n"
            "      src/api.py [dim](get, post)[/dim] — entry\n"
            "      src/util/");
}

TEST(FormatDeclarativeState, CacheValuesPrintLiterally) {
  const Json state = yaml("\"[red]cat\": {\"[bold]x\": {description: \"a\\e[31m[/dim]b\"}}\n");
  const std::string text = cache_view::format_declarative_state(state, nullptr, true);
  EXPECT_EQ(text, "[bold]\\[red]cat[/bold]\n  [bold]\\[bold]x[/bold] — a \\[31m\\[/dim]b");
}

TEST(RenderHelpers, ValuesTakeTheirTextForm) {
  std::vector<std::string> lines;
  cache_view::render_dict(lines, yaml("a: true\nb: null\nc: 2024-01-02\nd: [1, {k: v}]\ne: []\n"),
                          2);
  EXPECT_EQ(lines, (std::vector<std::string>{"  [bold]a[/bold]: True", "  [bold]b[/bold]: None",
                                             "  [bold]c[/bold]: 2024-01-02", "  [bold]d[/bold]:",
                                             "    • 1", "    •", "      [bold]k[/bold]: v",
                                             "  [bold]e[/bold]: \\[]"}));
  EXPECT_EQ(cache_view::format_file_entry(yaml("file: a[1].py\nrole: x")), "a\\[1].py — x");
  EXPECT_EQ(cache_view::format_file_entry(Json(7)), "7");
}

TEST(CheckCache, ReturnsOnlyForACacheFolder) {
  velmor::testing::TempDir dir;
  std::ostringstream out, err;
  velmor::display::output::ScopedCapture capture(out, err, false);
  const auto status_of = [&](const std::filesystem::path& cache_dir) {
    try {
      cache_view::check_cache(dir.path(), cache_dir);
      return 0;
    } catch (const velmor::cli::Exit& e) {
      return e.status();
    }
  };
  EXPECT_EQ(status_of(dir.path() / "missing"), 1);
  EXPECT_NE(err.str().find("No local cache found (" + (dir.path() / "missing").string() +
                           " is not there). "),
            std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("velmor sync"), std::string::npos) << err.str();
  dir.write("file", "x");
  EXPECT_EQ(status_of(dir.path() / "file"), 1);
  EXPECT_NE(err.str().find("is not a directory"), std::string::npos);
  EXPECT_EQ(status_of(dir.path()), 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
