#pragma once
// Shared between the files of the state group. Each command file declares its command on
// the group through one function listed here and in the group's command table.

#include <filesystem>
#include <optional>
#include <string>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/state_verbs.hpp"

namespace velmor::commands::state_verbs {

// One per command, in the group's declaration order.
void declare_show(cli::Command& group);
void declare_lookup(cli::Command& group);
void declare_context(cli::Command& group);
void declare_impact(cli::Command& group);

// ---- show and its views -------------------------------------------------------------------------

void _show_category_json(const std::string& category);
void _show_overview(const Json& data, const std::optional<std::filesystem::path>& cache_dir = std::nullopt);
std::optional<std::string> _extract_system_name(const std::filesystem::path& cache_dir);
void _show_system_context(const std::filesystem::path& cache_dir);
std::optional<Json> _load_map_data(const std::optional<std::filesystem::path>& cache_dir);
void _show_category(const Json& data, const std::string& category, bool verbose = false,
                    const std::optional<std::filesystem::path>& cache_dir = std::nullopt);
void _show_entry(const Json& data, const std::string& entry_path, bool verbose,
                 const std::filesystem::path& cache_dir);
void _append_map_evidence(std::vector<std::string>& lines, const Json& map_data, const std::string& entry_path);

// ---- impact -------------------------------------------------------------------------------------

// The newest plan file: repository and project plan folders pooled, the global one only when
// both hold none. A usage error (exit 2) naming the places looked at when there is none.
std::string _resolve_latest_plan(const std::optional<std::filesystem::path>& repo_root);

// Largest cache file the group reads; larger ones count as unusable.
inline constexpr std::uintmax_t MAX_CACHE_FILE_BYTES = mcp_server::cache::MAX_CACHE_FILE_BYTES;

}  // namespace velmor::commands::state_verbs
