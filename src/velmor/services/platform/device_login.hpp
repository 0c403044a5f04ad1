#pragma once
// Browser sign-in by device code: ask the platform for a device code and a user code, send the
// user to the approval page, poll until the approval arrives, and store the minted key in the
// global configuration. Prints and logs nothing (no code ever reaches a log); every failure is
// one of the errors below, with a message and an optional hint for the presenter.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "velmor/protocol/http_client.hpp"

namespace velmor::services::device_login {

inline constexpr std::int64_t DEFAULT_INTERVAL_SECONDS = 5;
inline constexpr std::int64_t DEFAULT_EXPIRES_IN_SECONDS = 900;

class DeviceAuthError : public std::runtime_error {
 public:
  explicit DeviceAuthError(const std::string& message, std::optional<std::string> hint_text = std::nullopt)
      : std::runtime_error(message), hint(std::move(hint_text)) {}
  std::optional<std::string> hint;
};

// The code expired, the wait timed out, or the request was never approved.
class DeviceFlowExpiredError : public DeviceAuthError {
 public:
  using DeviceAuthError::DeviceAuthError;
};

// The user denied the request.
class DeviceFlowDeniedError : public DeviceAuthError {
 public:
  using DeviceAuthError::DeviceAuthError;
};

// The platform could not be reached; `cause` is the client's failure.
class DeviceFlowNetworkError : public DeviceAuthError {
 public:
  DeviceFlowNetworkError(const std::string& message, std::optional<std::string> hint_text,
                         std::exception_ptr failure)
      : DeviceAuthError(message, std::move(hint_text)), cause(std::move(failure)) {}
  std::exception_ptr cause;
};

struct DeviceFlow {
  std::string device_code;
  std::string user_code;
  std::int64_t interval = DEFAULT_INTERVAL_SECONDS;
  std::int64_t expires_in = DEFAULT_EXPIRES_IN_SECONDS;
  std::string verification_uri;
  std::string verification_uri_complete;
  bool operator==(const DeviceFlow&) const = default;
};

struct DeviceToken {
  std::string api_key;
  std::string user_email;
  bool operator==(const DeviceToken&) const = default;
};

// The clock, the pause and the client limits of polling; tests make polling instant, the
// command makes the pause end on Ctrl-C. Whatever the pause or the client throws passes through.
struct Pacing {
  std::function<double()> monotonic;       // seconds; unset: the steady clock
  std::function<void(double)> sleep;       // unset: a plain blocking sleep
  protocol::http_client::ClientSettings client;
};

DeviceFlow start_device_flow(const std::string& api_url, const std::string& client_name,
                             const protocol::http_client::ClientSettings& client = {});

// Hands `uri` to the desktop's opener as an argument vector; false when there is no display
// or the opener could not be started. Never throws.
bool open_verification_browser(const std::string& uri);

DeviceToken poll_for_token(const std::string& api_url, const std::string& device_code,
                           std::int64_t interval, std::int64_t expires_in,
                           const std::function<void()>& on_pending = {}, const Pacing& pacing = {});

// Sets `api_key` and `credential_scope: user` in the global configuration, keeping every other
// key; returns the file's path. The configuration layer's failures pass through.
std::filesystem::path save_api_key(const std::string& api_key);

// Takes `api_key` (and `credential_scope`, which describes it) out of the global configuration,
// keeping every other key. `had_key`: the file held a key. The configuration layer's failures
// pass through.
struct Forgotten {
  bool had_key = false;
  std::filesystem::path file;
};
Forgotten forget_api_key();

}  // namespace velmor::services::device_login
