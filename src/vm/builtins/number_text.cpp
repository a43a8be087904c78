// Number text: positional form with 17 significant digits for moderate magnitudes,
// exponent form otherwise.
#include "vm/builtins/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/fatal.hpp"
#include "vm/builtins/budget_buffer.hpp"

namespace tuvo::vm::builtins {

namespace {

// Removes trailing '0's after a decimal point, then a bare trailing point.
size_t strip_fraction_zeros(const char* text, size_t n) {
  if (std::memchr(text, '.', n) == nullptr) return n;
  while (n > 0 && text[n - 1] == '0') --n;
  if (n > 0 && text[n - 1] == '.') --n;
  return n;
}

void put(NumberText& out, std::string_view s) {
  if (out.length + s.size() > kNumberTextCapacity) fatal("number text longer than its buffer");
  std::memcpy(out.bytes + out.length, s.data(), s.size());
  out.length = static_cast<uint8_t>(out.length + s.size());
}

}  // namespace

NumberText number_text(double x) {
  NumberText out;
  if (std::isnan(x)) {
    put(out, "nan");
    return out;
  }
  if (std::isinf(x)) {
    put(out, x > 0 ? "inf" : "-inf");
    return out;
  }
  if (x == 0) {
    put(out, "0");
    return out;
  }
  const double a = std::fabs(x);
  if (x < 0) put(out, "-");
  // A whole number up to 1e16 has an exponent of 0 to 16, so the positional form below
  // prints its exact digits and strips every fraction digit: the integer text is the same.
  if (a >= 1 && a <= 1e16 && static_cast<double>(static_cast<uint64_t>(a)) == a) {
    auto r = std::to_chars(out.bytes + out.length, out.bytes + kNumberTextCapacity,
                           static_cast<uint64_t>(a));
    if (r.ec != std::errc()) fatal("number text: integer conversion failed");
    out.length = static_cast<uint8_t>(r.ptr - out.bytes);
    return out;
  }
  const int e = static_cast<int>(std::floor(std::log10(a)));
  char buf[64];

  if (e >= -4 && e <= 16) {
    // Exactly 16 - e fraction digits, correctly rounded from the binary value.
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 16 - e);
    if (r.ec != std::errc()) fatal("number text: fixed conversion failed");
    put(out, std::string_view(buf, strip_fraction_zeros(buf, size_t(r.ptr - buf))));
    return out;
  }

  // Exponent form. The mantissa digits are the correctly rounded digits of the exact value:
  // 16 significant digits when they read back to the same double (so 1e-05 and 1e+300 stay
  // short), 17 otherwise (17 always read back).
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 15);
  if (r.ec != std::errc()) fatal("number text: exponent conversion failed");
  double back = 0;
  auto parsed = std::from_chars(buf, r.ptr, back);
  if (parsed.ec != std::errc() || back != a) {
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 16);
    if (r.ec != std::errc()) fatal("number text: exponent conversion failed");
  }
  const char* end = r.ptr;
  const char* epos = static_cast<const char*>(std::memchr(buf, 'e', size_t(end - buf)));
  if (epos == nullptr) fatal("number text: exponent missing");
  put(out, std::string_view(buf, strip_fraction_zeros(buf, size_t(epos - buf))));
  // to_chars writes the exponent as "e", a sign and at least two digits.
  put(out, std::string_view(epos, size_t(end - epos)));
  return out;
}

ErrorCode append_number_text(BudgetBuffer& out, double x) {
  const NumberText t = number_text(x);
  return budget_buffer_append(out, t.bytes, t.length);
}

void append_number_text(std::string& out, double x) {
  const NumberText t = number_text(x);
  out.append(t.bytes, t.length);
}

}  // namespace tuvo::vm::builtins
