/*
 * The `project` command group: `create` makes a project on the platform and can connect the
 * current repository to it, `list` prints the projects the API key can reach, `show` prints the
 * linked project from the repository's local config without any request, and `metadata` fetches
 * the linked project's platform record. The verbs that reach the platform first find the
 * repository root and resolve the API context from it, and they stop with an error when there is
 * no key. Errors go through output::error with EXIT_FAILURE. With --json, `list` and `metadata`
 * emit a json_shape record instead of a table or panel. Only `create` runs inside
 * verb_common::answering_placed, so failures placed while it runs come out through said_as_error.
 */
#include "velmor/commands/project.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/platform/project_link.hpp"

namespace velmor::commands::project {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = display::output;
namespace settings = config::settings;
namespace http = protocol::http_client;
using base::find_member;
using base::Json;
using json_shape::ProjectListData;
using json_shape::ProjectMetadataData;
using json_shape::ProjectSummary;
using services::project_link::project_id_number;
using services::project_link::project_id_text;

namespace {

// A failure a step placed, as this group says its errors.
int said_as_error(const base::Failure& failure) {
  // The message is escaped so that brackets in it print as they are and are not read as markup.
  output::error(output::escape(failure.message()));
  return EXIT_FAILURE;
}

// Shared by `list` and `metadata`; `create` uses its own wording, which adds "first".
constexpr std::string_view kNoKeyList =
    "No API key found. Set VELMOR_API_KEY or run [bold]velmor auth login[/bold] (with a key: "
    "[bold]velmor setup auth --with-token < key.txt[/bold]).";

// A text member: the value's text (another value in its JSON form); none when missing or null.
std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // A non-text value comes back in its JSON form, so a numeric 42 gives "42" and an object gives
  // its serialised text.
  return base::dump_json(*value);
}

// The same, empty when missing or null.
std::string text_of(const Json& object, std::string_view key) { return optional_text(object, key).value_or(""); }

// `active`: true when missing or null, else whether the value is true.
bool active_of(const Json& object) {
  const Json* value = find_member(object, "active");
  // A record with no `active` member, or a null one, counts as active.
  return value == nullptr || value->is_null() || base::truthy(*value);
}

// A mapping member, or none for anything else.
Json mapping_of(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  // Anything that is not a mapping gives a default Json, so callers test is_object before reading
  // members.
  return value != nullptr && value->is_object() ? *value : Json();
}

// ---- create -------------------------------------------------------------------------------------

int create(const cli::Context& ctx) {
  // `title` is a required option, so the fallback only guards; `description` defaults to "".
  const std::string title = ctx.text("title").value_or("");
  const std::string description = ctx.text("description").value_or("");
  const bool connect = ctx.flag("connect_repo");
  // The root may be absent; the API context is still resolved without it, and the root is needed
  // again only when connecting.
  const std::optional<fs::path> root = groundwork::find_repo_root();
  const groundwork::ApiContext api = groundwork::resolve_api_context(root);
  // The key is checked before any request, so nothing is created without one.
  if (api.api_key.empty()) {
    output::error(
        "No API key found. Set VELMOR_API_KEY or run [bold]velmor auth login[/bold] first (with "
        "a key: [bold]velmor setup auth --with-token < key.txt[/bold]).");
    return EXIT_FAILURE;
  }
  output::info("Creating project: " + output::escape(title));
  // A PlatformError from the request is reported under the context "Failed to create project".
  Json answer = base::in_context<http::PlatformError>("Failed to create project", [&] {
    return http::create_project(api.api_key, api.api_url, title, description);
  });
  Json project_id = answer["projectId"];
  // A platform that sends 42.0 means the project 42.
  if (project_id.is_number_float()) {
    // The id is replaced only when project_id_number gives a number for it, so 42.0 is shown and
    // connected as 42 and not as 42.0.
    if (const auto number = project_id_number(project_id)) project_id = *number;
  }
  const std::string id_text = project_id_text(project_id);
  const std::string shown_title = text_of(answer, "title");
  output::success("Created project: " + output::escape(shown_title) + " (ID: " + output::escape(id_text) + ")");
  // The repository check comes after the project already exists, so running --connect outside a
  // repository leaves a new project behind and still exits with failure.
  if (connect) {
    if (!root) {
      output::error("Not in a git repository \u2014 cannot connect. Run from a git repo or use --no-connect.");
      return EXIT_FAILURE;
    }
    base::in_context_any("", [&] {
      // connect_repo's progress lines are each printed as a success message.
      services::project_link::connect_repo(*root, project_id, api.api_url,
                                           [](const std::string& line) { output::success(line); });
    });
  }
  // A blank line separates the messages above from the closing panel.
  output::console().print();
  std::string text = "[green]Project created: " + output::escape(shown_title) + " (ID: " + output::escape(id_text) +
                     ")[/green]\n\n";
  // The closing hint depends on --connect: a connected repo is pointed to bootstrap, otherwise the
  // user gets the setup command with the new id.
  text += connect
              ? "This repo is now connected. Run [bold]velmor state bootstrap[/bold] to cache the "
                "project's state, map and rules here."
              : "To connect this repo: [bold]velmor setup project " + output::escape(id_text) +
                    "[/bold]";
  output::panel(text, "Done!");
  return cli::EXIT_OK;
}

// ---- list ---------------------------------------------------------------------------------------

int list_cmd(const cli::Context& ctx) {
  const bool as_json = ctx.flag("as_json");
  const std::optional<fs::path> root = groundwork::find_repo_root();
  const groundwork::ApiContext api = groundwork::resolve_api_context(root);
  // With --json as without it: a list that could not be had is an error, never an empty one.
  if (api.api_key.empty()) {
    output::error(kNoKeyList);
    return EXIT_FAILURE;
  }
  // No result at all means the fetch failed, which is kept apart from an empty list of projects.
  const auto projects = http::list_projects(api.api_key, api.api_url);
  if (!projects) {
    output::error("Could not fetch projects. Check your API key and network.");
    return EXIT_FAILURE;
  }
  // In JSON mode an empty account still gives an envelope with an empty projects array, and the
  // text message below is skipped.
  if (as_json) {
    ProjectListData data;
    for (const Json& entry : *projects) {
      const auto id = project_id_number(*find_member(entry, "id"));
      if (!id) continue;  // the record carries integer ids; another id cannot be listed as one
      ProjectSummary summary;
      summary.id = *id;
      summary.title = text_of(entry, "title");
      summary.description = text_of(entry, "description");
      summary.active = active_of(entry);
      summary.github_owner = optional_text(entry, "githubRepoOwner");
      summary.github_repo = optional_text(entry, "githubRepoName");
      summary.github_branch = optional_text(entry, "githubBranch");
      data.projects.push_back(std::move(summary));
    }
    json_shape::emit(data);
    return cli::EXIT_OK;
  }
  // In text mode an empty list is only an info message and exits with success.
  if (projects->empty()) {
    output::info("No projects found for this API key.");
    return cli::EXIT_OK;
  }
  output::Table table;
  table.title = "Projects";
  table.add_column("ID", display::table::Justify::right, "cyan");
  table.add_column("Title", display::table::Justify::left, "bold");
  table.add_column("Description", display::table::Justify::left, "");
  // The table lists every entry, including ones whose id is not an integer and which the JSON
  // branch skips.
  for (const Json& entry : *projects) {
    std::string description = text_of(entry, "description");
    // The length is counted in code points, so multibyte characters are not split; a 75-character
    // description becomes its first 57 characters plus "...", 60 in all.
    if (base::cp_length(description) > 60) description = std::string(base::cp_cut(description, 57)) + "...";
    table.add_row({output::escape(project_id_text(*find_member(entry, "id"))), output::escape(text_of(entry, "title")),
                   output::escape(description)});
  }
  output::console().print(table);
  return cli::EXIT_OK;
}

// ---- show ---------------------------------------------------------------------------------------

int show(const cli::Context&) {
  // `show` needs no API key and makes no request; it reads only the local config.
  const std::optional<fs::path> root = groundwork::find_repo_root();
  if (!root) {
    output::error("Not in a git repository.");
    return EXIT_FAILURE;
  }
  if (!groundwork::local_config_exists(*root)) {
    output::error("No project config found. Run [bold]velmor setup[/bold] first.");
    return EXIT_FAILURE;
  }
  const Json config = groundwork::load_local_config(*root);
  // A config that is empty or not a mapping is treated as invalid.
  if (!config.is_object() || config.empty()) {
    output::error("Invalid project config. Run [bold]velmor setup[/bold] to recreate.");
    return EXIT_FAILURE;
  }
  const Json* project_id = find_member(config, "project_id");
  // A missing or falsy project id (for example 0 or "") is reported as no link, with success,
  // unlike `metadata`, which fails in this case.
  if (project_id == nullptr || !base::truthy(*project_id)) {
    output::info("No project linked. Run [bold]velmor setup project <pid>[/bold] to link one.");
    return cli::EXIT_OK;
  }
  // The URL in force: VELMOR_API_URL wins over the project's file and the global one.
  const std::string api_url = groundwork::inspect_api_context(*root).context.api_url;
  std::vector<std::string> lines{"  [bold]Project ID[/bold]: " + output::escape(project_id_text(*project_id))};
  // The URL is listed only when it differs from the default, in the form api_url_for_message gives
  // for messages.
  if (api_url != groundwork::default_api_url()) {
    lines.push_back("  [bold]API URL[/bold]: " +
                    output::escape(groundwork::api_url_for_message(api_url)));
  }
  // Empty local paths are left out of the panel.
  if (const std::string arch = text_of(config, "local_arch_path"); !arch.empty()) {
    lines.push_back("  [bold]Arch docs[/bold]: " + output::escape(arch));
  }
  if (const std::string rules = text_of(config, "local_rules_path"); !rules.empty()) {
    lines.push_back("  [bold]Rules docs[/bold]: " + output::escape(rules));
  }
  output::panel(base::join(lines, "\n"), "velmor Project Config");
  return cli::EXIT_OK;
}

// ---- metadata -----------------------------------------------------------------------------------

int metadata(const cli::Context& ctx) {
  const bool as_json = ctx.flag("as_json");
  const std::optional<fs::path> root = groundwork::find_repo_root();
  // Outside a repository the config is an empty object, so the run ends below with "No project
  // linked".
  const Json config = root ? groundwork::load_local_config(*root) : Json::object();
  const Json* project_id = find_member(config, "project_id");
  // With --json as without it: metadata that could not be had is an error, never a record
  // made up of defaults.
  if (project_id == nullptr || !base::truthy(*project_id)) {
    output::error("No project linked. Run [bold]velmor setup project <pid>[/bold] first.");
    return EXIT_FAILURE;
  }
  // 0 when the stored id gives no number; it is used only as the fallback for the record's project
  // id.
  const std::int64_t linked_id = project_id_number(*project_id).value_or(0);
  const groundwork::ApiContext api = groundwork::resolve_api_context(root);
  if (api.api_key.empty()) {
    output::error(kNoKeyList);
    return EXIT_FAILURE;
  }
  // The request carries the id as stored in the config, not linked_id.
  const auto answer = http::get_project_metadata(api.api_key, api.api_url, *project_id);
  if (!answer) {
    output::error("Could not fetch project metadata. Check your API key and network.");
    return EXIT_FAILURE;
  }
  ProjectMetadataData record;
  const Json* own_id = find_member(*answer, "project_id");
  record.project_id =
      own_id != nullptr ? project_id_number(*own_id).value_or(linked_id) : linked_id;
  record.title = text_of(*answer, "title");
  record.active = active_of(*answer);
  record.team = mapping_of(*answer, "team");
  record.subscription = mapping_of(*answer, "subscription");
  record.automations = mapping_of(*answer, "automations");
  // github_connected is set only when automations is a mapping; otherwise the record keeps its own
  // default.
  if (record.automations.is_object()) {
    const Json* connected = find_member(record.automations, "github_connected");
    record.github_connected = connected != nullptr && base::truthy(*connected);
  }
  if (as_json) {
    json_shape::emit(record);
    return cli::EXIT_OK;
  }
  std::vector<std::string> lines{"  [bold]Project[/bold]: " + output::escape(record.title) +
                                 " (ID: " + std::to_string(record.project_id) + ")"};
  lines.push_back(std::string("  [bold]GitHub connected[/bold]: ") + (record.github_connected ? "yes" : "no"));
  if (record.subscription.is_object() && !record.subscription.empty()) {
    const Json* tier = find_member(record.subscription, "effective_tier");
    // "unknown" appears only when the key is missing; a null tier gives an empty text through
    // text_of.
    lines.push_back("  [bold]Tier[/bold]: " +
                    output::escape(tier == nullptr ? "unknown" : text_of(record.subscription, "effective_tier")));
  }
  // A team that is empty or not a mapping adds no line.
  if (record.team.is_object() && !record.team.empty()) {
    lines.push_back("  [bold]Team[/bold]: " + output::escape(text_of(record.team, "name")));
  }
  output::panel(base::join(lines, "\n"), "velmor Project Metadata");
  return cli::EXIT_OK;
}

constexpr const char* kGroupHelp = "Manage velmor projects.";

constexpr const char* kCreateHelp =
    "Create a new velmor project via the API.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor project create -t \"My Service\"\n"
    "    velmor project create -t \"My Service\" -d \"Backend API\" --no-connect";

constexpr const char* kListHelp =
    "List all accessible projects.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    velmor project list\n"
    "    velmor project list --json";

constexpr const char* kShowHelp =
    "Show current project details.\n"
    "\n"
    "\b\n"
    "Displays the project ID from .velmor/.platform/config.yaml, and the API URL in force when "
    "it is not the built-in one (VELMOR_API_URL wins over the configuration files).";

constexpr const char* kMetadataHelp =
    "Show platform metadata for the current repo's project.\n"
    "\n"
    "\b\n"
    "Team, subscription tier, GitHub-connection status, and configured\n"
    "automations \u2014 read-only, sourced from the platform.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    velmor project metadata --json";

// Shared by the --json flags of `list` and `metadata`.
constexpr const char* kJsonHelp = "Print it as JSON: {\"v\": 1, \"data\": {...}}.";

}  // namespace

// Builds the group's four verbs, their options and callbacks; only `create` is wrapped so that
// placed failures are reported through said_as_error.
cli::Command project() {
  cli::Command group = cli::Command::group("project", kGroupHelp);
  cli::Command& create_cmd = group.command("create", kCreateHelp);
  create_cmd.option({"--title", "-t"}, "title").required().help("Project title");
  create_cmd.option({"--description", "-d"}, "description").default_value("").help("Project description (optional)");
  // One switch pair bound to connect_repo; connecting is on unless --no-connect is given.
  create_cmd.flag({"--connect/--no-connect"}, "connect_repo")
      .default_value(true)
      .help("Connect this repo to the new project (default: yes)");
  create_cmd.callback([](cli::Context& ctx) {
    return verb_common::answering_placed([&] { return create(ctx); }, said_as_error);
  });

  cli::Command& list = group.command("list", kListHelp);
  list.flag({"--json"}, "as_json").help(kJsonHelp);
  list.callback([](cli::Context& ctx) { return list_cmd(ctx); });

  group.command("show", kShowHelp).callback([](cli::Context& ctx) { return show(ctx); });

  cli::Command& meta = group.command("metadata", kMetadataHelp);
  meta.flag({"--json"}, "as_json").help(kJsonHelp);
  meta.callback([](cli::Context& ctx) { return metadata(ctx); });
  return group;
}

}  // namespace velmor::commands::project
