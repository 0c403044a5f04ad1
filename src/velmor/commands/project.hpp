#pragma once
// The `project` command group: create a platform project (and connect this repository to it),
// list the key's projects, show the repository's link and fetch the linked project's metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::commands::project {

// Declares the group, registered on the root group as "project".
cli::Command project();

// Links the repository to `project_id`: `project_id` and `api_url` into the project-local
// configuration (`api_key_env` only when absent), the root's entry of `projects` in the global
// configuration (as text), each followed by its success line. Failures reach the caller.
void connect_repo(const std::filesystem::path& repo_root, const base::Json& project_id, const std::string& api_url);

// A project id as the platform or a file gives it: an integer, an integral number, or a text of
// decimal digits; nullopt for anything else.
std::optional<std::int64_t> project_id_number(const base::Json& value);

// The id as text: a text as is, a number in decimal (42.0 -> "42").
std::string project_id_text(const base::Json& value);

}  // namespace velmor::commands::project
