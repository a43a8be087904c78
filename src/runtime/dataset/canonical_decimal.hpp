// Canonical decimal: the text of an unsigned 64-bit count, revision or key in stored dataset
// records. ASCII digits only, no sign, no leading zero unless the text is "0".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tuvo::runtime {

// The value of a canonical decimal below 2^64, or none.
inline std::optional<uint64_t> parse_canonical_decimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace tuvo::runtime
