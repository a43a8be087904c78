// Decimal text to double through std::from_chars, with the out-of-range cases settled.
#include "vm/builtins/decimal_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tuvo::vm::builtins {

namespace {

// Whether a number that from_chars called out of range overflowed (else it underflowed):
// the decimal position of its first nonzero digit plus the exponent decides.
bool overflows(std::string_view t) {
  size_t i = 0;
  long long before = 0;       // significant digits before the point
  long long after_zeros = 0;  // zeros after the point before the first nonzero digit
  bool point = false, found = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    const char c = t[i];
    if (c == '.') {
      point = true;
    } else if (!point) {
      if (found || c != '0') {
        found = true;
        ++before;
      }
    } else if (!found) {
      if (c == '0') {
        ++after_zeros;
      } else {
        found = true;
      }
    }
  }
  long long exp10 = 0;
  if (i < t.size()) {
    size_t k = i + 1;
    bool neg = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
    for (; k < t.size(); ++k) {
      if (exp10 < 1'000'000'000'000LL) exp10 = exp10 * 10 + (t[k] - '0');
    }
    if (neg) exp10 = -exp10;
  }
  const long long pos = before > 0 ? before : -after_zeros;
  return pos + exp10 > 0;
}

}  // namespace

double decimal_to_double(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                           std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    value = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace tuvo::vm::builtins
