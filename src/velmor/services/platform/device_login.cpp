/*
 * Runs the device-code sign-in against the platform. start_device_flow posts a client name and
 * turns the answer into a DeviceFlow. open_verification_browser hands the approval address to
 * xdg-open. poll_for_token posts the device code until the platform returns a key, a known error,
 * or the deadline passes; it takes the flow's device code, interval and expiry. save_api_key and
 * forget_api_key then write or remove the key in the global configuration, each in one
 * update_config edit.
 */
#include "velmor/services/platform/device_login.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/percent.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/protocol/transport.hpp"

namespace velmor::services::device_login {

namespace http_client = protocol::http_client;
using base::Json;

namespace {

constexpr const char* kIncomplete =
    "Server returned an incomplete device-flow response. Try again later, or check the velmor "
    "status page.";
constexpr const char* kOfflineHint = "Run `velmor auth login` again once your connection is back.";

// A whole number of seconds: an integer, a float cut toward zero, or a text of decimal digits.
// Absent or null: the fallback; anything else (or out of range): nullopt.
std::optional<std::int64_t> seconds_of(const Json* value, std::int64_t fallback) {
  // Missing and null both mean the platform chose nothing, so the fallback applies.
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // Unsigned values above the int64 maximum are rejected rather than wrapped.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    // The ±9.2e18 bound keeps the cast below int64's limit of about 9.22e18, past which the
    // conversion is undefined.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // At most 18 digits keeps n*10+digit below the int64 maximum. Example: "30" gives 30, while
    // "3s", "-5" or an empty text give nullopt.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// A non-text value, such as a numeric code, reads as empty, which start_device_flow treats as
// missing.
std::string code_of(const Json& answer, const char* key) {
  const Json* value = base::find_member(answer, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A member name that can carry a secret: a key, a token, a code, a secret or password.
bool secret_name(std::string_view name) {
  // Matching ignores case and looks for substrings, so "apiKey", "user_code" and "ACCESS_TOKEN"
  // all count.
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"key", "token", "code", "secret", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// An answer fit to be shown: members that can carry a secret blanked, and the device code
// blanked wherever else it appears.
Json shown_answer(const Json& value, const std::string& device_code) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) {
      // A secret-named member is masked only when it is not null. Other members are recursed into
      // so that nested secrets are caught too.
      out[name] = secret_name(name) && !member.is_null() ? Json("***") : shown_answer(member, device_code);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(shown_answer(item, device_code));
    return out;
  }
  // Strings outside secret-named members still have the device code blanked inside them.
  if (value.is_string()) return base::blank_secret(value.get_ref<const std::string&>(), device_code);
  return value;
}

// Seconds on the steady clock, which does not jump with wall-clock changes; this is
// poll_for_token's default clock.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

DeviceFlow start_device_flow(const std::string& api_url, const std::string& client_name,
                             const http_client::ClientSettings& client) {
  // Both the init request and the verification address are built from the trimmed base URL.
  const std::string base = protocol::transport::trimmed_api_url(api_url);
  Json answer;
  try {
    answer = http_client::post_json_unauthenticated(base + "/api/auth/device/init",
                                                    Json{{"client_name", client_name}},
                                                    " starting device flow", true, client);
  } catch (const http_client::PlatformError& e) {
    // Only PlatformError is translated. The original exception is kept as cause, and unlike during
    // polling no hint is given.
    throw DeviceFlowNetworkError(e.what(), std::nullopt, std::current_exception());
  }
  if (!answer.is_object()) throw DeviceAuthError(kIncomplete);
  DeviceFlow flow;
  flow.device_code = code_of(answer, "device_code");
  flow.user_code = code_of(answer, "user_code");
  // A missing interval or expiry falls back to 5 or 900 seconds, but a present, unparseable value
  // rejects the whole answer. An interval of 0 or -3 then becomes 1.
  const auto interval = seconds_of(base::find_member(answer, "interval"), DEFAULT_INTERVAL_SECONDS);
  const auto expires_in = seconds_of(base::find_member(answer, "expires_in"), DEFAULT_EXPIRES_IN_SECONDS);
  // A value that is no number of seconds is as useless as a missing code.
  if (flow.device_code.empty() || flow.user_code.empty() || !interval || !expires_in) {
    throw DeviceAuthError(kIncomplete);
  }
  // Polling faster than once a second would hammer the platform.
  flow.interval = std::max<std::int64_t>(*interval, 1);
  flow.expires_in = *expires_in;
  flow.verification_uri = base + "/auth/device";
  // The user code is percent-encoded before it goes into the query string.
  flow.verification_uri_complete = flow.verification_uri + "?code=" + base::percent_encode(flow.user_code, "/");
  return flow;
}

bool open_verification_browser(const std::string& uri) {
  try {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Without an X11 or Wayland display there is no desktop to open a browser on, so nothing is
    // started.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    base::ProcessRequest request;
    // An argument vector: the address can never become shell syntax.
    request.argv = {"xdg-open", uri};
    request.out_mode = base::StreamMode::discard;
    request.err_mode = base::StreamMode::discard;
    // The opener gets 10 seconds with its output discarded; the result says only whether it
    // started.
    request.timeout = std::chrono::seconds(10);
    return base::run_process(request).started;
  } catch (...) {
    return false;
  }
}

DeviceToken poll_for_token(const std::string& api_url, const std::string& device_code,
                           std::int64_t interval, std::int64_t expires_in,
                           const std::function<void()>& on_pending, const Pacing& pacing) {
  const std::string url = protocol::transport::trimmed_api_url(api_url) + "/api/auth/device/token";
  // Tests can inject a clock and a pause. Unset ones fall back to the steady clock and a blocking
  // sleep.
  const auto now = pacing.monotonic ? pacing.monotonic : std::function<double()>(steady_seconds);
  const auto pause = pacing.sleep ? pacing.sleep : std::function<void(double)>([](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  });
  // The deadline is fixed once from expires_in, so both requests and pauses count against it.
  const double deadline = now() + static_cast<double>(expires_in);
  while (now() < deadline) {
    Json answer;
    try {
      answer = http_client::post_json_unauthenticated(url, Json{{"device_code", device_code}},
                                                      " polling device-flow token", false,
                                                      pacing.client);
    } catch (const http_client::PlatformError& e) {
      throw DeviceFlowNetworkError(e.what(), kOfflineHint, std::current_exception());
    }
    if (answer.is_object()) {
      const Json* key = base::find_member(answer, "api_key");
      // An empty or non-text api_key is not a success and falls through to the error checks.
      if (key != nullptr && key->is_string() && !key->get_ref<const std::string&>().empty()) {
        return {key->get<std::string>(), code_of(answer, "user_email")};
      }
    }
    const Json* error = answer.is_object() ? base::find_member(answer, "error") : nullptr;
    const std::string value = error != nullptr && error->is_string() ? error->get<std::string>() : "";
    // Only the text "authorization_pending" keeps polling. The callback runs before each pause,
    // and the loop rechecks the deadline afterwards.
    if (error != nullptr && value == "authorization_pending") {
      if (on_pending) on_pending();
      pause(static_cast<double>(interval));
      continue;
    }
    // Each known error text maps to its own exception type. Anything else ends in the generic
    // error below.
    if (error != nullptr && value == "expired_token") {
      throw DeviceFlowExpiredError("The device code expired or was never approved.",
                                   "Run `velmor auth login` again to get a new code.");
    }
    if (error != nullptr && value == "access_denied") {
      throw DeviceFlowDeniedError("The authorization request was denied.");
    }
    // Never the device code or a key, even in an answer we did not expect.
    throw DeviceAuthError("Unexpected response from server: " +
                          base::blank_secret(base::dump_json(shown_answer(answer, device_code)), device_code));
  }
  // Reached only when the deadline passes while the request is still pending. An expires_in of 0
  // sends no request at all.
  throw DeviceFlowExpiredError("Timed out waiting for approval. Run `velmor auth login` again.");
}

// The edit runs in update_config's callback, so the returned path is read after the write.
std::filesystem::path save_api_key(const std::string& api_key) {
  config::settings::update_config([&](Json& config) {
    config["api_key"] = api_key;
    config["credential_scope"] = "user";
  });
  return config::settings::get_config_file();
}

Forgotten forget_api_key() {
  Forgotten out;
  config::settings::update_config([&](Json& config) {
    const Json* key = base::find_member(config, "api_key");
    // had_key is computed from the file's own content before the keys are erased. A non-text or
    // empty key counts as none.
    out.had_key = key != nullptr && key->is_string() && !key->get_ref<const std::string&>().empty();
    config.erase("api_key");
    config.erase("credential_scope");
  });
  out.file = config::settings::get_config_file();
  return out;
}

}  // namespace velmor::services::device_login
