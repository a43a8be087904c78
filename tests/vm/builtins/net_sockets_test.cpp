/*
 * Exercises the socket host calls over loopback connections and checks their answers, mostly as
 * the display text of a pair: a success flag, then a value or a failure word. A socket is named by
 * its position in vm->sockets, so closing one renumbers those after it. LocalServer runs its
 * action on its own thread and joins it in the destructor, so a test ends its client connection
 * first; otherwise an action still reading would delay the join until its 10 s poll expires.
 */
#include "vm/builtins/net_sockets.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <string>

#include "vm/builtins/builtin_call.hpp"
#include "vm/builtins/capability_check.hpp"
#include "vm/builtins/net_test_server.hpp"

namespace tuvo::vm::builtins::net_sockets_test {
namespace {

using testing::BuiltinCallTest;
using testing::LocalServer;

bool grant_net(const Vm&, std::string_view name) { return name == "net"; }

class SocketTest : public BuiltinCallTest {
 protected:
  // Without this override the calls answer Capability, as ArgumentsThenCapability shows; the
  // destructor resets it so the grant does not outlast the test.
  SocketTest() { set_capability_check_for_testing(grant_net); }
  ~SocketTest() override { set_capability_check_for_testing(nullptr); }

  std::string connect_to(uint16_t port) {
    return shown("socket_connect", {str("127.0.0.1"), num(port)});
  }
};

TEST_F(SocketTest, SendEchoAndReceive) {
  LocalServer server([](int fd) {
    std::string got = LocalServer::read_bytes(fd, 5);
    LocalServer::write_bytes(fd, got);
  });
  EXPECT_EQ(connect_to(server.port()), "[true, 0]");
  EXPECT_EQ(shown("socket_send", {num(0), str("")}), "[true, 0]");
  EXPECT_EQ(shown("socket_recv", {num(0), num(0)}), "[true, ]");  // no waiting
  EXPECT_EQ(shown("socket_send", {num(0), str("hello")}), "[true, 5]");
  EXPECT_EQ(shown("socket_recv", {num(0), num(100)}), "[true, hello]");
  // The server closed after echoing: the end of the stream is an empty text.
  EXPECT_EQ(shown("socket_recv", {num(0), num(100)}), "[true, ]");
  EXPECT_EQ(shown("socket_close", {num(0)}), "null");
  EXPECT_TRUE(vm->sockets.empty());
}

TEST_F(SocketTest, ReceiveReadsAtMost65535Bytes) {
  LocalServer server([](int fd) {
    LocalServer::write_bytes(fd, std::string(100000, 'a'));
    LocalServer::read_bytes(fd, 1);  // until the client closes
  });
  EXPECT_EQ(connect_to(server.port()), "[true, 0]");
  // Wait until more than 65535 bytes are buffered, then read once.
  for (int i = 0; i < 200; ++i) {
    int avail = 0;
    ::ioctl(vm->sockets[0].connection.fd, FIONREAD, &avail);
    // The receive below is made once, so a smaller backlog could give a short text and hide the
    // cap.
    if (avail > 65535) break;
    ::usleep(10000);
  }
  Slot out;
  ASSERT_EQ(call("socket_recv", {num(0), num(100000)}, &out), ErrorCode::Ok);
  std::string text = *display_value(out, 1 << 20);
  // The server sends 100000 bytes and the call asks for as many, so the cap decides: 8 characters
  // of "[true, ]" plus 65535, or 65543.
  EXPECT_EQ(text.size(), std::string("[true, ]").size() + 65535);
  EXPECT_EQ(shown("socket_close", {num(0)}), "null");
}

TEST_F(SocketTest, SilenceTimesOut) {
  std::atomic<bool> done{false};
  LocalServer server([&done](int fd) {
    LocalServer::read_bytes(fd, 1);  // nothing comes until the client closes
    done = true;
  });
  EXPECT_EQ(connect_to(server.port()), "[true, 0]");
  // The 10 is a byte limit, not a wait. The timeout has to come before the server's own 10 s poll
  // ends, since a closed stream would answer "[true, ]".
  EXPECT_EQ(shown("socket_recv", {num(0), num(10)}), "[false, timeout]");
  EXPECT_EQ(shown("socket_close", {num(0)}), "null");
}

TEST_F(SocketTest, IndexesShiftAndTruncate) {
  LocalServer a([](int fd) { LocalServer::read_bytes(fd, 1); });
  LocalServer b([](int fd) {
    std::string got = LocalServer::read_bytes(fd, 1);
    LocalServer::write_bytes(fd, "b:" + got);
    LocalServer::read_bytes(fd, 1);
  });
  EXPECT_EQ(connect_to(a.port()), "[true, 0]");
  EXPECT_EQ(connect_to(b.port()), "[true, 1]");
  EXPECT_EQ(shown("socket_send", {num(1.7), str("x")}), "[true, 1]");  // socket 1
  EXPECT_EQ(shown("socket_recv", {num(1), num(10)}), "[true, b:x]");
  // A negative index counts as 0. Removing that entry moves socket 1 down, so index 1 is then out
  // of range.
  EXPECT_EQ(shown("socket_close", {num(-3)}), "null");  // socket 0
  EXPECT_EQ(call("socket_send", {num(1), str("y")}), ErrorCode::InvalidState);
  EXPECT_EQ(shown("socket_send", {num(0), str("y")}), "[true, 1]");  // the former socket 1
  EXPECT_EQ(shown("socket_close", {num(0)}), "null");
  EXPECT_EQ(call("socket_close", {num(0)}), ErrorCode::InvalidState);
}

TEST_F(SocketTest, ConnectFailures) {
  EXPECT_EQ(shown("socket_connect", {str("[::1]"), num(80)}), "[false, connect]");
  EXPECT_EQ(shown("socket_connect", {str("127.0.0.1"), num(-1)}), "[false, connect]");
  // The explicit length 3 keeps the NUL and the b in the host text; a plain literal would end
  // after the a.
  EXPECT_EQ(shown("socket_connect", {str(std::string_view("a\0b", 3)), num(80)}), "[false, connect]");
  EXPECT_TRUE(vm->sockets.empty());
}

TEST_F(SocketTest, ConnectsToATextualIpv6Address) {
  // LocalServer listens on IPv4 only, so this test makes its own listener. It never accepts: the
  // kernel completes the handshake from the backlog, which is enough for connect to succeed.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(shown("socket_connect", {str("::1"), num(ntohs(a.sin6_port))}), "[true, 0]");
  ::close(fd);
}

TEST_F(SocketTest, ArgumentsThenCapability) {
  EXPECT_EQ(call("socket_connect", {num(1), num(80)}), ErrorCode::Type);
  EXPECT_EQ(call("socket_connect", {str("127.0.0.1")}), ErrorCode::Type);
  EXPECT_EQ(call("socket_send", {str("0"), str("x")}), ErrorCode::Type);
  EXPECT_EQ(call("socket_recv", {num(0), str("1")}), ErrorCode::Type);
  EXPECT_EQ(call("socket_close", {str("0")}), ErrorCode::Type);
  EXPECT_EQ(call("socket_send", {num(0), str("x")}), ErrorCode::InvalidState);
  set_capability_check_for_testing(nullptr);
  EXPECT_EQ(call("socket_connect", {num(1), num(80)}), ErrorCode::Type);
  EXPECT_EQ(call("socket_connect", {str("127.0.0.1"), num(80)}), ErrorCode::Capability);
  // No socket is open, yet the answer is Capability and not InvalidState: the grant is checked
  // before the index.
  EXPECT_EQ(call("socket_recv", {num(0), num(1)}), ErrorCode::Capability);
  EXPECT_EQ(call("socket_close", {num(0)}), ErrorCode::Capability);
}

TEST_F(SocketTest, DroppingTheMachineClosesItsSockets) {
  std::atomic<bool> closed{false};
  {
    LocalServer server([&closed](int fd) {
      closed = LocalServer::read_bytes(fd, 1).empty();
    });
    EXPECT_EQ(connect_to(server.port()), "[true, 0]");
    // Resetting inside the scope closes the client end while the server still reads; leaving the
    // scope joins its thread, so closed is final when tested.
    vm.reset();
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tuvo::vm::builtins::net_sockets_test
