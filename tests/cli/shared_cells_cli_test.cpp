// `tuvo asm` then `tuvo run` on programs that make shared cells, grant, read, inspect and
// revoke their capabilities, observe them and wait on them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::shared_cells_cli_test {
namespace {

// Assembles a fixture in a temporary directory, runs it and returns the result for the tests to
// check. The directory is removed before the return, so a caller has only the captured status and
// output to work with. Each fixture ends in an error on purpose, which is why all three tests
// expect status 1 and then look for a particular category and code. Output printed before that
// error is compared in full.
CliResult asm_and_run(const std::string& name) {
  const std::string dir = make_temp_dir("shared");
  const std::string tubc = dir + "/program.tubc";
  const std::string source = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/shared/" + name;
  CliResult assembled = run_tuvo({"asm", source, "-o", tubc});
  EXPECT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  return run;
}

TEST(SharedCellsCli, GrantReadInspectAndRevoke) {
  CliResult r = asm_and_run("capabilities.tusm");
  EXPECT_EQ(r.status, 1);
  // The text shared by both inspections stops just before the three permission flags, the only
  // part in which the two records differ.
  const std::string record =
      // The first cell of the process has id 1.
      "{\"kind\": shared_information, \"record_schema\": 1, \"id\": shared/1, "
      "\"transport_status\": ok, \"domain_status\": available, \"payload\": null, "
      "\"error\": null, \"evidence\": [], \"assumptions\": [], \"exactness\": exact, "
      "\"metadata\": {\"identity\": 1, \"revision\": 0}, \"identity\": 1, \"revision\": 0, ";
  // The first inspection shows a capability that can read but neither observe nor admin. In the
  // second, after the null line, can_read is false too, while identity and revision are unchanged:
  // losing the right does not alter the cell.
  EXPECT_EQ(r.out, "0\n5\n" +
                       record +
                       "\"can_read\": true, \"can_observe\": false, \"can_admin\": false}\n"
                       "null\n" +
                       record +
                       "\"can_read\": false, \"can_observe\": false, \"can_admin\": false}\n");
  EXPECT_NE(r.err.find("error[validation/TUVO_ERR_CAPABILITY]"), std::string::npos) << r.err;
}

TEST(SharedCellsCli, ObservationsApplyInOrderOfAt) {
  CliResult r = asm_and_run("observe.tusm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[5, 5]\n[3, 3]\n[0, 0]\nfalse\ntrue\n9.00719925474e+15\n");
  EXPECT_NE(r.err.find("error[validation/TUVO_ERR_CONFLICT]"), std::string::npos) << r.err;
}

TEST(SharedCellsCli, WaitingForARevisionNeverReachedTimesOut) {
  CliResult r = asm_and_run("wait_timeout.tusm");
  EXPECT_EQ(r.status, 1);
  // Nothing is printed, so the wait must fail before the program reaches any output.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error[timeout/TUVO_ERR_TIMEOUT]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tuvo::testing::shared_cells_cli_test
