// UTF-8 well-formedness as the Unicode Standard defines it (no surrogates, no overlong
// forms, nothing above U+10FFFF), and lossy conversion that replaces each maximal
// ill-formed subpart with one U+FFFD. Shared by the bytecode reader, the assembler, string
// values and the language server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tuvo::platform {

// The length of the longest well-formed prefix of `bytes`.
size_t utf8_valid_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

// The length (at least 1) of the maximal ill-formed subpart at the start of `bytes`, which
// must be non-empty and must not start with a well-formed sequence: the longest prefix that
// is the beginning of some well-formed sequence, or 1 when the first byte begins none.
size_t utf8_maximal_subpart(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD (EF BF BD); well-formed
// input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tuvo::platform

namespace tuvo::platform {

// The Unicode White_Space property: the 25 code points that count as white space in blank
// lines and trimmed text.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `bytes` without its leading and trailing White_Space; bytes that are not well-formed
// UTF-8 are never white space.
std::string_view trim_unicode_white_space(std::string_view bytes) noexcept;

}  // namespace tuvo::platform
