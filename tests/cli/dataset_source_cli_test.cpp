// `tuvo run` of a program that creates a dataset source in a new store and checks it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::dataset_source_cli_test {
namespace {

TEST(DatasetSourceCli, FirstCallCommitsOnceAndTheSecondOnlyChecks) {
  const std::string dir = make_temp_dir("dataset_source");
  CliResult assembled = assemble_store_fixture("dataset_source.tusm", dir);
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", dir + "/program.tubc"});
  const std::string journal = slurp(dir + "/store/journal");
  std::filesystem::remove_all(dir);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "null\n1\n"
            "{\"format\": dataset_source_v1, \"row_ids\": [], \"rows\": [], \"schema_version\": 1, \"source_id\": a}\n"
            "null\n1\n");
  EXPECT_NE(journal.find(R"({"format":"dataset_source_v1","row_ids":[],"rows":[],"schema_version":1,"source_id":"a"})"),
            std::string::npos);
}

}  // namespace
}  // namespace tuvo::testing::dataset_source_cli_test
