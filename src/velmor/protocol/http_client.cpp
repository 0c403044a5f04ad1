/*
 * Sends calls to the platform's HTTP API and turns each outcome into a JSON answer or one
 * PlatformError. Every call runs through send: it checks the API URL, builds the endpoint from the
 * path plus query_text, adds the headers, runs one EventLoop request, and maps a stop, a link
 * failure, a non-2xx status or a non-JSON body to an exception. get_findings,
 * post_json_unauthenticated and verify_api_key each fill a Request, call send, then check or
 * reinterpret what it gives. key_problem turns the verdict of verify_api_key into a line for the
 * user.
 */
#include "velmor/protocol/http_client.hpp"

#include <exception>

#include "velmor/base/log.hpp"
#include "velmor/base/percent.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/version.hpp"

namespace velmor::protocol::http_client {

namespace net = protocol::transport;

namespace {

constexpr auto& log = base::log<"velmor_precommit.protocol.http_client">;

// A string member gives its text without quotes; any other value is dumped as JSON, so a numeric
// error 42 reads "42".
std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : base::dump_json(value);
}

// Pairs whose value is nullopt are skipped without using up the '?':
// {("a","1"),("b",nullopt),("c","")} gives "?a=1&c=". An empty query gives "", so the URL gets no
// '?'.
std::string query_text(const Query& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!value) continue;
    out += out.empty() ? '?' : '&';
    out += base::percent_encode(name) + "=" + base::percent_encode(*value);
  }
  return out;
}

}  // namespace

PlatformError::PlatformError(const std::string& text, std::optional<int> status, std::string body)
    : base::Failure(text), status_(status), body_(std::move(body)) {}

std::string path_segment(std::string_view text) { return base::percent_encode(text); }

// A JSON string is encoded from its raw text, without quotes; other primitives go through
// json_key_text; arrays and objects are dumped and then encoded.
std::string project_id_segment(const Json& project_id) {
  if (project_id.is_string()) return path_segment(project_id.get_ref<const std::string&>());
  if (project_id.is_primitive()) return path_segment(base::json_key_text(project_id));
  return path_segment(base::dump_json(project_id));
}

std::string project_path(const Json& project_id) {
  return "/api/agent/projects/" + project_id_segment(project_id);
}

// The first truthy member among message, error and detail, in that order, wins. Example: 404, body
// {"error":"not found"}, context " listing" gives "HTTP 404 listing: not found".
std::string status_failure_text(int status, std::string_view body, std::string_view context) {
  std::string message;
  if (const std::optional<Json> parsed = base::parse_json(body); parsed && parsed->is_object()) {
    for (const char* key : {"message", "error", "detail"}) {
      const Json* member = base::find_member(*parsed, key);
      if (member != nullptr && base::truthy(*member)) {
        message = value_text(*member);
        break;
      }
    }
  }
  // With no such member, or a body that is not a JSON object, the body is decoded lossily and cut
  // to ERROR_BODY_CHARS; control characters are then blanked so the text stays one line.
  if (message.empty()) message = std::string(base::cp_cut(base::decode_utf8_lossy(body), ERROR_BODY_CHARS));
  return "HTTP " + std::to_string(status) + std::string(context) + ": " + base::blank_controls(message);
}

Response send(std::string_view api_url, std::string_view api_key, const Request& request,
                         const ClientSettings& settings) {
  // The platform may echo what it was sent: the caller's key and the request's secrets never
  // reach a message or a log line. The body kept for callers loses the key too; the
  // request's secrets stay in it, since callers parse it (a device-flow answer).
  const auto hide = [&](std::string text) {
    text = base::blank_secret(text, api_key);
    for (const std::string& secret : request.secrets) text = base::blank_secret(text, secret);
    return text;
  };
  // The URL is checked before the key, so a bad URL is reported even when the key is also missing.
  const net::ApiBase api = net::check_api_url(api_url);
  if (!api.endpoint) throw PlatformError(api.refusal);
  const std::optional<net::Endpoint> endpoint =
      net::parse_url(api.url + request.path + query_text(request.query));
  if (!endpoint) throw PlatformError("invalid request path");
  // A keyed call with an empty key fails before any network use, with status 401, so
  // verify_api_key classifies it as rejected.
  if (request.keyed && api_key.empty()) {
    throw PlatformError("HTTP 401" + request.context + ": no API key configured", 401);
  }

  std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", std::string("velmor-cli/") + VERSION},
      {"Accept", "application/json"},
  };
  std::string body;
  if (request.body) {
    headers.emplace_back("Content-Type", "application/json");
    body = base::dump_json(*request.body);
  }
  if (request.keyed) headers.emplace_back("x-api-key", std::string(api_key));

  net::Limits limits;
  limits.connect_timeout = settings.connect_timeout;
  limits.request_timeout = settings.request_timeout;
  limits.max_response_bytes = MAX_RESPONSE_BYTES;
  // net::Stopped becomes Interrupted, which is not a PlatformError: the catch blocks of
  // post_json_unauthenticated and verify_api_key let it pass.
  net::EventLoop loop(limits, settings.interrupted);
  net::HttpReply reply;
  try {
    reply = loop.request(request.method, *endpoint, headers, body);
  } catch (const net::Stopped&) {
    throw Interrupted();
  } catch (const net::LinkError& e) {
    const std::string text = hide("Network error" + request.context + ": " + base::blank_controls(e.what()));
    log().debug("{} {}: {}", request.method, hide(endpoint->shown), text);
    throw PlatformError(text);
  }
  // 3xx counts as a failure too, since no redirect is followed.
  if (reply.status < 200 || reply.status > 299) {
    const std::string text = hide(status_failure_text(reply.status, reply.body, request.context));
    log().debug("{} {}: {}", request.method, hide(endpoint->shown), text);
    throw PlatformError(text, reply.status, base::blank_secret(base::decode_utf8_lossy(reply.body), api_key));
  }
  // A blank 2xx body (a 204) gives a Response whose json is nullopt rather than a parse failure.
  if (base::is_blank(reply.body)) return {reply.status, std::nullopt};
  std::optional<Json> parsed = base::parse_json(reply.body);
  if (!parsed) {
    const std::string text = "HTTP " + std::to_string(reply.status) + request.context + ": unexpected answer";
    log().debug("{} {}: {} (not JSON)", request.method, hide(endpoint->shown), text);
    throw PlatformError(text, reply.status, base::blank_secret(base::decode_utf8_lossy(reply.body), api_key));
  }
  return {reply.status, std::move(parsed)};
}

Json get_findings(const Json& project_id, std::string_view api_key, std::string_view api_url,
                  const FindingsFilters& filters, const ClientSettings& settings) {
  Request request;
  request.path = project_path(project_id) + "/findings";
  request.query = {
      {"severity", filters.severity},
      {"category", filters.category},
      {"featureSlug", filters.feature_slug},
      {"source", filters.source},
      {"since", filters.since},
      {"limit", filters.limit ? std::optional<std::string>(std::to_string(*filters.limit)) : std::nullopt},
  };
  Response answer = send(api_url, api_key, request, settings);
  const Json* findings = answer.json ? base::find_member(*answer.json, "findings") : nullptr;
  // A missing or null `findings` passes; only a present member that is neither null nor a list
  // fails, and that error carries the status but no body.
  if (!answer.json || !answer.json->is_object() ||
      (findings != nullptr && !findings->is_null() && !findings->is_array())) {
    log().debug("findings answer is not an object with a list of findings");
    throw PlatformError("HTTP " + std::to_string(answer.status) + ": unexpected answer", answer.status);
  }
  return std::move(*answer.json);
}

Json post_json_unauthenticated(std::string_view url, const Json& body,
                               std::string_view error_context, bool raise_on_error,
                               const ClientSettings& settings) {
  Request request;
  request.method = "POST";
  request.body = body;
  request.keyed = false;
  request.context = std::string(error_context);
  // A device code in the body is as secret as a key.
  if (const Json* code = body.is_object() ? base::find_member(body, "device_code") : nullptr;
      code != nullptr && code->is_string() && !code->get_ref<const std::string&>().empty()) {
    request.secrets.push_back(code->get<std::string>());
  }
  try {
    Response answer = send(url, {}, request, settings);
    return answer.json ? std::move(*answer.json) : Json();
  } catch (const PlatformError& e) {
    // Only a failure carrying a non-2xx status can become a returned answer; network failures, and
    // 2xx answers that are not JSON, are rethrown unchanged.
    const bool error_answer = e.status() && (*e.status() < 200 || *e.status() > 299);
    if (raise_on_error || !error_answer) throw;
    // The body is parsed again from the error; a non-JSON error body still throws.
    std::optional<Json> parsed = base::parse_json(e.body());
    if (!parsed) throw;
    return std::move(*parsed);
  }
}

KeyVerdict verify_api_key(std::string_view api_key, std::string_view api_url,
                          const ClientSettings& settings) {
  Request request;
  request.path = "/api/agent/auth/verify";
  try {
    // The answer is discarded: any 2xx, empty or not, leaves the default verdict, accepted.
    send(api_url, api_key, request, settings);
    return {};
  } catch (const PlatformError& e) {
    log().debug("key verification: {}", e.what());
    // The verdict starts as failed and is narrowed: no status means unreachable, 401 or 403 means
    // rejected, and any other status stays failed.
    KeyVerdict verdict{KeyCheck::failed, e.what()};
    if (!e.status()) {
      verdict.check = KeyCheck::unreachable;
    } else if (*e.status() == 401 || *e.status() == 403) {
      verdict.check = KeyCheck::rejected;
    }
    return verdict;
  }
}

std::string key_problem(const KeyVerdict& verdict) {
  switch (verdict.check) {
    case KeyCheck::accepted: return {};
    case KeyCheck::rejected: return "The platform rejected the API key: " + verdict.detail;
    case KeyCheck::unreachable: return "The platform could not be reached: " + verdict.detail;
    case KeyCheck::failed: return "The platform could not check the API key: " + verdict.detail;
  }
  // Reached only for a value outside the four enumerators.
  return {};
}

}  // namespace velmor::protocol::http_client
