// UTF-8 characters and the table lookups of simple case mapping.
#include "vm/builtins/unicode_case.hpp"

namespace tuvo::vm::builtins {

// The lead byte picks the sequence length, and continuation bytes are checked before they are
// combined. Callers must test the length: a NUL byte gives code point 0 with length 1, a failure
// gives 0 with length 0.
DecodedChar decode_utf8_char(std::string_view bytes) noexcept {
  if (bytes.empty()) return {};
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const unsigned c0 = b[0];
  if (c0 < 0x80) return {c0, 1};
  // The bound is tested before the byte is read, so a truncated sequence fails without reading
  // past the end.
  auto cont = [&](size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {};
    // For example, C3 A9 gives (3 << 6) | 0x29 = U+00E9.
    return {((c0 & 0x1Fu) << 6) | (b[1] & 0x3Fu), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {};
    if (c0 == 0xE0 && b[1] < 0xA0) return {};   // overlong
    if (c0 == 0xED && b[1] >= 0xA0) return {};  // surrogate
    return {((c0 & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    if (c0 == 0xF0 && b[1] < 0x90) return {};   // overlong
    if (c0 == 0xF4 && b[1] >= 0x90) return {};  // above U+10FFFF
    return {((c0 & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) |
                (b[3] & 0x3Fu),
            4};
  }
  return {};  // continuation byte, C0, C1, F5..FF
}

// The value is not checked: a surrogate is written as three bytes that decode_utf8_char rejects.
// No terminator is added.
uint32_t encode_utf8_char(uint32_t cp, char out[4]) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    // For example, U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

namespace {

// Rows must be in ascending order of `from`, or the bisection misses some.
uint32_t lookup(const CasePair* table, size_t rows, uint32_t cp) noexcept {
  size_t lo = 0, hi = rows;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (table[mid].from < cp) {
      lo = mid + 1;
    } else if (table[mid].from > cp) {
      // `hi` is exclusive, so `mid` itself leaves the range.
      hi = mid;
    } else {
      return table[mid].to;
    }
  }
  return cp;
}

}  // namespace

// The result may need a different number of UTF-8 bytes: U+0131 takes two, its uppercase U+0049
// one.
uint32_t char_to_upper(uint32_t cp) noexcept { return lookup(kUpperCaseTable, kUpperCaseRows, cp); }
uint32_t char_to_lower(uint32_t cp) noexcept { return lookup(kLowerCaseTable, kLowerCaseRows, cp); }

}  // namespace tuvo::vm::builtins
