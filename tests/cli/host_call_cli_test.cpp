// `tuvo asm` then `tuvo run` on programs that use maps, sets and arrays through HOST_CALL:
// exact output on success, and the error report of a failed assertion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::host_call_cli_test {
namespace {

std::string fixture_path(const std::string& name) {
  return std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/hostcall/" + name;
}

// Assembles the program into a fresh directory and runs it.
CliResult asm_and_run(const std::string& tusm_path) {
  const std::string dir = make_temp_dir("hostcall");
  const std::string tubc = dir + "/program.tubc";
  CliResult assembled = run_tuvo({"asm", tusm_path, "-o", tubc});
  EXPECT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  return run;
}

TEST(HostCallCli, MapsProgram) {
  CliResult r = asm_and_run(fixture_path("maps.tusm"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"b\": 1, \"a\": 2}\n"
            "{\"b\": 3, \"a\": 2, \"c\": xyz}\n"
            "[b, a, c]\n"
            "xyz\n"
            "false\n"
            "2\n"
            "{\"b\": 3, \"a\": false, \"c\": xyz}\n");
}

TEST(HostCallCli, SetsAndArraysPrograms) {
  CliResult sets = asm_and_run(fixture_path("sets.tusm"));
  EXPECT_EQ(sets.status, 0) << sets.err;
  EXPECT_EQ(sets.out, "set{1, 2}\nset{}\ntrue\nset{1, 2, 3}\nset{2}\nset{1}\n");
  CliResult arrays = asm_and_run(fixture_path("arrays.tusm"));
  EXPECT_EQ(arrays.status, 0) << arrays.err;
  EXPECT_EQ(arrays.out, "[10, twenty, 30]\n10\ntwenty\n30\n");
}

TEST(HostCallCli, MissingKeyAndFailedAssertionAreReported) {
  CliResult missing = asm_and_run(fixture_path("missing_key.tusm"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("error[validation/TUVO_ERR_KEY]: TUVO_ERR_KEY"), std::string::npos)
      << missing.err;
  CliResult failed = asm_and_run(fixture_path("assert.tusm"));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "before\n");
  EXPECT_NE(failed.err.find("error[assertion/TUVO_ERR_ASSERTION]: too small"), std::string::npos)
      << failed.err;
}

}  // namespace
}  // namespace tuvo::testing::host_call_cli_test
