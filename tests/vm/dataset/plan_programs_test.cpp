// Dataset plans built and run by assembled programs in plain mode: the printed rows compared
// byte for byte, the building checks of every plan call, and the failures of materialising.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"

namespace tuvo::vm::plan_programs_test {
namespace {

using namespace hostcall_testing;

// A row: its cells as (name, LOAD_CONST literal).
using Row = std::vector<std::pair<std::string, std::string>>;

// Text that leaves an array of the rows in `dest`, using registers from 40 upwards.
std::string rows_text(const std::vector<Row>& rows, const std::string& dest = "R1") {
  // For one row {id: 1, a: 5} the text loads id, 1, a and 5 into R100 to R103, calls map_new on
  // those four registers into R40, and ends with ARRAY_NEW R1 R40 1. With no rows only an
  // ARRAY_NEW of 0 elements remains.
  std::string t;
  // A cell takes two registers and rows do not share them. program gives main 250 registers, so
  // R100 to R249 have room for 75 cells over all the rows.
  uint32_t reg = 100;
  // Row i has its map in R40+i, so 60 rows fit before the cells at R100. A second call in the same
  // program starts again at both numbers, so a body must keep what it still needs below R40.
  const uint32_t first = 40;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Taken before the cells advance reg, because map_new is given the first register of the row's
    // run.
    const uint32_t start = reg;
    // Cells are loaded in the order written, and the expected outputs rely on that column order.
    for (const auto& [name, literal] : rows[i]) {
      t += "LOAD_CONST R" + std::to_string(reg++) + " " + name + "\n";
      t += "LOAD_CONST R" + std::to_string(reg++) + " " + literal + "\n";
    }
    // The count is in registers, a name and a value per cell, hence twice the number of cells.
    t += "HOST_CALL map_new R" + std::to_string(start) + " " +
         std::to_string(2 * rows[i].size()) + " R" + std::to_string(first + i) + "\n";
  }
  // ARRAY_NEW reads consecutive registers, which is why the maps stand side by side from R40.
  t += "ARRAY_NEW " + dest + " R" + std::to_string(first) + " " + std::to_string(rows.size()) +
       "\n";
  return t;
}

// A program: main (rows in R1, then `body`), then the extra functions.
std::string program(const std::vector<Row>& rows, const std::string& body,
                    const std::string& functions = "") {
  // HALT follows the body directly, so a body must end with a newline. The extra functions come
  // after main's HALT and are reached only by name, through LOAD_FUNCTION or LAZY.
  return ".function main 0 250\n" + rows_text(rows) + body + "HALT\n" + functions;
}

Outcome run(const std::string& text) { return run_program(text); }

// Each case builds its plan with host calls, then materialises or explains it and prints the
// result. Some bodies do so twice with the same plan register, which also checks that running a
// plan does not use it up.
TEST(DatasetPrograms, RowWiseOperationsPrintExactly) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    // A host call names its first argument register, the argument count and the destination, so
    // arguments must sit side by side. That is the reason for the MOVEs: the first sort case saves
    // the key from R3 to R4 before the plan overwrites R3.
    std::string body;
    // Definitions the body refers to by name; a parameter arrives in R0. A function must copy the
    // key or index it needs before R0 or R1 is overwritten, as big and twice do before map_get.
    std::string functions;
    // Covers all PRINTs of the body, one line each. Strings that are values print without quotes
    // while column names have them.
    std::string output;
  };
  // One key of each kind, out of order. The expected result is null, then 1 and 2, then true, then
  // x: numbers are ordered by value within their kind, and the kinds themselves are ordered null,
  // number, boolean, string.
  const std::vector<Row> five = {{{"k", "2"}}, {{"k", "x"}}, {{"k", "1"}}, {{"k", "null"}},
                                 {{"k", "true"}}};
  // The NaN case pins how rows move, not just the final order. Keys 1, nan, 1, 0 (rows a, b, c, d)
  // give a, b, d, c: d passes c because 0 < 1, then stops at b because NaN counts as equal, so a
  // stays first although its key is larger. In the join case the right a = 6 replaces the left 5
  // in the left column's place; the second join gives two rows for the two right rows with id 1,
  // and none for id 2.
  const Case cases[] = {
      {"sort by kind rank, then value",
       five,
       "LOAD_CONST R3 k\nHOST_CALL dataset R1 1 R2\nMOVE R4 R3\nMOVE R3 R2\n"
       "HOST_CALL dataset_sort R3 2 R5\nHOST_CALL dataset_materialize R5 1 R6\nPRINT R6\n",
       "",
       "[{\"k\": null}, {\"k\": 1}, {\"k\": 2}, {\"k\": true}, {\"k\": x}]\n"},
      {"equal keys and NaN keep their input order",
       {{{"k", "1"}, {"i", "a"}}, {{"k", "nan"}, {"i", "b"}}, {{"k", "1"}, {"i", "c"}},
        {{"k", "0"}, {"i", "d"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_CONST R4 k\nHOST_CALL dataset_sort R3 2 R5\n"
       "HOST_CALL dataset_materialize R5 1 R6\nPRINT R6\n",
       "",
       "[{\"k\": 1, \"i\": a}, {\"k\": nan, \"i\": b}, {\"k\": 0, \"i\": d}, {\"k\": 1, \"i\": c}]\n"},
      {"select reorders and a repeated name keeps its first place",
       {{{"a", "1"}, {"b", "2"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_CONST R10 b\nLOAD_CONST R11 a\nLOAD_CONST R12 b\n"
       "ARRAY_NEW R4 R10 3\nHOST_CALL dataset_select R3 2 R5\n"
       "HOST_CALL dataset_materialize R5 1 R6\nPRINT R6\n",
       "",
       "[{\"b\": 2, \"a\": 1}]\n"},
      {"limit truncates; zero keeps none",
       {{{"i", "1"}}, {{"i", "2"}}, {{"i", "3"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_CONST R4 2.9\nHOST_CALL dataset_limit R3 2 R5\n"
       "HOST_CALL dataset_materialize R5 1 R6\nPRINT R6\nLOAD_CONST R4 0\n"
       "HOST_CALL dataset_limit R3 2 R5\nHOST_CALL dataset_materialize R5 1 R6\nPRINT R6\n",
       "",
       "[{\"i\": 1}, {\"i\": 2}]\n[]\n"},
      {"a filter false for every row gives no rows",
       {{{"i", "1"}}, {{"i", "2"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_FUNCTION R4 never\nHOST_CALL dataset_filter R3 2 R5\n"
       "HOST_CALL dataset_materialize R5 1 R6\nPRINT R6\n",
       ".function never 1 2\nLOAD_CONST R1 false\nRETURN R1\n",
       "[]\n"},
      {"filter keeps rows the predicate accepts, map replaces them",
       {{{"i", "1"}}, {{"i", "5"}}, {{"i", "3"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_FUNCTION R4 big\nHOST_CALL dataset_filter R3 2 R5\n"
       "MOVE R7 R5\nLOAD_FUNCTION R8 twice\nHOST_CALL dataset_map R7 2 R9\n"
       "HOST_CALL dataset_materialize R9 1 R6\nPRINT R6\n",
       ".function big 1 4\nLOAD_CONST R1 i\nMOVE R2 R1\nMOVE R1 R0\nHOST_CALL map_get R1 2 R3\n"
       "LOAD_CONST R1 2\nCOMPARE R3 > R1 R2\nRETURN R2\n"
       ".function twice 1 4\nLOAD_CONST R1 i\nMOVE R2 R1\nMOVE R1 R0\nHOST_CALL map_get R1 2 R3\n"
       "BINARY R3 + R3 R1\nRETURN R1\n",
       "[10, 6]\n"},
      {"explain of a filter over three rows",
       {{{"i", "1"}}, {{"i", "2"}}, {{"i", "3"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_FUNCTION R4 keep\nHOST_CALL dataset_filter R3 2 R5\n"
       "HOST_CALL dataset_explain R5 1 R6\nPRINT R6\n",
       ".function keep 1 2\nLOAD_CONST R1 true\nRETURN R1\n",
       "{\"op\": filter, \"source\": {\"op\": source, \"rows\": 3}, \"function\": function(1)}\n"},
      {"group_by then count and sum",
       {{{"city", "a"}, {"n", "1"}}, {{"city", "b"}, {"n", "2"}}, {{"city", "a"}, {"n", "3"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_CONST R4 city\nHOST_CALL dataset_group_by R3 2 R5\n"
       "LOAD_CONST R10 count\nARRAY_NEW R8 R10 1\nMOVE R7 R5\nHOST_CALL dataset_aggregate R7 2 R9\n"
       "HOST_CALL dataset_materialize R9 1 R6\nPRINT R6\n"
       "LOAD_CONST R10 sum\nLOAD_CONST R11 n\nARRAY_NEW R8 R10 2\n"
       "HOST_CALL dataset_aggregate R7 2 R9\nHOST_CALL dataset_materialize R9 1 R6\nPRINT R6\n",
       "",
       "[{\"city\": a, \"count\": 2}, {\"city\": b, \"count\": 1}]\n"
       "[{\"city\": a, \"sum\": 4}, {\"city\": b, \"sum\": 2}]\n"},
      {"min, max and mean over groups",
       {{{"g", "1"}, {"n", "4"}}, {{"g", "1"}, {"n", "2"}}, {{"g", "2"}, {"n", "7"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_CONST R4 g\nHOST_CALL dataset_group_by R3 2 R7\n"
       "LOAD_CONST R11 n\n"
       "LOAD_CONST R10 min\nARRAY_NEW R8 R10 2\nHOST_CALL dataset_aggregate R7 2 R9\n"
       "HOST_CALL dataset_materialize R9 1 R6\nPRINT R6\n"
       "LOAD_CONST R10 max\nARRAY_NEW R8 R10 2\nHOST_CALL dataset_aggregate R7 2 R9\n"
       "HOST_CALL dataset_materialize R9 1 R6\nPRINT R6\n"
       "LOAD_CONST R10 mean\nARRAY_NEW R8 R10 2\nHOST_CALL dataset_aggregate R7 2 R9\n"
       "HOST_CALL dataset_materialize R9 1 R6\nPRINT R6\n",
       "",
       "[{\"g\": 1, \"min\": 2}, {\"g\": 2, \"min\": 7}]\n"
       "[{\"g\": 1, \"max\": 4}, {\"g\": 2, \"max\": 7}]\n"
       "[{\"g\": 1, \"mean\": 3}, {\"g\": 2, \"mean\": 7}]\n"},
      {"join merges right entries in place; duplicate right keys multiply",
       {{{"id", "1"}, {"a", "5"}}},
       "HOST_CALL dataset R1 1 R3\n" +
           rows_text({{{"id", "1"}, {"a", "6"}, {"b", "2"}}}, "R20") +
           "HOST_CALL dataset R20 1 R4\nLOAD_CONST R5 id\nHOST_CALL dataset_join R3 3 R6\n"
           "HOST_CALL dataset_materialize R6 1 R7\nPRINT R7\n" +
           rows_text({{{"id", "1"}, {"b", "1"}}, {{"id", "2"}, {"b", "9"}}, {{"id", "1"}, {"b", "3"}}},
                     "R21") +
           "HOST_CALL dataset R21 1 R4\nHOST_CALL dataset_join R3 3 R6\n"
           "HOST_CALL dataset_materialize R6 1 R7\nPRINT R7\n",
       "",
       "[{\"id\": 1, \"a\": 6, \"b\": 2}]\n"
       "[{\"id\": 1, \"a\": 5, \"b\": 1}, {\"id\": 1, \"a\": 5, \"b\": 3}]\n"},
      {"a lazy source calls its function once per row",
       {},
       "LOAD_CONST R2 3\nLAZY R3 gen R2\nHOST_CALL dataset R3 1 R4\n"
       "HOST_CALL dataset_materialize R4 1 R5\nPRINT R5\n",
       ".function gen 1 3\nLOAD_CONST R1 i\nMOVE R2 R0\nHOST_CALL map_new R1 2 R0\nRETURN R0\n",
       "[{\"i\": 0}, {\"i\": 1}, {\"i\": 2}]\n"},
      {"an element pushed after the plan was built is seen; the parent stays usable",
       {{{"i", "1"}}},
       "HOST_CALL dataset R1 1 R3\nLOAD_CONST R4 1\nHOST_CALL dataset_limit R3 2 R5\n" +
           rows_text({{{"i", "2"}}}, "R20") +
           "MOVE R22 R20\nLOAD_CONST R23 0\nHOST_CALL index_get R22 2 R24\n"
           "MOVE R25 R1\nMOVE R26 R24\nHOST_CALL array_push R25 2 R27\n"
           "HOST_CALL dataset_materialize R3 1 R6\nPRINT R6\n"
           "HOST_CALL dataset_materialize R5 1 R6\nPRINT R6\n",
       "",
       "[{\"i\": 1}, {\"i\": 2}]\n[{\"i\": 1}]\n"},
  };
  // The checks below are EXPECTs, so one failing case does not hide the later ones; the trace
  // names the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(program(c.rows, c.body, c.functions));
    EXPECT_EQ(o.code, ErrorCode::Ok);
    // The comparison includes number formatting, spacing, column order and the newline after each
    // PRINT.
    EXPECT_EQ(o.output, c.output);
  }
}

// These programs only build plans and never materialise them. The Ok cases mark what building
// leaves unchecked: a column no row has and a filter function with two parameters are both
// accepted here, and fail in MaterialisingFailures.
TEST(DatasetPrograms, BuildingChecksCountAndKindsAndLeavesTheDestination) {
  struct Case {
    const char* what;
    std::string body;  // the call writes R9
    ErrorCode code;
  };
  // The plan goes to R20 so that a case can load its second argument into R21 and a third into
  // R22, directly behind it.
  const std::string plan = "HOST_CALL dataset R1 1 R20\n";
  // The first case takes its map from R40, where rows_text left the only row. For limit, NaN needs
  // a case apart from -1 because it is not less than zero, so a sign test would not catch it. -0
  // is equal to zero and passes, and 2.5 passes because a fraction is truncated when the plan
  // runs.
  const Case cases[] = {
      {"dataset of a map", "MOVE R30 R40\nHOST_CALL dataset R30 1 R9\n", ErrorCode::Type},
      {"dataset of a string", "LOAD_CONST R30 s\nHOST_CALL dataset R30 1 R9\n", ErrorCode::Type},
      {"dataset of a number", "LOAD_CONST R30 3\nHOST_CALL dataset R30 1 R9\n", ErrorCode::Type},
      {"dataset of a plan", plan + "HOST_CALL dataset R20 1 R9\n", ErrorCode::Type},
      {"dataset with no argument", "HOST_CALL dataset R30 0 R9\n", ErrorCode::Type},
      {"limit -1", plan + "LOAD_CONST R21 -1\nHOST_CALL dataset_limit R20 2 R9\n", ErrorCode::Type},
      {"limit NaN", plan + "LOAD_CONST R21 nan\nHOST_CALL dataset_limit R20 2 R9\n",
       ErrorCode::Type},
      {"limit infinity", plan + "LOAD_CONST R21 inf\nHOST_CALL dataset_limit R20 2 R9\n",
       ErrorCode::Type},
      {"limit -infinity", plan + "LOAD_CONST R21 -inf\nHOST_CALL dataset_limit R20 2 R9\n",
       ErrorCode::Type},
      {"limit \"3\"", plan + "LOAD_STRING R21 33\nHOST_CALL dataset_limit R20 2 R9\n",
       ErrorCode::Type},
      {"join with two arguments", plan + "MOVE R21 R20\nHOST_CALL dataset_join R20 2 R9\n",
       ErrorCode::Type},
      {"join on a number key",
       plan + "MOVE R21 R20\nLOAD_CONST R22 1\nHOST_CALL dataset_join R20 3 R9\n",
       ErrorCode::Type},
      {"filter with three arguments",
       plan + "LOAD_FUNCTION R21 f\nLOAD_CONST R22 1\nHOST_CALL dataset_filter R20 3 R9\n",
       ErrorCode::Type},
      {"filter with a number", plan + "LOAD_CONST R21 1\nHOST_CALL dataset_filter R20 2 R9\n",
       ErrorCode::Type},
      {"select with a string", plan + "LOAD_CONST R21 a\nHOST_CALL dataset_select R20 2 R9\n",
       ErrorCode::Type},
      {"sort on a plan that is not one",
       "LOAD_CONST R20 1\nLOAD_CONST R21 k\nHOST_CALL dataset_sort R20 2 R9\n", ErrorCode::Type},
      {"materialize of an array", "HOST_CALL dataset_materialize R1 1 R9\n", ErrorCode::Type},
      {"explain with two arguments", plan + "HOST_CALL dataset_explain R20 2 R9\n",
       ErrorCode::Type},
      {"limit -0", plan + "LOAD_CONST R21 -0\nHOST_CALL dataset_limit R20 2 R9\n", ErrorCode::Ok},
      {"limit 2.5", plan + "LOAD_CONST R21 2.5\nHOST_CALL dataset_limit R20 2 R9\n",
       ErrorCode::Ok},
      {"filter by a two-parameter function",
       plan + "LOAD_FUNCTION R21 f\nHOST_CALL dataset_filter R20 2 R9\n", ErrorCode::Ok},
      {"select of a column no row has",
       plan + "LOAD_CONST R30 zz\nARRAY_NEW R21 R30 1\nHOST_CALL dataset_select R20 2 R9\n",
       ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // R9 starts with a known string, so a successful call can be told from one that wrote nothing.
    // f is defined in every program, whether the case loads it or not.
    Outcome o = run(program({{{"a", "1"}}}, "LOAD_CONST R9 untouched\n" + c.body + "PRINT R9\n",
                            ".function f 2 3\nRETURN R0\n"));
    EXPECT_EQ(o.code, c.code);
    if (c.code != ErrorCode::Ok) {
      // The error ends the program before PRINT R9 is reached.
      EXPECT_EQ(o.output, "");
    } else {
      // Only the replacement of the string is checked; how a plan prints is left open.
      EXPECT_NE(o.output, "untouched\n");
    }
  }
}

// Each body leaves its plan in R5, and the loop appends the same materialise and print to all of
// them.
TEST(DatasetPrograms, MaterialisingFailures) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::string body;  // builds the plan into R5
    ErrorCode code;
  };
  const std::string source = "HOST_CALL dataset R1 1 R3\n";
  // Grouping by g leaves the plan in R7, so the aggregate rule has to go in R8. A row without g
  // makes the group_by itself fail, which one case uses by moving R7 straight to R5.
  const std::string grouped = source + "LOAD_CONST R4 g\nHOST_CALL dataset_group_by R3 2 R7\n";
  // The rule text must build its array in R8. The result already includes the source and the
  // grouping, so cases using it add neither.
  auto aggregate = [&](const std::string& rule) {
    return grouped + rule + "HOST_CALL dataset_aggregate R7 2 R5\n";
  };
  // The overflow case adds 1e308 twice; 2e308 is beyond the largest double, about 1.8e308, so the
  // sum is infinite and refused although both cells are finite. In the case that maps to numbers,
  // each row becomes 1, and select then finds no map to take columns from.
  const Case cases[] = {
      {"select of a missing column", {{{"a", "1"}}},
       source + "LOAD_CONST R10 c\nARRAY_NEW R4 R10 1\nHOST_CALL dataset_select R3 2 R5\n",
       ErrorCode::Type},
      {"select of a non-string name", {{{"a", "1"}}},
       source + "LOAD_CONST R10 1\nARRAY_NEW R4 R10 1\nHOST_CALL dataset_select R3 2 R5\n",
       ErrorCode::Type},
      {"a filter returning 1", {{{"a", "1"}}},
       source + "LOAD_FUNCTION R4 one\nHOST_CALL dataset_filter R3 2 R5\n", ErrorCode::Type},
      {"a filter function of the wrong arity", {{{"a", "1"}}},
       source + "LOAD_FUNCTION R4 two\nHOST_CALL dataset_filter R3 2 R5\n", ErrorCode::Type},
      {"select after a map to numbers", {{{"a", "1"}}},
       source + "LOAD_FUNCTION R4 one\nHOST_CALL dataset_map R3 2 R6\nMOVE R3 R6\n"
                "LOAD_CONST R10 a\nARRAY_NEW R4 R10 1\nHOST_CALL dataset_select R3 2 R5\n",
       ErrorCode::Type},
      {"sort on a missing key", {{{"a", "1"}}},
       source + "LOAD_CONST R4 k\nHOST_CALL dataset_sort R3 2 R5\n", ErrorCode::Type},
      {"group_by on a missing key", {{{"a", "1"}}}, grouped + "MOVE R5 R7\n", ErrorCode::Type},
      {"sum over a string cell", {{{"g", "1"}, {"n", "x"}}},
       aggregate("LOAD_CONST R10 sum\nLOAD_CONST R11 n\nARRAY_NEW R8 R10 2\n"), ErrorCode::Type},
      {"sum overflowing to infinity", {{{"g", "1"}, {"n", "1e308"}}, {{"g", "1"}, {"n", "1e308"}}},
       aggregate("LOAD_CONST R10 sum\nLOAD_CONST R11 n\nARRAY_NEW R8 R10 2\n"), ErrorCode::Type},
      {"sum of a missing column", {{{"g", "1"}}},
       aggregate("LOAD_CONST R10 sum\nLOAD_CONST R11 n\nARRAY_NEW R8 R10 2\n"), ErrorCode::Type},
      {"count with a column", {{{"g", "1"}}},
       aggregate("LOAD_CONST R10 count\nLOAD_CONST R11 n\nARRAY_NEW R8 R10 2\n"), ErrorCode::Type},
      {"an empty aggregate rule", {{{"g", "1"}}}, aggregate("ARRAY_NEW R8 R10 0\n"),
       ErrorCode::Type},
      {"an unknown operation", {{{"g", "1"}}},
       aggregate("LOAD_CONST R10 median\nLOAD_CONST R11 n\nARRAY_NEW R8 R10 2\n"),
       ErrorCode::Type},
      {"aggregate over rows that are not groups", {{{"g", "1"}}},
       source + "LOAD_CONST R10 count\nARRAY_NEW R4 R10 1\nHOST_CALL dataset_aggregate R3 2 R5\n",
       ErrorCode::Type},
      {"join on a key the left rows lack", {{{"a", "1"}}},
       source + "MOVE R4 R3\nLOAD_CONST R5 id\nHOST_CALL dataset_join R3 3 R6\nMOVE R5 R6\n",
       ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // one serves twice: as a filter its 1 is not a boolean, and as a map function it turns rows
    // into numbers. two has a parameter more than a filter passes.
    Outcome o = run(program(c.rows, c.body + "HOST_CALL dataset_materialize R5 1 R9\nPRINT R9\n",
                            ".function one 1 2\nLOAD_CONST R1 1\nRETURN R1\n"
                            ".function two 2 3\nRETURN R0\n"));
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.output, "");
  }
}

// The rule is wrong because count takes no column. Everything else would succeed: the row has g
// and loud returns true.
TEST(DatasetPrograms, AggregateRuleIsCheckedBeforeTheParentRuns) {
  // The filter prints when it is called; a bad aggregate rule fails before any row is seen.
  Outcome o = run(program(
      {{{"g", "1"}}},
      "HOST_CALL dataset R1 1 R3\nLOAD_FUNCTION R4 loud\nHOST_CALL dataset_filter R3 2 R5\n"
      "MOVE R3 R5\nLOAD_CONST R4 g\nHOST_CALL dataset_group_by R3 2 R7\n"
      "LOAD_CONST R10 count\nLOAD_CONST R11 x\nARRAY_NEW R8 R10 2\n"
      "HOST_CALL dataset_aggregate R7 2 R5\nHOST_CALL dataset_materialize R5 1 R9\n",
      ".function loud 1 2\nPRINT R0\nLOAD_CONST R1 true\nRETURN R1\n"));
  EXPECT_EQ(o.code, ErrorCode::Type);
  // This is the deciding check. The status would be Type even if the parent ran first, but loud
  // would then have printed the row.
  EXPECT_EQ(o.output, "");
}

TEST(DatasetPrograms, PlainModeHasNoRowLimit) {
  // Written out by hand because rows_text needs registers for every row. array_new makes the
  // 200000 elements from a length alone, and no row budget is set.
  Outcome o = run(
      ".function main 0 20\nLOAD_CONST R1 200000\nHOST_CALL array_new R1 1 R2\n"
      "HOST_CALL dataset R2 1 R3\nHOST_CALL dataset_materialize R3 1 R4\n"
      "HOST_CALL array_length R4 1 R5\nPRINT R5\nHALT\n");
  EXPECT_EQ(o.code, ErrorCode::Ok);
  // The length is read from the materialised array, so rows dropped on the way would show here
  // even with an Ok status.
  EXPECT_EQ(o.output, "200000\n");
}

}  // namespace
}  // namespace tuvo::vm::plan_programs_test
