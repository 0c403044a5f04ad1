/*
 * get_context and get_impact, the tools that answer from the cached project map. Paths an agent
 * gives are checked to lie inside the repository, turned into the map's form and deduplicated by
 * place and place_all. A task's words can add more paths, but only quietly. The map comes from the
 * Call's memo, so repeated calls reuse one load. When the map is not usable, get_impact reports
 * the fact, while get_context falls back to the session-start rules and the memories by calling
 * get_rules and get_memories. Each view is written both as text lines and as JSON, and get_context
 * appends the repository's local rule documents.
 */
#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/mcp_server/tools_internal.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/map_cmd.hpp"
#include "velmor/services/cache/project_cache.hpp"
#include "velmor/services/impact/impact.hpp"
#include "velmor/services/impact/state_views.hpp"
#include "velmor/services/rules/rules_answer.hpp"
#include "velmor/services/rules/rules_local.hpp"
#include "velmor/tools/io_utils.hpp"

// The tools that read the project map: get_context and get_impact.

namespace velmor::mcp_server::tools::detail {

namespace fs = std::filesystem;
namespace impact = services::impact;
namespace state_views = services::state_views;
namespace rules_answer = services::rules_answer;
namespace rules_local = services::rules_local;
using base::find_member;

namespace {

// Elements named for facts that a task's words touch when it names no file.
constexpr std::size_t kTaskElements = 10;

// Only non-blank text items are kept. An absent member, a non-array or items of another kind give
// an empty list with no error.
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
  std::optional<std::string> rel;
  std::string refusal;
};

// resolve_safe_path returns either a resolved path or a message. A message that mentions traversal
// becomes the outside-the-repository refusal. Any other message is passed on without its "Error: "
// prefix, which is 7 characters.
Placed place(const fs::path& root, const std::string& given) {
  const std::variant<fs::path, std::string> resolved =
      velmor::tools::io_utils::resolve_safe_path(given, root);
  if (std::holds_alternative<std::string>(resolved)) {
    const std::string& why = std::get<std::string>(resolved);
    if (why.find("traversal") != std::string::npos) {
      return {std::nullopt, base::quoted_form(given) + " is outside the repository (" +
                                root.string() + "); velmor answers for files inside it only"};
    }
    return {std::nullopt,
            base::quoted_form(given) + ": " + (why.starts_with("Error: ") ? why.substr(7) : why)};
  }
  // The map's form is built from the path as given, joined to root when relative, and not from
  // where its links lead. The check above covers where links lead.
  const fs::path path(given);
  const std::string rel =
      repo::map_cmd::normalize_filepath((path.is_absolute() ? path : root / path).string(), root);
  return {rel, ""};
}

// The map's forms of the files, each once, in the order given; the refusal of the first one
// outside the repository.
struct PlacedFiles {
  std::vector<std::string> rels;
  std::string refusal;
};

// With quietly set, refusals are dropped and the bad path is simply skipped. Otherwise only the
// first refusal is kept, and callers fail the whole call on it. An empty normalized form or an
// exact duplicate is skipped. For example, ["src/a.cpp", "src/a.cpp"] gives one entry.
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
  const services::project_cache::PlatformLink link = services::project_cache::platform_link(root);
  // A map that exists but cannot be used, or a project connected to the platform, fails. Only an
  // unconnected repository without a map gets a normal answer, with a null map member and advice
  // on filling the cache.
  if (load.status == state_views::MapStatus::unusable || link.connected())
    return ToolResult::failure(state_views::map_problem(load, link));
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

std::string element_text(const std::string& dot_path, const Json* state) {
  // Gives, for example, "Parser (core.parser)": the display name followed by its dot path.
  return impact::get_element_display_name(dot_path, state) + " (" + dot_path + ")";
}

std::string rule_text(const impact::RuleRecord& rule) {
  // The rule's type is passed through base::upper, followed by its label, with the slug in
  // brackets.
  return base::upper(rule.type) + ": " + rule.label + " [" + rule.slug + "]";
}

Json rules_json(const std::vector<impact::RuleRecord>& rules) {
  Json list = Json::array();
  for (const auto& rule : rules) list.push_back(rule.to_json());
  return list;
}

// ---- views as text and data -----------------------------------------------------------------

Json file_view_json(const state_views::FileView& view) {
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
  // tracked is derived from whether the file has any element, not read from a separate flag. An
  // untracked file still appears, with empty lists.
  return Json::object({{"file", view.rel},
                       {"tracked", !view.elements.empty()},
                       {"elements", std::move(elements)},
                       {"rules", rules_json(view.rules)}});
}

void file_view_text(std::vector<std::string>& lines, const state_views::FileView& view) {
  // An untracked file gets a single line and no rules section, even when view.rules is not empty.
  if (view.elements.empty()) {
    lines.push_back(view.rel + ": not tracked in map");
    return;
  }
  lines.push_back(view.rel);
  for (const auto& element : view.elements) {
    lines.push_back("  - " + element.name + " (" + element.dot_path + ")");
    for (const auto& entry : element.entries) {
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

void impact_text(std::vector<std::string>& lines, const impact::ImpactResult& found,
                 const Json* state) {
  // Each section appears only when it has content. An impact with no elements, rules or unmapped
  // files adds nothing.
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

// Any value other than an object becomes an empty object, so relevant_facts is always an object.
Json facts_json(const Json& facts) { return facts.is_object() ? facts : Json::object(); }

void facts_text(std::vector<std::string>& lines, const Json& facts, const Json* state) {
  if (!facts.is_object() || facts.empty()) return;
  lines.push_back("Facts your task touches:");
  for (const auto& [dot_path, list] : facts.items()) {
    lines.push_back("- " + element_text(dot_path, state) + ":");
    // An element whose facts are not an array still gets its heading line, with no facts under it.
    if (!list.is_array()) continue;
    for (const Json& fact : list) lines.push_back("    " + base::yaml_text_form(fact));
  }
}

// The display name of each element an answer names, by its dot path: the text names them so.
Json element_names(const impact::ImpactResult& found, const Json& facts, const Json* state) {
  // The names cover the elements in both the impact and the facts. A path present in both is
  // written twice with the same name.
  Json names = Json::object();
  for (const auto& [dot_path, files] : found.affected_elements)
    names[dot_path] = impact::get_element_display_name(dot_path, state);
  if (facts.is_object()) {
    for (const auto& [dot_path, list] : facts.items())
      names[dot_path] = impact::get_element_display_name(dot_path, state);
  }
  return names;
}

// The local rule documents after an answer's lines and in its structure, when configured.
void add_local_rules(const fs::path& root, std::vector<std::string>& lines, Json& data) {
  // nullopt means no local documents are configured, and then nothing is added. Otherwise a blank
  // line separates the documents from the answer above them.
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
ToolResult without_map(const Call& call, const state_views::MapLoad& load) {
  // A failure from missing_map is returned as it is. Only the non-error case gains the
  // session_start rules and an unfiltered memory listing, each called through with() so root,
  // agent and map memo carry over.
  ToolResult result = missing_map(call.root, load);
  if (result.is_error) return result;
  const ToolResult rules = get_rules(call.with(Json::object({{"phase", "session_start"}})));
  const ToolResult memories = get_memories(call.with(Json::object()));
  result.text += "\n\n" + rules.text + "\n\nMemories:\n" + memories.text;
  // Each part as its own tool gives it: a model that reads only the structure reads all.
  result.structured["rules"] =
      rules.is_error ? Json::object({{"error", rules.text}}) : rules.structured;
  result.structured["memories"] = memories.structured;
  return result;
}

// The facts of the project state that share the task's words: among the elements the files
// touch, or (no file named) among all, the first few.
Json task_facts(const std::string& task, bool files_named, const impact::ImpactResult& found,
                const Json& state) {
  std::vector<std::string> dot_paths;
  // With files named, the facts are searched only among the elements those files touch. Otherwise
  // every element of the state is searched, and the result is cut to kTaskElements.
  if (files_named) {
    for (const auto& [dot_path, touched] : found.affected_elements) dot_paths.push_back(dot_path);
  } else {
    const Json elements = impact::collect_state_elements(state);
    for (const auto& [dot_path, element] : elements.items()) dot_paths.push_back(dot_path);
  }
  Json facts =
      facts_json(impact::filter_facts_by_tokens(impact::tokenize(task), dot_paths, &state));
  // The cut applies only when no file was named. For example, 14 matching elements give the first
  // 10 in the object's iteration order.
  if (files_named || facts.size() <= kTaskElements) return facts;
  Json first = Json::object();
  for (const auto& [dot_path, list] : facts.items()) {
    if (first.size() == kTaskElements) break;
    first[dot_path] = list;
  }
  return first;
}

}  // namespace

ToolResult get_context(const Call& call) {
  const fs::path& root = call.root;
  const Json& arguments = call.arguments;
  const std::vector<std::string> given = list_argument(arguments, "files");
  const std::optional<std::string> task = text_argument(arguments, "task");
  // Neither a usable file nor a task means there is nothing to answer. Blank items are already
  // gone from given at this point.
  if (given.empty() && !task) {
    return ToolResult::failure(
        "Give the files you are about to read or change (files), the task you are "
        "starting (task), or both.");
  }
  // Explicitly named files are placed loudly, so the first one outside the repository fails the
  // whole call.
  PlacedFiles files = place_all(root, given, false);
  if (!files.refusal.empty()) return ToolResult::failure(files.refusal);
  std::vector<std::string> named;
  if (task) {
    // Words of a task that look like paths are only words when they lead out of the repository.
    for (std::string& rel :
         place_all(root, impact::extract_file_paths_from_plan(*task), true).rels) {
      // Task paths already among the given files are skipped. named records only the files the
      // task added, in their order, for the named_in_task member.
      if (std::find(files.rels.begin(), files.rels.end(), rel) == files.rels.end()) {
        named.push_back(rel);
        files.rels.push_back(std::move(rel));
      }
    }
  }
  // When the map is not ok, the answer falls back to without_map. Every argument check above has
  // already passed by then.
  const state_views::MapLoad& load = call.maps.load(paths::platform_dir(root));
  if (load.status != state_views::MapStatus::ok) return without_map(call, load);
  const state_views::MapCache& map = load.cache;
  // A null state still allows file views and impact, but the task facts below are skipped.
  const Json* state = map.state_data ? &*map.state_data : nullptr;

  std::vector<std::string> lines;
  Json views = Json::array();
  for (const std::string& rel : files.rels) {
    const state_views::FileView view =
        state_views::file_view(map, rel, {.facts = true, .entries = true, .rules = true});
    file_view_text(lines, view);
    views.push_back(file_view_json(view));
  }
  const impact::ImpactResult found = state_views::files_impact(map, files.rels);
  if (!files.rels.empty()) {
    // The header is inserted at the front after the file views were written, so it comes first in
    // the text. The impact section appears only when elements or rules were found. Unmapped files
    // alone do not open it.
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
  // Facts need both a task and the map's state data. Without state, relevant_facts stays an empty
  // object.
  if (task && state != nullptr) {
    facts = task_facts(*task, !files.rels.empty(), found, *state);
    if (!facts.empty()) lines.emplace_back("");
    facts_text(lines, facts, state);
    // The "no fact" sentence is added only when the task named no file either, because the answer
    // would otherwise say nothing about it.
    if (files.rels.empty() && facts.empty())
      lines.emplace_back("No fact of the project state shares its words.");
  }

  ToolResult result;
  result.structured = Json::object({{"files", std::move(views)},
                                    {"named_in_task", named},
                                    {"impact", found.to_json()},
                                    {"element_names", element_names(found, facts, state)},
                                    {"relevant_facts", std::move(facts)}});
  // Local documents are added to both lines and structure before the text is joined, so the text
  // includes them.
  add_local_rules(root, lines, result.structured);
  result.text = joined_lines(lines);
  return result;
}

ToolResult get_impact(const Call& call) {
  const fs::path& root = call.root;
  const Json& arguments = call.arguments;
  const std::vector<std::string> given = list_argument(arguments, "files");
  const Json* staged_value = find_member(arguments, "staged");
  // staged counts only as a boolean true. Any other value, or an absent one, means the uncommitted
  // change.
  const bool staged =
      staged_value != nullptr && staged_value->is_boolean() && staged_value->get<bool>();
  if (!given.empty() && staged) return ToolResult::failure("Give files or staged, not both.");
  // The scope is "files", "staged" or "uncommitted". It sets the header wording and the
  // structure's scope member.
  std::string scope = given.empty() ? (staged ? "staged" : "uncommitted") : "files";
  std::vector<std::string> files;
  if (!given.empty()) {
    PlacedFiles placed = place_all(root, given, false);
    if (!placed.refusal.empty()) return ToolResult::failure(placed.refusal);
    files = std::move(placed.rels);
  } else {
    // Only the paths of the status listing are used; their statuses are ignored. These paths do
    // not pass through place.
    const repo::map_cmd::FileStatuses statuses =
        staged ? repo::map_cmd::get_staged_files_with_status(root)
               : repo::map_cmd::get_uncommitted_files_with_status(root);
    for (const auto& [path, status] : statuses) files.push_back(path);
  }
  const state_views::MapLoad& load = call.maps.load(paths::platform_dir(root));
  // Unlike get_context, a missing map gives only the missing-map answer, with no rules or memories
  // added.
  if (load.status != state_views::MapStatus::ok) return missing_map(root, load);
  const state_views::MapCache& map = load.cache;
  const Json* state = map.state_data ? &*map.state_data : nullptr;

  std::vector<std::string> lines;
  // With no files, impact_text below still runs, on an empty impact.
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
  // The element names come from the impact alone, since get_impact has no task facts.
  data["element_names"] = element_names(found, Json::object(), state);
  // has_map reports whether the map data itself is present, separately from the state data the
  // names rely on.
  data["has_map"] = base::truthy(map.map_data);
  data["scope"] = std::move(scope);
  data["files"] = files;
  result.structured = std::move(data);
  return result;
}

}  // namespace velmor::mcp_server::tools::detail
