// The scoped calls of the platform client: memories, skills and rules of a project, team or
// system scope.

#include <string>
#include <utility>

#include "velmor/base/log.hpp"
#include "velmor/protocol/http_client.hpp"

namespace velmor::protocol::http_client {

namespace {

constexpr auto& scopes_log = base::log<"velmor_precommit.protocol.http_client">;

[[noreturn]] void unexpected(int status, std::string_view what) {
  scopes_log().debug("scoped answer: {}", what);
  throw PlatformError("HTTP " + std::to_string(status) + ": unexpected answer", status);
}

// The list without entries that are not objects: callers read members of every entry.
Json objects_only(const Json& list) {
  Json out = Json::array();
  for (const Json& entry : list) {
    if (entry.is_object()) out.push_back(entry);
  }
  return out;
}

Response call(std::string_view method, std::string path, Query query, std::optional<Json> body,
              std::string_view api_key, std::string_view api_url, const ClientSettings& settings) {
  Request request;
  request.method = std::string(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.body = std::move(body);
  return send(api_url, api_key, request, settings);
}

// The same call, a refused value (400, 404, 409, 422) turned into PlatformRejected.
Response call_rejectable(std::string_view method, std::string path, std::optional<Json> body, std::string_view api_key,
                         std::string_view api_url, const ClientSettings& settings) {
  try {
    return call(method, std::move(path), {}, std::move(body), api_key, api_url, settings);
  } catch (const PlatformError& e) {
    const std::optional<int> status = e.status();
    if (status && (*status == 400 || *status == 404 || *status == 409 || *status == 422)) {
      throw PlatformRejected(e.what(), *status);
    }
    throw;
  }
}

std::optional<std::string> bool_text(const std::optional<bool>& flag) {
  if (!flag) return std::nullopt;
  return *flag ? "true" : "false";
}

Json skills_answer(Response answer) {
  if (!answer.json) unexpected(answer.status, "no skills");
  Json& json = *answer.json;
  if (json.is_array()) return objects_only(json);
  if (!json.is_object()) unexpected(answer.status, "skills answer is neither object nor list");
  const Json* skills = base::find_member(json, "skills");
  if (skills != nullptr && !skills->is_null()) {
    if (!skills->is_array()) unexpected(answer.status, "skills is not a list");
    json["skills"] = objects_only(*skills);
  }
  return std::move(json);
}

}  // namespace

std::string scope_path(std::string_view scope, const Json& scope_id) {
  std::string id = "me";
  if (!scope_id.is_null()) id = project_id_segment(scope_id);
  return "/api/agent/scopes/" + path_segment(scope) + "/" + id;
}

Json fetch_scoped_memories_with_facets(std::string_view scope, const Json& scope_id, std::string_view api_key,
                                       std::string_view api_url, const MemoryQuery& query,
                                       const ClientSettings& settings) {
  Query q = {
      {"category", query.category}, {"sourceAgent", query.source_agent},
      {"tag", query.tag},           {"key", query.key},
      {"search", query.search},     {"resolved", bool_text(query.resolved)},
      {"status", query.status},
  };
  Response answer =
      call("GET", scope_path(scope, scope_id) + "/memories", std::move(q), std::nullopt, api_key, api_url, settings);
  if (!answer.json || !answer.json->is_object()) unexpected(answer.status, "memories answer is not an object");
  Json& json = *answer.json;
  const Json* memories = base::find_member(json, "memories");
  const Json* facets = base::find_member(json, "facets");
  if (memories == nullptr || !memories->is_array() || facets == nullptr || !facets->is_object()) {
    unexpected(answer.status, "memories answer lacks a memories list or a facets object");
  }
  json["memories"] = objects_only(*memories);
  return std::move(json);
}

Json save_memory(std::string_view scope, const Json& scope_id, std::string_view api_key, std::string_view api_url,
                 const Json& payload, const ClientSettings& settings) {
  Response answer =
      call_rejectable("POST", scope_path(scope, scope_id) + "/memories", payload, api_key, api_url, settings);
  const Json* memory = answer.json ? base::find_member(*answer.json, "memory") : nullptr;
  const Json* key = memory != nullptr ? base::find_member(*memory, "key") : nullptr;
  if (memory == nullptr || !memory->is_object() || key == nullptr || !key->is_string()) {
    unexpected(answer.status, "saved memory answer lacks memory.key");
  }
  return std::move(*answer.json);
}

void upload_scoped_memory(std::string_view scope, const Json& scope_id, std::string_view api_key,
                          std::string_view api_url, const Json& payload, const ClientSettings& settings) {
  call("POST", scope_path(scope, scope_id) + "/memories", {}, payload, api_key, api_url, settings);
}

void set_scoped_memory_archived(std::string_view scope, const Json& scope_id, std::string_view key, bool archived,
                                std::string_view api_key, std::string_view api_url, const ClientSettings& settings) {
  call_rejectable("PATCH", scope_path(scope, scope_id) + "/memories/" + path_segment(key), Json{{"archived", archived}},
                  api_key, api_url, settings);
}

Json fetch_scoped_skills(std::string_view scope, const Json& scope_id, std::string_view api_key,
                         std::string_view api_url, const std::optional<std::string>& category,
                         const std::optional<std::string>& persona, const ClientSettings& settings) {
  return skills_answer(call("GET", scope_path(scope, scope_id) + "/skills",
                            {{"category", category}, {"persona", persona}}, std::nullopt, api_key, api_url, settings));
}

Json fetch_skills(const Json& project_id, std::string_view api_key, std::string_view api_url,
                  const std::optional<std::string>& category, const std::optional<std::string>& persona,
                  const ClientSettings& settings) {
  return fetch_scoped_skills("project", project_id, api_key, api_url, category, persona, settings);
}

Json write_scoped_skill(std::string_view scope, const Json& scope_id, std::string_view api_key,
                        std::string_view api_url, const Json& payload, const ClientSettings& settings) {
  Response answer = call("POST", scope_path(scope, scope_id) + "/skills", {}, payload, api_key, api_url, settings);
  if (!answer.json || !answer.json->is_object()) unexpected(answer.status, "stored skill is not an object");
  return std::move(*answer.json);
}

Json fetch_scoped_rules(std::string_view scope, const Json& scope_id, std::string_view api_key,
                        std::string_view api_url, const ClientSettings& settings) {
  Response answer = call("GET", scope_path(scope, scope_id) + "/rules", {}, std::nullopt, api_key, api_url, settings);
  const Json* rules = answer.json ? base::find_member(*answer.json, "rules") : nullptr;
  if (!answer.json || !answer.json->is_object() || (rules != nullptr && !rules->is_null() && !rules->is_array())) {
    unexpected(answer.status, "rules answer is not an object with a rules list");
  }
  if (rules != nullptr && rules->is_array()) (*answer.json)["rules"] = objects_only(*rules);
  return std::move(*answer.json);
}

void write_scoped_rule(std::string_view scope, const Json& scope_id, std::string_view api_key, std::string_view api_url,
                       const Json& payload, const ClientSettings& settings) {
  call("POST", scope_path(scope, scope_id) + "/rules", {}, payload, api_key, api_url, settings);
}

}  // namespace velmor::protocol::http_client
