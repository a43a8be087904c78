// UTF-8 validation and lossy decoding by maximal subparts.
#include "bytecode/utf8.hpp"

#include <cstdint>

namespace tuvo::bytecode {
namespace {

// Length of the well-formed prefix of the sequence starting at `i`: the whole sequence
// length when it is well formed, otherwise the number of bytes of its maximal subpart
// (at least 1). `ok` tells which.
size_t scan_sequence(std::string_view s, size_t i, bool& ok) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  ok = false;
  if (b0 < 0x80) {
    ok = true;
    return 1;
  }
  size_t need;  // continuation bytes
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return 1;  // 80..C1, F5..FF never start a sequence
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return len;
    const uint8_t b = byte(i + len);
    const uint8_t l = k == 0 ? lo : 0x80;
    const uint8_t h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return len;
    ++len;
  }
  ok = true;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    bool ok;
    i += scan_sequence(bytes, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    bool ok;
    const size_t n = scan_sequence(bytes, i, ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

}  // namespace tuvo::bytecode
