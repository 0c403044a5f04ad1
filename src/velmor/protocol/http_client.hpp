#pragma once
// The client of the platform's HTTP API. Every call goes to the API URL (trailing "/" dropped)
// plus its path, over HTTPS only, with Host, User-Agent "velmor-cli/<version>", Accept
// application/json, Content-Type with a body, and the key in `x-api-key` (keyed calls only).
// No redirect is followed, no proxy is used. Answers are read as JSON whatever their
// Content-Type, members in the order received, bad UTF-8 replaced, at most 16 MiB.
//
// Failures are one PlatformError with one line of text that never carries the key or a header:
//   "Network error<ctx>: <reason>"   DNS, refused, TLS, time-out, cut off, over 16 MiB
//   "HTTP <code><ctx>: <message>"    any status but 2xx (3xx included): the body's `message`,
//                                    `error` or `detail`, else its first 200 characters
//   "HTTP <code><ctx>: unexpected answer"   a 2xx that is not JSON or lacks what the call needs
// An empty key sends nothing and fails as a 401 would: "HTTP 401: no API key configured".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"

namespace velmor::protocol::http_client {

using base::Json;

inline constexpr int CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr int REQUEST_TIMEOUT_SECONDS = 30;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;
// How much of a body that names no message an error text shows, in characters.
inline constexpr std::size_t ERROR_BODY_CHARS = 200;

// A network or HTTP failure of a call; what() is the one-line text above.
class PlatformError : public base::Failure {
 public:
  explicit PlatformError(const std::string& text, std::optional<int> status = std::nullopt,
                         std::string body = {});
  // The HTTP status, for status and malformed-answer failures; nullopt for network failures.
  std::optional<int> status() const { return status_; }
  // The answer's body as text (bad UTF-8 replaced); empty for network failures.
  const std::string& body() const { return body_; }

 private:
  std::optional<int> status_;
  std::string body_;
};

// Limits and hooks of a call; the defaults are the product's. Tests shorten the time-outs.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(CONNECT_TIMEOUT_SECONDS);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
  // Looked at while a call waits; when it turns true the call stops and throws Interrupted.
  // Unset: nothing is looked at (Ctrl-C then ends the process as usual).
  std::function<bool()> interrupted;
};

// The call was stopped by the interrupt check of its settings.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Query parameters in order; an empty value is sent, a nullopt one is left out.
using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One call.
struct Request {
  std::string method = "GET";
  // Path below the API URL, each identifier in it already percent-encoded (see path_segment).
  std::string path;
  Query query;
  std::optional<Json> body;  // sent as compact JSON
  bool keyed = true;         // false: no key is sent (the device-flow posts)
  std::string context;       // "<ctx>" of the failure texts, e.g. " starting device flow"
  std::vector<std::string> secrets;  // blanked like the key in every text (a device code)
};

// A 2xx answer: its status and its body parsed as JSON (nullopt when the body is empty, as a
// 204 has it).
struct Response {
  int status = 0;
  std::optional<Json> json;
};

// Sends the request. Throws PlatformError as described above.
Response send(std::string_view api_url, std::string_view api_key, const Request& request,
                         const ClientSettings& settings = {});

// An identifier percent-encoded for a path (everything but A-Z a-z 0-9 - . _ ~).
std::string path_segment(std::string_view text);
// A project id as the path carries it: a text as is, a number in decimal, encoded.
std::string project_id_segment(const Json& project_id);
// "/api/agent/projects/<id>".
std::string project_path(const Json& project_id);
// The failure text of a status that is not 2xx (exposed for the texts' tests).
std::string status_failure_text(int status, std::string_view body, std::string_view context = {});

// ---- the calls ---------------------------------------------------------------------------------

// Filters of the findings endpoint; an unset one is not sent.
struct FindingsFilters {
  std::optional<std::string> severity;
  std::optional<std::string> category;
  std::optional<std::string> feature_slug;
  std::optional<std::string> source;
  std::optional<std::string> since;
  std::optional<std::int64_t> limit;
};

// GET /api/agent/projects/<id>/findings ?severity, category, featureSlug, source, since, limit.
// The answer is an object (with `findings`, a list or null, and the drift count), returned
// whole; anything else is an unexpected answer.
Json get_findings(const Json& project_id, std::string_view api_key, std::string_view api_url,
                  const FindingsFilters& filters = {}, const ClientSettings& settings = {});

// POSTs `body` as JSON to the full `url` without any key (the device-flow posts) and returns
// the decoded answer (null for an empty 2xx body). With `raise_on_error` false, a non-2xx
// answer whose body is JSON is returned instead of thrown (the device flow's 400
// {"error": ...}); every other failure throws.
Json post_json_unauthenticated(std::string_view url, const Json& body,
                               std::string_view error_context = {}, bool raise_on_error = true,
                               const ClientSettings& settings = {});

// What the platform said of a key: taken, refused (401, 403), not reached (a network failure:
// no verdict on the key), or any other failure of the check.
enum class KeyCheck { accepted, rejected, unreachable, failed };

struct KeyVerdict {
  KeyCheck check = KeyCheck::accepted;
  std::string detail;  // the failure text; empty when accepted
  bool ok() const { return check == KeyCheck::accepted; }
};

// GET /api/agent/auth/verify with the key. Never throws; a failure is logged at debug level.
KeyVerdict verify_api_key(std::string_view api_key, std::string_view api_url,
                          const ClientSettings& settings = {});

// The one line saying why a key was not confirmed: "The platform rejected the API key: ...",
// "The platform could not be reached: ..." or "The platform could not check the API key: ...".
std::string key_problem(const KeyVerdict& verdict);

// ---- projects ----------------------------------------------------------------------------------

// POST /api/agent/projects {title, description}. The answer is an object holding `projectId`
// and `title`, returned whole; anything else is an unexpected answer. Throws PlatformError.
Json create_project(std::string_view api_key, std::string_view api_url, std::string_view title,
                    std::string_view description, const ClientSettings& settings = {});

// GET /api/agent/projects: the key's projects in the platform's order (the answer's
// `projects`, or a bare list); entries that are not objects or have no `id` are dropped.
// nullopt when the platform cannot be reached or refuses (logged at debug level).
std::optional<std::vector<Json>> list_projects(std::string_view api_key, std::string_view api_url,
                                               const ClientSettings& settings = {});

// GET /api/agent/projects/<id>/metadata: the answer object, or nullopt when the platform
// cannot be reached, refuses or answers something else (logged at debug level).
std::optional<Json> get_project_metadata(std::string_view api_key, std::string_view api_url,
                                         const Json& project_id, const ClientSettings& settings = {});
// ---- hosted scopes: memories, skills, rules (http_client_scopes.cpp) ---------------------------
//
// Every call goes to S = /api/agent/scopes/<scope>/<id>, scope "project", "team" or "system";
// a null scope id is sent as "me" (for "team": the signed-in user's personal team). Ids and
// query values are percent-encoded. Answers of the wrong shape are unexpected answers; list
// entries that are not objects are dropped.

// A memory the platform refused (400, 404, 409, 422): what() is the one-line status text, so
// the user reads the platform's own words.
class PlatformRejected : public base::Failure {
 public:
  explicit PlatformRejected(const std::string& text, int status)
      : base::Failure(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// "/api/agent/scopes/<scope>/<id or me>".
std::string scope_path(std::string_view scope, const Json& scope_id);

// Filters of a memory listing; an unset one is not sent.
struct MemoryQuery {
  std::optional<std::string> category;
  std::optional<std::string> source_agent;  // sent as sourceAgent
  std::optional<std::string> tag;
  std::optional<std::string> key;
  std::optional<std::string> search;
  std::optional<bool> resolved;
  std::optional<std::string> status;
};

// GET S/memories: an object whose "memories" is a list and "facets" an object.
Json fetch_scoped_memories_with_facets(std::string_view scope, const Json& scope_id, std::string_view api_key,
                                       std::string_view api_url, const MemoryQuery& query = {},
                                       const ClientSettings& settings = {});
// POST S/memories with `payload` ({key?, content, metadata, force?}): the answer object, whose
// "memory" is an object with a text "key". PlatformRejected for 400/404/409/422.
Json save_memory(std::string_view scope, const Json& scope_id, std::string_view api_key, std::string_view api_url,
                 const Json& payload, const ClientSettings& settings = {});
// POST S/memories with the import payload; any 2xx.
void upload_scoped_memory(std::string_view scope, const Json& scope_id, std::string_view api_key,
                          std::string_view api_url, const Json& payload, const ClientSettings& settings = {});
// PATCH S/memories/<key> {"archived": flag}; any 2xx, 204 too. PlatformRejected for
// 400/404/409/422.
void set_scoped_memory_archived(std::string_view scope, const Json& scope_id, std::string_view key, bool archived,
                                std::string_view api_key, std::string_view api_url,
                                const ClientSettings& settings = {});
// GET S/skills ?category, persona: {"skills": [...]} or a bare list, as is (entries that are
// not objects dropped). fetch_skills is the project scope.
Json fetch_scoped_skills(std::string_view scope, const Json& scope_id, std::string_view api_key,
                         std::string_view api_url, const std::optional<std::string>& category = std::nullopt,
                         const std::optional<std::string>& persona = std::nullopt,
                         const ClientSettings& settings = {});
Json fetch_skills(const Json& project_id, std::string_view api_key, std::string_view api_url,
                  const std::optional<std::string>& category = std::nullopt,
                  const std::optional<std::string>& persona = std::nullopt, const ClientSettings& settings = {});
// POST S/skills: the stored skill (an object, with an optional "operation"). A 409 is a
// PlatformError like any other status.
Json write_scoped_skill(std::string_view scope, const Json& scope_id, std::string_view api_key,
                        std::string_view api_url, const Json& payload, const ClientSettings& settings = {});
// GET S/rules: an object whose "rules" is a list.
Json fetch_scoped_rules(std::string_view scope, const Json& scope_id, std::string_view api_key,
                        std::string_view api_url, const ClientSettings& settings = {});
// POST S/rules; any 2xx.
void write_scoped_rule(std::string_view scope, const Json& scope_id, std::string_view api_key,
                       std::string_view api_url, const Json& payload, const ClientSettings& settings = {});

}  // namespace velmor::protocol::http_client
