// `state lookup` and `state context`: the elements of one file, for the hooks that run after
// and before an agent edits it.

#include <algorithm>
#include <string>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/state_verbs_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/map_cmd.hpp"

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
using velmor::commands::cache_view::safe_text;
using velmor::commands::cache_view::value_text;

namespace {

constexpr const char* kLookupHelp =
    "Look up which architecture elements a file belongs to.\n"
    "\n"
    "\b\n"
    "Brief format (default) outputs one dot-path per line \u2014 ideal for\n"
    "PostToolUse hooks that need machine-readable output.\n"
    "Full format shows element names, methods, and roles.\n"
    "\n"
    "\b\n"
    "Hook example (Claude Code PostToolUse for Write/Edit):\n"
    "  velmor state lookup -f \"$FILE_PATH\"";

constexpr const char* kContextHelp =
    "Show full architecture context for a file.\n"
    "\n"
    "\b\n"
    "Displays elements, applicable rules, and facts from the architecture\n"
    "state. Designed for PreToolUse hooks that want to provide context\n"
    "before an agent edits a file.\n"
    "\n"
    "\b\n"
    "Hook example (Claude Code PreToolUse for Write/Edit):\n"
    "  velmor state context -f \"$FILE_PATH\"";

struct FileElements {
  MapCache cache;
  std::string rel;
  std::vector<std::string> elements;  // sorted
};

FileElements find_elements(const std::string& filepath, bool map_only) {
  FileElements found;
  const fs::path root = groundwork::get_repo_root();
  found.cache = load_map_or_exit(paths::platform_dir(root), map_only);
  found.rel = repo::map_cmd::normalize_filepath(filepath, root);
  found.elements = services::impact::lookup_elements(found.rel, found.cache.file_to_elements);
  std::sort(found.elements.begin(), found.elements.end());
  return found;
}

int run_lookup(const cli::Context& ctx) {
  // Names come from the dot paths alone: lookup needs neither the rules nor the state, and
  // it runs after every edit an agent makes.
  const FileElements found = find_elements(ctx.text("filepath").value_or(""), true);
  if (found.elements.empty()) {
    cli::echo(base::blank_controls(found.rel) + ": not tracked in map");
    return cli::EXIT_OK;
  }
  if (ctx.text("fmt").value_or("brief") == "brief") {
    std::string lines;
    for (const std::string& dot_path : found.elements) lines += base::blank_controls(dot_path) + '\n';
    cli::echo(lines, cli::Stream::out, false);
    return cli::EXIT_OK;
  }
  output::Console console = output::make_console();
  const Json* state = found.cache.state_data ? &*found.cache.state_data : nullptr;
  for (const std::string& dot_path : found.elements) {
    console.print(cache_view::element_line(dot_path, state));
    const Json* entries = base::find_member(found.cache.map_data, dot_path);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      const Json* file = base::find_member(entry, "file");
      if (file == nullptr || !file->is_string() || file->get_ref<const std::string&>() != found.rel) continue;
      std::vector<std::string> methods;
      if (const Json* m = base::find_member(entry, "methods"); m != nullptr && m->is_array()) {
        for (const Json& name : *m) methods.push_back(safe_text(value_text(name)));
      }
      if (!methods.empty()) console.print("  methods: " + base::join(methods, ", "));
      const Json* role = base::find_member(entry, "role");
      if (role != nullptr && !role->is_null() && !(role->is_string() && role->get_ref<const std::string&>().empty())) {
        console.print("  role: " + safe_text(value_text(*role)));
      }
    }
  }
  return cli::EXIT_OK;
}

int run_context(const cli::Context& ctx) {
  const FileElements found = find_elements(ctx.text("filepath").value_or(""), false);
  output::Console console = output::make_console();
  if (found.elements.empty()) {
    console.print("[dim]" + safe_text(found.rel) + ": not tracked in map[/dim]");
    return cli::EXIT_OK;
  }
  console.print("[bold]" + safe_text(found.rel) + "[/bold]");
  console.print();
  console.print("[bold]Elements:[/bold]");
  const Json* state = found.cache.state_data ? &*found.cache.state_data : nullptr;
  for (const std::string& dot_path : found.elements) {
    console.print("  " + cache_view::element_line(dot_path, state));
    if (state == nullptr || state->empty()) continue;
    const Json* entry = services::impact::resolve_dot_path(*state, dot_path);
    if (entry == nullptr || !entry->is_object()) continue;
    const Json* facts = base::find_member(*entry, "facts");
    if (facts == nullptr) continue;
    if (facts->is_array()) {
      for (const Json& fact : *facts) console.print("    [dim]" + safe_text(value_text(fact)) + "[/dim]");
    } else if (facts->is_object()) {
      for (const auto& [key, value] : facts->items()) {
        console.print("    [dim]" + safe_text(key) + ": " + safe_text(value_text(value)) + "[/dim]");
      }
    }
  }
  const std::vector<services::impact::RuleRecord>* found_rules =
      found.cache.file_to_rules.find(found.rel);
  if (found_rules == nullptr || found_rules->empty()) return cli::EXIT_OK;
  std::vector<services::impact::RuleRecord> rules = *found_rules;
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  console.print();
  console.print("[bold]Rules:[/bold]");
  for (const services::impact::RuleRecord& rule : rules) {
    console.print("  [yellow]" + safe_text(base::upper(rule.type)) + ":[/yellow] " + safe_text(rule.label));
  }
  return cli::EXIT_OK;
}

}  // namespace

void declare_lookup(cli::Command& group) {
  cli::Command& lookup = group.command("lookup", kLookupHelp);
  lookup.option({"--file", "-f"}, "filepath").required().help("File path to look up.");
  lookup.option({"--format"}, "fmt").choice({"brief", "full"}).default_value("brief").help("Output format.");
  lookup.callback([](cli::Context& ctx) { return run_lookup(ctx); });
}

void declare_context(cli::Command& group) {
  cli::Command& context = group.command("context", kContextHelp);
  context.option({"--file", "-f"}, "filepath").required().help("File path to look up.");
  context.callback([](cli::Context& ctx) { return run_context(ctx); });
}

}  // namespace velmor::commands::state_verbs
