/*
 * Defines the tools the server offers and the ToolBox that runs them. Each tool is a row of a
 * fixed table that pairs its listed name, title and description with a function that builds its
 * input schema and with a handler. VelmorTools turns the table into the protocol's Tool list once
 * at construction. On each call it finds the row by name and runs its handler with the repository
 * root, the agent, the shared maps_ memo, the arguments and `_meta`. The schema builders cap
 * texts, paths and file lists, so protocol::argument_problem refuses oversized arguments before
 * any handler runs.
 */
#include "velmor/mcp_server/tools.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/mcp_server/tools_internal.hpp"
#include "velmor/services/impact/state_views.hpp"
#include "velmor/services/rules/rules_service.hpp"
#include "velmor/version.hpp"

namespace velmor::mcp_server::tools {

namespace fs = std::filesystem;
using base::find_member;
using base::Json;
using protocol::ToolResult;

namespace detail {

// Only a string member counts; a member of any other type is treated as absent, just as a missing
// one is.
const Json* text_member(const Json& arguments, std::string_view key) {
  const Json* value = find_member(arguments, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// A blank text is treated like a missing one, so a handler can fall back to its default for
// either.
std::optional<std::string> text_argument(const Json& arguments, std::string_view key) {
  const Json* value = text_member(arguments, key);
  if (value == nullptr || base::is_blank(value->get_ref<const std::string&>())) return std::nullopt;
  return value->get<std::string>();
}

// Each line passes through base::blank_controls before it is joined with '\n', and the final
// newline is removed, so an empty list gives an empty text and one line has no trailing break.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += base::blank_controls(line) + '\n';
  if (!text.empty()) text.pop_back();
  return text;
}

}  // namespace detail

namespace {

// ---- the tools' schemas ---------------------------------------------------------------------

Json text_property(std::string description) {
  // Every free-text argument shares the MAX_TEXT_CHARS cap, which the protocol engine counts in
  // characters, not bytes.
  return Json::object(
      {{"type", "string"}, {"maxLength", MAX_TEXT_CHARS}, {"description", std::move(description)}});
}

// The list is capped by count with MAX_FILES and each path with MAX_PATH_CHARS; the engine checks
// the count first.
Json files_property(std::string description) {
  return Json::object({{"type", "array"},
                       {"items", Json::object({{"type", "string"}, {"maxLength", MAX_PATH_CHARS}})},
                       {"maxItems", MAX_FILES},
                       {"description", std::move(description)}});
}

// additionalProperties false closes every tool's schema, so an unknown argument name is refused
// with the list of accepted ones.
Json object_schema(Json properties) {
  return Json::object(
      {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}});
}

// No property is required: the description asks for files, a task or both, but the schema lets an
// empty call through to the handler.
Json context_schema() {
  return object_schema(Json::object(
      {{"files", files_property("Files you are about to read or change, relative to the "
                                "repository root.")},
       {"task", text_property("What you are about to do, in a sentence or a plan.")}}));
}

Json memories_schema() {
  return object_schema(
      Json::object({{"key", text_property("The key of one memory to show in full.")},
                    {"category", text_property("Only memories of this category.")},
                    {"tag", text_property("Only memories with this tag.")},
                    {"search", text_property("Only memories whose text holds these words.")}}));
}

Json impact_schema() {
  return object_schema(Json::object(
      {{"files", files_property("Files to weigh, relative to the repository root.")},
       {"staged",
        Json::object({{"type", "boolean"}, {"description", "The staged change only."}})}}));
}

// The enum is built from services::rules::PHASES, so the engine refuses any other phase and lists
// the allowed ones.
Json rules_schema() {
  Json phases = Json::array();
  for (std::string_view phase : services::rules::PHASES) phases.push_back(std::string(phase));
  return object_schema(Json::object(
      {{"phase",
        Json::object(
            {{"type", "string"}, {"enum", std::move(phases)}, {"description", "The phase."}})},
       {"command", text_property("A shell command you are about to run.")}}));
}

// An empty closed schema: any argument at all is refused, with the message "this tool takes:
// none".
Json loop_status_schema() { return object_schema(Json::object()); }

// The range 1 to HISTORY_LIMIT_CAP appears only in the description; the schema itself demands only
// a whole number.
Json history_schema() {
  return object_schema(Json::object(
      {{"limit",
        Json::object(
            {{"type", "integer"},
             {"description", "How many commits, 1 to " + std::to_string(HISTORY_LIMIT_CAP) +
                                 " (default " + std::to_string(HISTORY_DEFAULT_LIMIT) + ")."}})}}));
}

// ---- the table ------------------------------------------------------------------------------

// One tool: how `tools/list` names it, and what answers its calls.
struct Entry {
  const char* name;
  const char* title;
  const char* description;
  // A builder rather than a value: it is called once in each VelmorTools constructor, so each tool
  // box holds its own schema objects.
  Json (*schema)();
  detail::Handler handler;
};

// In the order `tools/list` gives them.
const std::array<Entry, 6> kTools{{
    {GET_CONTEXT, "Project context",
     "What velmor's project map knows before you read or change files or start a task: for each "
     "file the architecture elements it belongs to (with their facts, methods and role) and the "
     "rules that apply to it, the impact of the files together, the facts the task's words "
     "touch, and the project's own rule documents. Give the files, the task, or both; file "
     "paths named in the task are looked up too.",
     &context_schema, &detail::get_context},
    {GET_MEMORIES, "Memories",
     "The memories of this repository and of your personal store, merged as `velmor memory show` "
     "merges them. Without arguments, an index; `key` shows one memory in full.",
     &memories_schema, &detail::get_memories},
    {GET_IMPACT, "Change impact",
     "The architecture elements and rules a change touches, and its files the map does not "
     "cover: of the given files, else of the staged change (`staged`), else of every "
     "uncommitted change.",
     &impact_schema, &detail::get_impact},
    {GET_RULES, "Project rules",
     "The project rules velmor's hooks would give you: those that apply at a phase "
     "(session_start, pre_commit with the guardrail verdicts over the staged change, pre_push), "
     "or those enforced on a shell command before it runs, with the project's own rule "
     "documents where the hooks give them. Give `phase` or `command`.",
     &rules_schema, &detail::get_rules},
    {GET_LOOP_STATUS, "Change loop status",
     "Your change's loop: its stage, the milestones credited, waves and review "
     "round, and what is still unmet before you may stop or commit.",
     &loop_status_schema, &detail::get_loop_status},
    {GET_HISTORY, "Change history",
     "How the last commits of this branch were made, newest first, as `velmor log` lists them: "
     "each commit's verdict, the change it ended (milestones credited of those required, "
     "review rounds, test runs, bypassed controls, how long it took), the agent, model and "
     "sessions, tokens and cost; then the totals.",
     &history_schema, &detail::get_history},
}};

// ---- the tool box ---------------------------------------------------------------------------

class VelmorTools : public protocol::ToolBox {
 public:
  // Copies the table into the Tool list once; tools() returns this same vector, unchanged, for the
  // box's lifetime.
  explicit VelmorTools(Options options) : options_(std::move(options)) {
    for (const Entry& entry : kTools)
      tools_.push_back({entry.name, entry.title, entry.description, entry.schema()});
  }

  const std::vector<protocol::Tool>& tools() const override { return tools_; }

  ToolResult call(const protocol::Tool& tool, const Json& arguments, const Json& meta) override {
    // Without a repository root, each tool call fails as a result naming the directory the server
    // started in, rather than as a protocol error; tools/list still works.
    if (!options_.repo_root) {
      return ToolResult::failure("Not in a git repository: velmor's MCP server was started in " +
                                 fs::current_path().string() + ", outside any repository.");
    }
    // Finds the table row by name. The engine passes a Tool taken from tools(), so the failure
    // after the loop is reached only for a Tool built elsewhere.
    for (const Entry& entry : kTools) {
      if (tool.name == entry.name)
        return entry.handler({*options_.repo_root, options_.agent, maps_, arguments, meta});
    }
    return ToolResult::failure("No tool " + tool.name + ".");
  }

 private:
  Options options_;
  std::vector<protocol::Tool> tools_;
  // A member, so it persists across calls for the tool box's lifetime.
  services::state_views::MapCacheMemo maps_;
};

}  // namespace

std::unique_ptr<protocol::ToolBox> make_tool_box(Options options) {
  return std::make_unique<VelmorTools>(std::move(options));
}

// The title equals the name. The instructions text reaches clients in the initialize and
// server/discover answers.
protocol::ServerInfo server_info() {
  return {"velmor", VERSION, "velmor",
          "velmor knows this repository's architecture map, rules, memories and change loop. Call "
          "get_context "
          "before you change files or start a task, get_rules before a shell command you are "
          "unsure of, and "
          "get_loop_status to see what your change still needs, get_history to see how earlier "
          "changes went."};
}

}  // namespace velmor::mcp_server::tools
