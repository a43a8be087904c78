// Code points and simple case mapping for the string host calls.
//
// `decode_utf8_char` is the strict decoder (no overlong forms, no surrogates, nothing above
// U+10FFFF); `char_to_upper` and `char_to_lower` map one code point to one code point by
// bisection over the tables generated from the character database (one row per character
// with a simple mapping), leaving characters without a row unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tuvo::vm::builtins {

struct CasePair {
  uint32_t from;
  uint32_t to;
};

inline constexpr size_t kUpperCaseRows = 1450;
inline constexpr size_t kLowerCaseRows = 1433;
extern const CasePair kUpperCaseTable[kUpperCaseRows];
extern const CasePair kLowerCaseTable[kLowerCaseRows];

struct DecodedChar {
  uint32_t code_point = 0;
  uint32_t length = 0;  // 1 to 4; 0 when the bytes do not start with a well-formed character
};

// The first character of `bytes`, or length 0 for an empty or ill-formed start.
DecodedChar decode_utf8_char(std::string_view bytes) noexcept;
// Writes the UTF-8 form of a code point (at most U+10FFFF) and returns its length, 1 to 4.
uint32_t encode_utf8_char(uint32_t code_point, char out[4]) noexcept;

uint32_t char_to_upper(uint32_t code_point) noexcept;
uint32_t char_to_lower(uint32_t code_point) noexcept;

}  // namespace tuvo::vm::builtins
