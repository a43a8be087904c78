// Framing, dispatch and the lifecycle of the server.
#include "lsp/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "lsp/documents.hpp"
#include "lsp/requests.hpp"
#include "lsp/uri.hpp"
#include "platform/utf8.hpp"

namespace tuvo::lsp {
namespace {

// Runs the language server as a loop that handles one message at a time. Server::run reads headers
// and body through Input, parses the JSON and passes it to dispatch, which either yields an exit
// status or lets the loop read on. LspState carries the roots, the open documents and the shutdown
// flag from one message to the next, so the order of messages matters. Broken framing or a failed
// write ends the loop with status 1, while a well-framed body that is not a JSON object is
// skipped.
constexpr std::string_view kCompilerNotFound = "native Tuvo compiler bytecode not found\n";

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data: if 60 of 100 bytes went out, the loop goes on with the
    // other 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Standard input through one 8,192-byte buffer.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  enum class Status { Ok, End, Failed };

  // Fills the buffer when it is empty; End at the end of input.
  Status fill() {
    // Unread bytes must be used up first, because a read overwrites the buffer from its start.
    if (pos_ < len_) return Status::Ok;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Failed;
      if (n == 0) return Status::End;
      // Both indexes change only after a successful read, so at the end of input the buffer still
      // counts as empty.
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return Status::Ok;
    }
  }

  // One line with its "\n" (or up to the end of input). End when nothing was read at all;
  // Failed on a read failure or a line longer than the limit.
  Status read_line(std::string& line) {
    line.clear();
    for (;;) {
      Status s = fill();
      if (s == Status::Failed) return s;
      // A last line without "\n" is still delivered; the end is reported by the call after it.
      if (s == Status::End) return line.empty() ? Status::End : Status::Ok;
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      // The "\n" does not count towards the limit. back() is valid because fill() returned Ok, so
      // at least one byte was appended. Checking after each piece stops an endless line from
      // growing without bound.
      size_t content = line.size() - (line.back() == '\n' ? 1 : 0);
      if (content > kMaxHeaderLineBytes) return Status::Failed;
      if (nl) return Status::Ok;
    }
  }

  // Exactly `n` bytes; Failed at the end of input or on a read failure.
  Status read_exact(std::string& out, size_t n) {
    out.clear();
    // Reserves the full size up front, so the caller has to bound `n` first.
    out.reserve(n);
    while (out.size() < n) {
      Status s = fill();
      if (s != Status::Ok) return Status::Failed;
      // Takes no more than this body needs: with 30 bytes missing and 100 buffered, the other 70
      // stay for the next message.
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return Status::Ok;
  }

 private:
  int fd_;
  char buf_[8192];
  // The unread bytes are those from pos_ up to len_. Both read methods share them, since a read
  // for a header line often brings in the start of the body as well.
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The first range includes "\r" and "\n", so trimming a header line also removes its line ending.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 text and its byte length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  // Nothing is checked here: `i` must be at a lead byte and the whole sequence must be present.
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: C2 A0 gives 2, then 2 * 64 + 32 = 160, the no-break
  // space 0xA0.
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decode_at(s, 0);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the lead byte, so that the last character is decoded
    // and removed whole.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [c, len] = decode_at(s, i);
    if (!is_unicode_space(c)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

// Header names are case-insensitive; folding only ASCII letters is enough for this fixed name.
bool is_content_length_name(std::string_view name) {
  static constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Sync kind 1 asks the editor for the full text on every change, not for increments.
Json initialize_result() {
  return json_object({{"serverInfo", json_object({{"name", json_string("tuvo-lsp")}, {"version", json_string("4.1.0")}})},
                      {"capabilities",
                       json_object({{"positionEncoding", json_string("utf-16")},
                                    {"textDocumentSync", json_unsigned(1)},
                                    {"hoverProvider", json_bool(true)},
                                    {"completionProvider", Json::of_object()},
                                    {"definitionProvider", json_bool(true)},
                                    {"referencesProvider", json_bool(true)},
                                    {"renameProvider", json_object({{"prepareProvider", json_bool(true)}})}})}});
}

// A root that is not a string or does not convert to a path is dropped, so initialize still gets
// its reply.
void add_root(LspState& state, const Json& uri) {
  if (uri.type != Json::Type::String) return;
  auto path = file_uri_to_path(uri.text);
  if (path) state.roots.push_back(std::move(*path));
}

class Server {
 public:
  // The compiler host is kept by reference and must outlive the server.
  Server(const CompilerHost& compiler, int in_fd, int out_fd) : compiler_(compiler), in_(in_fd), out_fd_(out_fd) {
    state_.compiler_path = compiler.path;
  }

  int run() {
    std::string line;
    std::string body;
    for (;;) {
      // Starts empty for each message, so a length cannot carry over from the one before.
      std::optional<uint64_t> length;
      for (;;) {
        Input::Status s = in_.read_line(line);
        if (s == Input::Status::Failed) return 1;
        if (s == Input::Status::End) return 0;
        // trim_unicode decodes without checks, so the line has to be valid UTF-8 before it gets
        // there.
        if (!platform::is_valid_utf8(line)) return 1;
        if (trim_unicode(line).empty()) break;
        size_t colon = line.find(':');
        // The name has 14 characters, so the colon is at index 14 and the value starts at 15.
        // Other headers are ignored, and a repeated length replaces the earlier one.
        if (colon == 14 && is_content_length_name(std::string_view(line).substr(0, 14))) {
          length = parse_unsigned_decimal(trim_unicode(std::string_view(line).substr(15)));
        }
      }
      // Comes before read_exact, which reserves the whole length at once.
      if (!length || *length > kMaxBodyBytes) return 1;
      if (in_.read_exact(body, static_cast<size_t>(*length)) != Input::Status::Ok) return 1;
      auto message = platform::read_json(body, kMaxMessageNesting);
      // The body has been consumed in full by now, so skipping it leaves the stream at the next
      // header.
      if (!message || message->type != Json::Type::Object) continue;
      std::optional<int> status = dispatch(*message);
      if (status) return *status;
    }
  }

 private:
  // The request's id as it is echoed: a repeated key inside it keeps its last value.
  static Json echoed_id(const Json& message) { return without_repeated_keys(member_or_null(message, "id")); }

  bool reply(const Json& message, Json result) {
    return write_lsp_message(out_fd_, json_object({{"jsonrpc", json_string("2.0")},
                                                   {"id", echoed_id(message)},
                                                   {"result", std::move(result)}}));
  }

  // A status when the loop ends, none to read on.
  std::optional<int> dispatch(const Json& message) {
    const Json& method_value = member_or_null(message, "method");
    const std::string method = method_value.type == Json::Type::String ? method_value.text : std::string();
    const Json& params = member_or_null(message, "params");

    // The exit status tells whether a shutdown request came first.
    if (method == "exit") return state_.shutdown_requested ? 0 : 1;
    if (method == "shutdown") {
      state_.shutdown_requested = true;
      return reply(message, Json::null()) ? std::nullopt : std::optional<int>(1);
    }
    if (method == "initialize") {
      const Json& folders = member_or_null(params, "workspaceFolders");
      // An array of folders takes precedence even when it is empty; rootUri is used only without
      // one.
      if (folders.type == Json::Type::Array) {
        for (const Json& f : folders.array) add_root(state_, member_or_null(f, "uri"));
      } else {
        add_root(state_, member_or_null(params, "rootUri"));
      }
      return reply(message, initialize_result()) ? std::nullopt : std::optional<int>(1);
    }
    if (method == "textDocument/didOpen" || method == "textDocument/didChange" ||
        method == "textDocument/didClose") {
      return document_notification(method, params) ? std::nullopt : std::optional<int>(1);
    }
    // A message without an id is a notification and must get no reply, so it is dropped before any
    // analysis is done.
    if (!has_member(message, "id")) return std::nullopt;
    auto result = lsp_handle_request(state_, compiler_, method, params);
    Json out;
    if (result) {
      out = json_object({{"jsonrpc", json_string("2.0")},
                         {"id", echoed_id(message)},
                         {"result", restore_client_uris(*result, state_.client_uris)}});
    } else {
      // Every failed request carries this one code, which JSON-RPC defines as invalid params; only
      // the message text tells failures apart.
      out = json_object({{"jsonrpc", json_string("2.0")},
                         {"id", echoed_id(message)},
                         {"error", json_object({{"code", json_integer(-32602)}, {"message", json_string(result.error())}})}});
    }
    return write_lsp_message(out_fd_, out) ? std::nullopt : std::optional<int>(1);
  }

  // Returns false only when the write fails, which ends the server. A URI that does not convert is
  // ignored and the loop goes on.
  bool document_notification(const std::string& method, const Json& params) {
    const Json& uri_value = member_or_null(member_or_null(params, "textDocument"), "uri");
    const std::string uri = uri_value.type == Json::Type::String ? uri_value.text : std::string();
    auto path = file_uri_to_path(uri);
    if (!path) return true;
    record_client_uri(state_, *path, uri);
    // An empty list is published too: it clears the diagnostics the editor still shows after a
    // close or a successful compile.
    Json diagnostics = Json::of_array();
    if (method == "textDocument/didClose") {
      close_document(state_, *path);
    } else {
      // The new text has to be stored before compiling, since the compiler is given
      // state_.documents.
      open_or_change_document(state_, *path, document_text_from_params(params));
      auto symbols = compiler_symbols(compiler_, *path, state_.documents);
      if (!symbols) diagnostics.array.push_back(parse_compiler_diagnostics(symbols.error(), state_.documents[*path]));
    }
    return write_lsp_message(
        out_fd_, json_object({{"jsonrpc", json_string("2.0")},
                              {"method", json_string("textDocument/publishDiagnostics")},
                              {"params", json_object({{"uri", json_string(uri)}, {"diagnostics", std::move(diagnostics)}})}}));
  }

  const CompilerHost& compiler_;
  Input in_;
  int out_fd_;
  LspState state_;
};

}  // namespace

bool write_lsp_message(int out_fd, const Json& message) {
  const std::string body = message_body(message);
  // The length counts the bytes of the body, not its characters, as the framing requires.
  const std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return write_all(out_fd, header + body);
}

// Without a compiler nothing is read from the input: the message goes to err_fd and the status is
// 1.
int run_language_server(const std::optional<CompilerHost>& compiler, int in_fd, int out_fd, int err_fd) {
  if (!compiler) {
    (void)write_all(err_fd, kCompilerNotFound);
    return 1;
  }
  Server server(*compiler, in_fd, out_fd);
  return server.run();
}

}  // namespace tuvo::lsp
