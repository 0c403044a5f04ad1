#pragma once
// The `skills` command group: `show` lists skills of the personal store, the project's cache or
// a hosted scope (in its automatic mode the personal ones merged with the project's), `add`
// stores a markdown text as a personal or hosted skill. Also the reader of the repository's
// skill cache and the skills' public form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::skill_verbs {

// The largest skill text read: a cached skill file or the source of `skills add`.
inline constexpr std::uintmax_t MAX_SKILL_BYTES = 4 * 1024 * 1024;

// (front matter, body) of a cached skill file: a text starting with "---" is cut at the first
// two "---" into front matter and body (trimmed). A text without that, a front matter that is
// not YAML or not a mapping, gives an empty mapping and the whole text.
std::pair<base::Json, std::string> parse_skill_md(std::string_view text);

// The cached skills of a repository's platform folder: the `skills/*.md` files (sorted by name;
// none gives nullopt), else the value of `skills.json`; nullopt without either, or when the
// JSON file is unusable. Files that are not regular, too large or unreadable are skipped.
std::optional<base::Json> read_skills_from_cache(const std::filesystem::path& cache_dir);

// A skill mapping as its JSON item (id, owningScope, scopeId, status, metadata, slug, content,
// enabled, contextType, source?).
json_shape::SkillItem public_skill(const base::Json& raw, std::string_view default_scope,
                                   const base::Json& default_scope_id);

// "velmor", "system", "custom", "personal", other provenances unchanged, none "unknown".
std::string source_label(const std::optional<std::string>& source);

// Declares the group, registered on the root group as "skills".
cli::Command skills();

}  // namespace velmor::commands::skill_verbs
