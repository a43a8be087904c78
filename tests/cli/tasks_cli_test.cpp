// `tuvo run` of programs that fork tasks, with several worker counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_run.hpp"

namespace tuvo::testing::tasks_cli_test {
namespace {

// Each program must print the same text with one worker and with eight, so the results may not
// depend on how tasks are scheduled. The first computes 21 * 2 in a task; the second draws a
// random number in each of two tasks and prints them in join order, whichever finishes first.
TEST(TasksCli, ForkJoinAndRandomTasksForEveryWorkerCount) {
  std::string dir = make_temp_dir("tasks-cli");
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {".function main 0 4\nLOAD_CONST R0 21\nFORK double R0 1 R1\nJOIN R1 R2\nPRINT R2\nHALT\n"
       ".function double 1 3\nLOAD_CONST R1 2\nBINARY R0 * R1 R2\nRETURN R2\n",
       "42\n"},
      {".function main 0 6\nFORK r R0 0 R1\nFORK r R0 0 R2\nJOIN R1 R3\nJOIN R2 R4\nPRINT R3\n"
       "PRINT R4\nHALT\n.function r 0 2\nHOST_CALL random R0 0 R1\nRETURN R1\n",
       "0.548023087438\n0.411881463835\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string src = dir + "/p" + std::to_string(n) + ".tusm";
    // The increment waits for this second use, so source and bytecode share a number.
    std::string bc = dir + "/p" + std::to_string(n++) + ".tubc";
    spill(src, c.text);
    // A program that does not assemble ends the test here, as there would be nothing to run.
    ASSERT_EQ(run_tuvo({"asm", src, "-o", bc}).status, 0);
    for (const char* w : {"1", "8"}) {
      CliResult r = run_tuvo({"run", bc, "--workers", w});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out) << w;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tuvo::testing::tasks_cli_test
