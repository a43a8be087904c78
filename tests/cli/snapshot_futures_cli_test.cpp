// `tuvo asm` then `tuvo run` on programs that take snapshots and drive futures: exact output
// on success and the error report of refused values and bad durations.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::snapshot_futures_cli_test {
namespace {

// Assembles the named fixture in a temporary directory of its own, runs the result and deletes the
// directory before returning. A failed assembly is recorded without stopping, since gtest's fatal
// ASSERT macros cannot be used in a function that returns a value, so `tuvo run` is still tried.
CliResult asm_and_run(const std::string& name) {
  const std::string dir = make_temp_dir("snapshot");
  const std::string tubc = dir + "/program.tubc";
  CliResult assembled =
      run_tuvo({"asm", std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/snapshot/" + name, "-o", tubc});
  EXPECT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  return run;
}

// The code must appear twice in a row, as in "/TUVO_ERR_TYPE]: TUVO_ERR_TYPE": once closing the
// bracketed category and once opening the message. The slash and bracket keep a longer code from
// matching.
bool reports(const CliResult& r, const std::string& code) {
  return r.status == 1 && r.err.find("/" + code + "]: " + code) != std::string::npos;
}

TEST(SnapshotCli, TheCopyHoldsOneFrozenMapAndTheSourceStaysOpen) {
  for (const char* name : {"frozen_copy.tusm", "frozen_copy_second.tusm"}) {
    SCOPED_TRACE(name);
    CliResult r = asm_and_run(name);
    // Both lines are printed before the program stops, so they are expected even though the status
    // is 1.
    EXPECT_EQ(r.out, "{\"k\": 1}\n[{}, {}]\n");
    EXPECT_TRUE(reports(r, "TUVO_ERR_UNSUPPORTED_OPERATION")) << r.err;
    EXPECT_NE(r.err.find("<bytecode>:17:"), std::string::npos) << r.err;  // the second map_set
  }
}

TEST(SnapshotCli, ASetIsRefused) {
  CliResult r = asm_and_run("snapshot_set.tusm");
  EXPECT_TRUE(reports(r, "TUVO_ERR_UNSUPPORTED_VALUE")) << r.err;
}

TEST(FuturesCli, RunAsyncOfAllAndSleep) {
  CliResult r = asm_and_run("futures.tusm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\nnull\n");
}

TEST(FuturesCli, BadSleepDurations) {
  EXPECT_TRUE(reports(asm_and_run("sleep_negative.tusm"), "TUVO_ERR_INVALID_PARAMETERS"));
  EXPECT_TRUE(reports(asm_and_run("sleep_text.tusm"), "TUVO_ERR_TYPE"));
}

}  // namespace
}  // namespace tuvo::testing::snapshot_futures_cli_test
