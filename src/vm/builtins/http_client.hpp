// The HTTP client host calls: one HTTP/1.1 request per call over a fresh connection that is
// closed before the call returns. No redirects, proxies, cookies or content decoding.
// Checks run in the order header map, timeout, URL, network; network failures are the
// results [false, stage], argument errors and budget failures are statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
struct MapObject;
}  // namespace tuvo::vm

namespace tuvo::vm::builtins {

struct ParsedUrl {
  bool https = false;
  std::string host;         // without brackets
  uint16_t port = 0;        // never 0
  std::string target;       // starts with '/', no fragment
  std::string host_header;  // host (bracketed when it holds ':'), ':' and the port
};

// The strict URL rules; none when any is broken.
std::optional<ParsedUrl> parse_http_url(std::string_view url);

// The header lines of the program's map (the map's lock held by the caller): 0, 48 for a
// rejected entry, or an ErrorCode value (4 for a non-string value or a non-boolean "verify").
uint32_t http_header_block(const MapObject& map, BudgetBuffer& block, bool* verify);

// http_get (url, headers, timeout) -> [true, response] | [false, stage].
ErrorCode http_get(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// http_post (url, body, headers, timeout) -> [true, response] | [false, stage].
ErrorCode http_post(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
