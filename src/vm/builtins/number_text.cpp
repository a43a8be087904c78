// Number text: positional form with 17 significant digits for moderate magnitudes,
// exponent form otherwise.
#include "vm/builtins/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/fatal.hpp"
#include "vm/values/budget_buffer.hpp"

namespace tuvo::vm::builtins {

namespace {

// Removes trailing '0's of a text that has a decimal point, then a bare trailing point.
size_t strip_zeros_after_point(const char* text, size_t n) {
  while (n > 0 && text[n - 1] == '0') --n;
  if (n > 0 && text[n - 1] == '.') --n;
  return n;
}

// Removes trailing '0's after a decimal point, then a bare trailing point.
size_t strip_fraction_zeros(const char* text, size_t n) {
  if (std::memchr(text, '.', n) == nullptr) return n;
  return strip_zeros_after_point(text, n);
}

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The count of decimal digits of v (1 for 0).
inline int decimal_digits(uint64_t v) noexcept {
  const int t = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return t - (v < kPow10[t]) + 1;
}

// Writes exactly eight digits of v (below 10^8) at o, in 32-bit arithmetic.
inline void put_eight(char* o, uint32_t v) noexcept {
  const uint32_t high = v / 10000;
  const uint32_t low = v - high * 10000;
  std::memcpy(o, kPairs + 2 * (high / 100), 2);
  std::memcpy(o + 2, kPairs + 2 * (high % 100), 2);
  std::memcpy(o + 4, kPairs + 2 * (low / 100), 2);
  std::memcpy(o + 6, kPairs + 2 * (low % 100), 2);
}

// Writes the n decimal digits of v (n = decimal_digits(v), or more for leading zeros) at dst,
// from the right: eight a step while v needs 64 bits, then two a step.
inline void put_digits(char* dst, uint64_t v, int n) noexcept {
  char* o = dst + n;
  while (v >= 100000000) {
    const uint64_t q = v / 100000000;
    o -= 8;
    put_eight(o, uint32_t(v - q * 100000000));
    v = q;
  }
  uint32_t w = uint32_t(v);
  while (w >= 100) {
    const uint32_t q = w / 100;
    o -= 2;
    std::memcpy(o, kPairs + 2 * (w - q * 100), 2);
    w = q;
  }
  if (w >= 10) {
    o -= 2;
    std::memcpy(o, kPairs + 2 * w, 2);
  } else {
    *--o = char('0' + w);
  }
  while (o > dst) *--o = '0';
}

// floor(log10(a)) as the C library's log10 gives it, for a positive normal a. Away from the
// powers of ten (by a relative 2^-36, far beyond log10's error of an ulp or two) the decade
// is told from comparisons; near one, and outside 1e-5..1e18, log10 decides.
int decade(double a) noexcept {
  static constexpr double kTen[] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1,
                                    1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                    1e18, 1e19};
  constexpr int kFirst = -6;
  constexpr double kMargin = 1.0 / 68719476736.0;  // 2^-36
  if (a >= 1e-5 && a < 1e18) {
    uint64_t bits;
    std::memcpy(&bits, &a, 8);
    const int e2 = int((bits >> 52) & 0x7FF) - 1023;
    // floor(e2 * log10(2)), then one step up when a has reached the next power.
    int k = (e2 * 78913) >> 18;
    if (a >= kTen[k + 1 - kFirst]) ++k;
    const double low = kTen[k - kFirst];
    const double high = kTen[k + 1 - kFirst];
    if (a >= low * (1 + kMargin) && a < high * (1 - kMargin)) return k;
  }
  return static_cast<int>(std::floor(std::log10(a)));
}

// The positional text of a with p fraction digits, correctly rounded (ties to even, as
// std::to_chars does), trailing fraction zeros and a bare point removed, for a positive
// normal a whose exact value times 10^p rounds to below 2^64, with p at most 20: a = m * 2^k
// with m below 2^53, so m * 10^p stays below 2^120. Returns the length, or 0 when a falls
// outside that range (the caller then takes std::to_chars).
size_t exact_fixed(double a, int p, char* buf) {
  if (p < 0 || p > 20) return 0;
  uint64_t bits;
  std::memcpy(&bits, &a, 8);
  const int biased = int((bits >> 52) & 0x7FF);
  if (biased == 0 || biased == 0x7FF) return 0;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int k = biased - 1075;  // a = m * 2^k
  using u128 = unsigned __int128;
  const u128 scale = p == 20 ? u128(kPow10[19]) * 10 : u128(kPow10[p]);
  u128 q;
  if (k >= 0) {
    if (k > 11) return 0;  // a would reach 2^64
    q = (u128(m) << k) * scale;
  } else {
    const int s = -k;
    if (s > 120) return 0;
    const u128 num = u128(m) * scale;  // below 2^53 * 10^20 < 2^120
    q = num >> s;
    const u128 rest = num & ((u128(1) << s) - 1);
    const u128 half = u128(1) << (s - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if (q > ~uint64_t{0}) return 0;
  const uint64_t q64 = uint64_t(q);
  if (q64 == 0) return 0;
  // The digits of q; the last p of them are the fraction.
  char digits[24];
  const int n = decimal_digits(q64);
  put_digits(digits, q64, n);
  // Trailing zeros of the fraction go (never into the whole part).
  int kept = p;
  while (kept > 0 && digits[n - (p - kept) - 1] == '0') --kept;
  char* o = buf;
  if (n > p) {
    std::memcpy(o, digits, size_t(n - p));
    o += n - p;
    if (kept > 0) {
      *o++ = '.';
      std::memcpy(o, digits + (n - p), size_t(kept));
      o += kept;
    }
  } else {
    // 0.000ddd: p - n zeros after the point, then the digits (the first is not 0).
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < p - n; ++i) *o++ = '0';
    std::memcpy(o, digits, size_t(kept - (p - n)));
    o += kept - (p - n);
  }
  return size_t(o - buf);
}

}  // namespace

size_t write_whole_digits(uint64_t v, char* dst) noexcept {
  const int n = decimal_digits(v);
  put_digits(dst, v, n);
  return size_t(n);
}

namespace {

// The text being written: kNumberTextCapacity bytes at `bytes`.
struct TextOut {
  char* bytes;
  size_t length = 0;
};

void put(TextOut& out, std::string_view s) {
  if (out.length + s.size() > kNumberTextCapacity) fatal("number text longer than its buffer");
  std::memcpy(out.bytes + out.length, s.data(), s.size());
  out.length += s.size();
}

// Writes the text of x into kNumberTextCapacity bytes at `dst`; returns its length.
size_t write_number_text(double x, char* dst) {
  TextOut out{dst};
  if (std::isnan(x)) {
    put(out, "nan");
    return out.length;
  }
  if (std::isinf(x)) {
    put(out, x > 0 ? "inf" : "-inf");
    return out.length;
  }
  if (x == 0) {
    put(out, "0");
    return out.length;
  }
  const double a = std::fabs(x);
  if (x < 0) put(out, "-");
  // A whole number up to 1e16 has an exponent of 0 to 16, so the positional form below
  // prints its exact digits and strips every fraction digit: the integer text is the same.
  if (a >= 1 && a <= 1e16 && static_cast<double>(static_cast<uint64_t>(a)) == a) {
    out.length += write_whole_digits(static_cast<uint64_t>(a), out.bytes + out.length);
    return out.length;
  }
  const int e = decade(a);
  char buf[64];

  if (e >= -4 && e <= 16) {
    // Exactly 16 - e fraction digits, correctly rounded from the binary value.
    size_t n = exact_fixed(a, 16 - e, buf);
    if (n == 0) {
      auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 16 - e);
      if (r.ec != std::errc()) fatal("number text: fixed conversion failed");
      n = size_t(r.ptr - buf);
      n = strip_fraction_zeros(buf, n);
    }
    put(out, std::string_view(buf, n));
    return out.length;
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
  return out.length;
}

}  // namespace

NumberText number_text(double x) {
  NumberText t;
  t.length = static_cast<uint8_t>(write_number_text(x, t.bytes));
  return t;
}

ErrorCode append_short_text(BudgetBuffer& out, const char* src, size_t n) {
  if (!out.collector && out.capacity - out.length >= kNumberTextCapacity) {
    std::memcpy(out.data + out.length, src, kNumberTextCapacity);  // past n: spare capacity
    out.length += n;
    return ErrorCode::Ok;
  }
  return budget_buffer_append(out, src, n);
}

ErrorCode append_number_text(BudgetBuffer& out, double x) {
  if (!out.collector && out.capacity - out.length >= kNumberTextCapacity) {
    // Straight into the buffer, which has room for the longest text.
    out.length += write_number_text(x, reinterpret_cast<char*>(out.data + out.length));
    return ErrorCode::Ok;
  }
  const NumberText t = number_text(x);
  return budget_buffer_append(out, t.bytes, t.length);
}

void append_number_text(std::string& out, double x) {
  const NumberText t = number_text(x);
  out.append(t.bytes, t.length);
}

}  // namespace tuvo::vm::builtins
