#pragma once
// The one HTTPS and WebSocket transport of every talk with the platform (the HTTP client and
// the bootstrap client), kept behind a plain interface so that Asio and Beast live in
// transport_net.cpp alone. Every call runs the event loop on the caller's thread until its
// operation ends; a deadline or the interrupt check cancels the operation where it waits.
// TLS is always verified (chain, host name or IP address, SNI) against the system's store
// plus SSL_CERT_FILE; nothing turns that off.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::protocol::transport {

using Clock = std::chrono::steady_clock;

// A failure with its reason in one line (no header, no key).
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The interrupt check turned true while the run waited.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Where a request or a socket goes, from a URL.
struct Endpoint {
  std::string scheme;       // lower case: "https", "wss", "http", "ws"
  bool tls = true;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // digits
  std::string target;       // path and query, at least "/"
  std::string host_header;  // the Host header: host (or [v6]), with ":port" unless default
  std::string shown;        // the URL for messages, without any user:password part
};

// Parses an absolute http(s) or ws(s) URL; nullopt when it is not one (also for a user
// part with a bad host, a port out of range, a fragment).
std::optional<Endpoint> parse_url(std::string_view url);

// Loopback hosts: "localhost", 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// The API URL every call to the platform starts from, as checked by check_api_url().
struct ApiBase {
  std::string url;                   // without trailing "/"
  std::optional<Endpoint> endpoint;  // set when the URL may be used
  std::string refusal;               // else why not: "invalid API URL: it holds a query or
                                     // fragment", "invalid API URL", "API URL must use HTTPS: <url>"
};

// The API URL without trailing "/"s: the form endpoint paths are appended to.
std::string trimmed_api_url(std::string_view api_url);

// The one check of an API URL, shared by the HTTP client and the bootstrap client: an
// absolute https URL without query or fragment; the key is never sent elsewhere.
ApiBase check_api_url(std::string_view api_url);

// While a bound lives, every network call of the process ends, with its time-out failure, at
// `total` from the bound's start at the latest, whatever its own limits say: a hook must not
// hold the agent or the commit on a platform that does not answer. Bounds nest; the earliest
// end holds.
class NetworkBound {
 public:
  explicit NetworkBound(std::chrono::milliseconds total);
  ~NetworkBound();
  NetworkBound(const NetworkBound&) = delete;
  NetworkBound& operator=(const NetworkBound&) = delete;

 private:
  Clock::rep saved_;
};

// The end of the bound in force, if any.
std::optional<Clock::time_point> network_bound();

struct HttpReply {
  int status = 0;
  std::string body;
};

enum class ReadKind {
  message,    // `data` holds one whole message (text or binary)
  closed,     // the server closed normally (1000, 1001 or no code)
  timed_out,  // the deadline passed; the closing handshake has been done
};

struct Incoming {
  ReadKind kind = ReadKind::message;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text message; false when the deadline passed first (the connection is then
  // cut). Throws LinkError, Stopped.
  virtual bool send_text(std::string_view text, std::optional<Clock::time_point> deadline) = 0;
  // The next message. An abnormal close, a message over the size limit or a broken
  // connection throws LinkError; Ctrl-C throws Stopped.
  virtual Incoming read(std::optional<Clock::time_point> deadline) = 0;
  // The closing handshake (code 1000), cut off after the close timeout; then the socket is
  // closed. Errors are dropped; only Stopped escapes.
  virtual void close() = 0;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds close_timeout{10'000};
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  std::size_t max_message_bytes = 10'485'760;
};

class EventLoop {
 public:
  EventLoop(Limits limits, std::function<bool()> interrupted);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // An HTTPS request: Host, then the given headers, then Content-Length where a body is sent
  // or the method expects one (0 for a POST without body). Any status comes back; redirects
  // are not followed. Throws LinkError (the reason, for "Network error: ..."), Stopped.
  HttpReply request(std::string_view method, const Endpoint& endpoint,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body = {});

  // Opens a WebSocket (TLS when the endpoint says so) within the connect timeout, with the
  // given User-Agent and nothing else of our own. Throws LinkError, Stopped.
  std::unique_ptr<WebSocket> open_websocket(const Endpoint& endpoint, std::string_view user_agent);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::protocol::transport
