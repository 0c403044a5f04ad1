/*
 * Reads and writes the pre-commit framework's YAML configuration so that velmor's hooks sit as one
 * `repo: local` item between a begin and an end marker line. `stage_names_for` chooses current or
 * former stage names from the configuration's stages, its minimum version, or the installed
 * framework's version. `entry_lines` renders the item, and `place_entry` splices it into the text:
 * over an existing marked block, onto an empty document, or after the last item of a block-style
 * `repos` list. `place_entry` then reparses the result to confirm that nothing else changed. The
 * other public functions read settings from a framework-generated hook script, and check whether a
 * parsed configuration's hooks run given commands.
 */
#include "velmor/hooks/precommit_framework.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/repo/git_subcommands.hpp"

namespace velmor::hooks::precommit_framework {

namespace {

// The hook types whose stage the framework renamed in 3.2.0, with their former stage names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRenamed = {{
    {"pre-commit", "commit"},
    {"pre-merge-commit", "merge-commit"},
    {"pre-push", "push"},
}};

// Hook types accepted as stage names as they stand; `hook_type_of_stage` tries the former names of
// `kRenamed` first.
constexpr std::array<std::string_view, 9> kHookTypes = {
    "pre-commit",  "pre-merge-commit", "pre-push",   "prepare-commit-msg", "commit-msg",
    "post-commit", "post-checkout",    "post-merge", "post-rewrite",
};

// The words of a shell line as the framework writes it (shlex quoting: single quotes, and
// '"'"' for a quote inside); the parentheses of an array only separate words.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  // The words of every simple command are joined in order, so a word after a separator counts like
  // any other.
  for (std::vector<std::string>& command : repo::simple_commands(line)) {
    for (std::string& word : command) words.push_back(std::move(word));
  }
  return words;
}

// The value of the first `NAME=...` line of a script, with the parentheses of an array kept.
std::optional<std::string_view> assigned(std::string_view text, std::string_view name) {
  // Lines are stripped, so an indented assignment matches. The name must be followed directly by
  // '=', so "ARGS =x" and "ARGSX=" do not match. The value comes back raw, for example "(hook-impl
  // --config=x.yaml)", quotes and all.
  for (std::string_view line : base::split_lines_basic(text)) {
    line = base::strip(line);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == '=') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// "3.2.0" -> {3, 2, 0}, from the first run of digits and dots in the text.
std::optional<std::array<long, 3>> version_numbers(std::string_view text) {
  // A missing part stays 0, and parsing stops at the first character that is not a digit or dot.
  // For example, "v3.10-rc" gives {3, 10, 0} and "3." gives {3, 0, 0]. Any part above the bound
  // makes the whole result nullopt.
  const std::size_t start = text.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  std::array<long, 3> parts{0, 0, 0};
  std::size_t i = start;
  for (std::size_t k = 0; k < parts.size() && i < text.size(); ++k) {
    long value = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 1'000'000) return std::nullopt;
      any = true;
      ++i;
    }
    if (!any) break;
    parts[k] = value;
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  return parts;
}

// Compares only major and minor: "3.1.9" is false and "4.0" is true. Text without digits is false.
bool at_least_3_2(std::string_view version) {
  const auto parts = version_numbers(version);
  return parts && ((*parts)[0] > 3 || ((*parts)[0] == 3 && (*parts)[1] >= 2));
}

// Null for a non-object or a missing key; otherwise a pointer into `value`, valid while `value`
// lives.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  return found == value.end() ? nullptr : &*found;
}

// Pointers into `config` for each object hook of each `repos` item. Items without a hooks array
// are skipped.
std::vector<const Json*> config_hooks(const Json& config) {
  std::vector<const Json*> out;
  const Json* repos = member(config, "repos");
  if (repos == nullptr || !repos->is_array()) return out;
  for (const Json& repo : *repos) {
    const Json* hooks = member(repo, "hooks");
    if (hooks == nullptr || !hooks->is_array()) continue;
    for (const Json& hook : *hooks) {
      if (hook.is_object()) out.push_back(&hook);
    }
  }
  return out;
}

// An empty string for null, missing or non-string values, so callers cannot tell an absent id from
// an empty one.
std::string text_of(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A local item counts only if every hook id starts with "velmor-". An item mixing in the user's
// hooks, or with no hooks, is not velmor's.
bool is_velmor_item(const Json& item) {
  if (text_of(member(item, "repo")) != "local") return false;
  const Json* hooks = member(item, "hooks");
  if (hooks == nullptr || !hooks->is_array() || hooks->empty()) return false;
  return std::all_of(hooks->begin(), hooks->end(), [](const Json& hook) {
    return text_of(member(hook, "id")).starts_with("velmor-");
  });
}

// With `expected` null this only counts. `*all_equal` is reset to true even when there is no repos
// array and 0 is returned.
std::size_t velmor_items(const Json& config, const Json* expected, bool* all_equal) {
  std::size_t count = 0;
  *all_equal = true;
  const Json* repos = member(config, "repos");
  if (repos == nullptr || !repos->is_array()) return 0;
  for (const Json& item : *repos) {
    if (!is_velmor_item(item)) continue;
    ++count;
    if (expected != nullptr && item != *expected) *all_equal = false;
  }
  return count;
}

// A YAML text in double quotes.
std::string yaml_quoted(std::string_view text) {
  // Escapes only '"' and '\'; every other character is copied as is.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The shell line a hook runs: the command when its script is there, else velmor by itself.
std::string guarded_command(std::string_view command, std::string_view args,
                            std::string_view direct) {
  // The script is the last whitespace word of `command`. The whole line sits inside one
  // single-quoted `sh -c` argument, so any single quote anywhere disables the guard.
  const auto words = base::split_whitespace(command);
  const std::string_view script = words.empty() ? std::string_view{} : words.back();
  const bool guarded =
      script.size() > 3 && script.ends_with(".sh") && script.find('\'') == std::string_view::npos &&
      command.find('\'') == std::string_view::npos && args.find('\'') == std::string_view::npos &&
      direct.find('\'') == std::string_view::npos;
  // Example: command "sh .velmor/check.sh", args "--x", direct "velmor check" gives sh -c 'if [ -f
  // .velmor/check.sh ]; then exec sh .velmor/check.sh --x; elif command -v velmor >/dev/null 2>&1;
  // then velmor check; fi'. Without `direct`, a missing script runs nothing.
  const std::string run = std::string(command) + (args.empty() ? "" : " " + std::string(args));
  if (!guarded) return run;
  std::string line = "sh -c 'if [ -f " + std::string(script) + " ]; then exec " + run + ";";
  if (!direct.empty())
    line += " elif command -v velmor >/dev/null 2>&1; then " + std::string(direct) + ";";
  return line + " fi'";
}

// Byte offsets into the scanned text. `end` also drops a '\r' before the '\n', so CRLF text keeps
// its bytes when spliced.
struct TextLine {
  std::size_t begin;
  std::size_t end;   // before the line break
  std::size_t next;  // after it
};

// An empty text gives no lines. A trailing '\n' adds no empty line, and a last line without '\n'
// still gets an entry.
std::vector<TextLine> text_lines(std::string_view text) {
  std::vector<TextLine> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::size_t end = stop;
    if (end > at && text[end - 1] == '\r') --end;
    out.push_back({at, end, lf == std::string_view::npos ? text.size() : lf + 1});
    at = out.back().next;
  }
  return out;
}

// Counts spaces only; a tab ends the indentation.
std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// "-foo" and "--" are not item starts; only a lone dash or a dash followed by a space or tab is.
bool is_item_start(std::string_view content) {
  return content == "-" || content.starts_with("- ") || content.starts_with("-\t");
}

// Where a new last item of the top-level `repos` block list goes: the offset after its last
// line, and the items' indentation.
struct ListEnd {
  std::size_t offset = 0;
  std::size_t indent = 0;
  bool needs_break = false;  // the last line has no line break
};

// The key is matched only at column 0, in plain, double or single quotes. Only comment text may
// follow its colon; anything else is a flow list or a scalar, which this cannot extend.
std::optional<ListEnd> repos_list_end(std::string_view text) {
  const std::vector<TextLine> lines = text_lines(text);
  std::size_t key = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    for (std::string_view name : {"repos", "\"repos\"", "'repos'"}) {
      if (!line.starts_with(name)) continue;
      std::string_view rest = base::lstrip(line.substr(name.size()));
      if (!rest.starts_with(':')) continue;
      rest = base::strip(rest.substr(1));
      if (!rest.empty() && rest.front() != '#') return std::nullopt;  // a flow list or a scalar
      key = i;
    }
    // Stops at the first matching key line; any later `repos:` line is never examined.
    if (key != lines.size()) break;
  }
  if (key == lines.size()) return std::nullopt;
  std::optional<std::size_t> indent;
  std::size_t last = key;
  for (std::size_t i = key + 1; i < lines.size(); ++i) {
    const std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    const std::string_view content = base::strip(line);
    // Blank and comment lines are skipped without ending the list. They also never become `last`,
    // so comments after the last item stay after the inserted lines.
    if (content.empty() || content.front() == '#') continue;
    if (line.starts_with("---") || line.starts_with("...")) break;
    const std::size_t n = indent_of(line);
    if (!indent) {
      // The first content line fixes the items' indentation and must start an item.
      if (!is_item_start(line.substr(n))) return std::nullopt;  // no items: an empty value
      indent = n;
      last = i;
      continue;
    }
    // Deeper lines continue the current item, and dashes at the same column start another.
    // Example: "repos:\n- repo: a\n  hooks: []\nother: 1\n" ends after "  hooks: []\n" with indent
    // 0.
    if (n > *indent || (n == *indent && is_item_start(line.substr(n)))) {
      last = i;
      continue;
    }
    break;
  }
  if (!indent) return std::nullopt;
  // `needs_break` is set when the last line has no line break, so the caller adds one before
  // inserting.
  return ListEnd{lines[last].next, *indent, lines[last].next == lines[last].end};
}

}  // namespace

// Nullopt unless the script carries GENERATED_LINE. Only the "--config=path" form is read (9 is
// the length of "--config="), and the first such word wins; otherwise CONFIG_FILE.
std::optional<std::string> generated_hook_config(std::string_view hook_text) {
  if (hook_text.find(GENERATED_LINE) == std::string_view::npos) return std::nullopt;
  if (const auto args = assigned(hook_text, "ARGS")) {
    for (const std::string& word : shell_words(*args)) {
      if (word.starts_with("--config=")) return word.substr(9);
    }
  }
  return std::string(CONFIG_FILE);
}

std::optional<std::string> generated_hook_python(std::string_view hook_text) {
  const auto value = assigned(hook_text, "INSTALL_PYTHON");
  if (!value) return std::nullopt;
  const auto words = shell_words(*value);
  // Only a single absolute path is accepted; a relative name or extra words give nullopt.
  if (words.size() != 1 || !words[0].starts_with('/')) return std::nullopt;
  return words[0];
}

// Under former names only the three renamed types change; every other type passes through.
std::string stage_name(std::string_view hook_type, StageNames names) {
  if (names == StageNames::former) {
    for (const auto& [type, former] : kRenamed) {
      if (type == hook_type) return std::string(former);
    }
  }
  return std::string(hook_type);
}

// Both "commit" and "pre-commit" map to "pre-commit". Any name in neither table gives nullopt.
std::optional<std::string> hook_type_of_stage(std::string_view stage) {
  for (const auto& [type, former] : kRenamed) {
    if (former == stage) return std::string(type);
  }
  if (std::find(kHookTypes.begin(), kHookTypes.end(), stage) != kHookTypes.end())
    return std::string(stage);
  return std::nullopt;
}

// The configuration's own usage decides first: any current name means current, even if former
// names also appear. A minimum version below 3.2 decides nothing and falls through to the
// installed version.
StageNames stage_names_for(const Json& config,
                           const std::function<std::optional<std::string>()>& framework_version) {
  bool current = false;
  bool former = false;
  const auto look = [&](const Json* stages) {
    if (stages == nullptr || !stages->is_array()) return;
    for (const Json& stage : *stages) {
      if (!stage.is_string()) continue;
      const std::string& name = stage.get_ref<const std::string&>();
      for (const auto& [type, old] : kRenamed) {
        if (name == type) current = true;
        if (name == old) former = true;
      }
    }
  };
  look(member(config, "default_stages"));
  for (const Json* hook : config_hooks(config)) look(member(*hook, "stages"));
  if (current) return StageNames::current;
  if (former) return StageNames::former;
  const std::string minimum = text_of(member(config, "minimum_pre_commit_version"));
  if (!minimum.empty() && at_least_3_2(minimum)) return StageNames::current;
  if (framework_version) {
    // A version callback that returns nothing or unparsable text falls through to former names.
    if (const auto version = framework_version(); version && version_numbers(*version)) {
      return at_least_3_2(*version) ? StageNames::current : StageNames::former;
    }
  }
  return StageNames::former;
}

// Always uses "\n" line endings. `pad` shifts every line, markers included. Ids and stages are
// written bare; name and entry are double-quoted.
std::string entry_lines(const std::vector<FrameworkHook>& hooks, StageNames names,
                        std::size_t indent) {
  const std::string pad(indent, ' ');
  std::string out = pad + std::string(BEGIN_MARKER) + "\n";
  out += pad + "- repo: local\n";
  out += pad + "  hooks:\n";
  for (const FrameworkHook& hook : hooks) {
    std::vector<std::string> stages;
    for (const std::string& type : hook.hook_types) stages.push_back(stage_name(type, names));
    out += pad + "  - id: " + hook.id + "\n";
    out += pad + "    name: " + yaml_quoted(hook.name) + "\n";
    out += pad +
           "    entry: " + yaml_quoted(guarded_command(hook.command, hook.args, hook.direct)) +
           "\n";
    out += pad + "    language: system\n";
    out += pad + "    pass_filenames: false\n";
    out += pad + "    always_run: true\n";
    out += pad + "    stages: [" + base::join(stages, ", ") + "]\n";
  }
  out += pad + std::string(END_MARKER) + "\n";
  return out;
}

// Markers match after stripping, so indented ones are found. Only the first begin marker is
// considered; without a later end marker the result is `broken` and has no span.
Located locate(std::string_view text) {
  Located out;
  const std::vector<TextLine> lines = text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (base::strip(text.substr(lines[i].begin, lines[i].end - lines[i].begin)) != BEGIN_MARKER)
      continue;
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (base::strip(text.substr(lines[k].begin, lines[k].end - lines[k].begin)) == END_MARKER) {
        out.span = Span{lines[i].begin, lines[k].next};
        return out;
      }
    }
    out.broken = true;
    return out;
  }
  return out;
}

// Non-object configurations and those without a repos array come back unchanged; used to compare
// everything except velmor's items.
Json without_velmor(const Json& config) {
  if (!config.is_object()) return config;
  Json out = config;
  const auto repos = out.find("repos");
  if (repos == out.end() || !repos->is_array()) return out;
  Json kept = Json::array();
  for (const Json& item : *repos) {
    if (!is_velmor_item(item)) kept.push_back(item);
  }
  *repos = std::move(kept);
  return out;
}

// On success only `text` is set; every refusal sets only `why`.
Placement place_entry(std::string_view text, const std::vector<FrameworkHook>& hooks,
                      StageNames names) {
  Placement out;
  const base::YamlLoad before = base::load_yaml(text);
  if (!before.ok()) {
    out.why = "it is not valid YAML: " + before.message;
    return out;
  }
  // A single "\r\n" anywhere makes every inserted line CRLF.
  const std::string crlf = text.find("\r\n") != std::string_view::npos ? "\r\n" : "";
  const auto lines_at = [&](std::size_t indent) {
    std::string lines = entry_lines(hooks, names, indent);
    if (crlf.empty()) return lines;
    std::string converted;
    for (char c : lines) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return converted;
  };
  const std::string eol = crlf.empty() ? "\n" : crlf;

  std::string changed;
  const Located located = locate(text);
  if (located.broken) {
    out.why = "velmor's begin marker stands without its end marker";
    return out;
  }
  if (located.span) {
    const std::string_view marker_line = text.substr(located.span->begin);
    // The block's new indentation is taken from the begin marker line, so it keeps its column.
    changed = std::string(text.substr(0, located.span->begin)) + lines_at(indent_of(marker_line)) +
              std::string(text.substr(located.span->end));
  } else if (before.value.is_null()) {
    changed = std::string(text);
    if (!changed.empty() && changed.back() != '\n') changed += eol;
    changed += "repos:" + eol + lines_at(0);
  } else if (!before.value.is_object()) {
    out.why = "it is not a YAML mapping";
    return out;
  } else {
    // Otherwise the item goes after the last item of a block-style list, at that list's
    // indentation.
    const std::optional<ListEnd> end = repos_list_end(text);
    if (!end) {
      out.why = "it has no top-level repos list written one item a line";
      return out;
    }
    changed = std::string(text.substr(0, end->offset)) + (end->needs_break ? eol : "") +
              lines_at(end->indent) + std::string(text.substr(end->offset));
  }

  // The change must read back as the same configuration with velmor's item, and nothing else.
  const base::YamlLoad expected_load = base::load_yaml("repos:\n" + entry_lines(hooks, names, 0));
  const Json* expected = nullptr;
  if (expected_load.ok()) {
    const Json* repos = member(expected_load.value, "repos");
    if (repos != nullptr && repos->is_array() && !repos->empty()) expected = &(*repos)[0];
  }
  const base::YamlLoad after = base::load_yaml(changed);
  // For an empty document the baseline is an empty repos list, matching what `without_velmor`
  // leaves after insertion.
  const Json baseline =
      before.value.is_null() ? Json::object({{"repos", Json::array()}}) : before.value;
  bool equal = false;
  // Exactly one velmor item, equal to the expected one, must be present. So an unmarked velmor
  // item already in the file leads to refusal, as does any other change.
  const bool reads_back = after.ok() && after.value.is_object() && expected != nullptr &&
                          velmor_items(after.value, expected, &equal) == 1 && equal &&
                          without_velmor(after.value) == without_velmor(baseline);
  if (!reads_back) {
    out.why = "velmor's lines would not read back as one more item of its repos list";
    return out;
  }
  out.text = std::move(changed);
  return out;
}

// Ids match exactly; commands match as substrings of the hook's entry.
bool mentions(const Json& config, const std::vector<std::string>& ids,
              const std::vector<std::string>& commands) {
  for (const Json* hook : config_hooks(config)) {
    const std::string id = text_of(member(*hook, "id"));
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
    const std::string entry = text_of(member(*hook, "entry"));
    for (const std::string& command : commands) {
      if (entry.find(command) != std::string::npos) return true;
    }
  }
  return false;
}

bool runs_at(const Json& config, std::string_view hook_type,
             const std::vector<std::string>& commands,
             const std::vector<FrameworkHook>& published) {
  // Nullopt for absent or empty stages (no restriction); otherwise whether any stage maps to
  // `hook_type`.
  const auto covers = [&](const Json* stages) {
    if (stages == nullptr || !stages->is_array() || stages->empty()) return std::optional<bool>();
    for (const Json& stage : *stages) {
      if (!stage.is_string()) continue;
      if (hook_type_of_stage(stage.get_ref<const std::string&>()) == hook_type)
        return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
  };
  const std::optional<bool> by_default = covers(member(config, "default_stages"));
  for (const Json* hook : config_hooks(config)) {
    std::string entry = text_of(member(*hook, "entry"));
    std::optional<bool> manifest;  // whether the manifest's stages cover the hook type
    // A hook without an entry takes its command and stages from the published hook with the same
    // id. There is no break, so the last match wins.
    if (member(*hook, "entry") == nullptr) {
      const std::string id = text_of(member(*hook, "id"));
      for (const FrameworkHook& declared : published) {
        if (declared.id != id) continue;
        entry = guarded_command(declared.command, declared.args, declared.direct);
        manifest = std::find(declared.hook_types.begin(), declared.hook_types.end(), hook_type) !=
                   declared.hook_types.end();
      }
    }
    const bool runs_ours = std::any_of(
        commands.begin(), commands.end(),
        [&](const std::string& command) { return entry.find(command) != std::string::npos; });
    if (!runs_ours) continue;
    const std::optional<bool> own = covers(member(*hook, "stages"));
    // The hook's own stages win, then the manifest's, then default_stages, then true. Example: no
    // stages anywhere except default_stages [push] with `hook_type` "pre-push" gives true.
    if (own.value_or(manifest.value_or(by_default.value_or(true)))) return true;
  }
  return false;
}

}  // namespace velmor::hooks::precommit_framework
