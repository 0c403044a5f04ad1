#pragma once
// The `memory` command group: `show` lists, searches and prints memories of the personal store
// and the hosted scopes (in its automatic mode the personal ones merged with the project's),
// `add` (also `save`) stores one, `archive` and `restore` change one's status. Diagnostics go
// to standard error, so that with --json standard output carries the envelope alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::memory_verbs {

// One memory as its JSON item: id (its own, else "<scope>:memory:<key>"), owningScope (its
// "scope", else the default), scopeId (its own, else the default id when the scope is the
// default), status, metadata, key, content, then the rest of its public form.
display::json_shape::MemoryItem contract_memory(const base::Json& memory,
                                                std::string_view default_scope,
                                                const base::Json& default_scope_id);

// Declares the group, registered on the root group as "memory".
cli::Command memory();

}  // namespace velmor::commands::memory_verbs
