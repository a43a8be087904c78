// Lowercase hexadecimal text of bytes, high nibble first: digests and string_hex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvo::platform {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes 2 × size characters to `out`.
inline void write_lower_hex(const void* data, size_t size, char* out) noexcept {
  const auto* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kLowerHexDigits[b[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[b[i] & 0x0f];
  }
}

}  // namespace tuvo::platform
