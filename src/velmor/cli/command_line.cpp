/*
 * Implements a small command-line framework: commands with options, flags, positional arguments
 * and nested subcommands, parsing of argument words, conversion and checking of values, help and
 * usage pages, and the mapping of failures to exit statuses. run installs the Io, then Access::run
 * builds the root Context and calls parse_args. parse_args runs the Parser, handles eager --help
 * and --version, and stores converted values in the Context. invoke then runs a group's callback
 * and descends into the named subcommand with a child Context, repeating the same steps.
 * Subcommands may come from factories; get_command builds these on first use and caches them. Two
 * global hooks, set by the entry point, supply the root command and run before each leaf callback.
 */
#include "velmor/cli/command_line.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <utility>

#include "velmor/base/failure.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/cli/help_text.hpp"
#include "velmor/display/output.hpp"

namespace velmor::cli {

namespace {
using velmor::base::join;

using help_text::term_len;

const char* const kHelpHelp = "Show this message and exit.";
const char* const kVersionHelp = "Show the version and exit.";

// Only ASCII letters change; the bytes of multi-byte UTF-8 characters are left alone. Used to turn
// an argument's dest into its displayed name.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string rstrip_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The prefix of an option name: "--" or "-" ("" when it starts with a letter or digit).
std::pair<std::string_view, std::string_view> split_opt(std::string_view opt) {
  if (opt.empty()) return {{}, opt};
  const unsigned char first = static_cast<unsigned char>(opt[0]);
  if (std::isalnum(first) != 0) return {{}, opt};
  // Examples: "--name" gives {"--", "name"}, "-n" gives {"-", "n"}, "+x" gives {"+", "x"}, and
  // "name" gives {"", "name"}.
  if (opt.size() > 1 && opt[1] == opt[0]) return {opt.substr(0, 2), opt.substr(2)};
  return {opt.substr(0, 1), opt.substr(1)};
}

bool is_short_opt(std::string_view opt) {
  auto [prefix, rest] = split_opt(opt);
  // "-v" is short. "-vv" has two code points and "--v" a two-character prefix, so both go in the
  // long table.
  return prefix.size() == 1 && base::cp_length(rest) == 1;
}

// The help width: the terminal's (at most 80 columns) less 2, never below 50.
long help_width(const Io& io) {
  // A positive io.columns overrides the terminal query. An unknown terminal width falls back to
  // 80.
  long columns = io.columns;
  if (columns <= 0) {
    columns = static_cast<long>(
        std::min<std::size_t>(display::output::terminal_width(STDOUT_FILENO).value_or(80), 80));
  }
  // Examples: 120 columns give 78, 60 give 58, and 40 give 50, because the floor wins.
  return std::max(std::min(columns, 80L) - 2, 50L);
}

// Both hooks stay null until set_root_command or set_before_command is called, and every use
// checks for null first.
const Command& (*g_root_provider)() = nullptr;
void (*g_before_command)(const Command&) = nullptr;

// The layout of help pages: indentation, usage lines, headed sections and two-column lists.
class HelpFormatter {
 public:
  explicit HelpFormatter(long width) : width_(width) {}

  void write(std::string_view text) { buffer_ += text; }
  void indent() { indent_ += 2; }
  void dedent() { indent_ -= 2; }
  // A blank line separates blocks only once something has been written, so a page never starts
  // with an empty line.
  void write_paragraph() {
    if (!buffer_.empty()) write("\n");
  }
  void write_heading(std::string_view heading) {
    write(spaces(indent_));
    write(heading);
    write(":\n");
  }

  void write_usage(std::string_view prog, std::string_view args) {
    const std::string prefix = "Usage: ";
    std::string usage_prefix = prefix;
    // When the indent is wider than "Usage: ", the prefix is padded on the left so the usage line
    // keeps the current indent.
    if (static_cast<long>(prefix.size()) < indent_) usage_prefix = spaces(indent_ - static_cast<long>(prefix.size())) + prefix;
    usage_prefix += prog;
    usage_prefix += ' ';
    const long text_width = width_ - indent_;
    const long prefix_len = static_cast<long>(term_len(usage_prefix));
    // Example: width 78, indent 0, prog "velmor". The prefix "Usage: velmor " is 14 wide and 78 >=
    // 34, so the arguments wrap beside it, with continuation lines indented by 14. When the space
    // is too narrow, the arguments move below, indented by at least 11.
    if (text_width >= prefix_len + 20) {
      write(help_text::wrap_text(args, text_width, usage_prefix, spaces(prefix_len)));
    } else {
      write(usage_prefix);
      write("\n");
      const std::string inner = spaces(std::max(indent_, static_cast<long>(prefix.size())) + 4);
      write(help_text::wrap_text(args, text_width, inner, inner));
    }
    write("\n");
  }

  void write_text(std::string_view text) {
    const std::string pad = spaces(indent_);
    write(help_text::wrap_text(text, width_, pad, pad, true));
    write("\n");
  }

  // Renders two-column lists. The first column is the widest term, capped at 30, plus 2 spaces.
  // Example: a widest term of 12 gives first_col 14, so "--json" is followed by 8 spaces. A term
  // longer than 30 sits alone on its line, and its text starts on the next line under the second
  // column.
  void write_dl(const std::vector<std::pair<std::string, std::string>>& rows) {
    constexpr long kColMax = 30;
    constexpr long kColSpacing = 2;
    long widest = 0;
    for (const auto& row : rows) widest = std::max(widest, static_cast<long>(term_len(row.first)));
    const long first_col = std::min(widest, kColMax) + kColSpacing;
    for (const auto& [first, second] : rows) {
      write(spaces(indent_));
      write(first);
      // A row without text prints the term alone, with no padding.
      if (second.empty()) {
        write("\n");
        continue;
      }
      const long first_len = static_cast<long>(term_len(first));
      if (first_len <= first_col - kColSpacing) {
        write(spaces(first_col - first_len));
      } else {
        write("\n");
        write(spaces(first_col + indent_));
      }
      // The text column keeps at least 10 columns, even when the first column takes nearly the
      // whole width.
      const long text_width = std::max(width_ - first_col - 2, 10L);
      const std::string wrapped = help_text::wrap_text(second, text_width, {}, {}, true);
      const std::vector<std::string_view> lines = base::split_lines(wrapped);
      if (lines.empty()) {
        write("\n");
        continue;
      }
      write(lines[0]);
      write("\n");
      for (std::size_t i = 1; i < lines.size(); ++i) {
        write(spaces(first_col + indent_));
        write(lines[i]);
        write("\n");
      }
    }
  }

  template <class F>
  void section(std::string_view name, F&& body) {
    write_paragraph();
    write_heading(name);
    indent();
    body();
    dedent();
  }

  const std::string& value() const { return buffer_; }

 private:
  // Negative counts give an empty string, so callers can pass width differences without checking
  // them.
  static std::string spaces(long n) { return std::string(static_cast<std::size_t>(std::max(n, 0L)), ' '); }

  long width_;
  long indent_ = 0;
  std::string buffer_;
};

}  // namespace

// ---- command data ------------------------------------------------------------------------------

struct Subcommand {
  // A subcommand is either built at once (add) or has only a factory (add_lazy). get_command fills
  // built from the factory on first lookup.
  std::string name;
  Command::Factory factory = nullptr;
  std::unique_ptr<Command> built;
};

struct Command::Data {
  std::string name;
  std::string help;
  std::string short_help;
  bool hidden = false;
  bool lasting = false;
  bool group = false;
  bool invoke_without_command = false;
  Callback callback;
  // A deque keeps references to existing elements valid when more are appended. Param& values
  // returned by option(), flag() and argument(), and the pointers that Parser and ParseState hold,
  // therefore stay valid.
  std::deque<Param> params;  // declaration order
  // Kept outside params so all_params can append it last and Command::params() leaves it out.
  Param help_param;
  std::string version;
  std::vector<std::unique_ptr<Subcommand>> subcommands;
};

// ---- the engine --------------------------------------------------------------------------------

namespace detail {

struct ParseState {
  // rargs holds the words not yet read, and largs the positional words collected on the way.
  std::deque<std::string> rargs;
  std::vector<std::string> largs;
  std::vector<std::string> after_dashes;  // for a command with an after_dashes() argument
  // opts is keyed by Param address. order records each time a parameter was applied, so a repeated
  // option appears more than once.
  std::map<const Param*, Value> opts;
  std::vector<const Param*> order;
};

// One way of setting a parameter from the command line: its names and what it stores.
struct ParserOption {
  // store keeps the last value given, store_const stores the option's bool constant, and append
  // collects every value into a list.
  enum class Action { store, store_const, append };
  const Param* param;
  Action action;
  // True for the primary names and false for secondary names, so "--connect" stores true and
  // "--no-connect" stores false.
  bool constant;
  bool takes_value() const { return action != Action::store_const; }
};

class Parser {
 public:
  // Groups pass interspersed false, so the first word that is not an option ends option parsing
  // and leaves the rest for the subcommand.
  Parser(const std::vector<const Param*>& params, bool interspersed) : interspersed_(interspersed) {
    for (const Param* p : params) {
      if (p->kind_ == Param::Kind::argument) {
        arguments_.push_back(p);
        if (p->after_dashes_) dashes_split_ = true;
        continue;
      }
      const bool is_flag = p->kind_ == Param::Kind::flag;
      auto action = is_flag ? ParserOption::Action::store_const
                            : (p->multiple_ ? ParserOption::Action::append : ParserOption::Action::store);
      // Flags become store_const, options with multiple become append, and other options become
      // store.
      add(p->opts_, {p, action, true});
      // Secondary names exist only for flags (declare_names splits pairs only when allow_pair is
      // true) and always store false.
      if (!p->secondary_.empty()) add(p->secondary_, {p, ParserOption::Action::store_const, false});
    }
  }

  // Options are read first, then the positional words are handed to the declared arguments in
  // order.
  ParseState parse(const std::vector<std::string>& args) {
    ParseState state;
    state.rargs.assign(args.begin(), args.end());
    process_options(state);
    process_arguments(state);
    return state;
  }

 private:
  struct NoSuchOption {
    std::string name;
    std::vector<std::string> possibilities;
    // Examples: "No such option: --jsn. Did you mean --json?" with one close match, or "(Possible
    // options: a, b)" listing several, sorted.
    std::string message() const {
      std::string text = "No such option: " + name + ".";
      if (possibilities.empty()) return text;
      std::vector<std::string> sorted = possibilities;
      std::sort(sorted.begin(), sorted.end());
      if (sorted.size() == 1) return text + " Did you mean " + sorted[0] + "?";
      return text + " (Possible options: " + join(sorted, ", ") + ")";
    }
  };

  // One ParserOption is shared by all of the parameter's names; each name goes to the short or
  // long table by is_short_opt.
  void add(const std::vector<std::string>& names, ParserOption option) {
    options_.push_back(option);
    const std::size_t index = options_.size() - 1;
    for (const std::string& name : names) {
      if (is_short_opt(name)) {
        short_opts_.emplace_back(name, index);
      } else {
        long_opts_.emplace_back(name, index);
      }
    }
  }

  // A linear scan where the first matching entry wins, so a name declared twice resolves to the
  // earlier parameter.
  static const ParserOption* find(const std::vector<std::pair<std::string, std::size_t>>& table,
                                  const std::vector<ParserOption>& options, std::string_view name) {
    for (const auto& [key, index] : table) {
      if (key == name) return &options[index];
    }
    return nullptr;
  }

  void process_options(ParseState& state) {
    while (!state.rargs.empty()) {
      std::string arg = std::move(state.rargs.front());
      state.rargs.pop_front();
      // "--" ends option parsing. With an after-dashes argument, the remaining words go to
      // after_dashes; otherwise they stay in rargs and become positional words.
      if (arg == "--") {
        if (dashes_split_) {
          state.after_dashes.assign(std::make_move_iterator(state.rargs.begin()),
                                    std::make_move_iterator(state.rargs.end()));
          state.rargs.clear();
        }
        return;
      }
      // A lone "-" has size 1 and counts as a positional word.
      if (arg.size() > 1 && arg[0] == '-') {
        process_opts(arg, state);
      } else if (interspersed_) {
        state.largs.push_back(std::move(arg));
      } else {
        // The word is put back so that process_arguments sees it as the first leftover, which for
        // a group is the subcommand name.
        state.rargs.push_front(std::move(arg));
        return;
      }
    }
  }

  void process_opts(const std::string& arg, ParseState& state) {
    std::string long_opt = arg;
    std::optional<std::string> explicit_value;
    // Splits at the first "=": "--name=a=b" looks up "--name" with the value "a=b".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      long_opt = arg.substr(0, eq);
      explicit_value = arg.substr(eq + 1);
    }
    const ParserOption* option = find(long_opts_, options_, long_opt);
    if (option == nullptr) {
      // "-abc" falls back to short options; "--abc" is simply unknown.
      if (arg.compare(0, 2, "--") != 0) {
        match_short(arg, state);
        return;
      }
      std::vector<std::string> names;
      for (const auto& entry : long_opts_) names.push_back(entry.first);
      throw UsageError(NoSuchOption{long_opt, help_text::close_matches(long_opt, names)}.message());
    }
    Value value;
    if (option->takes_value()) {
      // The explicit value is pushed to the front of rargs so that take_value reads it like a
      // separate word.
      if (explicit_value) state.rargs.push_front(*explicit_value);
      value = take_value(long_opt, state);
    } else if (explicit_value) {
      throw UsageError("Option " + base::quoted_form(long_opt) + " does not take a value.");
    }
    apply(*option, std::move(value), state);
  }

  // Handles "-abc" one code point at a time; each letter must be a known short option. Flags apply
  // in turn. The first option that takes a value consumes the rest of the word ("-ofile" gives -o
  // the value "file"), or the next word when it stands at the end.
  void match_short(const std::string& arg, ParseState& state) {
    const char prefix = arg[0];
    const std::string_view rest = std::string_view(arg).substr(1);
    // Iterating code points lets a multi-byte character act as one option letter.
    for (auto it = base::CodePoints(rest).begin(); it != base::CodePoints(rest).end(); ++it) {
      const std::string opt =
          std::string(1, prefix) + std::string(rest.substr(it.offset(), it.next_offset() - it.offset()));
      const ParserOption* option = find(short_opts_, options_, opt);
      // The error names only the single letter form, e.g. "-x", and offers no suggestions.
      if (option == nullptr) throw UsageError(NoSuchOption{opt, {}}.message());
      Value value;
      bool stop = false;
      if (option->takes_value()) {
        // Whatever follows in the same word is the value.
        if (it.next_offset() < rest.size()) {
          state.rargs.push_front(std::string(rest.substr(it.next_offset())));
          stop = true;
        }
        value = take_value(opt, state);
      }
      apply(*option, std::move(value), state);
      if (stop) break;
    }
  }

  // The next word is taken as it stands, even when it starts with "-": "--name --json" gives name
  // the value "--json".
  static Value take_value(const std::string& name, ParseState& state) {
    if (state.rargs.empty()) {
      throw UsageError("Option " + base::quoted_form(name) + " requires an argument.");
    }
    std::string value = std::move(state.rargs.front());
    state.rargs.pop_front();
    return value;
  }

  static void apply(const ParserOption& option, Value value, ParseState& state) {
    switch (option.action) {
      case ParserOption::Action::store:
        // Overwrites earlier values, so the last occurrence of an option wins.
        state.opts[option.param] = std::move(value);
        break;
      case ParserOption::Action::store_const:
        state.opts[option.param] = option.constant;
        break;
      case ParserOption::Action::append: {
        Value& slot = state.opts[option.param];
        // The first append finds the slot empty (monostate) and replaces it with an empty list.
        if (!std::holds_alternative<std::vector<std::string>>(slot)) slot = std::vector<std::string>{};
        std::get<std::vector<std::string>>(slot).push_back(std::get<std::string>(value));
        break;
      }
    }
    state.order.push_back(option.param);
  }

  // The positional words are largs followed by whatever rargs kept after an early stop. Each
  // argument, in declaration order, takes either the words after "--", all remaining words
  // (multiple), or one word. An argument without words stays monostate. Words left over return in
  // largs, for a group's subcommand or for the extra-argument error.
  void process_arguments(ParseState& state) {
    std::deque<std::string> rest(state.largs.begin(), state.largs.end());
    rest.insert(rest.end(), state.rargs.begin(), state.rargs.end());
    for (const Param* argument : arguments_) {
      Value value;
      if (argument->after_dashes_) {
        if (!state.after_dashes.empty()) value = std::move(state.after_dashes);
      } else if (argument->multiple_) {
        // A multiple argument takes every remaining word, so a later single argument finds none.
        if (!rest.empty()) value = std::vector<std::string>(rest.begin(), rest.end());
        rest.clear();
      } else if (!rest.empty()) {
        value = std::move(rest.front());
        rest.pop_front();
      }
      state.opts[argument] = std::move(value);
      state.order.push_back(argument);
    }
    state.largs.assign(rest.begin(), rest.end());
    state.rargs.clear();
  }

  bool interspersed_;
  bool dashes_split_ = false;  // an argument takes the words after "--"
  std::vector<ParserOption> options_;
  std::vector<std::pair<std::string, std::size_t>> long_opts_;
  std::vector<std::pair<std::string, std::size_t>> short_opts_;
  std::vector<const Param*> arguments_;
};

// Gathers the internals of Command, Param and Context that parsing, help pages and invoking need,
// reading their private fields directly.
struct Access {
  static const Command::Data& data(const Command& command) { return *command.d_; }

  // Declared parameters, then --help.
  static std::vector<const Param*> all_params(const Command& command) {
    std::vector<const Param*> out;
    for (const Param& p : command.d_->params) out.push_back(&p);
    out.push_back(&command.d_->help_param);
    return out;
  }

  // ---- names shown to users ----

  static std::string type_name(const Param& p) {
    // Choice and text both show TEXT; choice options get their own bracketed list from metavar
    // instead.
    switch (p.type_) {
      case ValueType::integer:
        return "INTEGER";
      case ValueType::path:
        if (p.path_rule_.file_okay && !p.path_rule_.dir_okay) return "FILE";
        if (p.path_rule_.dir_okay && !p.path_rule_.file_okay) return "DIRECTORY";
        return "PATH";
      case ValueType::choice:
      case ValueType::text:
        break;
    }
    return "TEXT";
  }

  // Examples for arguments: dest "files" with multiple and not required gives "[FILES]...", a
  // required choice of a and b gives "{a|b}", and after-dashes "cmd" gives "[-- CMD...]". Options
  // show "[a|b]" for choices, else their type name.
  static std::string metavar(const Param& p) {
    if (!p.metavar_.empty()) return p.metavar_;
    if (p.kind_ == Param::Kind::argument) {
      std::string var;
      if (p.type_ == ValueType::choice) {
        var = p.required_ ? "{" + join(p.choices_, "|") + "}" : "[" + join(p.choices_, "|") + "]";
      } else {
        var = ascii_upper(p.dest_);
      }
      if (p.after_dashes_) return "[-- " + var + "...]";
      if (!p.required_) var = "[" + var + "]";
      if (p.multiple_) var += "...";
      return var;
    }
    if (p.type_ == ValueType::choice) return "[" + join(p.choices_, "|") + "]";
    return type_name(p);
  }

  // How messages name a parameter: 'KIND', or '--file' / '-f'.
  static std::string error_hint(const Param& p) {
    if (p.kind_ == Param::Kind::argument) return "'" + metavar(p) + "'";
    std::vector<std::string> quoted;
    for (const std::string& name : p.opts_) quoted.push_back("'" + name + "'");
    return join(quoted, " / ");
  }

  static std::string join_options(const std::vector<std::string>& names) {
    std::vector<std::string> sorted = names;
    // The stable sort by prefix length puts single-dash names first and keeps declaration order
    // within each group: {"--help", "-h"} becomes "-h, --help".
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return split_opt(a).first.size() < split_opt(b).first.size();
    });
    return join(sorted, ", ");
  }

  // Arguments and hidden parameters get no row. A flag pair shows "--connect / --no-connect". The
  // help text is followed, after two spaces, by a bracket such as "[default: 5; required]".
  static std::optional<std::pair<std::string, std::string>> help_record(const Param& p) {
    if (p.kind_ == Param::Kind::argument || p.hidden_) return std::nullopt;
    auto names = [&](const std::vector<std::string>& opts) {
      std::string text = join_options(opts);
      if (p.kind_ != Param::Kind::flag) text += " " + metavar(p);
      return text;
    };
    std::string first = names(p.opts_);
    if (!p.secondary_.empty()) first += " / " + names(p.secondary_);

    std::string help = p.help_.empty() ? std::string() : help_text::clean_doc(p.help_);
    std::vector<std::string> extra;
    if (p.show_default_) {
      std::string shown;
      if (const auto* text = std::get_if<std::string>(&p.default_)) {
        shown = *text;
      } else if (const auto* number = std::get_if<std::int64_t>(&p.default_)) {
        shown = std::to_string(*number);
      } else if (const auto* list = std::get_if<std::vector<std::string>>(&p.default_)) {
        shown = join(*list, ", ");
      } else if (const auto* on = std::get_if<bool>(&p.default_)) {
        // A flag pair names the side that is on without its prefix: a default of true on
        // "--connect/--no-connect" shows "connect", false shows "no-connect". A lone flag shows
        // "True" only when on, and nothing when off.
        if (!p.secondary_.empty()) {
          shown = std::string(split_opt(*on ? p.opts_[0] : p.secondary_[0]).second);
        } else if (*on) {
          shown = "True";
        }
      }
      if (!shown.empty()) extra.push_back("default: " + shown);
    }
    if (p.required_) extra.emplace_back("required");
    if (!extra.empty()) {
      const std::string bracket = "[" + join(extra, "; ") + "]";
      help = help.empty() ? bracket : help + "  " + bracket;
    }
    return std::make_pair(first, help);
  }

  // ---- help pages ----

  static std::vector<std::string> usage_pieces(const Command& command) {
    // Example for a group with one argument SRC: "[OPTIONS] SRC COMMAND [ARGS]...".
    std::vector<std::string> pieces{"[OPTIONS]"};
    for (const Param* p : all_params(command)) {
      if (p->kind_ == Param::Kind::argument) pieces.push_back(metavar(*p));
    }
    if (command.d_->group) pieces.emplace_back("COMMAND [ARGS]...");
    return pieces;
  }

  static void format_usage(const Context& ctx, HelpFormatter& f) {
    f.write_usage(ctx.command_path(), join(usage_pieces(ctx.command()), " "));
  }

  static std::string short_help(const Command& command, std::size_t limit) {
    return short_help_of(ShortHelpSource::of(command), limit);
  }

  // What a command's line in its group's list is made from.
  struct ShortHelpSource {
    bool written = false;  // its own short help, cleaned, in `text`
    std::string text;      // else its help's first paragraph, markup rendered

    static ShortHelpSource of(const Command& command) {
      const Command::Data& d = *command.d_;
      if (!d.short_help.empty()) return {true, help_text::clean_doc(d.short_help)};
      std::string_view help = d.help;
      // The short help reads only the first paragraph (rendering adds no line breaks).
      if (const std::size_t end = help.find("\n\n"); end != std::string_view::npos)
        help = help.substr(0, end);
      return {false, help_text::render_doc_markup(help)};
    }
  };

  static std::string short_help_of(const ShortHelpSource& source, std::size_t limit) {
    // A written short help is only stripped, never shortened to the limit; only text taken from
    // the help is cut by make_short_help.
    if (source.written) return std::string(base::strip(source.text));
    if (source.text.empty()) return {};
    return std::string(base::strip(help_text::make_short_help(source.text, limit)));
  }

  // Calls `use` with the subcommand `name` of `group`: the one built already, else one built for
  // this call only. A group's help reads every subcommand once; keeping them all built would
  // grow the heap by a few hundred KiB, a page fault each page, for nothing.
  template <class F>
  static void visit_command(const Command& group, std::string_view name, F&& use) {
    for (const auto& entry : group.d_->subcommands) {
      if (entry->name != name) continue;
      if (entry->built) {
        use(*entry->built);
      } else if (entry->factory != nullptr) {
        const Command built = entry->factory();
        // built is destroyed when use returns, so use must not keep references into it.
        use(built);
      }
      return;
    }
  }

  // Builds the page as the usage line, the help text cut at the first form feed, the Options list,
  // then the Commands list of visible subcommands, all wrapped to help_width.
  static std::string help_page(const Context& ctx) {
    const Command& command = ctx.command();
    HelpFormatter f(help_width(current_io()));
    format_usage(ctx, f);

    std::string text = help_text::render_doc_markup(help_text::clean_doc(command.d_->help));
    // Anything after a form feed in the help stays off the page.
    if (const std::size_t ff = text.find('\f'); ff != std::string::npos) text.resize(ff);
    if (!text.empty()) {
      f.write_paragraph();
      f.indent();
      f.write_text(text);
      f.dedent();
    }

    std::vector<std::pair<std::string, std::string>> options;
    for (const Param* p : all_params(command)) {
      if (auto record = help_record(*p)) options.push_back(std::move(*record));
    }
    if (!options.empty()) f.section("Options", [&] { f.write_dl(options); });

    if (command.d_->group) {
      std::vector<std::pair<std::string, ShortHelpSource>> commands;
      for (const std::string& name : command.list_commands()) {
        visit_command(command, name, [&](const Command& sub) {
          if (!sub.is_hidden()) commands.emplace_back(name, ShortHelpSource::of(sub));
        });
      }
      if (!commands.empty()) {
        std::size_t longest = 0;
        for (const auto& entry : commands) longest = std::max(longest, base::cp_length(entry.first));
        // Example: width 78 and a longest name of 10 give a limit of 62 columns for each short
        // help; a negative limit is clamped to 0 below.
        const long limit = help_width(current_io()) - 6 - static_cast<long>(longest);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& [name, source] : commands) {
          rows.emplace_back(name,
                            short_help_of(source, static_cast<std::size_t>(std::max(limit, 0L))));
        }
        f.section("Commands", [&] { f.write_dl(rows); });
      }
    }
    return rstrip_newlines(f.value());
  }

  static std::string usage(const Context& ctx) {
    HelpFormatter f(help_width(current_io()));
    format_usage(ctx, f);
    return rstrip_newlines(f.value());
  }

  // ---- values ----

  [[noreturn]] static void bad_value(const Param& p, const std::string& message) {
    // Messages read like "Invalid value for '--count': ...", naming the option or argument as
    // error_hint shows it.
    throw UsageError("Invalid value for " + error_hint(p) + ": " + message);
  }

  // Integers pass through unchanged here because convert parses them before calling this. A choice
  // first tries an exact match, then a case-folded one when case_sensitive is false, and returns
  // the declared spelling, so "JSON" against "json" yields "json".
  static std::string convert_text(const Param& p, const std::string& raw) {
    switch (p.type_) {
      case ValueType::text:
      case ValueType::integer:
        return raw;
      case ValueType::choice: {
        for (const std::string& choice : p.choices_) {
          if (choice == raw) return choice;
        }
        if (!p.case_sensitive_) {
          const std::string folded = base::lower(raw);
          for (const std::string& choice : p.choices_) {
            if (base::lower(choice) == folded) return choice;
          }
        }
        std::vector<std::string> quoted;
        for (const std::string& choice : p.choices_) quoted.push_back(base::quoted_form(choice));
        const std::string listed = join(quoted, ", ");
        // With one choice the message says "is not" plus that choice; with several it says "is not
        // one of" plus the quoted list.
        bad_value(p, base::quoted_form(raw) + " is not " +
                         (p.choices_.size() == 1 ? listed : "one of " + listed) + ".");
      }
      case ValueType::path:
        check_path(p, raw);
        return raw;
    }
    return raw;
  }

  // The displayed kind follows the rule: file-only gives "File", directory-only "Directory", else
  // "Path". A missing path is accepted when exists is false.
  static void check_path(const Param& p, const std::string& raw) {
    const PathRule& rule = p.path_rule_;
    std::string kind = "Path";
    if (rule.file_okay && !rule.dir_okay) kind = "File";
    if (rule.dir_okay && !rule.file_okay) kind = "Directory";
    struct stat st {};
    if (::stat(raw.c_str(), &st) != 0) {
      if (!rule.exists) return;
      bad_value(p, kind + " " + base::quoted_form(raw) + " does not exist.");
    }
    if (!rule.file_okay && S_ISREG(st.st_mode)) bad_value(p, kind + " " + base::quoted_form(raw) + " is a file.");
    if (!rule.dir_okay && S_ISDIR(st.st_mode)) bad_value(p, kind + " '" + raw + "' is a directory.");
    // Readability is checked with access(R_OK), which uses the process's real user and group IDs.
    if (rule.readable && ::access(raw.c_str(), R_OK) != 0) {
      bad_value(p, kind + " " + base::quoted_form(raw) + " is not readable.");
    }
  }

  // A single string is parsed as an integer or checked as text. Each list item is checked the same
  // way; integer items are stored back as the decimal text of the parsed number. Bool, integer and
  // empty values pass unchanged.
  static Value convert(const Param& p, const Value& raw) {
    if (const auto* text = std::get_if<std::string>(&raw)) {
      if (p.type_ == ValueType::integer) {
        const auto number = base::parse_int(*text);
        if (!number) bad_value(p, base::quoted_form(*text) + " is not a valid integer.");
        return *number;
      }
      return convert_text(p, *text);
    }
    if (const auto* list = std::get_if<std::vector<std::string>>(&raw)) {
      std::vector<std::string> out;
      for (const std::string& item : *list) {
        if (p.type_ == ValueType::integer) {
          const auto number = base::parse_int(item);
          if (!number) bad_value(p, base::quoted_form(item) + " is not a valid integer.");
          out.push_back(std::to_string(*number));
        } else {
          out.push_back(convert_text(p, item));
        }
      }
      return out;
    }
    return raw;
  }

  // For a multiple parameter, an empty list counts as missing as well as monostate.
  static bool is_missing(const Param& p, const Value& value) {
    if (std::holds_alternative<std::monostate>(value)) return true;
    if (p.multiple_) {
      const auto* list = std::get_if<std::vector<std::string>>(&value);
      return list == nullptr || list->empty();
    }
    return false;
  }

  [[noreturn]] static void missing(const Param& p) {
    std::string message = p.kind_ == Param::Kind::argument ? "Missing argument " : "Missing option ";
    message += error_hint(p) + ".";
    if (p.type_ == ValueType::choice) message += " Choose from:\n\t" + join(p.choices_, ",\n\t");
    throw UsageError(message);
  }

  // Supplies an empty list for multiple parameters and false for flags when no default was
  // declared, so Context accessors find the expected type.
  static Value default_of(const Param& p) {
    if (p.multiple_ && std::holds_alternative<std::monostate>(p.default_)) return std::vector<std::string>{};
    if (p.kind_ == Param::Kind::flag && std::holds_alternative<std::monostate>(p.default_)) return false;
    return p.default_;
  }

  static void store(Context& ctx, const Param& p, Value value, Source source) {
    // Entries are appended, and Context::value returns the first entry with a given dest.
    ctx.values_.emplace_back(p.dest_, std::move(value));
    ctx.sources_.emplace_back(p.dest_, source);
  }

  // Parses the command's own words; returns what is left for a group's subcommand.
  // The arguments left for the subcommand; nullopt when a help page or the version was
  // printed and the run ends there (with status 0; no exception, so that `--version` pays
  // for no unwinding).
  static std::optional<std::vector<std::string>> parse_args(Context& ctx, const std::vector<std::string>& args) {
    const Command& command = ctx.command();
    const Command::Data& d = *command.d_;
    // A group run with no words at all shows its help instead of failing, unless it may run
    // without a subcommand.
    if (args.empty() && d.group && !d.invoke_without_command) {
      echo(ctx.get_help());
      return std::nullopt;
    }
    const std::vector<const Param*> params = all_params(command);
    Parser parser(params, !d.group);
    ParseState state = parser.parse(args);

    // Eager parameters first, then in the order they were given, then the rest as declared.
    std::vector<const Param*> ordered = params;
    // Sort key: eager builtins get 0 and the rest 1, then the position of the first time the
    // parameter was given. Parameters never given share the index order.size(), and the stable
    // sort keeps them in declaration order.
    auto rank = [&](const Param* p) {
      const bool eager = p->builtin_ != Param::Builtin::none;
      const auto it = std::find(state.order.begin(), state.order.end(), p);
      const auto index = it == state.order.end() ? state.order.size() : static_cast<std::size_t>(it - state.order.begin());
      return std::make_pair(eager ? 0 : 1, index);
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const Param* a, const Param* b) { return rank(a) < rank(b); });

    for (const Param* p : ordered) {
      const auto found = state.opts.find(p);
      const bool given = found != state.opts.end() && !std::holds_alternative<std::monostate>(found->second);
      // Help and version are handled before any other value is converted, so "--help" still works
      // when other words are invalid.
      if (p->builtin_ != Param::Builtin::none) {
        if (!given) continue;
        if (p->builtin_ == Param::Builtin::help) {
          echo(ctx.get_help());
        } else {
          const Context* root = &ctx;
          while (root->parent() != nullptr) root = root->parent();
          // Walks up to the root context for the program name, giving e.g. "velmor, version 0.1.0"
          // from this command's version text.
          echo(root->info_name() + ", version " + d.version);
        }
        return std::nullopt;
      }
      // Defaults go through the same conversion, so a default string is checked against the
      // parameter's type as well.
      Value value = given ? convert(*p, found->second) : convert(*p, default_of(*p));
      if (p->required_ && is_missing(*p, value)) missing(*p);
      store(ctx, *p, std::move(value), given ? Source::command_line : Source::default_value);
    }

    // Only plain commands reject leftover words; a group returns them as the subcommand name and
    // its words.
    if (!d.group && !state.largs.empty()) {
      const char* noun = state.largs.size() == 1 ? "Got unexpected extra argument (" : "Got unexpected extra arguments (";
      throw UsageError(noun + join(state.largs, " ") + ")");
    }
    return state.largs;
  }

  // Adds the usage and command path to a UsageError that has none and rethrows it. The innermost
  // context that sees the error sets them.
  template <class F>
  static auto with_usage(const Context& ctx, F&& body) {
    try {
      return body();
    } catch (UsageError& e) {
      if (!e.has_context()) e.set_context(ctx.get_usage(), ctx.command_path());
      throw;
    }
  }

  // The message for an unknown command name, with the shown names that look like it.
  static std::string no_such_command(const Command& group, const std::string& name) {
    // A word that is one of the group's own options ("velmor version") means that option.
    for (const Param* p : all_params(group)) {
      const std::vector<std::string>& names = p->names();
      if (!p->is_hidden() && std::find(names.begin(), names.end(), "--" + name) != names.end())
        return "No such command " + base::quoted_form(name) + ". Did you mean --" + name + "?";
    }
    // get_command builds and caches any lazy subcommand here. Hidden commands are never suggested.
    std::vector<std::string> shown;
    for (const std::string& candidate : group.list_commands()) {
      const Command* sub = group.get_command(candidate);
      if (sub != nullptr && !sub->is_hidden()) shown.push_back(candidate);
    }
    std::vector<std::string> matches = help_text::close_matches(name, shown);
    std::string text = "No such command " + base::quoted_form(name) + ".";
    if (matches.empty()) return text;
    std::sort(matches.begin(), matches.end());
    if (matches.size() == 1) return text + " Did you mean " + matches[0] + "?";
    return text + " (Possible commands: " + join(matches, ", ") + ")";
  }

  // Whether the command was asked for data for programs: `--json` (dest "as_json") or
  // `--format json` (dest "fmt").
  static bool prints_data(const Context& ctx) {
    // ctx.flag and ctx.text throw for an undeclared dest, so each is read only when the command
    // declares that dest.
    for (const Param& p : ctx.command().d_->params) {
      if (p.dest_ == "as_json" && ctx.flag("as_json")) return true;
      if (p.dest_ == "fmt" && ctx.text("fmt") == "json") return true;
    }
    return false;
  }

  static int call(Context& ctx) {
    const Command::Data& d = *ctx.command().d_;
    // A command without a callback succeeds without doing anything.
    if (!d.callback) return EXIT_OK;
    // Standard output then carries the data alone; what the command says of itself goes to
    // standard error.
    const display::output::DataRun data_run(!d.group && prints_data(ctx));
    return with_usage(ctx, [&] {
      try {
        return d.callback(ctx);
      } catch (const base::Failure& e) {
        // Any other failure reaches the run's own "Error: " line unchanged.
        if (!e.usage()) throw;
        // A failure marked as usage becomes a UsageError carrying this command's usage; ctx.fail
        // always throws.
        ctx.fail(e.message());
      }
    });
  }

  // Calls the callback of the command the arguments name, after what the entry point sets for it.
  static int call_named(Context& ctx) {
    if (g_before_command != nullptr) g_before_command(ctx.command());
    return call(ctx);
  }

  // A group runs its own callback first, with invoked_subcommand_ already set, and a non-zero
  // status stops before the subcommand. A child Context is then parsed and invoked in the same
  // way, down to the leaf.
  static int invoke(Context& ctx, const std::vector<std::string>& rest) {
    const Command::Data& d = *ctx.command().d_;
    if (!d.group) return call_named(ctx);
    if (rest.empty()) {
      if (d.invoke_without_command) return call_named(ctx);
      ctx.fail("Missing command.");
    }
    const Command* sub = ctx.command().get_command(rest[0]);
    if (sub == nullptr) ctx.fail(no_such_command(ctx.command(), rest[0]));
    ctx.invoked_subcommand_ = rest[0];
    // call rather than call_named: the before-command hook runs only for the command the arguments
    // finally name.
    if (const int status = call(ctx); status != EXIT_OK) return status;

    Context sub_ctx(*sub, rest[0], &ctx);
    const std::vector<std::string> sub_args(rest.begin() + 1, rest.end());
    const auto sub_rest = with_usage(sub_ctx, [&] { return parse_args(sub_ctx, sub_args); });
    if (!sub_rest) return EXIT_OK;
    return invoke(sub_ctx, *sub_rest);
  }

  // Runs the subcommand name as if it had been given with no words: every non-builtin parameter
  // takes its converted default. A name that is not registered is a programming error and throws
  // logic_error.
  static int invoke_with_defaults(Context& parent, std::string_view name) {
    const Command* sub = parent.command().get_command(name);
    if (sub == nullptr) throw std::logic_error("no subcommand named " + std::string(name));
    Context ctx(*sub, std::string(name), &parent);
    with_usage(ctx, [&] {
      for (const Param* p : all_params(*sub)) {
        if (p->builtin_ == Param::Builtin::none) store(ctx, *p, convert(*p, default_of(*p)), Source::default_value);
      }
      return 0;
    });
    return call_named(ctx);
  }

  static int run(const Command& root, const std::vector<std::string>& args) {
    // The root context uses the command's own name, which heads every command_path and the version
    // line.
    Context ctx(root, root.name(), nullptr);
    const auto rest = with_usage(ctx, [&] { return parse_args(ctx, args); });
    if (!rest) return EXIT_OK;
    return invoke(ctx, *rest);
  }
};

}  // namespace detail

// ---- Param -------------------------------------------------------------------------------------

Param& Param::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Param& Param::required(bool on) {
  required_ = on;
  return *this;
}
Param& Param::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Param& Param::metavar(std::string name) {
  metavar_ = std::move(name);
  return *this;
}
Param& Param::multiple(bool on) {
  multiple_ = on;
  return *this;
}
// The after-dashes argument always holds a list and may be empty, so it is made multiple and
// optional.
Param& Param::after_dashes(bool on) {
  after_dashes_ = on;
  if (on) {
    multiple_ = true;
    required_ = false;
  }
  return *this;
}
Param& Param::show_default(bool on) {
  show_default_ = on;
  return *this;
}
Param& Param::integer() {
  type_ = ValueType::integer;
  return *this;
}
Param& Param::choice(std::vector<std::string> choices, bool case_sensitive) {
  type_ = ValueType::choice;
  choices_ = std::move(choices);
  case_sensitive_ = case_sensitive;
  return *this;
}
Param& Param::path(PathRule rule) {
  type_ = ValueType::path;
  path_rule_ = rule;
  return *this;
}
// offers fills the known values ahead of time; offers_live is asked only through live_values.
Param& Param::offers(std::vector<std::string> (*values)()) {
  offers_ = values;
  live_ = false;
  return *this;
}
Param& Param::offers_live(std::vector<std::string> (*values)()) {
  offers_ = values;
  live_ = true;
  return *this;
}
std::vector<std::string> Param::known_values() const {
  // Choices take precedence over any offers function. A static offers function is called again on
  // each query.
  if (type_ == ValueType::choice) return choices_;
  if (offers_ != nullptr && !live_) return offers_();
  return {};
}
std::vector<std::string> Param::live_values() const {
  return live_ && offers_ != nullptr ? offers_() : std::vector<std::string>{};
}
Param& Param::default_value(std::string text) { return set_default(Value(std::move(text))); }
Param& Param::set_default(Value value) {
  default_ = std::move(value);
  // An argument with a real default becomes optional. Options keep their required setting.
  if (kind_ == Kind::argument && !std::holds_alternative<std::monostate>(default_)) required_ = false;
  return *this;
}

// ---- Command -----------------------------------------------------------------------------------

namespace {

// Names as declared ("--connect/--no-connect" gives a secondary name) and the value's name.
void declare_names(std::vector<std::string>& opts, std::vector<std::string>& secondary,
                   std::string& dest, std::initializer_list<std::string_view> names, std::string_view given_dest,
                   bool allow_pair) {
  // Splits "--connect/--no-connect" into a primary and a secondary name, trimming spaces around
  // the slash. Every name must start with "-". Without a given dest, the name with the longest
  // prefix (the first among equals) supplies it, with "-" changed to "_" and ASCII letters
  // lowered: {"-f", "--File-Name"} gives "file_name".
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (std::string_view name : names) {
    std::string_view first = name;
    if (const std::size_t slash = name.find('/'); allow_pair && slash != std::string_view::npos) {
      first = base::rstrip(name.substr(0, slash));
      const std::string_view second = base::lstrip(name.substr(slash + 1));
      if (!second.empty()) secondary.emplace_back(second);
    }
    if (first.empty() || first[0] != '-') throw std::logic_error("bad option name: " + std::string(name));
    opts.emplace_back(first);
    auto [prefix, rest] = split_opt(first);
    candidates.emplace_back(prefix.size(), std::string(rest));
  }
  if (!given_dest.empty()) {
    dest = std::string(given_dest);
  } else if (!candidates.empty()) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    dest = candidates.front().second;
    for (char& c : dest) {
      if (c == '-') c = '_';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

}  // namespace

// Every command gets its own -h/--help flag, marked builtin so parse_args prints the help page
// instead of storing a value.
Command::Command(std::string name, std::string help) : d_(std::make_unique<Data>()) {
  d_->name = std::move(name);
  d_->help = std::move(help);
  Param& h = d_->help_param;
  h.kind_ = Param::Kind::flag;
  h.builtin_ = Param::Builtin::help;
  h.opts_ = {"--help", "-h"};
  h.dest_ = "help";
  h.help_ = kHelpHelp;
}

Command Command::group(std::string name, std::string help) {
  Command command(std::move(name), std::move(help));
  command.d_->group = true;
  return command;
}

Command::~Command() = default;
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;

Param& Command::option(std::initializer_list<std::string_view> names, std::string_view dest) {
  Param& p = d_->params.emplace_back();
  p.kind_ = Param::Kind::option;
  declare_names(p.opts_, p.secondary_, p.dest_, names, dest, false);
  return p;
}

Param& Command::flag(std::initializer_list<std::string_view> names, std::string_view dest) {
  Param& p = d_->params.emplace_back();
  p.kind_ = Param::Kind::flag;
  declare_names(p.opts_, p.secondary_, p.dest_, names, dest, true);
  p.default_ = false;
  return p;
}

Param& Command::argument(std::string_view name) {
  Param& p = d_->params.emplace_back();
  p.kind_ = Param::Kind::argument;
  p.dest_ = std::string(name);
  p.required_ = true;
  return p;
}

Command& Command::version_option(std::string version) {
  d_->version = std::move(version);
  // The version flag goes into params, so it is listed in declaration order, before --help.
  Param& p = d_->params.emplace_back();
  p.kind_ = Param::Kind::flag;
  p.builtin_ = Param::Builtin::version;
  p.opts_ = {"--version"};
  p.dest_ = "version";
  p.help_ = kVersionHelp;
  return *this;
}

Command& Command::help(std::string text) {
  d_->help = std::move(text);
  return *this;
}
Command& Command::short_help(std::string text) {
  d_->short_help = std::move(text);
  return *this;
}
Command& Command::hidden(bool on) {
  d_->hidden = on;
  return *this;
}
Command& Command::lasting(bool on) {
  d_->lasting = on;
  return *this;
}
Command& Command::set_callback(Callback callback) {
  d_->callback = std::move(callback);
  return *this;
}
Command& Command::invoke_without_command(bool on) {
  d_->invoke_without_command = on;
  return *this;
}
// Because invoke_without_command is set, the callback also runs before a named subcommand; the
// check then returns at once, and only a bare call runs the default subcommand with its defaults.
Command& Command::default_command(std::string name) {
  d_->invoke_without_command = true;
  return set_callback([name = std::move(name)](Context& ctx) {
    if (ctx.invoked_subcommand()) return EXIT_OK;
    return ctx.invoke(name);
  });
}

Command& Command::command(std::string name, std::string help) {
  return add(Command(std::move(name), std::move(help)));
}

// Marks this command as a group. The returned reference stays valid because the subcommand lives
// behind a unique_ptr.
Command& Command::add(Command sub) {
  d_->group = true;
  auto entry = std::make_unique<Subcommand>();
  entry->name = sub.name();
  entry->built = std::make_unique<Command>(std::move(sub));
  d_->subcommands.push_back(std::move(entry));
  return *d_->subcommands.back()->built;
}

// The factory runs on get_command, which caches its result, or once per visit while a help page is
// built.
Command& Command::add_lazy(std::string name, Factory factory) {
  d_->group = true;
  auto entry = std::make_unique<Subcommand>();
  entry->name = std::move(name);
  entry->factory = factory;
  d_->subcommands.push_back(std::move(entry));
  return *this;
}

const std::string& Command::name() const { return d_->name; }
const std::string& Command::help_text() const { return d_->help; }
bool Command::is_group() const { return d_->group; }
bool Command::is_hidden() const { return d_->hidden; }
bool Command::is_lasting() const { return d_->lasting; }

std::vector<const Param*> Command::params() const {
  std::vector<const Param*> out;
  for (const Param& p : d_->params) out.push_back(&p);
  return out;
}

std::vector<std::string> Command::list_commands() const {
  std::vector<std::string> names;
  for (const auto& entry : d_->subcommands) names.push_back(entry->name);
  // Sorted by name, whatever order the subcommands were added in; help pages and suggestions
  // follow this order.
  std::sort(names.begin(), names.end());
  return names;
}

const Command* Command::get_command(std::string_view name) const {
  for (const auto& entry : d_->subcommands) {
    if (entry->name != name) continue;
    // Builds a lazy subcommand on first lookup and keeps it. The pointer stays valid while this
    // command lives.
    if (!entry->built && entry->factory != nullptr) entry->built = std::make_unique<Command>(entry->factory());
    return entry->built.get();
  }
  return nullptr;
}

std::vector<std::string> subcommand_paths(const Command& root) {
  std::vector<std::string> out;
  // Depth first, names joined by spaces: a group "db" with "init" gives "db" then "db init". Every
  // lazy subcommand is built on the way.
  auto walk = [&](auto&& self, const Command& command, const std::string& prefix) -> void {
    for (const std::string& name : command.list_commands()) {
      const std::string path = prefix.empty() ? name : prefix + " " + name;
      out.push_back(path);
      if (const Command* sub = command.get_command(name)) self(self, *sub, path);
    }
  };
  walk(walk, root, "");
  return out;
}

std::string short_help(const Command& command, std::size_t limit) {
  return detail::Access::short_help(command, limit);
}

std::string usage_arguments(const Command& command) {
  return join(detail::Access::usage_pieces(command), " ");
}

std::optional<std::pair<std::string, std::string>> option_help(const Param& param) {
  return detail::Access::help_record(param);
}

std::vector<const Param*> help_params(const Command& command) {
  return detail::Access::all_params(command);
}

std::string value_name(const Param& param) { return detail::Access::metavar(param); }

// ---- UsageError, Context -----------------------------------------------------------------------

void UsageError::set_context(std::string usage, std::string command_path) {
  has_context_ = true;
  usage_ = std::move(usage);
  command_path_ = std::move(command_path);
}

// Holds only pointers to the command and the parent; both must outlive the context, as they do in
// invoke, where each child is a local variable.
Context::Context(const Command& command, std::string info_name, const Context* parent)
    : command_(&command), info_name_(std::move(info_name)), parent_(parent) {}

std::string Context::command_path() const {
  if (parent_ == nullptr) return info_name_;
  return parent_->command_path() + " " + info_name_;
}

// A linear search over stored values; a dest the command never declared throws logic_error.
const Value& Context::value(std::string_view dest) const {
  for (const auto& [name, value] : values_) {
    if (name == dest) return value;
  }
  throw std::logic_error("no parameter named " + std::string(dest));
}

Source Context::source(std::string_view dest) const {
  for (const auto& [name, source] : sources_) {
    if (name == dest) return source;
  }
  throw std::logic_error("no parameter named " + std::string(dest));
}

bool Context::flag(std::string_view dest) const {
  // Returns false when the value is not a bool, e.g. still monostate.
  const auto* on = std::get_if<bool>(&value(dest));
  return on != nullptr && *on;
}

std::optional<std::string> Context::text(std::string_view dest) const {
  const Value& v = value(dest);
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  // Integer values come back as decimal text, so text("count") works for integer options as well.
  if (const auto* number = std::get_if<std::int64_t>(&v)) return std::to_string(*number);
  return std::nullopt;
}

std::optional<std::int64_t> Context::integer(std::string_view dest) const {
  const Value& v = value(dest);
  if (const auto* number = std::get_if<std::int64_t>(&v)) return *number;
  return std::nullopt;
}

std::vector<std::string> Context::texts(std::string_view dest) const {
  const Value& v = value(dest);
  if (const auto* list = std::get_if<std::vector<std::string>>(&v)) return *list;
  // A single string comes back as a one-element list; any other type gives an empty list.
  if (const auto* text = std::get_if<std::string>(&v)) return {*text};
  return {};
}

int Context::invoke(std::string_view name) { return detail::Access::invoke_with_defaults(*this, name); }

std::string Context::get_usage() const { return detail::Access::usage(*this); }
std::string Context::get_help() const { return detail::Access::help_page(*this); }

void Context::fail(const std::string& message) const {
  UsageError error(message);
  // The error carries this context's usage, so the report can show it without help from
  // with_usage.
  error.set_context(get_usage(), command_path());
  throw error;
}

// ---- running -----------------------------------------------------------------------------------

namespace {

// Restores the Io that was current before, so a run nested inside another leaves the outer one in
// place.
class IoScope {
 public:
  explicit IoScope(const Io& io) : saved_(detail::set_current_io(&io)) {}
  ~IoScope() { detail::set_current_io(saved_); }
  IoScope(const IoScope&) = delete;
  IoScope& operator=(const IoScope&) = delete;

 private:
  const Io* saved_;
};

// A command that failed says so as every command's own error line does: one style of error
// whichever layer stopped it (a usage error keeps its usage block).
void show_failure(std::string_view message) {
  display::output::error(display::output::escape(message));
}

void show_usage_error(const UsageError& e) {
  if (e.has_context()) {
    // The usage block and the "Try '... --help' for help." hint come before the "Error: " line,
    // all on standard error.
    echo(e.usage() + "\nTry '" + e.command_path() + " --help' for help.\n", Stream::err);
  }
  echo(std::string("Error: ") + e.what(), Stream::err);
}

}  // namespace


int run(const Command& root, const std::vector<std::string>& args, const Io& io) {
  IoScope scope(io);
  int status = EXIT_FAILURE;
  // The catch clauses are tried in order, so the specific types are handled before base::Failure
  // and std::exception. A usage error gives EXIT_USAGE, an interrupt gives EXIT_INTERRUPTED, Exit
  // passes its own status silently, and anything else gives EXIT_FAILURE.
  try {
    status = detail::Access::run(root, args);
  } catch (const UsageError& e) {
    show_usage_error(e);
    status = EXIT_USAGE;
  } catch (const CommandError& e) {
    show_failure(e.what());
    status = EXIT_FAILURE;
  } catch (const Abort&) {
    echo("Aborted!", Stream::err);
    status = EXIT_FAILURE;
  } catch (const Interrupted&) {
    echo("\nAborted!", Stream::err);
    status = EXIT_INTERRUPTED;
  } catch (const Exit& e) {
    status = e.status();
  } catch (const base::Failure& e) {
    show_failure(e.message());
    status = EXIT_FAILURE;
  } catch (const std::exception& e) {
    show_failure(e.what());
    status = EXIT_FAILURE;
  } catch (...) {
    show_failure("unexpected failure");
    status = EXIT_FAILURE;
  }
  return status;
}

int run(const Command& root, int argc, char** argv) {
  std::vector<std::string> args;
  // argv[0] is skipped; the root command's own name stands in for the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(root, args);
}

void set_root_command(const Command& (*provider)()) { g_root_provider = provider; }

void set_before_command(void (*before)(const Command& command)) { g_before_command = before; }

// The provider is called on each call; null means no root command was set.
const Command* root_command() { return g_root_provider != nullptr ? &g_root_provider() : nullptr; }

// Rethrows the exceptions that run maps to messages and statuses itself. Any other std::exception
// goes to report, whose return value becomes the status. Exceptions not derived from
// std::exception pass through.
int run_reporting_failures(const std::function<int()>& body,
                           const std::function<int(const std::exception&)>& report) {
  try {
    return body();
  } catch (const UsageError&) {
    throw;
  } catch (const CommandError&) {
    throw;
  } catch (const Exit&) {
    throw;
  } catch (const Abort&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    return report(e);
  }
}

}  // namespace velmor::cli
