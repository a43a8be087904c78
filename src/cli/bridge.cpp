// The worker bridge's protocol: the reply template and its string quoting, the request
// envelope and its checks, and the worker loop over the standard streams.
#include "cli/bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/env.hpp"
#include "platform/error_code.hpp"
#include "platform/utf8.hpp"
#include "runtime/live_instances.hpp"

namespace tuvo::cli {
namespace {

using vm::JsonValue;

// Containers a request may nest.
constexpr uint64_t kRequestNesting = 128;
// memory_limit_mib must stay below this, so that the limit in bytes fits in 64 bits.
constexpr uint64_t kMemoryLimitMibBound = uint64_t{1} << 44;
// The read buffer of the worker's standard input.
constexpr size_t kReadBufferBytes = 8192;
// A line buffer grown past this is released after its request.
constexpr size_t kKeptLineCapacity = 1 << 20;

// The word the limit keys' type errors name as the expected type.
constexpr std::string_view kExpectedLimitType = "uint64";

std::string protocol_error(ErrorCode code, std::string_view message) {
  std::string out;
  write_error_reply(out, "protocol", error_code_name(code), message, "");
  return out;
}

// A float as a JSON number text that still reads as a float ("5.0", not "5").
std::string float_text(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The value found where an unsigned integer was expected, as the type error describes it.
std::string describe_found(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Bool: return v.boolean ? "boolean true" : "boolean false";
    case JsonValue::Type::Signed: return "integer " + std::to_string(v.i);
    case JsonValue::Type::Float: return "floating point " + float_text(v.f);
    case JsonValue::Type::String:
      // Long texts are named by their kind only, so the message stays short.
      return v.text.size() <= 64 ? "string \"" + v.text + "\"" : std::string("string");
    case JsonValue::Type::Array: return "array";
    case JsonValue::Type::Object: return "object";
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Unsigned: return "integer " + std::to_string(v.u);
  }
  return "value";
}

struct LimitKey {
  std::string_view name;
  std::optional<uint64_t> VmControls::*field;
};

// The limit keys in byte order of their names, the order their type errors are reported in.
constexpr std::array<LimitKey, 5> kLimitKeysByName{{
    {"instruction_limit", &VmControls::instruction_limit},
    {"max_tasks", &VmControls::max_tasks},
    {"memory_limit_mib", &VmControls::memory_limit_mib},
    {"seed", &VmControls::seed},
    {"workers", &VmControls::workers},
}};
// The order in which present keys must hold a positive integer.
constexpr std::array<std::string_view, 5> kPositiveCheckOrder{"seed", "memory_limit_mib",
                                                              "instruction_limit", "workers",
                                                              "max_tasks"};

constexpr std::array<std::string_view, 2> kRunOperations{"run", "run_tubc"};
constexpr std::array<std::string_view, 7> kLiveOperations{
    "start_live", "start_live_tubc", "observe_live", "inspect_live",
    "pause_live", "resume_live",     "delete_live"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// Reads the limit keys into `controls`; the error reply of the first bad key, or nothing.
std::optional<std::string> read_limits(const JsonValue& request, VmControls& controls) {
  // Type errors first, in byte order of the key names.
  for (const LimitKey& key : kLimitKeysByName) {
    const JsonValue* v = request_member(request, key.name);
    if (!v || v->type == JsonValue::Type::Null || v->type == JsonValue::Type::Unsigned) continue;
    std::string message = v->type == JsonValue::Type::Signed ? "invalid value: " : "invalid type: ";
    message += describe_found(*v);
    message += ", expected ";
    message += kExpectedLimitType;
    return protocol_error(ErrorCode::Schema, message);
  }
  // Then every present key must be positive; null counts as present here.
  for (std::string_view name : kPositiveCheckOrder) {
    const JsonValue* v = request_member(request, name);
    if (!v) continue;
    if (v->type == JsonValue::Type::Null || v->u == 0) {
      std::string message(name);
      message += " must be a positive integer";
      return protocol_error(ErrorCode::Schema, message);
    }
  }
  for (const LimitKey& key : kLimitKeysByName) {
    if (const JsonValue* v = request_member(request, key.name)) controls.*key.field = v->u;
  }
  if (controls.memory_limit_mib && *controls.memory_limit_mib >= kMemoryLimitMibBound) {
    return protocol_error(ErrorCode::Schema, "memory_limit_mib overflows the native byte limit");
  }
  return std::nullopt;
}

void append_execution_tail(std::string& out, std::string_view stdout_text) {
  out += ",\"stdout\":";
  out += json_quote(stdout_text);
  out += ",\"stderr\":\"\",\"execution\":{\"engine\":\"";
  out += kBridgeEngine;
  out += "\",\"tuvo_version\":";
  out += json_quote(kBridgeVersion);
  out += "}}";
}

// Standard input read line by line through a buffer of its own.
class LineReader {
 public:
  enum class Result { Line, End, Broken };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed. End when the input ended before any byte; Broken on a
  // read failure, a line over the bound, or a last line without its line feed.
  Result next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Result::Broken;
        if (n == 0) return line.empty() ? Result::End : Result::Broken;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buffer_.data() + pos_;
      const size_t available = len_ - pos_;
      const void* lf = std::memchr(start, '\n', available);
      const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : available;
      if (line.size() + take > kMaxRequestLineBytes) return Result::Broken;
      line.append(start, take);
      pos_ += take;
      if (lf) return Result::Line;
    }
  }

 private:
  int fd_;
  std::array<char, kReadBufferBytes> buffer_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Holds standard output for the replies while the worker runs: replies go to a private copy
// of the descriptor, and standard output itself points at standard error, so nothing else the
// process prints (a compiler's stray line, a library's message) can break the reply stream.
// A closed reader makes a reply's write fail instead of killing the worker.
class HeldStreams {
 public:
  HeldStreams() {
    std::fflush(stdout);
    reply_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reply_fd_ < 0) {
      reply_fd_ = STDOUT_FILENO;
    } else if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(reply_fd_);
      reply_fd_ = STDOUT_FILENO;
    }
    previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~HeldStreams() {
    std::fflush(stdout);
    if (reply_fd_ != STDOUT_FILENO) {
      ::dup2(reply_fd_, STDOUT_FILENO);
      ::close(reply_fd_);
    }
    if (previous_pipe_ != SIG_ERR) std::signal(SIGPIPE, previous_pipe_);
  }
  HeldStreams(const HeldStreams&) = delete;
  HeldStreams& operator=(const HeldStreams&) = delete;

  int reply_fd() const { return reply_fd_; }

 private:
  int reply_fd_ = STDOUT_FILENO;
  void (*previous_pipe_)(int) = SIG_ERR;
};

// A relative TMPDIR would name another directory once a run enters its program's directory;
// it is fixed to the directory it names now.
void anchor_temp_root() {
  std::optional<std::string> root = platform::get_env("TMPDIR");
  if (!root || root->empty() || root->front() == '/') return;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*root, ec);
  if (!ec) platform::set_env("TMPDIR", absolute.string());
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string repaired;
  if (!platform::is_valid_utf8(text)) {
    repaired = platform::utf8_lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t control = 0x100;  // none
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      // U+0080..U+009F are encoded C2 80..C2 9F.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next <= 0x9F) {
        control = next;
        ++i;
      }
    }
    if (control == 0x100) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u00";
    out += kHex[control >> 4];
    out += kHex[control & 0xF];
  }
  out += '"';
  return out;
}

void write_error_reply(std::string& out, std::string_view phase, std::string_view code,
                       std::string_view message, std::string_view stdout_text) {
  out += "{\"schema\":1,\"ok\":false,\"phase\":";
  out += json_quote(phase);
  out += ",\"error\":{\"code\":";
  out += json_quote(code);
  out += ",\"message\":";
  out += json_quote(message);
  out += '}';
  append_execution_tail(out, stdout_text);
}

void write_ok_reply(std::string& out, std::string_view result, std::string_view stdout_text) {
  out += "{\"schema\":1,\"ok\":true,\"result\":";
  out += result;
  append_execution_tail(out, stdout_text);
}

const vm::JsonValue* request_member(const vm::JsonValue& request, std::string_view key) {
  if (request.type != JsonValue::Type::Object) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [name, value] : request.object) {
    if (name == key) found = &value;
  }
  return found;
}

std::string bridge_handle_request(std::string_view line, runtime::LiveInstances* live,
                                  BridgeOutcome* outcome) {
  auto parsed = vm::read_json(line, kRequestNesting);
  if (!parsed) return protocol_error(ErrorCode::Parse, "invalid request JSON");
  const JsonValue& request = *parsed;
  const JsonValue* schema = request_member(request, "schema");
  if (!schema || schema->type != JsonValue::Type::Unsigned || schema->u != 1) {
    return protocol_error(ErrorCode::Schema, "expected schema 1");
  }
  VmControls controls;
  if (std::optional<std::string> refused = read_limits(request, controls)) return std::move(*refused);
  const JsonValue* op = request_member(request, "op");
  if (!op || op->type != JsonValue::Type::String) {
    return protocol_error(ErrorCode::Schema, "missing operation");
  }
  std::string out;
  BridgeOutcome local;
  if (one_of(kRunOperations, op->text)) {
    bridge_run_operation(out, request, op->text, controls, outcome ? *outcome : local);
  } else if (one_of(kLiveOperations, op->text)) {
    bridge_live_op(out, request, op->text, controls, live, outcome ? *outcome : local);
  } else {
    return protocol_error(ErrorCode::UnsupportedOperation, "unknown operation");
  }
  return out;
}

int cmd_bridge_worker() {
  anchor_temp_root();
  HeldStreams streams;
  LineReader reader(STDIN_FILENO);
  runtime::LiveInstances live = runtime::new_live_instances();
  std::string line;
  for (;;) {
    LineReader::Result got = reader.next(line);
    if (got == LineReader::Result::End) return 0;
    if (got == LineReader::Result::Broken) return 1;
    BridgeOutcome outcome;
    std::string reply = platform::is_valid_utf8(line)
                            ? bridge_handle_request(line, &live, &outcome)
                            : protocol_error(ErrorCode::Parse, "request is not UTF-8");
    reply += '\n';
    if (!write_all(streams.reply_fd(), reply)) return 1;
    if (outcome.stop_worker) return 1;
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  }
}

}  // namespace tuvo::cli
