// The strict HTTP/1.1 response reader: a byte-by-byte state machine over the status line,
// header lines, and a body framed by Content-Length, chunked coding or the end of the
// connection. Every line ends in CR LF; the head (interim heads and trailers included) is at
// most 65536 bytes, a chunk-size line at most 8192, at most 16 interim responses are skipped.
// Anything that does not fit is a malformed response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/net.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// Reader failures besides the ErrorCodes (16, 17, 19) it also returns.
inline constexpr uint32_t kHttpMalformed = 48;
inline constexpr uint32_t kHttpTimeout = 50;
inline constexpr uint32_t kHttpReceiveFailed = 51;

// Lower-cased names with their values (each value byte read as ISO-8859-1, so the text is
// UTF-8), in the order received; charged 32 bytes per entry of capacity.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool is_http_token_char(uint8_t c);
// For a lower-case name: the headers a request may not set and a trailer may not carry.
bool is_forbidden_request_header(std::string_view lower_name);

class HttpResponseParser {
 public:
  enum class State { Head, LengthBody, CloseBody, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

  explicit HttpResponseParser(const Rc<Heap>& heap) : heap_(heap) {}

  // Feeds received bytes: 0 when taken (stopping early once Done), kHttpMalformed, or an
  // ErrorCode value of a failed allocation.
  uint32_t feed(const uint8_t* bytes, size_t n);
  // The end of the stream: 0 when the response is complete, else kHttpMalformed.
  uint32_t finish() const;

  State state() const { return state_; }
  uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  const HeaderList& trailers() const { return trailers_; }
  std::string_view body() const { return body_.view(); }

 private:
  uint32_t line_byte(uint8_t c);
  uint32_t handle_line(std::string_view line);
  uint32_t status_line(std::string_view line);
  uint32_t header_line(std::string_view line, bool trailer);
  uint32_t head_complete();
  uint32_t chunk_size_line(std::string_view line);
  uint32_t push(HeaderList& list, std::string name, std::string value);

  Rc<Heap> heap_;
  State state_ = State::Head;
  uint64_t remaining_ = 0;
  int line_end_ = 0;
  std::string line_;
  uint64_t head_bytes_ = 0;
  uint32_t interim_ = 0;
  uint16_t status_ = 0;
  HeaderList headers_, trailers_;
  HeapCharge list_charge_, line_charge_;
  uint64_t list_capacity_ = 0;
  BudgetBuffer body_;
  bool body_ready_ = false;
};

// Reads one response from `connection` under one deadline of `timeout_ms` from now: reads
// of at most 4096 bytes, the cancel flag (19) and the instruction budget (17, one unit per
// byte) checked for every chunk received. 0 with `out` complete, or a code as above.
uint32_t http_read_response(Vm& vm, platform::NetConnection& connection, uint64_t timeout_ms,
                            HttpResponseParser& out);

// The map from lower-case name to the array of its values, keys in order of first use.
ErrorCode http_headers_value(Vm& vm, const HeaderList& list, Slot& out);

}  // namespace tuvo::vm::builtins
