#pragma once
// The client of the server-driven bootstrap. One run: a session request over HTTPS
// (POST <api>/api/agent/projects/<id>/bootstrap/session with the key in `x-api-key`), then
// one WebSocket conversation in which the remote analysis agent calls the local tools
// (tool_runner) and the client answers each `tool_call` with a `tool_result`, shows each
// `progress`, and stops at `complete`, `timeout`, `error`, the end of the stream or the
// session time limit. Every step is printed on a console of the module's own; the run
// writes nothing itself (the agent's write tools do).
//
// Transport: https only, TLS verified always (chain, host name, SNI) against the system's
// trust store plus SSL_CERT_FILE; no redirect is followed; `ws_url` must be wss://, or ws://
// to a loopback host only. The whole run uses one event loop on the caller's thread; a tool
// call runs on it synchronously, so the time limit can only end the loop between frames.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::display::output {
class Console;
}

namespace velmor::bootstrap::socket_link {

// How long the message loop may run, in seconds.
inline constexpr int SESSION_TIMEOUT = 600;
// The closing handshake of the WebSocket, and its opening handshake.
inline constexpr int CLOSE_TIMEOUT_SECONDS = 10;
// The largest incoming WebSocket message; a larger one ends the connection with an error.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 10'485'760;
// The session request: connecting (TCP and TLS), and the whole exchange.
inline constexpr int CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr int REQUEST_TIMEOUT_SECONDS = 30;
// The largest session response read.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;

// The session request was answered with a status that is not 2xx (3xx included).
class SessionStatusError : public std::runtime_error {
 public:
  SessionStatusError(int status, std::string body);
  int status() const { return status_; }
  // The response body as text (bad UTF-8 replaced).
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// Every other failure of the session request; what() is one line without key or header:
// "Network error: <reason>", "HTTP <code>: unexpected answer", "API URL must use HTTPS: <url>".
class SessionRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits and hooks of a run; the defaults are the product's. Tests shorten the limits and
// capture the console.
struct LinkSettings {
  std::chrono::milliseconds session_timeout = std::chrono::seconds(SESSION_TIMEOUT);
  std::chrono::milliseconds close_timeout = std::chrono::seconds(CLOSE_TIMEOUT_SECONDS);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(CONNECT_TIMEOUT_SECONDS);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
  // Looked at while the run waits on the network; when it turns true the run stops where it
  // waits and throws cli::Interrupted. Unset: Ctrl-C as the command line records it.
  std::function<bool()> interrupted;
  // Unset: the module's console (standard output).
  display::output::Console* console = nullptr;
  // The folder of the cache folder the write tools put their files into (see
  // tool_runner::ToolRunner); unset: the cache folder itself.
  std::optional<std::string> staging{};
};

// Sends the session request and returns the parsed answer, a JSON object. `project_id` is
// put into the path as its text (a string as is, a number in decimal), percent-encoded;
// trailing "/" of `api_url` are dropped. Headers: Host, User-Agent, Accept, x-api-key.
// Throws SessionStatusError for a status that is not 2xx, SessionRequestError otherwise,
// cli::Interrupted on Ctrl-C. An empty key sends nothing and fails as a 401 would.
base::Json create_session(std::string_view api_url, std::string_view api_key,
                          const base::Json& project_id, const LinkSettings& settings = {});

// One bootstrap run. True exactly when a `complete` frame arrived; false, after one printed
// line with the reason, on every failure. `project_id` goes into `bootstrap_init` as given;
// `refresh` sends the current state file as `existing_state`; `clone_context` is sent when
// set. cli::Interrupted passes through to the caller.
bool run_bootstrap(const base::Json& project_id, std::string_view api_key, std::string_view api_url,
                   const std::filesystem::path& repo_root, bool refresh = false,
                   const std::optional<base::Json>& clone_context = std::nullopt,
                   const LinkSettings& settings = {});

// One line for the console from a tool call's arguments: "key=value" joined by ", ", in the
// frame's order, a value longer than 60 characters cut to its first 57 and "...". Throws
// std::invalid_argument when `args` is not an object.
std::string summarize_args(const base::Json& args);

}  // namespace velmor::bootstrap::socket_link
