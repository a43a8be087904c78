/*
 * Exercises the two adapter host calls: adapter_load picks a kind of data source and its setting,
 * and adapter_fetch then reads from the source loaded last on that host. Kind 0 parses the fetch
 * text itself as JSON, kind 1 reads a CSV file, kind 2 runs one SQL statement on an SQLite file
 * and kind 3 asks an HTTP service on loopback. The HTTP tests keep a fixed order: bind the server,
 * load its port, start serving, then fetch, and read the recorded request after joining the server
 * thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "runtime/dataset/dataset_fixture.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::testing_dataset::adapters_test {
namespace {

// Builds a database by piping `sql` into the sqlite3 command-line tool, so that tool must be on
// the PATH. The path is wrapped in single quotes for the shell and must not contain one itself.
void make_db(const std::string& path, const std::string& sql) {
  const std::string command = "sqlite3 '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ::fputs(sql.c_str(), pipe);
  // pclose waits for the tool to exit, so the database file is complete before an adapter opens
  // it; a nonzero status means the SQL or the tool failed.
  ASSERT_EQ(::pclose(pipe), 0);
}

// A one-connection HTTP service on 127.0.0.1: it records the request and answers `reply`.
// Every wait is bounded by two seconds.
struct OneShotServer {
  // -1 means there is no socket to close; the destructor relies on this.
  int listener = -1;
  uint16_t port = 0;
  // Filled by the server thread, so read it after `thread` has been joined.
  std::string request;
  std::thread thread;

  // Binds and listens on loopback. A `wanted` of 0 lets the kernel choose a free port, and `port`
  // then holds the real number. Returns false, with `listener` back at -1, when the port can't be
  // bound.
  bool listen_on(uint16_t wanted) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
      return false;
    }
    // The kernel fills in the chosen port here; after binding to port 0, `addr` still holds 0
    // until this call.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return true;
  }

  // Call after listen_on has succeeded. The listening socket already queues connections, so a
  // client may connect before the thread reaches accept.
  void serve(std::string reply) {
    // The thread uses `this`, so the object must stay in place until the join in the destructor.
    thread = std::thread([this, reply = std::move(reply)] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers; the count of 100 bounds a client that keeps sending without one.
      for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) != 1) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // send may take only part of a large reply, so the loop resumes at the first unsent byte.
      // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
      // that would kill the test process.
      size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }

  // Joins before closing, because the thread may still be polling or accepting on `listener`.
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(listener);
  }
};

// `status` carries both code and reason, such as "404 Not Found". There is no Content-Length, so
// the end of the body is marked by the server closing the connection.
std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

struct Adapters : DatasetFixture {
  // `kind` is a double because the host call takes a number, which lets the cases pass 1.5, NaN
  // and -0.0.
  ErrorCode load(double kind, std::string_view text) {
    Slot out;
    return call(HostCall::adapter_load, {num(kind), str(text)}, out);
  }
  ErrorCode fetch(std::string_view text, Slot& out) {
    return call(HostCall::adapter_fetch, {str(text)}, out);
  }
};

TEST_F(Adapters, Loading) {
  Slot out;
  // A fetch needs an earlier load on the same host.
  EXPECT_EQ(fetch("[1]", out), ErrorCode::InvalidState);
  EXPECT_EQ(call(HostCall::adapter_load, {str("0"), str("")}, out), ErrorCode::Type);
  struct Case {
    double kind;
    const char* text;
    ErrorCode code;
  };
  // These run in order on one host. Kind 3 accepts ports 1 to 65535 with an optional leading plus,
  // so "0" and "65536" fail while "+65535" passes. -0.0 equals 0 and comes last, which leaves kind
  // 0 loaded for the fetches below.
  const Case cases[] = {
      {4, "", ErrorCode::UnsupportedOperation},     {1.5, "", ErrorCode::UnsupportedOperation},
      {-1, "", ErrorCode::UnsupportedOperation},    {std::nan(""), "", ErrorCode::UnsupportedOperation},
      {3, "0", ErrorCode::Schema},                  {3, "65536", ErrorCode::Schema},
      {3, "8o8o", ErrorCode::Schema},               {3, "+", ErrorCode::Schema},
      {3, "+65535", ErrorCode::Ok},                 {2, "", ErrorCode::Schema},
      {-0.0, "ignored", ErrorCode::Ok},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.kind, c.text), c.code) << c.kind << " " << c.text;
  // The last good load was kind 0; a failed kind-2 load keeps it.
  EXPECT_EQ(load(2, dir + "/missing.db"), ErrorCode::Io);
  ASSERT_EQ(fetch("[1, 2]", out), ErrorCode::Ok);
  EXPECT_EQ(json_of(out), "[1,2]");
  EXPECT_EQ(fetch("[1, 2", out), ErrorCode::Parse);
  // `out` held [1,2] from the earlier fetch, so this shows that a failed fetch clears the result.
  EXPECT_TRUE(out.value.is_null());
}

TEST_F(Adapters, CsvFiles) {
  ASSERT_EQ(load(1, ""), ErrorCode::Ok);
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    const char* json;
  };
  // A null `json` means that just the code is checked. The mark's literal is split because "\xBFa"
  // would be read as one longer hex escape. The NUL case passes its length, 6, since building the
  // string from the bare literal would stop at the NUL.
  const Case cases[] = {
      {"CR LF header, LF record", "a,b\r\n1,2\n", ErrorCode::Ok, "[{\"a\":\"1\",\"b\":\"2\"}]"},
      {"byte-order mark", "\xEF\xBB\xBF" "a\nx", ErrorCode::Ok, "[{\"a\":\"x\"}]"},
      {"three fields", "a,b\n1,2,3\n", ErrorCode::Parse, nullptr},
      {"empty name", "a,\n1,2\n", ErrorCode::Parse, nullptr},
      {"repeated name", "a,a\n1,2\n", ErrorCode::Parse, nullptr},
      {"lone CR", "a\r1\n", ErrorCode::Parse, nullptr},
      {"doubled quotes", "a\n\"x\"\"\"\"y\"\n", ErrorCode::Ok, "[{\"a\":\"x\\\"\\\"y\"}]"},
      {"header only", "a,b\n", ErrorCode::Ok, "[]"},
      {"empty file", "", ErrorCode::Ok, "[]"},
      {"non-ASCII", "n\n\xC3\xA9t\xC3\xA9\n", ErrorCode::Ok, "[{\"n\":\"\xC3\xA9t\xC3\xA9\"}]"},
      {"NUL is a cell byte", std::string("a\nx\0y\n", 6), ErrorCode::Ok, nullptr},
      {"invalid UTF-8", "a\n\xFF\n", ErrorCode::Io, nullptr},
  };
  for (const Case& c : cases) {
    Slot out;
    // Each case overwrites the same f.csv, and one load serves them all, because the file name
    // comes with the fetch.
    EXPECT_EQ(fetch(write("f.csv", c.bytes), out), c.code) << c.name;
    if (c.json != nullptr) {
      EXPECT_EQ(json_of(out), c.json) << c.name;
    }
  }
  Slot out;
  EXPECT_EQ(fetch(dir + "/none.csv", out), ErrorCode::Io);
}

TEST_F(Adapters, SqliteFile) {
  const std::string db = dir + "/a.db";
  make_db(db, "CREATE TABLE t(a, b, c, d); INSERT INTO t VALUES(1, 2.5, 'x', NULL);"
              "CREATE TABLE blobs(v); INSERT INTO blobs VALUES(x'00');");
  ASSERT_EQ(load(2, db), ErrorCode::Ok);
  struct Case {
    const char* sql;
    ErrorCode code;
    const char* json;
  };
  const Case cases[] = {
      {"SELECT a, b, c, d FROM t", ErrorCode::Ok, "{\"a\":1,\"b\":2.5,\"c\":\"x\",\"d\":null}"},
      {"SELECT a FROM t WHERE 0", ErrorCode::Ok, "null"},
      {"SELECT a FROM t WHERE a = ?", ErrorCode::Io, nullptr},
      {"SELECT 1; SELECT 2", ErrorCode::Parse, nullptr},
      {"SELECT 1 AS a, 2 AS a", ErrorCode::Key, nullptr},
      {"SELECT v FROM blobs", ErrorCode::UnsupportedValue, nullptr},
      {"INSERT INTO t VALUES(1, 2, 3, 4)", ErrorCode::UnsupportedOperation, nullptr},
      {"ATTACH 'x.db' AS x", ErrorCode::Parse, nullptr},
      {"PRAGMA user_version", ErrorCode::Parse, nullptr},
      {"BEGIN", ErrorCode::Parse, nullptr},
      {"SELECT load_extension('x')", ErrorCode::Parse, nullptr},
      {"SELEC 1", ErrorCode::Parse, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as 1, not null, so the "null" case proves that the fetch wrote its result.
    Slot out(Value::number(1));
    EXPECT_EQ(fetch(c.sql, out), c.code) << c.sql;
    if (c.json != nullptr) {
      EXPECT_EQ(json_of(out), c.json) << c.sql;
    }
  }
  // A runaway statement stops on the instruction budget and on the cancel flag.
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  Slot out;
  // The limit is an absolute count, so the allowance of 100000 is added to what the machine has
  // already used.
  machine->instruction_limit = machine->instructions + 100000;
  EXPECT_EQ(fetch(endless, out), ErrorCode::Limit);
  // Lifts the budget so that the next stop can come from the cancel flag alone.
  machine->instruction_limit = UINT64_MAX;
  machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  // The thread captures its own counted reference, which keeps the flag alive independently of the
  // machine's field.
  vm::Rc<vm::CancelFlag> flag = machine->cancel_flag;
  // The 50 ms pause gives the fetch below time to be inside the statement when the flag goes up.
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag->raise();
  });
  EXPECT_EQ(fetch(endless, out), ErrorCode::Cancelled);
  canceller.join();
  // The connection stays usable once the flag is down.
  machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  ASSERT_EQ(fetch("SELECT a FROM t", out), ErrorCode::Ok);
  EXPECT_EQ(json_of(out), "{\"a\":1}");
}

TEST_F(Adapters, LocalHttpService) {
  struct Case {
    const char* name;
    std::string path;
    std::string reply;
    ErrorCode code;
    const char* json;
  };
  // Spaces are valid inside a JSON string, so the "too long" reply is well formed and fails on its
  // size.
  const std::string big(70000, ' ');
  // On success the fetch returns the value of "evidence" alone. With ok false, a known error code
  // selects the result and an unknown one gives Io; ok true with status 500 is also Io. A valid
  // JSON body of the wrong shape is Corruption, while text that can't be parsed is Parse.
  const Case cases[] = {
      {"evidence", "a/b", http_reply("200 OK", "{\"ok\":true,\"evidence\":{\"x\":[1]}}"),
       ErrorCode::Ok, "{\"x\":[1]}"},
      {"not found", "a", http_reply("404 Not Found",
                                    "{\"ok\":false,\"error\":{\"code\":\"TUVO_ERR_NOT_FOUND\"}}"),
       ErrorCode::NotFound, nullptr},
      {"limit code", "a", http_reply("500 X", "{\"ok\":false,\"error\":{\"code\":\"TUVO_ERR_LIMIT\"}}"),
       ErrorCode::Limit, nullptr},
      {"unknown code", "a", http_reply("500 X", "{\"ok\":false,\"error\":{\"code\":\"X\"}}"),
       ErrorCode::Io, nullptr},
      {"ok with 500", "a", http_reply("500 X", "{\"ok\":true,\"evidence\":1}"), ErrorCode::Io,
       nullptr},
      {"plus sign status", "a", http_reply("+200 OK", "{\"ok\":true,\"evidence\":1}"),
       ErrorCode::Ok, "1"},
      {"too long", "a", http_reply("200 OK", "{\"ok\":true,\"evidence\":\"" + big + "\"}"),
       ErrorCode::Limit, nullptr},
      {"not an object", "a", http_reply("200 OK", "[1]"), ErrorCode::Corruption, nullptr},
      {"no ok", "a", http_reply("200 OK", "{\"evidence\":1}"), ErrorCode::Corruption, nullptr},
      {"no evidence", "a", http_reply("200 OK", "{\"ok\":true}"), ErrorCode::Corruption, nullptr},
      {"error not an object", "a", http_reply("404 X", "{\"ok\":false,\"error\":1}"),
       ErrorCode::Corruption, nullptr},
      {"bad JSON", "a", http_reply("200 OK", "{"), ErrorCode::Parse, nullptr},
      {"no header end", "a", "HTTP/1.1 200 OK\r\n", ErrorCode::Parse, nullptr},
      {"bad status", "a", http_reply("2x0 OK", "{\"ok\":true,\"evidence\":1}"), ErrorCode::Parse,
       nullptr},
  };
  for (const Case& c : cases) {
    // A server answers one connection, so each case gets a new one on a new port and loads the
    // adapter again.
    OneShotServer server;
    ASSERT_TRUE(server.listen_on(0));
    ASSERT_EQ(load(3, std::to_string(server.port)), ErrorCode::Ok);
    server.serve(c.reply);
    Slot out;
    EXPECT_EQ(fetch(c.path, out), c.code) << c.name;
    if (c.json != nullptr) {
      EXPECT_EQ(json_of(out), c.json) << c.name;
    }
  }
  OneShotServer server;
  ASSERT_TRUE(server.listen_on(0));
  ASSERT_EQ(load(3, "+" + std::to_string(server.port)), ErrorCode::Ok);
  server.serve(http_reply("200 OK", "{\"ok\":true,\"evidence\":null}"));
  Slot out;
  ASSERT_EQ(fetch("a/b", out), ErrorCode::Ok);
  // Ends the thread's writes to `request` before the comparison; the destructor then finds nothing
  // to join.
  server.thread.join();
  EXPECT_EQ(server.request, "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(Adapters, ResourcePathsRefusedWithoutConnecting) {
  OneShotServer server;
  ASSERT_TRUE(server.listen_on(0));
  ASSERT_EQ(load(3, std::to_string(server.port)), ErrorCode::Ok);
  // These cover a leading slash, ".." as a whole segment, a space, an empty path, a full URL and a
  // control byte.
  for (const char* path : {"/a", "a/../b", "..", "a/..", "a b", "", "http://x", "a\x7f"}) {
    Slot out;
    EXPECT_EQ(fetch(path, out), ErrorCode::Parse) << path;
  }
  // Nothing connected.
  pollfd p{server.listener, POLLIN, 0};
  // A connection would wait in the listen queue and make the socket readable, since nothing here
  // accepts it. Zero ready sockets therefore means that no connection was made.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  Slot out;
  ::close(server.listener);
  // Stops the destructor from closing the same descriptor number a second time, when it might
  // belong to another file.
  server.listener = -1;
  // Two dots inside a longer segment are accepted, so this path gets as far as connecting.
  EXPECT_EQ(fetch("a..b/.x", out), ErrorCode::Io);  // a valid path; the service is gone
}

TEST_F(Adapters, EmptyPortTextMeans8080) {
  OneShotServer server;
  // The port is fixed by what is being tested, so another process holding it skips the test
  // instead of failing it.
  if (!server.listen_on(8080)) GTEST_SKIP() << "port 8080 is taken";
  ASSERT_EQ(load(3, ""), ErrorCode::Ok);
  server.serve(http_reply("200 OK", "{\"ok\":true,\"evidence\":\"here\"}"));
  Slot out;
  ASSERT_EQ(fetch("x", out), ErrorCode::Ok);
  EXPECT_EQ(json_of(out), "\"here\"");
}

}  // namespace
}  // namespace tuvo::runtime::testing_dataset::adapters_test
