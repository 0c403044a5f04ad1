// `velmor setup doctor`: one row per check of the repository's velmor installation.

#include "velmor/commands/setup_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/health/health_engine.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;
using base::Json;

namespace {

std::string status_cell(services::health_engine::CheckStatus status) {
  using services::health_engine::CheckStatus;
  switch (status) {
    case CheckStatus::pass: return "[green]PASS[/green]";
    case CheckStatus::fail: return "[red]FAIL[/red]";
    case CheckStatus::warn: return "[yellow]WARN[/yellow]";
  }
  return "FAIL";
}

}  // namespace

// A row's text as the table shows it: paths inside the repository relative to it, the home
// folder as "~", so that they do not take the table's width.
// A path between double quotes belongs to a command to copy (`export PATH="..."`): there "~"
// would not expand and a relative path would name another folder, so the home is "$HOME".
std::string shorter_paths(std::string text, const fs::path& root) {
  const auto replace_all = [&text](const std::string& from, const std::string& to,
                                   const std::string& quoted) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos;) {
      const bool in_quotes =
          std::count(text.begin(), text.begin() + static_cast<long>(at), '"') % 2;
      const std::string& by = in_quotes ? quoted : to;
      text.replace(at, from.size(), by);
      at = text.find(from, at + by.size());
    }
  };
  replace_all(root.string() + "/", "", root.string() + "/");
  if (const std::optional<fs::path> home = base::home_folder();
      home && !home->empty() && *home != "/")
    replace_all(home->string() + "/", "~/", "$HOME/");
  return text;
}

namespace {

// Off a terminal (a file, a pipe) the table fits 80 columns; COLUMNS, or the terminal, say
// otherwise.
constexpr std::size_t kDoctorWidth = 80;

int doctor(bool as_json, bool strict) {
  const fs::path root = groundwork::get_repo_root();
  bool local = false;
  try {
    local = groundwork::resolve_context_mode().mode == "local";
  } catch (const std::exception&) {
    // The rows stand as the checks gave them.
  }
  std::vector<services::health_engine::DoctorCheck> rows;
  for (const auto& checked : services::health_engine::run_doctor_checks(root)) {
    rows.push_back(local ? services::health_engine::for_local_mode(checked, root) : checked);
  }
  const bool failed = std::any_of(rows.begin(), rows.end(), [](const auto& row) {
    return row.status == services::health_engine::CheckStatus::fail;
  });
  // Only --strict turns a failed row into a failed run: the report itself is the result.
  const int status = strict && failed ? EXIT_FAILURE : cli::EXIT_OK;
  if (as_json) {
    Json checks = Json::array();
    for (const auto& row : rows) {
      checks.push_back(
          Json{{"id", row.id},
               {"check", row.label},
               {"status", std::string(services::health_engine::status_value(row.status))},
               {"detail", row.detail},
               {"fix", row.fix}});
    }
    Json data = Json::object();
    data["checks"] = std::move(checks);
    data["failed"] = failed;
    display::json_shape::emit_json(data);
    return status;
  }
  output::Table table;
  table.title = "velmor doctor";
  table.add_column("Status", display::table::Justify::left, "bold");
  table.add_column("Check", display::table::Justify::left, "");
  table.add_column("Detail", display::table::Justify::left, "");
  table.add_column("Fix", display::table::Justify::left, "dim");
  for (const auto& row : rows) {
    table.add_row({status_cell(row.status), output::escape(row.label),
                   output::escape(shorter_paths(row.detail, root)),
                   output::escape(shorter_paths(row.fix, root))});
  }
  output::Console& console = output::console();
  std::optional<std::size_t> width = console.width();
  if (!width) width = output::terminal_width(-1);  // COLUMNS alone
  console.write_line(display::table::render(table, console.is_decorated(),
                                            width.value_or(kDoctorWidth), console.ascii()));
  return status;
}

}  // namespace

void add_doctor(cli::Command& group) {
  cli::Command& doctor_cmd =
      group.command("doctor", "Check this repository's velmor installation, one row per check.");
  doctor_cmd.flag({"--json"}, "as_json")
      .help("Print the checks as JSON: {\"v\": 1, \"data\": {...}}.");
  doctor_cmd.flag({"--strict"}, "strict").help("Exit with status 1 when a check fails.");
  doctor_cmd.callback(
      [](cli::Context& ctx) { return doctor(ctx.flag("as_json"), ctx.flag("strict")); });
}

}  // namespace velmor::commands::setup
