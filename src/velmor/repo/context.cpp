// Repository root, the API context and the context mode.

#include "velmor/repo/context.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/repo/local_config.hpp"

#ifndef VELMOR_DEFAULT_API_URL
// Build-time override point for the built-in URL; default_api_url returns it, and the API context
// falls back to it when neither the global configuration nor the environment names a URL.
#define VELMOR_DEFAULT_API_URL "https://platform.invalid"
#endif

namespace velmor::repo {

namespace fs = std::filesystem;

namespace {

constexpr auto& context_log = base::log<"velmor_precommit.repo.context">;

}  // namespace

// ---- repository root ------------------------------------------------------------------------

std::optional<fs::path> find_repo_root() {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable working directory from throwing, so the
  // caller just gets nullopt.
  fs::path dir = fs::current_path(ec);
  if (ec) {
    context_log().debug("no working directory: {}", ec.message());
    return std::nullopt;
  }
  while (true) {
    // A `.git` file counts as well as a directory. An error from exists() counts as "not here",
    // and the search goes on upward.
    if (fs::exists(dir / ".git", ec)) return dir;
    fs::path parent = dir.parent_path();
    // At the filesystem root, parent_path() returns the same path, which ends the walk.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<fs::path> find_repo_root_of(const fs::path& dir) {
  std::error_code ec;
  // Normalising first collapses `..` and `.` parts, so each parent_path() step below moves to a
  // real lexical ancestor.
  fs::path at = fs::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  for (;; at = at.parent_path()) {
    // symlink_status does not follow links, so even a dangling `.git` link stops the search here.
    if (fs::exists(fs::symlink_status(at / ".git", ec))) return at;
    if (at == at.parent_path()) return std::nullopt;
  }
}

fs::path get_repo_root() {
  if (auto root = find_repo_root()) return *root;
  throw cli::CommandError("Not in a git repository");
}

// ---- API context ----------------------------------------------------------------------------

namespace {

// A configuration value as text: texts as they are, integers in decimal (YAML types an
// unquoted number); anything else counts as absent.
std::optional<std::string> config_text(const Json& config, const char* key) {
  // Only strings and integers come back as text: an unquoted `42` becomes "42", while floats,
  // booleans and nested values count as absent.
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return base::dump_json(*it);
  return std::nullopt;
}

// Finer than ApiSource, because the refusal check must tell a key written in the repository file
// from one read through its `api_key_env` variable.
enum class KeySource { none, global, local_literal, local_env, environment };

struct LocalLayer {
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
  KeySource source = KeySource::none;
};

// A non-empty literal `api_key` wins and `api_key_env` is then ignored. An empty literal falls
// through to the variable. An unset variable leaves the key absent with source none.
LocalLayer local_layer(const Json& config) {
  LocalLayer layer;
  if (!config.is_object() || config.empty()) return layer;
  layer.api_url = config_text(config, "api_url");
  std::optional<std::string> key = config_text(config, "api_key");
  if (key && !key->empty()) {
    layer.api_key = key;
    layer.source = KeySource::local_literal;
    return layer;
  }
  std::string variable = config_text(config, "api_key_env").value_or("");
  if (!variable.empty()) {
    if (std::optional<std::string> value = base::env_value(variable.c_str())) {
      layer.api_key = std::move(*value);
      layer.source = KeySource::local_env;
    }
  }
  return layer;
}

// The parts of a URL that decide where a request goes.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> parse_origin(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin;
  origin.scheme = base::lower(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends any user:password part, which plays no role in where a request goes.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, and a port may follow only after ':'. Otherwise the
  // last ':' splits host from port.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = base::lower(host);
  origin.port = std::string(port);
  if (origin.port.empty()) {
    if (origin.scheme == "https") origin.port = "443";
    if (origin.scheme == "http") origin.port = "80";
  }
  return origin;
}

bool same_origin(std::string_view a, std::string_view b) {
  std::optional<Origin> left = parse_origin(a);
  std::optional<Origin> right = parse_origin(b);
  // If either URL fails to parse, the two are not the same origin, so the refusal below still
  // applies.
  return left && right && left->scheme == right->scheme && left->host == right->host &&
         left->port == right->port;
}

// The query or fragment `part` with every value blanked ("token=tok_1&x" -> "token=&"): a
// value, or a bare item, may be a secret.
std::string blanked_values(std::string_view part) {
  std::string out;
  std::size_t start = 0;
  // Using `<=` lets an empty trailing item after a final separator run once. Separators are
  // copied, names up to and including '=' are kept, and bare items vanish.
  while (start <= part.size()) {
    const std::size_t end = std::min(part.find_first_of("&;", start), part.size());
    const std::string_view item = part.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) out.append(item.substr(0, equals + 1));
    if (end == part.size()) break;
    out.push_back(part[end]);
    start = end + 1;
  }
  return out;
}

// A URL for messages: without any user:password part and with the values of its query and
// fragment blanked (a token may travel there), control characters neutralised.
std::string url_for_message(std::string_view url) {
  std::string shown(url);
  std::size_t colon = shown.find("://");
  if (colon != std::string::npos) {
    std::size_t start = colon + 3;
    std::size_t end = shown.find_first_of("/?#", start);
    if (end == std::string::npos) end = shown.size();
    std::size_t at = shown.rfind('@', end - 1);
    if (at != std::string::npos && at >= start && end > start) shown.erase(start, at + 1 - start);
  }
  const std::size_t fragment = shown.find('#');
  const std::size_t query = shown.find('?');
  const std::string_view whole(shown);
  std::string kept(whole.substr(0, std::min(query, fragment)));
  // A '?' after the '#' belongs to the fragment, so the query is handled only when it comes first.
  if (query < fragment) {
    kept += "?" + blanked_values(whole.substr(query + 1, fragment == std::string::npos
                                                             ? std::string_view::npos
                                                             : fragment - query - 1));
  }
  if (fragment != std::string::npos) kept += "#" + blanked_values(whole.substr(fragment + 1));
  shown = std::move(kept);
  for (char& c : shown) {
    // Replacing control bytes with '?' keeps line breaks and terminal escapes out of a one-line
    // message.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

std::string host_for_message(std::string_view url) {
  std::optional<Origin> origin = parse_origin(url);
  if (!origin) return url_for_message(url);
  std::string host = origin->host;
  bool default_port = (origin->scheme == "https" && origin->port == "443") ||
                      (origin->scheme == "http" && origin->port == "80");
  if (!default_port) host += ":" + origin->port;
  return url_for_message(host);
}

}  // namespace

std::string_view default_api_url() { return VELMOR_DEFAULT_API_URL; }

std::string api_url_for_message(std::string_view url) { return url_for_message(url); }

std::string urls_for_message(std::string_view text) {
  const auto in_scheme = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  };
  std::string out;
  std::size_t done = 0;
  // Each "://" is taken as the middle of a URL. The scheme is walked back from it, but never into
  // text already rewritten, and the URL runs to the next whitespace, quote, angle bracket or
  // backtick.
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    if (at < done) continue;
    std::size_t start = at;
    while (start > done && in_scheme(text[start - 1])) --start;
    // A "://" with no scheme characters before it is not a URL and stays in the text as it is.
    if (start == at) continue;
    std::size_t end = at + 3;
    while (end < text.size() &&
           std::string_view(" \t\r\n'\"<>`").find(text[end]) == std::string_view::npos)
      ++end;
    out.append(text.substr(done, start - done));
    out += url_for_message(text.substr(start, end - start));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

// Returns the project-local layer alone, without its source and without the HTTPS or origin checks
// that inspect_api_context applies.
LocalApiPair resolve_local_api_key(const fs::path& repo_root) {
  LocalLayer layer = local_layer(load_local_config(repo_root));
  return LocalApiPair{layer.api_key, layer.api_url};
}

namespace {

ApiSource source_of(KeySource source) {
  switch (source) {
    case KeySource::none: return ApiSource::none;
    case KeySource::global: return ApiSource::global;
    case KeySource::local_literal: return ApiSource::project;
    case KeySource::local_env: return ApiSource::project_env;
    case KeySource::environment: return ApiSource::environment;
  }
  // Reached only for a value outside the enumerators.
  return ApiSource::none;
}

}  // namespace

// The layers are applied from lowest to highest (global, then project-local, then environment),
// each overriding the one before. `user_url` and `url_from_repository` record what the final
// origin check needs.
ApiInspection inspect_api_context(const std::optional<fs::path>& repo_root) {
  Json global = config::settings::load_config();

  ApiInspection inspection;
  ApiContext& context = inspection.context;
  KeySource key_source = KeySource::none;
  if (std::optional<std::string> key = config_text(global, "api_key"); key && !key->empty()) {
    context.api_key = *key;
    key_source = KeySource::global;
  }
  // The URL of the user's own layers (global or default, later the environment): the only
  // place a repository's URL may send a key that did not come from the repository itself.
  std::string user_url(default_api_url());
  // Unlike config_text, any non-null api_url is taken here; non-strings are written out as JSON
  // text.
  if (auto it = global.find("api_url"); it != global.end() && !it->is_null()) {
    user_url = it->is_string() ? it->get<std::string>() : base::dump_json(*it);
    context.url_source = ApiSource::global;
  }
  context.api_url = user_url;

  bool url_from_repository = false;
  if (repo_root) {
    LocalLayer local = local_layer(read_local_config(*repo_root));
    if (local.api_key && !local.api_key->empty()) {
      context.api_key = *local.api_key;
      key_source = local.source;
    }
    if (local.api_url && !local.api_url->empty()) {
      context.api_url = *local.api_url;
      context.url_source = ApiSource::project;
      url_from_repository = true;
    }
  }

  if (std::optional<std::string> key = base::env_value("VELMOR_API_KEY")) {
    context.api_key = std::move(*key);
    key_source = KeySource::environment;
  }
  // An environment URL replaces the repository's URL and also becomes the user's own, so the
  // origin check no longer applies.
  if (std::optional<std::string> url = base::env_value("VELMOR_API_URL")) {
    context.api_url = *url;
    context.url_source = ApiSource::environment;
    user_url = std::move(*url);
    url_from_repository = false;
  }
  context.key_source = source_of(key_source);

  if (!context.api_url.starts_with("https://")) {
    inspection.refusal = "API URL must use HTTPS: " + url_for_message(context.api_url);
  } else if (url_from_repository && !context.api_key.empty() &&
             key_source != KeySource::local_literal && !same_origin(context.api_url, user_url)) {
    // A repository may name its own platform, but only its own key goes there: a key from the
    // user's environment or global configuration is never routed by a cloned repository.
    inspection.refusal =
        "Refusing to send your API key to " + host_for_message(context.api_url) +
        ", the API URL set by this repository's .velmor configuration. To trust it, set "
        "VELMOR_API_URL or api_url in ~/.velmor/config.yaml.";
  }
  return inspection;
}

ApiContext resolve_api_context(const std::optional<fs::path>& repo_root) {
  ApiInspection inspection = inspect_api_context(repo_root);
  if (!inspection.refusal.empty()) throw cli::CommandError(inspection.refusal);
  return std::move(inspection.context);
}

ContextMode resolve_context_mode(bool force_local) {
  ContextMode result;
  result.repo_root = find_repo_root();
  // Resolution runs even when force_local is set, so an HTTPS or origin refusal throws in local
  // mode too.
  ApiContext context = resolve_api_context(result.repo_root);
  result.api_url = context.api_url;
  result.mode = "local";
  if (force_local) return result;
  std::optional<std::string> project_id;
  if (result.repo_root)
    project_id = config_text(load_local_config(*result.repo_root), "project_id");
  // Connected mode needs both a non-empty project id and a key. With either missing, the mode
  // stays "local" and the key is not copied out.
  if (project_id && !project_id->empty() && !context.api_key.empty()) {
    result.mode = "connected";
    result.project_id = project_id;
    result.api_key = context.api_key;
  }
  return result;
}

}  // namespace velmor::repo
