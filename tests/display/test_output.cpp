#include "velmor/display/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::display::output {
namespace {

TEST(Output, ColourDecisionTable) {
  struct Row {
    bool tty;
    const char* no_color;
    const char* force_color;
    const char* term;
    bool colour;
  };
  const Row rows[] = {
      {true, nullptr, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, nullptr, true},
      {false, nullptr, nullptr, "xterm", false},
      {true, "1", nullptr, "xterm", false},
      {true, "", nullptr, "xterm", true},  // set but empty: ignored
      {true, nullptr, nullptr, "dumb", false},
      {false, nullptr, "1", nullptr, true},
      {false, nullptr, "", nullptr, false},  // set but empty: ignored
      {false, nullptr, "1", "dumb", true},   // forcing beats a dumb terminal
      {true, "1", "1", "xterm", false},      // asking for no colour beats forcing
      {false, "1", "1", nullptr, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "tty=" << r.tty << " NO_COLOR=" << (r.no_color ? r.no_color : "<unset>")
                                      << " FORCE_COLOR=" << (r.force_color ? r.force_color : "<unset>")
                                      << " TERM=" << (r.term ? r.term : "<unset>"));
    EXPECT_EQ(wants_colour(TerminalFacts{r.tty, r.no_color, r.force_color, r.term}), r.colour);
  }
}

// Sets or unsets an environment variable for the test's lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Output, ColourDecisionReadsTheEnvironment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    EnvVar no_color("NO_COLOR", nullptr);
    EnvVar force("FORCE_COLOR", nullptr);
    EXPECT_FALSE(wants_colour_for_fd(fds[1]));  // a pipe is no terminal
  }
  {
    EnvVar no_color("NO_COLOR", nullptr);
    EnvVar force("FORCE_COLOR", "1");
    EXPECT_TRUE(wants_colour_for_fd(fds[1]));
  }
  {
    EnvVar no_color("NO_COLOR", "1");
    EnvVar force("FORCE_COLOR", "1");
    EXPECT_FALSE(wants_colour_for_fd(fds[1]));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Tables fit COLUMNS, else the terminal they print to; a pipe or a test's stream has no width.
TEST(Output, TableWidthComesFromColumnsOrTheTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "0", "-4", "wide"}) {
    EnvVar columns("COLUMNS", unusable);
    EXPECT_EQ(terminal_width(fds[1]), std::nullopt) << (unusable ? unusable : "<unset>");
  }
  {
    EnvVar columns("COLUMNS", "120");
    EXPECT_EQ(terminal_width(fds[1]), 120u);
    std::ostringstream buffer;
    EXPECT_EQ(Console(buffer, false).width(), std::nullopt);
  }
  {
    EnvVar columns("COLUMNS", "7");
    std::FILE* file = ::fdopen(fds[1], "w");
    ASSERT_NE(file, nullptr);
    Table t;
    t.add_column("A");
    t.add_row({"one two"});
    Console(file, false).print(t);
    std::fclose(file);
  }
  std::string printed(256, '\0');
  printed.resize(static_cast<std::size_t>(
      std::max<ssize_t>(0, ::read(fds[0], printed.data(), printed.size()))));
  ::close(fds[0]);
  EXPECT_EQ(printed, "┏━━━━━┓\n┃ A   ┃\n┡━━━━━┩\n│ one │\n│ two │\n└─────┘\n");

  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
    GTEST_SKIP() << "no pseudo-terminal";
  int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  ASSERT_EQ(::ioctl(side, TIOCSWINSZ, &size), 0);
  {
    EnvVar columns("COLUMNS", nullptr);
    EXPECT_EQ(terminal_width(side), 100u);
  }
  {
    EnvVar columns("COLUMNS", "70");
    EXPECT_EQ(terminal_width(side), 70u);
  }
  ::close(side);
  ::close(terminal);
}

TEST(Output, StatusLines) {
  struct Row {
    Status kind;
    std::string message;
    std::string plain;
    std::string colour;
  };
  const std::vector<Row> rows = {
      {Status::info, "No plan found", "• No plan found", "\x1b[36m•\x1b[0m No plan found"},
      {Status::success, "[add-login] chain verified (3 records)", "✓ [add-login] chain verified (3 records)",
       "\x1b[1;32m✓\x1b[0m [add-login] chain verified (3 records)"},
      {Status::warning, "Cache is [bold]stale[/bold]", "! Cache is stale",
       "\x1b[1;33m!\x1b[0m \x1b[33mCache is \x1b[0m\x1b[1;33mstale\x1b[0m"},
      {Status::error, "Not in a git repository[/]", "✗ Not in a git repository",
       "\x1b[1;31m✗\x1b[0m \x1b[31mNot in a git repository\x1b[0m"},
      {Status::info, "first\nsecond", "• first\n  second", "\x1b[36m•\x1b[0m first\n  second"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(render_status(r.kind, r.message, false), r.plain);
    EXPECT_EQ(render_status(r.kind, r.message, true), r.colour);
  }
}

TEST(Output, CommandHeaderEscapesItsTitle) {
  EXPECT_EQ(render_command_header("state impact --live", false), "✦ state impact --live");
  EXPECT_EQ(render_command_header("[red]x", true), "\x1b[36m✦\x1b[0m \x1b[1m[red]x\x1b[0m");
}

TEST(Output, Panel) {
  EXPECT_EQ(render_panel("line one\n[bold]two[/bold]", "Done!", false),
            "╭─ Done! ──╮\n"
            "│ line one │\n"
            "│ two      │\n"
            "╰──────────╯");
  EXPECT_EQ(render_panel("x", "velmor Project Config", false),
            "╭─ velmor Project Config ─╮\n"
            "│ x                       │\n"
            "╰─────────────────────────╯");
  EXPECT_EQ(render_panel("日本", "", true),
            "╭──────╮\n"
            "│ 日本 │\n"
            "╰──────╯");
  // A tab would push the right border out of line.
  EXPECT_EQ(render_panel("a\tb\ncc", "", false),
            "╭─────╮\n"
            "│ a b │\n"
            "│ cc  │\n"
            "╰─────╯");
  EXPECT_EQ(render_panel("[dim]a[/dim]", "T", true),
            "╭─ T ─╮\n"
            "│ \x1b[2ma\x1b[0m   │\n"
            "╰─────╯");
}

TEST(Output, Sections) {
  const std::string list_body = "  [bold]lint[/bold] [dim](style)[/dim] [dim][disabled][/dim]";
  EXPECT_EQ(render_section("Skills", list_body, {.color = "green", .is_markdown = false, .markup = true}, false),
            "Skills\n──────\n  lint (style) [disabled]");
  EXPECT_EQ(render_section("Skills", list_body, {.color = "green", .is_markdown = false, .markup = true}, true),
            "\x1b[1;32mSkills\x1b[0m\n\x1b[32m──────\x1b[0m\n"
            "  \x1b[1mlint\x1b[0m \x1b[2m(style)\x1b[0m \x1b[2m[disabled]\x1b[0m");
  EXPECT_EQ(render_section("Raw", "[bold]x\x1b", {.color = "cyan", .is_markdown = false, .markup = false}, false),
            "Raw\n───\n[bold]x\u241b");
  EXPECT_EQ(render_section("Skill", "[bold]Lint[/bold]\n\n# Use\nrun *it*", {.is_markdown = true}, false),
            "Skill\n─────\nLint\n\nUse\n\nrun it");
  EXPECT_EQ(render_section("Empty", "", {}, false), "Empty\n─────");
  // An unknown colour name never throws; the title is still bold.
  EXPECT_EQ(render_section("T", "b", {.color = "no-such-colour"}, true), "\x1b[1mT\x1b[0m\n─\nb");
}

TEST(Output, EscapePrintsLiterally) {
  const std::string slug = "[bold]x\\";
  EXPECT_EQ(render_markup("[dim]" + escape(slug) + "[/dim]", false), slug);
}

TEST(Output, CaptureRoutesEveryPrinter) {
  std::ostringstream out;
  std::ostringstream err;
  {
    ScopedCapture capture(out, err, false);
    EXPECT_FALSE(is_decorated(console()));
    EXPECT_FALSE(is_decorated());
    console().print("[bold]x[/bold]");
    console().print();
    Table t;
    t.add_column("A");
    console().print(t);
    Console fresh = make_console();
    EXPECT_FALSE(is_decorated(fresh));
    fresh.print(std::string("[dim]y[/dim]"));
    command_header("session show");
    command_header("state impact", fresh);
    panel("p", "T");
    section_display("S", "b", "green", false, true);
    markdown("*m* [bold]n[/bold]");

    success("done");
    info("note");
    warning("careful");
    error("failed");
  }
  EXPECT_EQ(out.str(),
            "x\n"
            "\n"
            "┏━━━┓\n┃ A ┃\n┡━━━┩\n└───┘\n"
            "y\n"
            "✦ session show\n"
            "✦ state impact\n"
            "╭─ T ─╮\n│ p   │\n╰─────╯\n"
            "S\n─\nb\n"
            "m [bold]n[/bold]\n"
            "✓ done\n• note\n");
  // What the command did is a result; what went wrong is a diagnostic.
  EXPECT_EQ(err.str(), "! careful\n✗ failed\n");
  // The capture ends: the shared consoles write to the process streams again, not the buffers.
  const std::string captured = out.str();
  console().print("after the capture");
  EXPECT_EQ(out.str(), captured);
}

// A stream that counts how often it is flushed.
class CountingBuffer : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

TEST(Output, HeldFlushesWaitForTheEndOfTheHold) {
  CountingBuffer buffer;
  std::ostream stream(&buffer);
  Console console(stream, false);
  console.print("one");
  EXPECT_EQ(buffer.flushes, 1);
  {
    const HeldFlush held(console);
    {
      const HeldFlush inner(console);
      console.print("[bold]two[/bold]");
      console.write("three\n");
    }
    console.print("four");
    EXPECT_EQ(buffer.flushes, 1);
    EXPECT_EQ(buffer.str(), "one\ntwo\nthree\nfour\n");
  }
  EXPECT_EQ(buffer.flushes, 2);
  console.print("five");
  EXPECT_EQ(buffer.flushes, 3);
}

TEST(Output, CaptureWithColour) {
  std::ostringstream out;
  std::ostringstream err;
  {
    ScopedCapture capture(out, err, true);
    EXPECT_TRUE(is_decorated(console()));
    console().print("[green bold]ok[/green bold] \\[1]");
    make_console().print("[cyan]c[/]");
    error("[bold]x[/bold]");
  }
  EXPECT_EQ(out.str(), "\x1b[1;32mok\x1b[0m [1]\n\x1b[36mc\x1b[0m\n");
  EXPECT_EQ(err.str(), "\x1b[1;31m✗\x1b[0m \x1b[1;31mx\x1b[0m\n");
}

TEST(Output, Marks) {
  EXPECT_FALSE(GLINT.empty());
  EXPECT_FALSE(SPARK.empty());
  EXPECT_EQ(render_markup(std::string("  [dim]") + std::string(GLINT) + "[/dim] slug", false),
            "  " + std::string(GLINT) + " slug");
}

}  // namespace
}  // namespace velmor::display::output

namespace velmor::display::output {
namespace {

// Results on standard output, diagnostics on standard error; while a run prints data for
// programs (--json), standard output holds that data alone.
TEST(Output, StatusLinesGoWhereTheirKindBelongs) {
  struct Case {
    const char* name;
    bool data_run;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a run for people", false, "✓ done\n• note\n", "! careful\n✗ failed\n"},
      {"a data run", true, "", "✓ done\n• note\n! careful\n✗ failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    {
      ScopedCapture capture(out, err, false);
      const DataRun run(c.data_run);
      success("done");
      info("note");
      warning("careful");
      error("failed");
    }
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_FALSE(in_data_run());
}

TEST(Output, BoxesOnlyWhereTheTerminalCanDrawThem) {
  struct Case {
    LocaleFacts facts;
    bool boxes;
  };
  const Case cases[] = {
      {{"xterm-256color", nullptr, nullptr, "en_US.UTF-8"}, true},
      {{"xterm", nullptr, "C.utf8", nullptr}, true},
      {{"dumb", nullptr, nullptr, "en_US.UTF-8"}, false},
      {{"xterm", "C", nullptr, "en_US.UTF-8"}, false},  // LC_ALL wins
      {{"xterm", "", nullptr, "de_DE.utf8"}, true},     // an empty LC_ALL is unset
      {{"xterm", nullptr, nullptr, "POSIX"}, false},
      {{"xterm", nullptr, nullptr, nullptr}, false},  // no locale: C
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.facts.term) + " " + (c.facts.lc_all ? c.facts.lc_all : "-") + " " +
                 (c.facts.lang ? c.facts.lang : "-"));
    EXPECT_EQ(can_draw_boxes(c.facts), c.boxes);
  }
  std::ostringstream out, err;
  {
    ScopedCapture capture(out, err, false, true);
    Table t;
    t.add_column("A");
    t.add_row({"b"});
    console().print(t);
  }
  EXPECT_EQ(out.str(), "+---+\n| A |\n+===+\n| b |\n+---+\n");
}

}  // namespace
}  // namespace velmor::display::output
