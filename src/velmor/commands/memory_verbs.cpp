/*
 * Implements the `memory` command group: show, add (with `save` as an identical second name),
 * archive and restore. `memory()` declares each verb's arguments and options and binds a callback.
 * Each callback reads its values back from `cli::Context` by name and resolves a scope target
 * before calling the memory services. `show` builds a listing request and then either emits
 * versioned JSON or prints an index, a single memory in full, and a filter summary. Every JSON
 * output passes memories through `contract_memory`, which normalises hosted or personal records
 * into one `MemoryItem` shape.
 */
#include "velmor/commands/memory_verbs.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/failure.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/scope_target.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/config/personal_context.hpp"
#include "velmor/display/output.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/memory/context_scope.hpp"
#include "velmor/services/memory/memory_listing.hpp"
#include "velmor/services/memory/memory_service.hpp"

namespace velmor::commands::memory_verbs {

namespace json_shape = display::json_shape;
namespace output = display::output;
namespace pc = config::personal_context;
namespace memory_service = services::memory_service;
namespace memory_listing = services::memory_listing;
namespace context_scope = services::context_scope;
namespace http_client = protocol::http_client;
using base::Json;
using memory_service::metadata_text;
using scope_target::require_project_id;
using scope_target::resolve_target;
using verb_common::diag;
using verb_common::fail_with;
using verb_common::report_problems;
using verb_common::safe_text;

namespace {

// ---- views --------------------------------------------------------------------------------------

std::string fmt(const Json* list) {
  // Renders one facet value as text. Each element of an array is listed, comma-joined, and any
  // other non-null value is listed on its own. A null, absent or empty result becomes an em dash,
  // so `["a","b"]` gives "a, b", while both `[]` and null give "—".
  std::vector<std::string> parts;
  if (list != nullptr && list->is_array()) {
    for (const Json& value : *list) parts.push_back(safe_text(base::text_or_empty(&value)));
  } else if (list != nullptr && !list->is_null()) {
    parts.push_back(safe_text(base::text_or_empty(list)));
  }
  std::string joined = base::join(parts, ", ");
  return joined.empty() ? "\u2014" : joined;
}

// A memory's own non-empty `scope` wins. Otherwise the listing's default label is used, and the
// literal "None" when there is none.
std::string label_of(const Json& memory, const std::optional<std::string>& default_label) {
  const std::string scope = base::text_or_empty(base::find_member(memory, "scope"));
  return scope.empty() ? default_label.value_or("None") : scope;
}

// One compact index row: the dimmed bracketed label, the bold key, then the name and the
// description when they add something. The backslash before the opening bracket keeps it from
// being read as a markup tag.
void print_index_row(const Json& memory, const std::optional<std::string>& default_label) {
  const std::string key = memory_service::memory_key(memory);
  std::string name = metadata_text(memory, "name");
  if (name.empty()) name = key;
  const std::string description = metadata_text(memory, "description");
  std::string line = "[dim]\\[" + safe_text(label_of(memory, default_label)) + "][/dim] [bold]" +
                     safe_text(key) + "[/bold]";
  if (!name.empty() && name != key) line += "  " + safe_text(name);
  if (!description.empty()) line += "  [dim]\u2014 " + safe_text(description) + "[/dim]";
  output::console().print(line);
}

// Full view: a header with name and key, an optional line of category, `#tags` and source agent,
// the description, a blank line, then the raw content.
void print_full(const Json& memory, const std::string& label) {
  const std::string key = memory_service::memory_key(memory);
  std::string name = metadata_text(memory, "name");
  if (name.empty()) name = key;
  output::Console& console = output::console();
  console.print("[dim]\\[" + safe_text(label) + "][/dim] [bold]" + safe_text(name) +
                "[/bold]  [dim](" + safe_text(key) + ")[/dim]");
  std::vector<std::string> parts;
  if (std::string category = metadata_text(memory, "category"); !category.empty()) {
    parts.push_back(safe_text(category));
  }
  if (const Json* tags = base::find_member(base::object_member(memory, "metadata"), "tags");
      tags != nullptr && tags->is_array()) {
    for (const Json& tag : *tags) parts.push_back("#" + safe_text(base::text_or_empty(&tag)));
  }
  if (std::string agent = metadata_text(memory, "source_agent"); !agent.empty()) {
    parts.push_back("[dim]" + safe_text(agent) + "[/dim]");
  }
  // The facet line is skipped entirely when none of category, tags or agent is present, rather
  // than printing an empty indented line.
  if (!parts.empty()) console.print("  " + base::join(parts, "  "));
  if (std::string description = metadata_text(memory, "description"); !description.empty()) {
    console.print("  [dim]" + safe_text(description) + "[/dim]");
  }
  console.print();
  // The body as stored: no markup, control characters blanked line by line.
  const std::string content = base::text_or_empty(base::find_member(memory, "content"));
  console.write_line(verb_common::blank_controls_by_line(content));
}

// A decorated console gets a labelled multi-line block. A plain console gets one parseable line,
// e.g. "filters: category=project | tag=auth, api | source=—".
void print_filter_block(const Json& facets) {
  output::Console& console = output::console();
  const Json* categories = base::find_member(facets, "categories");
  const Json* tags = base::find_member(facets, "tags");
  const Json* agents = base::find_member(facets, "sourceAgents");
  if (output::is_decorated(console)) {
    console.print("\n[dim]Filter by:[/dim]");
    console.print("  [dim]category[/dim] " + fmt(categories));
    console.print("  [dim]tag[/dim]      " + fmt(tags));
    console.print("  [dim]source[/dim]   " + fmt(agents));
  } else {
    console.print("filters: category=" + fmt(categories) + " | tag=" + fmt(tags) + " | source=" + fmt(agents));
  }
}

// ---- show ---------------------------------------------------------------------------------------

// Where `memory show` reads: the automatic scope keeps its name, with the repository and (when
// connected) its project; any other scope resolves as the writes do.
memory_listing::ListingScope listing_scope(cli::Context& ctx) {
  const std::string requested = ctx.text("scope").value_or("auto");
  const bool local = ctx.flag("local");
  memory_listing::ListingScope where;
  // Whether the request counts as automatic depends on both the requested scope and `--local`.
  // Only then is the auto scope discovered and its API settings resolved.
  if (context_scope::is_automatic(requested, local)) {
    context_scope::AutoScope auto_scope = context_scope::find_auto_scope();
    context_scope::resolve_auto_api(auto_scope);
    where.scope = "auto";
    where.repo_root = std::move(auto_scope.repo_root);
    where.api_url = std::move(auto_scope.api_url);
    // The project id and API key are carried only when the auto scope reports a connection.
    // Otherwise only the repository root and API URL are passed on.
    if (auto_scope.connected()) {
      where.scope_id = std::move(auto_scope.project_id);
      where.api_key = std::move(auto_scope.api_key);
    }
    return where;
  }
  // Any explicit scope resolves through the same `resolve_target` that `add` and archive/restore
  // use, so reads and writes agree on the target.
  context_scope::ContextTarget target = resolve_target(ctx, requested, local);
  where.repo_root = std::move(target.repo_root);
  where.scope_id = std::move(target.scope_id);
  where.api_key = std::move(target.api_key);
  where.api_url = std::move(target.api_url);
  where.scope = std::move(target.scope);
  return where;
}

// The notes on a key that named no memory exactly.
void note_key_match(const std::string& key, const memory_listing::MemoryListing& listing) {
  // Only the three listed match kinds produce a note; any other value stays silent. "fuzzy" names
  // the key of the first memory actually returned.
  if (listing.key_match == "fuzzy") {
    diag("no exact key '" + key + "'; showing '" +
         memory_service::memory_key(listing.memories.front()) + "'");
  } else if (listing.key_match == "candidates") {
    diag("no exact key '" + key + "'; " + std::to_string(listing.memories.size()) +
         " partial matches:");
  } else if (listing.key_match == "none") {
    diag("no memory matching key '" + key + "'");
  }
}

// Prints at most `BROWSE_CAP` rows. When more matched, a trailing note gives the cap against the
// full count so the user knows to narrow the query.
void print_index(const std::vector<Json>& shown, const std::optional<std::string>& label) {
  if (shown.empty()) {
    diag("No memories found for the current filters.");
    return;
  }
  for (std::size_t i = 0; i < shown.size() && i < memory_listing::BROWSE_CAP; ++i)
    print_index_row(shown[i], label);
  if (shown.size() > memory_listing::BROWSE_CAP) {
    diag("showing " + std::to_string(memory_listing::BROWSE_CAP) + " of " +
         std::to_string(shown.size()) + " \u2014 narrow with a key, -q, or --category");
  }
}

// Gathers every option into one `ListingRequest`; status defaults to "active". It lists once,
// reports problems, then chooses JSON, full or index output.
int show(cli::Context& ctx) {
  memory_listing::ListingRequest request;
  request.for_json = ctx.flag("as_json");
  request.status = ctx.text("status").value_or("active");
  request.owned = ctx.flag("owned");
  request.key = ctx.text("key");
  request.filters = {ctx.text("search"), ctx.text("category"), ctx.text("source_agent"),
                     ctx.text("tag")};
  request.where = listing_scope(ctx);

  const memory_listing::MemoryListing listing = memory_listing::list_memories(request);
  report_problems(listing.problems);
  // A project-side error is fatal in JSON mode, because JSON output would otherwise silently carry
  // only personal memories. Text mode warns and continues with the personal scope.
  if (!listing.project_error.empty()) {
    const std::string why = "project memories unavailable (" + listing.project_error + ")";
    if (request.for_json) {
      diag(why);
      return EXIT_FAILURE;
    }
    diag(why + "; showing personal scope");
  }
  // Dereferencing the key relies on `key_match` being set only when a key was requested.
  if (!listing.key_match.empty()) note_key_match(*request.key, listing);

  const std::optional<std::string> label = memory_listing::display_scope(listing.source);
  const std::vector<Json>& shown = listing.memories;
  // Each memory is normalised with the listing's label (or "None") and the request's scope id.
  // Facets that are not an object are replaced by an empty object so consumers always get one.
  if (request.for_json) {
    json_shape::MemoriesData data;
    for (const Json& memory : shown)
      data.memories.push_back(
          contract_memory(memory, label.value_or("None"), request.where.scope_id));
    data.facets = listing.facets.is_object() ? listing.facets : Json::object();
    json_shape::emit(data);
    return cli::EXIT_OK;
  }
  // The full view is used only when a key lookup yielded exactly one memory. Several candidates,
  // or an empty result, fall through to the index.
  if (!listing.key_match.empty() && shown.size() == 1) {
    print_full(shown.front(), label_of(shown.front(), label));
    return cli::EXIT_OK;
  }
  print_index(shown, label);
  print_filter_block(listing.facets);
  return cli::EXIT_OK;
}

// ---- add ----------------------------------------------------------------------------------------

// The memory as given, for either store.
void fill_fields(cli::Context& ctx, pc::MemoryFields& fields) {
  // Works for both `HostedMemory` and `MemoryInput`, which are filled through their shared
  // `MemoryFields` base. Absent name or content become empty strings, and category defaults to
  // "project".
  fields.name = ctx.text("name").value_or("");
  fields.content = ctx.text("content").value_or("");
  fields.category = ctx.text("category").value_or("project");
  fields.description = ctx.text("description");
  fields.tags = ctx.texts("tags");
  fields.key = ctx.text("key");
}

// Any scope other than "personal" goes to the hosted store and needs a project id from
// `require_project_id`. Personal saves also record the detected source agent, with `--force`
// meaning replace.
int add(cli::Context& ctx) {
  const bool as_json = ctx.flag("as_json");
  const std::string name = ctx.text("name").value_or("");
  const context_scope::ContextTarget target =
      resolve_target(ctx, ctx.text("scope").value_or("auto"), ctx.flag("local"));
  const std::string& scope = target.scope;
  memory_service::SavedMemory saved;
  if (scope != "personal") {
    require_project_id(ctx, target);
    memory_service::HostedMemory memory;
    fill_fields(ctx, memory);
    memory.repo_root = target.repo_root;
    memory.scope = scope;
    memory.force = ctx.flag("force");
    // A refusal reads in the platform's own words.
    saved = base::in_context<http_client::PlatformError>("Failed to save memory", [&] {
      return base::in_context<http_client::PlatformRejected>("", [&] {
        return memory_service::save_hosted(target.scope_id, target.api_key, target.api_url, memory);
      });
    });
  } else {
    pc::MemoryInput input;
    fill_fields(ctx, input);
    input.source_agent = agents::registry::detect_source_agent_name();
    input.replace = ctx.flag("force");
    saved = base::in_context<pc::PersonalContextError>(
        "", [&] { return memory_service::save_personal(input); });
    // The fallback note only arises on the personal path, since only there can a requested scope
    // have dropped to local.
    if (target.fell_back_to_local) verb_common::note_fell_back(as_json);
  }

  if (as_json) {
    json_shape::ContextMutationData data;
    data.primitive = "memory";
    data.operation = saved.operation;
    // A non-object saved record becomes an empty object, so the item still gets the target scope
    // and an id such as "personal:memory:" built from an empty key.
    data.item = contract_memory(saved.memory.is_object() ? saved.memory : Json::object(), scope,
                                target.scope_id)
                    .to_json();
    json_shape::emit(data);
    return cli::EXIT_OK;
  }
  // The heading uses the name as typed. The key shown, which the recall hint also uses, comes from
  // the save result because it may have been derived.
  output::success("Memory saved: " + safe_text(name) + " [dim](" + safe_text(saved.key) + ", " +
                  safe_text(scope) + ")[/dim]");
  // The path line is printed only when the save result carries a file path.
  if (saved.path) {
    output::console().print("  [dim]saved to your personal (local) context \u2014 " +
                            safe_text(saved.path->string()) + "[/dim]");
  }
  output::console().print("  [dim]recall with: velmor memory show " + safe_text(saved.key) +
                          "[/dim]");
  return cli::EXIT_OK;
}

// ---- archive and restore ------------------------------------------------------------------------

int change_archive_state(cli::Context& ctx, bool archived) {
  // `--local` is passed as false because archive and restore declare no such flag. Scope resolves
  // from `--scope` with its team and system ids.
  const bool as_json = ctx.flag("as_json");
  const std::string key = ctx.text("key").value_or("");
  const context_scope::ContextTarget target = resolve_target(ctx, ctx.text("scope").value_or("auto"), false);
  const std::string action = archived ? "archive" : "restore";
  // The store's and the platform's failures (a refusal included) all read the same way.
  base::in_context("Failed to " + action + " memory", [&] {
    if (target.scope == "personal") {
      pc::set_personal_memory_archived(key, archived);
    } else {
      require_project_id(ctx, target);
      http_client::set_scoped_memory_archived(target.scope, target.scope_id, key, archived, target.api_key,
                                              target.api_url);
    }
  });
  const std::string operation = archived ? "archived" : "restored";
  if (as_json) {
    // No record comes back from either store, so the JSON item is built from just the key and the
    // resulting status. Its id then becomes "<scope>:memory:<key>".
    Json memory = Json::object();
    memory["key"] = key;
    memory["status"] = archived ? "archived" : "active";
    json_shape::ContextMutationData data;
    data.primitive = "memory";
    data.operation = operation;
    data.item = contract_memory(memory, target.scope, target.scope_id).to_json();
    json_shape::emit(data);
    return cli::EXIT_OK;
  }
  output::success("Memory " + operation + ": " + safe_text(key) + " [dim](" + safe_text(target.scope) + ")[/dim]");
  return cli::EXIT_OK;
}

// ---- declarations -------------------------------------------------------------------------------

constexpr const char* kGroupHelp =
    "View and manage Velmor memories.\n"
    "\n"
    "\b\n"
    "    Memories are durable, non-obvious facts shared across agents. Personal\n"
    "    memory stays local; team, system, and project memory is hosted in Velmor.\n"
    "    Check what's known before you start; save what's worth keeping.\n"
    "\n"
    "\b\n"
    "    Examples:\n"
    "        velmor memory show                      # Compact index + available filters\n"
    "        velmor memory show rfc-7807-errors      # One memory in full, by key\n"
    "        velmor memory show -q \"error bodies\"    # Search name/description/content\n"
    "        velmor memory show -t auth              # Only memories tagged 'auth'\n"
    "        velmor memory show --json               # {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}\n"
    "        velmor memory add \"All APIs return RFC-7807 error bodies\" -n \"RFC-7807 errors\"";

constexpr const char* kShowHelp =
    "Show memories \u2014 a compact index, one memory by KEY, or a search.\n"
    "\n"
    "\b\n"
    "Pass a KEY to read a single memory in full (forgiving: exact key, else a\n"
    "prefix/substring match). Use -q to search by topic when you don't know the\n"
    "key. Project memories are read from .velmor/.platform/memories.json when the\n"
    "repository has one, else from the platform.";

constexpr const char* kAddHelp =
    "Add a single durable, non-obvious fact to shared memory.\n"
    "\n"
    "\b\n"
    "CONTENT is the fact itself. Save: conventions, gotchas, decisions and why,\n"
    "cross-repo/cross-team rules. Skip: the current task/TODOs, anything obvious\n"
    "from the code, secrets or customer data.\n"
    "\n"
    "Provenance (which tool, which agent) is recorded automatically.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    velmor memory add \"Auth tokens refresh at the edge, not the server\" -n \"Token refresh\"";

// Joins the valid categories for the help text of show's `--category`, which filters freely,
// unlike add's, which restricts to these choices.
std::string categories_text() {
  std::vector<std::string> names(memory_service::VALID_MEMORY_CATEGORIES.begin(),
                                 memory_service::VALID_MEMORY_CATEGORIES.end());
  return base::join(names, ", ");
}

// Declares add and its alias save identically. The `--tag` values land under "tags", and `--json`
// under "as_json", as `fill_fields` and `add` read them.
void declare_add(cli::Command& cmd) {
  cmd.argument("content");
  cmd.option({"--name", "-n"}).required().help("Short name for the memory");
  cmd.option({"--category", "-c"})
      .choice({memory_service::VALID_MEMORY_CATEGORIES.begin(), memory_service::VALID_MEMORY_CATEGORIES.end()})
      .default_value("project")
      .help("Memory category (default: project)");
  cmd.option({"--description"}).help("Optional one-line summary shown in the memory index");
  cmd.option({"--tag", "-t"}, "tags").multiple().help("Freeform tag (repeatable)");
  cmd.option({"--key"}).help("Stable key (derived from name if omitted)");
  cmd.flag({"--local"}).help("Force a write to your personal (local) context, even if signed in.");
  cmd.option({"--scope"})
      .choice(scope_target::scope_choices())
      .default_value("auto")
      .show_default()
      .help("Ownership scope. auto uses project when connected, personal otherwise.");
  cmd.option({"--team-id"}).integer().help("Team ID when --scope team.");
  cmd.option({"--system-id"}).integer().help("System ID when --scope system.");
  cmd.flag({"--force"}).help("Update an existing owned memory with the same key.");
  cmd.flag({"--json"}, "as_json")
      .help(
          "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"...\", \"item\": "
          "{...}}}.");
  cmd.callback([](cli::Context& c) {
    // `answering_placed` receives the JSON flag before `add` runs, so it can shape its answer for
    // JSON or text.
    return verb_common::answering_placed(c.flag("as_json"), [&] { return add(c); });
  });
}

// The `archived` value fixes both the operation named in the JSON help and the state the callback
// applies.
void declare_archive(cli::Command& cmd, bool archived) {
  cmd.argument("key");
  cmd.option({"--scope"}).choice(scope_target::scope_choices()).default_value("auto").show_default();
  cmd.option({"--team-id"}).integer();
  cmd.option({"--system-id"}).integer();
  cmd.flag({"--json"}, "as_json")
      .help(std::string("Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"") +
            (archived ? "archived" : "restored") + "\", \"item\": {...}}}.");
  cmd.callback([archived](cli::Context& c) {
    return verb_common::answering_placed(c.flag("as_json"),
                                         [&] { return change_archive_state(c, archived); });
  });
}

}  // namespace

// Builds a contract item from a stored memory. Scope and scopeId are moved out of the public form
// and into `owningScope` and `scopeId`. A missing scope uses `default_scope`, and a non-string
// scope uses its display form.
json_shape::MemoryItem contract_memory(const Json& memory, std::string_view default_scope,
                                       const Json& default_scope_id) {
  Json pub = memory_service::public_memory(memory, default_scope, default_scope_id);
  std::string owning(default_scope);
  if (const Json* scope = base::find_member(pub, "scope"); scope != nullptr) {
    owning = scope->is_string() ? scope->get<std::string>() : base::display_form(*scope);
    pub.erase("scope");
  }
  Json scope_id;
  if (const Json* id = base::find_member(pub, "scopeId"); id != nullptr) {
    scope_id = *id;
    pub.erase("scopeId");
  } else if (owning == default_scope) {
    scope_id = default_scope_id;
  }
  const std::string key = base::text_or_empty(base::find_member(pub, "key"));
  std::string id = owning + ":memory:" + key;
  // A truthy `id` on the raw memory, not the public form, replaces the synthesised
  // "<scope>:memory:<key>", e.g. "project:memory:rfc-7807-errors".
  if (const Json* own = base::find_member(memory, "id"); own != nullptr && base::truthy(*own))
    id = base::text_or_empty(own);
  // A hosted memory of the wrong kinds still makes an item: texts as text, the rest reset.
  if (!(scope_id.is_null() || scope_id.is_string() || scope_id.is_number_integer())) scope_id = nullptr;
  // A non-string status or content is dropped when null and otherwise converted to its text form.
  for (const char* field : {"status", "content"}) {
    if (const Json* value = base::find_member(pub, field); value != nullptr && !value->is_string()) {
      if (value->is_null()) {
        pub.erase(field);
      } else {
        pub[field] = base::text_or_empty(value);
      }
    }
  }
  // Metadata of any non-object kind is reset to an empty object so the item keeps one shape.
  if (const Json* metadata = base::find_member(pub, "metadata"); metadata != nullptr && !metadata->is_object()) {
    pub["metadata"] = Json::object();
  }
  Json values = Json::object();
  values["id"] = id;
  values["owningScope"] = owning;
  values["scopeId"] = scope_id;
  // Remaining public fields are copied last, so any same-named field still in `pub` overrides the
  // computed id, `owningScope` or `scopeId`.
  for (auto& [name, value] : pub.items()) values[name] = value;
  return json_shape::MemoryItem::from_json(values);
}

cli::Command memory() {
  cli::Command group = cli::Command::group("memory", kGroupHelp);
  // With show as the default, a bare `velmor memory` prints the index and filter summary.
  group.default_command("show");

  cli::Command& show_cmd = group.command("show", kShowHelp);
  show_cmd.argument("key").required(false);
  show_cmd.option({"--search", "-q"}).help("Substring search over name, description and content");
  show_cmd.option({"--category", "-c"}).help("Filter by category (" + categories_text() + ")");
  show_cmd.option({"--source", "-s"}, "source_agent").help("Filter by the agent that recorded the memory");
  show_cmd.option({"--tag", "-t"}).help("Filter to memories carrying this tag");
  show_cmd.option({"--scope"})
      .choice(scope_target::scope_choices())
      .default_value("auto")
      .show_default()
      .help("Ownership scope. auto merges personal + resolved project memory.");
  show_cmd.option({"--team-id"}).integer().help("Team ID when --scope team.");
  show_cmd.option({"--system-id"}).integer().help("System ID when --scope system.");
  show_cmd.flag({"--local"}).help("Alias for --scope personal.");
  // Status is limited to "active" or "archived". It defaults to "active", so archived memories
  // appear only on request.
  show_cmd.option({"--status"}).choice({"active", "archived"}).default_value("active").show_default();
  show_cmd.flag({"--owned"}).help("Project scope: show only project-owned memories, without inheritance.");
  show_cmd.flag({"--json"}, "as_json")
      .help("Versioned JSON: {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}.");
  show_cmd.callback([](cli::Context& c) { return show(c); });

  // add and save share one declaration and the same help, so they behave identically.
  declare_add(group.command("add", kAddHelp));
  declare_add(group.command("save", kAddHelp));
  // Both archive verbs use one declaration, differing only in the state they set and the operation
  // they report.
  declare_archive(group.command("archive", "Archive a memory. Hosted scopes require owner/admin authority."), true);
  declare_archive(group.command("restore", "Restore an archived memory. Hosted scopes require owner/admin authority."),
                  false);
  return group;
}

}  // namespace velmor::commands::memory_verbs
