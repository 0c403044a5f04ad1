#pragma once
// The `diagram` group: `diagram show MODE --json` turns the cached diagram (and, for the
// data-flow view, the cached state's data flows) into one versioned JSON line for the desktop
// front end's diagram canvas.

#include <optional>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::diagram_verbs {

// Declares the group, registered on the root group as "diagram".
cli::Command diagram();

// The record of one view from a cached diagram (a mapping) and, for "data-flow", the state's
// `data_flows` category (any value; only a mapping yields flows). Entries of the wrong kind
// are left out; values of the wrong kind read as absent.
display::json_shape::DiagramData build_diagram_data(std::string_view mode,
                                                    const base::Json& diagram,
                                                    const base::Json& raw_flows);

}  // namespace velmor::commands::diagram_verbs
