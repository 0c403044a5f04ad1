// The impact report of `state impact` and its live view.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/commands/display.hpp"

namespace velmor::commands::cache_view {

namespace output = velmor::display::output;

namespace {

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string element_line(const std::string& dot_path, const Json* state_data) {
  return "[cyan]\u2726[/cyan] [bold]" +
         safe_text(services::impact::get_element_display_name(dot_path, state_data)) +
         "[/bold] [dim](" + safe_text(dot_path) + ")[/dim]";
}

void render_impact(
    output::Console& console, const services::impact::OrderedIndex<std::set<std::string>>& touched,
    const services::impact::OrderedIndex<services::impact::RuleRecord>& triggered_rules,
    const std::set<std::string>& unmapped, const Json* state_data, bool has_rules,
    const ImpactView& view) {
  std::map<std::string, std::string, std::less<>> statuses;
  if (view.file_statuses != nullptr) {
    for (const auto& [path, status] : *view.file_statuses) statuses.emplace(path, status);
  }
  const auto file_line = [&](const std::string& path) {
    std::string line = "      " + safe_text(path);
    if (auto it = statuses.find(path); it != statuses.end()) line += " [dim](" + safe_text(it->second) + ")[/dim]";
    return line;
  };

  output::command_header(view.header, console);
  console.print();
  std::set<std::string> files(unmapped.begin(), unmapped.end());
  if (touched.empty()) {
    console.print("  [dim]No mapped elements touched.[/dim]");
  } else {
    console.print("  [bold]Elements touched[/bold] (" + std::to_string(touched.size()) + ")");
    for (const auto& [dot_path, paths] : touched) {
      console.print("  " + element_line(dot_path, state_data));
      for (const std::string& path : paths) {
        console.print(file_line(path));
        files.insert(path);
      }
      if (!view.verbose || view.relevant_facts == nullptr) continue;
      const Json* facts = base::find_member(*view.relevant_facts, dot_path);
      if (facts == nullptr || !facts->is_array()) continue;
      for (const Json& fact : *facts) console.print("      [dim]\u2022 " + safe_text(value_text(fact)) + "[/dim]");
    }
  }

  console.print();
  if (!triggered_rules.empty()) {
    std::vector<const services::impact::RuleRecord*> rules;
    for (const auto& [slug, rule] : triggered_rules) rules.push_back(&rule);
    std::stable_sort(rules.begin(), rules.end(), [](auto* a, auto* b) { return a->slug < b->slug; });
    console.print("  [bold]Rules to check[/bold] (" + std::to_string(rules.size()) + ")");
    for (const services::impact::RuleRecord* rule : rules) {
      console.print("  [yellow]" + safe_text(base::upper(rule->type)) + ":[/yellow] " + safe_text(rule->label) +
                    " [dim](" + safe_text(rule->slug) + ")[/dim]");
    }
    console.print();
  } else if (!has_rules) {
    console.print(
        "  [dim]No rules cached (ruzizorezed.yaml, which [bold]velmor state bootstrap[/bold] "
        "writes): no rule is checked.[/dim]");
    console.print();
  }

  if (!unmapped.empty()) {
    console.print("  [bold]Not in the map[/bold] (" + std::to_string(unmapped.size()) + ")");
    for (const std::string& path : unmapped) console.print(file_line(path));
    console.print();
  }

  std::string summary = plural(files.size(), "file", "files") + " \u00b7 " +
                        plural(touched.size(), "element", "elements") + " \u00b7 " +
                        plural(triggered_rules.size(), "rule", "rules");
  if (!view.footer_suffix.empty()) summary += " \u00b7 " + safe_text(view.footer_suffix);
  console.print("  [dim]" + summary + "[/dim]");
  if (view.attest_hint && !touched.empty()) {
    console.print("  [dim]Name the touched elements in the commit's attestation.[/dim]");
  }
}

}  // namespace velmor::commands::cache_view
