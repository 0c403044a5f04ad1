#include "velmor/display/session_pane.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"

namespace velmor::display::session_pane {

namespace {

using output::Console;
using output::Justify;
using output::Table;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDash = "\u2014";

// Reason code -> the hint of an unavailable session.
constexpr std::pair<std::string_view, std::string_view> kUnavailableHints[] = {
    {"no-agent",
     "No coding agent detected \u2014 run this from inside an agent session, or name the agent "
     "(VELMOR_AGENT=claude-code velmor session show shows its newest session of this workspace)."},
    {"unsupported", "session transcripts are not parsed for this agent"},
    {"store-missing", "no session store for this workspace"},
    {"session-missing", "no session found for this workspace"},
    {"parse-error", "the session transcript could not be parsed"},
};

// A value as plain text: texts as they are, none as "None", timestamps as written, the rest
// in their message form (True, 12, [a, b]).
std::string text_of(const Json& value) { return base::yaml_text_form(value); }

// Outside text made safe for one markup line: controls blanked, brackets escaped.
std::string safe(std::string_view text) { return output::escape(base::blank_controls(text)); }
std::string safe_value(const Json& value) { return safe(text_of(value)); }
std::string safe_opt(const std::optional<std::string>& value) { return safe(value ? *value : "None"); }
// An agent's name or a session id: one line that tells its bytes apart.
std::string safe_id(const std::optional<std::string>& value) {
  return output::escape(value ? base::one_line(*value) : "None");
}

// The member `key`, or nullptr when it is missing or holds none, "", [], {}, 0 or false.
using base::truthy_member;

const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}
const Json& empty_array() {
  static const Json value = Json::array();
  return value;
}
// A given mapping member, else an empty mapping; a given list member, else an empty list.
using base::object_member;
const Json& array_at(const Json& mapping, std::string_view key) {
  const Json* value = truthy_member(mapping, key);
  return value != nullptr && value->is_array() ? *value : empty_array();
}

// A count or token figure: integers as they are, other numbers cut toward zero, anything
// else (missing, text, none) 0.
std::int64_t number_of(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_integer()) return value->is_number_unsigned()
                                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   value->get<std::uint64_t>(),
                                                   std::numeric_limits<std::int64_t>::max()))
                                             : value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(number);
  }
  return 0;
}
std::int64_t number_at(const Json& mapping, std::string_view key) {
  return number_of(base::find_member(mapping, key));
}

std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

// Left-aligned in a field of `width` code points; a longer text stays whole.
std::string ljust(std::string text, std::size_t width) {
  const std::size_t length = base::cp_length(text);
  if (length < width) text.append(width - length, ' ');
  return text;
}

// ---- context, tools, files ---------------------------------------------------------------

void render_context(const SessionShowData& data, const Json& facts, Console& console) {
  const Json& window = object_member(facts, "context_window");
  const std::int64_t used = number_at(window, "used");
  const std::int64_t size = number_at(window, "window");
  std::string occupancy;
  if (used != 0 && size != 0) {
    occupancy = base::group_thousands(used) + " / " + base::group_thousands(size) + " used (" +
                share(static_cast<double>(used), static_cast<double>(size)) + ")";
  } else if (used != 0) {
    occupancy = base::group_thousands(used) + " used";
  } else {
    occupancy = "occupancy unknown";
  }
  console.print("\n[bold]Context[/bold]  [dim]" + occupancy + "[/dim]");
  const Json* makeup = base::find_member(facts, "context_makeup");
  std::optional<Table> table = makeup_table(makeup != nullptr ? *makeup : Json(nullptr), used);
  if (!table) {
    console.print("  [dim]no static-prefix anchor for " + safe_id(data.agent) +
                  " \u2014 breakdown unavailable[/dim]");
    return;
  }
  console.print(*table);
}

// ---- cost --------------------------------------------------------------------------------

// Dollars to the cent, and to the hundredth of a cent below one.
std::string dollars(double value) {
  char text[48];
  std::snprintf(text, sizeof text, value != 0 && std::fabs(value) < 0.01 ? "$%.4f" : "$%.2f",
                value);
  return text;
}

void render_cost(const Json& cost, Console& console) {
  if (!cost.is_object()) return;
  const Json* total = base::find_member(cost, "cost_usd");
  const Json* tokens = base::find_member(cost, "tokens");
  std::string heading;
  if (tokens == nullptr || !tokens->is_object()) {
    heading =
        "[yellow]unknown[/yellow] [dim](part of the session has no log that can be read; the "
        "rows show what was)[/dim]";
  } else if (total != nullptr && total->is_number()) {
    heading = dollars(total->get<double>());
  } else {
    heading = "[yellow]cost unknown[/yellow] [dim](a model has no price)[/dim]";
  }
  const Json* skipped = base::find_member(cost, "skipped_lines");
  if (const std::int64_t lines = skipped != nullptr ? base::as_int64(*skipped).value_or(0) : 0;
      lines > 0) {
    heading += " [yellow](of the lines read: " + std::to_string(lines) +
               (lines == 1 ? " log line" : " log lines") + " not readable)[/yellow]";
  }
  console.print("\n[bold]Cost[/bold]  " + heading);
  if (std::optional<Table> table = cost_table(cost)) console.print(*table);
}

// The commit attestation is velmor's own file of a commit, archived after it: no file of the
// change, and left out of the files written.
bool is_attestation(const Json& entry) {
  const Json* path = base::find_member(entry, "path");
  if (path == nullptr || !path->is_string()) return false;
  std::string_view text = path->get_ref<const std::string&>();
  const std::size_t at = text.find_last_of("/\\");
  if (at != std::string_view::npos) text.remove_prefix(at + 1);
  return text == ".commit-attestation.yaml";
}

void render_files(const Json& facts, Console& console) {
  Json written = Json::array();
  for (const Json& entry : array_at(facts, "written_files")) {
    if (!is_attestation(entry)) written.push_back(entry);
  }
  if (written.empty()) return;
  console.print("\n[bold]Files written[/bold] [dim](via file tools \u2014 shell edits are not counted)[/dim]");
  const std::size_t shown = std::min(written.size(), MAX_FILES_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& entry = written[i];
    const Json* change = base::find_member(entry, "change");
    const Json* path = base::find_member(entry, "path");
    console.print("  [dim]" + (change != nullptr ? safe_value(*change) : std::string("?")) + "[/dim]  " +
                  (path != nullptr ? safe_value(*path) : std::string("?")));
  }
  if (written.size() > MAX_FILES_SHOWN) {
    console.print("  [dim]" + std::string(kEllipsis) + " and " + std::to_string(written.size() - MAX_FILES_SHOWN) +
                  " more[/dim]");
  }
}

// ---- shipped, impact, process ------------------------------------------------------------

void render_shipped(const Json& shipped, Console& console) {
  if (!shipped.is_array() || shipped.empty()) return;
  const std::size_t count = shipped.size();
  console.print("\n[bold]Shipped[/bold] [dim]" + std::to_string(count) + " commit" + plural(count) + "[/dim]");
  const std::size_t shown = std::min(count, MAX_COMMITS_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& row = shipped[i];
    const Json* sha = truthy_member(row, "sha");
    const std::string sha_text(base::cp_cut(sha != nullptr ? text_of(*sha) : std::string(), 7));
    const Json* slug = truthy_member(row, "slug");
    const std::string slug_part = slug != nullptr ? " [dim]" + safe_value(*slug) + "[/dim]" : std::string();
    const Json* summary = truthy_member(row, "summary");
    // A commit checked only after it was made, or by no check at all, says so.
    const Json* check = truthy_member(row, "check");
    std::string check_part;
    if (check != nullptr && *check == "checked late") check_part = "  [dim](checked late)[/dim]";
    if (check != nullptr && *check == "unchecked") check_part = "  [yellow](unchecked)[/yellow]";
    console.print("  [bold]" + safe(sha_text) + "[/bold]" + slug_part + "  " +
                  safe(clip(summary != nullptr ? text_of(*summary) : std::string(), MAX_SUMMARY)) +
                  check_part);
  }
  if (count > MAX_COMMITS_SHOWN) {
    console.print("  [dim]" + std::string(kEllipsis) + " and " + std::to_string(count - MAX_COMMITS_SHOWN) +
                  " more[/dim]");
  }
}

// How many staged files an element carries: the size of its list (or mapping); 1 for a lone value.
std::size_t file_count(const Json& files) {
  if (files.is_array() || files.is_object()) return files.size();
  return files.is_null() ? 0 : 1;
}

void render_impact(const Json& impact, Console& console) {
  if (!impact.is_object() || impact.empty()) return;
  const std::size_t staged = array_at(impact, "staged_files").size();
  console.print("\n[bold]Staged impact[/bold] [dim]" + std::to_string(staged) + " file" + plural(staged) + "[/dim]");
  const Json& elements = object_member(impact, "affected_elements");
  std::size_t index = 0;
  for (const auto& item : elements.items()) {
    if (index++ == MAX_ELEMENTS_SHOWN) break;
    console.print("  [dim]element[/dim] " + safe(item.key()) + " [dim](" + std::to_string(file_count(item.value())) +
                  ")[/dim]");
  }
  if (elements.size() > MAX_ELEMENTS_SHOWN) {
    console.print("  [dim]" + std::string(kEllipsis) + " and " + std::to_string(elements.size() - MAX_ELEMENTS_SHOWN) +
                  " more elements[/dim]");
  }
  const Json& rules = object_member(impact, "applicable_rules");
  if (!rules.empty()) console.print("  [dim]rules in play:[/dim] " + std::to_string(rules.size()));
  // Staged files that map to nothing, while no map is loaded at all: say how to get one.
  const Json& unmapped = array_at(impact, "unmapped_files");
  const Json* has_map = base::find_member(impact, "has_map");
  if (!unmapped.empty() && (has_map == nullptr || !base::truthy(*has_map))) {
    console.print("  [dim]" + std::to_string(unmapped.size()) +
                  " file(s) not mapped: no project map is cached (`velmor state bootstrap` "
                  "builds one)[/dim]");
  }
}

void render_process(const Json& facts, const Json& process, Console& console) {
  const Json& steps = array_at(facts, "steps");
  const bool has_process = process.is_object() && !process.empty();
  if (steps.empty() && !has_process) return;
  console.print("\n[bold]Process[/bold]");
  for (const Json& step : steps) {
    const Json* text = base::find_member(step, "text");
    console.print("  " + (text != nullptr ? safe_value(*text) : std::string()));
  }
  if (!has_process) return;
  const Json* slug = base::find_member(process, "slug");
  const Json* loop = truthy_member(process, "loop");
  console.print("  [dim]loop:[/dim] " + (slug != nullptr ? safe_value(*slug) : std::string("None")) + " [dim](" +
                (loop != nullptr ? safe_value(*loop) : std::string("?")) + ")[/dim]");
  const Json& milestones = array_at(process, "milestones");
  if (milestones.size() > MAX_MILESTONES_SHOWN) {
    console.print("  [dim]" + std::string(kEllipsis) + " " + std::to_string(milestones.size() - MAX_MILESTONES_SHOWN) +
                  " earlier \u2014 see `velmor loop report`[/dim]");
  }
  for (const std::string& line : milestone_lines(milestones)) console.print(line);
  for (const Json& bypass : array_at(process, "bypassed"))
    console.print("  [yellow]bypassed-control:[/yellow] " + safe_value(bypass));
}

void render_unavailable(const SessionShowData& data, Console& console) {
  const std::string code = data.reason.value_or("");
  std::string hint;
  for (const auto& [known, text] : kUnavailableHints) {
    if (known == code) hint = std::string(text);
  }
  if (hint.empty()) hint = data.reason && !data.reason->empty() ? *data.reason : "unknown";
  std::string prefix;
  if (data.agent && !data.agent->empty())
    prefix = "Session pane is not available for " + base::one_line(*data.agent) + ": ";
  console.print(safe(prefix + hint));
}

}  // namespace

// ---- shared pieces -----------------------------------------------------------------------

Table new_table(const std::vector<ColumnSpec>& columns) {
  Table table;
  table.show_header = true;
  table.header_style = "bold cyan";
  table.padding = output::Padding{0, 1};
  for (const ColumnSpec& column : columns) table.add_column(column.header, column.justify, column.style);
  return table;
}

std::string share(double value, double total) {
  if (total == 0) return std::string(kDash);
  return base::whole_percent(value, total);
}

std::string clip(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = base::strip(text);
  if (trimmed.empty()) return {};
  const std::string_view line = base::first_line(trimmed);
  if (base::cp_length(line) <= limit) return std::string(line);
  return std::string(base::cp_cut(line, limit)) + std::string(kEllipsis);
}

std::string format_evidence(const Json& evidence) {
  if (!evidence.is_object() || evidence.empty()) return {};
  std::string out;
  for (const auto& item : evidence.items()) {
    if (!out.empty()) out += " \u00b7 ";
    out += item.key() + "=" + clip(text_of(item.value()), MAX_EVIDENCE_VALUE);
  }
  return out;
}

std::vector<std::string> milestone_lines(const Json& milestones) {
  std::vector<std::string> lines;
  if (!milestones.is_array()) return lines;
  const std::size_t first = milestones.size() > MAX_MILESTONES_SHOWN ? milestones.size() - MAX_MILESTONES_SHOWN : 0;
  for (std::size_t i = first; i < milestones.size(); ++i) {
    const Json& entry = milestones[i];
    const Json* ts_value = base::find_member(entry, "ts");
    const std::string ts = ts_value != nullptr && !ts_value->is_null() ? text_of(*ts_value) : std::string();
    std::string when;
    const std::u32string points = base::to_code_points(ts);
    if (points.size() >= 16) {
      when = base::from_code_points(points.substr(5, 5)) + " " + base::from_code_points(points.substr(11, 5));
    } else {
      when = ts.empty() ? "?" : ts;
    }
    const Json* kind = truthy_member(entry, "kind");
    std::string line = "  [dim]" + safe(when) + "[/dim]  " +
                       safe(ljust(kind != nullptr ? text_of(*kind) : std::string("?"), 14));
    const Json* evidence = base::find_member(entry, "evidence");
    const std::string ev = evidence != nullptr ? format_evidence(*evidence) : std::string();
    if (!ev.empty()) line += " [dim]" + safe(ev) + "[/dim]";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<Table> makeup_table(const Json& makeup, std::int64_t used) {
  if (!makeup.is_object() || makeup.empty()) return std::nullopt;
  const Json& rows = array_at(makeup, "rows");
  if (rows.empty()) return std::nullopt;
  std::int64_t prefix = 0;
  for (const Json& row : rows) prefix += number_at(row, "tokens");
  const bool whole = used > 0 && used >= prefix;
  const std::int64_t total = whole ? used : prefix;
  Table table = new_table({{"Category", Justify::left, "bold"},
                           {"Tokens", Justify::right, ""},
                           {"Share", Justify::right, ""},
                           {"Confidence", Justify::left, ""}});
  for (const Json& row : rows) {
    const Json* label = base::find_member(row, "label");
    std::string category = label != nullptr ? text_of(*label) : std::string("?");
    const Json* count = base::find_member(row, "count");
    if (count != nullptr && !count->is_null()) category += " (" + text_of(*count) + ")";
    const std::int64_t tokens = number_at(row, "tokens");
    const Json* confidence = truthy_member(row, "confidence");
    table.add_row({safe(category), base::group_thousands(tokens),
                   share(static_cast<double>(tokens), static_cast<double>(total)),
                   confidence != nullptr ? safe_value(*confidence) : std::string()});
  }
  if (whole) {
    table.add_row({"conversation (messages, tool results)", base::group_thousands(used - prefix),
                   share(static_cast<double>(used - prefix), static_cast<double>(used)),
                   "derived"});
    table.add_row(
        {"[dim]in context[/dim]", "[bold]" + base::group_thousands(used) + "[/bold]", "", ""});
  } else {
    table.add_row(
        {"[dim]static prefix[/dim]", "[bold]" + base::group_thousands(prefix) + "[/bold]", "", ""});
  }
  return table;
}

std::optional<Table> tools_table(const Json& trace) {
  if (!trace.is_array() || trace.empty()) return std::nullopt;
  std::vector<std::pair<std::int64_t, const Json*>> entries;
  std::int64_t total = 0;
  for (const Json& entry : trace) {
    const std::int64_t count = number_at(entry, "count");
    total += count;
    entries.emplace_back(count, &entry);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& left, const auto& right) { return left.first > right.first; });
  Table table = new_table({{"Tool", Justify::left, "bold"}, {"Calls", Justify::right, ""}, {"Share", Justify::right, ""}});
  for (const auto& [count, entry] : entries) {
    const Json* tool = truthy_member(*entry, "tool");
    table.add_row({tool != nullptr ? safe_value(*tool) : std::string("?"), base::group_thousands(count),
                   share(static_cast<double>(count), static_cast<double>(total))});
  }
  return table;
}

std::optional<Table> cost_table(const Json& cost) {
  const Json& models = cost.is_object() ? array_at(cost, "models") : empty_array();
  if (models.empty()) return std::nullopt;
  Table table = new_table({{"Model", Justify::left, "bold"},
                           {"Input", Justify::right, ""},
                           {"Output", Justify::right, ""},
                           {"Cache write", Justify::right, ""},
                           {"Cache read", Justify::right, ""},
                           {"Cost", Justify::right, ""}});
  for (const Json& model : models) {
    const Json* name = base::find_member(model, "model");
    const Json* price = base::find_member(model, "cost_usd");
    const Json* date = base::find_member(model, "price_date");
    std::string priced = "[dim]cost unknown[/dim]";
    if (price != nullptr && price->is_number()) {
      priced = dollars(price->get<double>());
      if (date != nullptr && date->is_string()) priced += " [dim](" + safe_value(*date) + ")[/dim]";
    }
    table.add_row({name != nullptr ? safe_value(*name) : std::string("?"),
                   base::group_thousands(number_at(model, "input")),
                   base::group_thousands(number_at(model, "output")),
                   base::group_thousands(number_at(model, "cache_write")),
                   base::group_thousands(number_at(model, "cache_read")), priced});
  }
  return table;
}

// ---- the entry ---------------------------------------------------------------------------

void render_session_pane(const SessionShowData& data) { render_session_pane(data, output::console()); }

void render_session_pane(const SessionShowData& data, Console& console) {
  if (!data.available) {
    render_unavailable(data, console);
    return;
  }
  output::command_header("session show", console);
  const Json& facts = data.facts.is_object() ? data.facts : empty_object();
  console.print("[bold]" + safe_id(data.agent) + "[/bold] " + std::string(output::GLINT) + " " +
                safe_id(data.session_id) + " [dim](" + safe_opt(data.session_source) + ")[/dim]");
  render_context(data, facts, console);
  render_cost(data.cost, console);
  const Json* trace = base::find_member(facts, "trace");
  if (std::optional<Table> table = tools_table(trace != nullptr ? *trace : empty_array())) {
    console.print("\n[bold]Tools[/bold]");
    console.print(*table);
  }
  render_files(facts, console);
  render_shipped(data.shipped, console);
  render_impact(data.impact, console);
  render_process(facts, data.process.is_object() ? data.process : empty_object(), console);
}

}  // namespace velmor::display::session_pane
