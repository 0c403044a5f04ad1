#include "velmor/commands/skill_verbs.hpp"

#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/commands/scope_target.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/display/output.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/memory/context_scope.hpp"
#include "velmor/services/memory/skill_service.hpp"

namespace velmor::commands::skill_verbs {

namespace json_shape = display::json_shape;
namespace output = display::output;
namespace pc = config::personal_context;
namespace context_scope = services::context_scope;
namespace skill_service = services::skill_service;
namespace http_client = protocol::http_client;
using base::Json;
using base::truthy_member;
using verb_common::diag;
using verb_common::fail_with;
using verb_common::safe_text;

namespace {

std::string source_badge(const std::optional<std::string>& source) {
  if (!source) return {};
  if (*source == "platform") return " [dim](velmor)[/dim]";
  if (*source == "system") return " [dim](system)[/dim]";
  if (*source == "project") return " [dim](custom)[/dim]";
  if (*source == "personal") return " [dim](personal)[/dim]";
  return {};
}

std::optional<std::string> provenance_of(const Json& skill) {
  const Json* source = truthy_member(skill, "source");
  if (source == nullptr) source = truthy_member(skill, "scope");
  if (source == nullptr) return std::nullopt;
  return base::text_or_empty(source);
}

std::string name_of(const Json& skill, std::string_view fallback) {
  const Json& metadata = base::object_member(skill, "metadata");
  if (const Json* name = base::find_member(metadata, "name"); name != nullptr) return base::text_or_empty(name);
  if (const Json* type = base::find_member(skill, "contextType"); type != nullptr) return base::text_or_empty(type);
  return std::string(fallback);
}

void display_skills_list(const std::vector<Json>& skills) {
  std::vector<std::string> lines;
  for (const Json& skill : skills) {
    const Json& metadata = base::object_member(skill, "metadata");
    const std::string category = base::text_or_empty(base::find_member(metadata, "category"));
    const std::vector<std::string> personas = skill_service::skill_personas(skill);
    const Json* enabled = base::find_member(skill, "enabled");
    std::string line = "  [bold]" + safe_text(name_of(skill, "?")) + "[/bold]";
    if (!category.empty()) line += " [dim](" + safe_text(category) + ")[/dim]";
    line += source_badge(provenance_of(skill));
    if (!personas.empty()) line += " [dim]\u2192 " + safe_text(base::join(personas, ", ")) + "[/dim]";
    if (enabled != nullptr && !base::truthy(*enabled)) line += " [dim][disabled][/dim]";
    lines.push_back(std::move(line));
  }
  output::section_display("Skills", base::join(lines, "\n"), "cyan", false, true);
}

// The header lines in markup with every outside value escaped; the content goes through the
// markdown renderer alone, so nothing in it is read as markup.
void display_skill_detail(const Json& skill) {
  const Json& metadata = base::object_member(skill, "metadata");
  std::vector<std::string> lines = {"[bold]" + safe_text(name_of(skill, "Unknown")) + "[/bold]"};
  if (std::optional<std::string> provenance = provenance_of(skill)) {
    lines.push_back("  [dim]source:[/dim] " + safe_text(source_label(provenance)));
  }
  if (const Json* category = truthy_member(metadata, "category")) {
    lines.push_back("  [dim]category:[/dim] " + safe_text(base::text_or_empty(category)));
  }
  if (std::vector<std::string> personas = skill_service::skill_personas(skill); !personas.empty()) {
    lines.push_back("  [dim]personas:[/dim] " + safe_text(base::join(personas, ", ")));
  }
  if (const Json* enabled = base::find_member(skill, "enabled"); enabled != nullptr && !enabled->is_null()) {
    lines.push_back(std::string("  [dim]status:[/dim] ") + (base::truthy(*enabled) ? "enabled" : "disabled"));
  }
  output::section_display("Skill", base::join(lines, "\n"), "cyan", false, true);
  output::console().print();
  const std::string content = base::text_or_empty(base::find_member(skill, "content"));
  if (!content.empty()) output::markdown(content);
}

// ---- show ---------------------------------------------------------------------------------------

skill_service::SkillListing list_skills(cli::Context& ctx, const skill_service::SkillQuery& query) {
  const std::string scope = ctx.text("scope").value_or("auto");
  if (context_scope::is_automatic(scope, ctx.flag("local"))) {
    return skill_service::list_automatic_skills(context_scope::find_auto_scope(), query);
  }
  return skill_service::list_scope_skills(
      scope_target::resolve_target(ctx, scope, ctx.flag("local")), query);
}

int show(cli::Context& ctx) {
  const skill_service::SkillQuery query{ctx.text("slug"), ctx.text("category"), ctx.text("persona"),
                                        ctx.flag("as_json")};
  const skill_service::SkillListing listing = list_skills(ctx, query);
  verb_common::report_problems(listing.problems);

  std::vector<json_shape::SkillItem> items;
  for (const Json& skill : listing.skills)
    items.push_back(public_skill(skill, listing.default_scope, listing.default_scope_id));
  // A skill asked for by slug that is not there fails with --json as without it.
  if (query.slug && items.empty()) {
    if (query.for_json) return fail_with(true, "Skill not found: " + *query.slug);
    output::error("Skill not found: " + safe_text(*query.slug) +
                  "\nRun [bold]velmor skills show[/bold] to list available skills.");
    return EXIT_FAILURE;
  }
  if (query.for_json) {
    json_shape::SkillsData data;
    data.skills = std::move(items);
    json_shape::emit(data);
    return cli::EXIT_OK;
  }
  if (query.slug) {
    display_skill_detail(items.front().to_json());
    return cli::EXIT_OK;
  }
  if (items.empty()) {
    output::info("No skills found.");
    return cli::EXIT_OK;
  }
  std::vector<Json> dumped;
  for (const json_shape::SkillItem& item : items) dumped.push_back(item.to_json());
  display_skills_list(dumped);
  return cli::EXIT_OK;
}

// ---- add ----------------------------------------------------------------------------------------

// The text of a skill source (a file, or "-" for standard input), or why it cannot be used.
struct SkillText {
  std::string content;
  std::string error;
};

SkillText read_skill_text(const std::string& source) {
  SkillText out;
  if (source == "-") {
    out.content = cli::read_all_input();
    if (out.content.size() > skill_service::MAX_SKILL_BYTES)
      return {{}, "Skill content is larger than 4 MiB."};
  } else {
    base::FileRead read = base::read_regular_file(source, skill_service::MAX_SKILL_BYTES);
    if (read.status == base::ReadStatus::missing || read.status == base::ReadStatus::not_regular) {
      return {{}, "File not found: " + source};
    }
    if (read.status == base::ReadStatus::too_large)
      return {{}, "File too large (over 4 MiB): " + source};
    if (!read) return {{}, "Cannot read " + source + ": " + read.error};
    out.content = std::move(read.data);
  }
  out.content = base::decode_utf8_lossy(out.content);
  if (base::is_blank(out.content)) out.error = "Skill content is empty.";
  return out;
}

int add(cli::Context& ctx) {
  const bool as_json = ctx.flag("as_json");
  const std::string source = ctx.text("source").value_or("");
  const std::string name = ctx.text("name").value_or("");
  const std::optional<std::string> slug = ctx.text("slug");
  const std::optional<std::string> description = ctx.text("description");
  const bool force = ctx.flag("force");

  const SkillText text = read_skill_text(source);
  if (!text.error.empty()) return fail_with(as_json, text.error);
  const std::string& content = text.content;

  const context_scope::ContextTarget target =
      scope_target::resolve_target(ctx, ctx.text("scope").value_or("auto"), ctx.flag("local"));
  if (target.scope == "personal") {
    // A skill is its folder's SKILL.md: that one file tells whether the slug is taken (the store's
    // writer refuses a taken slug without --force, under its lock).
    const std::string candidate = slug && !slug->empty() ? *slug : pc::slugify_skill_name(name);
    const bool existed = !pc::name_problem(candidate) &&
                         base::is_regular_file(pc::skills_dir() / candidate / "SKILL.md", false);
    const std::string saved = base::in_context<pc::PersonalContextError>(
        "", [&] { return pc::save_personal_skill(name, content, slug, description, force); });
    Json raw = Json::object();
    raw["contextType"] = "skill:" + saved;
    raw["content"] = content;
    raw["metadata"] = Json{{"name", name}, {"description", description.value_or("")}};
    json_shape::SkillItem item = public_skill(raw, "personal", nullptr);
    if (target.fell_back_to_local) verb_common::note_fell_back(as_json);
    if (as_json) {
      json_shape::ContextMutationData data{"skill", existed ? "updated" : "created", item.to_json()};
      json_shape::emit(data);
      return cli::EXIT_OK;
    }
    output::success("Skill saved: " + safe_text(name) + " [dim](" + safe_text(saved) + ")[/dim]");
    output::console().print("  [dim]saved to your personal (local) context \u2014 " +
                            safe_text((pc::skills_dir() / saved / "SKILL.md").string()) + "[/dim]");
    return cli::EXIT_OK;
  }

  scope_target::require_project_id(ctx, target);
  Json data = Json::object();
  data["name"] = name;
  data["content"] = content;
  if (slug && !slug->empty()) data["slug"] = *slug;
  if (description && !description->empty()) data["description"] = *description;
  if (force) data["force"] = true;
  if (!as_json) output::info("Creating skill: " + safe_text(name));
  const Json stored = base::in_context<http_client::PlatformError>("Failed to create skill", [&] {
    return http_client::write_scoped_skill(target.scope, target.scope_id, target.api_key,
                                           target.api_url, data);
  });
  json_shape::SkillItem item = public_skill(stored, target.scope, target.scope_id);
  if (as_json) {
    const Json* op = base::find_member(stored, "operation");
    json_shape::ContextMutationData out{
        "skill", op != nullptr ? base::text_or_empty(op) : "created", item.to_json()};
    if (op != nullptr && op->is_null()) out.operation = "None";
    json_shape::emit(out);
    return cli::EXIT_OK;
  }
  output::success("Skill created: " + safe_text(name));
  return cli::EXIT_OK;
}

constexpr const char* kGroupHelp =
    "View and manage project skills.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor skills show                     # List all skills\n"
    "    velmor skills show -c context          # Filter by category\n"
    "    velmor skills show -p feature-developer # Filter by persona\n"
    "    velmor skills show spec                # Show detail for a single skill";

constexpr const char* kAddHelp =
    "Add a skill from a file (or - for stdin).\n"
    "\n"
    "Signed into a project \u2192 the skill is created on the platform. Otherwise (or\n"
    "with --local) it's written to your personal (local) context and picked up by\n"
    "every agent in any workspace.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    velmor skills add ./debug-flow.md -n \"Debug flow\"\n"
    "    cat SKILL.md | velmor skills add - -n \"Release checklist\"";

}  // namespace

json_shape::SkillItem public_skill(const Json& raw, std::string_view default_scope, const Json& default_scope_id) {
  const std::string slug = skill_service::skill_slug(raw);
  const Json* owner = skill_service::owner_member(raw);
  const std::string owning = skill_service::owning_scope(raw, default_scope);
  Json scope_id;
  if (const Json* id = base::find_member(raw, "scopeId"); id != nullptr) {
    scope_id = id->is_string() || id->is_number_integer() ? *id : Json();
  } else if (owning == default_scope) {
    scope_id = default_scope_id;
  }
  const Json* enabled_value = base::find_member(raw, "enabled");
  const bool enabled = !(enabled_value != nullptr && enabled_value->is_boolean() && !enabled_value->get<bool>());
  const Json* status = truthy_member(raw, "status");
  const Json* id = truthy_member(raw, "id");

  Json values = Json::object();
  values["id"] = id != nullptr ? base::text_or_empty(id) : owning + ":skill:" + slug;
  values["owningScope"] = owning;
  values["scopeId"] = scope_id;
  values["status"] = status != nullptr ? base::text_or_empty(status) : (enabled ? "active" : "disabled");
  values["metadata"] = base::object_member(raw, "metadata");
  values["slug"] = slug;
  values["content"] = base::text_or_empty(truthy_member(raw, "content"));
  values["enabled"] = enabled;
  values["contextType"] = "skill:" + slug;
  if (owner != nullptr) values["source"] = owning;
  return json_shape::SkillItem::from_json(values);
}

std::string source_label(const std::optional<std::string>& source) {
  if (!source || source->empty()) return "unknown";
  if (*source == "platform") return "velmor";
  if (*source == "project") return "custom";
  return *source;
}

cli::Command skills() {
  cli::Command group = cli::Command::group("skills", kGroupHelp);

  cli::Command& show_cmd = group.command(
      "show", "Display project skills. Optionally filter by category or persona, or show a single skill by slug.");
  show_cmd.argument("slug").required(false);
  show_cmd.option({"--category", "-c"}).help("Filter by category");
  show_cmd.option({"--persona", "-p"}).help("Filter by persona");
  show_cmd.option({"--scope"}).choice(scope_target::scope_choices()).default_value("auto").show_default();
  show_cmd.option({"--team-id"}).integer();
  show_cmd.option({"--system-id"}).integer();
  show_cmd.flag({"--local"}).help("Alias for --scope personal.");
  show_cmd.flag({"--json"}, "as_json")
      .help("Print the skills as JSON: {\"v\": 1, \"data\": {...}}.");
  show_cmd.callback([](cli::Context& c) { return show(c); });

  cli::Command& add_cmd = group.command("add", kAddHelp);
  add_cmd.argument("source");
  add_cmd.option({"--name", "-n"}).required().help("Short name for the skill");
  add_cmd.option({"--slug"}).help("Stable slug (derived from name if omitted)");
  add_cmd.option({"--description", "-d"}).help("One-line summary");
  add_cmd.flag({"--force"}).help("Overwrite an existing personal skill with the same slug (local mode)");
  add_cmd.flag({"--local"}).help("Force a write to your personal (local) context, even if signed in.");
  add_cmd.option({"--scope"}).choice(scope_target::scope_choices()).default_value("auto").show_default();
  add_cmd.option({"--team-id"}).integer();
  add_cmd.option({"--system-id"}).integer();
  add_cmd.flag({"--json"}, "as_json")
      .help("Print the saved skill as JSON: {\"v\": 1, \"data\": {...}}.");
  add_cmd.callback([](cli::Context& c) {
    return verb_common::answering_placed(c.flag("as_json"), [&] { return add(c); });
  });
  return group;
}

}  // namespace velmor::commands::skill_verbs
