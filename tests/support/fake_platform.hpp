#pragma once
// A fake of the maker's platform for tests: HTTPS and WSS on 127.0.0.1, an ephemeral port, the
// certificate a test makes (support/test_certificates.hpp). The same port also answers plain
// HTTP and ws://, told apart by the first bytes, for the tests of loopback-only plain sockets.
//
// HTTP: tests script answers per route (method + path template such as
// "/api/agent/projects/{project_id}/bootstrap/session"): a queue of replies, taken one per
// request, or a handler that answers every request. An unscripted request gets 404 and is
// flagged. With an API key required, a keyed route answers 401
// {"error":"unauthorized","message":"Invalid API key"} to a missing or wrong `x-api-key`.
//
// WebSocket: an upgrade request on a path with a socket script plays that script (send frames,
// wait for the client's frames, pause, close normally or with a code, cut the connection) and
// records every message the client sends. When the script ends, the fake keeps reading and
// recording until the client closes.
//
// Every request is recorded in arrival order, the upgrade requests too. The server runs on a
// thread of its own; every method here may be called from the test's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"

namespace velmor::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  enum class Fault {
    none,
    close_without_answer,  // the connection is closed instead of answering
  };

  int status = 200;
  std::string body;
  Headers headers;  // "Content-Type: application/json" is added unless a Content-Type is given
  double delay_seconds = 0;  // waited before answering (or before the fault)
  Fault fault = Fault::none;

  static Reply json(int status, const base::Json& body);
  static Reply text(int status, std::string body);
  // A 3xx with a Location header.
  static Reply redirect(std::string location, int status = 302);
  static Reply close_without_answer();
  // A 200 whose body is `bytes` bytes of "x" (not JSON).
  static Reply oversized(std::size_t bytes);
  Reply delayed(double seconds) &&;
};

struct Request {
  std::string method;                // "GET", "POST", ...
  std::string target;                // the raw request target, as sent
  std::string path;                  // the target's path, percent-decoded
  Headers query;                     // decoded names and values, in order
  Headers headers;                   // names in lower case, in order
  std::string body;
  std::optional<base::Json> json;    // the body as JSON, when it is JSON
  std::map<std::string, std::string> params;  // the route template's {names}, decoded
  bool scripted = true;              // false: no route matched and the fake answered 404
  bool websocket = false;            // an upgrade request

  // The value of a header (case-insensitive name); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<Reply(const Request&)>;

// The platform's routes that more than one test scripts.
// The record of a commit, posted after the commit (its body the record, its commit what makes a
// second post the same one).
inline constexpr const char* CHANGES_ROUTE = "/api/agent/projects/{project_id}/changes";

struct WsStep {
  enum class Kind { send_text, send_binary, receive, pause, close, drop };
  Kind kind = Kind::receive;
  std::string data;             // send_*: the message; receive: the expected "type" (or empty)
  double seconds = 0;           // pause
  std::uint16_t close_code = 1000;  // close
  std::string close_reason;     // close

  // One text message holding the compact JSON of `frame`.
  static WsStep send(const base::Json& frame);
  static WsStep send_text(std::string text);
  static WsStep send_binary(std::string bytes);
  // Waits for the client's next message and records it. With `expect_type`, a message whose
  // JSON "type" differs is flagged as a violation and the fake closes with 1008.
  static WsStep receive(std::string expect_type = {});
  static WsStep pause(double seconds);
  // The closing handshake with this code (1000: a normal close).
  static WsStep close(std::uint16_t code = 1000, std::string reason = {});
  // Cuts the connection without a close frame.
  static WsStep drop();
};

struct WsConnection {
  Request upgrade;                    // the handshake request
  std::vector<std::string> messages;  // the client's messages, in order
  std::vector<std::string> violations;
  bool client_closed = false;         // the client sent a close frame
  std::uint16_t client_close_code = 0;
  bool script_finished = false;       // every step played

  // A message parsed as JSON (null when it is not JSON).
  base::Json message_json(std::size_t index) const;
};

class FakePlatform {
 public:
  // Listens on 127.0.0.1 with this identity (for example TestCertificates::server()).
  explicit FakePlatform(const TlsIdentity& identity);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string url() const;
  // "wss://127.0.0.1:<port><path>", or "ws://..." with `tls` false.
  std::string ws_url(std::string_view path = "/ws", bool tls = true) const;

  // Keyed routes then answer 401 unless `x-api-key` equals `key`.
  void require_api_key(std::string key);
  // Appends a reply to the route's queue.
  void on(std::string method, std::string path_template, Reply reply, bool keyed = true);
  // The route answers every request through `handler` (replacing its queue).
  void on(std::string method, std::string path_template, Handler handler, bool keyed = true);
  // Appends a script for the next WebSocket connection on `path`.
  void on_socket(std::string path, std::vector<WsStep> script);

  // The records, after waiting (at most `wait`) until no request is being answered and no
  // socket is open.
  std::vector<Request> requests(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  std::vector<Request> unscripted(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  std::vector<WsConnection> sockets(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // True when nothing is in progress (waits at most `wait` for that).
  bool wait_idle(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// The environment of a velmor run against `fake`: VELMOR_API_URL, SSL_CERT_FILE naming the
// test authority, and VELMOR_API_KEY (unset when `api_key` is none).
std::map<std::string, std::optional<std::string>> platform_env(const FakePlatform& fake,
                                                               const TestCertificates& certs,
                                                               std::optional<std::string> api_key);

}  // namespace velmor::testing
