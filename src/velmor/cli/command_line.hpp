#pragma once
// The command line: groups, commands, options and arguments, declared by each command group,
// parsed and dispatched here, with click-style help pages, usage errors and prompts.
//
// Declaring a group (one file per group; the app's table registers its declaring function):
//
//   cli::Command ledger_group() {
//     auto group = cli::Command::group("ledger", "Record and inspect ...\n\n\b\nExamples:\n ...");
//     auto& mark = group.command("mark", "Append a validated milestone ...");
//     mark.argument("kind");
//     mark.option({"--slug"}).help("Change slug (default: active loop binding).");
//     mark.option({"--round"}, "round_").integer().help("Review round number (monotonic).");
//     mark.option({"--evidence"}).multiple().help("Evidence key=value (repeatable).");
//     mark.flag({"--from-hook"}).help("Hook invocation: read stdin payload, always exit 0.");
//     mark.callback([](cli::Context& ctx) { ... ctx.text("slug") ... return cli::EXIT_OK; });
//     return group;
//   }
//
// Behaviour:
// - A usage error (unknown option or command, bad or missing value, a path that must exist
//   and does not, a `UsageError` thrown by a command) prints the usage line of the command,
//   "Try '<command path> --help' for help.", an empty line and "Error: <message>" on standard
//   error: exit status 2. A `CommandError` prints "Error: <message>": exit status 1. A
//   `base::Failure` a command lets through is one or the other, as its kind says.
// - `--help` prints the help page: usage, the help text (paragraphs rewrapped, except those
//   that follow a line holding only "\b"), options, then the commands of a group (sorted).
// - A repeated option keeps its last value; `multiple()` options collect every value. Option
//   values may follow as the next word or after "="; short flags combine ("-vc x"); "--" ends
//   the options. An argument declared `multiple()` takes every positional word left; one
//   declared `after_dashes()` takes the words after a lone "--" (`git log`'s paths), which then
//   are no positional words of the command.
// - A group run without any argument prints its help (exit 0), unless it is declared to run
//   its callback without a subcommand (`invoke_without_command`, `default_command`).
// - Ctrl-C prints "Aborted!" and exits 1, except inside an `InterruptScope`, where it only
//   raises a flag the command checks (and may answer with EXIT_INTERRUPTED).
// - Nothing is built or read before `run` is called.

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "velmor/cli/terminal.hpp"

namespace velmor::cli {

// ---- exit statuses -----------------------------------------------------------------------------

// The failure status 1 is the standard EXIT_FAILURE of <cstdlib> (a macro, so not redeclared).
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

// ---- errors ------------------------------------------------------------------------------------

// A bad command line, found by the parser or by a command: exit status 2, with the usage line
// of the command that was running.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}

  // Set by the framework: the usage line(s) and the command path shown above the message.
  bool has_context() const { return has_context_; }
  void set_context(std::string usage, std::string command_path);
  const std::string& usage() const { return usage_; }
  const std::string& command_path() const { return command_path_; }

 private:
  bool has_context_ = false;
  std::string usage_;
  std::string command_path_;
};

// The ordinary failure of a command: "Error: <message>" on standard error, exit status 1.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message) : std::runtime_error(message) {}
};

// Ends the command at once with this exit status; prints nothing.
class Exit : public std::exception {
 public:
  explicit Exit(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "Exit"; }

 private:
  int status_;
};

// Runs a command body; an ordinary failure (any other std::exception) goes to `report`, whose
// value becomes the exit status. The command line's own exceptions (usage and command errors,
// Exit, Abort, Interrupted) pass on to the run, which prints them.
int run_reporting_failures(const std::function<int()>& body,
                           const std::function<int(const std::exception&)>& report);

// ---- declarations ------------------------------------------------------------------------------

class Command;
class Context;
namespace detail {
struct Access;
class Parser;
}

// What `type()` an option or argument has, for the checks before the command runs.
enum class ValueType { text, integer, choice, path };

// The checks of a path option or argument.
struct PathRule {
  bool exists = true;     // it must exist
  bool file_okay = true;  // a file is accepted
  bool dir_okay = true;   // a directory is accepted
  bool readable = true;   // it must be readable (when it exists)
};

// A value as the command receives it: none, a flag, a text (text, choice and path), an integer,
// or the list of a `multiple()` option.
using Value = std::variant<std::monostate, bool, std::string, std::int64_t, std::vector<std::string>>;

// One option, flag or argument of a command. The setters return the parameter for chaining.
class Param {
 public:
  enum class Kind { option, flag, argument };

  Param& help(std::string text);
  Param& required(bool on = true);
  Param& hidden(bool on = true);
  Param& metavar(std::string name);
  Param& multiple(bool on = true);  // repeatable option collecting every value
  // An argument that takes the words after a lone "--" (none or more); implies multiple().
  Param& after_dashes(bool on = true);
  Param& show_default(bool on = true);
  Param& integer();
  // The value must be one of `choices`; without case sensitivity the command still receives
  // the choice as declared.
  Param& choice(std::vector<std::string> choices, bool case_sensitive = true);
  Param& path(PathRule rule = {});
  // Values the shell completions and the manual page offer for it, not checked when parsing
  // (agent ids, milestone kinds): the function runs only when they are asked for.
  Param& offers(std::vector<std::string> (*values)());
  // Values that change while the tool is used (the changes in flight): the shell completions ask
  // the program for them each time (`velmor __complete`), which runs the function then; the
  // manual page lists none.
  Param& offers_live(std::vector<std::string> (*values)());

  Param& default_value(std::string text);
  Param& default_value(const char* text) { return default_value(std::string(text)); }
  template <std::integral T>
  Param& default_value(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return set_default(Value(value));
    } else {
      return set_default(Value(static_cast<std::int64_t>(value)));
    }
  }

  Kind kind() const { return kind_; }
  const std::string& dest() const { return dest_; }
  const std::vector<std::string>& names() const { return opts_; }
  const std::vector<std::string>& secondary_names() const { return secondary_; }
  const std::string& help_text() const { return help_; }
  bool is_hidden() const { return hidden_; }
  // The --help (-h) every command takes.
  bool is_help() const { return builtin_ == Builtin::help; }
  bool is_required() const { return required_; }
  bool is_multiple() const { return multiple_; }
  bool is_after_dashes() const { return after_dashes_; }
  ValueType value_type() const { return type_; }
  const PathRule& path_rule() const { return path_rule_; }
  // The values it may take as far as known: its choices, else what `offers` names; empty for any
  // (and for values offered live).
  std::vector<std::string> known_values() const;
  bool offers_live() const { return live_; }
  // What `offers_live` names, asked now; empty for any other.
  std::vector<std::string> live_values() const;

 private:
  friend class Command;
  friend struct detail::Access;
  friend class detail::Parser;
  enum class Builtin { none, help, version };
  Param& set_default(Value value);

  Kind kind_ = Kind::option;
  Builtin builtin_ = Builtin::none;
  std::string dest_;
  std::vector<std::string> opts_;
  std::vector<std::string> secondary_;
  std::string help_;
  ValueType type_ = ValueType::text;
  std::vector<std::string> choices_;
  bool case_sensitive_ = true;
  PathRule path_rule_;
  bool required_ = false;
  bool hidden_ = false;
  bool multiple_ = false;
  bool after_dashes_ = false;
  bool show_default_ = false;
  std::string metavar_;
  Value default_;
  std::vector<std::string> (*offers_)() = nullptr;
  bool live_ = false;
};

// A command, or a group of commands (`Command::group`). Movable, not copyable.
class Command {
 public:
  using Callback = std::function<int(Context&)>;
  using Factory = Command (*)();

  explicit Command(std::string name, std::string help = {});
  static Command group(std::string name, std::string help = {});
  ~Command();
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // An option taking a value. `names` as "--category", "-c"; `dest`, the name the command reads
  // the value under, defaults to the longest name without dashes ("--from-hook" -> "from_hook").
  Param& option(std::initializer_list<std::string_view> names, std::string_view dest = {});
  // A flag: true when given, else its default (false). "--json/--no-json" declares a pair.
  Param& flag(std::initializer_list<std::string_view> names, std::string_view dest = {});
  // A positional argument, required unless `required(false)`; shown as NAME in upper case.
  Param& argument(std::string_view name);
  // "--version", printing "<program>, version <version>".
  Command& version_option(std::string version);

  Command& help(std::string text);
  Command& short_help(std::string text);
  Command& hidden(bool on = true);
  // A command that keeps running until it is stopped (a server, a watch), rather than ending once
  // its work is done: what the entry point sets for a short run is not set for it.
  Command& lasting(bool on = true);
  // The callback gets a Context and returns the exit status (or returns nothing: status 0).
  template <class F>
  Command& callback(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Context&>>) {
      return set_callback([f = std::move(f)](Context& ctx) mutable {
        f(ctx);
        return EXIT_OK;
      });
    } else {
      return set_callback(Callback(std::move(f)));
    }
  }

  // Groups. A group's callback runs before its subcommand (with `invoked_subcommand` set).
  Command& invoke_without_command(bool on = true);
  // Without a subcommand, run `name` with all its defaults (sets invoke_without_command).
  Command& default_command(std::string name);
  // A new subcommand of this group.
  Command& command(std::string name, std::string help = {});
  // Adds a subcommand under its own name; returns it.
  Command& add(Command sub);
  // A subcommand built by `factory` only when it is first needed.
  Command& add_lazy(std::string name, Factory factory);

  const std::string& name() const;
  const std::string& help_text() const;
  bool is_group() const;
  bool is_hidden() const;
  bool is_lasting() const;
  std::vector<const Param*> params() const;
  // The registered subcommand names, sorted (hidden ones included).
  std::vector<std::string> list_commands() const;
  // The subcommand registered as `name`, built when lazy; null when there is none.
  const Command* get_command(std::string_view name) const;

 private:
  friend struct detail::Access;
  struct Data;
  Command& set_callback(Callback callback);
  std::unique_ptr<Data> d_;
};

// Every subcommand path below `root` ("ledger", "ledger mark", ...), at every depth.
std::vector<std::string> subcommand_paths(const Command& root);

// ---- the help texts, for other renderings of them (manual page, shell completions) ------------

// The command's one-line help as its group's help page lists it, cut to about `limit` code points.
std::string short_help(const Command& command, std::size_t limit = 45);
// The words after the command path in its usage line: "[OPTIONS] KIND", "[OPTIONS] COMMAND
// [ARGS]...".
std::string usage_arguments(const Command& command);
// An option's row in the help page's option list: its names with the value's name
// ("-c, --category TEXT") and its help with the default and "required" notes; nullopt for an
// argument or a hidden option. `--help` is the last of `help_params`.
std::optional<std::pair<std::string, std::string>> option_help(const Param& param);
std::vector<const Param*> help_params(const Command& command);
// How the help page names the value of an option or argument ("TEXT", "KIND", "[a|b]").
std::string value_name(const Param& param);

// ---- invocation context ------------------------------------------------------------------------

enum class Source { command_line, default_value };

// What a callback receives: the parsed values of its command and its place in the tree.
class Context {
 public:
  const Command& command() const { return *command_; }
  const Context* parent() const { return parent_; }
  const std::string& info_name() const { return info_name_; }
  // "velmor ledger mark".
  std::string command_path() const;

  // Values by `dest`. A missing optional value is nullopt; a flag not given is its default.
  bool flag(std::string_view dest) const;
  std::optional<std::string> text(std::string_view dest) const;
  std::optional<std::int64_t> integer(std::string_view dest) const;
  std::vector<std::string> texts(std::string_view dest) const;
  const Value& value(std::string_view dest) const;
  Source source(std::string_view dest) const;

  // In a group's callback: the subcommand about to run, or nullopt.
  const std::optional<std::string>& invoked_subcommand() const { return invoked_subcommand_; }
  // Runs subcommand `name` of this group with all its defaults; returns its exit status.
  int invoke(std::string_view name);

  // The usage line(s) and the whole help page of this command.
  std::string get_usage() const;
  std::string get_help() const;
  // A usage error for this command.
  [[noreturn]] void fail(const std::string& message) const;

  // Made by the framework for each command it runs.
  Context(const Command& command, std::string info_name, const Context* parent);

 private:
  friend struct detail::Access;
  const Command* command_;
  std::string info_name_;
  const Context* parent_;
  std::vector<std::pair<std::string, Value>> values_;
  std::vector<std::pair<std::string, Source>> sources_;
  std::optional<std::string> invoked_subcommand_;
};

// ---- running -----------------------------------------------------------------------------------

// Parses `args` (without the program name) against `root`, runs the command and returns the
// exit status. No exception leaves it: anything unexpected prints one "Error: " line, status 1.
int run(const Command& root, const std::vector<std::string>& args, const Io& io = {});
int run(const Command& root, int argc, char** argv);

// The process's root command, for code that walks the command tree; set by the entry point.
void set_root_command(const Command& (*provider)());
const Command* root_command();

// What the entry point sets for the whole process, given the command the arguments name: called
// before that command's callback runs (a group's own, when it runs without a subcommand).
void set_before_command(void (*before)(const Command& command));

}  // namespace velmor::cli
