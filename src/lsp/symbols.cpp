// The symbols-mode exchange with the compiler bytecode and the checks on what it reports.
#include "lsp/symbols.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lsp/positions.hpp"
#include "lsp/uri.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace tuvo::lsp {
namespace {

// Creates `path` exclusively, never through a link, mode 0600, and writes `bytes`.
LspStatus write_new_private_file(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error, so the caller must pass a fresh path. O_CLOEXEC keeps
  // the descriptor out of any program started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::system_error_text(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so each pass continues from `done`. An empty text skips
  // the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The close that follows may overwrite errno, so the cause of the failed write is saved
      // first.
      int err = errno;
      ::close(fd);
      return fail(platform::system_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed until then, so its failure counts as a failed
  // write.
  if (::close(fd) != 0) return fail(platform::system_error_text(errno));
  return true;
}

// Removes the temporary files of one run whatever happened; failures do not matter.
class TempFiles {
 public:
  explicit TempFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  // A path that was never created just makes unlink fail, which is ignored, so the list may name
  // files that do not exist yet.
  ~TempFiles() {
    for (const std::string& p : paths_) ::unlink(p.c_str());
  }
  // A copy would unlink the same paths when it went away, perhaps while the run still needs them.
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

 private:
  std::vector<std::string> paths_;
};

// An empty set gives "{}". A fault in any path or text fails the whole overlay, so the compiler is
// never started with part of the sources.
LspResult<std::string> overlay_text(const SourceSet& sources) {
  // Members in the set's order: the set orders paths component-wise, which a JSON object
  // keyed by bytes would not keep, so the text is written member by member.
  // A text that is not UTF-8 is refused with the writer's description of its first fault.
  std::string out = "{";
  bool first = true;
  for (const auto& [path, text] : sources) {
    if (!first) out += ',';
    first = false;
    // Path and text go through the same check and escaping. Comparing the pointer tells them
    // apart, so ":" follows the path alone.
    for (const std::string* part : {&path, &text}) {
      if (auto fault = utf8_fault(*part)) return fail(*fault);
      platform::append_json_string(out, *part, platform::JsonControls::Short);
      if (part == &path) out += ':';
    }
  }
  out += '}';
  return out;
}

// A JSON reader error: "{description} at line {L} column {C}", or the description alone.
std::string reader_error(const std::string& description, std::optional<std::pair<uint64_t, uint64_t>> place) {
  if (!place) return description;
  return description + " at line " + std::to_string(place->first) + " column " + std::to_string(place->second);
}

std::pair<uint64_t, uint64_t> line_column_of(std::string_view bytes, size_t offset) {
  uint64_t line = 1;
  uint64_t column = 1;
  for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Thrown by the helpers below and caught in decode_symbols, which turns it into an ordinary
// failure. A caller outside that try block would have to catch it itself.
struct ShapeError {
  std::string description;
};

// `absent` is returned by reference, so it must outlive the result; the callers pass
// function-local statics for this reason.
const Json& member(const Json& object, const char* key, bool required, const Json& absent) {
  if (!has_member(object, key)) {
    if (required) throw ShapeError{std::string("missing field `") + key + "`"};
    return absent;
  }
  return member_or_null(object, key);
}

// A missing optional key gives an empty string, but a key that is present with another type is an
// error even when optional.
std::string text_member(const Json& object, const char* key, bool required) {
  static const Json absent = Json::of_string("");
  const Json& v = member(object, key, required, absent);
  if (v.type != Json::Type::String) {
    throw ShapeError{std::string("invalid type for `") + key + "`, expected a string"};
  }
  return v.text;
}

// The key is always required here, so `absent` only fills the parameter and is never the value
// that gets converted.
uint64_t unsigned_member(const Json& object, const char* key) {
  static const Json absent;
  auto n = json_unsigned_value(member(object, key, true, absent));
  if (!n) throw ShapeError{std::string("invalid type for `") + key + "`, expected an unsigned integer"};
  return *n;
}

// "kind" and "type" may be missing and are then empty. A line or column of 0 is accepted here and
// refused later by check_symbol_span.
Symbol decode_symbol(const Json& v) {
  if (v.type != Json::Type::Object) throw ShapeError{"invalid type for a symbol, expected an object"};
  Symbol s;
  s.identity = text_member(v, "identity", true);
  s.name = text_member(v, "name", true);
  s.kind = text_member(v, "kind", false);
  s.type = text_member(v, "type", false);
  s.path = text_member(v, "path", true);
  s.line = unsigned_member(v, "line");
  s.column = unsigned_member(v, "column");
  return s;
}

// One malformed element throws out of the loop, so a list is decoded completely or not at all.
std::vector<Symbol> symbol_list(const Json& object, const char* key) {
  static const Json absent;
  const Json& v = member(object, key, true, absent);
  if (v.type != Json::Type::Array) throw ShapeError{std::string("invalid type for `") + key + "`, expected a list"};
  std::vector<Symbol> out;
  out.reserve(v.array.size());
  for (const Json& e : v.array) out.push_back(decode_symbol(e));
  return out;
}

// The end of the line counts as a boundary, anything beyond it does not. UTF-8 continuation bytes
// have the form 10xxxxxx: in "é" (C3 A9), offset 1 holds A9, and A9 & C0 is 80, so it is refused,
// while offsets 0 and 2 pass.
bool is_char_boundary(std::string_view line, uint64_t offset) {
  if (offset >= line.size()) return offset == line.size();
  return (static_cast<unsigned char>(line[offset]) & 0xC0) != 0x80;
}

}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Only one sign is dropped: "+" alone is then empty, and "++5" fails the digit test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 reaches exactly UINT64_MAX and passes; digit 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The numbers go out as given and editor positions start at 0, so callers subtract 1 from the
// compiler's line and column first.
Json line_range(uint64_t line, uint64_t start, uint64_t end) {
  return json_object({{"start", json_object({{"line", json_unsigned(line)}, {"character", json_unsigned(start)}})},
                      {"end", json_object({{"line", json_unsigned(line)}, {"character", json_unsigned(end)}})}});
}

// Syntax faults are placed at the offending byte, shape faults at the end of the input.
// "references" and "definitions" must be present even when empty, and no partly filled result is
// returned.
LspResult<Symbols> decode_symbols(std::string_view bytes) {
  auto parsed = platform::read_json(bytes, kMaxMessageNesting);
  if (!parsed) {
    // The reader's byte count points one past the offending byte.
    const uint64_t read = parsed.error().bytes_read;
    // A count of 5 gives offset 4; a count of 0 must not wrap around to a huge offset.
    size_t offset = read > 0 ? static_cast<size_t>(read - 1) : 0;
    const std::string& what = parsed.error().message;
    // Keep the reader's own description without its "[json.exception...]" tag.
    size_t colon = what.find("]: ");
    std::string description = colon == std::string::npos ? what : what.substr(colon + 3);
    return fail(reader_error(description, line_column_of(bytes, offset)));
  }
  const Json& doc = *parsed;
  try {
    if (doc.type != Json::Type::Object) throw ShapeError{"invalid type, expected a symbols object"};
    Symbols out;
    out.references = symbol_list(doc, "references");
    out.definitions = symbol_list(doc, "definitions");
    // "reserved" may be missing, which leaves the list empty; when present it must be an array of
    // strings.
    if (has_member(doc, "reserved")) {
      const Json& reserved = member_or_null(doc, "reserved");
      if (reserved.type != Json::Type::Array) throw ShapeError{"invalid type for `reserved`, expected a list"};
      for (const Json& w : reserved.array) {
        if (w.type != Json::Type::String) throw ShapeError{"invalid type for a reserved word, expected a string"};
        out.reserved.push_back(w.text);
      }
    }
    return out;
  } catch (const ShapeError& e) {
    // The document parsed, so the fault is in its shape; the reader names no single place.
    return fail(reader_error(e.description, line_column_of(bytes, bytes.size())));
  }
}

LspResult<Symbols> compiler_symbols(const CompilerHost& compiler, const std::string& document_path,
                                    const SourceSet& sources) {
  const std::string source_path = compiler.temp_path("tuvo-lsp-source");
  const std::string symbols_path = compiler.temp_path("tuvo-lsp-symbols");
  const std::string overlays_path = compiler.temp_path("tuvo-lsp-overlays");
  // Declared before the first write, so every return below, a failed write included, removes
  // whatever files exist by then.
  TempFiles cleanup({source_path, symbols_path, overlays_path});

  auto doc = sources.find(document_path);
  if (doc == sources.end()) return fail("source unavailable");
  if (auto w = write_new_private_file(source_path, doc->second); !w) return fail(w.error());
  auto overlay = overlay_text(sources);
  if (!overlay) return fail(overlay.error());
  if (auto w = write_new_private_file(overlays_path, *overlay); !w) return fail(w.error());

  // The order of the arguments is the contract with the bytecode. `symbols_path` is only named
  // here: the run has to create it, while the source and overlay files are already complete and
  // closed.
  CompilerRun run =
      compiler.run(compiler.path, {"--symbols", source_path, symbols_path, document_path, overlays_path});
  switch (run.outcome) {
    // Finished alone does not promise usable output: a missing or malformed symbols file still
    // fails, in the read or in decode_symbols.
    case CompilerRun::Outcome::Finished: {
      auto bytes = platform::read_text_file(symbols_path);
      if (!bytes) return fail(bytes.error().message);
      return decode_symbols(*bytes);
    }
    // The message is passed on unchanged. parse_compiler_diagnostics recognises failure texts by
    // their exact beginning, so words added in front would hide the position.
    case CompilerRun::Outcome::RuntimeError: return fail(run.message);
    case CompilerRun::Outcome::Failed: break;
  }
  return fail("compiler analysis failed");
}

LspResult<std::string> symbol_source(const SourceSet& sources, std::string_view path) {
  auto it = sources.find(path);
  if (it == sources.end()) return fail("symbol source is unavailable");
  return it->second;
}

LspResult<std::pair<uint64_t, uint64_t>> check_symbol_span(std::string_view text, const Symbol& symbol) {
  if (symbol.line == 0 || symbol.line > line_count(text)) return fail("invalid symbol line");
  if (symbol.column == 0) return fail("invalid symbol column");
  const uint64_t start = symbol.column - 1;
  // Without this test the sum could wrap to a small `end` and slip past the length check.
  if (symbol.name.size() > UINT64_MAX - start) return fail("invalid symbol span");
  const uint64_t end = start + symbol.name.size();
  std::string_view line = *line_text(text, symbol.line);
  // The length test comes first: `start` is never above `end`, so it also keeps substr within the
  // line. The last comparison catches positions that fit the line but belong to a different text.
  if (end > line.size() || !is_char_boundary(line, start) || !is_char_boundary(line, end) ||
      line.substr(start, end - start) != symbol.name) {
    return fail("compiler source span disagrees for " + symbol.name);
  }
  return std::pair<uint64_t, uint64_t>{start, end};
}

LspResult<Json> symbol_range(std::string_view text, const Symbol& symbol) {
  auto span = check_symbol_span(text, symbol);
  if (!span) return fail(span.error());
  // line_text has a value here because the span check has just accepted this line in the same
  // text.
  std::string_view line = *line_text(text, symbol.line);
  // The columns are UTF-16 lengths of the line's beginning up to each byte offset. In the line "é
  // x" without quotes, "x" has byte span 3 to 4, since "é" takes two bytes, and becomes characters
  // 2 to 3.
  return line_range(symbol.line - 1, utf16_length(line.substr(0, span->first)),
                    utf16_length(line.substr(0, span->second)));
}

// The span is checked against the text held in `sources`, so a symbol whose path is not in the set
// fails instead of giving an unchecked location.
LspResult<Json> lsp_symbol_location(const SourceSet& sources, const Symbol& symbol) {
  auto text = symbol_source(sources, symbol.path);
  if (!text) return fail(text.error());
  auto range = symbol_range(*text, symbol);
  if (!range) return fail(range.error());
  return json_object({{"uri", json_string(path_to_file_uri(symbol.path))}, {"range", std::move(*range)}});
}

Json parse_compiler_diagnostics(std::string_view failure, std::string_view document_text) {
  static constexpr std::string_view kPrefixes[] = {"parse error at line ", "type error at line ",
                                                    "lex error at line "};
  for (std::string_view prefix : kPrefixes) {
    if (failure.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = failure.substr(prefix.size());
    size_t col = rest.find(" column ");
    if (col == std::string_view::npos) continue;
    // The search begins after " column " (8 bytes) and takes the first ": ", so later colons stay
    // in the message.
    size_t sep = rest.find(": ", col + 8);
    if (sep == std::string_view::npos) continue;
    auto line_no = parse_unsigned_decimal(rest.substr(0, col));
    auto column_no = parse_unsigned_decimal(rest.substr(col + 8, sep - col - 8));
    if (!line_no || !column_no) continue;
    const uint64_t line = *line_no == 0 ? 0 : *line_no - 1;
    // A line beyond the document gives an empty view: the reported line number is kept and the
    // start becomes 0.
    std::string_view line_bytes = line_text(document_text, line + 1).value_or(std::string_view{});
    uint64_t k = *column_no == 0 ? 0 : *column_no - 1;
    // A column past the end moves to the line's end. The loop below then steps back to the start
    // of a character: column 2 in a line beginning with "é" gives 1, then 0.
    if (k > line_bytes.size()) k = line_bytes.size();
    while (k > 0 && !is_char_boundary(line_bytes, k)) --k;
    const uint64_t start = utf16_length(line_bytes.substr(0, k));
    // The failure text gives only a starting point, so the range is one UTF-16 unit wide. Severity
    // 1 is Error in the protocol.
    return json_object({{"range", line_range(line, start, start + 1)},
                        {"severity", json_unsigned(1)},
                        {"message", json_string(std::string(rest.substr(sep + 2)))}});
  }
  // With no usable position, the whole failure text is shown at the first character of the
  // document.
  return json_object(
      {{"range", line_range(0, 0, 1)}, {"severity", json_unsigned(1)}, {"message", json_string(std::string(failure))}});
}

}  // namespace tuvo::lsp
