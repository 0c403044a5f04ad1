#include "velmor/commands/display.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/cache/cache_reader.hpp"

namespace velmor::commands::cache_view {

namespace fs = std::filesystem;
namespace output = velmor::display::output;

namespace {

// How many characters of a description the compact form shows.
constexpr std::size_t kCompactDescription = 100;

void check_not_other_kind(const fs::path& cache_dir) {
  std::error_code ec;
  const fs::file_status status = fs::status(cache_dir, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    fail("Cache path " + safe_text(cache_dir.string()) +
         " is not a directory. Move it away: velmor keeps its cache there.");
  }
}

std::string indent_of(int indent) { return std::string(static_cast<std::size_t>(indent < 0 ? 0 : indent), ' '); }

// A one-line text: line breaks and controls blanked, cut to `limit` characters with "...".
std::string one_line(const Json& value, std::size_t limit) {
  std::string text = base::blank_controls(value_text(value));
  if (base::cp_length(text) > limit) text = std::string(base::cp_cut(text, limit - 3)) + "...";
  return output::escape(text);
}

void render_list(std::vector<std::string>& lines, const Json& list, int indent);

void render_value_below(std::vector<std::string>& lines, const Json& value, int indent) {
  if (value.is_object()) {
    render_dict(lines, value, indent);
  } else if (value.is_array()) {
    render_list(lines, value, indent);
  }
}

void render_list(std::vector<std::string>& lines, const Json& list, int indent) {
  const std::string pad = indent_of(indent);
  for (const Json& item : list) {
    if (item.is_object() && !item.empty()) {
      lines.push_back(pad + "•");
      render_dict(lines, item, indent + 2);
    } else {
      lines.push_back(pad + "• " + safe_text(value_text(item)));
    }
  }
}

std::string entry_summary(const std::string& slug, const Json& entry) {
  std::string line = "  [bold]" + safe_text(slug) + "[/bold]";
  if (!entry.is_object()) {
    if (!entry.is_null()) line += ": " + one_line(entry, kCompactDescription);
    return line;
  }
  const Json* type = base::find_member(entry, "type");
  if (type != nullptr && base::truthy(*type)) line += " [dim](" + one_line(*type, 40) + ")[/dim]";
  const Json* text = base::find_member(entry, "description");
  if (text == nullptr || !base::truthy(*text)) text = base::find_member(entry, "name");
  if (text != nullptr && base::truthy(*text)) line += " — " + one_line(*text, kCompactDescription);
  return line;
}

void append_files(std::vector<std::string>& lines, const Json* map_data, const std::string& dot_path) {
  if (map_data == nullptr || !map_data->is_object()) return;
  const Json* files = base::find_member(*map_data, dot_path);
  if (files == nullptr || !files->is_array() || files->empty()) return;
  lines.push_back("    [dim]files:[/dim]");
  for (const Json& item : *files) lines.push_back("      " + format_file_entry(item));
}

void format_category(std::vector<std::string>& lines, const std::string& name, const Json& value,
                     const Json* map_data, bool compact) {
  lines.push_back("[bold]" + safe_text(name) + "[/bold]");
  const Json* entries = &value;
  if (name == "data_model" && value.is_object()) {
    if (const Json* entities = base::find_member(value, "entities"); entities != nullptr) entries = entities;
  }
  if (entries->is_object()) {
    if (entries->empty()) lines.push_back("  [dim](empty)[/dim]");
    for (const auto& [slug, entry] : entries->items()) {
      lines.push_back(entry_summary(slug, entry));
      if (compact) continue;
      if (entry.is_object()) {
        render_dict(lines, entry, 4);
      } else if (entry.is_array()) {
        render_list(lines, entry, 4);
      }
      append_files(lines, map_data, name + "." + slug);
    }
  } else if (entries->is_array()) {
    if (entries->empty()) lines.push_back("  [dim](empty)[/dim]");
    if (compact) {
      for (const Json& item : *entries) lines.push_back("  • " + one_line(item, kCompactDescription));
    } else {
      render_list(lines, *entries, 2);
    }
  } else {
    lines.push_back("  " + safe_text(value_text(*entries)));
  }
}

}  // namespace

void fail(std::string_view message) {
  output::error(message);
  throw cli::Exit(EXIT_FAILURE);
}

std::string value_text(const Json& value) { return base::yaml_text_form(value); }

ProjectCache load_project_cache() {
  ProjectCache project;
  project.repo_root = groundwork::get_repo_root();
  project.cache_dir = paths::platform_dir(project.repo_root);
  project.config = groundwork::read_local_config(project.repo_root);
  return project;
}

services::project_cache::PlatformLink platform_link_here() {
  return services::project_cache::platform_link(groundwork::find_repo_root());
}

std::string cache_advice(std::string_view name) {
  return safe_text(services::project_cache::cache_fill_advice(name, platform_link_here()));
}

void check_cache(const fs::path& repo_root, const fs::path& cache_dir) {
  (void)repo_root;
  check_not_other_kind(cache_dir);
  std::error_code ec;
  if (!fs::is_directory(cache_dir, ec)) {
    fail("No local cache found (" + safe_text(cache_dir.string()) + " is not there). " +
         cache_advice(services::cache_reader::STATE_FILE));
  }
}

ProjectCache require_synced_cache() {
  ProjectCache project = load_project_cache();
  check_not_other_kind(project.cache_dir);
  return project;
}

std::string format_declarative_state(const Json& state, const Json* map_data, bool compact) {
  std::vector<std::string> lines;
  if (!state.is_object()) {
    if (!state.is_null()) lines.push_back(safe_text(value_text(state)));
    return base::join(lines, "\n");
  }
  if (const Json* meta = base::find_member(state, "metadata"); meta != nullptr && meta->is_object()) {
    std::vector<std::string> parts;
    for (const char* key : {"version", "serial", "commit_sha"}) {
      const Json* v = base::find_member(*meta, key);
      if (v == nullptr || v->is_null()) continue;
      std::string text = base::blank_controls(value_text(*v));
      if (std::string_view(key) == "commit_sha") text = std::string(base::cp_cut(text, 8));
      parts.push_back(std::string(key) + " " + output::escape(text));
    }
    if (!parts.empty()) {
      lines.push_back("[dim]" + base::join(parts, "  ") + "[/dim]");
      lines.emplace_back();
    }
  }
  bool first = true;
  for (const auto& [name, value] : state.items()) {
    if (name == "metadata") continue;
    if (!first) lines.emplace_back();
    first = false;
    format_category(lines, name, value, map_data, compact);
  }
  return base::join(lines, "\n");
}

std::string format_file_entry(const Json& entry) {
  if (entry.is_string()) return safe_text(entry.get<std::string>());
  if (!entry.is_object()) return safe_text(value_text(entry));
  std::string text;
  const Json* file = base::find_member(entry, "file");
  text = file != nullptr && !file->is_null() ? safe_text(value_text(*file)) : "[dim](no file)[/dim]";
  if (const Json* methods = base::find_member(entry, "methods");
      methods != nullptr && methods->is_array() && !methods->empty()) {
    std::vector<std::string> names;
    for (const Json& m : *methods) names.push_back(safe_text(value_text(m)));
    text += " [dim](" + base::join(names, ", ") + ")[/dim]";
  }
  if (const Json* role = base::find_member(entry, "role"); role != nullptr && base::truthy(*role)) {
    text += " — " + safe_text(value_text(*role));
  }
  return text;
}

void render_dict(std::vector<std::string>& lines, const Json& mapping, int indent) {
  if (!mapping.is_object()) return;
  const std::string pad = indent_of(indent);
  for (const auto& [key, value] : mapping.items()) {
    const std::string label = pad + "[bold]" + safe_text(key) + "[/bold]";
    if ((value.is_object() || value.is_array()) && !value.empty()) {
      lines.push_back(label + ":");
      render_value_below(lines, value, indent + 2);
    } else {
      lines.push_back(label + ": " + safe_text(value_text(value)));
    }
  }
}

}  // namespace velmor::commands::cache_view
