// The project calls: create one, list the key's projects, fetch one project's metadata.

#include <string>
#include <utility>

#include "velmor/base/log.hpp"
#include "velmor/protocol/http_client.hpp"

namespace velmor::protocol::http_client {

namespace {

constexpr auto& projects_log = base::log<"velmor_precommit.protocol.http_client">;

}  // namespace

Json create_project(std::string_view api_key, std::string_view api_url, std::string_view title,
                    std::string_view description, const ClientSettings& settings) {
  Request request;
  request.method = "POST";
  request.path = "/api/agent/projects";
  Json body = Json::object();
  body["title"] = std::string(title);
  body["description"] = std::string(description);
  request.body = std::move(body);
  Response answer = send(api_url, api_key, request, settings);
  if (!answer.json || !answer.json->is_object() || base::find_member(*answer.json, "projectId") == nullptr ||
      base::find_member(*answer.json, "title") == nullptr) {
    projects_log().debug("create-project answer lacks projectId or title");
    throw PlatformError("HTTP " + std::to_string(answer.status) + ": unexpected answer", answer.status);
  }
  return std::move(*answer.json);
}

std::optional<std::vector<Json>> list_projects(std::string_view api_key, std::string_view api_url,
                                               const ClientSettings& settings) {
  Request request;
  request.path = "/api/agent/projects";
  Response answer;
  try {
    answer = send(api_url, api_key, request, settings);
  } catch (const PlatformError& e) {
    projects_log().debug("project list: {}", e.what());
    return std::nullopt;
  }
  const Json* list = nullptr;
  if (answer.json && answer.json->is_array()) {
    list = &*answer.json;
  } else if (answer.json && answer.json->is_object()) {
    list = base::find_member(*answer.json, "projects");
  }
  if (list == nullptr || !list->is_array()) {
    projects_log().debug("project list: HTTP {}: unexpected answer", answer.status);
    return std::nullopt;
  }
  std::vector<Json> projects;
  for (const Json& entry : *list) {
    if (entry.is_object() && base::find_member(entry, "id") != nullptr) {
      projects.push_back(entry);
    } else {
      projects_log().debug("project list: entry without id dropped");
    }
  }
  return projects;
}

std::optional<Json> get_project_metadata(std::string_view api_key, std::string_view api_url,
                                         const Json& project_id, const ClientSettings& settings) {
  Request request;
  request.path = project_path(project_id) + "/metadata";
  try {
    Response answer = send(api_url, api_key, request, settings);
    if (!answer.json || !answer.json->is_object()) {
      projects_log().debug("project metadata: HTTP {}: unexpected answer", answer.status);
      return std::nullopt;
    }
    return std::move(*answer.json);
  } catch (const PlatformError& e) {
    projects_log().debug("project metadata: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace velmor::protocol::http_client
