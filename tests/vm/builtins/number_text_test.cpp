/*
 * Checks the text made from doubles in two ways: against listed strings, and by properties over
 * generated values. The listed cases fix where positional form gives way to an exponent, and how
 * zero, NaN and the infinities read. Generated values either go back through strtod and must give
 * an equal double, or are compared with std::to_chars. Raw bit patterns let the tests step to
 * adjacent doubles, and the generators have fixed seeds, so a failing value comes up again.
 */
#include "vm/builtins/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <ios>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tuvo::vm::builtins::number_text_test {
namespace {

std::string text(double x) { return std::string(number_text(x).view()); }

double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
uint64_t to_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

TEST(NumberText, FixedExamples) {
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {0.1, "0.10000000000000001"},
      {1.0 / 3.0, "0.33333333333333331"},
      {0.3, "0.29999999999999999"},
      {100, "100"},
      {-2.5, "-2.5"},
      {123456789.123, "123456789.123"},
      {9007199254740992.0, "9007199254740992"},
      {1e16, "10000000000000000"},
      {0.0001, "0.0001"},
      {1, "1"},
      {-7, "-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.x), c.expected) << c.expected;
}

// Exponents have a sign and at least two digits. 1e17 and 0.00001 are the first powers of ten past
// the positional range on either side.
TEST(NumberText, ExponentExamples) {
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {1e17, "1e+17"},     {1e21, "1e+21"},       {0.00001, "1e-05"},   {1.5e-7, "1.5e-07"},
      {1.5e17, "1.5e+17"}, {1e300, "1e+300"},     {-1e-5, "-1e-05"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.x), c.expected) << c.expected;
}

TEST(NumberText, SpecialValues) {
  EXPECT_EQ(text(std::nan("")), "nan");
  EXPECT_EQ(text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(text(0.0), "0");
  EXPECT_EQ(text(-0.0), "0");
}

TEST(NumberText, SmallestSubnormal) {
  const std::string t = text(std::numeric_limits<double>::denorm_min());
  // Only the leading digits and the exponent are fixed here; the digits between them are left
  // open.
  EXPECT_EQ(t.rfind("4.94065645841246", 0), 0u) << t;
  // The size check keeps size() - 5 from wrapping below zero.
  EXPECT_TRUE(t.size() > 4 && t.substr(t.size() - 5) == "e-324") << t;
}

// 1e23 is not representable; dividing by a rounded power of ten used to print a mantissa
// below 1 ("0.9999999999999998e+23") that read back to a different number.
TEST(NumberText, NonRepresentablePowersOfTenReadBack) {
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {1e23, "9.999999999999999e+22"}, {1e22, "1e+22"},   {1e25, "1e+25"},
      {1e-7, "1e-07"},                 {1e-300, "1e-300"}, {1e308, "1e+308"},
  };
  for (const Case& c : cases) {
    const std::string t = text(c.x);
    EXPECT_EQ(t, c.expected);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), c.x) << t;
  }
}

void expect_reads_back(double x) {
  const std::string t = text(x);
  // Compares exactly, with no tolerance. A failed ASSERT leaves just this helper, so the caller's
  // loop goes on to its next value.
  ASSERT_EQ(std::strtod(t.c_str(), nullptr), x) << t << " bits " << std::hex << to_bits(x);
}

TEST(NumberText, RandomDoublesReadBack) {
  std::mt19937_64 gen(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Raw patterns spread evenly over the binary exponents, so very small and very large values
    // are as likely as ordinary ones.
    const double x = from_bits(gen());
    if (!std::isfinite(x) || x == 0) continue;
    expect_reads_back(x);
  }
}

TEST(NumberText, ModerateMagnitudesReadBackWithSeventeenDigits) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Values run from about 1e-6 to just under 1e19, across both ends of the positional range.
  std::uniform_int_distribution<int> exponent(-6, 18);
  for (int i = 0; i < 100000; ++i) {
    const double x = mantissa(gen) * std::pow(10.0, exponent(gen));
    expect_reads_back(x);
    expect_reads_back(-x);
  }
}

TEST(NumberText, NeighboursOfPowersOfTenAndSubnormalsReadBack) {
  for (int k = -323; k <= 308; ++k) {
    const double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    for (int d = -3; d <= 3; ++d) {
      // Adding to the bits of a positive double moves to a neighbour; a negative d wraps as
      // unsigned and so subtracts. For 1e-323, whose bits are 2, d = -2 gives zero and d = -3
      // gives all ones, a NaN; the check below skips both.
      const uint64_t b = to_bits(p) + static_cast<uint64_t>(int64_t{d});
      const double x = from_bits(b);
      if (!std::isfinite(x) || x <= 0) continue;
      expect_reads_back(x);
    }
  }
  for (uint64_t b = 1; b < 5000; ++b) expect_reads_back(from_bits(b));
}

// Whole numbers up to 1e16 take a shorter route than the positional form; its text must be
// the same, and its neighbours past the bound keep the general rule.
TEST(NumberText, WholeNumbersAndTheirBounds) {
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 rounds to 2^53
      {9007199254740994.0, "9007199254740994"},
      {-9007199254740991.0, "-9007199254740991"},
      {1e16, "10000000000000000"},
      {10000000000000002.0, "10000000000000002"},
      {99999999999999984.0, "9.999999999999998e+16"},
      {1.5, "1.5"},
      {0.5, "0.5"},
      {4294967296.5, "4294967296.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.x), c.expected) << c.expected;
}

TEST(NumberText, WholeNumbersPrintTheirExactDigits) {
  std::vector<double> xs;
  for (int k = 0; k <= 16; ++k) {
    const double p = std::pow(10.0, k);
    // Above 2^53 doubles are 2 apart, so some sums round: 1e16 + 1 becomes 1e16 again.
    for (int d = -3; d <= 3; ++d) xs.push_back(p + d);
  }
  for (int k = 0; k <= 53; ++k) {
    const double p = std::ldexp(1.0, k);
    for (int d = -2; d <= 2; ++d) xs.push_back(p + d);
  }
  std::mt19937_64 gen(11);
  for (int i = 0; i < 20000; ++i) xs.push_back(static_cast<double>(gen() >> (gen() % 64)));
  for (double x : xs) {
    if (x < 1 || x > 1e16) continue;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 0);
    const std::string digits(buf, r.ptr);
    EXPECT_EQ(text(x), digits);
    EXPECT_EQ(text(-x), "-" + digits);
  }
}

// The positional form's digits are exact integer arithmetic on the binary value; they must
// equal the general correctly rounded conversion with the same count of fraction digits,
// ties to even included (1 + 2^-17 ends in an exact half at the 16th fraction digit).
TEST(NumberText, PositionalDigitsEqualTheGeneralConversion) {
  // The tie in the first value goes to the even digit: 1.00000762939453125 becomes
  // 1.0000076293945312.
  std::vector<double> xs = {1 + std::ldexp(1.0, -17), 0.0001, 0.00010000000000000002,
                            9.9999999999999995e-05, 0.5, 2.5, 999.99999999999989,
                            99999999999999984.0, 1e16 + 2, 123.456};
  std::mt19937_64 gen(31);
  for (int i = 0; i < 300000; ++i) {
    switch (i % 4) {
      case 0: xs.push_back(from_bits(gen() >> 1)); break;
      case 1: xs.push_back(double(gen() % 1000000) / 997.0); break;
      case 2:  // few significant bits: exact halves at the rounding digit
        xs.push_back(std::ldexp(1.0 + std::ldexp(double(gen() % 4096), -int(gen() % 60)),
                                int(gen() % 72) - 14));
        break;
      default: {  // neighbours of powers of ten, and of the points a relative 2^-36 away
        static const double kNear[] = {1, 1 + std::ldexp(1.0, -36), 1 - std::ldexp(1.0, -36)};
        const double p = std::pow(10.0, int(gen() % 23) - 5) * kNear[gen() % 3];
        xs.push_back(from_bits(to_bits(p) + uint64_t(int64_t(gen() % 9) - 4)));
      }
    }
  }
  int checked = 0;
  for (double x : xs) {
    if (!(x >= 1e-4 && x < 1e17)) continue;
    // log10 can round up to a whole number: 99999999999999984 is below 1e17 but gives 17, so it is
    // skipped here. WholeNumbersAndTheirBounds expects the exponent form for it.
    const int e = static_cast<int>(std::floor(std::log10(x)));
    if (e < -4 || e > 16) continue;
    char buf[64];
    // 16 - e fraction digits make 17 significant ones: for 123.456, e is 2, so 14 digits follow
    // the three before the point.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 16 - e);
    std::string want(buf, r.ptr);
    // Whole numbers of 17 digits have no point here, and stripping their zeros would turn
    // 10000000000000000 into 1.
    if (want.find('.') != std::string::npos) {
      while (want.back() == '0') want.pop_back();
      if (want.back() == '.') want.pop_back();
    }
    ASSERT_EQ(text(x), want) << std::hexfloat << x;
    ASSERT_EQ(text(-x), "-" + want) << std::hexfloat << x;
    ++checked;
  }
  // Many generated values fall outside the range, so this catches filters that leave too few
  // compared.
  EXPECT_GT(checked, 200000);
}

TEST(NumberText, AppendsToPlainText) {
  std::string out = "x=";
  append_number_text(out, 0.5);
  EXPECT_EQ(out, "x=0.5");
}

}  // namespace
}  // namespace tuvo::vm::builtins::number_text_test
