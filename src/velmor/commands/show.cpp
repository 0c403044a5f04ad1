/*
 * Prints project context from the local cache under the deprecated `show` group: rules,
 * architecture, state, map and an example attestation. Each view loads the project cache. Rules
 * and architecture first prefer local documents configured in the repository. Otherwise a view
 * needs a linked project, then a checked cache folder and a present cache file, read as text or
 * YAML through cache_reader and formatted into a section display. A missing or unreadable file
 * ends the view through docs::fail, so the formatting code only ever sees content that was read
 * successfully.
 */
#include "velmor/commands/show.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/commands/display_docs.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/hooks/scripts.hpp"
#include "velmor/services/cache/cache_reader.hpp"

namespace velmor::commands::show {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
namespace docs = commands::cache_view;
namespace cache_files = velmor::services::cache_reader;
using base::Json;
using verb_common::safe_text;

namespace {

constexpr const char* kShowHelp =
    "Show cached project context.\n"
    "\n"
    "\b\n"
    ".. deprecated:: Use ``velmor state show`` or ``velmor rules show`` instead.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor show rules          # Display project rules\n"
    "    velmor show arch           # Display architecture overview\n"
    "    velmor show state          # Dump full cached state as JSON\n"
    "    velmor show map            # Display code map (zozidazez.yaml)\n"
    "    velmor show example        # Print attestation template";

constexpr const char* kStateHelp =
    "Display project state from the local cache.\n"
    "\n"
    ".. deprecated:: Use ``velmor state show`` instead.\n"
    "\n"
    "Shows a concise view of the cached state (.velmor/.platform/velmorstate.yaml).";

constexpr const char* kLinkHint =
    "Sign in with [bold]velmor auth login[/bold], link a project with [bold]velmor setup project "
    "<pid>[/bold], then run [bold]velmor state bootstrap[/bold].";

// A project is linked only when project_id is present and truthy; otherwise the repository is
// treated as unlinked.
bool linked(const Json& config) {
  const Json* project_id = base::find_member(config, "project_id");
  return project_id != nullptr && base::truthy(*project_id);
}

// Chooses the message by read status: not UTF-8, not YAML (with the parser's detail), or a generic
// "Could not read" ending in the detail or a period. Declared noreturn, so every path ends in
// docs::fail.
[[noreturn]] void unreadable(const fs::path& file, cache_files::CacheStatus status, const std::string& detail) {
  if (status == cache_files::CacheStatus::not_utf8) {
    docs::fail(safe_text(file.string()) + " is not UTF-8 text. " +
               docs::cache_advice(file.filename().string()));
  }
  if (status == cache_files::CacheStatus::not_yaml) {
    docs::fail(safe_text(file.string()) + " is not valid YAML (" + safe_text(detail) + "). " +
               docs::cache_advice(file.filename().string()));
  }
  docs::fail("Could not read " + safe_text(file.string()) +
             (detail.empty() ? std::string(".") : ": " + safe_text(detail)));
}

// The whole UTF-8 text of a cache file; a file that cannot be read as text ends the view.
std::string read_cache_text(const fs::path& file) {
  cache_files::CacheText read = cache_files::read_cache_text(file);
  // unreadable does not return, so the text is moved out only when the read succeeded.
  if (!read.ok()) unreadable(file, read.status, read.detail);
  return std::move(read.text);
}

// The parsed YAML of a cache file; a file that is not YAML ends the view.
Json read_cache_yaml(const fs::path& file) {
  cache_files::CacheDocument document = cache_files::read_cache_document(file);
  if (!document.ok()) unreadable(file, document.status, document.detail);
  return std::move(document.value);
}

// Prints the local documents configured under `key` in place of the platform's; false when
// none are configured.
bool printed_local_docs(const docs::ProjectCache& cache, std::string_view key) {
  // When a local path is configured, it is printed and the platform's cache is never consulted,
  // whether or not a project is linked.
  const auto local = docs::get_local_path(cache.config, key, cache.repo_root);
  if (local) docs::print_local_docs(*local, cache.repo_root);
  return local.has_value();
}

// False, after the hint to link one, when no remote project is linked; `what` names the view.
bool linked_or_hint(const docs::ProjectCache& cache, std::string_view what) {
  // An unlinked repository gets two info lines and no failure; the callers simply return.
  if (linked(cache.config)) return true;
  output::info("No remote project linked. " + std::string(what) +
               " requires a synced remote project.");
  output::info(kLinkHint);
  return false;
}

// The cache file `name`, once the cache folder may be read; a missing file ends the view
// with `missing_message`.
fs::path cached_file(const docs::ProjectCache& cache, const char* name,
                     std::string_view missing_message) {
  // The cache folder is checked before the file is looked up, so a problem with the folder is
  // reported ahead of a missing file.
  docs::check_cache(cache.repo_root, cache.cache_dir);
  fs::path file = cache.cache_dir / name;
  if (!cache_files::cache_file_present(file)) docs::fail(missing_message);
  return file;
}

// Order of checks: configured local rules, then no link (no documents configured), then the cached
// rules file.
void rules() {
  const docs::ProjectCache cache = docs::load_project_cache();
  if (printed_local_docs(cache, "local_rules_path")) return;
  if (!linked(cache.config)) {
    docs::no_docs_configured("rules");
    return;
  }
  const fs::path file = cached_file(
      cache, cache_files::RULES_FILE,
      "No rules cached (ruzizorezed.yaml). " + docs::cache_advice(cache_files::RULES_FILE));
  docs::print_rules_section(read_cache_yaml(file));
}

void arch() {
  const docs::ProjectCache cache = docs::load_project_cache();
  if (printed_local_docs(cache, "local_arch_path")) return;
  if (!linked(cache.config)) {
    docs::no_docs_configured("architecture");
    return;
  }
  const fs::path file = cached_file(
      cache, "architecture.txt",
      "No architecture cached (architecture.txt). " + docs::cache_advice("architecture.txt") +
          " Set [bold]local_arch_path[/bold] in .velmor/.platform/config.yaml to show your own "
          "documents.");
  const std::string text = read_cache_text(file);
  // Leading whitespace is ignored: text starting "\n  # Layers" is shown as markdown, and text
  // starting "Layers" is shown as plain.
  const bool is_markdown = base::lstrip(text).starts_with("#");
  // The platform's text prints as written: tags in it are not the console's.
  output::section_display("Architecture Overview", text,
                          output::SectionOptions{.color = "blue", .is_markdown = is_markdown, .markup = false});
}

void state() {
  // The deprecation note goes to the error stream, apart from the view itself.
  cli::echo("Note: 'velmor show state' is deprecated. Use 'velmor state show' instead.", cli::Stream::err);
  const docs::ProjectCache cache = docs::load_project_cache();
  if (!linked_or_hint(cache, "State")) return;
  const fs::path file = cached_file(
      cache, cache_files::STATE_FILE,
      "No project state found. Run [bold]velmor state bootstrap --help[/bold] to get started.");
  // State and map text is produced by velmor's own formatters, so it is displayed with console
  // markup on, unlike the architecture text, which comes straight from the platform.
  const std::string text = docs::format_declarative_state(read_cache_yaml(file));
  output::section_display("Project State", text,
                          output::SectionOptions{.color = "green", .is_markdown = false, .markup = true});
}

void map_cmd() {
  const docs::ProjectCache cache = docs::load_project_cache();
  if (!linked_or_hint(cache, "Map")) return;
  const fs::path file =
      cached_file(cache, cache_files::MAP_FILE,
                  "No map cached (zozidazez.yaml). " + docs::cache_advice(cache_files::MAP_FILE));
  const std::string text = docs::format_declarative_map(read_cache_yaml(file));
  output::section_display("Code Map", text, output::SectionOptions{.color = "cyan", .is_markdown = false, .markup = true});
}

// The template is escaped, so any bracketed text in it prints literally instead of being read as
// console markup.
void example() { output::console().print(output::escape(hooks::scripts::example_attestation())); }

}  // namespace

// Builds the group by value and binds each subcommand to its view function; none of the callbacks
// reads the context.
cli::Command show() {
  cli::Command group = cli::Command::group("show", kShowHelp);
  group.command("rules", "Display project rules from the local cache.").callback([](cli::Context&) { rules(); });
  group.command("arch", "Display architecture overview from the local cache.").callback([](cli::Context&) { arch(); });
  cli::Command& state_cmd = group.command("state", kStateHelp);
  state_cmd.flag({"--verbose", "-v"}, "verbose").hidden().help("Deprecated. Use velmor state show -v instead.");
  state_cmd.callback([](cli::Context&) { state(); });
  group.command("example", "Print the example attestation template to stdout.").callback([](cli::Context&) { example(); });
  group.command("map", "Display code evidence map from the local cache.").callback([](cli::Context&) { map_cmd(); });
  return group;
}

}  // namespace velmor::commands::show
