/*
 * Tests the incremental HTTP response parser and the socket reader built on it. Most cases are
 * canned byte strings: parse() feeds one to a parser, whole or a byte at a time, and describe()
 * flattens the outcome into one line to compare. The HttpReadTest fixture sends bytes through a
 * real socket pair instead, to cover the end of the connection, the instruction limit and
 * cancellation.
 */
#include "vm/builtins/http_response.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "vm/builtins/builtin_call.hpp"
#include "vm/values/display.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::vm::builtins::http_response_test {
namespace {

// The outcome of a canned response: "malformed" or status, headers, trailers and body.
std::string describe(HttpResponseParser& p, uint32_t rc) {
  // A return code of 0 means no error. Malformed input has a code of its own, and any other code
  // is printed as a number so that it cannot pass for either.
  if (rc == kHttpMalformed) return "malformed";
  if (rc != 0) return "code " + std::to_string(rc);
  std::string s = std::to_string(p.status());
  for (const auto& [n, v] : p.headers()) s += " " + n + "=" + v;
  s += " |";
  for (const auto& [n, v] : p.trailers()) s += " " + n + "=" + v;
  s += " | " + std::string(p.body());
  return s;
}

std::string parse(std::string_view bytes, bool one_at_a_time) {
  Rc<Heap> heap = new_heap(1 << 26);
  HttpResponseParser p(heap);
  uint32_t rc = 0;
  if (one_at_a_time) {
    // The loop stops at Done, so bytes past the end of a response are not fed here. When the input
    // is fed whole the parser receives them too and has to ignore them, as with "hiEXTRA".
    for (size_t i = 0; i < bytes.size() && rc == 0 &&
                       p.state() != HttpResponseParser::State::Done; ++i) {
      rc = p.feed(reinterpret_cast<const uint8_t*>(bytes.data() + i), 1);
    }
  } else {
    rc = p.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // finish() plays the part of the peer closing. It completes a body that has no declared length,
  // but it makes a response cut off in its head or short of its Content-Length malformed.
  if (rc == 0 && p.state() != HttpResponseParser::State::Done) rc = p.finish();
  return describe(p, rc);
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Many rows concern where the body ends. Repeated equal Content-Length values are accepted, while
// differing ones, or a length next to chunked coding, are refused. A 304 may declare a length and
// still has no body, but a 204 or an interim 100 may not declare one.
TEST(HttpResponseReader, CannedResponses) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A head of exactly `total` bytes: the status line, one padding header and the empty line.
  auto head_of = [&](size_t total) {
    std::string pad(total - ok.size() - 3 - 2 - 2, 'x');
    return ok + "p: " + pad + "\r\n" + "\r\n";
  };
  // Other limits are tested on both sides. Sixteen interim responses pass and 17 do not. A chunk
  // line of "1;", 8188 letters and the line end is 8192 bytes and passes; one more letter fails. A
  // chunk size of 1 followed by 16 zeros in hex is 2^64 and overflows, while any extra leading
  // zeros are harmless.
  struct Case {
    std::string bytes;
    // Header values are expected as UTF-8: the single byte E9 comes back as C3 A9. Spaces and tabs
    // around a value are trimmed.
    std::string expected;
  } cases[] = {
      {ok + "Content-Length: 2\r\n\r\nhi", "200 content-length=2 | | hi"},
      {"HTTP/1.0 404 \r\nContent-Length: 0\r\n\r\n", "404 content-length=0 | | "},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "malformed"},
      {"HTTP/2.0 200 OK\r\n\r\n", "malformed"},
      {"HTTP/1.1 101 Switching\r\n\r\n", "malformed"},
      {"HTTP/1.1 600 Odd\r\n\r\n", "malformed"},
      {"HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", "malformed"},
      {ok + "Content-Length: 0\n\r\n", "malformed"},
      {ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde",
       "200 content-length=5 content-length=5 | | abcde"},
      {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "malformed"},
      {ok + "Content-Length: 5, 6\r\n\r\nabcdef", "malformed"},
      {ok + "Content-Length: +5\r\n\r\nabcde", "malformed"},
      {ok + "Content-Length: 5,,5\r\n\r\nabcde", "malformed"},
      {ok + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "200 transfer-encoding=Chunked | | abc"},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "malformed"},
      {ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "malformed"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "malformed"},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n", "malformed"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "304 content-length=9 | | "},
      {"HTTP/1.1 204 No Content\r\n\r\nignored", "204 | | "},
      {repeat("HTTP/1.1 100 Continue\r\n\r\n", 16) + ok + "Content-Length: 1\r\n\r\nx",
       "200 content-length=1 | | x"},
      {repeat("HTTP/1.1 100 Continue\r\n\r\n", 17) + ok + "Content-Length: 1\r\n\r\nx",
       "malformed"},
      {head_of(65536) + "body", "200 p=" + std::string(65536 - ok.size() - 7, 'x') + " | | body"},
      {head_of(65537) + "body", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(8192 - 4, 'e') +
           "\r\nz\r\n0\r\n\r\n",
       "200 transfer-encoding=chunked | | z"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(8192 - 3, 'e') +
           "\r\nz\r\n0\r\n\r\n",
       "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n000000000000000000003\r\nabc\r\n0\r\n\r\n",
       "200 transfer-encoding=chunked | | abc"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0;q = \"x\\\"y\"\r\n\r\n",
       "200 transfer-encoding=chunked | | abc"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3;a \r\nabc\r\n0\r\n\r\n",
       "200 transfer-encoding=chunked | | abc"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3;a=b \r\nabc\r\n0\r\n\r\n", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
       "200 transfer-encoding=chunked | x-sum=1 | abc"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nContent-Type: a\r\n\r\n", "malformed"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nHost: a\r\n\r\n", "malformed"},
      {ok + "Content-Length: 2\r\n\r\nhiEXTRA", "200 content-length=2 | | hi"},
      {ok + "X-A: caf\xE9\r\nContent-Length: 0\r\n\r\n",
       "200 x-a=caf\xC3\xA9 content-length=0 | | "},
      {ok + "X-A:  spaced\t \r\nContent-Length: 0\r\n\r\n",
       "200 x-a=spaced content-length=0 | | "},
      {ok + "Bad Name: x\r\n\r\n", "malformed"},
      {ok + ": x\r\n\r\n", "malformed"},
      {ok + "X: a\x01\r\n\r\n", "malformed"},
      {ok + "\r\nuntil close", "200 | | until close"},
      {ok + "Content-Length: 5\r\n\r\nabc", "malformed"},
      {"HTTP/1.1 200 OK\r\nContent-", "malformed"},
  };
  for (const Case& c : cases) {
    // Both ways of feeding must agree, so no rule may depend on where the input happens to be
    // split.
    const std::string whole = parse(c.bytes, false), bytewise = parse(c.bytes, true);
    // Comparing inside EXPECT_TRUE and cutting the texts to 80 characters keeps a failing row from
    // printing a 64 KiB head.
    EXPECT_TRUE(whole == c.expected) << c.bytes.substr(0, 80) << " -> " << whole.substr(0, 80);
    EXPECT_TRUE(bytewise == c.expected) << c.bytes.substr(0, 80) << " -> bytewise "
                                        << bytewise.substr(0, 80);
  }
}

TEST(HttpResponseReader, TokenAndForbiddenNames) {
  for (char c : std::string("!#$%&'*+-.^_|~`azAZ09")) EXPECT_TRUE(is_http_token_char(c)) << c;
  for (char c : std::string(" \"(),/:;<=>?@[\\]{}\x7f")) EXPECT_FALSE(is_http_token_char(c)) << c;
  EXPECT_FALSE(is_http_token_char(0x80));
  for (const char* n : {"te", "host", "upgrade", "trailer", "connection", "content-length",
                        "proxy-connection", "transfer-encoding"}) {
    EXPECT_TRUE(is_forbidden_request_header(n)) << n;
  }
  // "expect" passes this test although the client refuses an Expect header, so this function alone
  // does not decide what a caller may send.
  EXPECT_FALSE(is_forbidden_request_header("expect"));
  EXPECT_FALSE(is_forbidden_request_header("accept"));
}

class HttpReadTest : public testing::BuiltinCallTest {
 protected:
  // Reads `bytes` through a connected socket pair whose far end is then closed.
  uint32_t read(std::string_view bytes, HttpResponseParser& p) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Nothing reads the other end yet, so the bytes must fit in the socket's buffer; a much larger
    // response would block here.
    EXPECT_EQ(::send(sv[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(sv[1]);
    platform::NetConnection c;
    c.fd = sv[0];
    uint32_t rc = http_read_response(*vm, c, 2000, p);
    platform::net_close_connection(c);
    return rc;
  }
};

TEST_F(HttpReadTest, ReadsUntilCloseAndMapsHeaders) {
  HttpResponseParser p(vm->heap);
  // Without a Content-Length the body ends when the far end closes, which read() has already done
  // before the parser starts.
  ASSERT_EQ(read("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\nbody", p), 0u);
  EXPECT_EQ(p.body(), "body");
  Slot map;
  ASSERT_EQ(http_headers_value(*vm, p.headers(), map), ErrorCode::Ok);
  // "A" and "a" are one header: their values are gathered in order of arrival under the lower-case
  // name.
  EXPECT_EQ(*display_value(map, 1 << 16), "{\"a\": [1, 3], \"b\": [2]}");
}

TEST_F(HttpReadTest, CancelAndBudgetStopTheRead) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
  {
    HttpResponseParser p(vm->heap);
    // Reading is charged to the instruction count. One instruction fewer than the response has
    // bytes is too few, so the read ends with Limit.
    vm->instruction_limit = vm->instructions + response.size() - 1;
    EXPECT_EQ(read(response, p), static_cast<uint32_t>(ErrorCode::Limit));
  }
  {
    // The vm is shared by the three blocks, so the limit has to be lifted before this read can
    // succeed. Each block takes a fresh parser, because the earlier one has stopped partway or is
    // done.
    vm->instruction_limit = UINT64_MAX;
    HttpResponseParser p(vm->heap);
    EXPECT_EQ(read(response, p), 0u);
  }
  {
    // The vm may have no cancel flag yet, so one is made if needed. This block comes last because
    // the raised flag is not cleared again.
    if (!vm->cancel_flag) vm->cancel_flag = make_rc<CancelFlag>();
    vm->cancel_flag->raise();
    HttpResponseParser p(vm->heap);
    EXPECT_EQ(read(response, p), static_cast<uint32_t>(ErrorCode::Cancelled));
  }
}

}  // namespace
}  // namespace tuvo::vm::builtins::http_response_test
