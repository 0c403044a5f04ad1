/*
 * Builds shell completion scripts for bash, zsh and fish from a command tree, and answers the
 * runtime value queries those scripts make. `walk` flattens the tree into `Node` records, each
 * holding a command path, its visible subcommands with short help, and its visible options and
 * positional arguments. When a leaf `help` command exists, the tree is copied again beneath it.
 * Each shell writer turns the same node list into lookup code keyed by command path. Values that
 * change with use are not written into the script: the script runs the program with `__complete`
 * and a key such as "ledger mark|--to" or "ledger mark|2", which `live_values` resolves against
 * the same tree.
 */
#include "velmor/cli/completion.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/cli/help_text.hpp"

namespace velmor::cli::completion {

namespace {

using base::join;

// Which file completion a value gets when it has neither fixed nor live values: none, any path, or
// directories only.
enum class Files { none, any, dirs };

// One flag or option of a command, with all of its spellings merged into one entry so that every
// shell treats them as the same option.
struct OptionInfo {
  std::vector<std::string> names;  // every spelling: "--json", "--no-json", "-c"
  bool takes_value = false;
  bool multiple = false;
  // Fixed choices from `known_values`. They are filled only when the option takes a value, and
  // each shell drops any that are not plain words.
  std::vector<std::string> values;
  bool live = false;  // values asked of the program at completion time
  Files files = Files::none;
  // Shown by zsh as the message for the value. Empty for flags.
  std::string value_name;
  // Help already cut to one line of at most `kHelpLimit` characters. It is empty when the
  // parameter has none.
  std::string help;
};

// One visible positional argument. Its place among the node's arguments, counted from 1, forms the
// "path|N" key used by bash, zsh and live queries.
struct ArgumentInfo {
  std::string name;
  // Selects ":" (required) or "::" (optional) in the zsh spec.
  bool required = true;
  std::vector<std::string> values;
  bool live = false;
  Files files = Files::none;
};

// One command path together with what may follow it. `node_of` fills options and arguments, and
// `walk` adds `subcommands`.
struct Node {
  std::string path;  // "" for the root, else "ledger mark"
  // For copies made under `help`, this is true when the copy has any subcommands.
  bool group = false;
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, one-line help
  std::vector<OptionInfo> options;
  std::vector<ArgumentInfo> arguments;
};

// Width passed to both `make_short_help` and `short_help`, so option help and subcommand help are
// cut alike.
constexpr std::size_t kHelpLimit = 70;

// Copies `text`, replacing each non-overlapping match of `from` from left to right. The search
// resumes after the match, so text inserted by `to` is never searched again. For example, ("a b
// c", " ", "-") gives "a-b-c".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, at)) {
    out += text.substr(at, found - at);
    out += to;
    at = found + from.size();
  }
  out += text.substr(at);
  return out;
}

// `text` as a part of a shell function's name: what is not a letter or digit becomes '_'.
std::string identifier(std::string_view text) {
  // For example, "velmor-dev" becomes "velmor_dev". Each byte that is not alphanumeric becomes one
  // '_'.
  std::string name(text);
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

// Cleans the doc text, renders its markup, and shortens it to `kHelpLimit`. Empty help returns
// empty without calling the helpers.
std::string one_line(std::string_view help) {
  if (help.empty()) return {};
  return help_text::make_short_help(help_text::render_doc_markup(help_text::clean_doc(help)),
                                    kHelpLimit);
}

// Guesses file completion from the value name alone, by exact match. "DIR" gives dirs, while
// "FILES" or "dir" give none.
Files files_of(const Param& param) {
  const std::string name = value_name(param);
  if (name == "DIRECTORY" || name == "DIR") return Files::dirs;
  if (name == "FILE" || name == "PATH") return Files::any;
  return Files::none;
}

// Turns one command's visible parameters into a Node, in the order given by `help_params`.
// Argument-kind parameters become ArgumentInfo entries. All other kinds become options, and only
// `Param::Kind::option` takes a value, so flags get no values, files or value name.
Node node_of(const Command& command, std::string path) {
  Node node;
  node.path = std::move(path);
  node.group = command.is_group();
  for (const Param* param : help_params(command)) {
    if (param->is_hidden()) continue;
    if (param->kind() == Param::Kind::argument) {
      ArgumentInfo argument;
      argument.name = value_name(*param);
      argument.required = param->is_required();
      argument.values = param->known_values();
      argument.live = param->offers_live();
      // File completion is only a fallback: fixed or live values take priority over it.
      argument.files = argument.values.empty() && !argument.live ? files_of(*param) : Files::none;
      node.arguments.push_back(std::move(argument));
      continue;
    }
    OptionInfo option;
    option.names = param->names();
    // Secondary spellings (such as "--no-json" after "--json") come after the primary ones, which
    // matters to fish, whose live key uses the first name.
    for (const std::string& name : param->secondary_names()) option.names.push_back(name);
    option.takes_value = param->kind() == Param::Kind::option;
    option.multiple = param->is_multiple();
    if (option.takes_value) {
      option.values = param->known_values();
      option.live = param->offers_live();
      option.files = option.values.empty() && !option.live ? files_of(*param) : Files::none;
      option.value_name = value_name(*param);
    }
    option.help = one_line(param->help_text());
    node.options.push_back(std::move(option));
  }
  return node;
}

// `help` takes a command path as its words (`velmor help ledger mark`, as git help has it): below
// it the command tree stands again, its commands without their options and arguments.
constexpr std::string_view kHelpCommand = "help";

// When `help` is a leaf, replaces it with a copy of every other node with "help " in front of its
// path. Each copy keeps only its subcommands, so `velmor help ledger <TAB>` offers "mark" and
// nothing else. The root's copy becomes the new "help" node and takes over help's own options.
// Nothing changes when there is no help node or when it is a group.
void mirror_under_help(std::vector<Node>& nodes) {
  const auto help = std::find_if(nodes.begin(), nodes.end(),
                                 [](const Node& node) { return node.path == kHelpCommand; });
  if (help == nodes.end() || help->group) return;
  const std::string prefix = std::string(kHelpCommand) + " ";
  std::vector<Node> mirrored;
  for (const Node& node : nodes) {
    // Anything already below "help " is not copied again under itself.
    if (node.path.starts_with(prefix)) continue;
    Node copy;
    copy.path = node.path.empty() ? std::string(kHelpCommand) : prefix + node.path;
    // A copy has no arguments, so it is a group exactly when there are subcommands to offer.
    copy.group = !node.subcommands.empty();
    copy.subcommands = node.subcommands;
    if (node.path.empty()) {
      // The page of `help` itself is `velmor help help`; its own options stay.
      copy.options = help->options;
    }
    mirrored.push_back(std::move(copy));
  }
  // The copies are appended after the rest in the original order, so parents still come before
  // children among them.
  std::erase_if(nodes, [](const Node& node) { return node.path == kHelpCommand; });
  for (Node& node : mirrored) nodes.push_back(std::move(node));
}

// The root and every visible command below it, parents before children, siblings sorted.
std::vector<Node> walk(const Command& root) {
  // Depth-first pre-order walk. The generic lambda receives itself as `self` so that it can
  // recurse.
  std::vector<Node> nodes;
  auto visit = [&](auto&& self, const Command& command, const std::string& path) -> void {
    // The node's position is kept before recursing, and the node is reached by index instead of by
    // a reference held across later `push_back` calls.
    const std::size_t index = nodes.size();
    nodes.push_back(node_of(command, path));
    std::vector<std::pair<std::string, const Command*>> children;
    for (const std::string& name : command.list_commands()) {
      const Command* sub = command.get_command(name);
      // Missing and hidden subcommands are left out of both the parent's list and the walk.
      if (sub == nullptr || sub->is_hidden()) continue;
      children.emplace_back(name, sub);
      nodes[index].subcommands.emplace_back(name, short_help(*sub, kHelpLimit));
    }
    // Children are visited only after the parent's subcommand list is complete. Paths join names
    // with single spaces, and children of the root use the bare name.
    for (const auto& [name, sub] : children)
      self(self, *sub, path.empty() ? name : path + " " + name);
  };
  visit(visit, root, "");
  // Runs after the full walk because the copies need every node.
  mirror_under_help(nodes);
  return nodes;
}

// ---- quoting -----------------------------------------------------------------------------------

// 'text' for sh-like shells.
std::string single_quoted(std::string_view text) {
  // Closes the quote, adds an escaped quote, and reopens it. For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// 'text' for fish, where a backslash escapes inside single quotes too.
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // For example, a'b\c becomes 'a\'b\\c'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A word every shell takes as it is inside a list of words.
bool plain_word(std::string_view word) {
  // An empty word is not plain, so it never reaches a word list.
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' ||
           c == '/' || c == '@' || c == '+' || c == ',';
  });
}

// Values that are not plain words are dropped rather than quoted. For example, "two words" is
// never offered.
std::vector<std::string> plain_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    if (plain_word(word)) out.push_back(word);
  }
  return out;
}

std::vector<std::string> subcommand_names(const Node& node) {
  std::vector<std::string> names;
  for (const auto& entry : node.subcommands) names.push_back(entry.first);
  return names;
}

// ---- bash --------------------------------------------------------------------------------------

// What one command path offers: its subcommands, its options and those taking a value.
std::string bash_node_function(const std::vector<Node>& nodes, const std::string& fn) {
  // Emits `<fn>_node`, a case over the quoted paths. Each branch sets `subs`, `opts` and `valued`,
  // which are space-separated lists. Because bash scopes locals dynamically, these assign the
  // locals declared in the main completion function. An unknown path clears all three.
  std::string out;
  out += fn + "_node() {\n  case $1 in\n";
  for (const Node& node : nodes) {
    std::vector<std::string> options;
    std::vector<std::string> valued;
    for (const OptionInfo& option : node.options) {
      for (const std::string& name : option.names) {
        options.push_back(name);
        if (option.takes_value) valued.push_back(name);
      }
    }
    out += "    " + single_quoted(node.path) + ")\n";
    out += "      subs=" + single_quoted(join(subcommand_names(node), " ")) + "\n";
    out += "      opts=" + single_quoted(join(options, " ")) + "\n";
    out += "      valued=" + single_quoted(join(valued, " ")) + " ;;\n";
  }
  out += "    *) subs= opts= valued= ;;\n  esac\n}\n\n";
  return out;
}

// The values of an option ("path|--name") or of an argument ("path|N", from 1).
std::string bash_values_function(const std::vector<Node>& nodes, const std::string& fn) {
  // Emits `<fn>_values`. Each branch echoes "@live", "@files", "@dirs" or the plain values, in
  // that order of priority. Keys with nothing to offer get no branch and echo nothing, which
  // leaves `compgen -W` with no words. Each spelling of an option gets its own branch.
  std::string out;
  out += fn + "_values() {\n  case $1 in\n";
  for (const Node& node : nodes) {
    auto entry = [&](const std::string& key, const std::vector<std::string>& values, bool live,
                     Files files) {
      std::string what;
      if (live) {
        what = "@live";
      } else if (!values.empty()) {
        what = join(plain_words(values), " ");
      } else if (files == Files::any) {
        what = "@files";
      } else if (files == Files::dirs) {
        what = "@dirs";
      } else {
        return;
      }
      out +=
          "    " + single_quoted(node.path + "|" + key) + ") echo " + single_quoted(what) + " ;;\n";
    };
    for (const OptionInfo& option : node.options) {
      if (!option.takes_value) continue;
      for (const std::string& name : option.names)
        entry(name, option.values, option.live, option.files);
    }
    for (std::size_t i = 0; i < node.arguments.size(); ++i) {
      const ArgumentInfo& argument = node.arguments[i];
      entry(std::to_string(i + 1), argument.values, argument.live, argument.files);
    }
  }
  out += "  esac\n}\n\n";
  return out;
}

// The main function's text uses FN_ and PROG_ as placeholders, which are filled in at the end.
// With program "velmor", fn is "_velmor" and the helpers become "_velmor_node" and
// "_velmor_values".
std::string bash_script(const std::vector<Node>& nodes, std::string_view program) {
  const std::string prog(program);
  const std::string fn = "_" + identifier(prog);
  std::string out;
  out += "# bash completion for " + prog + "; written by `" + prog + " completion bash`.\n\n";

  out += bash_node_function(nodes, fn);
  out += bash_values_function(nodes, fn);
  out += fn + "() {\n";
  // The loop replays the words before the cursor. It tracks the subcommand path, an option still
  // waiting for its value, whether "--" ended the options, and how many positionals follow the
  // last subcommand. Example: `velmor ledger mark --to x <TAB>`, with --to valued, consumes x as
  // the value, so path is "ledger mark", args is 0 and the key is "ledger mark|1".
  out +=
      R"SH(  local cur=${COMP_WORDS[COMP_CWORD]} path= word i pending= ended= args=0 subs opts valued
  FN_node ''
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    # The value of an option: the next word, also after "=" (bash splits "--to=x" there).
    if [[ -n $pending ]]; then
      [[ $word == = ]] || pending=
      continue
    fi
    if [[ -z $ended && $word == -- ]]; then
      ended=1
      continue
    fi
    if [[ -z $ended && $word == -* ]]; then
      [[ " $valued " == *" $word "* ]] && pending=$word
      continue
    fi
    if [[ -z $ended && " $subs " == *" $word "* ]]; then
      path=${path:+$path }$word
      args=0
      FN_node "$path"
    else
      ((args++))
    fi
  done
  [[ $cur == = ]] && cur=
  local key offer
  if [[ -n $pending ]]; then
    key="$path|$pending"
  elif [[ -z $ended && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return 0
  elif [[ -n $subs ]]; then
    COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    return 0
  else
    key="$path|$((args + 1))"
  fi
  offer=$(FN_values "$key")
  case $offer in
    @files) COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null ;;
    @dirs) COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null ;;
    @live) COMPREPLY=($(compgen -W "$(command PROG_ __complete "$key" 2>/dev/null)" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "$offer" -- "$cur")) ;;
  esac
  return 0
}
)SH";
  // Registers the main function as the completer for the program name.
  out += "\ncomplete -F " + fn + " " + prog + "\n";
  return replace_all(replace_all(out, "FN_", fn + "_"), "PROG_", prog);
}

// ---- zsh ---------------------------------------------------------------------------------------

std::string zsh_function(const std::string& program, const std::string& path) {
  // For example, ("velmor", "ledger mark") gives "_velmor__ledger__mark", and the root gives
  // "_velmor".
  std::string name = "_" + program;
  if (path.empty()) return name;
  for (std::string_view word : base::split_whitespace(path)) {
    name += "__" + identifier(word);
  }
  return name;
}

// Text inside an option's [description] of _arguments.
std::string zsh_description(std::string_view text) {
  // Backslashes and brackets are escaped so that they do not end the [description] early.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// A message of _arguments (what the value is called): no brackets, colons escaped.
std::string zsh_message(std::string_view text) {
  // Brackets are removed, and colons and backslashes are escaped, because ':' separates the
  // message from the action.
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']') continue;
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// `key` names the option or argument for the values asked at completion time.
std::string zsh_action(const std::string& program, const std::string& key, bool live,
                       const std::vector<std::string>& values, Files files) {
  // Priority is live, then fixed, then files. The braces make zsh run `_<prog>_live "key"` when
  // completing. A lone space as the action shows the message and offers no words.
  if (live) return "{" + zsh_function(program, "") + "_live \"" + key + "\"}";
  if (!values.empty()) return "(" + join(plain_words(values), " ") + ")";
  if (files == Files::any) return "_files";
  if (files == Files::dirs) return "_files -/";
  return " ";
}

// Builds one `_arguments` spec per option spelling and per argument. For example, a single-use
// option named "--to" and "-t" gives "(--to -t)--to=[help]:NAME:action". The exclusion list stops
// other spellings from being offered once one is used, while repeatable options get "*" instead.
// "=" lets a long option take "--to=x" or "--to x", and "+" lets a short option take "-tx" or "-t
// x".
std::vector<std::string> zsh_specs(const std::string& program, const Node& node) {
  std::vector<std::string> specs;
  for (const OptionInfo& option : node.options) {
    std::string exclusive;
    if (option.names.size() > 1 && !option.multiple)
      exclusive = "(" + join(option.names, " ") + ")";
    for (const std::string& name : option.names) {
      std::string spec = option.multiple ? "*" : exclusive;
      spec += name;
      if (option.takes_value) spec += name.starts_with("--") ? "=" : "+";
      spec += "[" + zsh_description(option.help) + "]";
      if (option.takes_value) {
        spec +=
            ":" + zsh_message(option.value_name) + ":" +
            zsh_action(program, node.path + "|" + name, option.live, option.values, option.files);
      }
      specs.push_back(spec);
    }
  }
  for (std::size_t i = 0; i < node.arguments.size(); ++i) {
    const ArgumentInfo& argument = node.arguments[i];
    // The argument's name is lower-cased for the message. The key's index is 1-based, to match
    // bash and `live_values`.
    specs.push_back(std::string(argument.required ? ":" : "::") +
                    zsh_message(base::lower_ascii(argument.name)) + ":" +
                    zsh_action(program, node.path + "|" + std::to_string(i + 1), argument.live,
                               argument.values, argument.files));
  }
  return specs;
}

// Writes one function per node. Leaves, and groups whose subcommands are all hidden, just call
// `_arguments`. Other groups use `_arguments -C` with states: the first word completes from
// `commands` through `_describe`, and later words are passed to the chosen child's function.
std::string zsh_script(const std::vector<Node>& nodes, std::string_view program) {
  const std::string prog(program);
  std::string out = "#compdef " + prog + "\n";
  out += "# zsh completion for " + prog + "; written by `" + prog + " completion zsh`.\n";
  // The values that change as the tool is used, asked of it each time.
  out += "\n" + zsh_function(prog, "") +
         "_live() {\n  local -a values\n  values=(${(f)\"$(command " + prog +
         " __complete \"$1\" 2>/dev/null)\"})\n  compadd -a values\n}\n";
  for (const Node& node : nodes) {
    const std::string fn = zsh_function(prog, node.path);
    std::vector<std::string> specs = zsh_specs(prog, node);
    out += "\n" + fn + "() {\n";
    // A group with no visible subcommands has nothing to dispatch to, so it is completed like a
    // leaf.
    if (!node.group || node.subcommands.empty()) {
      out += "  _arguments";
      for (const std::string& spec : specs) out += " \\\n    " + single_quoted(spec);
      out += "\n}\n";
      continue;
    }
    // Context name for zsh styles. For example, "velmor ledger" becomes "velmor-ledger".
    const std::string context =
        replace_all(node.path.empty() ? prog : prog + " " + node.path, " ", "-");
    out += "  local curcontext=$curcontext state line ret=1\n  local -a commands\n  commands=(\n";
    for (const auto& [name, help] : node.subcommands) {
      // A colon in a name is escaped because `_describe` splits each entry into name and
      // description at the first unescaped colon.
      out += "    " + single_quoted(replace_all(name, ":", "\\:") + ":" + help) + "\n";
    }
    out += "  )\n  _arguments -C";
    for (const std::string& spec : specs) out += " \\\n    " + single_quoted(spec);
    // '*::' narrows `words` to those after the subcommand, so `$words[1]` below is the subcommand
    // itself.
    out += " \\\n    ': :->command' \\\n    '*:: :->argument' && ret=0\n";
    out += "  case $state in\n";
    out += "    command) _describe -t commands " + single_quoted(context + " command") +
           " commands && ret=0 ;;\n";
    // Adds the subcommand to the context, for example "velmor-ledger-mark".
    out += "    argument)\n      curcontext=${curcontext%:*:*}:" + context + "-$words[1]:\n";
    out += "      case $words[1] in\n";
    for (const auto& entry : node.subcommands) {
      const std::string child = node.path.empty() ? entry.first : node.path + " " + entry.first;
      out += "        " + single_quoted(entry.first) + ") " + zsh_function(prog, child) +
             " && ret=0 ;;\n";
    }
    out += "      esac ;;\n  esac\n  return ret\n}\n";
  }
  // Loaded from a folder on fpath it completes at once; sourced, it registers itself.
  const std::string root = zsh_function(prog, "");
  // Loaded through fpath, the root function is running as `$funcstack[1]` and completes at once.
  // Sourced, it calls compdef instead.
  out += "\nif [[ $funcstack[1] == " + root + " ]]; then\n  " + root + " \"$@\"\nelse\n  compdef " +
         root + " " + prog + "\nfi\n";
  return out;
}

// ---- fish --------------------------------------------------------------------------------------

// The values of `key` asked of the program at completion time, as `complete -a` takes them.
std::string fish_live(const std::string& fn, const std::string& key) {
  // The command substitution sits inside the quoted `-a` argument, so fish runs it each time it
  // completes rather than when the script is loaded.
  return fish_quoted("(" + fn + "_live \"" + key + "\")");
}

// The `complete` line of an option, after `prefix` (the command and its condition).
std::string fish_option(const std::string& prefix, const std::string& fn, const std::string& path,
                        const OptionInfo& option) {
  // "--json" becomes `-l json`, a two-character "-c" becomes `-s c`, and a longer single-dash name
  // such as "-abc" becomes `-o abc`. `-x` requires a value without offering files. `-r -F`
  // requires a value and turns file completion back on, overriding the global `-f`.
  std::string line = prefix;
  for (const std::string& name : option.names) {
    if (name.starts_with("--")) {
      line += " -l " + fish_quoted(name.substr(2));
    } else if (name.size() == 2) {
      line += " -s " + fish_quoted(name.substr(1));
    } else {
      line += " -o " + fish_quoted(name.substr(1));
    }
  }
  if (option.takes_value) {
    if (option.live) {
      // Any of its names finds it.
      line += " -x -a " + fish_live(fn, path + "|" + option.names.front());
    } else if (!option.values.empty()) {
      line += " -x -a " + fish_quoted(join(plain_words(option.values), " "));
    } else if (option.files != Files::none) {
      line += " -r -F";
    } else {
      line += " -x";
    }
  }
  if (!option.help.empty()) line += " -d " + fish_quoted(option.help);
  return line + "\n";
}

// The `complete` lines of every command path: its subcommands, options and arguments.
std::string fish_completions(const std::vector<Node>& nodes, const std::string& prog,
                             const std::string& fn) {
  // `-f` on the first line turns off file completion everywhere, so files are offered only where a
  // line adds `-F`. Each line is guarded by the `_at` or `_arg` condition of its path.
  std::string out;
  const std::string head = "complete -c " + prog;
  out += head + " -f\n";
  for (const Node& node : nodes) {
    // The path is quoted inside the condition, and then the whole condition is quoted again as one
    // argument to `-n`.
    const std::string at = "-n " + fish_quoted(fn + "_at " + fish_quoted(node.path));
    for (const auto& [name, help] : node.subcommands) {
      out += head + " " + at + " -a " + fish_quoted(name) + " -d " + fish_quoted(help) + "\n";
    }
    for (const OptionInfo& option : node.options)
      out += fish_option(head + " " + at, fn, node.path, option);
    for (std::size_t i = 0; i < node.arguments.size(); ++i) {
      const ArgumentInfo& argument = node.arguments[i];
      // The index is 0-based here because `_where` counts the arguments already typed. The live
      // key below uses i + 1 to match the 1-based keys of the other shells.
      const std::string arg =
          "-n " + fish_quoted(fn + "_arg " + fish_quoted(node.path) + " " + std::to_string(i));
      if (argument.live) {
        out += head + " " + arg + " -a " + fish_live(fn, node.path + "|" + std::to_string(i + 1)) +
               "\n";
      } else if (!argument.values.empty()) {
        out +=
            head + " " + arg + " -a " + fish_quoted(join(plain_words(argument.values), " ")) + "\n";
      } else if (argument.files != Files::none) {
        // Both `Files::any` and `Files::dirs` map to `-F`, so fish offers all files even for
        // directory values.
        out += head + " " + arg + " -F\n";
      }
    }
  }
  return out;
}

// The functions naming a command path's subcommands and its options that take a value.
std::string fish_name_functions(const std::vector<Node>& nodes, const std::string& fn) {
  // Emits `<fn>_subs` and `<fn>_valued`, which print a path's subcommand names and its
  // value-taking option spellings one per line. Paths with nothing to list get no case and print
  // nothing.
  std::string out;
  out += "function " + fn + "_subs\n    switch $argv[1]\n";
  for (const Node& node : nodes) {
    if (node.subcommands.empty()) continue;
    out += "        case " + fish_quoted(node.path) + "\n            printf '%s\\n'";
    for (const std::string& name : subcommand_names(node)) out += " " + fish_quoted(name);
    out += "\n";
  }
  out += "    end\nend\n\n";

  out += "function " + fn + "_valued\n    switch $argv[1]\n";
  for (const Node& node : nodes) {
    std::vector<std::string> valued;
    for (const OptionInfo& option : node.options) {
      if (!option.takes_value) continue;
      for (const std::string& name : option.names) valued.push_back(fish_quoted(name));
    }
    if (valued.empty()) continue;
    out += "        case " + fish_quoted(node.path) + "\n            printf '%s\\n' " +
           join(valued, " ") + "\n";
  }
  out += "    end\nend\n\n";
  return out;
}

// With program "velmor", fn is "__velmor". `_where` replays the typed tokens as the bash loop
// does. A "--to=x" token stays whole in fish, so it is never in the valued list and does not
// consume the next word.
std::string fish_script(const std::vector<Node>& nodes, std::string_view program) {
  const std::string prog(program);
  const std::string fn = "__" + identifier(prog);
  std::string out =
      "# fish completion for " + prog + "; written by `" + prog + " completion fish`.\n\n";

  out += fish_name_functions(nodes, fn);

  // The command path typed so far and how many arguments follow it: two lines, count first.
  out += "function " + fn + "_where\n";
  // `_at` and `_arg` read the count as `$here[1]` and the path as `$here[2]`.
  out += R"SH(    set -l words (commandline -opc)
    set -e words[1]
    set -l path ''
    set -l args 0
    set -l pending 0
    set -l ended 0
    for word in $words
        if test $pending = 1
            set pending 0
            continue
        end
        if test $ended = 0
            if test "$word" = --
                set ended 1
                continue
            end
            if string match -q -- '-*' $word
                if contains -- $word (FN_valued $path)
                    set pending 1
                end
                continue
            end
            if contains -- $word (FN_subs $path)
                if test -z "$path"
                    set path $word
                else
                    set path "$path $word"
                end
                set args 0
                continue
            end
        end
        set args (math $args + 1)
    end
    echo $args
    echo $path
end

function FN_at
    set -l here (FN_where)
    test "$here[2]" = "$argv[1]"
end

function FN_arg
    set -l here (FN_where)
    test "$here[2]" = "$argv[1]"; and test "$here[1]" = "$argv[2]"
end

# The values that change as the tool is used, asked of it each time.
function FN_live
    command PROG_ __complete $argv[1] 2>/dev/null
end

)SH";
  // Placeholders are replaced before the `complete` lines are appended, so paths and values in
  // those lines are not rewritten.
  out = replace_all(replace_all(out, "FN_", fn + "_"), "PROG_", prog);
  out += fish_completions(nodes, prog, fn);
  return out;
}

}  // namespace

// Same names and order that `shell_named` accepts.
std::vector<std::string> shell_names() { return {"bash", "zsh", "fish"}; }

std::optional<Shell> shell_named(std::string_view name) {
  if (name == "bash") return Shell::bash;
  if (name == "zsh") return Shell::zsh;
  if (name == "fish") return Shell::fish;
  return std::nullopt;
}

// Answers a `__complete` key. The part before the last '|' is the command path (empty means the
// root), and the part after it is an option spelling or a 1-based argument number. For example,
// "ledger mark|2" finds the second visible argument of `ledger mark`. Unknown paths or names give
// an empty list, and values that are not plain words are dropped.
std::vector<std::string> live_values(const Command& root, std::string_view key) {
  const std::size_t bar = key.rfind('|');
  if (bar == std::string_view::npos) return {};
  const Command* command = &root;
  for (std::string_view word : base::split_whitespace(key.substr(0, bar))) {
    command = command->get_command(word);
    if (command == nullptr) return {};
  }
  const std::string_view which = key.substr(bar + 1);
  std::size_t arguments = 0;
  for (const Param* param : help_params(*command)) {
    if (param->is_hidden()) continue;
    // `arguments` is counted only for visible arguments, in `help_params` order, matching the
    // numbering `node_of` gives to ArgumentInfo.
    const bool named =
        param->kind() == Param::Kind::argument
            ? which == std::to_string(++arguments)
            : std::find(param->names().begin(), param->names().end(), which) !=
                      param->names().end() ||
                  std::find(param->secondary_names().begin(), param->secondary_names().end(),
                            which) != param->secondary_names().end();
    // The first parameter that matches wins.
    if (named) return plain_words(param->live_values());
  }
  return {};
}

std::string script(const Command& root, std::string_view program, Shell shell) {
  const std::vector<Node> nodes = walk(root);
  switch (shell) {
    case Shell::bash: return bash_script(nodes, program);
    case Shell::zsh: return zsh_script(nodes, program);
    case Shell::fish: return fish_script(nodes, program);
  }
  // Reached only when `shell` holds a value outside the three enumerators. It returns an empty
  // script.
  return {};
}

}  // namespace velmor::cli::completion
