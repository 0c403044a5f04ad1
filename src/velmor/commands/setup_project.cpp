// `velmor setup project`: the link of this repository to a platform project, or its removal.

#include "velmor/commands/setup_internal.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/platform/project_link.hpp"
#include "velmor/services/record/record_outbox.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;
using base::Json;

namespace {

// Takes the link to a project out of the repository's configuration and of the global mapping;
// where the key goes (api_url, api_key_env) is not the link and stays.
int unlink_cmd() {
  return guarded([] {
    const fs::path root = groundwork::get_repo_root();
    const Json config = groundwork::load_local_config(root);
    const Json* linked = base::find_member(config, "project_id");
    if (linked == nullptr || !base::truthy(*linked)) {
      output::info("No project linked here: nothing to unlink");
      return cli::EXIT_OK;
    }
    const std::string id = services::project_link::project_id_text(*linked);
    groundwork::update_local_config(root, [](Json& local) {
      if (local.is_object()) local.erase("project_id");
    });
    output::success("Updated .velmor/.platform/config.yaml");
    bool mapped = false;
    config::settings::update_config([&](Json& global) {
      Json* projects = global.contains("projects") ? &global["projects"] : nullptr;
      mapped = projects != nullptr && projects->is_object() && projects->erase(root.string()) > 0;
    });
    if (mapped) output::success("Removed the project mapping from global config");
    // What was queued for that project goes nowhere now: the notes keep it.
    if (const std::size_t dropped = services::record_outbox::drop_waiting(root); dropped > 0) {
      output::info("Dropped " + std::to_string(dropped) +
                   (dropped == 1 ? " commit record" : " commit records") + " queued for project " +
                   output::escape(id) + " (the git notes keep them)");
    }
    output::success("Unlinked this repository from project " + output::escape(id) +
                    ": velmor works in local mode here");
    return cli::EXIT_OK;
  });
}

int project_cmd(const std::optional<std::string>& pid, bool unlink) {
  if (unlink) {
    if (pid) throw cli::UsageError("Cannot use --unlink with PROJECT_ID.");
    return unlink_cmd();
  }
  if (!pid) throw cli::UsageError("Missing argument 'PROJECT_ID'.");
  return guarded([&] {
    const std::string id(base::strip(*pid));
    if (id.empty()) throw cli::UsageError("PROJECT_ID must not be empty.");
    const fs::path root = groundwork::get_repo_root();
    const groundwork::ApiContext api = groundwork::resolve_api_context(root);
    // A link without a key reaches nothing: said, as creating a project says it.
    if (api.api_key.empty()) {
      output::error(
          "No API key found. Set VELMOR_API_KEY or run [bold]velmor auth login[/bold] first "
          "(with a key: [bold]velmor setup auth --with-token < key.txt[/bold]).");
      return EXIT_FAILURE;
    }
    // Digits are a platform id and stored as the number `project create` stores.
    const auto number = base::parse_int(id);
    services::project_link::connect_repo(
        root, number && std::to_string(*number) == id ? Json(*number) : Json(id), api.api_url,
        [](const std::string& line) { output::success(line); });
    output::info(
        "Run [bold]velmor state bootstrap[/bold] to cache the project's state, map and rules here "
        "([bold]velmor sync[/bold] then keeps the state fresh).");
    return cli::EXIT_OK;
  });
}

constexpr const char* kProjectHelp =
    "Link this repository to a platform project, or take the link out.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup project 42\n"
    "    velmor setup project --unlink";

}  // namespace

void add_project(cli::Command& group) {
  cli::Command& link = group.command("project", kProjectHelp);
  link.argument("project_id").required(false);
  link.flag({"--unlink"}, "unlink")
      .help("Take the link out: this repository's project id, and its global mapping.");
  link.callback(
      [](cli::Context& ctx) { return project_cmd(ctx.text("project_id"), ctx.flag("unlink")); });
}

}  // namespace velmor::commands::setup
