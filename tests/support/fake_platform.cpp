#include "support/fake_platform.hpp"

// g++ 12 in C++20 mode needs <utility> before Asio.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace velmor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Template segments against the raw path's segments; {name} captures one decoded segment.
std::optional<std::map<std::string, std::string>> match_template(std::string_view path_template,
                                                                 std::string_view raw_path) {
  const std::vector<std::string> want = split(path_template, '/');
  const std::vector<std::string> have = split(raw_path, '/');
  if (want.size() != have.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    const std::string decoded = percent_decode(have[i], false);
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (decoded.empty()) return std::nullopt;
      params[w.substr(1, w.size() - 2)] = decoded;
    } else if (w != decoded) {
      return std::nullopt;
    }
  }
  return params;
}

template <class Body>
Request make_record(const http::request<Body>& req) {
  Request record;
  record.method = std::string(req.method_string().data(), req.method_string().size());
  record.target = std::string(req.target().data(), req.target().size());
  const std::string_view target(req.target().data(), req.target().size());
  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  record.path = percent_decode(raw_path, false);
  if (question != std::string_view::npos) {
    for (const std::string& pair : split(target.substr(question + 1), '&')) {
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      record.query.emplace_back(percent_decode(pair.substr(0, eq), true),
                                eq == std::string::npos ? std::string()
                                                        : percent_decode(pair.substr(eq + 1), true));
    }
  }
  for (const auto& field : req) {
    const auto name = field.name_string();
    const auto value = field.value();
    record.headers.emplace_back(lower_ascii(std::string_view(name.data(), name.size())),
                                std::string(value.data(), value.size()));
  }
  record.body = req.body();
  if (!record.body.empty()) {
    if (auto parsed = base::parse_json(record.body)) record.json = std::move(*parsed);
  }
  return record;
}

}  // namespace

// ---- records and replies ---------------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

base::Json WsConnection::message_json(std::size_t index) const {
  if (index >= messages.size()) return nullptr;
  auto parsed = base::parse_json(messages[index]);
  return parsed ? std::move(*parsed) : base::Json(nullptr);
}

Reply Reply::json(int status, const base::Json& body) {
  Reply reply;
  reply.status = status;
  reply.body = base::dump_json(body);
  return reply;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "text/plain");
  return reply;
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::close_without_answer() {
  Reply reply;
  reply.fault = Fault::close_without_answer;
  return reply;
}

Reply Reply::oversized(std::size_t bytes) {
  Reply reply = text(200, std::string(bytes, 'x'));
  return reply;
}

Reply Reply::delayed(double seconds) && {
  delay_seconds = seconds;
  return std::move(*this);
}

WsStep WsStep::send(const base::Json& frame) { return send_text(base::dump_json(frame)); }

WsStep WsStep::send_text(std::string text) {
  WsStep step;
  step.kind = Kind::send_text;
  step.data = std::move(text);
  return step;
}

WsStep WsStep::send_binary(std::string bytes) {
  WsStep step;
  step.kind = Kind::send_binary;
  step.data = std::move(bytes);
  return step;
}

WsStep WsStep::receive(std::string expect_type) {
  WsStep step;
  step.kind = Kind::receive;
  step.data = std::move(expect_type);
  return step;
}

WsStep WsStep::pause(double seconds) {
  WsStep step;
  step.kind = Kind::pause;
  step.seconds = seconds;
  return step;
}

WsStep WsStep::close(std::uint16_t code, std::string reason) {
  WsStep step;
  step.kind = Kind::close;
  step.close_code = code;
  step.close_reason = std::move(reason);
  return step;
}

WsStep WsStep::drop() {
  WsStep step;
  step.kind = Kind::drop;
  return step;
}

// ---- the server ------------------------------------------------------------------------------

struct Route {
  std::string method;
  std::string path_template;
  bool keyed = true;
  std::deque<Reply> queue;
  Handler handler;
};

struct FakePlatform::State {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  int busy = 0;
  std::optional<std::string> api_key;
  std::vector<Route> routes;
  std::map<std::string, std::deque<std::vector<WsStep>>> scripts;
  std::vector<Request> requests;
  std::vector<WsConnection> sockets;

  ssl::context tls{ssl::context::tls_server};
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // The route of a method and path, added when it is new; the caller holds the mutex.
  Route& route(std::string method, std::string path_template) {
    for (Route& route : routes) {
      if (route.method == method && route.path_template == path_template) return route;
    }
    Route& added = routes.emplace_back();
    added.method = std::move(method);
    added.path_template = std::move(path_template);
    return added;
  }

  void begin() {
    std::lock_guard lock(mutex);
    ++busy;
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      --busy;
    }
    idle.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, wait, [this] { return busy == 0; });
  }
};

namespace {

using State = FakePlatform::State;

// Busy while a request is answered or a socket is open, so records are complete when idle.
class BusyGuard {
 public:
  explicit BusyGuard(State* st) : st_(st) { st_->begin(); }
  ~BusyGuard() { st_->end(); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  State* st_;
};

Reply unauthorized() {
  return Reply::json(401, base::Json{{"error", "unauthorized"}, {"message", "Invalid API key"}});
}

Reply not_found() {
  return Reply::json(404, base::Json{{"error", "not_found"}, {"message", "No scripted answer"}});
}

// Picks the answer for a request and records it (under the lock); a handler runs outside it.
Reply answer_for(State* st, Request record) {
  Handler handler;
  Reply reply;
  bool scripted = false;
  {
    std::lock_guard lock(st->mutex);
    const std::string_view target = record.target;
    const std::string_view raw_path = target.substr(0, target.find('?'));
    for (Route& route : st->routes) {
      if (route.method != record.method) continue;
      auto params = match_template(route.path_template, raw_path);
      if (!params) continue;
      record.params = std::move(*params);
      if (route.keyed && st->api_key && record.header("x-api-key") != *st->api_key) {
        reply = unauthorized();
        scripted = true;
      } else if (route.handler) {
        handler = route.handler;
        scripted = true;
      } else if (!route.queue.empty()) {
        reply = std::move(route.queue.front());
        route.queue.pop_front();
        scripted = true;
      }
      break;
    }
    record.scripted = scripted;
    if (!scripted) reply = not_found();
    if (!handler) st->requests.push_back(record);
  }
  if (handler) {
    try {
      reply = handler(record);
    } catch (const std::exception& e) {
      reply = Reply::text(500, std::string("handler failed: ") + e.what());
    }
    std::lock_guard lock(st->mutex);
    st->requests.push_back(std::move(record));
  }
  return reply;
}

template <class Stream>
asio::awaitable<void> serve_socket(State* st, Stream stream, http::request<http::string_body> req,
                                   std::size_t index, std::vector<WsStep> script) {
  BusyGuard busy(st);
  websocket::stream<Stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "velmor-fake-platform"); }));
  ws.read_message_max(kBodyLimit);
  error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto record = [&](auto&& change) {
    std::lock_guard lock(st->mutex);
    change(st->sockets[index]);
  };
  bool open = true;
  // Reads one client message; false when the connection ended.
  auto read_one = [&]() -> asio::awaitable<std::optional<std::string>> {
    beast::flat_buffer buffer;
    error_code read_ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, read_ec));
    // A client that closes its TCP connection right after the closing handshake makes the
    // read report that, not `closed`; the close frame it sent is known all the same.
    if (read_ec == websocket::error::closed || (read_ec && ws.reason().code != websocket::close_code::none)) {
      const std::uint16_t code = ws.reason().code;
      record([&](WsConnection& c) {
        c.client_closed = true;
        c.client_close_code = code;
      });
      co_return std::nullopt;
    }
    if (read_ec) co_return std::nullopt;
    std::string message = beast::buffers_to_string(buffer.data());
    record([&](WsConnection& c) { c.messages.push_back(message); });
    co_return message;
  };

  for (const WsStep& step : script) {
    switch (step.kind) {
      case WsStep::Kind::send_text:
      case WsStep::Kind::send_binary:
        ws.text(step.kind == WsStep::Kind::send_text);
        co_await ws.async_write(asio::buffer(step.data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) open = false;
        break;
      case WsStep::Kind::receive: {
        const std::optional<std::string> message = co_await read_one();
        if (!message) {
          open = false;
          break;
        }
        if (!step.data.empty()) {
          const auto parsed = base::parse_json(*message);
          const bool matches = parsed && parsed->is_object() && parsed->contains("type") &&
                               (*parsed)["type"] == step.data;
          if (!matches) {
            record([&](WsConnection& c) {
              c.violations.push_back("expected a \"" + step.data + "\" frame, got: " +
                                     message->substr(0, 200));
            });
            co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error),
                                    asio::redirect_error(asio::use_awaitable, ec));
            open = false;
          }
        }
        break;
      }
      case WsStep::Kind::pause: {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(step.seconds)));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      case WsStep::Kind::close:
        co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(step.close_code),
                                    websocket::reason_string(step.close_reason)),
            asio::redirect_error(asio::use_awaitable, ec));
        open = false;
        break;
      case WsStep::Kind::drop:
        beast::get_lowest_layer(ws).socket().close(ec);
        open = false;
        break;
    }
    if (!open) break;
  }
  if (open) {
    record([](WsConnection& c) { c.script_finished = true; });
    while (co_await read_one()) {
    }
  }
}

template <class Stream>
asio::awaitable<void> serve_http(State* st, Stream stream, beast::flat_buffer buffer) {
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    error_code ec;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    Request record = make_record(req);

    if (websocket::is_upgrade(req)) {
      std::optional<std::vector<WsStep>> script;
      std::size_t index = 0;
      {
        std::lock_guard lock(st->mutex);
        auto found = st->scripts.find(record.path);
        record.websocket = true;
        if (found != st->scripts.end() && !found->second.empty()) {
          script = std::move(found->second.front());
          found->second.pop_front();
          st->requests.push_back(record);
          index = st->sockets.size();
          WsConnection connection;
          connection.upgrade = record;
          st->sockets.push_back(std::move(connection));
        }
      }
      if (script) {
        co_await serve_socket(st, std::move(stream), std::move(req), index, std::move(*script));
        co_return;
      }
    }

    BusyGuard busy(st);
    Reply reply;
    if (record.websocket) {
      record.scripted = false;
      {
        std::lock_guard lock(st->mutex);
        st->requests.push_back(record);
      }
      reply = not_found();
    } else {
      reply = answer_for(st, std::move(record));
    }
    if (reply.delay_seconds > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(reply.delay_seconds)));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.fault == Reply::Fault::close_without_answer) {
      beast::get_lowest_layer(stream).socket().close(ec);
      co_return;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    bool has_type = false;
    for (const auto& [name, value] : reply.headers) {
      res.insert(name, value);
      if (lower_ascii(name) == "content-type") has_type = true;
    }
    if (!has_type) res.set(http::field::content_type, "application/json");
    res.set(http::field::server, "velmor-fake-platform");
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) {
      beast::get_lowest_layer(stream).socket().close(ec);
      co_return;
    }
  }
}

asio::awaitable<void> serve_connection(State* st, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  const bool tls =
      co_await beast::async_detect_ssl(stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (!tls) {
    co_await serve_http(st, std::move(stream), std::move(buffer));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), st->tls);
  const std::size_t used = co_await secure.async_handshake(
      ssl::stream_base::server, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  buffer.consume(used);
  co_await serve_http(st, std::move(secure), std::move(buffer));
}

asio::awaitable<void> accept_loop(State* st) {
  while (true) {
    error_code ec;
    tcp::socket socket =
        co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(*st->io, serve_connection(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakePlatform::FakePlatform(const TlsIdentity& identity) : state_(std::make_shared<State>()) {
  State* st = state_.get();
  st->tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
  st->tls.use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem);
  st->acceptor.emplace(*st->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = st->acceptor->local_endpoint().port();
  asio::co_spawn(*st->io, accept_loop(st), asio::detached);
  st->thread = std::thread([st] { st->io->run(); });
}

FakePlatform::~FakePlatform() {
  State* st = state_.get();
  st->io->stop();
  st->thread.join();
  // Pending connections die with the loop, while the acceptor's and sockets' services live.
  st->acceptor.reset();
  st->io.reset();
}

std::string FakePlatform::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FakePlatform::ws_url(std::string_view path, bool tls) const {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void FakePlatform::require_api_key(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->api_key = std::move(key);
}

void FakePlatform::on(std::string method, std::string path_template, Reply reply, bool keyed) {
  std::lock_guard lock(state_->mutex);
  Route& route = state_->route(std::move(method), std::move(path_template));
  route.queue.push_back(std::move(reply));
  route.keyed = keyed;
}

void FakePlatform::on(std::string method, std::string path_template, Handler handler, bool keyed) {
  std::lock_guard lock(state_->mutex);
  Route& route = state_->route(std::move(method), std::move(path_template));
  route.queue.clear();
  route.handler = std::move(handler);
  route.keyed = keyed;
}

void FakePlatform::on_socket(std::string path, std::vector<WsStep> script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(path)].push_back(std::move(script));
}

bool FakePlatform::wait_idle(std::chrono::milliseconds wait) const { return state_->wait_idle(wait); }

std::vector<Request> FakePlatform::requests(std::chrono::milliseconds wait) const {
  state_->wait_idle(wait);
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> FakePlatform::unscripted(std::chrono::milliseconds wait) const {
  std::vector<Request> out;
  for (Request& request : requests(wait)) {
    if (!request.scripted) out.push_back(std::move(request));
  }
  return out;
}

std::vector<WsConnection> FakePlatform::sockets(std::chrono::milliseconds wait) const {
  state_->wait_idle(wait);
  std::lock_guard lock(state_->mutex);
  return state_->sockets;
}

std::map<std::string, std::optional<std::string>> platform_env(const FakePlatform& fake,
                                                               const TestCertificates& certs,
                                                               std::optional<std::string> api_key) {
  return {{"VELMOR_API_URL", fake.url()},
          {"VELMOR_API_KEY", std::move(api_key)},
          {"SSL_CERT_FILE", certs.ca_file().string()}};
}

}  // namespace velmor::testing
