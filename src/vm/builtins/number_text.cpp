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

// Writes the digits of a fixed-form text of a with p fraction digits, correctly rounded
// (ties to even, as std::to_chars does), for a positive normal a whose exact value times
// 10^p rounds to below 2^64, with p at most 19: a = m * 2^k with m below 2^53, so m * 10^p
// stays below 2^117. Returns the length, or 0 when a falls outside that range (the caller
// then takes std::to_chars).
size_t exact_fixed(double a, int p, char* buf) {
  static constexpr uint64_t kPow10[] = {1ull,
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
  if (p < 0 || p > 19) return 0;
  uint64_t bits;
  std::memcpy(&bits, &a, 8);
  const int biased = int((bits >> 52) & 0x7FF);
  if (biased == 0 || biased == 0x7FF) return 0;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int k = biased - 1075;  // a = m * 2^k
  using u128 = unsigned __int128;
  const u128 scale = kPow10[p];
  u128 q;
  if (k >= 0) {
    if (k > 11) return 0;  // a would reach 2^64
    q = (u128(m) << k) * scale;
  } else {
    const int s = -k;
    if (s > 120) return 0;
    const u128 num = u128(m) * scale;  // below 2^53 * 10^19 < 2^117
    q = num >> s;
    const u128 rest = num & ((u128(1) << s) - 1);
    const u128 half = u128(1) << (s - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  // The whole part and p fraction digits, in 64-bit arithmetic.
  if (q > ~uint64_t{0}) return 0;
  const uint64_t q64 = uint64_t(q);
  const uint64_t whole = q64 / kPow10[p];
  uint64_t frac = q64 - whole * kPow10[p];
  auto r = std::to_chars(buf, buf + 24, whole);
  char* o = r.ptr;
  if (p > 0) {
    *o++ = '.';
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    int i = p;
    for (; i >= 2; i -= 2) {
      const unsigned pair = unsigned(frac % 100);
      frac /= 100;
      o[i - 2] = kPairs[2 * pair];
      o[i - 1] = kPairs[2 * pair + 1];
    }
    if (i == 1) o[0] = char('0' + int(frac % 10));
    o += p;
  }
  return size_t(o - buf);
}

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
    auto r = std::to_chars(out.bytes + out.length, out.bytes + kNumberTextCapacity,
                           static_cast<uint64_t>(a));
    if (r.ec != std::errc()) fatal("number text: integer conversion failed");
    out.length = size_t(r.ptr - out.bytes);
    return out.length;
  }
  const int e = static_cast<int>(std::floor(std::log10(a)));
  char buf[64];

  if (e >= -4 && e <= 16) {
    // Exactly 16 - e fraction digits, correctly rounded from the binary value.
    size_t n = exact_fixed(a, 16 - e, buf);
    if (n == 0) {
      auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 16 - e);
      if (r.ec != std::errc()) fatal("number text: fixed conversion failed");
      n = size_t(r.ptr - buf);
    }
    // With fraction digits the text has its point, so the zeros strip without a search.
    n = 16 - e > 0 ? strip_zeros_after_point(buf, n) : strip_fraction_zeros(buf, n);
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
