#include "velmor/services/cache/project_cache.hpp"

#include <sys/stat.h>


#include <memory>
#include <stdexcept>
#include <string>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/services/cache/cache_reader.hpp"

namespace velmor::services::project_cache {

namespace fs = std::filesystem;
namespace http_client = protocol::http_client;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.project_cache">;

fs::path cache_file(const fs::path& repo_root, std::string_view kind) {
  return paths::platform_dir(repo_root) / (std::string(kind) + ".yaml");
}

// Writes the cache file of `kind`. The cache folder is reached from the root one folder at a
// time without following a link, so nothing planted on the way sends the write elsewhere; a
// link in the file's own place is left alone. Throws with the reason when nothing is written.
void store(const fs::path& repo_root, std::string_view kind, std::string_view yaml_text) {
  const fs::path target = cache_file(repo_root, kind);
  const std::string name = target.filename().string();
  const base::UniqueFd dir =
      base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()), true);
  if (base::entry_kind_at(dir.get(), name) == S_IFLNK) {
    throw std::runtime_error(target.string() + " is a symbolic link");
  }
  base::atomic_write_at(dir.get(), name, yaml_text, target);
}

}  // namespace

StateCategory read_state_category(const fs::path& repo_root, std::string_view category) {
  StateCategory result;
  std::optional<Json> state =
      services::cache_reader::load_cache_mapping(cache_file(repo_root, STATE_KIND));
  if (!state) return result;
  result.present = true;
  const Json* value = base::find_member(*state, category);
  if (value != nullptr && !value->is_null()) result.value = *value;
  return result;
}

std::optional<Json> read_diagram(const fs::path& repo_root) {
  return services::cache_reader::load_cache_mapping(cache_file(repo_root, DIAGRAM_KIND));
}

bool hydrate_declarative_cache(const fs::path& repo_root, std::string_view kind) {
  if (kind != STATE_KIND && kind != DIAGRAM_KIND) return false;
  const Json config = repo::read_local_config(repo_root);
  const Json* project_id = base::find_member(config, "project_id");
  if (project_id == nullptr || !base::truthy(*project_id)) {
    log().debug("{} not fetched: no project id", kind);
    return false;
  }
  const repo::ApiContext api = repo::resolve_api_context(repo_root);
  return hydrate_declarative_cache(repo_root, kind, *project_id, api.api_key, api.api_url);
}

bool hydrate_declarative_cache(const fs::path& repo_root, std::string_view kind,
                               const Json& project_id, std::string_view api_key,
                               std::string_view api_url) {
  return fetch_declarative_cache(repo_root, kind, project_id, api_key, api_url).stored;
}

Hydration fetch_declarative_cache(const fs::path& repo_root, std::string_view kind,
                                  const Json& project_id, std::string_view api_key,
                                  std::string_view api_url) {
  Hydration result;
  const auto fail = [&](std::string reason) {
    log().debug("{} not fetched: {}", kind, reason);
    result.reason = std::move(reason);
    return result;
  };
  if (kind != STATE_KIND && kind != DIAGRAM_KIND) return fail("not a cache kind");
  if (api_key.empty()) return fail("no API key");

  http_client::Request request;
  request.path =
      http_client::project_path(project_id) + "/cache/" + http_client::path_segment(kind);
  std::string yaml_text;
  try {
    const http_client::Response response = http_client::send(api_url, api_key, request);
    const Json* content = response.json ? base::find_member(*response.json, "content") : nullptr;
    if (content == nullptr || !content->is_string()) {
      return fail("HTTP " + std::to_string(response.status) + ": unexpected answer");
    }
    yaml_text = content->get<std::string>();
  } catch (const http_client::PlatformError& e) {
    // 404 means the project has not been analysed yet.
    result.absent = e.status() == 404;
    return fail(e.what());
  }

  const base::YamlLoad parsed = base::load_yaml(yaml_text);
  if (!parsed.ok() || !parsed.value.is_object()) return fail("the content is no YAML mapping");
  try {
    store(repo_root, kind, yaml_text);
  } catch (const std::exception& e) {
    return fail(std::string("not stored: ") + e.what());
  }
  result.stored = true;
  return result;
}

PlatformLink platform_link(const std::optional<fs::path>& repo_root) {
  PlatformLink link;
  try {
    if (repo_root) {
      const Json config = repo::read_local_config(*repo_root);
      const Json* project_id = base::find_member(config, "project_id");
      link.linked = project_id != nullptr && base::truthy(*project_id);
    }
    const repo::ApiInspection api = repo::inspect_api_context(repo_root);
    link.key_set = !api.context.api_key.empty() && api.refusal.empty();
  } catch (const std::exception&) {
    // Unknown: the advice names every step.
  }
  return link;
}

std::string cache_fill_advice(std::string_view name, const PlatformLink& link) {
  // The steps still missing before the platform can fill anything here.
  std::string steps;
  if (!link.key_set) steps = "sign in with `velmor auth login`";
  if (!link.linked) {
    steps += std::string(steps.empty() ? "" : " and ") +
             "link a project with `velmor setup project <pid>`";
  }
  const bool bootstrapped =
      name == "velmorstate.yaml" || name == "zozidazez.yaml" || name == "ruzizorezed.yaml";
  if (bootstrapped) {
    const std::string sync_part = name == "velmorstate.yaml" ? "; `velmor sync` keeps it fresh"
                                                             : "; `velmor sync` does not fetch it";
    if (link.connected())
      return "Run `velmor state bootstrap --refresh` to build it" + sync_part + ".";
    return "It comes from `velmor state bootstrap`, which needs a linked project and a key: " +
           steps + ", then run `velmor state bootstrap`.";
  }
  if (name == "velmordiagram.yaml") {
    if (link.connected()) return "Run `velmor sync` to fetch it.";
    return "`velmor sync` fetches it once this repository is linked and signed in: " + steps + ".";
  }
  return "This velmor does not fetch it from the platform.";
}

}  // namespace velmor::services::project_cache
