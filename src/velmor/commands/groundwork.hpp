#pragma once
// What every command stands on: the repository root and git helpers, the project-local
// configuration with its legacy forms, legacy clean-up and `.gitignore` upkeep, the API context
// and context mode, the attestation checks and the hook payload.

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::commands::groundwork {

using base::Json;

// ---- repository root and git ----------------------------------------------------------------

// The working directory or its nearest ancestor holding a `.git` entry (directory or file);
// nullopt outside a repository. The innermost repository wins.
std::optional<std::filesystem::path> find_repo_root();

// find_repo_root(), or the command error "Not in a git repository" (exit status 1).
std::filesystem::path get_repo_root();

// git could not be started at all (not on PATH); carries the operating system's words.
class GitStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The attestation file never counts in the staged diff it attests: staged with the rest (what
// `git add -A` does), it would change the very hash it states.
inline constexpr std::string_view ATTESTATION_EXCLUDE_PATHSPEC = ":(top,exclude).commit-attestation.yaml";

// The shell pipeline that prints the staged-diff hash, for a user to paste.
inline constexpr std::string_view STAGED_DIFF_HASH_COMMAND =
    "git diff --staged -- ':(top,exclude).commit-attestation.yaml' | sed 's/\\r$//' | sha256sum | cut -d' ' -f1";

// SHA-256 (lowercase hex) of `git diff --staged` (the attestation file left out) as bytes, every
// CR LF folded to LF. Runs in the working directory without a time limit; the exit status is
// not examined.
std::string get_staged_diff_hash();

// `git config user.name`, trimmed, or "unknown". Runs in the working directory.
std::string get_git_user_name();

// {"git_author_name", "git_author_email"} from git's settings in `repo_root` (5 seconds per
// call), an empty one filled from GIT_AUTHOR_NAME / GIT_AUTHOR_EMAIL; members only when
// non-empty; nullopt when both are empty, or when git times out or cannot be started.
std::optional<Json> detect_git_author(const std::filesystem::path& repo_root);

// ---- project-local configuration --------------------------------------------------------------

// A write refused because it would destroy or leak something: a configuration file that
// exists but cannot be parsed, a target outside the repository or behind a symbolic link.
class RefusedWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The project-local configuration (a new mapping per call): the canonical
// `.velmor/.platform/config.yaml`; without it the legacy `.velmor/config.yaml` (first
// converted from `.velmor/config.json` when only that exists), or a plain-file `.velmor`
// holding a JSON object. A canonical file that exists but is unusable reads as empty and hides
// the legacy places. A `config.json` that is a symbolic link is not converted. Never fails.
Json load_local_config(const std::filesystem::path& repo_root);

// The same mapping load_local_config() gives, for commands that only read: a legacy
// `.velmor/config.json` is read where it is (a symbolic link is ignored, as the conversion
// ignores it) and nothing is converted or written. Never fails.
Json read_local_config(const std::filesystem::path& repo_root);

// The one way to change the project-local configuration. Under an exclusive lock on
// `.velmor/.platform/config.yaml.lock` (reached without following a link; a lock not had
// within 10 seconds is an error), loads it as load_local_config() does, hands the mapping to
// `change`, and saves it as save_local_config() does when `change` altered it; returns the
// mapping as it now stands. Whatever `change` throws passes through and nothing is saved.
//
//   groundwork::update_local_config(repo_root, [&](Json& config) { config["project_id"] = id; });
Json update_local_config(const std::filesystem::path& repo_root,
                         const std::function<void(Json&)>& change);

// Writes `config` (a mapping) as the whole canonical file under the same lock, keys sorted
// at every level, creating the folders; 0600 through a temporary file and a rename. Prefer
// update_local_config() for a change. Refuses (RefusedWriteError) when the canonical file
// exists but cannot be read or parsed as a mapping, is a symbolic link, or would land outside
// the repository (a link on the way); other failures (filesystem_error, runtime_error for the
// lock) reach the caller.
void save_local_config(const std::filesystem::path& repo_root, const Json& config);

// True when the canonical, the legacy YAML or the legacy JSON file exists (not for a
// plain-file `.velmor`).
bool local_config_exists(const std::filesystem::path& repo_root);

namespace detail {
// Turns `.velmor/config.json` into `.velmor/config.yaml` when only the JSON file exists.
// Never fails; what it cannot read or parse stays untouched.
void migrate_local_config_json_to_yaml(const std::filesystem::path& repo_root);
}  // namespace detail

// True when `path` (whose last parts may not exist yet) stays inside `root` once both are
// resolved, links included; the root itself counts as inside. False when either cannot be
// resolved.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// ---- legacy residue and .gitignore ------------------------------------------------------------

// The lines the tool keeps in a repository's `.gitignore`, in this order. Each names a path at
// the top level only: an unanchored "agent/" would hide every folder of that name at any depth.
inline constexpr std::array<std::string_view, 8> VELMOR_GITIGNORE_ENTRIES = {
    ".velmor/.platform/", ".velmor/changes/", ".velmor/.loop-override", "/velmor/",
    "/.entire/",          "/.agents/",        "/agent/",                "/skills-lock.json",
};

// Moves `.velmor/attestations`, `.velmor/cache` and `.velmor/log.jsonl` into
// `.velmor/.platform/.trash/<UTC date>/` and folds `.velmor/config.yaml` into the canonical
// configuration (canonical keys win), deleting it once that is saved. Returns the names
// handled, in that order. Does nothing unless both `.velmor/` and `.velmor/.platform/` are
// directories inside the repository; a legacy `config.yaml` that is a symbolic link is not
// merged. Failures of single steps leave their entry where it is.
std::vector<std::string> cleanup_legacy_repo_residue(const std::filesystem::path& repo_root);

// Turns a plain-file `.velmor` holding a JSON object into the `.velmor/` directory with that
// object as the canonical configuration. The file is kept aside until the configuration is
// saved, and put back if saving fails (the error then reaches the caller). A file that is not
// a JSON object is given up and `.velmor/` becomes an empty directory; one that is not UTF-8,
// and a symbolic link, stay where they are.
void migrate_velmor_file_to_dir(const std::filesystem::path& repo_root);

// The entries whose path the repository already tracks (`git ls-files` in `repo_root` lists
// something under it), in order: ignoring them would silently keep new files there out of
// every commit. None when git cannot be asked.
std::vector<std::string> gitignore_entries_hiding_tracked(const std::filesystem::path& repo_root,
                                                          std::span<const std::string_view> entries);

// Appends to `<repo_root>/.gitignore` every entry that is not already a whole line of it
// (LF, CR LF or CR ending a line) and returns those added, in order. An entry anchored with a
// leading "/" is also present as the unanchored line older releases wrote. Rewrites the file only
// when something was added, with LF line ends and one final line break. Read and write
// errors and a `.gitignore` that is not UTF-8 reach the caller; one that is a symbolic link is
// refused (RefusedWriteError).
std::vector<std::string> ensure_gitignore(const std::filesystem::path& repo_root,
                                          std::span<const std::string_view> entries);

// ---- API context and context mode -------------------------------------------------------------

// The built-in API URL, used when no layer names one.
std::string_view default_api_url();

// An API URL as a message shows it: without any user:password part, control characters
// neutralised.
std::string api_url_for_message(std::string_view url);

// The key and URL of the project-local configuration alone: its `api_key`, else the variable
// named by `api_key_env`; its `api_url`.
struct LocalApiPair {
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
};
LocalApiPair resolve_local_api_key(const std::filesystem::path& repo_root);

// The API key (empty when none is configured) and URL, highest first: VELMOR_API_KEY /
// VELMOR_API_URL, the project-local configuration (only with a root), the global
// configuration, the defaults. Command errors (exit 1): a URL that is not https ("API URL must
// use HTTPS: <url>"), and a repository whose own api_url would receive a key that did not come
// from that same file, at another host than the user's own layers name.
// Where the key or the URL in use came from.
enum class ApiSource {
  none,         // no key anywhere
  built_in,     // the built-in URL
  global,       // ~/.velmor/config.yaml
  project,      // the project-local configuration's own value
  project_env,  // the variable the project-local `api_key_env` names
  environment,  // VELMOR_API_KEY / VELMOR_API_URL
};
struct ApiContext {
  std::string api_key;
  std::string api_url;
  ApiSource key_source = ApiSource::none;
  ApiSource url_source = ApiSource::built_in;
};
ApiContext resolve_api_context(const std::optional<std::filesystem::path>& repo_root = {});

// The same resolution without stopping: `refusal` holds the one-line error that
// resolve_api_context would stop with (empty when it would return `context`).
struct ApiInspection {
  ApiContext context;
  std::string refusal;
};
ApiInspection inspect_api_context(const std::optional<std::filesystem::path>& repo_root = {});

// "connected" (with the project id and key) or "local" (project id and key none); the root is
// none outside a repository. The URL passes the same checks as resolve_api_context.
struct ContextMode {
  std::string mode;
  std::optional<std::filesystem::path> repo_root;
  std::optional<std::string> project_id;
  std::optional<std::string> api_key;
  std::string api_url;
};
ContextMode resolve_context_mode(bool force_local = false);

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
// The same on standard input.
std::optional<Json> read_hook_payload(std::chrono::milliseconds limit = HOOK_PAYLOAD_TIMEOUT);
// The same decision for text already read.
std::optional<Json> parse_hook_payload(std::string_view text);

}  // namespace velmor::commands::groundwork
