// `tuvo run` of a program that fits a forest, saves it as a stored tree task, loads it back
// and predicts and explains with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::trees_tasks_cli_test {
namespace {

TEST(TreesTasksCli, FitSaveLoadPredictAndExplain) {
  const std::string dir = make_temp_dir("trees_tasks");
  CliResult assembled = assemble_store_fixture("trees_tasks.tusm", dir);
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", dir + "/program.tubc"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The fit's status, the saved version, the revision, the loaded kind and active version,
  // the predictions with the record and with the bare model, and the explanation's
  // aggregation and number of contributions.
  const std::string prediction =
      R"({"calibration": uncalibrated, "label": hi, "probabilities": [{"label": lo, "probability": 0.08}, )"
      R"({"label": hi, "probability": 0.92}]})";
  EXPECT_EQ(run.out, "validated\n1\n1\ntree\n1\n" + prediction + "\n" + prediction + "\nforest\n25\n");
}

}  // namespace
}  // namespace tuvo::testing::trees_tasks_cli_test
