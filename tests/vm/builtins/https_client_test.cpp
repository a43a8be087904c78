// HTTPS requests against `openssl s_server` on 127.0.0.1 with certificates made here: a test
// CA (trusted through the test hook), a server certificate for localhost, 127.0.0.1 and ::1,
// one for another name, a self-signed one, an expired one and one from an unknown CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "platform/net_tls_testing.hpp"
#include "vm/builtins/builtin_call.hpp"
#include "vm/builtins/capability_check.hpp"
#include "vm/builtins/net_test_server.hpp"

namespace tuvo::vm::builtins::https_client_test {
namespace {

using testing::BuiltinCallTest;
using testing::LocalServer;

// Runs real TLS servers as child processes and checks the text that the http_get and http_post
// builtins, or tls_connect directly, give back. The suite setup makes the certificates once in a
// temporary directory and adds one CA as a trust anchor; if any step fails, certs_dir stays empty
// and the fixture's tests are skipped. A fixture test starts a server with a chosen certificate,
// sends requests to port_, and stops the server itself or leaves that to the destructor. Two tests
// use a Python server instead, to control how the connection closes. The last two tests need
// neither certificates nor a server.
bool grant_net(const Vm&, std::string_view name) { return name == "net"; }

std::string certs_dir;  // empty when the certificates could not be made

bool run(const std::string& command) {
  // The redirection is opened after the cd, so log.txt lands in certs_dir, where the suite setup
  // finds it when a step fails.
  const int rc =
      std::system(("cd '" + certs_dir + "' && " + command + " >>log.txt 2>&1").c_str());
  if (rc != 0) std::fprintf(stderr, "certificate step failed (%d): %s\n", rc, command.c_str());
  return rc == 0;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes a key and signing request for `name` with the subject alternative names `san`.
std::string request(const std::string& name, const std::string& san) {
  return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
         ".key -out " + name + ".csr -subj /CN=" + name + " -addext subjectAltName=" + san;
}

// Without -copy_extensions the names that request() put in the signing request would be missing
// from the certificate. The CA's .pem and .key must already exist, so make_ca comes first.
std::string sign(const std::string& name, const std::string& ca) {
  return "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
         ".key -CAcreateserial -days 30 -copy_extensions copy -out " + name + ".pem";
}

std::string make_ca(const std::string& ca) {
  return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca +
         ".key -out " + ca + ".pem -days 30 -subj /CN=" + ca +
         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
}

// At most one server runs at a time: pid_, input_ and port_ describe it, and each start_server
// needs a stop_server before the next one.
class HttpsClientTest : public BuiltinCallTest {
 protected:
  static void SetUpTestSuite() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) return;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tuvo-tls-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    // Set before the first step because run() changes into this directory.
    certs_dir = pattern;
    const std::string local = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // The chain stops at the first failure, and its order matters: both CAs come before the
    // certificates they sign.
    bool ok = run(make_ca("testca")) && run(make_ca("otherca")) &&
              run(request("good", local)) && run(sign("good", "testca")) &&
              run(request("wrongname", "DNS:other.example")) && run(sign("wrongname", "testca")) &&
              run(request("unknownca", local)) && run(sign("unknownca", "otherca")) &&
              run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout selfsigned.key -out selfsigned.pem -days 30 -subj /CN=localhost "
                  "-addext subjectAltName=" + local);
    if (ok) {
      // The expired certificate goes through `openssl ca` because that command takes explicit
      // start and end dates, while sign() only counts days from now. It needs this configuration,
      // a database and a serial file.
      std::ofstream cnf(certs_dir + "/ca.cnf");
      cnf << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
             "serial=serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n"
             "[p]\ncommonName=supplied\n";
      // Closing flushes the text, which the openssl process must find on disk.
      cnf.close();
      std::ofstream(certs_dir + "/index.txt").close();
      std::ofstream(certs_dir + "/serial") << "01\n";
      // Valid only from 1 January to 1 February 2020, but with the right names and the trusted CA,
      // so the dates are its one defect.
      ok = run(request("expired", local)) &&
           run("openssl ca -batch -config ca.cnf -cert testca.pem -keyfile testca.key -in "
               "expired.csr -out expired.pem -notext -startdate 20200101000000Z -enddate "
               "20200201000000Z");
    }
    // Clearing certs_dir is what makes SetUp skip the tests; the log is printed first because it
    // is deleted with the directory.
    if (!ok) {
      std::fprintf(stderr, "%s", read_all(certs_dir + "/log.txt").c_str());
      std::filesystem::remove_all(certs_dir);
      certs_dir.clear();
      return;
    }
    // Only testca is added. otherca is left out on purpose of the unknownca case, whose chain must
    // end at a root the client does not trust.
    platform::tls_add_test_anchor(read_all(certs_dir + "/testca.pem"));
  }
  static void TearDownTestSuite() {
    if (!certs_dir.empty()) std::filesystem::remove_all(certs_dir);
  }

  HttpsClientTest() { set_capability_check_for_testing(grant_net); }
  // Runs after a failed ASSERT as well, so a test that returns early leaves no server process
  // behind.
  ~HttpsClientTest() override {
    stop_server();
    set_capability_check_for_testing(nullptr);
  }

  void SetUp() override {
    if (certs_dir.empty()) GTEST_SKIP() << "the openssl command could not make certificates";
  }

  // Starts `openssl s_server -www` with the certificate `name` on a free loopback port
  // (127.0.0.1, or ::1 when `ipv6`).
  void start_server(const std::string& name, const char* version = nullptr, bool ipv6 = false) {
    {
      LocalServer probe(nullptr);  // a free port, released before the server binds it
      port_ = std::to_string(probe.port());
    }
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    // These strings own the bytes that argv points into, so they must stay alive and unchanged
    // until execvp.
    std::vector<std::string> args = {"openssl", "s_server", "-www", "-quiet", "-accept",
                                     (ipv6 ? "[::1]:" : "127.0.0.1:") + port_, "-cert", certs_dir + "/" + name + ".pem",
                                     "-key", certs_dir + "/" + name + ".key"};
    // With no version given the option is left out and the two sides negotiate.
    if (version) args.push_back(version);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::close(input[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];  // kept open so the server never sees its input end
    // At most 10 s for the server to come up.
    for (int i = 0; i < 100; ++i) {
      // A bare TCP connection, closed at once, is enough to show that the server is listening. If
      // no attempt succeeds, the function returns without a failure and the caller's own
      // connection shows it; the IPv6 test relies on this to skip.
      auto fd = platform::tcp_connect_with_timeout(ipv6 ? "::1" : "127.0.0.1", std::stoi(port_),
                                                   200);
      if (fd) {
        ::close(*fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void stop_server() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    // Resetting both members makes a second call, such as the destructor's after a test's own, do
    // nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  std::string get(const std::string& url, bool verify = true) {
    std::vector<std::pair<std::string, Slot>> headers;
    // The option travels in the same map as the headers. It is added only to turn checking off, so
    // the other requests exercise the default.
    if (!verify) headers.push_back({"verify", Slot(Value::boolean(false))});
    return shown("http_get", {str(url), map(std::move(headers)), num(5000)});
  }
  std::string status_of(const std::string& result) {
    // rfind with position 0 tests for a prefix. Any other result is cut to 40 characters to keep
    // failure messages short.
    if (result.rfind("[true, {\"status\": 200,", 0) == 0) return "200";
    return result.substr(0, 40);
  }

  std::string port_;
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST_F(HttpsClientTest, TrustedCertificateSucceedsOnEveryVersion) {
  // The cast gives all three elements one type; a bare nullptr beside string literals would stop
  // the list's type from being deduced.
  for (const char* version : {static_cast<const char*>(nullptr), "-tls1_2", "-tls1_3"}) {
    start_server("good", version);
    EXPECT_EQ(status_of(get("https://localhost:" + port_ + "/")), "200")
        << (version ? version : "default");
    // Covers an upper-case scheme and an address as host in one request.
    EXPECT_EQ(status_of(get("HTTPS://127.0.0.1:" + port_ + "/")), "200");
    stop_server();
  }
}

TEST_F(HttpsClientTest, UntrustedOrInvalidCertificatesFailUnlessVerificationIsOff) {
  // Each certificate breaks one check: the first has another name under the trusted CA, and the
  // others carry the right names but lack a trusted issuer or valid dates.
  for (const char* name : {"wrongname", "selfsigned", "expired", "unknownca"}) {
    start_server(name);
    EXPECT_EQ(get("https://localhost:" + port_ + "/"), "[false, tls]") << name;
    // Success against the same server shows that the failure above came from the certificate and
    // not from a dead server.
    EXPECT_EQ(status_of(get("https://localhost:" + port_ + "/", false)), "200") << name;
    stop_server();
  }
}

TEST_F(HttpsClientTest, AnIpHostIsCheckedAsAnAddress) {
  start_server("good");
  // The certificate names 127.0.0.1, not 127.0.0.2; the host is an address, not a DNS name.
  platform::NetConnection c{};
  auto fd = platform::tcp_connect_with_timeout("127.0.0.1", std::stoi(port_), 2000);
  ASSERT_TRUE(fd);
  c.fd = *fd;
  auto wrong = platform::tls_connect(c, "127.0.0.2", true);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().flag);
  // A failed tls_connect leaves no descriptor in the connection, so the second attempt below needs
  // a fresh socket.
  EXPECT_EQ(c.fd, -1);
  fd = platform::tcp_connect_with_timeout("127.0.0.1", std::stoi(port_), 2000);
  ASSERT_TRUE(fd);
  c.fd = *fd;
  ASSERT_TRUE(platform::tls_connect(c, "127.0.0.1", true));
  platform::net_close_connection(c);
}

TEST_F(HttpsClientTest, ABracketedIpv6HostIsCheckedAsAnAddress) {
  start_server("good", nullptr, true);
  auto probe = platform::tcp_connect_with_timeout("::1", std::stoi(port_), 1000);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback";
  ::close(*probe);
  EXPECT_EQ(status_of(get("https://[::1]:" + port_ + "/")), "200");
  stop_server();
  // The same address with a certificate that does not list it must fail, which shows that the
  // success above involved a real check.
  start_server("wrongname", nullptr, true);
  EXPECT_EQ(get("https://[::1]:" + port_ + "/"), "[false, tls]");
}

TEST_F(HttpsClientTest, ABadNameFailsWithoutAHandshake) {
  // Starts as a value the handler cannot produce from an empty read, so "" at the end proves that
  // the handler ran and received nothing.
  std::string received = "unset";
  {
    LocalServer server([&received](int fd) { received = LocalServer::read_bytes(fd, 1); });
    platform::NetConnection c{};
    auto fd = platform::tcp_connect_with_timeout("127.0.0.1", server.port(), 2000);
    ASSERT_TRUE(fd);
    c.fd = *fd;
    auto r = platform::tls_connect(c, "a..b", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().flag);
    EXPECT_EQ(c.fd, -1);
  }
  EXPECT_EQ(received, "");
}

TEST_F(HttpsClientTest, ASilentListenerTimesOut) {
  // Reads up to 1 MiB, far more than a client's first handshake message, and never answers, so the
  // 300 ms limit has to end the request.
  LocalServer server([](int fd) { LocalServer::read_bytes(fd, 1 << 20); });
  EXPECT_EQ(shown("http_get", {str("https://localhost:" + std::to_string(server.port()) + "/"),
                               map({}), num(300)}),
            "[false, timeout]");
}

// A Python TLS server that answers one request with a body framed by the connection's end,
// then closes either with a closure alert or without one.
constexpr const char* kPythonServer = R"(
import socket, ssl, sys
cert, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(4)
listener.settimeout(10)
print(listener.getsockname()[1], flush=True)
for _ in range(4):
    try:
        raw, _ = listener.accept()
    except OSError:
        break
    raw.settimeout(10)
    try:
        conn = context.wrap_socket(raw, server_side=True)
        if mode == 'drop':
            conn.close()  # closes with the request unread: the client's send meets a reset
            continue
        data = b''
        while b'\r\n\r\n' not in data and len(data) < 65536:
            more = conn.recv(4096)
            if not more:
                break
            data += more
        conn.sendall(b'HTTP/1.1 200 OK\r\n\r\nclosing body')
        if mode == 'notify':
            try:
                conn.unwrap()
            except OSError:
                pass
        conn.close()  # without unwrap: no closure alert
    except OSError:
        raw.close()
)";

// Starts the Python server in `mode` and returns its port ("" when it did not come up).
std::string start_python_server(const char* mode, pid_t* pid) {
  int output[2];
  if (::pipe(output) != 0) return "";
  *pid = ::fork();
  if (*pid == 0) {
    ::dup2(output[1], 1);
    ::close(output[0]);
    // The trusted certificate is used so that only the way the connection closes can make a
    // request fail.
    const std::string cert = certs_dir + "/good.pem", key = certs_dir + "/good.key";
    ::execlp("python3", "python3", "-c", kPythonServer, cert.c_str(), key.c_str(), mode,
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string port;
  char c = 0;
  for (int i = 0; i < 16; ++i) {  // the port line, or nothing once the server ends
    pollfd p{output[0], POLLIN, 0};
    // Stops on a 10 s wait without data, on the end of the pipe or at the newline. For "54321\n"
    // five digits are kept and the sixth byte ends the loop.
    if (::poll(&p, 1, 10000) != 1 || ::read(output[0], &c, 1) != 1 || c == '\n') break;
    port += c;
  }
  ::close(output[0]);
  return port;
}

void stop_python_server(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(HttpsClientTest, ABodyEndsCleanlyOnlyWithAClosureAlert) {
  if (std::system("python3 -c 'import ssl' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  // The response has no length, so the connection's end is the body's only end. Without a closure
  // alert the client cannot tell a complete body from a cut one, and must report a failure even
  // though all the bytes arrived.
  for (const char* mode : {"notify", "abrupt"}) {
    pid_t pid = -1;
    const std::string port = start_python_server(mode, &pid);
    const std::string result = port.empty() ? "no server" : get("https://localhost:" + port + "/");
    stop_python_server(pid);
    if (std::string(mode) == "notify") {
      EXPECT_EQ(result.rfind("[true, {\"status\": 200,", 0), 0u) << result;
      EXPECT_NE(result.find("\"body\": closing body}]"), std::string::npos) << result;
    } else {
      EXPECT_EQ(result, "[false, recv]");
    }
  }
}

TEST_F(HttpsClientTest, APeerClosingMidRequestIsASendFailure) {
  if (std::system("python3 -c 'import ssl' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  pid_t pid = -1;
  const std::string port = start_python_server("drop", &pid);
  // 10 MiB is meant to exceed what the socket buffers hold, so the client is still sending when
  // the peer closes. A small body could be sent whole, and the failure would then appear while
  // receiving.
  std::string big(10 << 20, 'b');
  const std::string result =
      port.empty() ? "no server"
                   : shown("http_post", {str("https://localhost:" + port + "/"), str(big),
                                         map({}), num(5000)});
  stop_python_server(pid);
  EXPECT_EQ(result, "[false, send]");
}

TEST(TlsNames, DnsNameRule) {
  // The refused names include empty labels, a space, colons and a last label of digits only:
  // "a.123" fails while "x.y1" passes, which also keeps IPv4 addresses out.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"localhost", true}, {"a-b.example_x.com", true}, {"x.y1", true}, {"a..b", false},
      {"", false}, {".a", false}, {"a.", false}, {"1.2.3.4", false}, {"a b", false},
      {"a.123", false}, {"::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::is_tls_dns_name(c.name), c.valid) << c.name;
  // A label may have 63 bytes but not 64.
  EXPECT_FALSE(platform::is_tls_dns_name(std::string(64, 'a')));
  EXPECT_TRUE(platform::is_tls_dns_name(std::string(63, 'a')));
  std::string long_name;
  // Every label here is short, so only the total length can make this name fail.
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  EXPECT_FALSE(platform::is_tls_dns_name(long_name + "de"));  // 258 bytes
}

TEST(TlsAnchors, TheSystemBundleIsCompiledIn) { EXPECT_GT(platform::tls_anchor_count(), 100u); }

}  // namespace
}  // namespace tuvo::vm::builtins::https_client_test
