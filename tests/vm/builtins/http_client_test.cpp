/*
 * Tests the HTTP client builtins in layers: URL parsing alone, then argument and header checks
 * that fail before any connection, then whole exchanges with servers on 127.0.0.1. Two kinds of
 * failure are kept apart: misuse of the arguments gives an error code, while a request that cannot
 * be carried out succeeds as a call and returns [false, stage]. The fixture grants the net
 * capability for each test, and the server handlers pass what they received back through captured
 * strings.
 */
#include "vm/builtins/http_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "vm/builtins/builtin_call.hpp"
#include "vm/builtins/capability_check.hpp"
#include "vm/builtins/net_test_server.hpp"
#include "vm/prob/derivation.hpp"

namespace tuvo::vm::builtins::http_client_test {
namespace {

using testing::BuiltinCallTest;
using testing::LocalServer;

bool grant_net(const Vm&, std::string_view name) { return name == "net"; }

TEST(HttpUrl, TheUrlTable) {
  struct Case {
    const char* url;
    const char* target;  // null: refused
    const char* host_header;
    bool https;
  } cases[] = {
      {"http://server/api?x=1", "/api?x=1", "server:80", false},
      {"HTTPS://Server", "/", "Server:443", true},
      {"HTTP://h:8080/a#b", "/a", "h:8080", false},
      {"http://h?x=1#f", "/?x=1", "h:80", false},
      {"http://[::1]:8080/", "/", "[::1]:8080", false},
      {"https://[::1]/", "/", "[::1]:443", true},
      {"http://h/%2Fok%aF", "/%2Fok%aF", "h:80", false},
      {"http://[::1]x/", nullptr, nullptr, false},
      {"http://[zz]/", nullptr, nullptr, false},
      {"http://user@h/", nullptr, nullptr, false},
      {"http://h:/", nullptr, nullptr, false},
      {"http://h:0/", nullptr, nullptr, false},
      {"http://h:65536/", nullptr, nullptr, false},
      {"http://h/a b", nullptr, nullptr, false},
      {"http://h/a\\b", nullptr, nullptr, false},
      {"http://h/\xC3\xA9", nullptr, nullptr, false},
      {"http://h/%2", nullptr, nullptr, false},
      {"http://h/%zz", nullptr, nullptr, false},
      {"ftp://h/", nullptr, nullptr, false},
      {"://h/", nullptr, nullptr, false},
      {"http:/h", nullptr, nullptr, false},
      {"http:///x", nullptr, nullptr, false},
      {"http://h!/", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    auto p = parse_http_url(c.url);
    ASSERT_EQ(p.has_value(), c.target != nullptr) << c.url;
    // Refused rows hold null for the target and the host header, so they must not reach the
    // comparisons.
    if (!p) continue;
    EXPECT_EQ(p->target, c.target) << c.url;
    EXPECT_EQ(p->host_header, c.host_header) << c.url;
    EXPECT_EQ(p->https, c.https) << c.url;
  }
}

class HttpClientTest : public BuiltinCallTest {
 protected:
  // The check is installed through a free function rather than on the vm, so it would outlast this
  // fixture; the destructor takes it out again.
  HttpClientTest() { set_capability_check_for_testing(grant_net); }
  ~HttpClientTest() override { set_capability_check_for_testing(nullptr); }

  std::string get(std::string_view url, std::vector<std::pair<std::string, Slot>> headers,
                  double timeout = 2000) {
    return shown("http_get", {str(url), map(std::move(headers)), num(timeout)});
  }
};

// A bad or forbidden name, or a value with a line break, gives [false, headers]; a value of the
// wrong kind gives the Type code. "verify" is an option that takes a boolean, so a string there is
// a wrong kind too.
TEST_F(HttpClientTest, HeaderMapChecks) {
  struct Case {
    const char* key;
    bool string_value;
    const char* value;
    const char* expected;  // the result, or "4"
  } cases[] = {
      {"Host", true, "x", "[false, headers]"},
      {"Expect", true, "100-continue", "[false, headers]"},
      {"Transfer-Encoding", true, "chunked", "[false, headers]"},
      {"X-A", true, "a\r\nb", "[false, headers]"},
      {"X-A", true, "a\nb", "[false, headers]"},
      {"", true, "x", "[false, headers]"},
      {"Bad Name", true, "x", "[false, headers]"},
      {"X-A", false, nullptr, "4"},
      {"verify", true, "no", "4"},
  };
  for (const Case& c : cases) {
    Slot value = c.string_value ? str(c.value) : num(1);
    // The URL is bad too: the headers are checked first and no connection is tried.
    Slot out;
    ErrorCode rc = call("http_get", {str("bad url"), map({{c.key, std::move(value)}}), num(0)},
                        &out);
    if (std::string(c.expected) == "4") {
      EXPECT_EQ(rc, ErrorCode::Type) << c.key;
    } else {
      ASSERT_EQ(rc, ErrorCode::Ok) << c.key;
      EXPECT_EQ(*display_value(out, 1 << 16), c.expected) << c.key;
    }
  }
  // Keys are compared without regard to case, so these two entries name the same option and the
  // map is refused.
  EXPECT_EQ(shown("http_get", {str("bad url"),
                               map({{"verify", Slot(Value::boolean(true))},
                                    {"VERIFY", Slot(Value::boolean(false))}}),
                               num(0)}),
            "[false, headers]");
  // With no headers to refuse, the same bad URL is now the failure that is reported.
  EXPECT_EQ(get("bad url", {}), "[false, url]");
}

TEST_F(HttpClientTest, TimeoutsAndArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(call("http_get", {str("http://h/"), map({}), num(nan)}), ErrorCode::InvalidParameters);
  EXPECT_EQ(call("http_get", {str("http://h/"), map({}), num(inf)}), ErrorCode::InvalidParameters);
  // The timeout is checked before the URL.
  EXPECT_EQ(call("http_get", {str("bad"), map({}), num(nan)}), ErrorCode::InvalidParameters);
  // The second argument of http_get must be a map. In http_post the body comes second and must be
  // a string, and the headers follow it.
  EXPECT_EQ(call("http_get", {str("u"), str("x"), num(0)}), ErrorCode::Type);
  EXPECT_EQ(call("http_post", {str("u"), map({}), map({}), num(0)}), ErrorCode::Type);
  EXPECT_EQ(call("http_get", {str("u"), map({})}), ErrorCode::Type);
  // Removing the check takes the grant away. The next two calls fix the order: a wrong kind is
  // reported before the missing capability, and the missing capability before the bad URL.
  set_capability_check_for_testing(nullptr);
  EXPECT_EQ(call("http_get", {str("u"), str("x"), num(0)}), ErrorCode::Type);
  EXPECT_EQ(call("http_get", {str("bad url"), map({}), num(0)}), ErrorCode::Capability);
}

TEST_F(HttpClientTest, PostSendsTheExactRequest) {
  // Declared before the server, so it is destroyed after it; the handler writes to it through a
  // reference.
  std::string received;
  LocalServer server([&received](int fd) {
    const std::string head =
        "POST /api?x=1 HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n"
        "Content-Length: 5\r\naccept: text/plain\r\n\r\n";
    // The four letters of PORT are taken off, then five bytes are added for the longest port and
    // five for the body "hello".
    received = LocalServer::read_bytes(fd, head.size() - 4 + 5 + 5);  // PORT: 5 digits at most
    LocalServer::write_bytes(fd, "HTTP/1.1 201 Created\r\nX-Y: z\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string port = std::to_string(server.port());
  const std::string url = "http://127.0.0.1:" + port + "/api?x=1";
  Slot out;
  ASSERT_EQ(call("http_post", {str(url), str("hello"), map({{"Accept", str("text/plain")}}),
                               num(2000)},
                 &out),
            ErrorCode::Ok);
  // Header names come back in lower case, and each maps to a list because a name may occur more
  // than once.
  EXPECT_EQ(*display_value(out, 1 << 16),
            "[true, {\"status\": 201, \"headers\": {\"x-y\": [z], \"content-length\": [2]}, "
            "\"trailers\": {}, \"body\": ok}]");
  // The client's own headers come first in a fixed order, then the caller's with their names in
  // lower case.
  const std::string expected = "POST /api?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nConnection: close\r\nContent-Length: 5\r\n"
                               "accept: text/plain\r\n\r\nhello";
  EXPECT_EQ(received.substr(0, expected.size()), expected);
}

TEST_F(HttpClientTest, GetAnnouncesNoBodyAndCarriesEvidence) {
  std::string received;
  LocalServer server([&received](int fd) {
    std::string got;
    // A GET has no body to count towards, so the head is read byte by byte up to the empty line.
    // The head expected here is 80 bytes with a five-digit port; a request that grows past 100
    // bytes needs a higher bound.
    for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
      std::string more = LocalServer::read_bytes(fd, 1);
      if (more.empty()) break;
      got += more;
    }
    // Stored before the answer is written, so the text is complete by the time the client has its
    // response.
    received = got;
    LocalServer::write_bytes(fd, "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\nmoved");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a#frag";
  Slot out;
  // A negative timeout is accepted, unlike NaN or infinity. The 301 is returned as it stands and
  // not followed, and its body, which has no length, runs until the connection closes.
  ASSERT_EQ(call("http_get", {str(url), map({{"Verify", Slot(Value::boolean(false))}}), num(-1)},
                 &out),
            ErrorCode::Ok);
  EXPECT_EQ(*display_value(out, 1 << 16),
            "[true, {\"status\": 301, \"headers\": {\"location\": [/x]}, \"trailers\": {}, "
            "\"body\": moved}]");
  EXPECT_NE(received.find("GET /a HTTP/1.1\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << received;
  // The option steers the client and must not be sent. Leaving out the first letter lets the
  // search match either case of it.
  EXPECT_EQ(received.find("erify"), std::string::npos) << received;
  // The response is an information value carrying its evidence node.
  auto* pair = out.value.get<Variant::Array>();
  // The result is the pair [true, response], so slot 1 is the response map.
  const Slot& response = pair->object.slots()[1];
  EXPECT_TRUE(response.value.is(Variant::Map));
  EXPECT_TRUE(response.information);
  ASSERT_TRUE(response.derivation);
  EXPECT_EQ(response.derivation->kind, 0u);
  EXPECT_EQ(response.derivation->operation->view(), "http_get");
  // The label keeps the URL as the caller gave it, with the fragment that the request line leaves
  // out.
  EXPECT_EQ(response.derivation->label->view(), url);
  EXPECT_EQ(response.derivation->summary->view(), "root");
}

TEST_F(HttpClientTest, NetworkStages) {
  {
    // The status line lacks the space that must follow the code, so the answer arrives but cannot
    // be parsed.
    LocalServer server([](int fd) { LocalServer::write_bytes(fd, "HTTP/1.1 200\r\n\r\n"); });
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(server.port()) + "/", {}),
              "[false, response]");
  }
  {
    // This handler reads and never answers, so the client's limit of 300 has to end the call.
    LocalServer server([](int fd) { LocalServer::read_bytes(fd, 1 << 20); });
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, 300),
              "[false, timeout]");
  }
}

TEST_F(HttpClientTest, PeerClosingMidRequestIsASendFailure) {
  LocalServer server([](int fd) {
    // Wait until the request has started arriving, so the reset falls in the middle of the
    // send and never races the client's check that its connect completed.
    char first[1];
    (void)::recv(fd, first, sizeof first, 0);
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end.
    struct linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // reset at once
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // A body of 10 MiB is far more than one send is likely to hand over, so the client is still
  // sending when the reset arrives.
  std::string big(10 << 20, 'b');
  EXPECT_EQ(shown("http_post", {str(url), str(big), map({}), num(3000)}), "[false, send]");
}

// A file served by the system's Python web server comes back byte for byte.
TEST_F(HttpClientTest, GetFromAPythonServer) {
  if (::system("python3 -c 'import http.server' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no python3";
  }
  std::string bytes = "line one\nline two \xC3\xA9\n";
  write_file("www/file.txt", bytes);
  std::string port;
  {
    LocalServer probe(nullptr);  // a free port, released before the server binds it
    port = std::to_string(probe.port());
  }
  // The child replaces itself with the web server. If that fails, _exit ends it without running
  // the destructors and exit handlers it inherited from the test.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
             at("www").c_str(), port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string result;
  for (int i = 0; i < 100; ++i) {  // at most 10 s for the server to come up
    result = get("http://127.0.0.1:" + port + "/file.txt", {});
    // Only a failed connect means the server is not up yet; any other outcome, good or bad, ends
    // the wait and is judged below.
    if (result != "[false, connect]") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(result.find("\"status\": 200"), std::string::npos) << result;
  EXPECT_NE(result.find("\"content-length\": [" + std::to_string(bytes.size()) + "]"),
            std::string::npos)
      << result;
  // The closing "}]" is part of the search, so extra bytes after the file's content would fail as
  // well.
  EXPECT_NE(result.find("\"body\": " + bytes + "}]"), std::string::npos) << result;
}

}  // namespace
}  // namespace tuvo::vm::builtins::http_client_test
