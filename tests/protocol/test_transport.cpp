// URL parsing of the platform transport.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmor/protocol/transport.hpp"

namespace velmor::protocol::transport {
namespace {

TEST(ParseUrl, Table) {
  struct Case {
    std::string url;
    std::string host, port, target, host_header, shown;
  };
  const std::vector<Case> cases = {
      {"https://example.com", "example.com", "443", "/", "example.com", "https://example.com"},
      {"https://Example.COM:8443/a/b?x=1", "example.com", "8443", "/a/b?x=1", "example.com:8443",
       "https://example.com:8443/a/b?x=1"},
      {"wss://127.0.0.1:443/ws", "127.0.0.1", "443", "/ws", "127.0.0.1", "wss://127.0.0.1:443/ws"},
      {"ws://[::1]:9000/ws", "::1", "9000", "/ws", "[::1]:9000", "ws://[::1]:9000/ws"},
      {"https://user:secret@host.test/x", "host.test", "443", "/x", "host.test", "https://host.test/x"},
      {"https://host.test?q=1", "host.test", "443", "/?q=1", "host.test", "https://host.test?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = parse_url(c.url);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->host_header, c.host_header);
    EXPECT_EQ(endpoint->shown, c.shown);
  }
  for (const char* url : {"ftp://host.test/", "example.com", "https://", "https://host.test:0/",
                          "https://host.test:65536/", "https://host.test:12a/", "https://ho st/",
                          "https://host.test/a b", "https://host.test/#frag", "https://[zz]/",
                          "https://host.test\r\nX: y/"}) {
    EXPECT_FALSE(parse_url(url).has_value()) << url;
  }
}

TEST(ParseUrl, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "example.com", "::2", "", "localhost.example"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// The API URL check both platform clients share.
TEST(ApiUrl, Table) {
  struct Case {
    std::string url;
    std::string base;     // the URL kept, trailing "/" dropped
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com", ""},
      {"https://api.example.com/v1//", "https://api.example.com/v1", ""},
      {"http://api.example.com", "http://api.example.com", "API URL must use HTTPS: http://api.example.com"},
      {"http://user:pw@127.0.0.1:8080", "http://user:pw@127.0.0.1:8080", "API URL must use HTTPS: http://127.0.0.1:8080"},
      {"wss://api.example.com", "wss://api.example.com", "API URL must use HTTPS: wss://api.example.com"},
      {"https://api.example.com/?a=1", "https://api.example.com/?a=1", "invalid API URL: it holds a query or fragment"},
      {"https://api.example.com#top", "https://api.example.com#top", "invalid API URL: it holds a query or fragment"},
      {"not a url", "not a url", "invalid API URL"},
      {"", "", "invalid API URL"},
  };
  for (const Case& c : cases) {
    const ApiBase api = check_api_url(c.url);
    EXPECT_EQ(api.url, c.base) << c.url;
    EXPECT_EQ(api.endpoint.has_value(), c.refusal.empty()) << c.url;
    EXPECT_EQ(api.refusal, c.refusal) << c.url;
  }
}

}  // namespace
}  // namespace velmor::protocol::transport
