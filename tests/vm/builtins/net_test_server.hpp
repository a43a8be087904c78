// A one-connection TCP server on 127.0.0.1 for the network tests: it listens on a free port,
// accepts one connection on its own thread (waiting at most 10 s) and runs the given action
// on the accepted socket, then closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tuvo::vm::builtins::testing {

class LocalServer {
 public:
  using Action = std::function<void(int fd)>;

  explicit LocalServer(Action action, int backlog = 4) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (action) {
      thread_ = std::thread([this, action = std::move(action)] {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        action(fd);
        ::close(fd);
      });
    }
  }
  ~LocalServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const { return port_; }

  // Reads until `n` bytes arrived, the peer closed or 10 s passed.
  static std::string read_bytes(int fd, size_t n) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 10000 && got.size() < n; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t k = ::recv(fd, buf, sizeof buf < n - got.size() ? sizeof buf : n - got.size(), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  static void write_bytes(int fd, const std::string& bytes) {
    size_t done = 0;
    for (int i = 0; i < 100000 && done < bytes.size(); ++i) {
      ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tuvo::vm::builtins::testing
