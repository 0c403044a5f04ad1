/*
 * Implements `rules show`. It reads the rules cache file of the synced project and, when that file
 * exists but cannot be used, fails with the reason. Otherwise it decides connected or local mode
 * from the project link and a usable API key, and fills RulesShowData. It then either emits that
 * data as JSON or prints the local rule documents, the cached rules, or a hint. Finding no rules
 * is a failure only in connected mode.
 */
#include "velmor/commands/rules_show.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/commands/display_docs.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/rules/rules_answer.hpp"

namespace velmor::commands::rules_show {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = velmor::display::output;
namespace docs = commands::cache_view;
namespace cache_files = velmor::services::cache_reader;
using base::Json;
using json_shape::RulesShowData;

namespace {

constexpr const char* kShowHelp =
    "Show the project rules cached in this repository.\n"
    "\n"
    "Prints the documents that local_rules_path names when it is configured; otherwise the "
    "cached rules. When none are cached, tells how to get them.";

// Linked means project_id is present and truthy.
bool linked(const Json& config) {
  const Json* project_id = base::find_member(config, "project_id");
  return project_id != nullptr && base::truthy(*project_id);
}

// Why the rules cache that exists cannot be shown; empty when it can.
std::string unusable(const fs::path& file, const cache_files::CacheDocument& document) {
  const std::string name = file.string();
  switch (document.status) {
    case cache_files::CacheStatus::ok:
      // A null value passes along with a mapping; only other kinds of value are refused.
      if (document.value.is_null() || document.value.is_object()) return {};
      return name + " does not hold a mapping of rules.";
    case cache_files::CacheStatus::missing:
      // A missing file is not an error: show then falls through to the hint.
      return {};
    case cache_files::CacheStatus::not_regular:
      return name + " is not a regular file.";
    case cache_files::CacheStatus::too_large:
      return name + " is too large to be a rules cache.";
    case cache_files::CacheStatus::not_utf8:
      return name + " is not UTF-8 text.";
    case cache_files::CacheStatus::not_yaml:
      return name + " is not valid YAML (" + document.detail + ").";
    case cache_files::CacheStatus::unreadable:
      break;
  }
  // unreadable, and any other status, end here, with the detail added when there is one.
  return "Could not read " + name + (document.detail.empty() ? std::string(".") : ": " + document.detail);
}

int show_body(bool as_json) {
  const docs::ProjectCache cache = docs::require_synced_cache();
  const fs::path file = cache.cache_dir / cache_files::RULES_FILE;
  cache_files::CacheDocument document = cache_files::read_cache_document(file);
  if (const std::string why = unusable(file, document); !why.empty()) {
    return verb_common::fail_with(as_json, why);
  }

  // Only a key that could be used counts: a URL the key may not go to leaves the mode local.
  const groundwork::ApiInspection api = groundwork::inspect_api_context(cache.repo_root);
  const bool key_set = !api.context.api_key.empty() && api.refusal.empty();
  const bool is_linked = linked(cache.config);

  RulesShowData data;
  // Connected needs both the link and a usable key. A linked project whose key is refused shows as
  // local.
  data.mode = is_linked && key_set ? "connected" : "local";
  data.cached = document.ok();
  // A document that gives no mapping leaves an empty object.
  if (data.cached) data.rules = std::move(document).mapping().value_or(Json::object());
  const std::optional<fs::path> local =
      docs::get_local_path(cache.config, "local_rules_path", cache.repo_root);
  if (local) data.local_rules_path = local->string();
  const bool nothing = !data.cached && !local;
  // Example: connected, with no cache and no local_rules_path, gives a hint and EXIT_FAILURE. The
  // same in local mode gives the hint as info and success.
  if (nothing)
    data.hint = services::rules_answer::no_rules_hint(data.mode == "connected", is_linked, key_set);
  // Rules the project should have but nobody has cached are a failure; a local repository
  // without rules is as it should be.
  const int status = nothing && data.mode == "connected" ? EXIT_FAILURE : EXIT_SUCCESS;

  if (as_json) {
    json_shape::emit(data);
    return status;
  }
  // In text output, the local documents come before the cache, while the JSON carries both.
  if (local) {
    docs::print_local_docs(*local, cache.repo_root);
  } else if (data.cached) {
    docs::print_rules_section(data.rules);
  } else if (status != EXIT_SUCCESS) {
    output::error(output::escape(*data.hint));
  } else {
    output::info(output::escape(*data.hint));
  }
  return status;
}

}  // namespace

void add_show_command(cli::Command& group) {
  cli::Command& show = group.command("show", kShowHelp);
  show.flag({"--json"}, "as_json").help("Print {\"v\": 1, \"data\": {...}}.");
  show.callback([](cli::Context& ctx) { return show_body(ctx.flag("as_json")); });
}

}  // namespace velmor::commands::rules_show
