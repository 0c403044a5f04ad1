// URLs of the platform's endpoints and sockets. No Asio here: the event loop is in
// transport_net.cpp.

#include "velmor/protocol/transport.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/text.hpp"

namespace velmor::protocol::transport {

namespace {

using base::lower_ascii;

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Printable ASCII without blanks: what may stand in a request line.
bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

// The end of the bound in force as a count of clock ticks; 0: none.
std::atomic<Clock::rep> g_bound{0};

}  // namespace

NetworkBound::NetworkBound(std::chrono::milliseconds total) : saved_(g_bound.load()) {
  Clock::rep end = (Clock::now() + total).time_since_epoch().count();
  if (saved_ != 0) end = std::min(end, saved_);
  g_bound.store(end);
}

NetworkBound::~NetworkBound() { g_bound.store(saved_); }

std::optional<Clock::time_point> network_bound() {
  const Clock::rep end = g_bound.load();
  if (end == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(end));
}

std::optional<Endpoint> parse_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower_ascii(url.substr(0, colon));
  Endpoint out;
  out.scheme = scheme;
  std::string default_port;
  if (scheme == "https" || scheme == "wss") {
    out.tls = true;
    default_port = "443";
  } else if (scheme == "http" || scheme == "ws") {
    out.tls = false;
    default_port = "80";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (tail.find('#') != std::string_view::npos) return std::nullopt;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    bracketed = true;
    in6_addr ignored{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &ignored) != 1) return std::nullopt;
  } else {
    const std::size_t port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  std::string port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    port = std::to_string(value);
  }
  for (char c : tail) {
    if (!is_target_char(c)) return std::nullopt;
  }
  out.host = lower_ascii(host);
  out.port = port;
  out.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  const std::string host_text = bracketed ? "[" + out.host + "]" : out.host;
  out.host_header = port == default_port ? host_text : host_text + ":" + port;
  const std::string shown_authority =
      port_text.empty() ? host_text : host_text + ":" + std::string(port_text);
  out.shown = scheme + "://" + shown_authority + std::string(tail);
  return out;
}

std::string trimmed_api_url(std::string_view api_url) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return std::string(api_url);
}

ApiBase check_api_url(std::string_view api_url) {
  ApiBase api;
  api.url = trimmed_api_url(api_url);
  if (api.url.find_first_of("?#") != std::string::npos) {
    api.refusal = "invalid API URL: it holds a query or fragment";
    return api;
  }
  std::optional<Endpoint> endpoint = parse_url(api.url);
  if (!endpoint) {
    api.refusal = "invalid API URL";
  } else if (endpoint->scheme != "https") {
    api.refusal = "API URL must use HTTPS: " + endpoint->shown;
  } else {
    api.endpoint = std::move(endpoint);
  }
  return api;
}

bool is_loopback_host(std::string_view host) {
  const std::string name = lower_ascii(host);
  if (name == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(kLoopback.begin(), kLoopback.end(), v6.s6_addr);
  }
  return false;
}

}  // namespace velmor::protocol::transport
