// The host calls lazy_bound and surprisal, through programs and at the handler.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vm/prob/scalar_calls.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::scalar_calls_test {
namespace {

using namespace tuvo::vm::prob_testing;

using ScalarCalls = ProbValues;

// Runs the two host calls as assembled programs, comparing error code and printed text, then calls
// the surprisal handler directly, where the exact double, its sign and the untouched output of a
// refusal can be seen. The program table covers argument kinds and counts as well as values, and
// the second table covers the edges of the number range.
TEST_F(ScalarCalls, Programs) {
  auto surprisal_of = [](const std::string& p) {
    return "LOAD_CONST R0 " + p + "\nHOST_CALL surprisal R0 1 R1\nPRINT R1\n";
  };
  const ProgramCase cases[] = {
      {"bound", "LOAD_CONST R0 2.9\nLAZY R1 f R0\nHOST_CALL lazy_bound R1 1 R2\nPRINT R2\n",
       ErrorCode::Ok, "2\n"},
      {"bound of a number", "LOAD_CONST R0 2\nHOST_CALL lazy_bound R0 1 R2\n", ErrorCode::Type,
       ""},
      {"bound with two", "LOAD_CONST R0 2\nLAZY R1 f R0\nHOST_CALL lazy_bound R1 2 R2\n",
       ErrorCode::Type, ""},
      {"half", surprisal_of("0.5"), ErrorCode::Ok, "0.69314718056\n"},
      {"two", surprisal_of("2"), ErrorCode::Ok, "-0.69314718056\n"},
      {"one", surprisal_of("1"), ErrorCode::Ok, "0\n"},
      {"zero", surprisal_of("0"), ErrorCode::Ok, "inf\n"},
      {"negative", surprisal_of("-0.5"), ErrorCode::InvalidParameters, ""},
      {"string", surprisal_of("p"), ErrorCode::Type, ""},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every program gets the same tail. f returns its one argument, so the lazy value built from
    // 2.9 has a plain number behind it, and its bound prints as 2.
    auto r = run_program(c.program + "HALT\n.function f 1 1\nRETURN R0\n");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(ScalarCalls, SurprisalValues) {
  struct Case {
    double p;
    ErrorCode code;
    double result;
  } cases[] = {
      {1, ErrorCode::Ok, 0},
      {0.5, ErrorCode::Ok, -std::log(0.5)},
      {0, ErrorCode::Ok, INFINITY},
      {-0.0, ErrorCode::Ok, INFINITY},  // not below zero
      {-1e-300, ErrorCode::InvalidParameters, 0},
      {-INFINITY, ErrorCode::InvalidParameters, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    Slot arg = num(c.p);
    // 42 is a marker: a refused call must leave it in place.
    Slot out(Value::number(42));
    ASSERT_EQ(surprisal(*vm_, &arg, 1, out), c.code);
    if (c.code != ErrorCode::Ok) {
      EXPECT_EQ(out.value.as_number(), 42);
      continue;
    }
    EXPECT_EQ(out.value.as_number(), c.result);
    // An equality test cannot tell -0.0 from 0, and negating log(1) gives -0.0, so the sign is
    // checked separately for p = 1.
    EXPECT_FALSE(std::signbit(out.value.as_number()));
  }
}

}  // namespace
}  // namespace tuvo::vm::scalar_calls_test
