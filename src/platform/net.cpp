// The plain-socket half of the connection layer (POSIX sockets).
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fatal.hpp"

namespace tuvo::platform {

namespace {

// Opens TCP connections and moves bytes over them, passing reads and writes to the TLS functions
// when the connection has a session. Connecting turns the host into a list of addresses and tries
// them in order; the resulting descriptor carries socket time-outs that later bound each send and
// receive. An expired time-out shows up as an errno value, which the helpers here turn into a
// clear flag, and other errors into a set one.
bool timed_out_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }

NetFailure failure_from_errno(int e) { return NetFailure{!timed_out_errno(e)}; }

struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Numeric forms are tried first, so a literal address yields exactly one candidate and never
// reaches the resolver. False means that the lookup failed or left no IPv4 or IPv6 address.
bool candidates(const std::string& host, uint16_t port, std::vector<Candidate>* out) {
  Candidate c;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&c.address, &v4, sizeof v4);
    c.length = sizeof v4;
    out->push_back(c);
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&c.address, &v6, sizeof v6);
    c.length = sizeof v6;
    out->push_back(c);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Candidate k;
    std::memcpy(&k.address, a->ai_addr, a->ai_addrlen);
    k.length = static_cast<socklen_t>(a->ai_addrlen);
    out->push_back(k);
  }
  ::freeaddrinfo(list);
  return !out->empty();
}

// poll takes an int and waits without limit on a negative one, so a large value is capped and
// cannot wrap.
int poll_timeout(uint64_t ms) { return ms > 2147483647 ? 2147483647 : static_cast<int>(ms); }

void set_socket_timeouts(int fd, uint64_t ms, bool receive, bool send) {
  if (ms > 4294967295ull) ms = 4294967295ull;
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A zero timeval means no time-out at all.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (receive) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One attempt: 1 connected, 0 failed, -1 timed out.
int connect_one(const Candidate& c, uint64_t timeout_ms, int* fd_out) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  int fd = ::socket(c.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&c.address), c.length);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return 0;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, poll_timeout(timeout_ms));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::close(fd);
      return -1;
    }
    // The socket also turns writable when the attempt fails, so SO_ERROR holds the real result. If
    // poll itself failed, error stays 0 and the attempt counts as failed, not timed out.
    int error = 0;
    socklen_t len = sizeof error;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return error == ETIMEDOUT ? -1 : 0;
    }
  }
  // Back to blocking mode: otherwise a read with no data waiting would fail with EAGAIN at once
  // and be taken for a time-out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *fd_out = fd;
  return 1;
}

}  // namespace

// Provided by the TLS layer.
Expected<bool, NetFailure> tls_write_all(TlsSession& session, std::string_view bytes);
Expected<size_t, NetFailure> tls_read(TlsSession& session, void* buffer, size_t capacity);
void tls_discard(TlsSession* session) noexcept;

Expected<int, NetFailure> tcp_connect_with_timeout(std::string_view host, uint16_t port,
                                                   uint64_t timeout_ms) {
  // c_str() would end the host at an embedded NUL, and a different name would be looked up.
  if (host.find('\0') != std::string_view::npos) return unexpected(NetFailure{true});
  std::vector<Candidate> list;
  if (!candidates(std::string(host), port, &list)) return unexpected(NetFailure{true});
  for (const Candidate& c : list) {
    int fd = -1;
    int r = connect_one(c, timeout_ms, &fd);
    if (r < 0) return unexpected(NetFailure{false});
    if (r == 0) continue;
    set_socket_timeouts(fd, timeout_ms, true, true);
    return fd;
  }
  return unexpected(NetFailure{true});
}

Expected<bool, NetFailure> net_write_all(NetConnection& connection, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (connection.tls) return tls_write_all(*connection.tls, bytes);
  size_t done = 0;
  while (done < bytes.size()) {
    size_t piece = bytes.size() - done;
    if (piece > 2147483647) piece = 2147483647;
    // send may take only part of the bytes, and the time-out starts anew with each call, so it
    // bounds a stall and not the whole write.
    ssize_t n = ::send(connection.fd, bytes.data() + done, piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(failure_from_errno(errno));
    }
    if (n == 0) return unexpected(NetFailure{true});
    done += static_cast<size_t>(n);
  }
  return true;
}

Expected<size_t, NetFailure> net_read_with_deadline(NetConnection& connection, void* buffer,
                                                    size_t capacity, uint64_t limit_ms) {
  // Zero would switch the socket's time-out off instead of making it short.
  if (limit_ms == 0) return unexpected(NetFailure{true});
  // The limit sits on the descriptor, so it also bounds the receives a TLS session makes there;
  // the send time-out stays as it was.
  set_socket_timeouts(connection.fd, limit_ms, true, false);
  if (connection.tls) return tls_read(*connection.tls, buffer, capacity);
  for (;;) {
    ssize_t n = ::recv(connection.fd, buffer, capacity, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) return size_t{0};
    return unexpected(failure_from_errno(errno));
  }
}

void net_close_connection(NetConnection& connection) noexcept {
  // The session goes first because it works on this descriptor but does not close it. Resetting
  // both fields makes a second call do nothing.
  if (connection.tls) tls_discard(connection.tls);
  connection.tls = nullptr;
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
}

}  // namespace tuvo::platform
