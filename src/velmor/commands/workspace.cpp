/*
 * Implements the workspace group over the global configuration. show, add and remove all end by
 * building union_of the configuration, so each one's --json output has the same list shape. add
 * and remove change only the `workspaces` list, inside settings::update_config, which hands the
 * stored mapping to a callback and returns the configuration after it; `projects` is only read.
 * Folders are compared as exact text after resolved() has normalized them, so both add and remove
 * pass their argument through it before matching.
 */
#include "velmor/commands/workspace.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::workspace {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = display::output;
namespace settings = config::settings;
using base::Json;
using json_shape::Workspace;
using json_shape::WorkspaceListData;

namespace {

// "~" and "~/..." only: a "~name" folder is taken as written.
std::string expand_home(std::string_view path) {
  // A path that does not begin with "~" is returned as given.
  if (path.empty() || path.front() != '~') return std::string(path);
  // "~bob/x" is a named home, which this does not expand, so it is kept as written.
  if (path.size() > 1 && path[1] != '/') return std::string(path);
  const std::optional<fs::path> home = base::home_folder();
  // With no home folder known, even "~" stays literal rather than failing.
  if (!home) return std::string(path);
  std::string out = home->string();
  if (path.size() > 1) {
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    out.append(path.substr(1));
  }
  return out;
}

// A project id as the list shows it. Ids are written as text; a number typed into the file by
// hand still reads as its digits rather than ending the command.
std::optional<std::string> project_id_text(const Json& value) {
  // The integer 42 is listed as "42". Floats, booleans, null and the like give nullopt, so such a
  // folder shows an empty Project ID.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return base::dump_json(value);
  return std::nullopt;
}

// The registered folders as stored, non-text entries included; anything but a list is none.
Json registered_of(const Json& config) {
  const Json* value = base::truthy_member(config, "workspaces");
  // A missing value or one that is not a list gives an empty array, so callers can always iterate.
  return value != nullptr && value->is_array() ? *value : Json::array();
}

void print_list(const std::vector<Workspace>& workspaces, bool as_json) {
  if (as_json) {
    // An empty list is still emitted as JSON, so scripts get the same shape whether or not any
    // folder is known.
    json_shape::emit(WorkspaceListData{workspaces});
    return;
  }
  output::Console& console = output::console();
  if (workspaces.empty()) {
    console.print("No workspaces yet. Add one with [bold]velmor workspace add <path>[/bold].");
    return;
  }
  output::Table table;
  table.title = "Workspaces";
  table.add_column("Path", display::table::Justify::left, "bold");
  table.add_column("Project ID", display::table::Justify::right, "cyan");
  for (const Workspace& entry : workspaces) {
    // A folder with no project id gets an empty cell rather than being left out.
    table.add_row({output::escape(entry.path), output::escape(entry.project_id.value_or(""))});
  }
  console.print(table);
}

int show(const cli::Context& ctx) {
  print_list(union_of(settings::load_config()), ctx.flag("as_json"));
  return cli::EXIT_OK;
}

int add(const cli::Context& ctx) {
  const std::string folder = resolved(ctx.text("path").value_or(""));
  // Load, add and save as one locked cycle, so concurrent adds all stick.
  const Json config = settings::update_config([&](Json& stored_config) {
    // A hand-edited `workspaces` that is not a list is the user's to mend; replacing it would lose it.
    const Json* stored = base::truthy_member(stored_config, "workspaces");
    // Throwing from inside the callback makes the error go out as the command's message.
    if (stored != nullptr && !stored->is_array()) {
      throw cli::CommandError("'workspaces' in " + settings::get_config_file().string() +
                              " is not a list; nothing was changed.");
    }
    Json registered = registered_of(stored_config);
    for (const Json& entry : registered) {
      // The match is exact text against the resolved form. Returning without touching
      // stored_config leaves the list as loaded, so adding a known folder just prints the list
      // again.
      if (entry.is_string() && entry.get_ref<const std::string&>() == folder) return;
    }
    // The whole loaded mapping goes back, so every other key survives the save.
    registered.push_back(folder);
    stored_config["workspaces"] = std::move(registered);
  });
  // The list is built from the configuration update_config returns, so the output shows what was
  // saved.
  const std::vector<Workspace> workspaces = union_of(config);
  if (ctx.flag("as_json")) {
    json_shape::emit(WorkspaceListData{workspaces});
  } else {
    output::success("Workspace registered: " + output::escape(folder));
  }
  return cli::EXIT_OK;
}

int remove_folder(const cli::Context& ctx) {
  // Unlike add, remove takes no existence rule, so the raw text is kept to match a hand-written
  // entry that does not resolve to itself.
  const std::string given = ctx.text("path").value_or("");
  // The folder may be gone from the disk: it is matched as `add` stored it, or as typed.
  const std::string folder = resolved(given);
  bool removed = false;
  const Json config = settings::update_config([&](Json& stored_config) {
    const Json* stored = base::truthy_member(stored_config, "workspaces");
    if (stored == nullptr || !stored->is_array()) return;
    Json kept = Json::array();
    for (const Json& entry : *stored) {
      // An entry matches on either the resolved form or the text as typed, and every match is
      // dropped, duplicates included.
      const bool named = entry.is_string() && (entry.get_ref<const std::string&>() == folder ||
                                               entry.get_ref<const std::string&>() == given);
      removed = removed || named;
      if (!named) kept.push_back(entry);
    }
    // The list is written back only when something matched, so a miss leaves the file as it was.
    if (removed) stored_config["workspaces"] = std::move(kept);
  });
  const std::vector<Workspace> workspaces = union_of(config);
  // A repository linked to a project is listed through its link, whatever `workspaces` holds.
  std::string linked;
  // Only the resolved form is looked up here, since `projects` keys are stored under that form.
  for (const Workspace& entry : workspaces) {
    if (entry.path == folder && entry.project_id) {
      linked = "it stays listed while it is linked to project " +
               output::escape(*entry.project_id) +
               " ([bold]velmor setup project --unlink[/bold] there takes the link out)";
    }
  }
  if (!removed) {
    // This error is printed in --json mode too, with exit status 1, and no JSON is emitted.
    output::error(output::escape(folder) + " is not a registered workspace" +
                  (linked.empty() ? "" : "; " + linked) + ".");
    return EXIT_FAILURE;
  }
  if (ctx.flag("as_json")) {
    json_shape::emit(WorkspaceListData{workspaces});
    return cli::EXIT_OK;
  }
  output::success("Workspace removed: " + output::escape(folder));
  // The folder is off `workspaces`, yet union_of still lists it through `projects`, so the user is
  // told why it remains.
  if (!linked.empty()) output::info("Still listed: " + linked + ".");
  return cli::EXIT_OK;
}

constexpr const char* kGroupHelp = "Manage the folders this machine works in.";

constexpr const char* kShowHelp =
    "Show every folder velmor knows about on this machine.\n"
    "\n"
    "\b\n"
    "Includes folders with no velmor project \u2014 those show an empty Project ID.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor workspace\n"
    "    velmor workspace show --json";

constexpr const char* kAddHelp =
    "Register a folder as a workspace.\n"
    "\n"
    "\b\n"
    "Adding a folder already known changes nothing and prints the list as it is.\n"
    "A folder linked to a project is recorded here too, so that it stays listed\n"
    "if the link goes.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor workspace add ~/code/my-app\n"
    "    velmor workspace add . --json";

constexpr const char* kRemoveHelp =
    "Take a folder off the workspaces.\n"
    "\n"
    "\b\n"
    "The folder need not exist any more. A folder linked to a project stays listed\n"
    "through its link.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor workspace remove ~/code/old-app\n"
    "    velmor workspace remove . --json";

constexpr const char* kJsonHelp = "Print the list as JSON: {\"v\": 1, \"data\": {...}}.";

}  // namespace

std::string resolved(std::string_view path) {
  const std::string expanded = expand_home(path);
  std::error_code ec;
  // If the working folder cannot be read, the expanded text is kept as it is.
  fs::path absolute = fs::absolute(fs::path(expanded), ec);
  if (ec) absolute = fs::path(expanded);
  // weakly_canonical resolves links and ".." in the parts that exist. If it fails, a purely
  // lexical normal form is used. With home "/home/u", "~/code/../app/" becomes "/home/u/app".
  fs::path normal = fs::weakly_canonical(absolute, ec);
  if (ec) normal = absolute.lexically_normal();
  std::string text = normal.string();
  // "/a/b/" and "/a/b" are one folder.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::vector<Workspace> union_of(const Json& config) {
  const Json* projects_value = base::truthy_member(config, "projects");
  // A `projects` value that is not a mapping is read as an empty one.
  const Json projects = projects_value != nullptr && projects_value->is_object() ? *projects_value : Json::object();
  const Json registered = registered_of(config);

  std::vector<Workspace> result;
  std::set<std::string> seen;
  for (const Json& entry : registered) {
    if (!entry.is_string()) continue;
    const std::string& folder = entry.get_ref<const std::string&>();
    // Duplicates are dropped by exact text, the first occurrence keeping its place.
    if (!seen.insert(folder).second) continue;
    const Json* mapped = base::find_member(projects, folder);
    result.push_back(Workspace{folder, mapped != nullptr ? project_id_text(*mapped) : std::nullopt});
  }
  // For example, workspaces ["/a", "/b", "/a"] and projects {"/b": "p1", "/c": "p2"} give /a with
  // no id, /b with p1 and /c with p2, in that order.
  for (const auto& item : projects.items()) {
    if (!seen.insert(item.key()).second) continue;
    result.push_back(Workspace{item.key(), project_id_text(item.value())});
  }
  return result;
}

cli::Command workspace() {
  cli::Command group = cli::Command::group("workspace", kGroupHelp);
  // A bare "velmor workspace" runs show.
  group.default_command("show");

  cli::Command& show_cmd = group.command("show", kShowHelp);
  show_cmd.flag({"--json"}, "as_json").help(kJsonHelp);
  show_cmd.callback([](cli::Context& ctx) { return show(ctx); });

  cli::Command& add_cmd = group.command("add", kAddHelp);
  // add accepts only an existing directory, so only real folders get registered.
  add_cmd.argument("path").path(cli::PathRule{.exists = true, .file_okay = false, .dir_okay = true});
  add_cmd.flag({"--json"}, "as_json").help(kJsonHelp);
  add_cmd.callback([](cli::Context& ctx) { return add(ctx); });

  cli::Command& remove_cmd = group.command("remove", kRemoveHelp);
  // remove takes any text, so a folder that is gone from the disk can still be named.
  remove_cmd.argument("path");
  remove_cmd.flag({"--json"}, "as_json").help(kJsonHelp);
  remove_cmd.callback([](cli::Context& ctx) { return remove_folder(ctx); });

  return group;
}

}  // namespace velmor::commands::workspace
