// The connection layer under the network host calls: TCP connect with a time-out, whole
// writes and deadline-bounded reads over a plain or TLS connection, and closing. Failures
// carry one flag: clear when the system reported a time-out (or would-block), set for every
// other failure, so callers can tell "timeout" from the other stages.
//
// Sends never raise SIGPIPE: plain sends use MSG_NOSIGNAL, and so does the TLS layer's socket
// BIO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/expected.hpp"

namespace tuvo::platform {

// The TLS state of a connection; defined by the TLS layer only.
struct TlsSession;

// A connected socket, plain (tls == nullptr) or with a TLS session on top of it.
struct NetConnection {
  int fd = -1;
  TlsSession* tls = nullptr;
};

struct NetFailure {
  bool flag = true;  // false: the operation timed out
};

// Connects to the host text (a dotted IPv4 literal, a textual IPv6 literal without brackets,
// or a name for the resolver) with each candidate bounded by `timeout_ms`. The first attempt
// that times out ends the whole operation with a time-out failure. On success the socket's
// send and receive time-outs are set to `timeout_ms`.
Expected<int, NetFailure> tcp_connect_with_timeout(std::string_view host, uint16_t port,
                                                   uint64_t timeout_ms);

// Writes every byte; an empty write succeeds at once.
Expected<bool, NetFailure> net_write_all(NetConnection& connection, std::string_view bytes);

// One read of at most `capacity` bytes under the receive time-out `limit_ms` (0 is refused);
// 0 bytes is the end of the stream.
Expected<size_t, NetFailure> net_read_with_deadline(NetConnection& connection, void* buffer,
                                                    size_t capacity, uint64_t limit_ms);

// Puts a verified (or, with `verify` false, unverified) TLS client session on the connected
// plain socket of `connection` for the server name `host` (a DNS name, or an IPv4 or IPv6
// address without brackets) and completes the handshake under the socket's time-outs. On
// failure the connection has been closed; the flag is clear when the handshake timed out.
Expected<bool, NetFailure> tls_connect(NetConnection& connection, std::string_view host,
                                       bool verify);

// Closes the connection (a TLS session is discarded without a closure alert). Never fails;
// the connection is left empty.
void net_close_connection(NetConnection& connection) noexcept;

}  // namespace tuvo::platform
