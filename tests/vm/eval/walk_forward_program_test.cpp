// A whole program that builds 150 rows, runs the evaluation through HOST_CALL and prints the
// result: the printed record and the instructions the evaluation adds to the count.
#include <gtest/gtest.h>

#include <string>

#include "vm/exec/vm_test_support.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::walk_forward_program_test {
namespace {

// Row i: id "r{i}", observed and target at i, feature x = i available at i, target i; a
// regression whose fit returns {"payload": 1, "calculation_version": "v1"} and whose predict
// returns {"value": 0}; the split {}.
std::string program(int rows) {
  std::string t = ".version 2\n.function main 0 64\nARRAY_NEW R0 R1 0\n";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    t += "LOAD_CONST R20 value\nLOAD_CONST R21 " + n + "\nLOAD_CONST R22 available_at\n";
    t += "LOAD_CONST R23 " + n + "\nHOST_CALL map_new R20 4 R24\n";
    t += "LOAD_CONST R25 x\nMOVE R26 R24\nHOST_CALL map_new R25 2 R27\n";
    t += "LOAD_CONST R30 id\nLOAD_CONST R31 r" + n + "\nLOAD_CONST R32 observed_at\n";
    t += "LOAD_CONST R33 " + n + "\nLOAD_CONST R34 target_at\nLOAD_CONST R35 " + n + "\n";
    t += "LOAD_CONST R36 features\nMOVE R37 R27\nLOAD_CONST R38 target\nLOAD_CONST R39 " + n +
         "\nHOST_CALL map_new R30 10 R40\n";
    t += "MOVE R41 R0\nMOVE R42 R40\nHOST_CALL array_push R41 2 R43\n";
  }
  t += R"(LOAD_CONST R50 fit
LOAD_FUNCTION R51 fit
LOAD_CONST R52 predict
LOAD_FUNCTION R53 predict
LOAD_CONST R54 kind
LOAD_CONST R55 regression
LOAD_CONST R56 labels
ARRAY_NEW R57 R1 0
LOAD_CONST R58 calculation_version
LOAD_CONST R59 v1
HOST_CALL map_new R50 10 R1
HOST_CALL map_new R2 0 R2
HOST_CALL evaluation_walk_forward R0 3 R3
PRINT R3
HALT
.function fit 3 8
LOAD_CONST R3 payload
LOAD_CONST R4 1
LOAD_CONST R5 calculation_version
LOAD_CONST R6 v1
HOST_CALL map_new R3 4 R7
RETURN R7
.function predict 2 6
LOAD_CONST R2 value
LOAD_CONST R3 0
HOST_CALL map_new R2 2 R4
RETURN R4
)";
  return t;
}

TEST(WalkForwardProgram, PrintsTheRecordAndCountsRowsAndPredictions) {
  auto vm = testing::machine(testing::assemble_text(program(150)));
  capture_output(*vm);
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  const std::string out = captured_output(*vm).value_or("");
  EXPECT_EQ(out.rfind(R"({"aggregate": {"count": 40, "mae": 119.5, )", 0), 0u) << out.substr(0, 200);
  for (const char* part :
       {R"("model_digest": c24dfc32ac5970c21bf44692fd9ce27cbd42ef6b0d80f5f0be1ff155042c2287)",
        R"("metrics": {"count": 20, "mae": 129.5)", R"("seed": 1, )",
        R"("incomplete_tail_count": 10, "repeated_test_ids": [], "schema_version": 1, )"
        R"("status": complete}
)"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  // The program's own instructions: main 1 + 22 per row + 15, fit 6 twice, predict 4 forty
  // times; the evaluation adds one per row and one per prediction.
  const uint64_t own = 1 + 22 * 150 + 15 + 2 * 6 + 40 * 4;
  EXPECT_EQ(vm->instructions, own + 150 + 40);
}

}  // namespace
}  // namespace tuvo::vm::walk_forward_program_test
