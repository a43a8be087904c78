// `tuvo run` of programs that split paths past the limit or resolve an uncertain value with
// two alternatives: the exact error reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::split_paths_cli_test {
namespace {

// Writes the program text to a temporary directory, assembles it, runs it and removes the
// directory. Line numbers in the error reports count from the first line of `program`, so the
// tests must keep their texts and expected positions in step.
CliResult assemble_and_run(const std::string& tag, const std::string& program) {
  const std::string dir = make_temp_dir(tag);
  spill(dir + "/program.tusm", program);
  CliResult assembled = run_tuvo({"asm", dir + "/program.tusm", "-o", dir + "/program.tubc"});
  EXPECT_EQ(assembled.status, 0) << assembled.err;
  CliResult r = run_tuvo({"run", dir + "/program.tubc"});
  std::filesystem::remove_all(dir);
  return r;
}

TEST(SplitPathsCli, TheSeventhNestedSplitReportsThePathLimit) {
  // R0 and R1 are neighbours because ARRAY_NEW collects a run of registers: two, starting at R0.
  // R3 then holds a value with two alternatives.
  std::string program =
      ".version 5\nLOAD_CONST R0 true\nLOAD_CONST R1 false\nARRAY_NEW R2 R0 2\n"
      "POSSIBILITY_BUILD R2 R3\n";
  // Six two-way splits give at most 2^6 = 64 paths, which is the limit, so the seventh is the one
  // refused.
  for (int i = 0; i < 7; ++i) program += "PATH_SPLIT R3 E" + std::to_string(i) + "\n";
  // Every split has a label of its own, and all seven labels stand together before the one HALT.
  for (int i = 0; i < 7; ++i) program += "E" + std::to_string(i) + ":\n";
  CliResult r = assemble_and_run("split-limit", program + "HALT\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "<bytecode>:12:1-12:1: error[resource-limit/TUVO_ERR_PATH_LIMIT]: TUVO_ERR_PATH_LIMIT "
            "(operation PATH_SPLIT) (instruction 10, opcode PATH_SPLIT)\n"
            "  resolution: resource-limit, remaining alternatives: 0\n"
            "  resource: paths limit 64, observed 64 paths\n");
}

TEST(SplitPathsCli, ResolvingTwoAlternativesReportsThem) {
  CliResult r = assemble_and_run(
      "resolve-two",
      "LOAD_CONST R0 5\nLOAD_CONST R1 6\nARRAY_NEW R2 R0 2\nPOSSIBILITY_BUILD R2 R3\n"
      "RESOLVE R3 R4\nHALT\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "<bytecode>:5:1-5:1: error[resolution/TUVO_ERR_UNRESOLVED_VALUE]: "
            "TUVO_ERR_UNRESOLVED_VALUE (operation RESOLVE) (instruction 4, opcode RESOLVE)\n"
            "  resolution: multiple-alternatives, remaining alternatives: 2\n");
}

}  // namespace
}  // namespace tuvo::testing::split_paths_cli_test
