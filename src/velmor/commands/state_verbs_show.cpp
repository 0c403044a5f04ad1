// `state show`: the overview, one category, one entry with its map evidence, the system
// context, and the versioned category record.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/state_verbs_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/cache/project_cache.hpp"

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace project_cache = services::project_cache;
namespace output = velmor::display::output;
namespace show_display = velmor::commands::cache_view;
using show_display::fail;
using show_display::safe_text;
using show_display::value_text;

namespace {

// The views of `state show`, defined below the command.
void show_category_json(const std::string& category);
void show_overview(const Json& data, const std::optional<fs::path>& cache_dir = std::nullopt);
std::optional<std::string> extract_system_name(const fs::path& cache_dir);
void show_system_context(const fs::path& cache_dir);
std::optional<Json> load_map_data(const std::optional<fs::path>& cache_dir);
void show_category(const Json& data, const std::string& category, bool verbose = false,
                   const std::optional<fs::path>& cache_dir = std::nullopt);
void show_entry(const Json& data, const std::string& entry_path, bool verbose,
                const fs::path& cache_dir);
void append_map_evidence(std::vector<std::string>& lines, const Json& map_data,
                         const std::string& entry_path);

constexpr const char* kShowHelp =
    "Display project state from the local cache.\n"
    "\n"
    "\b\n"
    "With no flags, lists top-level keys and entry counts.\n"
    "Use -c to show a category summary (slugs, types, descriptions).\n"
    "Use -e for dot-notation navigation (e.g. -e architecture lists keys,\n"
    "-e architecture.api-server drills into a single entry).\n"
    "Add -v to show full details including facts, relationships, and file evidence.\n"
    "Use --system to show cross-project system context.";

bool entry_exists(const fs::path& path) { return services::cache_reader::cache_file_present(path); }

// The whole of a cached text file (markdown, read leniently) that is a regular file of bounded
// size.
base::FileRead read_cache_text(const fs::path& path) {
  return base::read_regular_file(path, MAX_CACHE_FILE_BYTES);
}

bool unparsable(services::cache_reader::CacheStatus status) {
  return status == services::cache_reader::CacheStatus::not_utf8 ||
         status == services::cache_reader::CacheStatus::not_yaml;
}

// Markdown from the cache keeps its line structure; other control characters (an escape
// sequence among them) turn into blanks.
std::string controls_blanked(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) c = ' ';
  }
  return out;
}

void print_section(const std::string& title, const std::vector<std::string>& lines) {
  output::section_display(title, base::join(lines, "\n"), "green", false, true);
}

std::string count_line(const std::string& key, std::size_t count, const char* one, const char* many) {
  return "  [bold]" + safe_text(key) + "[/bold] (" + std::to_string(count) + " " + (count == 1 ? one : many) + ")";
}

int run_show(const cli::Context& ctx) {
  const std::string category = ctx.text("category").value_or("");
  const std::string entry = ctx.text("entry").value_or("");
  const bool verbose = ctx.flag("verbose");
  const bool system = ctx.flag("system");
  if (ctx.flag("as_json")) {
    if (category.empty() || !entry.empty() || verbose || system) {
      throw cli::UsageError("--json requires -c/--category and is not combinable with -e, -v, or --system.");
    }
    show_category_json(category);
    return cli::EXIT_OK;
  }

  const fs::path cache_dir = show_display::require_synced_cache().cache_dir;
  if (system) {
    if (!category.empty() || !entry.empty() || verbose) fail("--system cannot be combined with -c, -e, or -v.");
    show_system_context(cache_dir);
    return cli::EXIT_OK;
  }

  const fs::path state_path = cache_dir / STATE_FILE;
  if (!entry_exists(state_path)) fail("No project state found. Run [bold]velmor state bootstrap --help[/bold] to get started.");
  const services::cache_reader::CacheDocument parsed =
      services::cache_reader::read_cache_document(state_path);
  const std::string advice = show_display::cache_advice(STATE_FILE);
  if (unparsable(parsed.status)) fail("State cache (velmorstate.yaml) is corrupt. " + advice);
  if (!parsed.ok()) {
    fail(parsed.status == services::cache_reader::CacheStatus::too_large
             ? "State cache (velmorstate.yaml) is too large to read. " + advice
             : "State cache (velmorstate.yaml) cannot be read. " + advice);
  }
  if (!parsed.value.is_object())
    fail("State cache (velmorstate.yaml) is empty or corrupt. " + advice);

  if (!entry.empty()) {
    show_entry(parsed.value, entry, verbose, cache_dir);
  } else if (!category.empty()) {
    show_category(parsed.value, category, verbose, cache_dir);
  } else {
    show_overview(parsed.value, cache_dir);
  }
  return cli::EXIT_OK;
}

void show_category_json(const std::string& category) {
  const fs::path root = groundwork::get_repo_root();
  project_cache::StateCategory read = project_cache::read_state_category(root, category);
  if (!read.present && project_cache::hydrate_declarative_cache(root, project_cache::STATE_KIND)) {
    read = project_cache::read_state_category(root, category);
  }
  json_shape::StateCategoryData record;
  record.category = category;
  if (!read.present) {
    record.reason = "no_analysis";
  } else if (!read.value) {
    record.reason = "unknown_category";
  } else if (!read.value->is_object() && !read.value->is_array()) {
    // The record carries a mapping or a list; a bare value is no category content.
    fail("Category " + safe_text(category) + " holds neither a mapping nor a list.");
  } else {
    record.available = true;
    record.data = *read.value;
  }
  json_shape::emit(record);
}

void show_overview(const Json& data, const std::optional<fs::path>& cache_dir) {
  static const Json kEmpty = Json::object();
  const Json* meta = base::find_member(data, "metadata");
  if (meta == nullptr || !meta->is_object()) meta = &kEmpty;
  const auto field = [&](const char* key) -> std::string {
    const Json* v = base::find_member(*meta, key);
    return v == nullptr ? "?" : base::blank_controls(value_text(*v));
  };
  std::string commit = field("commit_sha");
  if (base::find_member(*meta, "commit_sha") != nullptr) commit = std::string(base::cp_cut(commit, 8));
  std::vector<std::string> lines = {"[bold]Version[/bold]: " + output::escape(field("version")) +
                                        "  [bold]Serial[/bold]: " + output::escape(field("serial")) +
                                        "  [bold]Commit[/bold]: " + output::escape(commit),
                                    ""};
  for (const auto& [key, value] : data.items()) {
    if (key == "metadata") continue;
    if (value.is_object()) {
      if (key == "data_model") {
        const Json* entities = base::find_member(value, "entities");
        const std::size_t n = entities != nullptr && (entities->is_object() || entities->is_array()) ? entities->size() : 0;
        lines.push_back(count_line(key, n, "entity", "entities"));
      } else {
        lines.push_back(count_line(key, value.size(), "entry", "entries"));
      }
    } else if (value.is_array()) {
      lines.push_back(count_line(key, value.size(), "entry", "entries"));
    } else {
      lines.push_back("  [bold]" + safe_text(key) + "[/bold]");
    }
  }
  if (cache_dir) {
    const std::optional<std::string> name = extract_system_name(*cache_dir);
    if (name && !name->empty()) {
      lines.emplace_back();
      lines.push_back("[dim]Part of system:[/dim] [bold]" + safe_text(*name) + "[/bold]");
      lines.push_back("[dim]Run [bold]velmor state show --system[/bold] for cross-project context.[/dim]");
    }
  }
  print_section("Project State", lines);
}

std::optional<std::string> extract_system_name(const fs::path& cache_dir) {
  const fs::path path = cache_dir / SYSTEM_CONTEXT_FILE;
  if (!entry_exists(path)) return std::nullopt;
  base::FileRead read = read_cache_text(path);
  if (!read) return std::nullopt;
  const std::string text = base::decode_utf8_lossy(read.data);
  constexpr std::string_view kPrefix = "# System: ";
  for (std::string_view line : base::split_lines(text)) {
    if (line.substr(0, kPrefix.size()) == kPrefix) return std::string(base::strip(line.substr(kPrefix.size())));
  }
  return std::nullopt;
}

void show_system_context(const fs::path& cache_dir) {
  const fs::path path = cache_dir / SYSTEM_CONTEXT_FILE;
  if (!entry_exists(path)) {
    output::info(
        "No system context cached (system-context.md). This project may not be part of a system.");
    output::info(show_display::cache_advice(SYSTEM_CONTEXT_FILE));
    return;
  }
  base::FileRead read = read_cache_text(path);
  if (!read) fail("Failed to read system context cache.");
  std::string text = base::decode_utf8_lossy(read.data);
  if (base::is_blank(text)) {
    output::info("System context cache (system-context.md) is empty.");
    return;
  }
  if (entry_exists(cache_dir / SYSTEM_MAPPINGS_FILE)) {
    base::FileRead mappings = read_cache_text(cache_dir / SYSTEM_MAPPINGS_FILE);
    const std::string mapping_text = mappings ? base::decode_utf8_lossy(mappings.data) : std::string();
    const std::string_view trimmed = base::strip(mapping_text);
    if (!trimmed.empty()) {
      text = std::string(base::rstrip(text)) + "\n\n## Cross-Project Mappings\n\n```yaml\n" + std::string(trimmed) +
             "\n```\n";
    }
  }
  output::markdown(controls_blanked(text));
}

std::optional<Json> load_map_data(const std::optional<fs::path>& cache_dir) {
  if (!cache_dir || cache_dir->empty()) return std::nullopt;
  const fs::path path = *cache_dir / MAP_FILE;
  if (!entry_exists(path)) return std::nullopt;
  services::cache_reader::CacheDocument parsed = services::cache_reader::read_cache_document(path);
  if (unparsable(parsed.status)) {
    output::warning("Map cache (zozidazez.yaml) is corrupt. " +
                    show_display::cache_advice(MAP_FILE));
    return std::nullopt;
  }
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

void show_category(const Json& data, const std::string& category, bool verbose,
                   const std::optional<fs::path>& cache_dir) {
  const Json* value = base::find_member(data, category);
  if (value == nullptr || value->is_null()) {
    std::vector<std::string> names;
    for (const auto& [key, v] : data.items()) {
      if (key != "metadata") names.push_back(safe_text(key));
    }
    // The way out belongs to the diagnostic: on standard error with it.
    output::error("Unknown category: " + safe_text(category) +
                  "\nAvailable categories: " + base::join(names, ", "));
    throw cli::Exit(EXIT_FAILURE);
  }
  std::optional<Json> map_data;
  if (verbose) map_data = load_map_data(cache_dir);
  Json view = Json::object();
  const Json* meta = base::find_member(data, "metadata");
  view["metadata"] = meta != nullptr ? *meta : Json::object();
  view[category] = *value;
  const std::string text =
      show_display::format_declarative_state(view, map_data ? &*map_data : nullptr, !verbose);
  output::section_display("State: " + safe_text(category), text, "green", false, true);
}

void show_entry(const Json& data, const std::string& entry_path, bool verbose,
                const fs::path& cache_dir) {
  const Json* value = services::impact::resolve_dot_path(data, entry_path);
  if (value == nullptr) {
    output::error("Entry not found: " + safe_text(entry_path) +
                  "\nUse [bold]velmor state show[/bold] to see available top-level keys.");
    throw cli::Exit(EXIT_FAILURE);
  }
  std::vector<std::string> lines = {"[bold]" + safe_text(entry_path) + "[/bold]", ""};
  if (value->is_object()) {
    show_display::render_dict(lines, *value, 2);
  } else if (value->is_array()) {
    for (const Json& item : *value) lines.push_back("  \u2022 " + safe_text(value_text(item)));
  } else {
    lines.push_back("  " + safe_text(value_text(*value)));
  }
  if (verbose) {
    std::optional<Json> map_data = load_map_data(cache_dir);
    if (map_data && !map_data->empty()) append_map_evidence(lines, *map_data, entry_path);
  }
  print_section("Entry: " + safe_text(entry_path), lines);
}

void append_map_evidence(std::vector<std::string>& lines, const Json& map_data,
                         const std::string& entry_path) {
  std::vector<std::pair<std::string, const Json*>> collected;
  const std::string prefix = entry_path + ".";
  for (const auto& [key, value] : map_data.items()) {
    if (key == "metadata") continue;
    if (key == entry_path || key.compare(0, prefix.size(), prefix) == 0) collected.emplace_back(key, &value);
  }
  if (collected.empty()) {
    lines.emplace_back();
    lines.push_back("[dim]No file evidence in map for this entry.[/dim]");
    return;
  }
  std::sort(collected.begin(), collected.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  lines.emplace_back();
  lines.push_back("[bold]evidence[/bold]");
  for (const auto& [key, value] : collected) {
    if (key != entry_path) lines.push_back("  [bold]" + safe_text(key) + "[/bold]");
    if (!value->is_array()) continue;
    for (const Json& item : *value) lines.push_back("    " + show_display::format_file_entry(item));
  }
}

}  // namespace

void declare_show(cli::Command& group) {
  cli::Command& show = group.command("show", kShowHelp);
  show.option({"--category", "-c"}, "category")
      .help("Show a specific top-level category (e.g. architecture, tech_stack)");
  show.option({"--entry", "-e"}, "entry").help("Dot-notation path into the state tree (e.g. architecture.api-server)");
  show.flag({"--verbose", "-v"}, "verbose").help("Show full details (facts, relationships, evidence)");
  show.flag({"--system", "-s"}, "system").help("Show cross-project system context");
  show.flag({"--json"}, "as_json").help("Emit the versioned state-category contract for -c (for tooling).");
  show.callback([](cli::Context& ctx) { return run_show(ctx); });
}

}  // namespace velmor::commands::state_verbs
