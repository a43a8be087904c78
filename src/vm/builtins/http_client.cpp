// The HTTP client host calls: header block, URL, request head, the two writes, the reader
// and the result map with its evidence node.
#include "vm/builtins/http_client.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <string>

#include "platform/net.hpp"
#include "vm/builtins/capability_check.hpp"
#include "vm/builtins/http_response.hpp"
#include "vm/builtins/net_sockets.hpp"
#include "vm/builtins/provenance.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

// Sends one HTTP/1.1 request over a new connection and turns the reply into a program value.
// http_get and http_post check their arguments and fill a Request, run tests the capability and
// turns the header map into a block of lines, and http_request parses the URL, connects, writes
// and reads before build_result makes the map. Network trouble and a rejected URL or header become
// a result naming the stage, while argument and budget errors travel back as ErrorCode statuses.
// The Request holds views into the argument slots, so those must stay alive until the call
// returns.
constexpr uint64_t kDefaultTimeoutMs = 5000;
constexpr uint64_t kMaxUrl = 65536;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A port text of digits: 1..65535.
bool parse_port(std::string_view s, uint16_t* out) {
  if (!digits(s)) return false;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v at or below 65535 before the next step, so v * 10 + 9 stays
    // within 655359 and a long run of digits cannot wrap.
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

SharedMap* map_of(const Slot& slot) {
  return slot.value.is(Variant::Map) ? slot.value.get<Variant::Map>() : nullptr;
}

// verify holds a default until run overwrites it from the header map, and timeout is the program's
// number, unchecked until http_request.
struct Request {
  const char* method;
  std::string_view url;
  std::string_view body;
  bool verify = true;
  double timeout = 0;
};

ErrorCode stage(Vm& vm, std::string_view name, Slot& out) { return net_error_value(vm, name, out); }

// The result map {status, headers, trailers, body} with its evidence node, as [true, map].
ErrorCode build_result(Vm& vm, const Request& request, HttpResponseParser& response, Slot& out) {
  // Only the last call writes out, so a failure on the way drops the partly built map and leaves
  // the result slot alone.
  auto made = new_map(vm.heap, 4);
  if (!made) return made.error();
  MapObject map = std::move(*made);
  Slot headers, trailers;
  if (ErrorCode e = http_headers_value(vm, response.headers(), headers); e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = http_headers_value(vm, response.trailers(), trailers); e != ErrorCode::Ok) {
    return e;
  }
  auto body = new_string_value_lossy(vm.heap, response.body());
  if (!body) return body.error();
  if (ErrorCode e = map_insert(map, "status", Slot(Value::number(response.status())), false);
      e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = map_insert(map, "headers", std::move(headers), false); e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = map_insert(map, "trailers", std::move(trailers), false); e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = map_insert(map, "body", Slot(Value::string(std::move(*body))), false);
      e != ErrorCode::Ok) {
    return e;
  }
  Slot map_value = map_slot_from_object(make_rc<SharedMap>(std::move(map)));
  // The response is an information value, exactly as information_new makes one; its
  // evidence node replaces whatever link that left.
  Slot value;
  if (ErrorCode e = info::information_new(vm, &map_value, 1, value); e != ErrorCode::Ok) {
    return e;
  }
  value.derivation.reset();
  // The first letter is enough to choose the label, because method is either "GET" or "POST".
  auto node = new_provenance_value(vm, request.method[0] == 'G' ? "http_get" : "http_post",
                                   request.url);
  if (node) value.derivation = std::move(*node);  // no node: the response carries none
  return net_ok_value(vm, std::move(value), out);
}

ErrorCode http_request(Vm& vm, const Request& request, const BudgetBuffer& block, Slot& out) {
  const double t = request.timeout;
  // NaN, infinities and values above 2^64 are refused. Zero and negative numbers pass and take the
  // default below.
  if (!std::isfinite(t) || t > 18446744073709551616.0) return ErrorCode::InvalidParameters;
  uint64_t timeout_ms = kDefaultTimeoutMs;
  if (t > 0) {
    // As a double the constant rounds to 2^64, which uint64_t cannot hold, so that value becomes
    // the maximum instead of being cast. Fractions are cut: 1500.9 gives 1500, and 0.4 gives 0,
    // which is then raised to 1.
    timeout_ms = t >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(t);
    if (timeout_ms < 1) timeout_ms = 1;
  }
  auto url = parse_http_url(request.url);
  if (!url) return stage(vm, "url", out);
  std::string head = std::string(request.method) + " " + url->target + " HTTP/1.1\r\nHost: " +
                     url->host_header + "\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(request.body.size()) + "\r\n";
  // The blank line adds 2 more bytes, so the head on the wire is at most 65536 bytes.
  if (head.size() + block.length > 65534) return stage(vm, "headers", out);
  auto opened = budget_buffer_with_capacity(vm.heap, head.size() + block.length + 2);
  if (!opened) return opened.error();
  BudgetBuffer wire = std::move(*opened);
  if (ErrorCode e = budget_buffer_append(wire, head.data(), head.size()); e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = budget_buffer_append(wire, block.data, block.length); e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = budget_buffer_append(wire, "\r\n", 2); e != ErrorCode::Ok) return e;

  auto fd = platform::tcp_connect_with_timeout(url->host, url->port, timeout_ms);
  if (!fd) return stage(vm, fd.error().flag ? "connect" : "timeout", out);
  // Closes the connection on every return from here on, including a failed TLS handshake.
  struct Closer {
    platform::NetConnection c;
    ~Closer() { platform::net_close_connection(c); }
  } connection{platform::NetConnection{*fd, nullptr}};
  // TLS must be up before the first write, or the head would go out in the clear.
  if (url->https) {
    auto secured = platform::tls_connect(connection.c, url->host, request.verify);
    if (!secured) return stage(vm, secured.error().flag ? "tls" : "timeout", out);
  }
  // The body is written straight from the argument's text, so it is never copied into the budgeted
  // buffer.
  auto sent = platform::net_write_all(connection.c, wire.view());
  if (sent) sent = platform::net_write_all(connection.c, request.body);
  if (!sent) return stage(vm, sent.error().flag ? "send" : "timeout", out);
  wire = BudgetBuffer();  // the request's charge goes back before the response comes in

  HttpResponseParser response(vm.heap);
  const uint32_t rc = http_read_response(vm, connection.c, timeout_ms, response);
  if (rc == kHttpMalformed) return stage(vm, "response", out);
  if (rc == kHttpTimeout) return stage(vm, "timeout", out);
  if (rc == kHttpReceiveFailed) return stage(vm, "recv", out);
  if (rc != 0) return static_cast<ErrorCode>(rc);
  return build_result(vm, request, response, out);
}

// headers must already be known to hold a map, since the pointer is used without a null test; both
// callers check it. The request is taken by value because verify is filled in here.
ErrorCode run(Vm& vm, Request request, const Slot& headers, Slot& out) {
  if (!builtin_has_capability(vm, "net")) return ErrorCode::Capability;
  SharedMap* map = map_of(headers);
  auto opened = budget_buffer_with_capacity(vm.heap, 0);
  if (!opened) return opened.error();
  BudgetBuffer block = std::move(*opened);
  uint32_t rc;
  {
    // The lock covers only the building of the block. The network work then uses those bytes, so a
    // slow server does not keep the map locked.
    auto guard = map->lock.lock();
    rc = http_header_block(map->object, block, &request.verify);
  }
  // Codes from kHttpMalformed up mean a rejected entry, which is a stage result; smaller nonzero
  // ones are ErrorCode values.
  if (rc >= kHttpMalformed) return stage(vm, "headers", out);
  if (rc != 0) return static_cast<ErrorCode>(rc);
  return http_request(vm, request, block, out);
}

}  // namespace

std::optional<ParsedUrl> parse_http_url(std::string_view url) {
  if (url.size() > kMaxUrl) return std::nullopt;
  // Host and target are copied into the request head, so a space, CR or LF here could end the
  // request line early or add a line.
  for (char ch : url) {
    auto c = static_cast<uint8_t>(ch);
    if (c >= 0x80 || c <= 0x20 || c == '\\' || c == 0x7F) return std::nullopt;
  }
  ParsedUrl p;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = lower(c);
  if (scheme == "https") {
    p.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  // Set before the authority is read, because parse_port writes the port only when an explicit one
  // is valid.
  p.port = p.https ? 443 : 80;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, p.host.c_str(), &a) != 1) return std::nullopt;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':' || !parse_port(tail.substr(1), &p.port)) return std::nullopt;
    }
  } else {
    // With two colons, as in "a:b:80", the host part keeps one and fails the character test, so an
    // IPv6 address needs brackets.
    size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !parse_port(authority.substr(colon + 1), &p.port)) {
      return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
      if (!ok) return std::nullopt;
    }
    p.host = std::string(host);
  }
  after = after.substr(0, after.find('#'));
  p.target = (!after.empty() && after.front() == '/') ? std::string(after) : "/" + std::string(after);
  for (size_t i = 0; i < p.target.size(); ++i) {
    if (p.target[i] != '%') continue;
    // Both digits must lie inside the target: "/%41" passes and "/%4" does not.
    if (i + 2 >= p.target.size() || !hex(p.target[i + 1]) || !hex(p.target[i + 2])) {
      return std::nullopt;
    }
  }
  p.host_header = (p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host) + ":" +
                  std::to_string(p.port);
  return p;
}

// Appends one "name: value" line per entry, names in lower case. On failure the block may already
// hold earlier lines, so the caller must drop it.
uint32_t http_header_block(const MapObject& map, BudgetBuffer& block, bool* verify) {
  bool seen_verify = false;
  *verify = true;
  for (const MapEntry& entry : map.entries) {
    std::string name(entry.key->view());
    if (name.empty()) return kHttpMalformed;
    for (char& c : name) c = lower(c);
    if (name == "verify") {
      if (!entry.value.value.is_bool()) return static_cast<uint32_t>(ErrorCode::Type);
      // Keys such as "Verify" and "verify" fold to the same name, and neither could be preferred,
      // so the second is rejected.
      if (seen_verify) return kHttpMalformed;
      seen_verify = true;
      *verify = entry.value.value.as_bool();
      continue;
    }
    for (char c : name) {
      if (!is_http_token_char(static_cast<uint8_t>(c))) return kHttpMalformed;
    }
    // Both tests compare with lower-case names and rely on the folding above. "expect" is refused
    // because the body is sent right after the head, without waiting for an interim response.
    if (is_forbidden_request_header(name) || name == "expect") return kHttpMalformed;
    if (!entry.value.value.is_string()) return static_cast<uint32_t>(ErrorCode::Type);
    std::string_view value = entry.value.value.string_view();
    for (char ch : value) {
      auto c = static_cast<uint8_t>(ch);
      // Keeps CR and LF out, so a value cannot start a header line of its own. Bytes from 0x80 up
      // pass unchanged.
      if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return kHttpMalformed;
    }
    // The separators add 4 bytes, so the block never passes 65532 + 4 = 65536 bytes.
    if (block.length + name.size() + value.size() >= 65533) return kHttpMalformed;
    for (std::string_view piece : {std::string_view(name), std::string_view(": "), value,
                                   std::string_view("\r\n")}) {
      if (ErrorCode e = budget_buffer_append(block, piece.data(), piece.size());
          e != ErrorCode::Ok) {
        return static_cast<uint32_t>(e);
      }
    }
  }
  return 0;
}

ErrorCode http_get(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !args[0].value.is_string() || !map_of(args[1]) || !args[2].value.is_number()) {
    return ErrorCode::Type;
  }
  Request r{"GET", args[0].value.string_view(), {}, true, args[2].value.as_number()};
  return run(vm, r, args[1], out);
}

// The same path as http_get, with the body as second argument; its size in bytes becomes the
// Content-Length.
ErrorCode http_post(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 4 || !args[0].value.is_string() || !args[1].value.is_string() ||
      !map_of(args[2]) || !args[3].value.is_number()) {
    return ErrorCode::Type;
  }
  Request r{"POST", args[0].value.string_view(), args[1].value.string_view(), true,
            args[3].value.as_number()};
  return run(vm, r, args[2], out);
}

}  // namespace tuvo::vm::builtins
