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

// The view of the file named by `--file`, from the cache (which must hold a map).
services::state_views::FileView view_of(const std::string& filepath,
                                        services::state_views::ViewParts parts, bool map_only) {
  const fs::path root = groundwork::get_repo_root();
  const MapCache cache = load_map_or_exit(paths::platform_dir(root), map_only);
  return services::state_views::file_view(cache, repo::map_cmd::normalize_filepath(filepath, root),
                                          parts);
}

int run_lookup(const cli::Context& ctx) {
  const bool brief = ctx.text("fmt").value_or("brief") == "brief";
  // Names come from the dot paths alone: lookup needs neither the rules nor the state, and
  // it runs after every edit an agent makes.
  const services::state_views::FileView view =
      view_of(ctx.text("filepath").value_or(""), {.entries = !brief}, true);
  if (view.elements.empty()) {
    cli::echo(base::blank_controls(view.rel) + ": not tracked in map");
    return cli::EXIT_OK;
  }
  if (brief) {
    std::string lines;
    for (const auto& element : view.elements)
      lines += base::blank_controls(element.dot_path) + '\n';
    cli::echo(lines, cli::Stream::out, false);
    return cli::EXIT_OK;
  }
  output::Console console = output::make_console();
  for (const auto& element : view.elements) {
    console.print(cache_view::element_line(element.dot_path, nullptr));
    for (const services::state_views::MapEntry& entry : element.entries) {
      std::vector<std::string> methods;
      for (const std::string& method : entry.methods) methods.push_back(safe_text(method));
      if (!methods.empty()) console.print("  methods: " + base::join(methods, ", "));
      if (!entry.role.empty()) console.print("  role: " + safe_text(entry.role));
    }
  }
  return cli::EXIT_OK;
}

int run_context(const cli::Context& ctx) {
  const services::state_views::FileView view =
      view_of(ctx.text("filepath").value_or(""), {.facts = true, .rules = true}, false);
  output::Console console = output::make_console();
  if (view.elements.empty()) {
    console.print("[dim]" + safe_text(view.rel) + ": not tracked in map[/dim]");
    return cli::EXIT_OK;
  }
  console.print("[bold]" + safe_text(view.rel) + "[/bold]");
  console.print();
  console.print("[bold]Elements:[/bold]");
  for (const auto& element : view.elements) {
    console.print("  " + cache_view::element_line(element.dot_path, nullptr));
    for (const std::string& fact : element.facts)
      console.print("    [dim]" + safe_text(fact) + "[/dim]");
  }
  if (view.rules.empty()) return cli::EXIT_OK;
  console.print();
  console.print("[bold]Rules:[/bold]");
  for (const services::impact::RuleRecord& rule : view.rules) {
    console.print("  [yellow]" + safe_text(base::upper(rule.type)) + ":[/yellow] " +
                  safe_text(rule.label));
  }
  return cli::EXIT_OK;
}

}  // namespace

void declare_lookup(cli::Command& group) {
  cli::Command& lookup = group.command("lookup", kLookupHelp);
  lookup.option({"--file", "-f"}, "filepath").required().help("File path to look up.");
  lookup.option({"--format"}, "fmt")
      .choice({"brief", "full"})
      .default_value("brief")
      .help("Output format.");
  lookup.callback([](cli::Context& ctx) { return run_lookup(ctx); });
}

void declare_context(cli::Command& group) {
  cli::Command& context = group.command("context", kContextHelp);
  context.option({"--file", "-f"}, "filepath").required().help("File path to look up.");
  context.callback([](cli::Context& ctx) { return run_context(ctx); });
}

}  // namespace velmor::commands::state_verbs
