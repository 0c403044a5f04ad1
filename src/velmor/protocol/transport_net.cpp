// Asio and Beast for the platform transport: HTTPS requests and the WebSocket. This file is
// slow to compile; the logic it serves lives with its callers.

#include "velmor/protocol/transport.hpp"

#include "velmor/base/files.hpp"
#include "velmor/base/sha256.hpp"

// g++ 12 in C++20 mode needs <utility> before Asio.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

// How a WebSocket over TLS ends its TCP connection, found by Beast through argument-dependent
// lookup. Beast's own version shuts TLS down after the close frame and, when the server's
// close frame then arrives, reports that TLS error in place of the real cause (a message
// over the limit, bad UTF-8). The closing handshake has ended the session already, so the
// connection is simply closed.
namespace boost::asio::ssl {

inline void teardown(beast::role_type, stream<ip::tcp::socket>& socket, system::error_code& ec) {
  socket.next_layer().close(ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type, stream<ip::tcp::socket>& socket, TeardownHandler&& handler) {
  system::error_code ignored;
  socket.next_layer().close(ignored);
  asio::post(socket.get_executor(),
             beast::bind_front_handler(std::forward<TeardownHandler>(handler), system::error_code{}));
}

}  // namespace boost::asio::ssl

namespace velmor::protocol::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long one turn of the loop may wait before the deadline and Ctrl-C are looked at.
constexpr std::chrono::milliseconds kSlice{50};
// Without frames for this long the client pings; without an answer to it, the link is dead.
constexpr std::chrono::seconds kIdleTimeout{40};

struct Pending {
  bool done = false;
  error_code ec;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_cut_off(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// The most a trusted certificate file may hold.
constexpr std::uintmax_t kCertificateFileCap = std::uintmax_t{16} << 20;

// Adds the certificates and revocation lists of a PEM file to the store, when it is a regular
// file (a link to one included).
void add_pem_file(X509_STORE* store, const std::filesystem::path& file) {
  const base::FileRead read = base::read_regular_file(file, kCertificateFileCap);
  if (!read || read.data.size() > static_cast<std::size_t>(INT_MAX)) return;
  BIO* bio = BIO_new_mem_buf(read.data.data(), static_cast<int>(read.data.size()));
  if (bio == nullptr) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

// The entries of a certificate folder that a lookup would try: "<8 hex digits>.<n>" for
// certificates, ".r<n>" for revocation lists.
bool hashed_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot != 8) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(name.begin(), name.begin() + 8, hex)) return false;
  std::string_view rest = name.substr(9);
  if (!rest.empty() && rest.front() == 'r') rest.remove_prefix(1);
  return !rest.empty() &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adds what the hashed regular files of a certificate folder hold; a folder that is none, and
// entries that are no regular files, are left out.
void add_certificate_folder(X509_STORE* store, const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (hashed_name(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) add_pem_file(store, file);
}

}  // namespace

struct EventLoop::Impl {
  enum class End { done, deadline, stopped };

  Impl(Limits l, std::function<bool()> check) : limits(l), interrupted(std::move(check)) {}

  asio::io_context io;
  Limits limits;
  std::function<bool()> interrupted;
  std::optional<ssl::context> tls;

  ssl::context& tls_context() {
    if (!tls) {
      base::prepare_crypto();
      tls.emplace(ssl::context::tls_client);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      // The system's store; SSL_CERT_FILE and SSL_CERT_DIR are honoured here. OpenSSL would
      // open what they name, and the hashed entries of a folder at each lookup, whatever they
      // are: a FIFO there would wait for ever. So a named bundle that is no regular file is
      // left out, and a named folder is read here, its regular files only.
      const char* named = std::getenv(X509_get_default_cert_file_env());
      const char* dirs = std::getenv(X509_get_default_cert_dir_env());
      const bool file_named = named != nullptr && *named != '\0';
      const bool dirs_named = dirs != nullptr && *dirs != '\0';
      const bool file_unusable = file_named && !base::is_regular_file(named);
      if (dirs_named || file_unusable) {
        X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
        add_pem_file(store, file_named && !file_unusable ? named : X509_get_default_cert_file());
        if (dirs_named) {
          std::string_view rest(dirs);
          while (true) {
            const std::size_t colon = rest.find(':');
            const std::string entry(rest.substr(0, colon));
            if (!entry.empty()) add_certificate_folder(store, entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
          }
        } else {
          X509_STORE_load_path(store, X509_get_default_cert_dir());
        }
        ERR_clear_error();
      } else {
        tls->set_default_verify_paths();
      }
      tls->set_verify_mode(ssl::verify_peer);
    }
    return *tls;
  }

  bool stop_asked() const { return interrupted && interrupted(); }

  // Runs the loop until the operation is done, the deadline passes or Ctrl-C is seen.
  End wait(const Pending& p, std::optional<Clock::time_point> deadline, bool watch = true) {
    // A drain (watch false) must see its operation end, so the process's bound cuts only
    // the waits that can be cancelled.
    if (const std::optional<Clock::time_point> bound = network_bound(); watch && bound) {
      deadline = deadline ? std::min(*deadline, *bound) : *bound;
    }
    while (!p.done) {
      if (watch && stop_asked()) return End::stopped;
      auto slice = std::chrono::duration_cast<Clock::duration>(kSlice);
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) return End::deadline;
        slice = std::min(slice, *deadline - now);
      }
      io.run_one_for(slice);
      if (io.stopped()) io.restart();
    }
    return End::done;
  }

  // Lets a cancelled operation finish, so that no handler outlives what it refers to.
  void drain(const Pending& p) { wait(p, std::nullopt, false); }

  // Runs one operation; a deadline or Ctrl-C runs `cancel`, waits for the end, then throws.
  template <class Start, class Cancel>
  error_code step(Start&& start, Cancel&& cancel, Clock::time_point deadline,
                  const std::string& timeout_text) {
    auto p = std::make_shared<Pending>();
    start(p);
    const End end = wait(*p, deadline);
    if (end != End::done) {
      cancel();
      drain(*p);
      if (end == End::stopped) throw Stopped();
      throw LinkError(timeout_text);
    }
    return p->ec;
  }

  static auto done_handler(const std::shared_ptr<Pending>& p) {
    return [p](const error_code& ec, auto&&...) {
      p->ec = ec;
      p->done = true;
    };
  }

  // Resolves and connects `socket` before the deadline.
  void connect(tcp::socket& socket, const Endpoint& endpoint, Clock::time_point deadline) {
    if (stop_asked()) throw Stopped();
    const std::string timeout_text = "timed out connecting to " + endpoint.host_header;
    tcp::resolver resolver(io);
    tcp::resolver::results_type results;
    error_code ec = step(
        [&](const std::shared_ptr<Pending>& p) {
          resolver.async_resolve(endpoint.host, endpoint.port,
                                 [p, &results](const error_code& e, tcp::resolver::results_type r) {
                                   p->ec = e;
                                   results = std::move(r);
                                   p->done = true;
                                 });
        },
        [&] { resolver.cancel(); }, deadline, timeout_text);
    if (ec) throw LinkError("cannot resolve host " + endpoint.host + ": " + ec.message());
    error_code ignored;
    ec = step([&](const std::shared_ptr<Pending>& p) {
                asio::async_connect(socket, results, done_handler(p));
              },
              [&] { socket.close(ignored); }, deadline, timeout_text);
    if (ec) throw LinkError("cannot connect to " + endpoint.host_header + ": " + ec.message());
  }

  // The TLS handshake with host name (or IP address) verification and SNI.
  template <class Stream>
  void secure(Stream& stream, const Endpoint& endpoint, Clock::time_point deadline) {
    SSL* handle = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    bool ok = false;
    if (is_ip_literal(endpoint.host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) == 1;
    } else {
      // SSL_set_tlsext_host_name without its C cast.
      ok = SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(endpoint.host.c_str())) == 1;
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = ok && X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size()) == 1;
    }
    if (!ok) throw LinkError("cannot check the TLS certificate of " + endpoint.host);
    stream.set_verify_mode(ssl::verify_peer);
    error_code close_ec;
    const error_code ec = step(
        [&](const std::shared_ptr<Pending>& p) {
          stream.async_handshake(ssl::stream_base::client, done_handler(p));
        },
        [&] { beast::get_lowest_layer(stream).close(close_ec); }, deadline,
        "timed out connecting to " + endpoint.host_header);
    if (!ec) return;
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      throw LinkError("TLS certificate of " + endpoint.host + " not trusted: " +
                      X509_verify_cert_error_string(verify));
    }
    throw LinkError("TLS handshake with " + endpoint.host + " failed: " + ec.message());
  }
};

// ---- HTTPS requests --------------------------------------------------------------------------

EventLoop::EventLoop(Limits limits, std::function<bool()> interrupted)
    : impl_(std::make_unique<Impl>(limits, std::move(interrupted))) {}

EventLoop::~EventLoop() = default;

HttpReply EventLoop::request(std::string_view method, const Endpoint& endpoint,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  Impl& loop = *impl_;
  if (!endpoint.tls) throw LinkError("refusing a request without TLS to " + endpoint.shown);
  const auto start = Clock::now();
  const auto connect_deadline = start + loop.limits.connect_timeout;
  const auto deadline = start + loop.limits.request_timeout;
  ssl::stream<tcp::socket> stream(loop.io, loop.tls_context());
  error_code ignored;
  loop.connect(stream.next_layer(), endpoint, std::min(connect_deadline, deadline));
  loop.secure(stream, endpoint, std::min(connect_deadline, deadline));

  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(endpoint.target.data(), endpoint.target.size()));
  req.version(11);
  req.set(http::field::host, endpoint.host_header);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body().assign(body.data(), body.size());
  req.prepare_payload();

  const std::string timeout_text = "timed out waiting for the answer";
  auto cut = [&] { stream.next_layer().close(ignored); };
  error_code ec = loop.step(
      [&](const std::shared_ptr<Pending>& p) { http::async_write(stream, req, Impl::done_handler(p)); },
      cut, deadline, timeout_text);
  if (ec) throw LinkError(is_cut_off(ec) ? "connection closed while sending" : ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(loop.limits.max_response_bytes);
  ec = loop.step(
      [&](const std::shared_ptr<Pending>& p) {
        http::async_read(stream, buffer, parser, Impl::done_handler(p));
      },
      cut, deadline, timeout_text);
  cut();
  if (ec == http::error::body_limit) {
    throw LinkError("answer larger than " + std::to_string(loop.limits.max_response_bytes) +
                    " bytes");
  }
  if (ec) throw LinkError(is_cut_off(ec) ? "connection closed without an answer" : ec.message());
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  return reply;
}

// ---- the WebSocket ---------------------------------------------------------------------------

namespace {

template <class Next>
class Socket final : public WebSocket {
 public:
  template <class... Args>
  explicit Socket(EventLoop::Impl& loop, Args&&... args)
      : loop_(loop), ws_(std::forward<Args>(args)...) {}
  ~Socket() override { cut(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  websocket::stream<Next>& stream() { return ws_; }

  void handshake(const Endpoint& endpoint, std::string user_agent, Clock::time_point deadline) {
    ws_.set_option(websocket::stream_base::decorator(
        [agent = std::move(user_agent)](websocket::request_type& req) {
          req.set(http::field::user_agent, agent);
        }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = loop_.limits.close_timeout;
    timeouts.idle_timeout = kIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(loop_.limits.max_message_bytes);
    websocket::response_type response;
    const error_code ec = loop_.step(
        [&](const std::shared_ptr<Pending>& p) {
          ws_.async_handshake(response, endpoint.host_header, endpoint.target,
                              EventLoop::Impl::done_handler(p));
        },
        [&] { cut(); }, deadline, "timed out opening the WebSocket at " + endpoint.shown);
    if (ec == websocket::error::upgrade_declined) {
      throw LinkError("server rejected WebSocket connection: HTTP " +
                      std::to_string(response.result_int()));
    }
    if (ec) throw LinkError("WebSocket handshake failed: " + ec.message());
  }

  bool send_text(std::string_view text, std::optional<Clock::time_point> deadline) override {
    ws_.text(true);
    auto p = std::make_shared<Pending>();
    ws_.async_write(asio::buffer(text.data(), text.size()), EventLoop::Impl::done_handler(p));
    const auto end = loop_.wait(*p, deadline);
    if (end != EventLoop::Impl::End::done) {
      cut();
      loop_.drain(*p);
      if (end == EventLoop::Impl::End::stopped) throw Stopped();
      return false;
    }
    if (p->ec) throw LinkError(describe(p->ec));
    return true;
  }

  Incoming read(std::optional<Clock::time_point> deadline) override {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto p = std::make_shared<Pending>();
    ws_.async_read(*buffer, [p, buffer](const error_code& ec, std::size_t) {
      p->ec = ec;
      p->done = true;
    });
    const auto end = loop_.wait(*p, deadline);
    if (end == EventLoop::Impl::End::stopped) {
      cut();
      loop_.drain(*p);
      throw Stopped();
    }
    if (end == EventLoop::Impl::End::deadline) {
      // A close may run beside the pending read; the read ends when the handshake does.
      try {
        handshake_close();
      } catch (const Stopped&) {
        cut();
        loop_.drain(*p);
        throw;
      }
      cut();
      loop_.drain(*p);
      return {ReadKind::timed_out, {}};
    }
    if (p->ec == websocket::error::closed) {
      finished_ = true;
      const websocket::close_reason reason = ws_.reason();
      const auto code = static_cast<std::uint16_t>(reason.code);
      if (code == 0 || code == websocket::close_code::normal ||
          code == websocket::close_code::going_away || code == websocket::close_code::no_status) {
        return {ReadKind::closed, {}};
      }
      std::string text = "connection closed with code " + std::to_string(code);
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.data(), reason.reason.size());
      throw LinkError(text);
    }
    if (p->ec) throw LinkError(describe(p->ec));
    return {ReadKind::message, beast::buffers_to_string(buffer->data())};
  }

  void close() override {
    if (!finished_ && ws_.is_open()) handshake_close();
    cut();
  }

 private:
  std::string describe(const error_code& ec) const {
    if (ec == websocket::error::message_too_big) {
      return "incoming message larger than " + std::to_string(loop_.limits.max_message_bytes) +
             " bytes";
    }
    if (is_cut_off(ec)) return "connection closed without a close frame";
    return ec.message();
  }

  // Sends a close frame (1000) and waits for the server's, at most the close timeout.
  void handshake_close() {
    finished_ = true;
    auto c = std::make_shared<Pending>();
    ws_.async_close(websocket::close_code::normal, EventLoop::Impl::done_handler(c));
    const auto end = loop_.wait(*c, Clock::now() + loop_.limits.close_timeout);
    if (end != EventLoop::Impl::End::done) {
      cut();
      loop_.drain(*c);
      if (end == EventLoop::Impl::End::stopped) throw Stopped();
    }
  }

  void cut() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    if (socket.is_open()) socket.close(ignored);
  }

  EventLoop::Impl& loop_;
  websocket::stream<Next> ws_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<WebSocket> EventLoop::open_websocket(const Endpoint& endpoint,
                                                     std::string_view user_agent) {
  Impl& loop = *impl_;
  const auto deadline = Clock::now() + loop.limits.connect_timeout;
  if (endpoint.tls) {
    auto socket = std::make_unique<Socket<ssl::stream<tcp::socket>>>(loop, loop.io, loop.tls_context());
    loop.connect(beast::get_lowest_layer(socket->stream()), endpoint, deadline);
    loop.secure(socket->stream().next_layer(), endpoint, deadline);
    socket->handshake(endpoint, std::string(user_agent), deadline);
    return socket;
  }
  auto socket = std::make_unique<Socket<tcp::socket>>(loop, loop.io);
  loop.connect(socket->stream().next_layer(), endpoint, deadline);
  socket->handshake(endpoint, std::string(user_agent), deadline);
  return socket;
}

}  // namespace velmor::protocol::transport
