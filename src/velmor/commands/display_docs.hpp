#pragma once
// Printers of the deprecated `show` views: local documents configured in place of the
// platform's rules or architecture, the hint shown when neither is configured, and the text
// forms of the cached rules and map.
//
// Formatters return markup text for the console (see display/output.hpp); every value taken
// from the cache is escaped and stripped of control characters, so it prints literally.
// Same module as display.hpp: inside namespace velmor::commands, reach the console layer as
// `velmor::display::output`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::commands::cache_view {

using base::Json;

// The largest local document printed.
inline constexpr std::uintmax_t LOCAL_DOC_CAP = 4ull * 1024 * 1024;

// The local documents configured under `key` ("local_rules_path" or "local_arch_path"): the
// configured text as a path, taken from `repo_root` when relative; nullopt when the key is
// missing, not text or empty.
std::optional<std::filesystem::path> get_local_path(const Json& config, std::string_view key,
                                                    const std::filesystem::path& repo_root);

// Prints the local documents at `path`, which must lie inside `repo_root` (links resolved): a
// file as one section titled by its name, a folder as one section per regular file directly
// in it (hidden ones left out), by name. Markdown files (.md, .markdown) are rendered as
// markdown; other text prints as written. Anything that cannot be shown (missing, outside the
// repository, too large, not UTF-8, an empty folder) prints one error line and ends the
// command with exit status 1.
void print_local_docs(const std::filesystem::path& path, const std::filesystem::path& repo_root);

// The hint for a view whose documents are neither linked nor configured locally; `kind` is
// "rules" or "architecture".
void no_docs_configured(std::string_view kind);

// The cached rules as the rules view prints them: one section titled "Project Rules".
void print_rules_section(const Json& rules);

// The cached code map (zozidazez.yaml): per element dot path its evidence files, with their
// methods and role when the map gives them.
std::string format_declarative_map(const Json& map_data);

}  // namespace velmor::commands::cache_view
