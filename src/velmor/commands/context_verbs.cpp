#include "velmor/commands/context_verbs.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/memory/context_scope.hpp"
#include "velmor/services/memory/memory_service.hpp"

namespace velmor::commands::context_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace pc = config::personal_context;
namespace http_client = protocol::http_client;
using base::Json;
using verb_common::report_problems;

namespace {

// The largest cached guidance read.
constexpr std::uintmax_t kMaxGuidanceBytes = 16 * 1024 * 1024;

using cli::echo;

// ---- show and status ----------------------------------------------------------------------------

int show(cli::Context&) {
  const fs::path root = groundwork::get_repo_root();
  const fs::path cache_path = paths::guidance_file(root);
  base::FileRead read = base::read_regular_file(cache_path, kMaxGuidanceBytes);
  if (read.status == base::ReadStatus::missing) {
    echo(
        "No agent instructions cached: .velmor/.platform/agent-guidance.md is not there, and this "
        "velmor does not fetch it from the platform. The guidance set-up writes for your agents is "
        "in their own files (CLAUDE.md, AGENTS.md, GEMINI.md, ...).",
        cli::Stream::err);
    return EXIT_FAILURE;
  }
  if (!read)
    throw cli::CommandError("Cannot read " + cache_path.string() + ": " +
                            (read.error.empty() ? "not a regular file or too large" : read.error));
  const std::string text(base::strip(base::decode_utf8_lossy(read.data)));
  if (text.empty()) {
    echo("Agent context is empty.");
    return cli::EXIT_OK;
  }
  // The guidance is the platform's text: printed as it is, control characters blanked.
  echo(verb_common::blank_controls_by_line(text));
  return cli::EXIT_OK;
}

std::int64_t count_of(const Json& counts, std::string_view key) {
  const Json* value = base::find_member(counts, key);
  return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

int status(cli::Context& ctx) {
  const Json counts = pc::personal_counts();
  const groundwork::ContextMode resolved = groundwork::resolve_context_mode();
  std::string mode = resolved.mode;
  pc::Problems problems;
  const Json meta = pc::read_meta(&problems);
  report_problems(problems);
  const Json* meta_mode = base::find_member(meta, "mode");
  if (mode == "local" && meta_mode != nullptr && *meta_mode == "connected") {
    if (!groundwork::resolve_api_context(resolved.repo_root).api_key.empty()) mode = "connected";
  }
  json_shape::ContextStatusData data;
  data.mode = mode;
  data.personal_counts = {count_of(counts, "rules"), count_of(counts, "memories"), count_of(counts, "skills")};
  if (mode == "connected") data.connected = json_shape::ConnectedInfo{};
  if (ctx.flag("as_json")) {
    json_shape::emit(data);
    return cli::EXIT_OK;
  }
  echo("mode: " + mode);
  echo("personal: " + std::to_string(data.personal_counts.rules) + " rules \u00b7 " +
       std::to_string(data.personal_counts.memories) + " memories \u00b7 " +
       std::to_string(data.personal_counts.skills) + " skills");
  if (data.connected && (data.connected->team || data.connected->tier)) {
    echo("connected: " + data.connected->team.value_or("?") + " (" + data.connected->tier.value_or("?") + ")");
  }
  return cli::EXIT_OK;
}

// ---- import-personal ----------------------------------------------------------------------------

// A value as the identities compare it: a text itself, a missing or null value "None",
// booleans "True"/"False".
std::string text_form(const Json* value) { return value == nullptr ? "None" : base::text_form(*value); }

bool given(const Json* value) {
  return value != nullptr && !value->is_null() && !(value->is_boolean() && !value->get<bool>()) &&
         !(value->is_string() && value->get_ref<const std::string&>().empty());
}

std::string name_key(const Json& rule) {
  const Json* name = base::find_member(rule, "name");
  const std::string text = name == nullptr ? std::string() : text_form(name);
  return base::lower(base::strip(text));
}

std::pair<std::string, std::string> remote_rule_id(const Json& rule) {
  const Json* type = base::find_member(rule, "ruleType");
  if (!given(type)) type = base::find_member(rule, "type");
  return {text_form(type), name_key(rule)};
}

std::pair<std::string, std::string> personal_rule_id(const Json& rule) {
  return {text_form(base::find_member(rule, "ruleType")), name_key(rule)};
}

std::string strip_skill_prefix(std::string text) {
  if (text.rfind("skill:", 0) == 0) text.erase(0, 6);
  return text;
}

std::string remote_skill_id(const Json& skill) {
  const Json* slug = base::find_member(skill, "slug");
  if (slug != nullptr && !slug->is_null() && !(slug->is_string() && slug->get_ref<const std::string&>().empty())) {
    return strip_skill_prefix(text_form(slug));
  }
  const Json* type = base::find_member(skill, "contextType");
  return strip_skill_prefix(type == nullptr ? std::string() : text_form(type));
}

std::string personal_skill_id(const Json& skill) {
  const Json* type = base::find_member(skill, "contextType");
  return strip_skill_prefix(type == nullptr ? std::string() : text_form(type));
}

Json list_member(const Json& object, std::string_view key) {
  const Json* list = base::find_member(object, key);
  return list != nullptr && list->is_array() ? *list : Json::array();
}

Json rule_body(const Json& rule) {
  Json body = Json::object();
  for (const char* key : {"ruleType", "name", "description", "rationale", "status", "commandPattern", "enforcement",
                          "appliesAt", "applicableFilePatterns", "checkType"}) {
    const Json* value = base::find_member(rule, key);
    if (value != nullptr && !value->is_null()) body[key] = *value;
  }
  return body;
}

Json skill_body(const Json& skill, const std::string& slug) {
  const Json& metadata = base::object_member(skill, "metadata");
  const auto present = [&](std::string_view key) {
    const Json* value = base::find_member(metadata, key);
    return value != nullptr && !value->is_null() &&
                   !(value->is_string() && value->get_ref<const std::string&>().empty())
               ? value
               : nullptr;
  };
  Json body = Json::object();
  body["slug"] = slug;
  body["name"] = present("name") != nullptr ? *present("name") : Json(slug);
  body["description"] = present("description") != nullptr ? *present("description") : Json("");
  const Json* content = base::find_member(skill, "content");
  body["content"] = content != nullptr ? *content : Json("");
  for (const char* key : {"category", "personas", "triggers"}) {
    const Json* value = base::find_member(metadata, key);
    if (value != nullptr && !value->is_null()) body[key] = *value;
  }
  return body;
}

void print_import(bool as_json, const std::string& operation, Json item, const std::string& text) {
  if (as_json) {
    json_shape::emit(json_shape::ContextMutationData{"personal-context", operation, std::move(item)});
  } else {
    echo(text);
  }
}

struct ImportCounts {
  std::int64_t rules = 0;
  std::int64_t memories = 0;
  std::int64_t skills = 0;
};

Json import_item(std::string_view status, const Json& imported_at, const ImportCounts& counts) {
  Json item = Json::object();
  item["status"] = status;
  item["imported_at"] = imported_at;
  item["rules"] = counts.rules;
  item["memories"] = counts.memories;
  item["skills"] = counts.skills;
  return item;
}

// What the personal team holds already, by the identities the import compares.
struct RemoteIds {
  std::set<std::pair<std::string, std::string>> rules;
  std::set<std::string> memories;
  std::set<std::string> skills;
};

RemoteIds fetch_remote_ids(const std::string& key, const std::string& url) {
  const Json team = nullptr;
  const Json remote_rules = list_member(http_client::fetch_scoped_rules("team", team, key, url), "rules");
  const Json remote_memories =
      list_member(http_client::fetch_scoped_memories_with_facets("team", team, key, url), "memories");
  Json remote_skills = http_client::fetch_scoped_skills("team", team, key, url);
  if (remote_skills.is_object()) remote_skills = list_member(remote_skills, "skills");

  RemoteIds ids;
  for (const Json& rule : remote_rules) ids.rules.insert(remote_rule_id(rule));
  for (const Json& memory : remote_memories)
    ids.memories.insert(services::memory_service::memory_key(memory));
  for (const Json& skill : remote_skills) {
    if (skill.is_object()) ids.skills.insert(remote_skill_id(skill));
  }
  return ids;
}

// Uploads the active personal items the team lacks; counts them.
ImportCounts upload_missing(const RemoteIds& ids, const std::string& key, const std::string& url,
                            pc::Problems& problems) {
  const Json team = nullptr;
  ImportCounts counts;
  for (const Json& rule : pc::personal_rules_as_list(&problems)) {
    const Json* status = base::find_member(rule, "status");
    if (status != nullptr && *status != "active") continue;
    if (ids.rules.count(personal_rule_id(rule)) != 0) continue;
    http_client::write_scoped_rule("team", team, key, url, rule_body(rule));
    ++counts.rules;
  }
  for (const Json& memory : pc::load_personal_memories(false, &problems)) {
    const std::string memory_key = services::memory_service::memory_key(memory);
    if (ids.memories.count(memory_key) != 0) continue;
    Json payload = Json::object();
    payload["key"] = memory_key;
    const Json* content = base::find_member(memory, "content");
    payload["content"] = content != nullptr ? *content : Json("");
    const Json* metadata = base::find_member(memory, "metadata");
    payload["metadata"] = metadata != nullptr ? *metadata : Json::object();
    http_client::upload_scoped_memory("team", team, key, url, payload);
    ++counts.memories;
  }
  for (const Json& skill : pc::load_personal_skills(&problems)) {
    const std::string slug = personal_skill_id(skill);
    if (ids.skills.count(slug) != 0) continue;
    http_client::write_scoped_skill("team", team, key, url, skill_body(skill, slug));
    ++counts.skills;
  }
  return counts;
}

int import_personal(cli::Context& ctx) {
  const bool as_json = ctx.flag("as_json");
  pc::Problems problems;
  const Json meta = pc::read_meta(&problems);
  report_problems(problems);
  const Json* imported = base::find_member(meta, "imported_at");
  if (imported != nullptr && base::truthy(*imported)) {
    print_import(as_json, "skipped", import_item("already-imported", *imported, {}),
                 "Personal context was already imported.");
    return cli::EXIT_OK;
  }
  // An unreadable meta would be replaced by the write at the end: refuse before uploading.
  if (!problems.empty())
    throw cli::CommandError("the personal meta cannot be read; fix or remove it first");

  const services::context_scope::ContextTarget target =
      services::context_scope::resolve_context_target("team");
  const std::string& key = target.api_key;
  // Said as it is, not as the 401 of a request that is never sent.
  if (key.empty())
    throw cli::CommandError(
        "No API key configured. Run 'velmor auth login' or set VELMOR_API_KEY.");

  const RemoteIds ids = fetch_remote_ids(key, target.api_url);
  const ImportCounts counts = upload_missing(ids, key, target.api_url, problems);
  report_problems(problems);

  const std::string imported_at = base::format_utc_iso_micro(base::clock().now());
  pc::write_meta("connected", imported_at);
  print_import(as_json, "imported", import_item("imported", imported_at, counts),
               "Imported personal context: " + std::to_string(counts.rules) + " rules, " +
                   std::to_string(counts.memories) + " memories, " + std::to_string(counts.skills) +
                   " skills");
  return cli::EXIT_OK;
}

constexpr const char* kStatusHelp =
    "Show context mode (local vs connected) and personal counts.\n"
    "\n"
    "Local mode = your personal context (`~/.velmor/user/`) is authoritative.\n"
    "Connected = signed in with a linked project. Degrades to local when offline.";

}  // namespace

cli::Command context() {
  cli::Command group = cli::Command::group(
      "context",
      "The agent instructions the platform keeps for this project, and your context mode.");
  group
      .command("show", "Show the agent instructions cached in .velmor/.platform/agent-guidance.md.")
      .callback([](cli::Context& c) { return show(c); });
  cli::Command& status_cmd = group.command("status", kStatusHelp);
  status_cmd.flag({"--json"}, "as_json").help("Print it as JSON: {\"v\": 1, \"data\": {...}}.");
  status_cmd.callback([](cli::Context& c) { return status(c); });
  cli::Command& import_cmd = group.command(
      "import-personal", "Import active local personal context into the authenticated personal team once.");
  import_cmd.flag({"--json"}, "as_json")
      .help("Print the result as JSON: {\"v\": 1, \"data\": {...}}.");
  import_cmd.callback([](cli::Context& c) { return import_personal(c); });
  return group;
}

}  // namespace velmor::commands::context_verbs
