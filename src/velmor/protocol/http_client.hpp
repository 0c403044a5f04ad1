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

#include "velmor/base/json.hpp"

namespace velmor::protocol::http_client {

using base::Json;

inline constexpr int CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr int REQUEST_TIMEOUT_SECONDS = 30;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;
// How much of a body that names no message an error text shows, in characters.
inline constexpr std::size_t ERROR_BODY_CHARS = 200;

// A network or HTTP failure of a call; what() is the one-line text above.
class PlatformError : public std::runtime_error {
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
Json _post_json_unauthenticated(std::string_view url, const Json& body,
                                std::string_view error_context = {}, bool raise_on_error = true,
                                const ClientSettings& settings = {});

// GET /api/agent/auth/verify with the key: (true, "") when the platform accepts it, else
// (false, the failure text). Never throws; the failure is logged at debug level.
std::pair<bool, std::string> verify_api_key(std::string_view api_key, std::string_view api_url,
                                            const ClientSettings& settings = {});

}  // namespace velmor::protocol::http_client
