#pragma once
// What every command stands on: the repository context (root, git, project-local configuration,
// API context and context mode, kept in velmor/repo/ and reachable here by their names), the
// attestation checks and the hook payload.

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/local_config.hpp"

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

// ---- attestations and hook payload ------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> V2_PRIMITIVES = {
    "architecture", "data_model",   "data_flows",        "rules",
    "capabilities", "surface_area", "external_services", "tech_stack",
};
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES = {"spec", "ticket",
                                                                            "bug-fix", "ad-hoc"};
inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES = {
    "feature", "bug-fix", "refactor", "docs", "test", "chore"};
// The change-slug rule; a text is a slug when it matches as a whole, with nothing after it
// (not even a line break).
inline constexpr std::string_view CHANGE_SPEC_SLUG_RE = "^[a-z0-9][a-z0-9_-]*$";
bool is_change_spec_slug(std::string_view text);

// (errors, warnings) of a parsed attestation, in the order the checks produce them.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_attestation_fields(
    const Json& data);

// The valid change slugs under provenance.velmor_change_specs, in list order; empty for any
// other shape.
std::vector<std::string> extract_change_spec_slugs(const Json& parsed);

// The values of the example attestation that stand for what each commit writes itself; an
// attestation copied without replacing them attests nothing. `field` is a dotted path.
struct ExamplePlaceholder {
  std::string_view field;
  std::string_view value;
};
inline constexpr std::array<ExamplePlaceholder, 5> EXAMPLE_PLACEHOLDERS = {{
    {"staged_diff_hash", "<hash of the staged diff>"},
    {"agent_session_id", "<the agent's session id>"},
    {"summary", "Add retry with backoff to the upload client"},
    {"provenance.velmor_change_specs", "upload-retry"},
    {"changes.data_flows.summary", "Uploads retry three times with exponential backoff"},
}};

// One line per field that still holds its example placeholder (in a list: as one of its
// entries), in the order of EXAMPLE_PLACEHOLDERS.
std::vector<std::string> example_placeholders_left(const Json& attestation);

// The attestation text with its `agent_session_id` line written plain when it is quoted and
// the id reads the same without quotes, so the line has one form wherever it is looked for.
// Any other text comes back unchanged.
std::string with_plain_session_id(std::string_view text);

// The attestation text with the top-level line `slug: <slug>` added first (after a leading
// "---" line), when it has no `slug` of its own: the change an archived attestation shows for its
// commit. Any text that would not read back as the same mapping plus that member comes back
// unchanged.
std::string with_top_level_slug(std::string_view text, std::string_view slug);

// The text without a leading and a trailing "---" line, trimmed, lines joined with LF.
std::string strip_yaml_delimiters(std::string_view content);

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

}  // namespace velmor::commands::groundwork
