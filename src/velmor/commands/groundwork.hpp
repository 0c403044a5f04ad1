#pragma once
// What every command stands on: the repository context (root, git, project-local configuration,
// API context and context mode, kept in velmor/repo/) and the attestation's vocabulary (kept in
// velmor/services/attestation), both reachable here by their names, and the hook payload.

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/services/attestation/attestation.hpp"

namespace velmor::commands::groundwork {

using base::Json;

using repo::find_repo_root;
using repo::get_repo_root;

using repo::ATTESTATION_EXCLUDE_PATHSPEC;
using repo::detect_git_author;
using repo::DiffHash;
using repo::get_git_user_name;
using repo::get_staged_diff_hash;
using repo::GitStartError;
using repo::hash_diff;
using repo::STAGED_DIFF_HASH_COMMAND;

using repo::load_local_config;
using repo::local_config_exists;
using repo::read_local_config;
using repo::RefusedWriteError;
using repo::resolves_inside;
using repo::save_local_config;
using repo::update_local_config;
namespace detail {
using repo::detail::migrate_local_config_json_to_yaml;
}  // namespace detail

using repo::cleanup_legacy_repo_residue;
using repo::ensure_git_exclude;
using repo::ensure_gitignore;
using repo::gitignore_entries_hiding_work;
using repo::migrate_velmor_file_to_dir;
using repo::VELMOR_GITIGNORE_ENTRIES;

using repo::api_url_for_message;
using repo::ApiContext;
using repo::ApiInspection;
using repo::ApiSource;
using repo::ContextMode;
using repo::default_api_url;
using repo::inspect_api_context;
using repo::LocalApiPair;
using repo::resolve_api_context;
using repo::resolve_context_mode;
using repo::resolve_local_api_key;

// ---- attestations (services/attestation) and hook payload -------------------------------------

using services::attestation::EXAMPLE_PLACEHOLDERS;
using services::attestation::example_placeholders_left;
using services::attestation::ExamplePlaceholder;
using services::attestation::extract_change_spec_slugs;
using services::attestation::strip_yaml_delimiters;
using services::attestation::V2_PRIMITIVES;
using services::attestation::VALID_PROVENANCE_TYPES;
using services::attestation::VALID_TASK_TYPES;
using services::attestation::validate_attestation_fields;
using services::attestation::with_plain_session_id;
using services::attestation::with_top_level_slug;

// How long a hook waits for its payload on standard input.
inline constexpr std::chrono::milliseconds HOOK_PAYLOAD_TIMEOUT{10'000};

// The JSON object on the input `in`; nullopt for a terminal, no input, blank or invalid text,
// or any other JSON value. Reading ends at the end of input, as soon as the text read is a
// whole object (a writer may keep the pipe open), or after `limit`: then what was read
// decides, so an input that is never closed gives no payload instead of a hook that hangs.
// A stream without a descriptor (one in memory) is read to its end.
std::optional<Json> read_hook_payload(std::FILE* in,
                                      std::chrono::milliseconds limit = HOOK_PAYLOAD_TIMEOUT);
// The same on the input of the command's run: standard input, unless the run was handed
// another stream.
std::optional<Json> read_hook_payload(std::chrono::milliseconds limit = HOOK_PAYLOAD_TIMEOUT);
// The same decision for text already read.
std::optional<Json> parse_hook_payload(std::string_view text);

// The agent session the payload names: `session_id`, else Cursor's `conversation_id`.
std::optional<std::string> payload_session_id(const std::optional<Json>& payload);

// The most a hook run waits on the platform, all its network calls together.
inline constexpr std::chrono::seconds HOOK_NETWORK_BOUND{5};

// Runs a hook path under the network bound above: any failure, an exit with a failure status
// included, is logged at debug level and ends with status 0 and no output of ours; `report`, when
// given, is told the reason (a git hook may show it to the user on standard error). An exit with
// status 0 passes through.
int guarded(const base::Logger& log, std::string_view what, const std::function<int()>& body,
            const std::function<void(std::string_view reason)>& report = {});

// The slugs of the changes in flight in the working folder's repository, as the shell
// completions offer them: read only (no settle step), empty outside a repository. A failure to
// read them throws; `velmor __complete` then offers nothing.
std::vector<std::string> slugs_in_flight();

}  // namespace velmor::commands::groundwork
