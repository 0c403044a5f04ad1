/*
 * Builds the tool box behind velmor's MCP server: the schemas of the six tools it offers and one
 * object, VelmorTools, whose call method routes each request by tool name to a handler. Every
 * handler reads the agent's arguments leniently, turns given paths into the project map's form and
 * refuses any that lead outside the repository. It then builds its answer twice, as lines joined
 * into plain text and as a JSON structure, so a model reading either gets the same facts. The
 * context and impact tools go through one map memo kept by the tool box for its lifetime. Without
 * a map, the answer either fails or returns advice, depending on whether the repository is linked
 * to the platform.
 */
#include "velmor/commands/mcp_tools.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/commands/memory_verbs.hpp"
#include "velmor/commands/rules_answer.hpp"
#include "velmor/commands/rules_show.hpp"
#include "velmor/display/history_view.hpp"
#include "velmor/display/output.hpp"
#include "velmor/mcp_server/cache.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/repo/map_cmd.hpp"
#include "velmor/services/change_status.hpp"
#include "velmor/services/context_scope.hpp"
#include "velmor/services/history.hpp"
#include "velmor/services/impact.hpp"
#include "velmor/services/memory_listing.hpp"
#include "velmor/services/memory_service.hpp"
#include "velmor/services/project_cache.hpp"
#include "velmor/services/rules_local.hpp"
#include "velmor/services/rules_patterns.hpp"
#include "velmor/services/rules_picking.hpp"
#include "velmor/services/rules_service.hpp"
#include "velmor/services/state_views.hpp"
#include "velmor/tools/io_utils.hpp"
#include "velmor/version.hpp"

namespace velmor::commands::mcp_tools {

namespace fs = std::filesystem;
namespace impact = services::impact;
namespace state_views = services::state_views;
namespace memory_service = services::memory_service;
namespace memory_listing = services::memory_listing;
namespace rules = services::rules;
namespace rules_local = services::rules_local;
using base::find_member;
using base::Json;
using protocol::ToolResult;

namespace {

// The most a call that reaches the platform waits, as a hook does.
constexpr std::chrono::seconds kNetworkBound{5};
// Elements named for facts that a task's words touch when it names no file.
constexpr std::size_t kTaskElements = 10;

// ---- the tools' schemas ---------------------------------------------------------------------

Json text_property(std::string description) {
  // A schema fragment for a single string argument; the description is what the agent sees as the
  // argument's help.
  return Json::object({{"type", "string"}, {"description", std::move(description)}});
}

// A schema fragment for a list of strings, used by the tools that take file paths.
Json files_property(std::string description) {
  return Json::object({{"type", "array"},
                       {"items", Json::object({{"type", "string"}})},
                       {"description", std::move(description)}});
}

// Wraps the properties in an object schema that forbids other members, so an agent is told it may
// send only the named arguments.
Json object_schema(Json properties) {
  return Json::object(
      {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}});
}

// The six tools in the order tools() reports them; each entry is name, title, description and
// input schema.
std::vector<protocol::Tool> tool_list() {
  std::vector<protocol::Tool> tools;
  tools.push_back(
      {GET_CONTEXT, "Project context",
       "What velmor's project map knows before you read or change files or start a task: for each "
       "file the architecture elements it belongs to (with their facts, methods and role) and the "
       "rules that apply to it, the impact of the files together, the facts the task's words "
       "touch, and the project's own rule documents. Give the files, the task, or both; file "
       "paths named in the task are looked up too.",
       object_schema(Json::object(
           {{"files", files_property("Files you are about to read or change, relative to the "
                                     "repository root.")},
            {"task", text_property("What you are about to do, in a sentence or a plan.")}}))});
  // get_memories has no required argument: with none it lists an index, and the filters narrow
  // that index.
  tools.push_back(
      {GET_MEMORIES, "Memories",
       "The memories of this repository and of your personal store, merged as `velmor memory show` "
       "merges them. Without arguments, an index; `key` shows one memory in full.",
       object_schema(Json::object(
           {{"key", text_property("The key of one memory to show in full.")},
            {"category", text_property("Only memories of this category.")},
            {"tag", text_property("Only memories with this tag.")},
            {"search", text_property("Only memories whose text holds these words.")}}))});
  // The three sources are exclusive: get_impact refuses files together with staged, and with
  // neither it weighs every uncommitted file.
  tools.push_back(
      {GET_IMPACT, "Change impact",
       "The architecture elements and rules a change touches, and its files the map does not "
       "cover: of the given files, else of the staged change (`staged`), else of every "
       "uncommitted change.",
       object_schema(Json::object(
           {{"files", files_property("Files to weigh, relative to the repository root.")},
            {"staged",
             Json::object({{"type", "boolean"}, {"description", "The staged change only."}})}}))});
  // The phase enum is built from services::rules::PHASES, so the schema offers exactly the phases
  // that rules_for_phase is asked about.
  Json phases = Json::array();
  for (std::string_view phase : services::rules::PHASES) phases.push_back(std::string(phase));
  tools.push_back(
      {GET_RULES, "Project rules",
       "The project rules velmor's hooks would give you: those that apply at a phase "
       "(session_start, pre_commit with the guardrail verdicts over the staged change, pre_push), "
       "or those enforced on a shell command before it runs, with the project's own rule "
       "documents where the hooks give them. Give `phase` or `command`.",
       object_schema(Json::object(
           {{"phase",
             Json::object(
                 {{"type", "string"}, {"enum", std::move(phases)}, {"description", "The phase."}})},
            {"command", text_property("A shell command you are about to run.")}}))});
  // The loop status takes no argument; the caller's session is found from the agent option and the
  // call's metadata instead.
  tools.push_back({GET_LOOP_STATUS, "Change loop status",
                   "Your change's loop: its stage, the milestones credited, waves and review "
                   "round, and what is still unmet before you may stop or commit.",
                   object_schema(Json::object())});
  // The limit's range and default are written into its description from HISTORY_LIMIT_CAP and
  // HISTORY_DEFAULT_LIMIT, so the help follows those constants.
  tools.push_back(
      {GET_HISTORY, "Change history",
       "How the last commits of this branch were made, newest first, as `velmor log` lists them: "
       "each commit's verdict, the change it ended (milestones credited of those required, "
       "review rounds, test runs, bypassed controls, how long it took), the agent, model and "
       "sessions, tokens and cost; then the totals.",
       object_schema(Json::object(
           {{"limit", Json::object({{"type", "integer"},
                                    {"description",
                                     "How many commits, 1 to " + std::to_string(HISTORY_LIMIT_CAP) +
                                         " (default " + std::to_string(HISTORY_DEFAULT_LIMIT) +
                                         ")."}})}}))});
  return tools;
}

// ---- shared steps ---------------------------------------------------------------------------

const Json* text_member(const Json& arguments, std::string_view key) {
  // A member that is present but is not a string counts as absent, the same as a missing one.
  const Json* value = find_member(arguments, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

std::optional<std::string> text_argument(const Json& arguments, std::string_view key) {
  const Json* value = text_member(arguments, key);
  // A blank string, such as "   ", is treated as not given, so an agent sending empty placeholders
  // gets the no-argument behaviour.
  if (value == nullptr || base::is_blank(value->get_ref<const std::string&>())) return std::nullopt;
  return value->get<std::string>();
}

// Non-string and blank items are dropped one by one; a missing or non-array member gives an empty
// list rather than an error.
std::vector<std::string> list_argument(const Json& arguments, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = find_member(arguments, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_string() && !base::is_blank(item.get_ref<const std::string&>()))
      out.push_back(item.get<std::string>());
  }
  return out;
}

// A path given by the agent in the map's form; what it refers to must lie inside the repository,
// wherever its links lead.
struct Placed {
  // The map's form of the path when it lies inside the repository; empty optional when refused.
  std::optional<std::string> rel;
  // Why the path was refused, ready to show the agent; empty when rel is set.
  std::string refusal;
};

// resolve_safe_path decides whether the path may be used, following links. Its error text is then
// reworded: a traversal gets the repository-bound sentence, and any other error loses a leading
// "Error: " (7 characters), so "Error: no such file" becomes "no such file".
Placed place(const fs::path& root, const std::string& given) {
  const std::variant<fs::path, std::string> resolved =
      tools::io_utils::resolve_safe_path(given, root);
  if (std::holds_alternative<std::string>(resolved)) {
    const std::string& why = std::get<std::string>(resolved);
    if (why.find("traversal") != std::string::npos) {
      return {std::nullopt, base::quoted_form(given) + " is outside the repository (" +
                                root.string() + "); velmor answers for files inside it only"};
    }
    return {std::nullopt,
            base::quoted_form(given) + ": " + (why.starts_with("Error: ") ? why.substr(7) : why)};
  }
  // A relative path is joined to the root before normalising, so "src/a.cpp" and
  // "<root>/src/a.cpp" give the same map form.
  const fs::path path(given);
  const std::string rel =
      repo::map_cmd::normalize_filepath((path.is_absolute() ? path : root / path).string(), root);
  return {rel, ""};
}

// The map's forms of the files, each once, in the order given; the refusal of the first one
// outside the repository.
struct PlacedFiles {
  // Map forms without repeats, first occurrence first.
  std::vector<std::string> rels;
  std::string refusal;
};

// With quietly set, refused paths are just skipped; otherwise only the first refusal is kept,
// though later valid files are still placed. An empty map form or one already seen is skipped, so
// ["a.cpp", "./a.cpp"] yields one entry if both normalise alike.
PlacedFiles place_all(const fs::path& root, const std::vector<std::string>& files, bool quietly) {
  PlacedFiles out;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    Placed placed = place(root, file);
    if (!placed.rel) {
      if (!quietly && out.refusal.empty()) out.refusal = placed.refusal;
      continue;
    }
    if (placed.rel->empty() || !seen.insert(*placed.rel).second) continue;
    out.rels.push_back(std::move(*placed.rel));
  }
  return out;
}

// A map that cannot be read, or that a linked project should have, is a failure. A local
// repository without one is as it should be: the answer says what is missing and how to get it,
// as a result the agent reads, not as a call it got wrong.
ToolResult missing_map(const fs::path& root, const state_views::MapLoad& load) {
  // The platform link decides the kind of answer: a linked repository is expected to have a map,
  // so its absence is an error.
  const services::project_cache::PlatformLink link = services::project_cache::platform_link(root);
  if (load.status == state_views::MapStatus::unusable || link.connected())
    return ToolResult::failure(state_views::map_problem(load, link));
  // A local repository gets a normal result whose text and structure name the missing map file and
  // the advice for filling the cache; "map" is null in the structure so a reader can test for it.
  const std::string advice =
      services::project_cache::cache_fill_advice(load.map_path.filename().string(), link);
  ToolResult result;
  result.text = "velmor: no project map is cached (" + load.map_path.string() +
                " not found), so which elements files belong to and what they impact is "
                "unknown.\n" +
                advice;
  result.structured =
      Json::object({{"map", nullptr}, {"missing", load.map_path.string()}, {"advice", advice}});
  return result;
}

// Display name followed by the dot path, e.g. a display name followed by " (core.store)", so text
// answers carry both forms.
std::string element_text(const std::string& dot_path, const Json* state) {
  return impact::get_element_display_name(dot_path, state) + " (" + dot_path + ")";
}

// The rule type is upper-cased and the slug bracketed, giving "<TYPE>: <label> [<slug>]".
std::string rule_text(const impact::RuleRecord& rule) {
  return base::upper(rule.type) + ": " + rule.label + " [" + rule.slug + "]";
}

Json rules_json(const std::vector<impact::RuleRecord>& rules) {
  Json list = Json::array();
  for (const auto& rule : rules) list.push_back(rule.to_json());
  return list;
}

// ---- views as text and data -----------------------------------------------------------------

Json file_view_json(const state_views::FileView& view) {
  // Each element carries its facts and its map entries (methods and role) as the text form lists
  // them.
  Json elements = Json::array();
  for (const auto& element : view.elements) {
    Json entries = Json::array();
    for (const auto& entry : element.entries) {
      entries.push_back(Json::object({{"methods", entry.methods}, {"role", entry.role}}));
    }
    elements.push_back(Json::object({{"dot_path", element.dot_path},
                                     {"name", element.name},
                                     {"facts", element.facts},
                                     {"map_entries", std::move(entries)}}));
  }
  // tracked is derived from the elements: a file with none is reported untracked, matching the
  // "not tracked in map" line of the text form.
  return Json::object({{"file", view.rel},
                       {"tracked", !view.elements.empty()},
                       {"elements", std::move(elements)},
                       {"rules", rules_json(view.rules)}});
}

// An untracked file gets one line and no rules section, even if rules were found for it.
void file_view_text(std::vector<std::string>& lines, const state_views::FileView& view) {
  if (view.elements.empty()) {
    lines.push_back(view.rel + ": not tracked in map");
    return;
  }
  lines.push_back(view.rel);
  for (const auto& element : view.elements) {
    lines.push_back("  - " + element.name + " (" + element.dot_path + ")");
    for (const auto& entry : element.entries) {
      // Empty method lists and roles are left out of the text, though the JSON keeps them.
      if (!entry.methods.empty())
        lines.push_back("      methods: " + base::join(entry.methods, ", "));
      if (!entry.role.empty()) lines.push_back("      role: " + entry.role);
    }
    for (const std::string& fact : element.facts) lines.push_back("      " + fact);
  }
  if (!view.rules.empty()) {
    lines.push_back("  Rules:");
    for (const auto& rule : view.rules) lines.push_back("  - " + rule_text(rule));
  }
}

// Each section is printed only when it has entries, so an impact with nothing found adds no lines.
void impact_text(std::vector<std::string>& lines, const impact::ImpactResult& found,
                 const Json* state) {
  if (!found.affected_elements.empty()) {
    lines.push_back("Elements touched:");
    for (const auto& [dot_path, files] : found.affected_elements) {
      lines.push_back("- " + element_text(dot_path, state) + ": " +
                      base::join(std::vector<std::string>(files.begin(), files.end()), ", "));
    }
  }
  if (!found.applicable_rules.empty()) {
    lines.push_back("Rules that apply:");
    for (const auto& [slug, rule] : found.applicable_rules) lines.push_back("- " + rule_text(rule));
  }
  if (!found.unmapped_files.empty()) {
    lines.push_back("Not in the map: " + base::join(found.unmapped_files, ", "));
  }
}

// Every line has its control characters blanked before joining, so the agent text keeps one line
// per entry. The final newline is dropped: ["a", "b"] gives "a\nb", and no lines give "".
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += base::blank_controls(line) + '\n';
  if (!text.empty()) text.pop_back();
  return text;
}

// Anything but an object, such as a null from the filter, becomes an empty object, so the
// structure's relevant_facts is always an object.
Json facts_json(const Json& facts) { return facts.is_object() ? facts : Json::object(); }

// A fact list that is not an array still prints its element heading, but with no fact lines under
// it.
void facts_text(std::vector<std::string>& lines, const Json& facts, const Json* state) {
  if (!facts.is_object() || facts.empty()) return;
  lines.push_back("Facts your task touches:");
  for (const auto& [dot_path, list] : facts.items()) {
    lines.push_back("- " + element_text(dot_path, state) + ":");
    if (!list.is_array()) continue;
    for (const Json& fact : list) lines.push_back("    " + base::yaml_text_form(fact));
  }
}

// The display name of each element an answer names, by its dot path: the text names them so.
Json element_names(const impact::ImpactResult& found, const Json& facts, const Json* state) {
  // The union of the touched elements and the fact elements; one named in both is written once,
  // with the same name.
  Json names = Json::object();
  for (const auto& [dot_path, files] : found.affected_elements)
    names[dot_path] = impact::get_element_display_name(dot_path, state);
  if (facts.is_object()) {
    for (const auto& [dot_path, list] : facts.items())
      names[dot_path] = impact::get_element_display_name(dot_path, state);
  }
  return names;
}

// The memory as the structured answer carries it; its content only when it is shown whole.
Json memory_json(const Json& memory, const std::string& label, bool whole) {
  // Name, description and category come through metadata_text, and tags from metadata.tags, each
  // tag as text or empty.
  Json out = Json::object();
  out["key"] = memory_service::memory_key(memory);
  out["name"] = memory_service::metadata_text(memory, "name");
  out["description"] = memory_service::metadata_text(memory, "description");
  out["category"] = memory_service::metadata_text(memory, "category");
  Json tags = Json::array();
  if (const Json* list = find_member(base::object_member(memory, "metadata"), "tags");
      list != nullptr && list->is_array()) {
    for (const Json& tag : *list) tags.push_back(base::text_or_empty(&tag));
  }
  out["tags"] = std::move(tags);
  const std::string scope = base::text_or_empty(find_member(memory, "scope"));
  // A memory that carries no scope of its own is labelled with the listing's source label instead.
  out["scope"] = scope.empty() ? label : scope;
  // Content is included only for a memory shown whole, keeping the index answer short.
  if (whole) out["content"] = base::text_or_empty(find_member(memory, "content"));
  return out;
}

// ---- the tool box ---------------------------------------------------------------------------

class VelmorTools : public protocol::ToolBox {
 public:
  // The tool list is built once here and handed out by reference from tools().
  explicit VelmorTools(Options options) : options_(std::move(options)), tools_(tool_list()) {}

  const std::vector<protocol::Tool>& tools() const override { return tools_; }

  // Every tool needs a repository, so without a root each call fails with the folder the server
  // started in. Any name not matched above is answered by get_loop_status.
  ToolResult call(const protocol::Tool& tool, const Json& arguments, const Json& meta) override {
    if (!options_.repo_root) {
      return ToolResult::failure("Not in a git repository: velmor's MCP server was started in " +
                                 fs::current_path().string() + ", outside any repository.");
    }
    const fs::path& root = *options_.repo_root;
    if (tool.name == GET_CONTEXT) return get_context(root, arguments);
    if (tool.name == GET_MEMORIES) return get_memories(arguments);
    if (tool.name == GET_IMPACT) return get_impact(root, arguments);
    if (tool.name == GET_RULES) return get_rules(root, arguments);
    if (tool.name == GET_HISTORY) return get_history(root, arguments);
    return get_loop_status(root, meta);
  }

 private:
  // All map reads go through memo_, keyed by the repository's platform folder; the reference
  // returned is to what memo_ holds.
  const state_views::MapLoad& cache(const fs::path& root) {
    return memo_.load(paths::platform_dir(root));
  }

  // The local rule documents after an answer's lines and in its structure, when configured.
  static void add_local_rules(const fs::path& root, std::vector<std::string>& lines, Json& data) {
    // Nothing is added when no local rules are read; otherwise a blank line separates them from
    // the answer and the structure gains local_rules.
    const std::optional<rules_local::LocalRules> local =
        rules_local::read_local_rules(root, rules_answer::LOCAL_RULES_CAPS);
    if (!local) return;
    lines.emplace_back("");
    const std::vector<std::string> given = rules_answer::local_rules_lines(*local);
    lines.insert(lines.end(), given.begin(), given.end());
    data["local_rules"] = rules_answer::local_rules_json(*local);
  }

  // The context without a map: what is missing, then what there is, the rules of a session's
  // start and the memories.
  ToolResult without_map(const fs::path& root, const state_views::MapLoad& load) {
    // An error from missing_map, for an unusable map or a linked project, is returned alone,
    // without rules or memories.
    ToolResult result = missing_map(root, load);
    if (result.is_error) return result;
    // The rules come from the same handler as a session_start phase call, and the memories from an
    // argument-free get_memories, so the text repeats their answers.
    const ToolResult rules = get_rules(root, Json::object({{"phase", "session_start"}}));
    const ToolResult memories = get_memories(Json::object());
    result.text += "\n\n" + rules.text + "\n\nMemories:\n" + memories.text;
    // Each part as its own tool gives it: a model that reads only the structure reads all.
    result.structured["rules"] =
        rules.is_error ? Json::object({{"error", rules.text}}) : rules.structured;
    result.structured["memories"] = memories.structured;
    return result;
  }

  ToolResult get_context(const fs::path& root, const Json& arguments) {
    // Files and task may both be given; with neither, the call fails before anything is read.
    const std::vector<std::string> given = list_argument(arguments, "files");
    const std::optional<std::string> task = text_argument(arguments, "task");
    if (given.empty() && !task) {
      return ToolResult::failure(
          "Give the files you are about to read or change (files), the task you are "
          "starting (task), or both.");
    }
    PlacedFiles files = place_all(root, given, false);
    // A single given file outside the repository fails the whole call, even if the other files are
    // valid.
    if (!files.refusal.empty()) return ToolResult::failure(files.refusal);
    std::vector<std::string> named;
    if (task) {
      // Words of a task that look like paths are only words when they lead out of the repository.
      for (std::string& rel :
           place_all(root, impact::extract_file_paths_from_plan(*task), true).rels) {
        if (std::find(files.rels.begin(), files.rels.end(), rel) == files.rels.end()) {
          named.push_back(rel);
          files.rels.push_back(std::move(rel));
        }
      }
    }
    // The map is loaded only after the arguments are checked, so a bad path is refused even where
    // no map exists.
    const state_views::MapLoad& load = cache(root);
    if (load.status != state_views::MapStatus::ok) return without_map(root, load);
    const state_views::MapCache& map = load.cache;
    // Map data without state_data leaves state null: names then come from dot paths alone, and no
    // task facts are looked up.
    const Json* state = map.state_data ? &*map.state_data : nullptr;

    std::vector<std::string> lines;
    Json views = Json::array();
    // One view per file, with facts, entries and rules, written to the text and to the structure
    // in the same order.
    for (const std::string& rel : files.rels) {
      const state_views::FileView view =
          state_views::file_view(map, rel, {.facts = true, .entries = true, .rules = true});
      file_view_text(lines, view);
      views.push_back(file_view_json(view));
    }
    const impact::ImpactResult found = state_views::files_impact(map, files.rels);
    if (!files.rels.empty()) {
      // The heading is inserted at the front after the views are written, and counts the given and
      // the task-named files together.
      lines.insert(lines.begin(), "velmor: context for " + std::to_string(files.rels.size()) +
                                      " file" + (files.rels.size() == 1 ? "" : "s") +
                                      " (from the project map)");
      if (!found.affected_elements.empty() || !found.applicable_rules.empty()) {
        lines.emplace_back("");
        lines.emplace_back("Impact of these files together:");
        impact_text(lines, found, state);
      }
    } else {
      lines.emplace_back("velmor: the task names no file of this repository.");
    }
    Json facts = Json::object();
    // Task facts need both the task and the state. With files, only the touched elements are
    // searched; without, every element of the state is.
    if (task && state != nullptr) {
      std::vector<std::string> dot_paths;
      if (!files.rels.empty()) {
        for (const auto& [dot_path, touched] : found.affected_elements)
          dot_paths.push_back(dot_path);
      } else {
        // Without files every element is a candidate, which is why the matches are cut to
        // kTaskElements below.
        const Json elements = impact::collect_state_elements(*state);
        for (const auto& [dot_path, element] : elements.items()) dot_paths.push_back(dot_path);
      }
      facts = facts_json(impact::filter_facts_by_tokens(impact::tokenize(*task), dot_paths, state));
      // Only the first kTaskElements (10) elements in the object's iteration order are kept: 14
      // matching elements become 10, and 7 stay 7.
      if (files.rels.empty() && facts.size() > kTaskElements) {
        Json first = Json::object();
        for (const auto& [dot_path, list] : facts.items()) {
          if (first.size() == kTaskElements) break;
          first[dot_path] = list;
        }
        facts = std::move(first);
      }
      if (!facts.empty()) lines.emplace_back("");
      facts_text(lines, facts, state);
      // Only the file-less case says that nothing matched; with files the facts section is simply
      // absent.
      if (files.rels.empty() && facts.empty())
        lines.emplace_back("No fact of the project state shares its words.");
    }

    ToolResult result;
    // The structure is built before local rules are added, so add_local_rules can put them in it
    // and after the text's lines.
    result.structured = Json::object({{"files", std::move(views)},
                                      {"named_in_task", named},
                                      {"impact", found.to_json()},
                                      {"element_names", element_names(found, facts, state)},
                                      {"relevant_facts", std::move(facts)}});
    add_local_rules(root, lines, result.structured);
    result.text = joined_lines(lines);
    return result;
  }

  ToolResult get_impact(const fs::path& root, const Json& arguments) {
    const std::vector<std::string> given = list_argument(arguments, "files");
    const Json* staged_value = find_member(arguments, "staged");
    // staged counts only when it is a real boolean true; a string "true" or a number leaves it
    // off.
    const bool staged =
        staged_value != nullptr && staged_value->is_boolean() && staged_value->get<bool>();
    if (!given.empty() && staged) return ToolResult::failure("Give files or staged, not both.");
    // The scope names the source reported back, "files", "staged" or "uncommitted", and shapes the
    // heading below.
    std::string scope = given.empty() ? (staged ? "staged" : "uncommitted") : "files";
    std::vector<std::string> files;
    if (!given.empty()) {
      PlacedFiles placed = place_all(root, given, false);
      if (!placed.refusal.empty()) return ToolResult::failure(placed.refusal);
      files = std::move(placed.rels);
    } else {
      // The changed files come from git's status lists; only their paths are kept, and they are
      // not placed as given files are.
      const repo::map_cmd::FileStatuses statuses =
          staged ? repo::map_cmd::get_staged_files_with_status(root)
                 : repo::map_cmd::get_uncommitted_files_with_status(root);
      for (const auto& [path, status] : statuses) files.push_back(path);
    }
    const state_views::MapLoad& load = cache(root);
    // Unlike get_context, a missing map here returns only missing_map, without rules or memories.
    if (load.status != state_views::MapStatus::ok) return missing_map(root, load);
    const state_views::MapCache& map = load.cache;
    const Json* state = map.state_data ? &*map.state_data : nullptr;

    std::vector<std::string> lines;
    // An empty change still gets the impact sections run over it, which add nothing for no files.
    if (files.empty()) {
      lines.push_back(staged ? "velmor: no staged changes." : "velmor: no uncommitted changes.");
    } else {
      const std::string what = scope == "files" ? "the given files" : "the " + scope + " change";
      lines.push_back("velmor: impact of " + what + " (" + std::to_string(files.size()) + " file" +
                      (files.size() == 1 ? "" : "s") + ")");
    }
    const impact::ImpactResult found = state_views::files_impact(map, files);
    impact_text(lines, found, state);
    ToolResult result;
    result.text = joined_lines(lines);
    Json data = found.to_json();
    data["element_names"] = element_names(found, Json::object(), state);
    // has_map reports whether the loaded cache holds map data.
    data["has_map"] = base::truthy(map.map_data);
    data["scope"] = std::move(scope);
    data["files"] = files;
    result.structured = std::move(data);
    return result;
  }

  ToolResult get_rules(const fs::path& root, const Json& arguments) {
    const std::optional<std::string> phase = text_argument(arguments, "phase");
    const std::optional<std::string> command = text_argument(arguments, "command");
    // Equal presence means both or neither was given, and exactly one is required.
    if (phase.has_value() == command.has_value()) {
      return ToolResult::failure(
          "Give a phase (session_start, pre_commit or pre_push) or a shell command, one of "
          "the two.");
    }
    const fs::path file = paths::rules_yaml(root);
    mcp_server::cache::CacheDocument document = mcp_server::cache::read_cache_document(file);
    const std::string detail = document.detail;
    const std::optional<Json> cache = std::move(document).mapping();
    // A cache file that exists but cannot be read as a mapping fails with its detail and fill
    // advice. An absent file is not an error here and leaves the rule lists empty.
    if (!cache && mcp_server::cache::cache_file_present(file)) {
      return ToolResult::failure(
          "The rules cache " + file.string() + " cannot be read" +
          (detail.empty() ? "" : ": " + detail) + ". " +
          services::project_cache::cache_fill_advice(file.filename().string(),
                                                     services::project_cache::platform_link(root)));
    }
    std::vector<rules::RuleRef> picked;
    std::vector<rules::RuleRef> applying;
    if (cache) {
      picked = rules::picked_rules(*cache);
      applying = phase ? rules::rules_for_phase(picked, *phase)
                       : rules::rules_for_command(picked, *command);
    }
    // at is the phase, or empty for a command, and picks the heading and whether local rules are
    // given.
    const std::optional<std::string_view> at =
        phase ? std::optional<std::string_view>(*phase) : std::nullopt;
    // As the hooks give them: at a phase that has them, and beside the rules a command meets.
    std::optional<rules_local::LocalRules> local;
    // For a command, local rules are read only when some enforced rule matched it, as the hooks do
    // beside the rules a command meets.
    if (rules_answer::gives_local_rules(at) && (phase || !applying.empty()))
      local = rules_local::read_local_rules(root, rules_answer::LOCAL_RULES_CAPS);
    Json data = Json::object();
    if (phase) {
      data["phase"] = *phase;
    } else {
      data["command"] = *command;
    }
    // With neither cached rules nor local documents, a linked project fails with the hint. A local
    // one without configured documents gets a normal answer with an empty rule list and advice.
    if (!cache && !local) {
      // A linked project should have its rules cached; a local repository may have none, and
      // is told how to give agents some unless it names its own documents already.
      const services::project_cache::PlatformLink link =
          services::project_cache::platform_link(root);
      if (link.connected())
        return ToolResult::failure(rules_show::no_rules_hint(true, link.linked, link.key_set));
      if (!rules_local::configured(root)) {
        ToolResult none;
        none.text = std::string(rules_answer::no_rules_advice());
        data["rules"] = Json::array();
        data["advice"] = none.text;
        none.structured = std::move(data);
        return none;
      }
    }
    // At a phase each rule shows its default severity; for a command, its enforcement.
    const std::string_view badge = phase ? "defaultSeverity" : "enforcement";
    std::vector<std::string> lines{std::string(rules_answer::answer_heading(at))};
    const std::vector<std::string> named = rules_answer::rule_lines(applying, badge);
    lines.insert(lines.end(), named.begin(), named.end());
    if (local) {
      const std::vector<std::string> given = rules_answer::local_rules_lines(*local);
      lines.insert(lines.end(), given.begin(), given.end());
    }
    std::vector<std::string> guardrails;
    // Guardrail verdicts over the staged change are worked out only for pre_commit, from the
    // picked rules.
    if (phase && *phase == "pre_commit")
      guardrails = rules_answer::guardrail_lines(rules::staged_guardrails(root, picked));
    lines.insert(lines.end(), guardrails.begin(), guardrails.end());
    // A size of 1 means only the heading was written, so the answer says plainly that nothing
    // applies.
    if (lines.size() == 1)
      lines.push_back(phase ? "No rule applies at " + *phase + "."
                            : "No enforced rule matches this command.");

    Json listed = Json::array();
    for (const rules::RuleRef& ref : applying) {
      Json rule = Json::object();
      rule["name"] = ref.name;
      rule["type"] = ref.type;
      // The badge field is read from the rule's own document and rendered as YAML text; a missing
      // one becomes an empty string. The key is "enforcement" or "severity" to match the badge.
      const Json* badge_value = find_member(*ref.rule, badge);
      rule[std::string(badge == "enforcement" ? "enforcement" : "severity")] =
          badge_value != nullptr ? base::yaml_text_form(*badge_value) : "";
      // The description falls back to the title when it is empty or absent.
      std::string about = base::text_or_empty(find_member(*ref.rule, "description"));
      if (about.empty()) about = base::text_or_empty(find_member(*ref.rule, "title"));
      rule["description"] = about;
      listed.push_back(std::move(rule));
    }
    ToolResult result;
    result.text = joined_lines(lines);
    data["rules"] = std::move(listed);
    if (local) data["local_rules"] = rules_answer::local_rules_json(*local);
    if (phase && *phase == "pre_commit") data["guardrails"] = guardrails;
    result.structured = std::move(data);
    return result;
  }

  ToolResult get_loop_status(const fs::path& root, const Json& meta) {
    // The agent comes from the server's --agent option; the session, when one is known, from the
    // call's metadata.
    services::change_status::Caller caller{.agent = options_.agent};
    // An agent that hands its session to the server with each call (Codex CLI) names it here.
    const Json& turn = base::object_member(meta, "x-codex-turn-metadata");
    // thread_id is tried before session_id, and the first string found wins; a client that sends
    // neither leaves the session unset.
    for (const char* key : {"thread_id", "session_id"}) {
      if (const Json* id = text_member(turn, key); id != nullptr && !caller.session_id)
        caller.session_id = id->get<std::string>();
    }
    services::change_status::ChangeStatus status;
    // A LoopError, such as no change being found for the caller, is not a failed call: it becomes
    // a normal result with a null slug and the reason.
    try {
      status = services::change_status::caller_status(root, caller);
    } catch (const services::loop_engine::LoopError& e) {
      ToolResult none;
      none.text = "velmor: " + base::blank_controls(e.what());
      none.structured = Json::object({{"slug", nullptr}, {"reason", e.what()}});
      return none;
    }
    const services::loop_engine::StatusSummary& summary = status.summary;
    const services::loop_engine::GateVerdict& verdict = status.verdict;
    std::vector<std::string> lines;
    const std::vector<std::string> kinds = hook_common::progress_kinds(summary);
    lines.push_back("velmor: change " + summary.slug + ", loop " + summary.loop.value_or("none"));
    lines.push_back("credited milestones: " +
                    (kinds.empty() ? std::string("none") : base::join(kinds, ", ")));
    if (summary.waves_total > 0) {
      lines.push_back("waves: " + std::to_string(summary.waves_verified) + "/" +
                      std::to_string(summary.waves_total) + " verified" +
                      (summary.next_wave ? ", next " + *summary.next_wave : ""));
    }
    lines.push_back("review: round " + std::to_string(summary.review_round) +
                    (summary.review_clean ? ", clean" : ", not clean"));
    lines.push_back("ledger: " + std::to_string(summary.records) + " record(s)");
    // A broken ledger chain names its first bad sequence number, 0 when none is given, and says
    // nothing from there on is credited.
    if (!summary.chain.ok) {
      lines.push_back("chain BROKEN at seq " +
                      std::to_string(summary.chain.first_bad_seq.value_or(0)) +
                      ": nothing from there on is credited");
    }
    for (const Json& bypass : summary.bypasses)
      lines.push_back("bypassed-control: " + hook_common::bypass_text(bypass));
    for (const std::string& unmet : verdict.unmet) lines.push_back("unmet: " + unmet);
    if (verdict.capped)
      lines.emplace_back("review capped: the round cap is reached without a clean round");
    // The gate is met only with no unmet item and no cap reached; a capped review with nothing
    // unmet still prints no "gate: met".
    if (verdict.unmet.empty() && !verdict.capped) lines.emplace_back("gate: met");
    ToolResult result;
    result.text = joined_lines(lines);
    Json data = summary.to_json();
    data["gate"] = verdict.to_json();
    data["chain_verified"] = summary.chain.ok;
    // first_bad_seq is null when the chain names no bad sequence.
    data["first_bad_seq"] = base::optional_json(summary.chain.first_bad_seq);
    data["bypasses"] = Json(summary.bypasses);
    result.structured = std::move(data);
    return result;
  }

  static ToolResult get_history(const fs::path& root, const Json& arguments) {
    // An absent or null limit takes the default. Anything that is not an integer counts as 0 and
    // is refused, like 0 or a negative number.
    std::int64_t limit = HISTORY_DEFAULT_LIMIT;
    if (const Json* given = find_member(arguments, "limit");
        given != nullptr && !given->is_null()) {
      limit = base::as_int64(*given).value_or(0);
      if (limit < 1) return ToolResult::failure("limit must be 1 or more.");
    }
    // A limit over the cap is cut to it rather than refused, and the text starts by saying so;
    // e.g. a limit above HISTORY_LIMIT_CAP runs as HISTORY_LIMIT_CAP.
    const bool capped = limit > HISTORY_LIMIT_CAP;
    limit = std::min(limit, HISTORY_LIMIT_CAP);
    services::history::Query query;
    query.limit = limit;
    query.cwd = root;
    display::json_shape::HistoryData data;
    const services::history::Summary summary =
        services::history::walk(root, query, [&](const display::json_shape::HistoryEntry& entry) {
          data.entries.push_back(entry);
          return true;
        });
    data.totals = summary.totals;

    std::vector<std::string> lines;
    if (capped)
      lines.push_back("velmor: at most " + std::to_string(HISTORY_LIMIT_CAP) + " commits a call.");
    if (summary.no_commits) lines.emplace_back("velmor: no commits yet on this branch.");
    for (const display::json_shape::HistoryEntry& entry : data.entries) {
      // A blank line comes before each entry except when nothing has been written yet.
      if (!lines.empty()) lines.emplace_back("");
      for (const std::string& line : display::history_view::entry_lines(entry))
        lines.push_back(display::output::render_markup(line, false));
    }
    if (summary.unreadable_notes > 0) {
      lines.push_back("velmor: " + std::to_string(summary.unreadable_notes) +
                      " note line(s) of another version read as no record.");
    }
    // The totals line is always written, after a blank line when anything came before it.
    if (!lines.empty()) lines.emplace_back("");
    lines.push_back(
        display::output::render_markup(display::history_view::totals_line(data.totals), false));
    ToolResult result;
    result.text = joined_lines(lines);
    Json structured = data.to_json();
    structured["limit"] = limit;
    structured["no_commits"] = summary.no_commits;
    structured["unreadable_notes"] = summary.unreadable_notes;
    result.structured = std::move(structured);
    return result;
  }

  // One memory in full: its heading, what it is about, and its body as stored, after `lines`.
  static ToolResult one_memory(const Json& memory, const std::string& label,
                               std::vector<std::string> lines, Json data) {
    // The heading is "name (key)", or the key alone when the memory has no name.
    const Json item = memory_json(memory, label, true);
    lines.push_back(item["name"].get<std::string>().empty()
                        ? item["key"].get<std::string>()
                        : item["name"].get<std::string>() + " (" + item["key"].get<std::string>() +
                              ")");
    std::vector<std::string> about;
    if (!item["category"].get<std::string>().empty())
      about.push_back("category " + item["category"].get<std::string>());
    for (const Json& tag : item["tags"]) about.push_back("#" + tag.get<std::string>());
    // The about line always holds at least the scope, after any category and "#tag" items.
    about.push_back("scope " + item["scope"].get<std::string>());
    lines.push_back(base::join(about, ", "));
    if (!item["description"].get<std::string>().empty())
      lines.push_back(item["description"].get<std::string>());
    // lines ends with an empty entry, so after joining and the "\n" below, a blank line separates
    // the heading block from the body.
    lines.emplace_back("");
    ToolResult result;
    // The body as stored: line breaks kept, other control characters blanked.
    std::string body;
    const std::string& content = item["content"].get_ref<const std::string&>();
    // The body is split into lines and rebuilt with each line's controls blanked, so its line
    // breaks survive while joined_lines is bypassed.
    for (std::string_view line : base::split_lines_basic(content))
      body += base::blank_controls(line) + '\n';
    result.text = joined_lines(lines) + "\n" + body;
    // Only the body's final newline is dropped, so the text does not end in an empty line.
    if (!result.text.empty() && result.text.back() == '\n') result.text.pop_back();
    data["memories"] = Json::array({item});
    result.structured = std::move(data);
    return result;
  }

  ToolResult get_memories(const Json& arguments) {
    memory_listing::ListingRequest request;
    request.key = text_argument(arguments, "key");
    request.filters = {text_argument(arguments, "search"), text_argument(arguments, "category"),
                       std::nullopt, text_argument(arguments, "tag")};
    // The scope is found from the working folder the server runs in, which serve moves to the
    // repository when --repo is given. The project and key are passed only when the scope is
    // connected; otherwise only personal memories can be read.
    services::context_scope::AutoScope scope = services::context_scope::find_auto_scope();
    services::context_scope::resolve_auto_api(scope);
    request.where.scope = "auto";
    request.where.repo_root = std::move(scope.repo_root);
    request.where.api_url = std::move(scope.api_url);
    if (scope.connected()) {
      request.where.scope_id = std::move(scope.project_id);
      request.where.api_key = std::move(scope.api_key);
    }
    // The bound is made before the listing and lives until the function returns, so the listing's
    // platform calls run under the five-second bound.
    const velmor::protocol::transport::NetworkBound bound(kNetworkBound);
    const memory_listing::MemoryListing listing = memory_listing::list_memories(request);

    std::vector<std::string> notes;
    for (const std::string& problem : listing.problems)
      notes.push_back("note: skipped personal store file " + problem);
    if (!listing.project_error.empty()) {
      notes.push_back("note: project memories unavailable (" + listing.project_error +
                      "); showing personal scope");
    }
    // Notes about skipped personal files and an unreachable project lead the text and are also in
    // the structure's notes.
    std::vector<std::string> lines = notes;
    const std::optional<std::string> source = memory_verbs::display_scope(listing.source);
    const std::string label = source.value_or("None");
    const std::vector<Json>& shown = listing.memories;
    // A key lookup that leaves exactly one memory, exact, fuzzy or a single candidate, shows it
    // whole; every other case lists an index.
    const bool whole = !listing.key_match.empty() && shown.size() == 1;
    // These key_match messages appear only when a key was given; an empty key_match means no key
    // lookup took place.
    if (listing.key_match == "fuzzy") {
      lines.push_back("No exact key '" + *request.key + "'; showing '" +
                      memory_service::memory_key(shown.front()) + "'.");
    } else if (listing.key_match == "candidates") {
      lines.push_back("No exact key '" + *request.key + "'; " + std::to_string(shown.size()) +
                      " partial matches:");
    } else if (listing.key_match == "none") {
      lines.push_back("No memory matching key '" + *request.key + "'.");
    }
    Json data = Json::object({{"key", base::optional_json(request.key)},
                              {"key_match", listing.key_match},
                              {"source", base::optional_json(source)},
                              {"total", shown.size()},
                              {"notes", notes}});
    if (whole) return one_memory(shown.front(), label, std::move(lines), std::move(data));
    Json memories = Json::array();
    // "No memories found" is said only for a filtered listing; a key with no match has already
    // said so above.
    if (shown.empty() && listing.key_match.empty())
      lines.emplace_back("No memories found for the current filters.");
    // At most BROWSE_CAP memories are listed, in both the text and the structure, while total
    // still counts them all.
    for (std::size_t i = 0; i < shown.size() && i < memory_verbs::BROWSE_CAP; ++i) {
      const Json item = memory_json(shown[i], label, false);
      std::string line = "- " + item["key"].get<std::string>();
      const std::string& name = item["name"].get_ref<const std::string&>();
      // The name is added only when it differs from the key, so a memory named by its key is not
      // listed twice.
      if (!name.empty() && name != item["key"].get<std::string>()) line += ": " + name;
      if (!item["description"].get<std::string>().empty())
        line += " \u2014 " + item["description"].get<std::string>();
      line += " [" + item["scope"].get<std::string>() + "]";
      lines.push_back(std::move(line));
      memories.push_back(item);
    }
    // When there are more than the cap, the text says how many of how many are shown and how to
    // narrow them.
    if (shown.size() > memory_verbs::BROWSE_CAP) {
      lines.push_back("(" + std::to_string(memory_verbs::BROWSE_CAP) + " of " +
                      std::to_string(shown.size()) + "; narrow with key, search, category or tag)");
    }
    if (!shown.empty() && listing.key_match.empty())
      lines.emplace_back("Call again with key to read one in full.");
    ToolResult result;
    result.text = joined_lines(lines);
    data["memories"] = std::move(memories);
    // facets are passed through only as an object; anything else becomes an empty object.
    data["facets"] = listing.facets.is_object() ? listing.facets : Json::object();
    result.structured = std::move(data);
    return result;
  }

  // The repository root and agent given at start; a null root makes every call fail.
  Options options_;
  std::vector<protocol::Tool> tools_;
  // Holds the loaded project map for the tool box's lifetime; cache() reads through it.
  state_views::MapCacheMemo memo_;
};

}  // namespace

// The server owns the returned box and calls tools() and call() on it.
std::unique_ptr<protocol::ToolBox> make_tool_box(Options options) {
  return std::make_unique<VelmorTools>(std::move(options));
}

// Name, version, title and the instructions that tell the agent when to call which tool.
protocol::ServerInfo server_info() {
  return {"velmor", VERSION, "velmor",
          "velmor knows this repository's architecture map, rules, memories and change loop. Call "
          "get_context "
          "before you change files or start a task, get_rules before a shell command you are "
          "unsure of, and "
          "get_loop_status to see what your change still needs, get_history to see how earlier "
          "changes went."};
}

}  // namespace velmor::commands::mcp_tools
