// The HTTP/1.1 response reader and the header map value.
#include "vm/builtins/http_response.hpp"

#include <chrono>

#include "vm/builtins/string_value.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

// Parses an HTTP/1.1 response as its bytes arrive and builds the map value for its headers.
// http_read_response reads pieces until a deadline and hands them to feed, which appends body data
// to body_ and passes line bytes through line_byte and handle_line to the parser for that kind of
// line. state_ moves from Head to a body ended by length, chunks or close; a chunked body cycles
// through size, data and line end until a zero size leads to the trailers. A nonzero code ends the
// parse and is either a kHttp code or an ErrorCode value.
constexpr uint64_t kMaxHead = 65536;
constexpr uint64_t kMaxChunkLine = 8192;
constexpr uint32_t kMaxInterim = 16;
constexpr uint64_t kHeaderEntryCharge = 32;
constexpr size_t kReadSize = 4096;

uint32_t code(ErrorCode e) { return static_cast<uint32_t>(e); }

bool field_byte(uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
bool space(char c) { return c == ' ' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The second text must already be in lower case, as only the first is folded.
bool ascii_iequals(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

// One element of a Content-Length value: digits forming a 64-bit number.
bool parse_length(std::string_view s, uint64_t* out) {
  s = trim(s);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!digit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > UINT64_MAX without computing the product, which could wrap.
    // 18446744073709551615 passes, since (UINT64_MAX - 5) / 10 equals the v reached so far; with a
    // last digit of 6 the limit is one lower and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_http_token_char(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// Chunk extensions after the size: each [sp] ';' [sp] name [[sp] '=' [sp] value]; spaces
// at the end only right after a name without a value.
bool chunk_extensions(std::string_view s) {
  // tok and skip both move the shared index i, so their order below is the grammar. An empty text
  // has no extensions and is accepted.
  size_t i = 0;
  const size_t n = s.size();
  auto skip = [&] {
    while (i < n && space(s[i])) ++i;
  };
  auto tok = [&] {
    size_t start = i;
    while (i < n && is_http_token_char(static_cast<uint8_t>(s[i]))) ++i;
    return i > start;
  };
  while (i < n) {
    skip();
    if (i >= n || s[i] != ';') return false;
    ++i;
    skip();
    if (!tok()) return false;
    size_t after_name = i;
    skip();
    if (i >= n) return true;  // trailing spaces right after a name
    if (s[i] != '=') {
      // Going back lets the loop's own skip read the spaces again: in ";a ;b" i returns from 3 to
      // 2, and the next round finds the second ';'.
      i = after_name;  // the next extension starts here
      continue;
    }
    ++i;
    skip();
    if (i < n && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash takes the next byte with it, so an escaped quote does not close the string.
        if (c == '\\') {
          ++i;
          if (i >= n || !field_byte(static_cast<uint8_t>(s[i]))) return false;
          ++i;
          continue;
        }
        if (!field_byte(c)) return false;
        ++i;
      }
      if (!closed) return false;
    } else if (!tok()) {
      return false;
    }
    if (i < n && space(s[i])) return false;  // spaces after a value
  }
  return true;
}

// Trailers arrive after the body, too late for fields that decide its framing or how it is to be
// read. The name must be in lower case.
bool forbidden_trailer(std::string_view name) {
  return is_forbidden_request_header(name) || name == "content-type" ||
         name == "content-encoding" || name == "content-range" || name == "authorization" ||
         name == "proxy-authorization";
}

}  // namespace

// Colon, space and control characters are not token characters, so a name that passes cannot break
// up a header line.
bool is_http_token_char(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '|': case '~': case '`':
      return true;
    default:
      return false;
  }
}

// Expects a lower-case name. It serves both the program's request headers and the response
// trailers, so a change here affects both directions.
bool is_forbidden_request_header(std::string_view n) {
  return n == "te" || n == "host" || n == "upgrade" || n == "trailer" || n == "connection" ||
         n == "content-length" || n == "proxy-connection" || n == "transfer-encoding";
}

// Charges the heap before storing the entry. Capacity grows 1, 2, 4, 8 entries; when doubling is
// refused, exactly the needed number is tried before the push fails.
uint32_t HttpResponseParser::push(HeaderList& list, std::string name, std::string value) {
  // Headers and trailers share one charge, so both lists are counted.
  const uint64_t entries = headers_.size() + trailers_.size() + 1;
  if (entries > list_capacity_) {
    uint64_t want = list_capacity_ ? list_capacity_ * 2 : 4;
    if (!list_charge_ || heap_recharge(list_charge_, want * kHeaderEntryCharge) != ErrorCode::Ok) {
      want = entries;
      if (!list_charge_) {
        auto c = heap_charge(heap_, want * kHeaderEntryCharge);
        if (!c) return code(c.error());
        list_charge_ = std::move(*c);
      } else if (ErrorCode e = heap_recharge(list_charge_, want * kHeaderEntryCharge);
                 e != ErrorCode::Ok) {
        return code(e);
      }
    }
    list_capacity_ = want;
  }
  list.emplace_back(std::move(name), std::move(value));
  return 0;
}

// Can be called with pieces cut at any point, because all progress is kept in members. Bytes after
// Done are ignored.
uint32_t HttpResponseParser::feed(const uint8_t* bytes, size_t n) {
  size_t i = 0;
  while (i < n && state_ != State::Done) {
    switch (state_) {
      case State::LengthBody:
      case State::ChunkData: {
        // Body bytes are taken in bulk but never beyond the current length or chunk: with 10
        // remaining and 50 in the piece, 10 are taken and the loop handles the other 40 in the new
        // state.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, n - i));
        if (ErrorCode e = budget_buffer_append(body_, bytes + i, take); e != ErrorCode::Ok) {
          return code(e);
        }
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          if (state_ == State::LengthBody) {
            state_ = State::Done;
          } else {
            state_ = State::ChunkEnd;
            line_end_ = 0;
          }
        }
        break;
      }
      // Without a length the end of the connection ends the body, so the whole piece belongs to
      // it.
      case State::CloseBody: {
        if (ErrorCode e = budget_buffer_append(body_, bytes + i, n - i); e != ErrorCode::Ok) {
          return code(e);
        }
        i = n;
        break;
      }
      case State::ChunkEnd: {
        // line_end_ counts the two bytes after the chunk data, so a CR and LF split over two reads
        // still match.
        if (bytes[i] != (line_end_ == 0 ? '\r' : '\n')) return kHttpMalformed;
        ++i;
        if (line_end_++ == 1) state_ = State::ChunkSize;
        break;
      }
      default:
        if (uint32_t rc = line_byte(bytes[i]); rc != 0) return rc;
        ++i;
        break;
    }
  }
  return 0;
}

uint32_t HttpResponseParser::finish() const {
  // The peer has closed. That is a proper end only for a body that runs until close; in an
  // unfinished head, counted body or chunk it means a cut response.
  return state_ == State::CloseBody || state_ == State::Done ? 0 : kHttpMalformed;
}

uint32_t HttpResponseParser::line_byte(uint8_t c) {
  // CR and LF are accepted only as a pair: a lone LF fails, and so does anything but LF after a
  // CR.
  const bool after_cr = !line_.empty() && line_.back() == '\r';
  if (c == '\n' && !after_cr) return kHttpMalformed;
  if (c != '\n' && after_cr) return kHttpMalformed;
  if (state_ == State::ChunkSize) {
    if (line_.size() >= kMaxChunkLine) return kHttpMalformed;
  } else {
    // head_bytes_ is not reset between lines or interim responses, so the limit covers all heads
    // and the trailers together.
    if (++head_bytes_ > kMaxHead) return kHttpMalformed;
    if (line_.size() >= kMaxHead) return kHttpMalformed;
  }
  // Only a change of capacity touches the heap charge, so most bytes cost no recharge.
  const size_t before = line_.capacity();
  line_.push_back(static_cast<char>(c));
  if (line_.capacity() != before) {
    if (!line_charge_) {
      auto ch = heap_charge(heap_, line_.capacity());
      if (!ch) return code(ch.error());
      line_charge_ = std::move(*ch);
    } else if (ErrorCode e = heap_recharge(line_charge_, line_.capacity()); e != ErrorCode::Ok) {
      return code(e);
    }
  }
  if (c != '\n') return 0;
  std::string line = std::move(line_);
  line_.clear();
  // The new line buffer gets the old capacity back, which keeps it in step with line_charge_.
  line_.reserve(line.capacity());
  // The checks above guarantee that the line ends in CR LF, so removing 2 bytes is within range.
  return handle_line(std::string_view(line).substr(0, line.size() - 2));
}

uint32_t HttpResponseParser::handle_line(std::string_view line) {
  switch (state_) {
    case State::Head:
      // A zero status_ means no status line has been read yet; valid ones are at least 100, so the
      // two cannot be confused.
      if (status_ == 0) return status_line(line);
      if (!line.empty()) return header_line(line, false);
      return head_complete();
    case State::Trailers:
      if (line.empty()) {
        state_ = State::Done;
        return 0;
      }
      return header_line(line, true);
    case State::ChunkSize:
      return chunk_size_line(line);
    default:
      return kHttpMalformed;
  }
}

uint32_t HttpResponseParser::status_line(std::string_view line) {
  // The 13 bytes are "HTTP/1.1 200 " with the space after the code, which is required even when
  // the reason text is empty.
  if (line.size() < 13 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]) ||
      line[12] != ' ') {
    return kHttpMalformed;
  }
  for (char c : line.substr(13)) {
    if (!field_byte(static_cast<uint8_t>(c))) return kHttpMalformed;
  }
  int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // 101 would switch the connection to another protocol, which this reader does not speak.
  if (status == 101 || status < 100 || status > 599) return kHttpMalformed;
  status_ = static_cast<uint16_t>(status);
  return 0;
}

uint32_t HttpResponseParser::header_line(std::string_view line, bool trailer) {
  size_t colon = line.find(':');
  // A line that starts with a space, as in a folded header, fails here because its name is not a
  // token.
  if (colon == std::string_view::npos || !token(line.substr(0, colon))) return kHttpMalformed;
  for (char c : line.substr(colon + 1)) {
    if (!field_byte(static_cast<uint8_t>(c))) return kHttpMalformed;
  }
  std::string name(line.substr(0, colon));
  for (char& c : name) c = lower(c);
  std::string value;
  for (char ch : trim(line.substr(colon + 1))) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      value.push_back(ch);
    } else {
      // Bytes from 0x80 up are read as Latin-1 and stored as two UTF-8 bytes: 0xE9 becomes 0xC3
      // 0xA9.
      value.push_back(static_cast<char>(0xC0 | (c >> 6)));
      value.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  if (trailer && forbidden_trailer(name)) return kHttpMalformed;
  return push(trailer ? trailers_ : headers_, std::move(name), std::move(value));
}

// Runs at the empty line after the headers and chooses how the body ends. The bodiless statuses
// must be settled first, since they ignore or forbid the framing headers.
uint32_t HttpResponseParser::head_complete() {
  if ((status_ >= 100 && status_ <= 199) || status_ == 204) {
    for (const auto& [name, value] : headers_) {
      if (name == "transfer-encoding" || name == "content-length") return kHttpMalformed;
    }
    if (status_ == 204) {
      state_ = State::Done;
      return 0;
    }
    if (++interim_ > kMaxInterim) return kHttpMalformed;
    // An interim response is dropped and a zero status_ makes the next line a status line again.
    // The seventeenth in a row is refused.
    status_ = 0;
    headers_.clear();
    return 0;
  }
  // A 304 has no body even when it states a length, so waiting for one would hang until the
  // timeout.
  if (status_ == 304) {
    state_ = State::Done;
    return 0;
  }
  bool chunked = false, seen_te = false, has_length = false;
  uint64_t length = 0;
  for (const auto& [name, value] : headers_) {
    if (name == "transfer-encoding") {
      if (seen_te || !ascii_iequals(value, "chunked")) return kHttpMalformed;
      seen_te = chunked = true;
    } else if (name == "content-length") {
      std::string_view rest = value;
      // Repeated lengths are accepted when they agree, in one header or several: "5, 5" gives 5,
      // while "5, 6" and "5," are malformed.
      for (;;) {
        size_t comma = rest.find(',');
        uint64_t v = 0;
        if (!parse_length(rest.substr(0, comma), &v)) return kHttpMalformed;
        if (has_length && v != length) return kHttpMalformed;
        has_length = true;
        length = v;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Two framings could place the end of the body differently, so a response with both is refused.
  if (chunked && has_length) return kHttpMalformed;
  if (chunked) {
    state_ = State::ChunkSize;
  } else if (has_length) {
    if (!body_ready_) {
      auto b = budget_buffer_with_capacity(heap_, 0);
      if (!b) return code(b.error());
      body_ = std::move(*b);
      body_ready_ = true;
    }
    // Reserving before any body byte is read lets a length that cannot be had fail at once.
    if (ErrorCode e = budget_buffer_reserve(body_, length); e != ErrorCode::Ok) return code(e);
    if (length == 0) {
      state_ = State::Done;
    } else {
      state_ = State::LengthBody;
      remaining_ = length;
    }
  } else {
    state_ = State::CloseBody;
  }
  if (!body_ready_) {
    auto b = budget_buffer_with_capacity(heap_, 0);
    if (!b) return code(b.error());
    body_ = std::move(*b);
  }
  return 0;
}

// The size is hexadecimal: "1A;x=1" gives 26 and leaves ";x=1" to chunk_extensions. A line without
// a digit is malformed.
uint32_t HttpResponseParser::chunk_size_line(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  while (i < line.size() && hex_value(line[i]) >= 0) {
    // If any of the top four bits is set, multiplying by 16 would lose it. Sixteen digits f still
    // fit; one more digit is refused.
    if (size >> 60) return kHttpMalformed;
    size = size * 16 + static_cast<uint64_t>(hex_value(line[i]));
    ++i;
  }
  if (i == 0 || !chunk_extensions(line.substr(i))) return kHttpMalformed;
  // Body length and chunk size must not wrap when added, so this comes before the reserve.
  if (body_.length > UINT64_MAX - size) return code(ErrorCode::Oom);
  if (ErrorCode e = budget_buffer_reserve(body_, size); e != ErrorCode::Ok) return code(e);
  if (size == 0) {
    state_ = State::Trailers;
  } else {
    state_ = State::ChunkData;
    remaining_ = size;
  }
  return 0;
}

// The deadline is set once, so a server that sends a little at a time cannot extend it. Returns 0
// when the response is complete.
uint32_t http_read_response(Vm& vm, platform::NetConnection& connection, uint64_t timeout_ms,
                            HttpResponseParser& out) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  InstructionBudget budget;
  budget.instruction_count = &vm.instructions;
  budget.instruction_limit = vm.instruction_limit;
  budget.cancel = vm.cancel_flag ? &vm.cancel_flag->set : nullptr;
  uint8_t buffer[kReadSize];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return kHttpTimeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Less than a millisecond left counts as 0 after the cast, so it is raised to 1.
    auto got = platform::net_read_with_deadline(connection, buffer, sizeof buffer,
                                                left < 1 ? 1 : static_cast<uint64_t>(left));
    if (!got) return got.error().flag ? kHttpReceiveFailed : kHttpTimeout;
    if (*got == 0) return out.finish();
    // The received bytes are charged to the machine's instruction budget before they are parsed,
    // so a large response counts against the program's limit.
    if (ErrorCode e = charge_instruction_budget(budget, *got); e != ErrorCode::Ok) return code(e);
    if (uint32_t rc = out.feed(buffer, *got); rc != 0) return rc;
    // Stops as soon as the message is complete, without waiting for the peer to close.
    if (out.state() == HttpResponseParser::State::Done) return 0;
  }
}

// Maps each header name to an array of its values, even when there is only one. out is written
// only after everything has succeeded.
ErrorCode http_headers_value(Vm& vm, const HeaderList& list, Slot& out) {
  auto made = new_map(vm.heap, list.size());
  if (!made) return made.error();
  MapObject map = std::move(*made);
  std::vector<std::pair<std::string, std::vector<Slot>>> grouped;
  for (const auto& [name, value] : list) {
    auto text = new_string(*vm.heap, value);
    if (!text) return text.error();
    Slot s(Value::string(std::move(*text)));
    bool found = false;
    // Values of a repeated name are collected in order of arrival, because each name gets a single
    // map entry. Names match exactly, as the parser stored them in lower case.
    for (auto& g : grouped) {
      if (g.first == name) {
        g.second.push_back(std::move(s));
        found = true;
        break;
      }
    }
    if (!found) grouped.push_back({name, {}}), grouped.back().second.push_back(std::move(s));
  }
  for (auto& [name, values] : grouped) {
    SlotResult array = new_array_value(vm, std::move(values));
    if (!array.ok()) return array.error();
    if (ErrorCode e = map_insert(map, name, std::move(array.slot), false); e != ErrorCode::Ok) {
      return e;
    }
  }
  out = map_slot_from_object(make_rc<SharedMap>(std::move(map)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm::builtins
