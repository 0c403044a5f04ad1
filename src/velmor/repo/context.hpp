#pragma once
// Where a command runs: the repository root, and the API key and URL it talks to with the
// context mode they give.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::repo {

// The working directory or its nearest ancestor holding a `.git` entry (directory or file);
// nullopt outside a repository. The innermost repository wins.
std::optional<std::filesystem::path> find_repo_root();

// The nearest folder at or above `dir` (made absolute) holding a `.git` entry, a symbolic link
// counting as one without being followed; nullopt when there is none.
std::optional<std::filesystem::path> find_repo_root_of(const std::filesystem::path& dir);

// find_repo_root(), or the command error "Not in a git repository" (exit status 1).
std::filesystem::path get_repo_root();

// The built-in API URL, used when no layer names one.
std::string_view default_api_url();

// An API URL as a message shows it: without any user:password part, the values of its query
// and fragment blanked (a token may travel there), control characters neutralised.
std::string api_url_for_message(std::string_view url);

// A text (git's error about a remote, say) with each URL in it shown as api_url_for_message
// shows one.
std::string urls_for_message(std::string_view text);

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

}  // namespace velmor::repo
