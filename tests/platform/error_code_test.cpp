/*
 * Checks the table that maps error numbers to names, variant names and categories. Chosen rows pin
 * exact values where the category changes or the range ends, and a sweep over the whole range
 * checks the naming rule and that no name is used twice. Each number first passes through
 * error_code_from_u32, which fills an ErrorCode that the lookup functions then take.
 */
#include "platform/error_code.hpp"

#include <gtest/gtest.h>

namespace tuvo::error_code_test {
namespace {

TEST(ErrorCode, NamesAndCategoriesAtTheEdgesOfTheTable) {
  struct Case {
    uint32_t code;
    const char* name;
    const char* variant;
    const char* category;
  };
  // Rows sit on both sides of a category change: 4 is type and 5 bytecode, 14 is still bytecode
  // and 15 io. A shifted entry would show up here.
  const Case cases[] = {
      {0, "TUVO_OK", "Ok", "none"},
      {1, "TUVO_ERR_INVALID_STATE", "InvalidState", "validation"},
      {4, "TUVO_ERR_TYPE", "Type", "type"},
      {5, "TUVO_ERR_REGISTER", "Register", "bytecode"},
      {14, "TUVO_ERR_INCOMPATIBLE_FORMAT", "IncompatibleFormat", "bytecode"},
      {15, "TUVO_ERR_IO", "Io", "io"},
      {16, "TUVO_ERR_OOM", "Oom", "resource-limit"},
      {17, "TUVO_ERR_LIMIT", "Limit", "resource-limit"},
      {18, "TUVO_ERR_TASK", "Task", "task"},
      {19, "TUVO_ERR_CANCELLED", "Cancelled", "cancellation"},
      {20, "TUVO_ERR_TIMEOUT", "Timeout", "timeout"},
      {21, "TUVO_ERR_INVALID_TRANSFORM_RESULT", "InvalidTransformResult", "validation"},
      {23, "TUVO_ERR_UNSUPPORTED_EXACT_MEASUREMENT", "UnsupportedExactMeasurement", "unsupported"},
      {25, "TUVO_ERR_BUDGET_EXHAUSTED", "BudgetExhausted", "resource-limit"},
      {27, "TUVO_ERR_PARSE", "Parse", "parse"},
      {28, "TUVO_ERR_ASSERTION", "Assertion", "assertion"},
      {30, "TUVO_ERR_UNRESOLVED_VALUE", "UnresolvedValue", "resolution"},
      {31, "TUVO_ERR_PATH_LIMIT", "PathLimit", "resource-limit"},
      {32, "TUVO_ERR_CAPABILITY", "Capability", "validation"},
      {47, "TUVO_ERR_NETWORK", "Network", "validation"},
  };
  for (const Case& c : cases) {
    ErrorCode code;
    // The lookups below read code, which is only filled on success, so a failure has to stop the
    // test.
    ASSERT_TRUE(error_code_from_u32(c.code, &code)) << c.code;
    EXPECT_EQ(error_code_name(code), c.name);
    EXPECT_EQ(error_code_variant_name(code), c.variant);
    EXPECT_EQ(error_code_category(code), c.category) << c.code;
  }
}

TEST(ErrorCode, NoValueAbove47) {
  ErrorCode code;
  EXPECT_FALSE(error_code_from_u32(48, &code));
  EXPECT_TRUE(error_code_from_u32(47, &code));
}

TEST(ErrorCode, EveryNameIsDistinctAndPrefixed) {
  // Starts at 1 because TUVO_OK lacks the error prefix, which is nine characters long.
  for (uint32_t i = 1; i < kErrorCodeCount; ++i) {
    ErrorCode a;
    error_code_from_u32(i, &a);
    EXPECT_EQ(error_code_name(a).substr(0, 9), "TUVO_ERR_");
    // Going only up to i compares each pair once; starting at 0 includes TUVO_OK.
    for (uint32_t j = 0; j < i; ++j) {
      ErrorCode b;
      error_code_from_u32(j, &b);
      EXPECT_NE(error_code_name(a), error_code_name(b));
    }
  }
}

}  // namespace
}  // namespace tuvo::error_code_test
