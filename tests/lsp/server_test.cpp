// The server loop: framing, lifecycle, dispatch and published diagnostics, with a stand-in
// compiler that fails on documents containing "bad".
#include "lsp/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "lsp/temp_dir.hpp"

namespace tuvo::lsp::server_test {
namespace {

using nlohmann::json;
using testing::TempDir;

// Content-Length counts bytes, which is what size() returns, so bodies with multi-byte characters
// are framed correctly too.
std::string frame(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

// What one complete server run leaves behind. The status starts at -1 so that a value the server
// did not set stands out from 0 and 1.
struct Session {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the whole server loop over ordinary files: the input is written in full beforehand, and the
// output is read after the loop returns. End of file therefore plays the part of a client that
// hangs up.
class ServerTest : public ::testing::Test {
 protected:
  // Reads the text from args[1] and writes an empty symbol set to args[2], unless the text
  // contains "bad". The callback for names holds this, so the host is only good while the fixture
  // lives.
  CompilerHost host() {
    return CompilerHost{"/compiler.tubc",
                        [](const std::string&, const std::vector<std::string>& args) {
                          std::ifstream in(args[1]);
                          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                          if (text.find("bad") != std::string::npos) {
                            // Column 2 counts from 1; the published diagnostic must show it as
                            // character 1.
                            return CompilerRun{CompilerRun::Outcome::RuntimeError, "parse error at line 1 column 2: bad"};
                          }
                          std::ofstream(args[2]) << R"({"definitions":[],"references":[]})";
                          return CompilerRun{CompilerRun::Outcome::Finished, {}};
                        },
                        [this](std::string_view p) { return tmp_ / (std::string(p) + std::to_string(n_++)); }};
  }

  // Each call starts a fresh server with its own files, so nothing carries over from one session
  // to the next within a test.
  Session run(const std::string& input, bool with_compiler = true) {
    std::string in_path = tmp_.write("in-" + std::to_string(n_++), input);
    std::string out_path = tmp_ / ("out-" + std::to_string(n_++));
    std::string err_path = tmp_ / ("err-" + std::to_string(n_++));
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::optional<CompilerHost> h;
    // Left empty when with_compiler is false, which is how the server learns that no compiler was
    // found.
    if (with_compiler) h = host();
    Session s;
    s.status = run_language_server(h, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    // Binary mode keeps the "\r\n" of the headers as written, since replies are compared byte for
    // byte.
    auto slurp = [](const std::string& p) {
      std::ifstream f(p, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    s.out = slurp(out_path);
    s.err = slurp(err_path);
    return s;
  }

  TempDir tmp_;
  // Shared by the session files and the compiler's scratch files, which lie in the same directory;
  // one counter keeps their names apart.
  int n_ = 0;
};

// Serves as a probe as well: put after odd input, its reply proves that the loop survived and was
// still in step with the framing.
const std::string kShutdown = frame(R"({"jsonrpc":"2.0","id":9,"method":"shutdown"})");
const std::string kShutdownReply = frame(R"({"id":9,"jsonrpc":"2.0","result":null})");

TEST_F(ServerTest, InitializeReplyIsExact) {
  // The input ends without shutdown or exit, and that still counts as a normal end with status 0.
  Session s = run(frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out,
            frame(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"completionProvider":{},"definitionProvider":true,"hoverProvider":true,"positionEncoding":"utf-16","referencesProvider":true,"renameProvider":{"prepareProvider":true},"textDocumentSync":1},"serverInfo":{"name":"tuvo-lsp","version":"4.1.0"}}})"));
}

// A header that yields no usable length, or a body shorter than promised, ends the run with status
// 1, because the next message could not be found. Input that stops inside a header ends with 0. A
// well-framed body that is empty, not an object or not JSON is skipped without a reply. When the
// length is repeated the last one counts: 99 gives way to +44, the size of that body. An exit is a
// success only after shutdown, and nothing after it is answered.
TEST_F(ServerTest, HeaderFraming) {
  struct Case {
    std::string input;
    int status;
    std::string out;
  } cases[] = {
      {"Content-Length: 10\r\n\r\n{}", 1, ""},
      {" Content-Length: 5\r\n\r\n{}   ", 1, ""},
      {"Content-Length: 5\r\n", 0, ""},
      {"", 0, ""},
      {"Content-Length: 16777217\r\n\r\n", 1, ""},
      {"Content-Length: 0\r\n\r\n" + kShutdown, 0, kShutdownReply},
      {frame("[1]") + frame("\"s\"") + frame("{oops") + kShutdown, 0, kShutdownReply},
      {"Content-Length: 1\r\nContent-Length: x\r\n\r\n{", 1, ""},
      {"Content-Type: a\r\ncontent-length: 99\r\nContent-Length: +44\r\n\r\n" +
           std::string(R"({"jsonrpc":"2.0","id":9,"method":"shutdown"})"),
       0, kShutdownReply},
      {std::string(8193, 'x') + "\r\n\r\n", 1, ""},
      {"X: \xff\r\n\r\n", 1, ""},
      {frame(R"({"method":"exit"})"), 1, ""},
      {kShutdown + frame(R"({"method":"exit","id":3})") + kShutdown, 0, kShutdownReply},
  };
  for (const Case& c : cases) {
    Session s = run(c.input);
    // The input is cut to 80 bytes in the failure text, as one row holds over 8000.
    EXPECT_EQ(s.status, c.status) << c.input.substr(0, 80);
    EXPECT_EQ(s.out, c.out) << c.input.substr(0, 80);
  }
  // "CONTENT-LENGTH:" without a space is a length.
  std::string body = R"({"id":9,"method":"shutdown"})";
  // This body carries no "jsonrpc" member, and the request is answered all the same.
  Session s = run("CONTENT-LENGTH:" + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(s.out, kShutdownReply);
}

TEST_F(ServerTest, LargestBodyIsRead) {
  std::string body = R"({"id":9,"method":"shutdown","pad":")";
  // The opening part is 35 bytes and the closing quote and brace are 2, so 16777179 letters bring
  // the body to exactly 16777216, one byte below the length refused in HeaderFraming.
  body += std::string(16777216 - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 16777216u);
  EXPECT_EQ(run(frame(body)).out, kShutdownReply);
}

// A shutdown without an id is still answered, with a null id, whereas the "initialized"
// notification produces no output. An object used as an id comes back whole, with its keys in byte
// order. The hover without a URI shows that a failure has an "error" member in place of "result".
TEST_F(ServerTest, IdsAreEchoedAndMissingIdsAreNull) {
  Session s = run(frame(R"({"method":"shutdown"})") + frame(R"({"method":"shutdown","id":{"b":[1,"x"],"a":null}})") +
                  frame(R"({"method":"shutdown","id":"s"})") + frame(R"({"method":"shutdown","id":null})") +
                  frame(R"({"method":"initialized","params":{}})") +
                  frame(R"({"id":2.5,"method":"textDocument/hover","params":{}})"));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, frame(R"({"id":null,"jsonrpc":"2.0","result":null})") +
                       frame(R"({"id":{"a":null,"b":[1,"x"]},"jsonrpc":"2.0","result":null})") +
                       frame(R"({"id":"s","jsonrpc":"2.0","result":null})") +
                       frame(R"({"id":null,"jsonrpc":"2.0","result":null})") +
                       frame(R"({"error":{"code":-32602,"message":"missing URI"},"id":2.5,"jsonrpc":"2.0"})"));
}

// An id must return in a form the client can match: 1.0 does not turn into 1, and -0.0 keeps its
// sign. Of repeated keys the last counts, both inside an id object and for "id" itself.
TEST_F(ServerTest, EchoedIdsKeepNumberFormsAndTheLastOfRepeatedKeys) {
  Session s = run(frame(R"({"method":"shutdown","id":1.0})") + frame(R"({"method":"shutdown","id":1e16})") +
                  frame(R"({"method":"shutdown","id":{"k":1,"k":-0.0}})") +
                  frame(R"({"method":"shutdown","id":1,"id":"last"})"));
  EXPECT_EQ(s.out, frame(R"({"id":1.0,"jsonrpc":"2.0","result":null})") +
                       frame(R"({"id":1e+16,"jsonrpc":"2.0","result":null})") +
                       frame(R"({"id":{"k":-0.0},"jsonrpc":"2.0","result":null})") +
                       frame(R"({"id":"last","jsonrpc":"2.0","result":null})"));
}

TEST_F(ServerTest, MessagesNestedBeyondTheLimitAreUnreadable) {
  // For example, nested(3) gives "[[[]]]", three containers open at once.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The message object itself is one of the open containers.
  const std::string deepest = nested(kMaxMessageNesting - 1);
  // The first id plus the message object reaches the limit exactly and is echoed. The second is
  // one level deeper, so its message is dropped without a reply, and the closing shutdown is
  // answered as usual.
  Session s = run(frame(R"({"method":"shutdown","id":)" + deepest + "}") +
                  frame(R"({"method":"shutdown","id":)" + nested(kMaxMessageNesting) + "}") + kShutdown);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, frame(R"({"id":)" + deepest + R"(,"jsonrpc":"2.0","result":null})") + kShutdownReply);
}

TEST_F(ServerTest, DocumentNotificationsPublishOnceEach) {
  // This file is not written to disk, so the text the compiler sees has to come from the
  // notifications.
  std::string uri = "file://" + tmp_.path() + "/a.tuvo";
  // The change notification also carries its text in textDocument.text, which is read ahead of
  // contentChanges; that lets one helper build the three messages.
  auto note = [&](const std::string& method, const std::string& text) {
    return frame(json{{"jsonrpc", "2.0"}, {"method", method},
                      {"params", {{"textDocument", {{"uri", uri}, {"text", text}}}}}}.dump());
  };
  Session s = run(note("textDocument/didOpen", "xbad") + note("textDocument/didChange", "good") +
                  note("textDocument/didClose", "") +
                  frame(R"({"method":"textDocument/didOpen","params":{"textDocument":{"uri":"http://x/a.tuvo","text":"bad"}}})"));
  auto publish = [&](const std::string& diagnostics) {
    return frame(R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":)" + diagnostics +
                 R"(,"uri":")" + uri + R"("}})");
  };
  EXPECT_EQ(s.out, publish(R"([{"message":"bad","range":{"end":{"character":2,"line":0},"start":{"character":1,"line":0}},"severity":1}])") +
                       publish("[]") + publish("[]"));
}

// The input holds a valid shutdown, yet no reply appears: the lack of a compiler ends the run
// first, with its message on the error stream only.
TEST_F(ServerTest, NoCompilerIsReportedBeforeReading) {
  Session s = run(kShutdown, false);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "native Tuvo compiler bytecode not found\n");
}

}  // namespace
}  // namespace tuvo::lsp::server_test
