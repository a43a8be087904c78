// Tensor programs through `tuvo asm` and `tuvo run`: the printed tensors of the construction,
// cast, reshape, transpose and device calls, and the codes their refusals report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::tensor_cli_test {
namespace {

// Fixes the tag for this file's programs. The qualifier is needed because this function hides the
// outer one of the same name; `testing` resolves to tuvo::testing here, not to gtest's namespace.
CliResult run_program_text(const std::string& text) { return testing::run_program_text(text, "tensor"); }

// A file that cannot be opened gives an empty text rather than an error, so it is the caller's
// comparison of the output that catches a missing fixture.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/tensor/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TensorCli, ConstructionShapeCastReshapeTransposeAndDevice) {
  CliResult r = run_program_text(read_fixture("construct.tusm"));
  EXPECT_EQ(r.status, 0) << r.err;
  // The order follows the fixture's prints. 0.0999755859375 and 0.10009765625 are 0.1 rounded to
  // 11 and to 8 significant bits, so rounding is compared exactly. Near the end, [[1, 2], [3, 4],
  // [5, 6]] keeps the element order of [[1, 2, 3], [4, 5, 6]], while [[1, 4], [2, 5], [3, 6]] is
  // its transpose.
  EXPECT_EQ(r.out,
            "[[1, 2], [3, 4]]\n"
            "[2, 2]\n"
            "2\n"
            "f64\n"
            "0\n"
            "[]\n"
            "[0, 3]\n"
            "[[1, 0], [1, 0]]\n"
            "[[1, 0], [0, 1]]\n"
            "[[1, 3], [2, 4]]\n"
            "[0.0999755859375]\n"
            "[0.10009765625]\n"
            "[inf]\n"
            "[[1, 2], [3, 4], [5, 6]]\n"
            "[[1, 4], [2, 5], [3, 6]]\n"
            "cpu\n"
            "[[1, 2, 3], [4, 5, 6]]\n");
}

// Loads that build the operands the refusal programs use: R10 a [2, 3] tensor, R11 a [3, 4]
// tensor, R12 a complex [3, 4] tensor.
const char* const kOperands =
    "LOAD_CONST R1 2\nLOAD_CONST R2 3\nARRAY_NEW R5 R1 2\nHOST_CALL tensor_zeros R5 1 R10\n"
    "LOAD_CONST R1 3\nLOAD_CONST R2 4\nARRAY_NEW R5 R1 2\nHOST_CALL tensor_zeros R5 1 R11\n"
    "LOAD_CONST R6 true\nHOST_CALL tensor_alloc R5 2 R12\n";

// Each row is a program fragment that must stop with the stated code. It runs after kOperands,
// whose tensors sit in R10 to R12 so that a HOST_CALL starting at R10 takes them as consecutive
// arguments.
TEST(TensorCli, RefusalsReportTheirCode) {
  struct Case {
    // Names the row in failure messages.
    const char* what;
    // The fragment alone: the loop adds the operands before it and HALT after it.
    const char* program;
    const char* code;
  };
  // Rows that load R11 or R12 replace a prepared tensor to supply a later argument: with R12 set
  // to float64, gpu_matmul R10 3 receives the [2, 3] tensor, the [3, 4] tensor and the type name.
  // Similar mistakes can have different codes: a number as the type is an invalid parameter for
  // tensor_zeros but a type error for tensor_cast. The reshape row asks for 4 elements where R10
  // has 2 * 3 = 6. The last row's operands and type are acceptable, so it expects a run that has
  // no device.
  const Case cases[] = {
      {"type name in capitals",
       "LOAD_CONST R1 2\nARRAY_NEW R20 R1 1\nLOAD_CONST R21 F64\n"
       "HOST_CALL tensor_zeros R20 2 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"type given as a number",
       "LOAD_CONST R1 2\nARRAY_NEW R20 R1 1\nLOAD_CONST R21 5\n"
       "HOST_CALL tensor_zeros R20 2 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"fractional extent", "LOAD_CONST R1 2.5\nARRAY_NEW R20 R1 1\nHOST_CALL tensor_zeros R20 1 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"extent given as text", "LOAD_STRING R1 32\nARRAY_NEW R20 R1 1\nHOST_CALL tensor_zeros R20 1 R30\n",
       "TUVO_ERR_TYPE"},
      {"alloc flag not a bool",
       "LOAD_CONST R1 2\nARRAY_NEW R20 R1 1\nLOAD_CONST R21 1\nHOST_CALL tensor_alloc R20 2 R30\n",
       "TUVO_ERR_TYPE"},
      {"mixed leaves", "LOAD_CONST R1 1\nLOAD_CONST R2 a\nARRAY_NEW R20 R1 2\nHOST_CALL tensor R20 1 R30\n",
       "TUVO_ERR_TYPE"},
      {"complex with a number",
       "LOAD_CONST R1 1\nARRAY_NEW R20 R1 1\nLOAD_CONST R21 3\nHOST_CALL tensor_complex R20 2 R30\n",
       "TUVO_ERR_TYPE"},
      {"eye of -1", "LOAD_CONST R20 -1\nHOST_CALL tensor_eye R20 1 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"ragged rows",
       "LOAD_CONST R1 1\nLOAD_CONST R2 2\nARRAY_NEW R20 R1 2\nARRAY_NEW R21 R1 1\n"
       "ARRAY_NEW R22 R20 2\nHOST_CALL tensor R22 1 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"complex of unequal lengths",
       "LOAD_CONST R1 1\nLOAD_CONST R2 2\nARRAY_NEW R20 R1 2\nARRAY_NEW R21 R1 1\n"
       "HOST_CALL tensor_complex R20 2 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"cast to complex", "LOAD_CONST R11 complex\nHOST_CALL tensor_cast R10 2 R30\n",
       "TUVO_ERR_TYPE"},
      {"cast from complex", "LOAD_CONST R13 f32\nHOST_CALL tensor_cast R12 2 R30\n",
       "TUVO_ERR_TYPE"},
      {"cast to a number", "LOAD_CONST R11 7\nHOST_CALL tensor_cast R10 2 R30\n", "TUVO_ERR_TYPE"},
      {"reshape to another count",
       "LOAD_CONST R1 4\nARRAY_NEW R11 R1 1\nHOST_CALL tensor_reshape R10 2 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"transpose of rank 1",
       "LOAD_CONST R1 4\nARRAY_NEW R20 R1 1\nHOST_CALL tensor_zeros R20 1 R21\n"
       "HOST_CALL tensor_transpose R21 1 R30\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"gpu_matmul in float64", "LOAD_CONST R12 float64\nHOST_CALL gpu_matmul R10 3 R30\n",
       "TUVO_ERR_TYPE"},
      {"gpu_matmul of a complex operand",
       "MOVE R20 R10\nMOVE R21 R12\nLOAD_CONST R22 float32\nHOST_CALL gpu_matmul R20 3 R30\n",
       "TUVO_ERR_TYPE"},
      {"gpu_matmul without a device", "LOAD_CONST R12 float32\nHOST_CALL gpu_matmul R10 3 R30\n",
       "TUVO_ERR_UNSUPPORTED_OPERATION"},
  };
  for (const Case& c : cases) {
    // The operands must come first, so that a fragment's own loads into R11 or R12 take effect
    // over them.
    const std::string program = std::string(kOperands) + c.program + "HALT\n";
    CliResult r = run_program_text(program);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
    // The slash and closing bracket make the whole code match, not just the start of a longer one.
    EXPECT_NE(r.err.find(std::string("/") + c.code + "]"), std::string::npos)
        << c.what << ": " << r.err;
  }
}

// Both programs use 33 dimensions, the smallest count over the limit: one through the nesting of
// the data, the other through an explicit shape. They need no prepared operands and carry their
// own HALT.
TEST(TensorCli, ShapesOfMoreThan32DimensionsAreRefused) {
  // 33 arrays nested in one another.
  std::string nested = "LOAD_CONST R1 1\nARRAY_NEW R2 R1 1\n";
  // Each step wraps the array in R2 in a new one-element array, so the depth is 1 + 32 = 33.
  for (int i = 0; i < 32; ++i) nested += "ARRAY_NEW R2 R2 1\n";
  nested += "HOST_CALL tensor R2 1 R3\nHALT\n";
  // A shape of 33 extents.
  std::string shape;
  // Fills R101 to R133, an unbroken run, because the ARRAY_NEW below collects 33 registers from
  // R101 on. Every extent is 1, so only the number of dimensions is excessive.
  for (int i = 1; i <= 33; ++i) shape += "LOAD_CONST R" + std::to_string(100 + i) + " 1\n";
  shape += "ARRAY_NEW R20 R101 33\nHOST_CALL tensor_zeros R20 1 R30\nHALT\n";
  for (const std::string& program : {nested, shape}) {
    CliResult r = run_program_text(program);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/TUVO_ERR_INVALID_PARAMETERS]"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tuvo::testing::tensor_cli_test
