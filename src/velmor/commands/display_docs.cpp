#include "velmor/commands/display_docs.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::cache_view {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
using verb_common::safe_text;

namespace {

constexpr std::array<std::string_view, 6> kRuleCategories = {"principles", "adrs",        "checks",
                                                             "invariants", "constraints", "guardrails"};
constexpr std::size_t kLabelMax = 80;

std::string first_line_cut(std::string_view text) {
  std::string line(base::strip(base::first_line(text)));
  if (base::cp_length(line) > kLabelMax) line = std::string(base::cp_cut(line, kLabelMax - 3)) + "...";
  return line;
}

bool is_markdown_name(const fs::path& path) {
  const std::string ext = base::lower(path.extension().string());
  return ext == ".md" || ext == ".markdown";
}

std::string read_doc(const fs::path& file) {
  base::FileRead read = base::read_regular_file(file, LOCAL_DOC_CAP);
  switch (read.status) {
    case base::ReadStatus::ok:
      break;
    case base::ReadStatus::too_large:
      fail("Local document " + safe_text(file.string()) + " is larger than " +
           std::to_string(LOCAL_DOC_CAP / (1024 * 1024)) + " MiB.");
    case base::ReadStatus::missing:
      fail("Local document " + safe_text(file.string()) + " does not exist.");
    case base::ReadStatus::not_regular:
      fail("Local document " + safe_text(file.string()) + " is not a regular file.");
    case base::ReadStatus::failed:
      fail("Could not read " + safe_text(file.string()) + ": " + safe_text(read.error));
  }
  if (!base::is_valid_utf8(read.data)) fail("Local document " + safe_text(file.string()) + " is not UTF-8 text.");
  return std::move(read.data);
}

void print_doc(const fs::path& file, const std::string& text) {
  output::SectionOptions options;
  options.is_markdown = is_markdown_name(file);
  options.markup = false;  // the document's text prints as written
  output::section_display(base::blank_controls(file.filename().string()), text, options);
}

}  // namespace

std::optional<fs::path> get_local_path(const Json& config, std::string_view key,
                                       const fs::path& repo_root) {
  const Json* value = base::find_member(config, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  const fs::path path(text);
  return path.is_absolute() ? path : repo_root / path;
}

void print_local_docs(const fs::path& path, const fs::path& repo_root) {
  if (!groundwork::resolves_inside(repo_root, path)) {
    fail("Local documents at " + safe_text(path.string()) + " lie outside the repository; not shown.");
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    const std::string text = read_doc(path);
    print_doc(path, text);
    return;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (!base::is_regular_file(entry, false)) continue;
    files.push_back(entry);
  }
  if (ec) fail("Could not list " + safe_text(path.string()) + ": " + safe_text(ec.message()));
  if (files.empty()) fail("No local documents in " + safe_text(path.string()) + ".");
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string text = read_doc(file);
    print_doc(file, text);
  }
}

void no_docs_configured(std::string_view kind) {
  const std::string key = kind == "architecture" ? "local_arch_path" : "local_rules_path";
  output::info("No " + safe_text(kind) + " configured.");
  if (kind != "architecture") {
    output::info(
        "Sign in with [bold]velmor auth login[/bold], link a project with [bold]velmor setup "
        "project "
        "<pid>[/bold] and run [bold]velmor state bootstrap[/bold];");
  }
  output::info(std::string(kind == "architecture" ? "Set" : "or set") + " [bold]" + key +
               "[/bold] in .velmor/.platform/config.yaml to show local documents.");
}

namespace {

// The cached rules (ruzizorezed.yaml): per rule category, in the order principles, adrs,
// checks, invariants, constraints, guardrails, one line per rule with its slug and label.
std::string format_declarative_rules(const Json& rules) {
  std::vector<std::string> lines;
  if (rules.is_object()) {
    for (std::string_view category : kRuleCategories) {
      const Json* entries = base::find_member(rules, category);
      if (entries == nullptr || !entries->is_object() || entries->empty()) continue;
      if (!lines.empty()) lines.emplace_back();
      lines.push_back("[bold]" + std::string(category) + "[/bold] (" + std::to_string(entries->size()) + ")");
      for (const auto& [slug, rule] : entries->items()) {
        std::string label;
        for (const char* field : {"description", "title"}) {
          const Json* value = base::find_member(rule, field);
          if (value != nullptr && base::truthy(*value)) {
            label = first_line_cut(base::text_form(*value));
            break;
          }
        }
        std::string line = "  [cyan]" + safe_text(slug) + "[/cyan]";
        if (!label.empty()) line += " \u2014 " + safe_text(label);
        lines.push_back(std::move(line));
      }
    }
  }
  if (lines.empty()) return "[dim]No rules in the cache.[/dim]";
  return base::join(lines, "\n");
}

}  // namespace

void print_rules_section(const Json& rules) {
  output::section_display(
      "Project Rules", format_declarative_rules(rules),
      output::SectionOptions{.color = "cyan", .is_markdown = false, .markup = true});
}

std::string format_declarative_map(const Json& map_data) {
  std::vector<std::string> lines;
  if (map_data.is_object()) {
    for (const auto& [dot_path, evidence] : map_data.items()) {
      if (dot_path == "metadata" || dot_path.find(".relationships.") != std::string::npos) continue;
      if (!evidence.is_array()) continue;
      if (!lines.empty()) lines.emplace_back();
      const std::size_t count = evidence.size();
      lines.push_back("[bold]" + safe_text(dot_path) + "[/bold] [dim](" + std::to_string(count) +
                      (count == 1 ? " file" : " files") + ")[/dim]");
      for (const Json& entry : evidence) {
        if (entry.is_string()) {
          lines.push_back("  " + safe_text(entry.get<std::string>()));
          continue;
        }
        const Json* file = base::find_member(entry, "file");
        if (file == nullptr) {
          lines.push_back("  " + safe_text(base::text_form(entry)));
          continue;
        }
        std::string line = "  " + safe_text(base::text_form(*file));
        std::vector<std::string> details;
        const Json* methods = base::find_member(entry, "methods");
        if (methods != nullptr && methods->is_array() && !methods->empty()) {
          std::vector<std::string> names;
          for (const Json& name : *methods) names.push_back(safe_text(base::text_form(name)));
          details.push_back("methods: " + base::join(names, ", "));
        }
        const Json* role = base::find_member(entry, "role");
        if (role != nullptr && base::truthy(*role)) details.push_back("role: " + safe_text(base::text_form(*role)));
        if (!details.empty()) line += " [dim](" + base::join(details, "; ") + ")[/dim]";
        lines.push_back(std::move(line));
      }
    }
  }
  if (lines.empty()) return "[dim]No files mapped in the cache.[/dim]";
  return base::join(lines, "\n");
}

}  // namespace velmor::commands::cache_view
