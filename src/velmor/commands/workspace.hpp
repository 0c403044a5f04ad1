#pragma once
// The `workspace` command group: the machine's list of folders the user works in. `show` prints
// the union of the folders registered under `workspaces` of the global configuration and those
// mapped under `projects`; `add` registers one folder. Clients take their default from the first
// entry, so the order of the union is part of what they rely on.

#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::workspace {

// The folder's normal form: a leading "~" expanded, made absolute against the working folder,
// every symbolic link resolved; parts that do not exist stay as written. Never fails for a
// missing path. Folders are looked up in `projects` under the same form.
std::string resolved(std::string_view path);

// Registered folders first, in the order they were added, then folders known only through
// `projects`, in the mapping's order. Duplicates go by exact text; entries that are not text
// are left out.
std::vector<display::json_shape::Workspace> union_of(const base::Json& config);

// Declares the group, registered on the root group as "workspace".
cli::Command workspace();

}  // namespace velmor::commands::workspace
