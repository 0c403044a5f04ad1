#include "velmor/commands/diagram_verbs.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "velmor/commands/groundwork.hpp"
#include "velmor/services/cache/project_cache.hpp"

namespace velmor::commands::diagram_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace project_cache = services::project_cache;
using base::Json;
using json_shape::DiagramConnection;
using json_shape::DiagramData;
using json_shape::DiagramDimensions;
using json_shape::DiagramElement;
using json_shape::DiagramFlow;
using json_shape::DiagramFlowStep;
using json_shape::DiagramPosition;

namespace {

constexpr const char* kDiagramHelp =
    "Show diagram geometry projections.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor diagram show architecture --json\n"
    "    velmor diagram show data-flow --json";

constexpr const char* kShowHelp =
    "Display the graph for MODE (architecture or data-flow).\n"
    "\n"
    "Prints JSON only (--json is required): the diagram view of the velmor desktop app reads "
    "it.";

// A member whose truth value is false counts as missing; one of the wrong kind as well. The
// empty stand-ins are made on first use: made before main, every run would pay for them.
const Json& list_member(const Json& owner, std::string_view key) {
  static const Json kEmptyList = Json::array();
  const Json* value = base::find_member(owner, key);
  return value != nullptr && value->is_array() ? *value : kEmptyList;
}

// A text member; absent when missing, null or not text.
std::optional<std::string> text_member(const Json& owner, std::string_view key) {
  const Json* value = base::find_member(owner, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The two numbers `first` and `second` of the object `key` of an element; nullopt unless both
// are there.
template <class Pair>
std::optional<Pair> number_pair(const Json& element, std::string_view key, std::string_view first,
                                std::string_view second) {
  const Json* pair = base::find_member(element, key);
  if (pair == nullptr || !pair->is_object()) return std::nullopt;
  const Json* a = base::find_member(*pair, first);
  const Json* b = base::find_member(*pair, second);
  if (a == nullptr || !a->is_number() || b == nullptr || !b->is_number()) return std::nullopt;
  return Pair{a->get<double>(), b->get<double>()};
}

std::optional<DiagramPosition> position_of(const Json& element) {
  return number_pair<DiagramPosition>(element, "position", "x", "y");
}

std::optional<DiagramDimensions> dimensions_of(const Json& element) {
  return number_pair<DiagramDimensions>(element, "dimensions", "width", "height");
}

// A connection end or type: "" when missing; nullopt (the connection is left out) when it is
// there but not text.
std::optional<std::string> connection_field(const Json& item, std::string_view key) {
  const Json* value = base::find_member(item, key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::vector<DiagramFlow> build_flows(const Json& raw_flows, const Json& index) {
  std::vector<DiagramFlow> flows;
  if (!raw_flows.is_object()) return flows;
  for (const auto& [name, flow] : raw_flows.items()) {
    if (!flow.is_object()) continue;
    DiagramFlow out;
    out.name = name;
    for (const Json& step : list_member(flow, "steps")) {
      if (!step.is_object()) continue;
      DiagramFlowStep row;
      row.raw_element = text_member(step, "element");
      if (row.raw_element) row.element = text_member(index, *row.raw_element);
      row.description = text_member(step, "description");
      out.steps.push_back(std::move(row));
    }
    flows.push_back(std::move(out));
  }
  return flows;
}

}  // namespace

DiagramData build_diagram_data(std::string_view mode, const Json& diagram, const Json& raw_flows) {
  DiagramData data;
  data.available = true;
  data.mode = std::string(mode);
  const Json* geometry =
      base::find_member(base::object_member(diagram, "metadata"), "geometry_available");
  data.geometry_available = geometry != nullptr && base::truthy(*geometry);

  for (const auto& [slug, element] : base::object_member(diagram, "elements").items()) {
    if (!element.is_object()) continue;
    DiagramElement row;
    row.slug = slug;
    row.name = text_member(element, "name");
    row.type = text_member(element, "type");
    row.position = position_of(element);
    row.dimensions = dimensions_of(element);
    row.parent = text_member(element, "parent");
    const Json* boundary = base::find_member(element, "is_boundary");
    row.is_boundary = boundary != nullptr && base::truthy(*boundary);
    data.elements.push_back(std::move(row));
  }

  for (const Json& item : list_member(diagram, "connections")) {
    if (!item.is_object()) continue;
    auto source = connection_field(item, "source");
    auto target = connection_field(item, "target");
    auto type = connection_field(item, "type");
    if (!source || !target || !type) continue;
    DiagramConnection row{std::move(*source), std::move(*target), std::move(*type), text_member(item, "protocol")};
    data.connections.push_back(std::move(row));
  }

  if (mode == "data-flow")
    data.flows = build_flows(raw_flows, base::object_member(diagram, "data_flow_element_index"));
  if (!data.geometry_available) data.reason = "geometry_unavailable";
  return data;
}

namespace {

void show(const std::string& mode) {
  const fs::path repo_root = groundwork::get_repo_root();
  std::optional<Json> diagram = project_cache::read_diagram(repo_root);
  if (!diagram &&
      project_cache::hydrate_declarative_cache(repo_root, project_cache::DIAGRAM_KIND)) {
    diagram = project_cache::read_diagram(repo_root);
  }
  if (!diagram) {
    DiagramData none;
    none.available = false;
    none.mode = mode;
    none.reason = "no_analysis";
    json_shape::emit(none);
    return;
  }
  Json raw_flows;
  if (mode == "data-flow") {
    project_cache::StateCategory flows =
        project_cache::read_state_category(repo_root, "data_flows");
    if (!flows.present &&
        project_cache::hydrate_declarative_cache(repo_root, project_cache::STATE_KIND)) {
      flows = project_cache::read_state_category(repo_root, "data_flows");
    }
    if (flows.value) raw_flows = std::move(*flows.value);
  }
  json_shape::emit(build_diagram_data(mode, *diagram, raw_flows));
}

}  // namespace

cli::Command diagram() {
  cli::Command group = cli::Command::group("diagram", kDiagramHelp);
  cli::Command& show_cmd = group.command("show", kShowHelp);
  show_cmd.argument("mode").choice({"architecture", "data-flow"});
  show_cmd.flag({"--json"}, "as_json").help("Emit the versioned diagram contract (for tooling).");
  show_cmd.callback([](cli::Context& ctx) {
    if (!ctx.flag("as_json")) ctx.fail("velmor diagram show currently requires --json.");
    show(ctx.text("mode").value_or(""));
  });
  return group;
}

}  // namespace velmor::commands::diagram_verbs
