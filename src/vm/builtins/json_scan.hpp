// Byte scans shared by the JSON reader and writer: finding the first byte that a JSON
// string cannot hold as it is (the quotation mark, the backslash, U+0000..U+001F).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuvo::vm::builtins {

inline constexpr bool json_needs_escape(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\';
}

// Whether any of the eight bytes of w is one that JSON text escapes.
inline constexpr bool word_needs_escape(uint64_t w) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t quote = (q - kOnes) & ~q & kHigh;
  const uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return (control | quote | backslash) != 0;
}

// The index of the first byte of s that JSON text escapes (a byte 0 among them), or the
// size when there is none: sixteen bytes a step.
inline size_t first_escaped(const char* s, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  // The rest (fewer than sixteen bytes with SSE2) as one or two eight-byte words: whether
  // any byte needs an escape is exact; the byte-wise loop below then finds which.
  const size_t rest = n - i;
  if (rest >= 8 && rest < 16) {
    uint64_t a, b;
    std::memcpy(&a, s + i, 8);
    std::memcpy(&b, s + n - 8, 8);
    if (!word_needs_escape(a) && !word_needs_escape(b)) return n;
  } else if (rest > 0 && rest < 8) {
    uint64_t a = 0x6161616161616161ull;  // 'a' in the bytes past the end
    std::memcpy(&a, s + i, rest);
    if (!word_needs_escape(a)) return n;
  }
  for (; i < n; ++i) {
    if (json_needs_escape(static_cast<unsigned char>(s[i]))) return i;
  }
  return n;
}

}  // namespace tuvo::vm::builtins
