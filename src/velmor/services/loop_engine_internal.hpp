#pragma once
// Helpers shared by the loop engine's source files; not part of its interface.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::loop_engine::detail {

// The loop engine's logger.
inline constexpr auto& log = base::log<"velmor_precommit.services.loop_engine">;

// A YAML file whose top level is a mapping; nullopt when missing, not a regular file,
// larger than `cap`, not YAML or not a mapping.
std::optional<base::Json> read_yaml_mapping(const std::filesystem::path& path, std::uintmax_t cap);

// Throws LoopError "invalid slug: 'x'" unless `slug` may become part of a path.
void require_valid_slug(std::string_view slug);

// The lock beside the slug's state file (`<slug>.yaml.lock`), reached from the repository
// without following links; the gate counter's read-change-write holds it.
utils::filelock::Lock lock_state(const std::filesystem::path& repo_root, std::string_view slug);

}  // namespace velmor::services::loop_engine::detail
