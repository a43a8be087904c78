// ustar header writing and reading.
#include "packages/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tuvo::packages {
namespace {

constexpr size_t kNameLen = 100;
constexpr size_t kPrefixLen = 155;

// Splits a long path at the last "/" that leaves a prefix of at most 155 bytes; the slash
// ending a directory's path is not a split point, so the name keeps it.
bool split_path(std::string_view path, std::string_view& prefix, std::string_view& name) {
  if (path.size() <= kNameLen) {
    prefix = {};
    name = path;
    return true;
  }
  size_t limit = std::min(path.size() - 1, kPrefixLen);  // a split at path.size()-1 leaves no name
  for (size_t i = limit + 1; i-- > 0;) {
    if (i < path.size() - 1 && path[i] == '/') {
      std::string_view rest = path.substr(i + 1);
      if (rest.empty() || rest.size() > kNameLen || i == 0) return false;
      prefix = path.substr(0, i);
      name = rest;
      return true;
    }
  }
  return false;
}

void put_text(uint8_t* field, std::string_view text) {
  if (!text.empty()) std::memcpy(field, text.data(), text.size());
}

// `width - 1` octal digits, zero-padded on the left, then NUL.
void put_octal(uint8_t* field, size_t width, uint64_t value) {
  field[width - 1] = 0;
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
}

uint32_t header_checksum(const uint8_t* h) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? uint32_t{' '} : h[i];
  return sum;
}

// A numeric header field: optional leading spaces, octal digits, then NUL or spaces to the
// end of the field. An empty field is refused.
bool parse_octal(const uint8_t* field, size_t width, uint64_t& value) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  size_t start = i;
  value = 0;
  while (i < width && field[i] >= '0' && field[i] <= '7') {
    if (value >> 61) return false;
    value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
    ++i;
  }
  if (i == start) return false;
  for (; i < width; ++i) {
    if (field[i] != 0 && field[i] != ' ') return false;
  }
  return true;
}

std::string field_text(const uint8_t* field, size_t width) {
  const void* nul = std::memchr(field, 0, width);
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
  return std::string(reinterpret_cast<const char*>(field), len);
}

std::string tar_failure(std::string_view what) {
  std::string text = "tar: ";
  text += what;
  return io_failure(text);
}

// Applies the records of a pax extended header: "LEN key=value\n", LEN counting the whole
// record. Only "path" and "size" matter to a package; other keys are skipped.
Status apply_pax(std::string_view body, std::optional<std::string>& path, std::optional<uint64_t>& size) {
  while (!body.empty()) {
    size_t space = body.find(' ');
    if (space == std::string_view::npos || space == 0) return unexpected(tar_failure("malformed pax record"));
    uint64_t len = 0;
    for (size_t i = 0; i < space; ++i) {
      char c = body[i];
      if (c < '0' || c > '9' || len > body.size()) return unexpected(tar_failure("malformed pax record"));
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > body.size() || body[len - 1] != '\n') {
      return unexpected(tar_failure("malformed pax record"));
    }
    std::string_view record = body.substr(space + 1, len - space - 2);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return unexpected(tar_failure("malformed pax record"));
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      uint64_t v = 0;
      if (value.empty()) return unexpected(tar_failure("malformed pax size"));
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return unexpected(tar_failure("malformed pax size"));
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      size = v;
    }
    body.remove_prefix(len);
  }
  return Done{};
}

}  // namespace

bool tar_path_fits(std::string_view path) {
  std::string_view prefix, name;
  return split_path(path, prefix, name);
}

Status append_tar_header(Bytes& out, std::string_view path, bool directory, uint64_t size) {
  std::string_view prefix, name;
  if (!split_path(path, prefix, name)) {
    return unexpected(tar_failure("path too long for a ustar header: " + std::string(path)));
  }
  std::array<uint8_t, kTarBlock> h{};
  put_text(&h[0], name);
  put_text(&h[100], directory ? "0000755" : "0000644");
  put_octal(&h[108], 8, 0);
  put_octal(&h[116], 8, 0);
  put_octal(&h[124], 12, directory ? 0 : size);
  put_octal(&h[136], 12, 0);
  h[156] = directory ? '5' : '0';
  put_text(&h[257], std::string_view("ustar\0", 6));
  put_text(&h[263], "00");
  put_text(&h[345], prefix);
  put_octal(&h[148], 8, header_checksum(h.data()));
  out.insert(out.end(), h.begin(), h.end());
  return Done{};
}

Result<std::optional<TarEntry>> TarReader::next(uint64_t offset) const {
  std::optional<std::string> long_name;
  std::optional<std::string> pax_path;
  std::optional<uint64_t> pax_size;
  bool pending = false;  // an extended record is waiting for its entry
  for (;;) {
    if (offset > size_ || size_ - offset < kTarBlock) {
      if (pending) return unexpected(tar_failure("extended header without an entry"));
      return std::optional<TarEntry>();
    }
    const uint8_t* h = data_ + offset;
    if (std::all_of(h, h + kTarBlock, [](uint8_t b) { return b == 0; })) {
      if (pending) return unexpected(tar_failure("extended header without an entry"));
      return std::optional<TarEntry>();
    }
    uint64_t stored_sum = 0;
    if (!parse_octal(h + 148, 8, stored_sum) || stored_sum != header_checksum(h)) {
      return unexpected(tar_failure("header checksum mismatch at offset " + std::to_string(offset)));
    }
    // Every numeric field must read as octal, though only the size is used.
    static constexpr struct {
      size_t at;
      size_t width;
      const char* name;
    } kNumericFields[] = {{100, 8, "mode"}, {108, 8, "uid"}, {116, 8, "gid"}, {136, 12, "mtime"}};
    for (const auto& f : kNumericFields) {
      uint64_t ignored = 0;
      if (!parse_octal(h + f.at, f.width, ignored)) {
        return unexpected(tar_failure(std::string("invalid ") + f.name + " field at offset " + std::to_string(offset)));
      }
    }
    uint64_t size = 0;
    if (!parse_octal(h + 124, 12, size)) {
      return unexpected(tar_failure("invalid size field at offset " + std::to_string(offset)));
    }
    char type = static_cast<char>(h[156]);
    uint64_t data_offset = offset + kTarBlock;

    if (type == 'x' || type == 'L' || type == 'K') {
      // Extended records: their contents describe the entry that follows.
      if (size > size_ - data_offset) return unexpected(tar_failure("truncated extended header"));
      std::string_view body(reinterpret_cast<const char*>(data_ + data_offset), static_cast<size_t>(size));
      if (type == 'x') {
        Status s = apply_pax(body, pax_path, pax_size);
        if (!s) return unexpected(s.error());
      } else if (type == 'L') {
        size_t end = body.find('\0');
        long_name = std::string(body.substr(0, end));
      }
      pending = true;
      offset = data_offset + round_up_block(size);
      continue;
    }

    TarEntry entry;
    entry.magic = std::string(reinterpret_cast<const char*>(h + 257), 6);
    entry.version = std::string(reinterpret_cast<const char*>(h + 263), 2);
    entry.typeflag = type;
    entry.size = pax_size ? *pax_size : size;
    entry.data_offset = data_offset;
    if (long_name) {
      entry.path = *long_name;
    } else if (pax_path) {
      entry.path = *pax_path;
    } else {
      std::string name = field_text(h, 100);
      // The prefix field exists only in ustar headers; older formats keep other data there.
      std::string prefix = entry.magic == std::string_view("ustar\0", 6) ? field_text(h + 345, 155) : "";
      entry.path = prefix.empty() ? name : prefix + "/" + name;
    }
    return std::optional<TarEntry>(std::move(entry));
  }
}

}  // namespace tuvo::packages
