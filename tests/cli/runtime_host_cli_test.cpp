// `tuvo run` installs the runtime host: a runtime host call reaches it instead of failing
// for want of a callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::runtime_host_cli_test {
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
}  // namespace tuvo::testing::runtime_host_cli_test

namespace tuvo::testing::runtime_host_cli_test {
namespace {

TEST(RuntimeHostCli, RunLearnsARule) {
  const std::string dir = make_temp_dir("rules_learn");
  const std::string tubc = dir + "/program.tubc";
  CliResult assembled = run_tuvo(
      {"asm", std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/runtime/rules_learn.tusm", "-o", tubc});
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", tubc});
  // 13 instructions run before the call, which starts as the 14th; 18 units are not enough.
  CliResult starved = run_tuvo({"run", tubc, "--instruction-limit", "32"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* part : {
           R"("status": insufficient_evidence)",
           R"("search_status": exact_found)",
           R"("limits_used": {"candidate_evaluations": 3, "predicate_visits": 9, "split_evaluations": 0})",
           R"("model_or_rule": {"clauses": [[{"constant": 2, "feature": x, "negated": false, "operator": gt}]]})",
           R"("rejections": [{"candidate": {"clauses": [[{"constant": 1.5, "feature": x, "negated": false, "operator": gt}]]}, "reason": equivalent_truth_vector, "representative_id": candidate-1}])",
           R"("options": {"max_candidates": 100000, "max_predicate_visits": 5000000})",
       }) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
  EXPECT_EQ(starved.status, 1);
  EXPECT_NE(starved.err.find("TUVO_ERR_LIMIT (operation HOST_CALL)"), std::string::npos)
      << starved.err;
}

}  // namespace
}  // namespace tuvo::testing::runtime_host_cli_test
