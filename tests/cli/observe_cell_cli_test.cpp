// `tuvo asm` then `tuvo run` on a program that observes an information cell and reads a cell
// derived from it: the recomputed value, or the error report of a rejected observation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::observe_cell_cli_test {
namespace {

// x = information_new of a possibility of 1, 2, 3; y = x + 10; OBSERVE x; PRINT y + 0.
std::string program(int observed) {
  return ".version 4\n"
         "LOAD_CONST R0 1\n"
         "LOAD_CONST R1 2\n"
         "LOAD_CONST R2 3\n"
         "ARRAY_NEW R3 R0 3\n"
         "POSSIBILITY_BUILD R3 R4\n"
         "HOST_CALL information_new R4 1 R5\n"
         "LOAD_CONST R6 10\n"
         "BINARY R5 + R6 R7\n"
         "LOAD_CONST R8 " +
         std::to_string(observed) +
         "\n"
         "OBSERVE R5 R9 x R8\n"
         "LOAD_CONST R10 0\n"
         "BINARY R7 + R10 R11\n"
         "PRINT R11\n"
         "HALT\n";
}

TEST(ObserveCellCli, DerivedCellFollowsTheObservation) {
  struct Case {
    int observed;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {2, 0, "12\n", ""},
      {4, 1, "",
       "<bytecode>:11:1-11:1: error[resolution/TUVO_ERR_INVALID_CONDITIONING]: "
       "TUVO_ERR_INVALID_CONDITIONING (operation OBSERVE) (instruction 9, opcode OBSERVE)\n"
       "  resolution: invalid-conditioning, remaining alternatives: 0\n"},
  };
  const std::string dir = make_temp_dir("observe_cell");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.observed);
    const std::string source = dir + "/program.tusm";
    const std::string tubc = dir + "/program.tubc";
    std::ofstream(source) << program(c.observed);
    CliResult assembled = run_tuvo({"asm", source, "-o", tubc});
    ASSERT_EQ(assembled.status, 0) << assembled.err;
    CliResult r = run_tuvo({"run", tubc});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tuvo::testing::observe_cell_cli_test
