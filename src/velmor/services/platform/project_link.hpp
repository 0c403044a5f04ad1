#pragma once
// The link of a repository to a platform project: the project id as files and the platform give
// it, and the writing of the link into the project-local and the global configuration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmor/base/json.hpp"

namespace velmor::services::project_link {

// A project id as the platform or a file gives it: an integer, an integral number, or a text of
// decimal digits; nullopt for anything else.
std::optional<std::int64_t> project_id_number(const base::Json& value);

// The id as text: a text as is, a number in decimal (42.0 -> "42").
std::string project_id_text(const base::Json& value);

// Links the repository to `project_id`: `project_id` and `api_url` into the project-local
// configuration (`api_key_env` only when absent), then the root's entry of `projects` in the
// global configuration (as text). `saved` hears after each write what it saved, so a failure of
// the second leaves the first told. Failures reach the caller.
void connect_repo(const std::filesystem::path& repo_root, const base::Json& project_id,
                  const std::string& api_url, const std::function<void(const std::string&)>& saved);

}  // namespace velmor::services::project_link
