// Document extraction: a text or Markdown file cut into chunks that each carry their exact
// position in the file (line range, half-open byte range) and, for Markdown, the texts of
// the headings open above them. The file is read once into one buffer; the NUL and UTF-8
// checks run over each piece as it arrives, the SHA-256 and (for a large file) the line scan
// on threads of their own that follow the reads, and the chunk texts are cut from the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"

namespace tuvo::runtime::dataset {

inline constexpr uint64_t kDocumentMaxBytes = 16777216;
inline constexpr uint64_t kDocumentMaxChunks = 100000;
inline constexpr uint64_t kChunkMaxBytes = 4096;

enum class DocumentKind : uint8_t { Text, Markdown };

// One chunk: bytes [start_byte, end_byte) from line start_line to end_line; `path` indexes
// the scan's heading paths.
struct ChunkSpan {
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  uint32_t path = 0;
};

struct DocumentScan {
  std::vector<ChunkSpan> chunks;
  // Every heading path the scan passed through, outermost heading first; path 0 is empty.
  // The texts point into the scanned bytes.
  std::vector<std::vector<std::string_view>> paths;
};

struct DigestWorker;

// A document buffer's bytes, given back as they were had: a large file's mapped buffer
// (`mapped` set) is kept for the next large file or unmapped, a small one is freed.
struct DocumentBytesDelete {
  bool mapped = false;
  void operator()(char* p) const noexcept;
};
using DocumentBytes = std::unique_ptr<char[], DocumentBytesDelete>;

// A file's bytes and the lowercase hex SHA-256 of them.
struct LoadedDocument {
  DocumentBytes storage;
  std::string_view bytes;
  std::string sha256;  // empty while the digest is still being computed
  std::unique_ptr<DigestWorker> digest;

  LoadedDocument();
  LoadedDocument(LoadedDocument&&) noexcept;
  LoadedDocument& operator=(LoadedDocument&&) noexcept;
  ~LoadedDocument();  // waits for a digest still being computed
};

// Reads at most 16 MiB + 1 bytes of a regular file without blocking on other kinds: 15 when
// it cannot be opened or read or is not a regular file, 17 above 16 MiB, 13 for a NUL byte
// or bytes that are not UTF-8. With `defer_digest` the digest may still be running on return;
// finish_document_digest then waits for it.
ErrorCode load_document(const std::string& path, LoadedDocument* out, bool defer_digest = false);
// The check load_document makes of the bytes read: well-formed UTF-8 without NUL.
bool is_document_text(std::string_view bytes);
// Fills `sha256` once the digest is done.
void finish_document_digest(LoadedDocument& document);

// load_document (its digest perhaps still running) and scan_document together: the scan of a
// large file follows its reads on a thread of its own. A load error comes before a scan error.
ErrorCode load_and_scan_document(const std::string& path, DocumentKind kind, LoadedDocument* out,
                                 DocumentScan* scan);

// The chunks of valid UTF-8 text; 17 past 100,000 chunks.
ErrorCode scan_document(std::string_view bytes, DocumentKind kind, DocumentScan* out);

// The same scan as it runs following the reads: fed the bytes `step` at a time, then closed.
ErrorCode scan_document_fed(std::string_view bytes, DocumentKind kind, uint64_t step,
                            DocumentScan* out);

// Helpers of the scan, on one line without its separator.
struct FenceOpener {
  char fence = 0;
  uint64_t run = 0;
};
bool parse_fence_opener(std::string_view line, FenceOpener* out);
// A heading's level (1 to 6) and trimmed text; false when the line is not a heading.
bool parse_atx_heading(std::string_view line, uint32_t* level, std::string_view* text);

}  // namespace tuvo::runtime::dataset
