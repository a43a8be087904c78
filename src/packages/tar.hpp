// POSIX ustar headers: the writer of the package archive's fixed headers and a reader that
// walks the entries of a tar stream held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/failure.hpp"

namespace tuvo::packages {

inline constexpr size_t kTarBlock = 512;

// `n` rounded up to a whole number of blocks: the room an entry's contents take.
constexpr uint64_t round_up_block(uint64_t n) { return (n + (kTarBlock - 1)) / kTarBlock * kTarBlock; }

// Appends one header for `path` (the archive path, a directory's with its trailing "/"):
// mode 0644 or 0755, owners 0, time 0, magic "ustar" NUL and version "00". A path over 100
// bytes is split into prefix and name at a "/"; one that cannot be split fails with
// "TUVO_ERR_IO: ..." naming the path.
Status append_tar_header(Bytes& out, std::string_view path, bool directory, uint64_t size);

// Whether `path` fits a ustar header (as it is, or split into prefix and name).
bool tar_path_fits(std::string_view path);

// One entry as the reader reports it, with extended records already folded in.
struct TarEntry {
  std::string path;          // GNU long name, else pax "path", else prefix "/" name
  std::string magic;         // the 6 bytes at offset 257
  std::string version;       // the 2 bytes at offset 263
  char typeflag = 0;
  uint64_t size = 0;         // pax "size" when given, else the header's
  uint64_t data_offset = 0;  // where the entry's contents begin
};

// Walks the tar stream `data`: checks every header's checksum and numeric fields, folds pax
// extended headers ('x') and GNU long-name and long-link records ('L', 'K') into the entry
// that follows them, and ends at the first all-zero block or when less than a block is
// left. Failures are "TUVO_ERR_IO: ...".
class TarReader {
 public:
  TarReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The entry whose (first) header starts at `offset`, or nullopt at the end of the stream.
  Result<std::optional<TarEntry>> next(uint64_t offset) const;

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace tuvo::packages
