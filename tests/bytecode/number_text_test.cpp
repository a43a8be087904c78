// Number text: the fixed and exponent forms, rounding from the exact binary value, the
// carry that is not renormalised, and the special values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bytecode/number_text.hpp"

namespace tuvo::bytecode::number_text_test {
namespace {

struct Case {
  double value;
  const char* text;
};

TEST(NumberText, Examples) {
  const Case cases[] = {
      {1.5, "1.5"},
      {-0.5, "-0.5"},
      {3.0, "3"},
      {100.0, "100"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.3"},
      {2.0 / 3.0, "0.666666666667"},
      {0.0001, "0.0001"},
      {0.000012345, "1.2345e-05"},
      {123456789012.0, "123456789012"},
      {1e12, "1e+12"},
      {1e100, "1e+100"},
      {-2.5e-300, "-2.5e-300"},
      {999999999999.5, "1000000000000"},
      {9.9999999999995e20, "10e+20"},
      {4.9406564584124654e-324, "4.94065645841e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_to_text(c.value), c.text) << c.text;
}

TEST(NumberText, SpecialValues) {
  EXPECT_EQ(number_to_text(0.0), "0");
  EXPECT_EQ(number_to_text(-0.0), "0");
  EXPECT_EQ(number_to_text(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(number_to_text(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(number_to_text(std::bit_cast<double>(uint64_t{0xFFF0000000000001})), "nan");
  EXPECT_EQ(number_to_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(number_to_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumberText, FormBoundaries) {
  const Case cases[] = {
      // Fixed form for exponents -4 to 11, with 11 - f fraction digits before trimming.
      {0.00012345678901234, "0.000123456789012"},
      {-0.00099999999999999, "-0.001"},
      {1.0, "1"},
      {12.5, "12.5"},
      {-7.0, "-7"},
      {1234567.891, "1234567.891"},
      {99999999999.0, "99999999999"},
      {100000000000.25, "100000000000"},
      {100000000000.5, "100000000000"},  // an exact tie rounds to even
      {100000000001.5, "100000000002"},
      // Exponent form outside them; two-digit minimum exponents.
      {0.00001, "1e-05"},
      {-0.000099999, "-9.9999e-05"},
      {1.5e15, "1.5e+15"},
      {1234567890123.0, "1.23456789012e+12"},
      {1234567890125.0, "1.23456789012e+12"},  // exact tie, even digit kept
      {1234567890135.0, "1.23456789014e+12"},  // exact tie, odd digit rounds up
      {1234567890125.001, "1.23456789013e+12"},
      {std::numeric_limits<double>::max(), "1.79769313486e+308"},
      {std::numeric_limits<double>::min(), "2.22507385851e-308"},
      {-1e-10, "-1e-10"},
      {1e300, "1e+300"},
      {1e-5, "1e-05"},
      {6.02214076e23, "6.02214076e+23"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_to_text(c.value), c.text) << c.text;
}

// The mantissa's digits come from the exact value, not from a rounded floating quotient:
// 1e23 is stored as 99999999999999991611392, and subnormals far below 10^-308 keep their
// true digits (ten to such a power is not even representable).
TEST(NumberText, MantissaDigitsAreExact) {
  EXPECT_EQ(number_to_text(1e23), "1e+23");
  EXPECT_EQ(number_to_text(9.99999999999e22), "9.99999999999e+22");
  EXPECT_EQ(number_to_text(1.23456789012345e-310), "1.23456789012e-310");
  EXPECT_EQ(number_to_text(2 * 4.9406564584124654e-324), "9.88131291682e-324");
}

}  // namespace
}  // namespace tuvo::bytecode::number_text_test
