// Lowercase hexadecimal text of bytes, high nibble first: digests and string_hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The bytes as lowercase hexadecimal text, two digits a byte; empty input gives "".
inline std::string bytes_to_hex(std::string_view bytes) {
  std::string out(2 * bytes.size(), '0');
  write_lower_hex(bytes.data(), bytes.size(), out.data());
  return out;
}

}  // namespace tuvo::platform
