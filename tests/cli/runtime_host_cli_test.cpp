// `tuvo run` installs the runtime host: a runtime host call reaches it instead of failing
// for want of a callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing {
namespace {

TEST(RuntimeHostCli, RunReachesTheRuntimeHost) {
  const std::string dir = make_temp_dir("runtime_host");
  const std::string tubc = dir + "/program.tubc";
  CliResult assembled = run_tuvo(
      {"asm", std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/runtime/store_revision.tusm", "-o",
       tubc});
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The host answers: no store has been opened.
  EXPECT_NE(run.err.find("TUVO_ERR_INVALID_STATE (operation HOST_CALL)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("TUVO_ERR_FORMAT"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tuvo::testing
