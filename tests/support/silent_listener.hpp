#pragma once
// A TCP listener on 127.0.0.1 that takes connections and never says a word: a platform that
// accepts and then hangs. It notes how long each client kept its connection open, so that a test
// can tell a call cut by a bound from one that waited for its own limit, whatever the time a
// loaded machine takes to start the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

class SilentListener {
 public:
  using Clock = std::chrono::steady_clock;

  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    watcher_ = std::thread([this] { watch(); });
  }
  ~SilentListener() {
    stop_ = true;
    watcher_.join();
    for (const Connection& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "https://127.0.0.1:<port>".
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The connections taken so far.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // The longest time a client kept a connection open, one still open counting until now.
  Clock::duration longest_hold() const {
    std::lock_guard lock(mutex_);
    Clock::duration longest{};
    for (const Connection& c : connections_) {
      longest = std::max(longest, (c.fd >= 0 ? Clock::now() : c.closed) - c.opened);
    }
    return longest;
  }

 private:
  struct Connection {
    int fd;
    Clock::time_point opened;
    Clock::time_point closed;
  };

  // Takes connections and reads what their clients send, until each client closes.
  void watch() {
    while (!stop_) {
      std::vector<pollfd> polled{{fd_, POLLIN, 0}};
      std::vector<std::size_t> open;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < connections_.size(); ++i) {
          if (connections_[i].fd < 0) continue;
          polled.push_back({connections_[i].fd, POLLIN, 0});
          open.push_back(i);
        }
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(mutex_);
      for (std::size_t k = 0; k < open.size(); ++k) {
        if (polled[k + 1].revents == 0) continue;
        char buffer[4096];
        Connection& c = connections_[open[k]];
        if (::read(c.fd, buffer, sizeof buffer) <= 0) {
          ::close(c.fd);
          c.fd = -1;
          c.closed = now;
        }
      }
      if ((polled[0].revents & POLLIN) != 0) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) connections_.push_back({client, now, {}});
      }
    }
  }

  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::thread watcher_;
};

}  // namespace velmor::testing
