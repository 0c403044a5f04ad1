#pragma once
// Shared by the source files of the Codex CLI adapter only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/log.hpp"

namespace velmor::agents::codex_link::detail {

// The module's logger; every best-effort failure goes here at debug level.
inline constexpr auto& log = velmor::base::log<"velmor_precommit.agents.codex_link">;

// The words of a failed rollout read: the system's for an errno, else why it was not read.
std::string read_error_text(int error_number);

// Whether `name` matches "rollout-*.jsonl".
bool is_rollout_name(std::string_view name);

// Calls `visit` for every entry below `root`, at any depth, whose file name satisfies
// `wanted`, in the order the folders list them; stops when `visit` returns false.
// Folders reached through symbolic links are not entered; folders that cannot be listed
// are passed over.
void search_below(const std::filesystem::path& root,
                  const std::function<bool(std::string_view name)>& wanted,
                  const std::function<bool(const std::filesystem::path& entry)>& visit);

}  // namespace velmor::agents::codex_link::detail
