// `tuvo run` of programs that apply batches to a dataset source, store a query over it,
// carry the query forward and read its snapshots, in a store under the current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::dataset_query_cli_test {
namespace {

// Digests are content addresses over the program's bytes; the test fixes everything else.
std::string without_digests(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9a-f]{64}"), "<digest>");
}

TEST(DatasetQueryCli, QueryStoredCarriedForwardAndReadAtEachRevision) {
  const std::string dir = make_temp_dir("dataset_query");
  CliResult assembled = assemble_store_fixture("dataset_query.tusm", dir);
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", dir + "/program.tubc"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("TUVO_ERR_NOT_FOUND"), std::string::npos) << run.err;
  EXPECT_EQ(without_digests(run.out),
            "2\n"
            "null\n"
            "3\n"
            "[1:s2:r2]\n"
            "2\n"
            "v1\n"
            "[{\"input_derivation\": <digest>, \"operation\": filter, \"predicate_derivation\": <digest>, "
            "\"predicate_value\": false, \"reason\": filter_false, \"row_id\": r1, \"source_id\": s}]\n"
            "filter\n"
            "[{\"row_id\": r2, \"source_id\": s}, {\"row_id\": r2, \"source_id\": s}]\n"
            "null\n"
            "3\n"
            "4\n"
            "[1:s2:r2, 1:s2:r3]\n"
            "{\"calculation_version\":\"v1\",\"format\":\"dataset_query_v1\",\"plan_digest\":\"<digest>\","
            "\"plan_name\":\"plan\",\"query_id\":\"q\",\"schema_version\":1,\"snapshot_revision\":\"4\","
            "\"source_ids\":[\"s\"],\"source_revision\":\"4\"}\n"
            "[1:s2:r2]\n"
            "2\n"
            "4\n");

  // A new run has not confirmed the query: the apply refuses and writes nothing.
  const std::string journal = slurp(dir + "/st/journal");
  CliResult refused = run_tuvo({"run", dir + "/program.tubc", "--", "apply"}, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("TUVO_ERR_CONFLICT"), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(dir + "/st/journal"), journal);

  // Confirming first (no new revision) lets the same apply commit.
  CliResult applied = run_tuvo({"run", dir + "/program.tubc", "--", "confirm", "apply"}, dir);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "null\n4\n5\n");
}

}  // namespace
}  // namespace tuvo::testing::dataset_query_cli_test
