#pragma once
// Printers of the cached project context: where a command finds the repository, its cache
// folder and configuration, the checks that stop a command when the cache cannot be read, and
// the formatters that turn cached state, map entries and impact reports into console text.
//
// Formatters return markup text for the console (see display/output.hpp); every value taken
// from the cache is escaped and stripped of control characters, so it prints literally.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/cache/project_cache.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::commands::cache_view {

using base::Json;

// The repository root, its cache folder (`.velmor/.platform/`) and project-local
// configuration.
struct ProjectCache {
  std::filesystem::path repo_root;
  std::filesystem::path cache_dir;
  Json config;
};

// Outside a repository: the command error "Not in a git repository" (exit 1).
ProjectCache load_project_cache();

// Where this repository stands with the platform (a linked project, a usable key), read without
// writing anything.
services::project_cache::PlatformLink platform_link_here();
// What fills the cache file `name` in this repository's context mode, ready for a markup line.
std::string cache_advice(std::string_view name);

// Prints `message` as one error line and ends the command with exit status 1.
[[noreturn]] void fail(std::string_view message);

// Returns only when the cache folder exists and is a folder; otherwise prints one error line
// and ends the command with exit status 1.
void check_cache(const std::filesystem::path& repo_root, const std::filesystem::path& cache_dir);

// The project cache for commands that report missing cache files themselves: a missing cache
// folder passes; a cache path that exists but is no folder ends the command (exit 1).
ProjectCache require_synced_cache();

// Outside text made safe for a markup line: control characters blanked, brackets escaped.
using verb_common::safe_text;

// The text form of a value inside a line: a text itself, an integer in decimal, True, False
// and None, a date as written, lists and mappings in their literal form with quoted texts.
std::string value_text(const Json& value);

// The printable text of a state mapping: its metadata line, then per category its entries.
// `compact` shows one line per entry (slug, type, description); otherwise every field of each
// entry, and with `map_data` the files the map lists for it.
std::string format_declarative_state(const Json& state, const Json* map_data = nullptr,
                                     bool compact = false);

// One file entry of the map: its path, methods and role (a mapping), the path itself (a text),
// or the value's text form.
std::string format_file_entry(const Json& entry);

// The line naming one element: "✦", its display name and its dot path.
std::string element_line(const std::string& dot_path, const Json* state_data);

// Appends a mapping's rendering to `lines`: "key: value" for plain values, nested mappings and
// lists below their key, indented by two more.
void render_dict(std::vector<std::string>& lines, const Json& mapping, int indent = 2);

}  // namespace velmor::commands::cache_view

// ---- the impact report --------------------------------------------------------------------------

namespace velmor::commands::cache_view {

struct ImpactView {
  std::string header;                   // the report's header line
  std::string footer_suffix;            // added to the summary line, e.g. "plan: x.md"
  bool verbose = true;                  // show the relevant facts
  const Json* relevant_facts = nullptr;  // dot path -> list of facts, or none
  // Changed path -> git status, for the status column; none outside the working-tree mode.
  const std::vector<std::pair<std::string, std::string>>* file_statuses = nullptr;
  bool attest_hint = false;             // end with the attestation reminder
};

// The whole impact report on `console`: header, the touched elements with their files (and
// facts), the rules to check, the unmapped files, and a summary line.
void render_impact(
    velmor::display::output::Console& console,
    const services::impact::OrderedIndex<std::set<std::string>>& touched,
    const services::impact::OrderedIndex<services::impact::RuleRecord>& triggered_rules,
    const std::set<std::string>& unmapped, const Json* state_data, bool has_rules,
    const ImpactView& view);

}  // namespace velmor::commands::cache_view
