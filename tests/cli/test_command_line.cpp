/*
 * Exercises the command-line layer against a small command tree that make_root builds once. The
 * tree holds groups, commands, options, flags, arguments, a hidden command and a lazily built
 * group. run_with captures both consoles into string streams, feeds its input through a temporary
 * file as standard input, and clears g_seen before each run. The record() callbacks then fill
 * g_seen with every parameter's rendered value and source, which tests read back through seen().
 * Tests cover usage errors, value parsing, help layout, exit statuses for failures, prompts,
 * styling and Ctrl-C handling.
 */
#include "velmor/base/failure.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::cli {
namespace {

// ---- a small command tree shaped like the real groups ------------------------------------------

// What the last callback saw.
struct Seen {
  // Full command path as the context reports it, for example "tool state impact".
  std::string command;
  // Pairs of destination name and rendered value, in the order the command declares its
  // parameters.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, Source>> sources;
};
// Global so the capture-less callbacks can reach it; run_with resets it, so an empty command means
// no callback ran.
Seen g_seen;

// Renders a value as the expectations spell it: none, true/false, quoted text, a plain number, or
// a bracketed comma list such as [a,b]. The list case is the only alternative left once the others
// are excluded.
std::string describe(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "none";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  std::string out = "[";
  // The comma goes in only once something follows the opening bracket, so ["a","b"] becomes [a,b]
  // and an empty list becomes [].
  for (const auto& item : std::get<std::vector<std::string>>(v)) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

// A callback that records every value of its command.
Command::Callback record() {
  // Each call overwrites the earlier record, so a test sees only the last command that ran.
  return [](Context& ctx) {
    g_seen.command = ctx.command_path();
    g_seen.values.clear();
    g_seen.sources.clear();
    // Walks the declared parameters rather than the given ones, so defaults and unset values are
    // recorded too.
    for (const Param* p : ctx.command().params()) {
      g_seen.values.emplace_back(p->dest(), describe(ctx.value(p->dest())));
      g_seen.sources.emplace_back(p->dest(), ctx.source(p->dest()));
    }
    return EXIT_OK;
  };
}

std::string seen(const std::string& dest) {
  for (const auto& [name, value] : g_seen.values) {
    if (name == dest) return value;
  }
  // Marks a destination the command does not declare, so a test asking for a wrong name fails
  // visibly.
  return "<absent>";
}

// Counts how often lazy_group is built, so tests can tell whether a lazy group was constructed.
int g_lazy_builds = 0;

Command lazy_group() {
  ++g_lazy_builds;
  Command group = Command::group("lazy", "Built when needed.");
  group.command("ping", "Answer.").callback(record());
  return group;
}

// Each "\b" line marks the following block, which group help keeps with its line breaks and adds
// indentation to instead of rewrapping it. The marker lines themselves do not appear in the
// output.
const char* const kLedgerHelp =
    "Record and inspect the process ledger for in-flight changes.\n"
    "\n"
    "\b\n"
    "Milestone kinds — how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    review-round      one round of review happened (--round, monotonic)\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor ledger mark review-clean --round 2\n"
    "    velmor ledger show --verify";

// Builds the shared test tree; tests rely on these exact names, help texts and defaults in their
// expected output.
Command make_root() {
  Command root = Command::group("tool", "A tool for tests.");
  root.version_option("1.2.3");

  // add() returns a reference to the stored group, which is then filled in place.
  Command& ledger = root.add(Command::group("ledger", kLedgerHelp));
  Command& mark = ledger.command("mark", "Append a validated milestone to the active change's ledger.");
  mark.argument("kind");
  mark.option({"--slug"}).help("Change slug (default: active loop binding).");
  // The second argument overrides the destination; without it, "--from-hook" is stored as
  // "from_hook".
  mark.option({"--round"}, "round_").integer().help("Review round number (monotonic).");
  mark.option({"--evidence"}).multiple().help("Evidence key=value (repeatable).");
  mark.flag({"--from-hook"}).help("Hook invocation: read stdin payload, always exit 0.");
  mark.option({"--agent"}, "agent_")
      .help("Agent identity (hook rows pass this explicitly; env detection can misattribute when several "
            "agents share a machine).");
  mark.flag({"--json"}, "as_json").help("Print the appended record as JSON.");
  // The kind argument selects which failure to provoke, matching the cases in the failure and
  // usage-error tests; any other kind is recorded normally.
  mark.callback([](Context& ctx) {
    const std::string kind = *ctx.text("kind");
    if (kind == "bad") throw UsageError("evidence must be key=value, got 'x'");
    if (kind == "fail") throw CommandError("Not in a git repository");
    if (kind == "boom") throw std::runtime_error("disk on fire");
    if (kind == "refused") throw base::Failure("HTTP 409: key taken");
    // A failure of the usage kind is shown with the command's usage line and exits with
    // EXIT_USAGE, unlike the plain failure above.
    if (kind == "unservable") throw base::Failure("unknown scope 'x'", base::Failure::Kind::usage);
    if (kind == "abort") throw Abort();
    if (kind == "interrupt") throw Interrupted();
    if (kind == "exit3") throw Exit(3);
    // A returned number becomes the exit status, with nothing printed.
    if (kind == "four") return 4;
    return record()(ctx);
  });
  Command& show = ledger.command("show", "Raw ledger records for a change (forensic view).");
  show.option({"--limit"}).integer().help("Show only the last N records.");
  show.flag({"--verify"}).help("Verify the hash chain and report the result.");
  show.callback(record());
  // Hidden from help and from typo suggestions, but subcommand_paths still lists it.
  ledger.command("secret", "Not listed.").hidden().callback(record());

  Command& state = root.add(Command::group("state", "Navigate project state."));
  Command& lookup = state.command("lookup", "Look up which architecture elements a file belongs to.");
  // Required with a short alias, so the missing-option message names both spellings.
  lookup.option({"--file", "-f"}, "filepath").required().help("File path to look up.");
  lookup.option({"--format"}, "fmt").choice({"brief", "full"}).default_value("brief").help("Output format.");
  lookup.callback(record());
  Command& impact = state.command("impact", "Show how changes affect project architecture.");
  impact.option({"--file", "-f"}, "plan_file").path().help("Analyze a plan/spec file instead of uncommitted changes.");
  impact.flag({"--verbose", "-v"}).help("Show relevant facts per element (also works with --live).");
  impact.flag({"--brief"}).help("Hide element facts (show only element names).");
  // Hidden from help, yet still parsed and validated and given its default of 500.
  impact.option({"--debounce"}).integer().default_value(500).hidden().help("Debounce interval in milliseconds.");
  // A lasting command is reported to the before-command hook with " (lasting)".
  impact.lasting().callback(record());
  Command& diff = state.command("diff", "Show diff between two .velmorstate versions.");
  diff.option({"--format"}, "fmt").choice({"yaml", "json"}).default_value("yaml").help("Output format");
  diff.option({"--mode"}).choice({"a", "b"}).required().help("A required choice.");
  diff.callback(record());

  Command& session = root.add(Command::group("session", "Inspect the session you are in."));
  // Running the bare group calls "show" instead of printing the group's help.
  session.default_command("show");
  session.command("show", "Show this session.").callback(record());
  // The metavar renames the argument in usage and errors to STATUS, while the value stays under
  // status_value.
  session.command("status", "Record this turn's task status.").callback(record()).argument("status_value").metavar("STATUS");

  Command& project = root.add(Command::group("project", "Manage velmor projects."));
  Command& create = project.command("create", "Create a new velmor project via the API.");
  create.option({"--title", "-t"}).required().help("Project title");
  create.option({"--description", "-d"}).default_value("").help("Project description (optional)");
  // The slash pair declares both spellings for one boolean; the last one given wins, and the
  // default is true.
  create.flag({"--connect/--no-connect"}, "connect_repo").default_value(true).help("Connect this repo (default: yes)");
  create.callback(record());

  Command& workspace = root.add(Command::group("workspace", "Manage the folders this machine works in."));
  // Existence and a directory are demanded, so both a missing path and a plain file fail with
  // their own messages.
  workspace.command("add", "Register a folder as a workspace.")
      .callback(record())
      .argument("path")
      .path({.exists = true, .file_okay = false, .dir_okay = true, .readable = true});

  Command& findings = root.add(Command::group("findings", "List and inspect check findings."));
  Command& list = findings.command("list", "List findings.");
  // The false makes matching case-insensitive; the value handed on is the declared spelling, so
  // "ERROR" arrives as 'error'.
  list.option({"--severity"}).choice({"error", "warning", "info"}, false).help("Only this severity.");
  // Only options marked this way print "[default: ...]" in help.
  list.option({"--scope"}).choice({"auto", "personal"}).default_value("auto").show_default().help("Ownership scope.");
  list.option({"--tag", "-t"}).multiple().help("Freeform tag (repeatable)");
  list.callback(record());

  // Registered by name only; lazy_group runs when the group is needed for a run or for its help
  // line.
  root.add_lazy("lazy", &lazy_group);
  return root;
}

// Built on first use and shared by every test, so the lazy group inside it is built at most once
// for this tree.
const Command& root() {
  static const Command command = make_root();
  return command;
}

// ---- running with captured streams ---------------------------------------------------------

struct Result {
  int status;
  std::string out;
  std::string err;
};

// The run prints through the shared consoles; they write into these buffers meanwhile.
Result run_with(const std::vector<std::string>& args, const std::string& input = "",
                const Command& command = root(), int columns = 80, bool colour = false) {
  // Both streams are filled through ScopedCapture while the run lasts and read after it ends.
  std::ostringstream out;
  std::ostringstream err;
  const display::output::ScopedCapture capture(out, err, colour);
  // The input goes through a real FILE so prompts read it exactly as they would read standard
  // input.
  std::FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // Rewinding is needed because writing left the position at the end, where the first read would
  // already hit end of file.
  std::rewind(in);
  // Cleared here so that a run which never reaches a callback leaves g_seen.command empty.
  g_seen = {};
  const int status = run(command, args, Io{in, columns});
  // The file is closed after the run, and std::tmpfile files are removed when closed.
  std::fclose(in);
  return {status, out.str(), err.str()};
}

// Builds the expected stderr for a usage error, for example "Usage: tool [OPTIONS] COMMAND
// [ARGS]...\nTry 'tool --help' for help.\n\nError: No such command 'bogus'.\n".
std::string usage_error(const std::string& usage, const std::string& path, const std::string& message) {
  return usage + "\nTry '" + path + " --help' for help.\n\nError: " + message + "\n";
}

// ---- usage errors ----------------------------------------------------------------------------

TEST(CommandLine, UsageErrorsPrintUsageHintAndOneErrorLine) {
  // Usage lines for the three levels the cases below fail at.
  const std::string mark = "Usage: tool ledger mark [OPTIONS] KIND";
  const std::string ledger = "Usage: tool ledger [OPTIONS] COMMAND [ARGS]...";
  const std::string top = "Usage: tool [OPTIONS] COMMAND [ARGS]...";
  const struct {
    std::vector<std::string> args;
    std::string usage;
    std::string path;
    std::string message;
  } cases[] = {
      {{"--bogus"}, top, "tool", "No such option: --bogus."},
      {{"bogus"}, top, "tool", "No such command 'bogus'."},
      {{"--verion"}, top, "tool", "No such option: --verion. Did you mean --version?"},
      {{"--version=2"}, top, "tool", "Option '--version' does not take a value."},
      {{"ledger", "bogus"}, ledger, "tool ledger", "No such command 'bogus'."},
      {{"ledger", "it's"}, ledger, "tool ledger", "No such command \"it's\"."},
      // A typo gets the names it resembles, as options do; hidden commands are never offered.
      {{"sesion"}, top, "tool", "No such command 'sesion'. Did you mean session?"},
      {{"stat"}, top, "tool", "No such command 'stat'. Did you mean state?"},
      {{"ledger", "shw"}, ledger, "tool ledger", "No such command 'shw'. Did you mean show?"},
      {{"ledger", "secrt"}, ledger, "tool ledger", "No such command 'secrt'."},
      {{"ledger", "--"}, ledger, "tool ledger", "Missing command."},
      {{"ledger", "mark", "--bogus"}, mark, "tool ledger mark", "No such option: --bogus."},
      {{"ledger", "mark", "x", "--jsn"},
       mark,
       "tool ledger mark",
       "No such option: --jsn. Did you mean --json?"},
      {{"ledger", "mark", "x", "-z"}, mark, "tool ledger mark", "No such option: -z."},
      {{"ledger", "mark"}, mark, "tool ledger mark", "Missing argument 'KIND'."},
      {{"ledger", "mark", "x", "--slug"},
       mark,
       "tool ledger mark",
       "Option '--slug' requires an argument."},
      {{"ledger", "mark", "x", "--json=1"},
       mark,
       "tool ledger mark",
       "Option '--json' does not take a value."},
      {{"ledger", "mark", "x", "--round", "two"},
       mark,
       "tool ledger mark",
       "Invalid value for '--round': 'two' is not a valid integer."},
      {{"ledger", "mark", "a", "b"}, mark, "tool ledger mark", "Got unexpected extra argument (b)"},
      // A failure of the usage kind, thrown by the command, reads as its usage error.
      {{"ledger", "mark", "unservable"}, mark, "tool ledger mark", "unknown scope 'x'"},
      {{"ledger", "mark", "a", "b", "c"},
       mark,
       "tool ledger mark",
       "Got unexpected extra arguments (b c)"},
      // Values are checked in the order given, before missing ones are reported.
      {{"ledger", "mark", "--round", "x"},
       mark,
       "tool ledger mark",
       "Invalid value for '--round': 'x' is not a valid integer."},
      // A usage error raised by the command itself.
      {{"ledger", "mark", "bad"}, mark, "tool ledger mark", "evidence must be key=value, got 'x'"},
      {{"state", "lookup"},
       "Usage: tool state lookup [OPTIONS]",
       "tool state lookup",
       "Missing option '--file' / '-f'."},
      {{"state", "lookup", "-f", "a", "--format", "BRIEF"},
       "Usage: tool state lookup [OPTIONS]",
       "tool state lookup",
       "Invalid value for '--format': 'BRIEF' is not one of 'brief', 'full'."},
      {{"state", "impact", "-f", "/no/such/plan.md"},
       "Usage: tool state impact [OPTIONS]",
       "tool state impact",
       "Invalid value for '--file' / '-f': Path '/no/such/plan.md' does not exist."},
      {{"state", "impact", "--debounce", "soon"},
       "Usage: tool state impact [OPTIONS]",
       "tool state impact",
       "Invalid value for '--debounce': 'soon' is not a valid integer."},
      {{"state", "diff"},
       "Usage: tool state diff [OPTIONS]",
       "tool state diff",
       "Missing option '--mode'. Choose from:\n\ta,\n\tb"},
      {{"session", "status"},
       "Usage: tool session status [OPTIONS] STATUS",
       "tool session status",
       "Missing argument 'STATUS'."},
      {{"project", "create", "--no-connect"},
       "Usage: tool project create [OPTIONS]",
       "tool project create",
       "Missing option '--title' / '-t'."},
      {{"workspace", "add", "/no/such/dir"},
       "Usage: tool workspace add [OPTIONS] PATH",
       "tool workspace add",
       "Invalid value for 'PATH': Directory '/no/such/dir' does not exist."},
      {{"findings", "list", "--severity", "fatal"},
       "Usage: tool findings list [OPTIONS]",
       "tool findings list",
       "Invalid value for '--severity': 'fatal' is not one of 'error', 'warning', 'info'."},
  };
  // Every case must exit with EXIT_USAGE, print nothing to stdout, and print exactly the usage,
  // hint and one error line to stderr.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined words label any failing expectation with the case that caused it.
    SCOPED_TRACE(joined);
    const Result r = run_with(c.args);
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_error(c.usage, c.path, c.message));
  }
}

TEST(CommandLine, PathChecksTellFilesFromDirectories) {
  // The process id keeps this folder apart from other test processes running at the same time.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmor-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "plan.md").string();
  std::ofstream(file) << "plan\n";

  // The workspace argument demands a directory, so an existing file is refused as "is a file".
  Result r = run_with({"workspace", "add", file});
  EXPECT_EQ(r.status, EXIT_USAGE);
  EXPECT_EQ(r.err, usage_error("Usage: tool workspace add [OPTIONS] PATH", "tool workspace add",
                               "Invalid value for 'PATH': Directory '" + file + "' is a file."));

  r = run_with({"workspace", "add", dir.string()});
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_EQ(seen("path"), "'" + dir.string() + "'");

  // The --file option of impact accepts the same file, since it only checks that the path exists.
  r = run_with({"state", "impact", "-f", file});
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_EQ(seen("plan_file"), "'" + file + "'");
  // Only EXPECT checks come before this line, so the folder is removed even when one of them
  // fails.
  std::filesystem::remove_all(dir);
}

// ---- values ------------------------------------------------------------------------------------

TEST(CommandLine, ValuesReachTheCommand) {
  // Each case names one destination and its rendered value as describe() spells it.
  const struct {
    std::vector<std::string> args;
    std::string dest;
    std::string expected;
  } cases[] = {
      {{"ledger", "mark", "tests-run"}, "kind", "'tests-run'"},
      {{"ledger", "mark", "k"}, "slug", "none"},
      {{"ledger", "mark", "k"}, "round_", "none"},
      {{"ledger", "mark", "k"}, "evidence", "[]"},
      {{"ledger", "mark", "k"}, "from_hook", "false"},
      // A repeated option keeps its last value; a repeatable one collects them all.
      {{"ledger", "mark", "k", "--slug", "a", "--slug", "b"}, "slug", "'b'"},
      {{"ledger", "mark", "k", "--evidence", "a=1", "--evidence=b=2"}, "evidence", "[a=1,b=2]"},
      {{"ledger", "mark", "k", "--round", "007"}, "round_", "7"},
      {{"ledger", "mark", "k", "--round=-3"}, "round_", "-3"},
      // Options may come before the argument; "--" makes the rest positional.
      {{"ledger", "mark", "--from-hook", "k"}, "from_hook", "true"},
      {{"ledger", "mark", "--", "-k"}, "kind", "'-k'"},
      // An option's value is the next word, even when it looks like an option.
      {{"ledger", "mark", "k", "--slug", "--json"}, "slug", "'--json'"},
      {{"state", "lookup", "-f", "a.py"}, "fmt", "'brief'"},
      {{"state", "lookup", "-fa.py"}, "filepath", "'a.py'"},
      {{"state", "lookup", "--file=a.py", "--format", "full"}, "fmt", "'full'"},
      // Short flags combine; the last letter may take a value.
      {{"state", "impact", "-vf", "/"}, "verbose", "true"},
      {{"state", "impact", "-vf", "/"}, "plan_file", "'/'"},
      {{"state", "impact"}, "debounce", "500"},
      {{"state", "impact", "--debounce", "200"}, "debounce", "200"},
      {{"project", "create", "-t", "My Service"}, "connect_repo", "true"},
      {{"project", "create", "-t", "x", "--no-connect"}, "connect_repo", "false"},
      {{"project", "create", "-t", "x", "--no-connect", "--connect"}, "connect_repo", "true"},
      {{"project", "create", "-t", "x"}, "description", "''"},
      // Case-insensitive choices hand over the declared spelling.
      {{"findings", "list", "--severity", "ERROR"}, "severity", "'error'"},
      {{"findings", "list", "-t", "a", "-t", "b"}, "tag", "[a,b]"},
      {{"session", "status", "done"}, "status_value", "'done'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = run_with(c.args);
    // On failure the captured stderr is printed, showing which usage error was hit.
    EXPECT_EQ(r.status, EXIT_OK) << r.err;
    EXPECT_EQ(seen(c.dest), c.expected);
  }
}

// A standalone command, not a group, tests arguments split by "--".
TEST(CommandLine, ArgumentsTakeEveryWordLeftAndThoseAfterDashesApart) {
  Command history("history", "Commits as git picks them.");
  // An optional multiple argument takes every positional word before "--", including none.
  history.argument("range").required(false).multiple();
  // after_dashes sends the words after "--" to this argument, even ones that look like options
  // such as "-x".
  history.argument("path").after_dashes();
  history.option({"-n"}, "count").integer();
  history.callback(record());
  const struct {
    std::vector<std::string> args;
    std::string range;
    std::string path;
  } cases[] = {
      {{}, "[]", "[]"},
      {{"main..topic", "v1"}, "[main..topic,v1]", "[]"},
      {{"a", "-n", "3", "b", "--", "src", "-x"}, "[a,b]", "[src,-x]"},
      {{"--", "a"}, "[]", "[a]"},
      {{"a", "--"}, "[a]", "[]"},
  };
  // For example, "a -n 3 b -- src -x" gives range [a,b] and path [src,-x], since -n takes 3 and
  // the options in between do not split the range.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = run_with(c.args, "", history);
    EXPECT_EQ(r.status, EXIT_OK) << r.err;
    EXPECT_EQ(seen("range"), c.range);
    EXPECT_EQ(seen("path"), c.path);
  }
  // Usage shows the optional repeatable range and the words taken after the dashes.
  EXPECT_NE(run_with({"--help"}, "", history)
                .out.find("Usage: history [OPTIONS] [RANGE]... [-- PATH...]"),
            std::string::npos);
  // Without such an argument the words after "--" stay positional.
  run_with({"ledger", "mark", "--", "-k"});
  // A command with no after_dashes argument treats "--" as the end of options, so "-k" becomes the
  // kind.
  EXPECT_EQ(seen("kind"), "'-k'");
}

TEST(CommandLine, SourceTellsGivenFromDefault) {
  // 500 equals the default, but a value given on the command line still reports
  // Source::command_line.
  run_with({"state", "impact", "--debounce", "500"});
  ASSERT_EQ(g_seen.command, "tool state impact");
  for (const auto& [dest, source] : g_seen.sources) {
    SCOPED_TRACE(dest);
    // Every other parameter, given nothing, must report Source::default_value.
    EXPECT_EQ(source, dest == "debounce" ? Source::command_line : Source::default_value);
  }
}

TEST(CommandLine, GroupWithoutSubcommandShowsHelpOrRunsItsDefault) {
  // A group without a default command prints the same help as --help and exits with EXIT_OK.
  const Result help = run_with({"ledger"});
  EXPECT_EQ(help.status, EXIT_OK);
  EXPECT_EQ(help.out, run_with({"ledger", "--help"}).out);
  EXPECT_EQ(help.err, "");

  const Result bare = run_with({"session"});
  EXPECT_EQ(bare.status, EXIT_OK);
  // The session group falls back to its default command, show.
  EXPECT_EQ(g_seen.command, "tool session show");

  run_with({"session", "status", "done"});
  EXPECT_EQ(g_seen.command, "tool session status");
}

// The entry point sets what holds for the whole process by the command about to run, before its
// callback; a command that keeps running says so.
TEST(CommandLine, TheEntryPointSeesTheCommandTheArgumentsNameBeforeItRuns) {
  // Static so the capture-less hook below can append to it.
  static std::vector<std::string> before;
  set_before_command([](const Command& command) {
    // The suffix " after it ran" would show that the callback had already run, since run_with
    // clears g_seen and only a callback fills it.
    before.push_back(command.name() + (command.is_lasting() ? " (lasting)" : "") +
                     (g_seen.command.empty() ? "" : " after it ran"));
  });
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> before;
  } cases[] = {
      {{"ledger", "show", "--limit", "2"}, {"show"}},
      {{"state", "impact"}, {"impact (lasting)"}},
      {{"session"}, {"session", "show"}},  // the group's own callback runs its default
      {{"ledger"}, {}},                    // its help
      {{"ledger", "mark"}, {}},            // a usage error
      {{"--version"}, {}},
  };
  // Help, usage errors and --version never reach a command, so their hook lists stay empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    before.clear();
    run_with(c.args);
    EXPECT_EQ(before, c.before);
  }
  // The hook is process-wide and is cleared so later tests run without it.
  set_before_command(nullptr);
}

// ---- failures ----------------------------------------------------------------------------------

TEST(CommandLine, FailuresOfTheCommandEndWithOneLine) {
  // Each kind selects a branch of mark's callback; the errors end with one line on stderr and
  // nothing on stdout.
  const struct {
    std::string kind;
    int status;
    std::string err;
  } cases[] = {
      {"fail", 1, "\u2717 Not in a git repository\n"},
      {"boom", 1, "\u2717 disk on fire\n"},
      {"refused", 1, "\u2717 HTTP 409: key taken\n"},
      {"abort", 1, "Aborted!\n"},
      {"interrupt", 130, "\nAborted!\n"},
      {"exit3", 3, ""},
      {"four", 4, ""},
  };
  // For example, "fail" exits 1 with the cross mark before its message, and "interrupt" exits 130
  // after a newline that moves past the ^C on the terminal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Result r = run_with({"ledger", "mark", c.kind});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- help --------------------------------------------------------------------------------------

TEST(CommandLine, CommandHelpListsOptionsInDeclarationOrder) {
  // Options appear in declaration order with --help last. A help text longer than the 80-column
  // width continues on lines indented to the help column.
  const Result r = run_with({"ledger", "mark", "--help"});
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_EQ(r.out,
            "Usage: tool ledger mark [OPTIONS] KIND\n"
            "\n"
            "  Append a validated milestone to the active change's ledger.\n"
            "\n"
            "Options:\n"
            "  --slug TEXT      Change slug (default: active loop binding).\n"
            "  --round INTEGER  Review round number (monotonic).\n"
            "  --evidence TEXT  Evidence key=value (repeatable).\n"
            "  --from-hook      Hook invocation: read stdin payload, always exit 0.\n"
            "  --agent TEXT     Agent identity (hook rows pass this explicitly; env\n"
            "                   detection can misattribute when several agents share a\n"
            "                   machine).\n"
            "  --json           Print the appended record as JSON.\n"
            "  -h, --help       Show this message and exit.\n");
}

// Required options say so after their help, choices replace the metavar with [a|b], and hidden
// options such as --debounce are left out.
TEST(CommandLine, HelpMarksRequiredDefaultsChoicesAndHidesHidden) {
  EXPECT_EQ(run_with({"state", "lookup", "--help"}).out,
            "Usage: tool state lookup [OPTIONS]\n"
            "\n"
            "  Look up which architecture elements a file belongs to.\n"
            "\n"
            "Options:\n"
            "  -f, --file TEXT        File path to look up.  [required]\n"
            "  --format [brief|full]  Output format.\n"
            "  -h, --help             Show this message and exit.\n");
  EXPECT_EQ(run_with({"state", "impact", "--help"}).out,
            "Usage: tool state impact [OPTIONS]\n"
            "\n"
            "  Show how changes affect project architecture.\n"
            "\n"
            "Options:\n"
            "  -f, --file PATH  Analyze a plan/spec file instead of uncommitted changes.\n"
            "  -v, --verbose    Show relevant facts per element (also works with --live).\n"
            "  --brief          Hide element facts (show only element names).\n"
            "  -h, --help       Show this message and exit.\n");
  EXPECT_EQ(run_with({"project", "create", "--help"}).out,
            "Usage: tool project create [OPTIONS]\n"
            "\n"
            "  Create a new velmor project via the API.\n"
            "\n"
            "Options:\n"
            "  -t, --title TEXT          Project title  [required]\n"
            "  -d, --description TEXT    Project description (optional)\n"
            "  --connect / --no-connect  Connect this repo (default: yes)\n"
            "  -h, --help                Show this message and exit.\n");
  // The severity term is too long to share its line, so its help starts on the next line at the
  // common column, and --scope shows its default.
  EXPECT_EQ(run_with({"findings", "list", "--help"}).out,
            "Usage: tool findings list [OPTIONS]\n"
            "\n"
            "  List findings.\n"
            "\n"
            "Options:\n"
            "  --severity [error|warning|info]\n"
            "                                  Only this severity.\n"
            "  --scope [auto|personal]         Ownership scope.  [default: auto]\n"
            "  -t, --tag TEXT                  Freeform tag (repeatable)\n"
            "  -h, --help                      Show this message and exit.\n");
}

// Group help renders the marked blocks line for line and lists visible commands sorted; the hidden
// "secret" is left out.
TEST(CommandLine, GroupHelpKeepsMarkedBlocksAndListsCommandsSorted) {
  const Result r = run_with({"ledger", "--help"});
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_EQ(r.out,
            "Usage: tool ledger [OPTIONS] COMMAND [ARGS]...\n"
            "\n"
            "  Record and inspect the process ledger for in-flight changes.\n"
            "\n"
            "  Milestone kinds — how the work went:\n"
            "      spec-approved     a human approved the plan (--ref captures its hash)\n"
            "      review-round      one round of review happened (--round, monotonic)\n"
            "\n"
            "  Examples:\n"
            "      velmor ledger mark review-clean --round 2\n"
            "      velmor ledger show --verify\n"
            "\n"
            "Options:\n"
            "  -h, --help  Show this message and exit.\n"
            "\n"
            "Commands:\n"
            "  mark  Append a validated milestone to the active change's ledger.\n"
            "  show  Raw ledger records for a change (forensic view).\n");
}

TEST(CommandLine, RootHelpAndVersion) {
  const Result help = run_with({"--help"});
  EXPECT_EQ(help.status, EXIT_OK);
  // Commands are sorted by name, not by the order make_root added them, and the lazy group appears
  // with its help.
  EXPECT_EQ(help.out,
            "Usage: tool [OPTIONS] COMMAND [ARGS]...\n"
            "\n"
            "  A tool for tests.\n"
            "\n"
            "Options:\n"
            "  --version   Show the version and exit.\n"
            "  -h, --help  Show this message and exit.\n"
            "\n"
            "Commands:\n"
            "  findings   List and inspect check findings.\n"
            "  lazy       Built when needed.\n"
            "  ledger     Record and inspect the process ledger for in-flight changes.\n"
            "  project    Manage velmor projects.\n"
            "  session    Inspect the session you are in.\n"
            "  state      Navigate project state.\n"
            "  workspace  Manage the folders this machine works in.\n");
  // No arguments at all print the root help.
  EXPECT_EQ(run_with({}).out, help.out);

  const Result version = run_with({"--version"});
  EXPECT_EQ(version.status, EXIT_OK);
  EXPECT_EQ(version.out, "tool, version 1.2.3\n");
  EXPECT_EQ(version.err, "");
  // Help and version are handled before anything else is checked.
  EXPECT_EQ(run_with({"ledger", "mark", "--round", "x", "--help"}).status, EXIT_OK);
  // --version is answered before the unknown command is looked up.
  EXPECT_EQ(run_with({"--version", "bogus"}).out, "tool, version 1.2.3\n");
}

// Help never narrows below 50 columns.
TEST(CommandLine, NarrowTerminalWrapsHelpAtFiftyColumns) {
  // Forty columns are asked for, but the text wraps at 50: "Verify the hash chain and report"
  // would reach 51 columns, so "report" moves down.
  EXPECT_EQ(run_with({"ledger", "show", "--help"}, "", root(), 40).out,
            "Usage: tool ledger show [OPTIONS]\n"
            "\n"
            "  Raw ledger records for a change (forensic view).\n"
            "\n"
            "Options:\n"
            "  --limit INTEGER  Show only the last N records.\n"
            "  --verify         Verify the hash chain and\n"
            "                   report the result.\n"
            "  -h, --help       Show this message and exit.\n");
}

// ---- the command tree --------------------------------------------------------------------------

TEST(CommandLine, LazyGroupsAreBuiltOnlyWhenNeeded) {
  // A separate tree with a fresh counter, so builds of the shared root cannot disturb the count.
  const Command command = [] {
    Command group = Command::group("tool");
    group.version_option("1");
    group.add_lazy("lazy", &lazy_group);
    return group;
  }();
  g_lazy_builds = 0;
  // Answering --version must not build the lazy group.
  run_with({"--version"}, "", command);
  EXPECT_EQ(g_lazy_builds, 0);
  EXPECT_EQ(run_with({"lazy", "ping"}, "", command).status, EXIT_OK);
  EXPECT_EQ(g_seen.command, "tool lazy ping");
  EXPECT_EQ(g_lazy_builds, 1);
}

// A group's list shows each command's own short help as written (even a blank one), else its
// help's first sentence or paragraph, markup rendered; a lazy command is built for its line.
TEST(CommandLine, GroupListTakesEachLineFromTheCommandsOwnTexts) {
  // Each command shows a different source for its line in the group's command list.
  const Command command = [] {
    Command group = Command::group("tool");
    // A short help of only spaces prints the bare name, hiding the long help.
    group.command("blank", "Long help that the blank short help hides.").short_help("   ");
    // Only the first paragraph is used, joined into one line with the code markup dropped.
    group.command("first", "First paragraph\nwith ``code``\n\nSecond paragraph.");
    // Its own short help is trimmed of surrounding spaces.
    group.command("own", "Long help.").short_help("  Its own words.  ");
    group.add_lazy("lazy", &lazy_group);
    return group;
  }();
  g_lazy_builds = 0;
  EXPECT_EQ(run_with({"--help"}, "", command).out,
            "Usage: tool [OPTIONS] COMMAND [ARGS]...\n"
            "\n"
            "Options:\n"
            "  -h, --help  Show this message and exit.\n"
            "\n"
            "Commands:\n"
            "  blank\n"
            "  first  First paragraph with code\n"
            "  lazy   Built when needed.\n"
            "  own    Its own words.\n");
  // Listing the group built the lazy command once, to read its help line.
  EXPECT_EQ(g_lazy_builds, 1);
  EXPECT_EQ(run_with({"lazy", "ping"}, "", command).status, EXIT_OK);
}

TEST(CommandLine, SubcommandPathsWalkEveryDepth) {
  // Paths are written from below the root, with spaces between names, and include hidden and lazy
  // commands.
  const std::vector<std::string> paths = subcommand_paths(root());
  for (const char* path : {"ledger", "ledger mark", "ledger secret", "state diff", "session status", "lazy ping"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  }
  // Only full paths appear, never a command's bare name.
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "mark"), paths.end());
}

// ---- prompts and output ------------------------------------------------------------------------

Result run_prompting(const std::function<std::string()>& body, const std::string& input, bool colour = false) {
  // The command echoes what the prompt call returned, so the test sees the prompt and the answer
  // on one output line.
  Command command("ask");
  // Capturing by reference is sound because the run ends before this function returns.
  command.callback([&](Context&) {
    echo("answer=" + body());
    return EXIT_OK;
  });
  return run_with({}, input, command, 80, colour);
}

TEST(CommandLine, ReportingFailuresPassesTheCommandLinesOwnExceptions) {
  // The reporter maps an ordinary exception to a status: 7 for "disk full" and 9 for anything
  // else.
  const auto reported = [](const std::exception& e) { return std::string(e.what()) == "disk full" ? 7 : 9; };
  // A normal return passes through unchanged.
  EXPECT_EQ(run_reporting_failures([] { return 3; }, reported), 3);
  EXPECT_EQ(run_reporting_failures([]() -> int { throw std::runtime_error("disk full"); }, reported), 7);
  // The command line's own exceptions are rethrown rather than reported, so run can still turn
  // them into usage errors, aborts and exit statuses.
  EXPECT_THROW(run_reporting_failures([]() -> int { throw UsageError("bad"); }, reported), UsageError);
  EXPECT_THROW(run_reporting_failures([]() -> int { throw CommandError("no"); }, reported), CommandError);
  EXPECT_THROW(run_reporting_failures([]() -> int { throw Abort(); }, reported), Abort);
  EXPECT_THROW(run_reporting_failures([]() -> int { throw Interrupted(); }, reported), Interrupted);
  // Exit is caught by hand to check that its status survives the rethrow.
  try {
    run_reporting_failures([]() -> int { throw Exit(4); }, reported);
    ADD_FAILURE() << "Exit was swallowed";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status(), 4);
  }
}

TEST(CommandLine, PromptsReadOneLineAndTakeDefaults) {
  const auto ask_agents = [] { return prompt("Which agents? (comma-separated numbers, or 'none' to skip)", "1,3"); };
  // An empty reply takes the default shown in brackets.
  Result r = run_prompting(ask_agents, "\n");
  EXPECT_EQ(r.out, "Which agents? (comma-separated numbers, or 'none' to skip) [1,3]: answer=1,3\n");
  // The trailing carriage return is stripped from the reply.
  r = run_prompting(ask_agents, "2\r\n");
  EXPECT_EQ(r.out, "Which agents? (comma-separated numbers, or 'none' to skip) [1,3]: answer=2\n");
  // Without a default an empty reply asks again.
  r = run_prompting([] { return prompt("Name"); }, "\nme\n");
  // The prompt appears twice because the empty first line was rejected.
  EXPECT_EQ(r.out, "Name: Name: answer=me\n");
  // No input at all aborts.
  r = run_prompting(ask_agents, "");
  EXPECT_EQ(r.status, EXIT_FAILURE);
  EXPECT_EQ(r.err, "Aborted!\n");
}

TEST(CommandLine, ConfirmAcceptsYesNoAndDefault) {
  const struct {
    std::string input;
    bool default_value;
    std::string out;
    int status;
  } cases[] = {
      {"y\n", false, "Replace? [y/N]: answer=yes\n", 0},
      {" YES \n", false, "Replace? [y/N]: answer=yes\n", 0},
      {"\n", false, "Replace? [y/N]: answer=no\n", 0},
      {"\n", true, "Replace? [Y/n]: answer=yes\n", 0},
      {"maybe\nno\n", true, "Replace? [Y/n]: Error: invalid input\nReplace? [Y/n]: answer=no\n", 0},
      {"", false, "Replace? [y/N]: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Result r = run_prompting(
        [&] { return std::string(confirm("Replace?", c.default_value) ? "yes" : "no"); }, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
}

// The console's colour decision is the one echo follows.
TEST(CommandLine, EchoKeepsStylesOnlyForAConsoleThatTakesColour) {
  // Bold adds its code after the colour, and one reset ends both.
  EXPECT_EQ(style("code", Color::green, true), "\x1b[32m\x1b[1mcode\x1b[0m");
  EXPECT_EQ(style("page", Color::cyan), "\x1b[36mpage\x1b[0m");
  const auto styled = [] { return "  " + style("code", Color::green, true); };
  // Without a colour console, echo strips the escape codes and keeps the text.
  EXPECT_EQ(run_prompting(styled, "").out, "answer=  code\n");
  EXPECT_EQ(run_prompting(styled, "", true).out, "answer=  \x1b[32m\x1b[1mcode\x1b[0m\n");
}

// ---- Ctrl-C ------------------------------------------------------------------------------------

TEST(CommandLine, InterruptScopeTurnsCtrlCIntoAFlag) {
  // Installs the process's SIGINT handler, which the scopes below rely on.
  install_interrupt_handler();
  {
    // Inside a scope, SIGINT only sets a flag, which check_interrupt turns into Interrupted.
    InterruptScope scope;
    EXPECT_FALSE(interrupted());
    std::raise(SIGINT);
    EXPECT_TRUE(interrupted());
    EXPECT_THROW(check_interrupt(), Interrupted);
  }
  {
    InterruptScope scope;
    // A new scope starts with the flag cleared, even though the last scope saw a signal.
    EXPECT_FALSE(interrupted());
    const pthread_t sleeper = pthread_self();
    // The signal goes to the main thread 20 milliseconds in, while it sleeps.
    std::thread waker([sleeper] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGINT);
    });
    // The sleep returns false when the signal cuts it short, instead of sleeping the full 30.0.
    EXPECT_FALSE(interruptible_sleep(30.0));
    waker.join();
  }
}

TEST(CommandLineDeathTest, CtrlCOutsideAScopeAborts) {
  // The threadsafe style re-runs the test binary for the child, which matters here because this
  // test binary also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Outside any scope, SIGINT ends the process with status 130 and prints "\nAborted!\n" to
  // stderr.
  EXPECT_EXIT(
      {
        install_interrupt_handler();
        std::raise(SIGINT);
      },
      ::testing::ExitedWithCode(130), "\nAborted!\n");
}

}  // namespace
}  // namespace velmor::cli
