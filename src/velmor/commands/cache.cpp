#include "velmor/commands/cache.hpp"

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <system_error>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/mcp_server/cache.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"

namespace velmor::commands::cache {

namespace fs = std::filesystem;
namespace http_client = protocol::http_client;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto instance = base::logger("velmor_precommit.commands._cache");
  return instance;
}

fs::path cache_file(const fs::path& repo_root, std::string_view kind) {
  return paths::platform_dir(repo_root) / (std::string(kind) + ".yaml");
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(path, ec);
}

// Why the cache file of `kind` may not be written, or empty when it may.
std::string write_refusal(const fs::path& repo_root, const fs::path& target) {
  const fs::path folder = target.parent_path();
  for (const fs::path& step : {paths::repo_dir(repo_root), folder, target}) {
    if (is_link(step)) return step.string() + " is a symbolic link";
  }
  if (!groundwork::resolves_inside(repo_root, target)) return target.string() + " leads outside the repository";
  return {};
}

}  // namespace

StateCategory read_state_category(const fs::path& repo_root, std::string_view category) {
  StateCategory result;
  std::optional<Json> state = mcp_server::cache::load_cache_mapping(cache_file(repo_root, STATE_KIND));
  if (!state) return result;
  result.present = true;
  const Json* value = base::find_member(*state, category);
  if (value != nullptr && !value->is_null()) result.value = *value;
  return result;
}

std::optional<Json> read_diagram(const fs::path& repo_root) {
  return mcp_server::cache::load_cache_mapping(cache_file(repo_root, DIAGRAM_KIND));
}

bool hydrate_declarative_cache(const fs::path& repo_root, std::string_view kind) {
  if (kind != STATE_KIND && kind != DIAGRAM_KIND) return false;
  const Json config = groundwork::read_local_config(repo_root);
  const Json* project_id = base::find_member(config, "project_id");
  if (project_id == nullptr || !base::truthy(*project_id)) {
    log()->debug("{} not fetched: no project id", kind);
    return false;
  }
  const groundwork::ApiContext api = groundwork::resolve_api_context(repo_root);
  return hydrate_declarative_cache(repo_root, kind, *project_id, api.api_key, api.api_url);
}

bool hydrate_declarative_cache(const fs::path& repo_root, std::string_view kind,
                               const Json& project_id, std::string_view api_key,
                               std::string_view api_url) {
  if (kind != STATE_KIND && kind != DIAGRAM_KIND) return false;
  if (api_key.empty()) {
    log()->debug("{} not fetched: no API key", kind);
    return false;
  }

  http_client::Request request;
  request.path =
      http_client::project_path(project_id) + "/cache/" + http_client::path_segment(kind);
  std::string yaml_text;
  try {
    const http_client::Response response = http_client::send(api_url, api_key, request);
    const Json* content = response.json ? base::find_member(*response.json, "content") : nullptr;
    if (content == nullptr || !content->is_string()) {
      log()->debug("{} not fetched: HTTP {}: unexpected answer", kind, response.status);
      return false;
    }
    yaml_text = content->get<std::string>();
  } catch (const http_client::PlatformError& e) {
    // 404 means the project has not been analysed yet.
    log()->debug("{} not fetched: {}", kind, e.what());
    return false;
  }

  const base::YamlLoad parsed = base::load_yaml(yaml_text);
  if (!parsed.ok() || !parsed.value.is_object()) {
    log()->debug("{} not stored: the content is no YAML mapping", kind);
    return false;
  }
  const fs::path target = cache_file(repo_root, kind);
  if (const std::string refusal = write_refusal(repo_root, target); !refusal.empty()) {
    log()->debug("{} not stored: {}", kind, refusal);
    return false;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The folder may have been created through a link that appeared meanwhile: check again.
  if (const std::string refusal = write_refusal(repo_root, target); ec || !refusal.empty()) {
    log()->debug("{} not stored: {}", kind, ec ? ec.message() : refusal);
    return false;
  }
  std::string error;
  if (!base::atomic_write(target, yaml_text, std::nullopt, &error)) {
    log()->debug("{} not stored: {}", kind, error);
    return false;
  }
  return true;
}

}  // namespace velmor::commands::cache
