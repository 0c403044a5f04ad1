#include "velmor/commands/finding_verbs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/protocol/transport.hpp"

namespace velmor::commands::finding_verbs {

namespace fs = std::filesystem;
namespace output = display::output;
namespace http_client = protocol::http_client;
using base::Json;

namespace {
using velmor::base::find_member;
using velmor::base::truthy;

// ---- reading a finding --------------------------------------------------------------------------

// A member that counts as present: there, and not null, empty, zero or false.
const Json* present(const Json& f, std::string_view key) { return velmor::base::truthy_member(f, key); }

// The first present member of the two spellings.
const Json* present(const Json& f, std::string_view key, std::string_view alternative) {
  const Json* value = present(f, key);
  return value != nullptr ? value : present(f, alternative);
}

using base::text_form;

std::string text_or(const Json* value, std::string_view fallback) {
  return value != nullptr ? text_form(*value) : std::string(fallback);
}

// Markup-safe text for one line: brackets print literally, and a line break in a platform
// value cannot split a table row.
std::string inline_text(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = base::next_code_point(text, pos);
    if (base::is_line_break(cp)) {
      flat += ' ';
    } else {
      flat.append(text, start, pos - start);
    }
  }
  return output::escape(flat);
}

// The text padded with blanks to `width` characters; a longer text stays whole.
std::string pad(std::string text, std::size_t width) {
  const std::size_t length = base::cp_length(text);
  if (length < width) text.append(width - length, ' ');
  return text;
}

std::string severity_word(const Json& f) { return text_or(present(f, "severity"), "info"); }

std::string severity_style(const std::string& word) {
  if (word == "error") return "red";
  if (word == "warning") return "yellow";
  if (word == "info") return "cyan";
  return "dim";
}

constexpr std::size_t kTitleWidth = 90;
constexpr std::size_t kEvidenceShown = 10;

}  // namespace

int severity_rank(const Json& severity) {
  if (!severity.is_string()) return 99;
  const std::string& text = severity.get_ref<const std::string&>();
  for (const auto& [name, rank] : SEVERITY_RANK) {
    if (name == text) return rank;
  }
  return 99;
}

// ---- rendering ------------------------------------------------------------------------------------

void render_table(const std::vector<Json>& rows, const Json& synthetic_drift_count) {
  if (rows.empty()) {
    output::success("No findings.");
    return;
  }
  struct Keyed {
    int rank;
    std::string category;
    std::string created;
    const Json* row;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(rows.size());
  for (const Json& row : rows) {
    const Json* severity = present(row, "severity");
    sorted.push_back({severity != nullptr ? severity_rank(*severity) : 99, text_or(present(row, "category"), ""),
                      text_or(present(row, "createdAt", "created_at"), ""), &row});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.rank, a.category, a.created) < std::tie(b.rank, b.category, b.created);
  });

  output::Console& console = output::console();
  console.print();
  std::string header = "  [bold]Findings[/bold]  [dim](" + std::to_string(rows.size()) + " total)[/dim]";
  if (truthy(synthetic_drift_count)) {
    header += "  [dim](" + inline_text(text_form(synthetic_drift_count)) + " synthetic drift)[/dim]";
  }
  console.print(header);
  console.print();
  for (const Keyed& entry : sorted) {
    const Json& f = *entry.row;
    const std::string word = severity_word(f);
    const std::string style = severity_style(word);
    const Json* slug = present(f, "featureSlug", "feature_slug");
    const std::string slug_part = slug != nullptr ? "  [dim]" + inline_text(text_form(*slug)) + "[/dim]" : "";
    std::string title = text_or(present(f, "title"), "(untitled)");
    if (base::cp_length(title) > kTitleWidth) title = std::string(base::cp_cut(title, kTitleWidth - 3)) + "...";
    const std::string id = text_or(present(f, "id"), "");
    console.print("  [" + style + "]" + inline_text(pad(word, 7)) + "[/" + style + "]  [bold]" +
                  inline_text(pad(entry.category, 13)) + "[/bold]  " + inline_text(title) + slug_part);
    if (!id.empty()) console.print("            [dim]id: " + inline_text(id) + "[/dim]");
  }
  console.print();
}

void render_detail(const Json& f) {
  output::Console& console = output::console();
  const std::string word = severity_word(f);
  const std::string style = severity_style(word);
  console.print();
  console.print("  [bold]" + inline_text(text_or(present(f, "title"), "(untitled)")) + "[/bold]");
  console.print("  [" + style + "]" + inline_text(word) + "[/" + style + "]  [bold]" +
                inline_text(text_or(present(f, "category"), "")) + "[/bold]  [dim]source=" +
                inline_text(text_or(present(f, "source"), "(unknown)")) + "[/dim]");
  if (const Json* slug = present(f, "featureSlug", "feature_slug")) {
    console.print("  [dim]feature_slug: " + inline_text(text_form(*slug)) + "[/dim]");
  }
  const Json* type = present(f, "primitiveType");
  const Json* key = present(f, "primitiveKey");
  if (type != nullptr && key != nullptr) {
    console.print("  [dim]primitive: " + inline_text(text_form(*type)) + " / " + inline_text(text_form(*key)) +
                  "[/dim]");
  }
  if (present(f, "synthetic") != nullptr) {
    console.print("  [dim]synthetic drift finding (computed from PCL classification)[/dim]");
  }
  console.print();
  // The explanation and the remedy may run over several lines; they keep them.
  if (const Json* detail = present(f, "detail")) {
    console.print(output::escape(text_form(*detail)));
    console.print();
  }
  if (const Json* suggestion = present(f, "suggestion")) {
    console.print("  [bold]Suggestion:[/bold] " + output::escape(text_form(*suggestion)));
    console.print();
  }
  const Json* evidence = present(f, "evidence");
  if (evidence != nullptr && evidence->is_array()) {
    console.print("  [bold]Evidence:[/bold]");
    const std::size_t shown = std::min(evidence->size(), kEvidenceShown);
    for (std::size_t i = 0; i < shown; ++i) console.print("    - " + output::escape(text_form((*evidence)[i])));
    console.print();
  }
}

// ---- commands -----------------------------------------------------------------------------------

namespace {

// What a call to the platform needs.
struct Linked {
  Json project_id;
  std::string api_key;
  std::string api_url;
};

// Root, project id, then key, in that order, so that no call goes out without both. Returns
// nullopt after printing the error line.
std::optional<Linked> linked_project(std::string_view no_project, std::string_view no_key) {
  const fs::path repo_root = groundwork::get_repo_root();
  const Json config = groundwork::load_local_config(repo_root);
  const Json* project_id = present(config, "project_id");
  if (project_id == nullptr) {
    output::error(no_project);
    return std::nullopt;
  }
  groundwork::ApiContext api = groundwork::resolve_api_context(repo_root);
  if (api.api_key.empty()) {
    output::error(no_key);
    return std::nullopt;
  }
  return Linked{*project_id, std::move(api.api_key),
                protocol::transport::trimmed_api_url(api.api_url)};
}

Json fetch(const Linked& project, const http_client::FindingsFilters& filters) {
  return base::in_context<http_client::PlatformError>("Failed to fetch findings", [&] {
    return http_client::get_findings(project.project_id, project.api_key, project.api_url, filters);
  });
}

// A failure a step placed, as this group says its errors.
int said_as_error(const base::Failure& failure) {
  output::error(output::escape(failure.message()));
  return EXIT_FAILURE;
}

const Json& findings_of(const Json& response) {
  static const Json none = Json::array();
  const Json* rows = find_member(response, "findings");
  return rows != nullptr && rows->is_array() ? *rows : none;
}

void print_json(const Json& value) { cli::echo(base::dump_json(value, base::JsonStyle::indented)); }

int list_findings(const cli::Context& ctx) {
  const std::optional<Linked> project =
      linked_project("No project linked. Run 'velmor setup project <pid>' or pass VELMOR_PROJECT_ID.",
                     "No API key configured. Run 'velmor auth login' or set VELMOR_API_KEY.");
  if (!project) return EXIT_FAILURE;
  http_client::FindingsFilters filters;
  filters.severity = ctx.text("severity");
  filters.category = ctx.text("category");
  filters.feature_slug = ctx.text("feature_slug");
  filters.source = ctx.text("source");
  filters.since = ctx.text("since");
  filters.limit = ctx.integer("limit");
  const Json response = fetch(*project, filters);
  if (ctx.flag("as_json")) {
    print_json(response);
    return cli::EXIT_OK;
  }
  const Json& rows = findings_of(response);
  Json count = 0;
  if (const Json* camel = find_member(response, "syntheticDriftCount")) {
    count = *camel;
  } else if (const Json* snake = find_member(response, "synthetic_drift_count")) {
    count = *snake;
  }
  render_table(std::vector<Json>(rows.begin(), rows.end()), count);
  return cli::EXIT_OK;
}

int show_finding(const cli::Context& ctx) {
  const std::string finding_id = ctx.text("finding_id").value_or("");
  const std::optional<Linked> project = linked_project("No project linked. Run 'velmor setup project <pid>'.",
                                                       "No API key configured. Run 'velmor auth login'.");
  if (!project) return EXIT_FAILURE;
  http_client::FindingsFilters filters;
  filters.limit = 100;
  if (finding_id.starts_with("drift:")) filters.category = "drift";
  const Json response = fetch(*project, filters);
  const Json* match = nullptr;
  for (const Json& f : findings_of(response)) {
    const Json* id = find_member(f, "id");
    if (id != nullptr && !id->is_null() && text_form(*id) == finding_id) {
      match = &f;
      break;
    }
  }
  if (match == nullptr) {
    output::warning("No finding with id '" + output::escape(finding_id) + "' in the last 30 days.");
    return EXIT_FAILURE;
  }
  if (ctx.flag("as_json")) {
    print_json(*match);
  } else {
    render_detail(*match);
  }
  return cli::EXIT_OK;
}

// Kept verbatim in help pages: the block follows a "\b" line.
constexpr const char* kFindingsHelp =
    "List and inspect check findings (incl. synthetic drift).\n"
    "\n"
    "Drift findings come back automatically when no category filter is\n"
    "applied (or when filtering by `architecture`). They carry\n"
    "`synthetic: true` and `source='drift-classifier'`.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor findings list                        # last 30d, all categories\n"
    "    velmor findings list --severity error       # blockers only\n"
    "    velmor findings list --source drift-classifier   # drift findings only\n"
    "    velmor findings list --feature-slug auth    # findings for one feature\n"
    "    velmor findings show drift:42:element:auth-service";

constexpr const char* kShowHelp =
    "Show full detail for a single finding (by id).\n"
    "\n"
    "Drift findings have an id of the form `drift:<project>:<type>:<primitive_key>`\n"
    "and the category 'architecture' with the source 'drift-classifier'; they are\n"
    "found like any other finding of the last 30 days.";

std::vector<std::string> choices(auto values) { return {values.begin(), values.end()}; }

}  // namespace

cli::Command findings() {
  cli::Command group = cli::Command::group("findings", kFindingsHelp);

  cli::Command& list_cmd = group.command("list", "List check findings filtered by category/severity/feature/source.");
  list_cmd.option({"--category"})
      .choice(choices(ACCEPTED_CATEGORIES_CLI), false)
      .help(
          "Filter by category. Drift findings are in 'architecture'; add --source drift-classifier "
          "for "
          "drift alone. 'drift' is also accepted: it means 'architecture' from the drift "
          "classifier.");
  list_cmd.option({"--severity"}).choice(choices(VALID_SEVERITIES), false).help("error / warning / info.");
  list_cmd.option({"--feature-slug"}).help("Scope to a specific change spec.");
  list_cmd.option({"--source"})
      .help(
          "The check that found it: arch-review, cap-review, drift-classifier, rule-evaluator, "
          "...");
  list_cmd.option({"--since"})
      .default_value("30d")
      .show_default()
      .help("Lookback window (e.g. 7d, 24h, 30d). Server caps at 365d.");
  list_cmd.option({"--limit"}).integer().default_value(50).show_default().help("Max rows (server caps at 100).");
  list_cmd.flag({"--json"}, "as_json").help("Raw JSON for piping.");
  list_cmd.callback([](cli::Context& ctx) {
    return verb_common::answering_placed([&] { return list_findings(ctx); }, said_as_error);
  });

  cli::Command& show_cmd = group.command("show", kShowHelp);
  show_cmd.argument("finding_id");
  show_cmd.flag({"--json"}, "as_json").help("Raw JSON.");
  show_cmd.callback([](cli::Context& ctx) {
    return verb_common::answering_placed([&] { return show_finding(ctx); }, said_as_error);
  });

  return group;
}

}  // namespace velmor::commands::finding_verbs
