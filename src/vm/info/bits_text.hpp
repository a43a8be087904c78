// Bits text: a 64-bit float as the 16 lowercase hexadecimal digits of its IEEE 754 bit
// pattern, most significant digit first. Negative zero is written as positive zero, so equal
// numbers give equal text. The Tagged codec, the learned models and the evaluation digest all
// write floats this way; readers differ in what they accept and live with their formats.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"

namespace tuvo::vm {

// The text of any float, non-finite ones included.
inline std::string f64_bits_text(double d) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (d == 0) d = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(15 - i)] = kHex[(bits >> (4 * i)) & 15];
  return out;
}

// The text of a finite float; 36 for an infinity or NaN.
inline Expected<std::string, ErrorCode> encode_f64_bits_hex(double d) {
  if (!std::isfinite(d)) return unexpected(ErrorCode::Schema);
  return f64_bits_text(d);
}

}  // namespace tuvo::vm
