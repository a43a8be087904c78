// Quantum programs through `tuvo asm` and `tuvo run`: the printed states, measurements and
// answers of the quantum host calls, and the codes their refusals report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::quantum_cli_test {
namespace {

// Passes assembly text to the shared helper, with "quantum" as its second argument, and checks
// what the program prints or reports. One test runs a stored fixture and expects its complete
// output. The other runs short fragments that must be refused, each placed between kOperands and a
// closing HALT, so a fragment can take R30 and R31 as already set. The call must stay qualified:
// this one-argument function hides the helper of the same name, so a plain call would not compile.
CliResult run_program_text(const std::string& text) { return testing::run_program_text(text, "quantum"); }

TEST(QuantumCli, StatesMeasurementsAndStateTensors) {
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/quantum/states.tusm");
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CliResult r = run_program_text(program);
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is compared as one string, so a change in number formatting or in the fixture's
  // print order fails here.
  EXPECT_EQ(r.out,
            "[[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]\n"
            "[[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]\n"
            "state(p=0.5, d_re=1, d_im=0)\n"
            "state(p=1, d_re=0, d_im=0)\n"
            "[1, 0]\n"
            "1\n"
            "1\n"
            "0\n"
            "[[[0, 0], [0, 0], [0, 0], [0, 0]], [[0, 0], [1, 0], [0, 0], [0, 0]], "
            "[[0, 0], [0, 0], [0, 0], [0, 0]], [[0, 0], [0, 0], [0, 0], [0, 0]]]\n"
            "[[[1, 0], [0, 0]], [[0, 0], [0, 0]]]\n"
            "separable\n"
            "entangled\n"
            "[[[0, 0], [0, 0]], [[0, 0], [1, 0]]]\n"
            "[[[[1, 0], [0, 0]], [[0, 0], [0, 0]]], [[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]]\n"
            "[[1, 0], [0.5, 0.5]]\n"
            "[[[[0, 0], [0, 0]], [[0, 0], [1, 0]]], [[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]]\n");
}

// R30 the 2 × 2 tensor [[0.5, 0], [0, 0.4]], R31 the state [[1, 0], [0, 0]].
const char* const kOperands =
    "LOAD_CONST R1 0.5\nLOAD_CONST R2 0\nARRAY_NEW R10 R1 2\nLOAD_CONST R1 0\nLOAD_CONST R2 0.4\n"
    "ARRAY_NEW R11 R1 2\nARRAY_NEW R12 R10 2\nHOST_CALL tensor R12 1 R30\n"
    "LOAD_CONST R1 1\nLOAD_CONST R2 0\nARRAY_NEW R10 R1 2\nLOAD_CONST R1 0\nLOAD_CONST R2 0\n"
    "ARRAY_NEW R11 R1 2\nARRAY_NEW R12 R10 2\nHOST_CALL tensor R12 1 R13\n"
    "HOST_CALL density_operator R13 1 R31\n";

TEST(QuantumCli, RefusalsReportTheirCode) {
  struct Case {
    const char* what;
    const char* program;
    const char* code;
  };
  // The diagonal of R30 adds up to 0.5 + 0.4 = 0.9, while a density operator needs trace 1. The
  // 2048 × 2048 tensor is all zeros, so its trace is wrong as well, yet the expected code is the
  // one for parameters: the size has to be refused before the trace is judged.
  const Case cases[] = {
      {"trace 0.9", "HOST_CALL density_operator R30 1 R40\n", "TUVO_ERR_INVALID_STATE"},
      {"side 2048",
       "LOAD_CONST R1 2048\nLOAD_CONST R2 2048\nARRAY_NEW R20 R1 2\n"
       "HOST_CALL tensor_zeros R20 1 R21\nHOST_CALL density_operator R21 1 R40\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"povm of a number", "LOAD_CONST R20 5\nARRAY_NEW R21 R20 1\nHOST_CALL povm R21 1 R40\n",
       "TUVO_ERR_TYPE"},
      {"povm of nothing", "ARRAY_NEW R21 R20 0\nHOST_CALL povm R21 1 R40\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"mix weight 1.5",
       "MOVE R20 R31\nMOVE R21 R31\nLOAD_CONST R22 1.5\nHOST_CALL mix R20 3 R40\n",
       "TUVO_ERR_INVALID_PARAMETERS"},
      {"append of a plain tensor", "MOVE R20 R30\nMOVE R21 R30\nHOST_CALL append R20 2 R40\n",
       "TUVO_ERR_TYPE"},
      {"to_state of a tensor", "HOST_CALL to_state R30 1 R40\n", "TUVO_ERR_TYPE"},
  };
  for (const Case& c : cases) {
    // The std::string conversion is needed because two C strings cannot be joined with +.
    CliResult r = run_program_text(std::string(kOperands) + c.program + "HALT\n");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
    // Matching from the slash to the bracket pins the whole code name and leaves the category
    // before it open.
    EXPECT_NE(r.err.find(std::string("/") + c.code + "]"), std::string::npos)
        << c.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace tuvo::testing::quantum_cli_test
