#pragma once
// The `skills` command group: `show` lists skills of the personal store, the project's cache or
// a hosted scope (in its automatic mode the personal ones merged with the project's), `add`
// stores a markdown text as a personal or hosted skill. Also the skills' public form.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::skill_verbs {

// A skill mapping as its JSON item (id, owningScope, scopeId, status, metadata, slug, content,
// enabled, contextType, source?).
display::json_shape::SkillItem public_skill(const base::Json& raw, std::string_view default_scope,
                                            const base::Json& default_scope_id);

// "velmor", "system", "custom", "personal", other provenances unchanged, none "unknown".
std::string source_label(const std::optional<std::string>& source);

// Declares the group, registered on the root group as "skills".
cli::Command skills();

}  // namespace velmor::commands::skill_verbs
