// Number text: twelve significant digits, trailing zeros dropped, exponent form outside
// 1e-4 .. 1e12. Every digit is correctly rounded from the exact binary value: the fixed form
// and the small-magnitude mantissa come straight from printf's exact conversion, and the
// large-magnitude mantissa is rounded here from printf's exact integer digits, so no
// floating division (and no underflow of ten to a negative power) is involved.
#include "bytecode/number_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tuvo::bytecode {
namespace {

// Removes trailing zeros after a decimal point, then the point if it is left last. Only the
// part of `s` from `from` on is looked at.
void trim(std::string& s, size_t from) {
  if (s.find('.', from) == std::string::npos) return;
  while (s.size() > from && s.back() == '0') s.pop_back();
  if (s.size() > from && s.back() == '.') s.pop_back();
}

// Decimal digits of a non-negative integer, kept in a fixed buffer with room for a carry.
struct Digits {
  char buf[400];
  size_t begin = 1;  // buf[0] is kept free for a carry into a new leading digit
  size_t end = 1;

  void push(char d) { buf[end++] = d; }
  size_t size() const { return end - begin; }
  void increment() {
    for (size_t i = end; i-- > begin;) {
      if (buf[i] != '9') {
        ++buf[i];
        return;
      }
      buf[i] = '0';
    }
    buf[--begin] = '1';
  }
  void strip_leading_zeros() {
    while (size() > 1 && buf[begin] == '0') ++begin;
  }
};

// The integer nearest to m * 10^(11 - f) (ties to even), as decimal digits without leading
// zeros. Called for the exponent form only, so f is below -4 or above 11.
void scaled_digits(double m, int f, Digits& q) {
  // Large enough for the exact expansion of any double of 1e12 or more with 20 fraction
  // digits, and for the 335 fraction digits that the smallest subnormal needs.
  char buf[400];
  if (f < 0) {
    // Rounding at 10^(f - 11) is rounding to 11 - f fraction digits, which printf does
    // exactly; m < 1 here, so the digits are "0." and the fraction.
    std::snprintf(buf, sizeof buf, "%.*f", 11 - f, m);
    for (const char* p = buf; *p; ++p) {
      if (*p != '.') q.push(*p);
    }
  } else {
    // A double of 1e12 or more has at most 13 binary fraction digits, so 20 decimal
    // fraction digits print it exactly; round those exact digits at 10^(f - 11) here.
    std::snprintf(buf, sizeof buf, "%.20f", m);
    const size_t point = std::strchr(buf, '.') - buf;
    const size_t drop = static_cast<size_t>(f - 11);
    const size_t keep = point > drop ? point - drop : 0;
    for (size_t i = 0; i < keep; ++i) q.push(buf[i]);
    if (q.size() == 0) q.push('0');
    // The dropped digits: the integer digits after `keep` (with leading zeros when fewer
    // than `drop` remain), then the fraction.
    const size_t pad = drop > point - keep ? drop - (point - keep) : 0;
    char first = pad > 0 ? '0' : (keep < point ? buf[keep] : buf[point + 1]);
    bool up = false;
    if (first > '5') {
      up = true;
    } else if (first == '5') {
      bool beyond = false;
      for (size_t i = keep + 1; buf[i] && !beyond; ++i) beyond = buf[i] != '0' && buf[i] != '.';
      const bool odd = (q.buf[q.end - 1] - '0') & 1;
      up = beyond || odd;
    }
    if (up) q.increment();
  }
  q.strip_leading_zeros();
}

}  // namespace

std::string number_to_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return "0";
  std::string out = std::signbit(value) ? "-" : "";
  const size_t from = out.size();
  const double m = std::fabs(value);
  const int f = static_cast<int>(std::floor(std::log10(m)));

  if (f >= -4 && f <= 11) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", 11 - f, m);
    out.append(buf);
    trim(out, from);
    return out;
  }

  // Exponent form: the mantissa m / 10^f with 11 fraction digits, not renormalised when
  // rounding carries into a new digit ("10e+20").
  Digits q;
  scaled_digits(m, f, q);
  const std::string_view digits(q.buf + q.begin, q.size());
  if (digits.size() > 11) {
    out.append(digits.substr(0, digits.size() - 11));
    out.push_back('.');
    out.append(digits.substr(digits.size() - 11));
  } else {
    out.append("0.");
    out.append(11 - digits.size(), '0');
    out.append(digits);
  }
  trim(out, from);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", f < 0 ? '-' : '+', f < 0 ? -f : f);
  out.append(exp);
  return out;
}

}  // namespace tuvo::bytecode
