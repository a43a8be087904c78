/*
 * Checks the helpers that turn a builtin's arguments into C++ values: a number into an index, a
 * slot into a string view, and the test of the argument count. A wrong kind, a wrong count and a
 * number that is negative, fractional or NaN all give Type.
 */
#include "vm/builtins/host_args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tuvo::vm::builtins::host_args_test {
namespace {

TEST(HostArgs, IndexMustBeAWholeNonNegativeNumber) {
  struct Case {
    double x;
    ErrorCode code;
    uint64_t value;
  } cases[] = {
      {0, ErrorCode::Ok, 0},
      {-0.0, ErrorCode::Ok, 0},
      {3, ErrorCode::Ok, 3},
      {9007199254740992.0, ErrorCode::Ok, 9007199254740992ull},
      {2.5, ErrorCode::Type, 0},
      {-1, ErrorCode::Type, 0},
      {std::nan(""), ErrorCode::Type, 0},
      {-std::numeric_limits<double>::infinity(), ErrorCode::Type, 0},
      // Passes the test and saturates; the caller's range test then refuses it.
      {std::numeric_limits<double>::infinity(), ErrorCode::Ok, UINT64_MAX},
      {1e30, ErrorCode::Ok, UINT64_MAX},
  };
  for (const Case& c : cases) {
    // The nonzero start value shows that a successful conversion writes its output even in the
    // rows that expect 0.
    uint64_t out = 12345;
    EXPECT_EQ(index_from_number(c.x, &out), c.code) << c.x;
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(out, c.value) << c.x;
    }
  }
}

TEST(HostArgs, KindsAreTestedOnTheSlot) {
  uint64_t n = 0;
  // A boolean is not converted: true is refused rather than read as index 1.
  EXPECT_EQ(index_argument(Slot(Value::boolean(true)), &n), ErrorCode::Type);
  EXPECT_EQ(index_argument(Slot(Value::number(7)), &n), ErrorCode::Ok);
  EXPECT_EQ(n, 7u);
  std::string_view s;
  EXPECT_EQ(string_argument(Slot(Value::number(1)), &s), ErrorCode::Type);
  EXPECT_EQ(string_argument(Slot(), &s), ErrorCode::Type);
  EXPECT_EQ(check_arg_count(2, 2), ErrorCode::Ok);
  EXPECT_EQ(check_arg_count(1, 2), ErrorCode::Type);
}

}  // namespace
}  // namespace tuvo::vm::builtins::host_args_test
