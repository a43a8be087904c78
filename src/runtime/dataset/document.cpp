// document_extract: the bounded read, the line scan and the chunk values.
#include "runtime/dataset/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "runtime/dataset/dataset_calls.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/collector.hpp"
#include "vm/managed_objects.hpp"

namespace tuvo::runtime {

namespace dataset {

namespace {

// How much each read asks for, and the piece the checks and the hash take at a time, sized
// so a piece is still in cache when it is hashed and checked.
constexpr size_t kReadStep = 1 << 18;
constexpr size_t kCheckBlock = 1 << 16;

// Hashes and checks the buffer's bytes as they arrive, in cache-sized pieces.
struct IncrementalCheck {
  platform::Sha256State sha;
  size_t hashed = 0;
  size_t valid = 0;  // bytes known to be well-formed UTF-8 without NUL
  bool bad = false;

  void feed(std::string_view all, bool at_end) {
    while (hashed < all.size()) {
      const size_t end = std::min(all.size(), hashed + kCheckBlock);
      platform::sha256_update(sha, all.data() + hashed, end - hashed);
      hashed = end;
      check_to(all, end, at_end && end == all.size());
    }
    if (at_end) check_to(all, all.size(), true);
  }

  void check_to(std::string_view all, size_t end, bool at_end) {
    if (bad || valid >= end) return;
    const std::string_view piece = all.substr(valid, end - valid);
    if (std::memchr(piece.data(), 0, piece.size()) != nullptr) {
      bad = true;
      return;
    }
    const size_t p = platform::utf8_valid_prefix(piece);
    // A sequence cut by the piece's end is at most three bytes long and is checked again with
    // the next piece.
    if (p < piece.size() && (at_end || piece.size() - p > 3)) {
      bad = true;
      return;
    }
    valid += p;
  }
};

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// The scan state of one open block.
struct OpenBlock {
  bool open = false;
  uint64_t start_byte = 0;
  uint64_t start_line = 0;
  uint64_t end_byte = 0;
  uint32_t path = 0;
};

struct Scanner {
  std::string_view s;
  DocumentScan* out;

  // Cuts bytes [a, b) starting on line l into chunks of at most 4,096 bytes.
  ErrorCode emit_block_chunks(uint64_t a, uint64_t b, uint64_t l, uint32_t path) {
    const uint64_t n = s.size();
    while (a < b) {
      if (out->chunks.size() >= kDocumentMaxChunks) return ErrorCode::Limit;
      uint64_t e = std::min(b, a + kChunkMaxBytes);
      while (e > a && ((e < n && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ||
                       (e < b && s[e - 1] == '\r' && s[e] == '\n'))) {
        --e;
      }
      uint64_t separators = 0;
      bool ends_on_separator = false;
      for (uint64_t i = a; i < e; ++i) {
        const char c = s[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= n || s[i + 1] != '\n'))) {
          ++separators;
          ends_on_separator = i + 1 == e;
        }
      }
      out->chunks.push_back(
          ChunkSpan{a, e, l, l + separators - (ends_on_separator ? 1 : 0), path});
      l += separators;
      a = e;
    }
    return ErrorCode::Ok;
  }
};

bool is_blank(std::string_view line) { return platform::trim_unicode_white_space(line).empty(); }

// Does `line` close a fence of `run` characters `fence`?
bool closes_fence(std::string_view line, char fence, uint64_t run) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ' && i < 4) ++i;
  if (i > 3) return false;
  size_t count = 0;
  while (i < line.size() && line[i] == fence) {
    ++i;
    ++count;
  }
  if (count < run) return false;
  for (; i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  return true;
}

}  // namespace

bool parse_fence_opener(std::string_view line, FenceOpener* out) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= 4 || i >= line.size()) return false;
  const char c = line[i];
  if (c != '~' && c != '`') return false;
  size_t run = 0;
  while (i < line.size() && line[i] == c) {
    ++i;
    ++run;
  }
  if (run < 3) return false;
  out->fence = c;
  out->run = run;
  return true;
}

bool parse_atx_heading(std::string_view line, uint32_t* level, std::string_view* text) {
  size_t count = 0;
  while (count < line.size() && line[count] == '#') ++count;
  if (count == 0 || count > 6 || count >= line.size() || line[count] != ' ') return false;
  *level = static_cast<uint32_t>(count);
  *text = platform::trim_unicode_white_space(line.substr(count + 1));
  return true;
}

ErrorCode scan_document(std::string_view s, DocumentKind kind, DocumentScan* out) {
  out->chunks.clear();
  out->paths.assign(1, {});
  Scanner scanner{s, out};
  const bool markdown = kind == DocumentKind::Markdown;

  OpenBlock paragraph;
  OpenBlock fenced;
  FenceOpener fence;
  std::vector<std::pair<uint32_t, std::string_view>> headings;
  uint32_t current_path = 0;

  const uint64_t n = s.size();
  uint64_t line_number = 1;
  for (uint64_t start = 0; start < n; ++line_number) {
    uint64_t content_end = start;
    while (content_end < n && !is_line_break(s[content_end])) ++content_end;
    uint64_t end = content_end;
    if (end < n) end += (s[end] == '\r' && end + 1 < n && s[end + 1] == '\n') ? 2 : 1;
    const std::string_view line = s.substr(start, content_end - start);

    if (fenced.open) {
      if (closes_fence(line, fence.fence, fence.run)) {
        if (ErrorCode rc = scanner.emit_block_chunks(fenced.start_byte, end, fenced.start_line,
                                                     fenced.path);
            rc != ErrorCode::Ok) {
          return rc;
        }
        fenced.open = false;
      }
      start = end;
      continue;
    }
    if (markdown && parse_fence_opener(line, &fence)) {
      if (paragraph.open) {
        if (ErrorCode rc = scanner.emit_block_chunks(paragraph.start_byte, paragraph.end_byte,
                                                     paragraph.start_line, paragraph.path);
            rc != ErrorCode::Ok) {
          return rc;
        }
        paragraph.open = false;
      }
      fenced = OpenBlock{true, start, line_number, end, current_path};
      start = end;
      continue;
    }
    uint32_t level = 0;
    std::string_view heading_text;
    const bool heading = markdown && parse_atx_heading(line, &level, &heading_text);
    if (!heading && !is_blank(line)) {
      if (paragraph.open) {
        paragraph.end_byte = end;
      } else {
        paragraph = OpenBlock{true, start, line_number, end, current_path};
      }
      start = end;
      continue;
    }
    if (paragraph.open) {
      if (ErrorCode rc = scanner.emit_block_chunks(paragraph.start_byte, paragraph.end_byte,
                                                   paragraph.start_line, paragraph.path);
          rc != ErrorCode::Ok) {
        return rc;
      }
      paragraph.open = false;
    }
    if (heading) {
      while (!headings.empty() && headings.back().first >= level) headings.pop_back();
      headings.emplace_back(level, heading_text);
      std::vector<std::string_view> path;
      path.reserve(headings.size());
      for (const auto& h : headings) path.push_back(h.second);
      out->paths.push_back(std::move(path));
      current_path = static_cast<uint32_t>(out->paths.size() - 1);
      if (ErrorCode rc = scanner.emit_block_chunks(start, end, line_number, current_path);
          rc != ErrorCode::Ok) {
        return rc;
      }
    }
    start = end;
  }
  if (fenced.open) {
    if (ErrorCode rc =
            scanner.emit_block_chunks(fenced.start_byte, n, fenced.start_line, fenced.path);
        rc != ErrorCode::Ok) {
      return rc;
    }
  }
  if (paragraph.open) {
    return scanner.emit_block_chunks(paragraph.start_byte, paragraph.end_byte,
                                     paragraph.start_line, paragraph.path);
  }
  return ErrorCode::Ok;
}

ErrorCode load_document(const std::string& path, LoadedDocument* out) {
  if (path.find('\0') != std::string::npos) return ErrorCode::Io;
  // Opened without blocking so a FIFO with no writer cannot hold the thread; only a regular
  // file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrorCode::Io;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ErrorCode::Io;
  }
  std::string& buffer = out->bytes;
  buffer.clear();
  const uint64_t cap = kDocumentMaxBytes + 1;
  buffer.reserve(static_cast<size_t>(std::min<uint64_t>(cap, static_cast<uint64_t>(st.st_size) + 1)));
  IncrementalCheck check;
  for (;;) {
    if (buffer.size() >= cap) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadStep, cap - buffer.size()));
    const size_t old = buffer.size();
    buffer.resize(old + want);
    const ssize_t got = ::read(fd, buffer.data() + old, want);
    if (got < 0) {
      buffer.resize(old);
      if (errno == EINTR) continue;
      ::close(fd);
      return ErrorCode::Io;
    }
    buffer.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
    if (buffer.size() <= kDocumentMaxBytes) check.feed(buffer, false);
  }
  ::close(fd);
  if (buffer.size() > kDocumentMaxBytes) {
    buffer.clear();
    buffer.shrink_to_fit();
    return ErrorCode::Limit;
  }
  check.feed(buffer, true);
  if (check.bad) return ErrorCode::Format;
  out->sha256 = platform::digest_to_hex(platform::sha256_finish(check.sha));
  return ErrorCode::Ok;
}

}  // namespace dataset

namespace {

using vm::Slot;
using vm::Value;

ErrorCode string_slot(vm::Heap& heap, std::string_view text, Slot* out) {
  auto s = vm::new_string(heap, text);
  if (!s) return s.error();
  *out = Slot(Value::string(std::move(*s)));
  return ErrorCode::Ok;
}

// Builds a map from (key, slot) pairs in order.
template <size_t N>
ErrorCode map_of(const vm::Rc<vm::Heap>& heap, std::pair<std::string_view, Slot> (&entries)[N],
                 Slot* out) {
  auto map = vm::new_map(heap, N);
  if (!map) return map.error();
  for (auto& [key, slot] : entries) {
    if (ErrorCode rc = vm::map_insert(*map, key, std::move(slot), true); rc != ErrorCode::Ok) {
      return rc;
    }
  }
  *out = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

// The result map of a scanned document, built on the heap.
ErrorCode build_result(const vm::Rc<vm::Heap>& heap, std::string_view kind_text,
                       const dataset::LoadedDocument& document, const dataset::DocumentScan& scan,
                       Slot* out) {
  using namespace dataset;
  // The heading texts as strings, made once per path and shared by the chunks' arrays.
  std::vector<std::vector<Slot>> path_strings(scan.paths.size());
  std::vector<Slot> chunks;
  chunks.reserve(scan.chunks.size());
  for (const ChunkSpan& c : scan.chunks) {
    std::vector<Slot>& names = path_strings[c.path];
    if (names.size() != scan.paths[c.path].size()) {
      for (std::string_view t : scan.paths[c.path]) {
        Slot s;
        if (ErrorCode rc = string_slot(*heap, t, &s); rc != ErrorCode::Ok) return rc;
        names.push_back(std::move(s));
      }
    }
    vm::SlotResult path_array = vm::array_value_from_slots(heap, names);
    if (!path_array.ok()) return path_array.error();
    Slot text;
    if (ErrorCode rc = string_slot(
            *heap, std::string_view(document.bytes).substr(c.start_byte, c.end_byte - c.start_byte),
            &text);
        rc != ErrorCode::Ok) {
      return rc;
    }
    std::pair<std::string_view, Slot> entries[] = {
        {"text", std::move(text)},
        {"start_line", Slot(Value::number(static_cast<double>(c.start_line)))},
        {"end_line", Slot(Value::number(static_cast<double>(c.end_line)))},
        {"start_byte", Slot(Value::number(static_cast<double>(c.start_byte)))},
        {"end_byte", Slot(Value::number(static_cast<double>(c.end_byte)))},
        {"heading_path", std::move(path_array.slot)},
    };
    Slot chunk;
    if (ErrorCode rc = map_of(heap, entries, &chunk); rc != ErrorCode::Ok) return rc;
    chunks.push_back(std::move(chunk));
  }
  vm::SlotResult chunk_array = vm::array_value_from_vec(heap, std::move(chunks));
  if (!chunk_array.ok()) return chunk_array.error();
  Slot format, sha, status;
  if (ErrorCode rc = string_slot(*heap, kind_text, &format); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = string_slot(*heap, document.sha256, &sha); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = string_slot(*heap, document.bytes.empty() ? "empty" : "exact_text", &status);
      rc != ErrorCode::Ok) {
    return rc;
  }
  std::pair<std::string_view, Slot> entries[] = {
      {"format", std::move(format)},
      {"sha256", std::move(sha)},
      {"chunks", std::move(chunk_array.slot)},
      {"status", std::move(status)},
  };
  return map_of(heap, entries, out);
}

}  // namespace

ErrorCode document_extract(RuntimeHost& host, vm::Vm& vm, const Slot* args, uint64_t argc,
                           Slot& result) {
  using namespace dataset;
  if (argc != 2 || !args[0].value.is_string() || !args[1].value.is_string()) {
    return ErrorCode::Type;
  }
  const std::string_view kind_text = args[1].value.string_view();
  DocumentKind kind;
  if (kind_text == "markdown") {
    kind = DocumentKind::Markdown;
  } else if (kind_text == "text") {
    kind = DocumentKind::Text;
  } else {
    return ErrorCode::InvalidParameters;
  }
  LoadedDocument document;
  if (ErrorCode rc = load_document(std::string(args[0].value.string_view()), &document);
      rc != ErrorCode::Ok) {
    return rc;
  }
  DocumentScan scan;
  if (ErrorCode rc = scan_document(document.bytes, kind, &scan); rc != ErrorCode::Ok) return rc;

  // Containers the program dropped stay counted until a collection, and a program that only
  // extracts and drops reaches the collection rule between its instructions late; so, like
  // the array constructors, a build that runs short collects once and is made again.
  ErrorCode rc = build_result(host.heap, kind_text, document, scan, &result);
  if (rc == ErrorCode::Oom) {
    result = Slot(Value::null());
    if (ErrorCode c = vm::collect_garbage(vm); c != ErrorCode::Ok) return c;
    rc = build_result(host.heap, kind_text, document, scan, &result);
  }
  return rc;
}

}  // namespace tuvo::runtime
