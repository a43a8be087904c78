// `tuvo run` of a program that saves a learned rule as a stored task, reads it back and
// predicts with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::rules_tasks_cli_test {
namespace {

TEST(RulesTasksCli, SaveInspectAndPredict) {
  const std::string dir = make_temp_dir("rules_tasks");
  CliResult assembled = assemble_store_fixture("rules_tasks.tusm", dir);
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", dir + "/program.tubc"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The saved version, the revision, the active version, then the stored text (its own line
  // feed and PRINT's) and the prediction.
  ASSERT_EQ(run.out.substr(0, 6), "1\n1\n1\n") << run.out;
  const size_t text_end = run.out.find("}\n\n");
  ASSERT_NE(text_end, std::string::npos) << run.out;
  const std::string text = run.out.substr(6, text_end + 2 - 6);
  EXPECT_EQ(text.substr(0, 32), R"({"active_version":"1","digest":")") << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 32), 96u) << text;
  EXPECT_EQ(text.substr(96, 10), R"(","format")") << text;
  for (const char* part : {R"("format":"learned_task_v1","kind":"rule","receipts":[],"schema_version":1,"task_id":"t1")",
                           R"("accuracy":"3ff0000000000000")", R"("x":{"bits":"4014000000000000","tag":"number"})"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  const std::string prediction = run.out.substr(text_end + 3);
  EXPECT_NE(prediction.find(R"("active_version": 1)"), std::string::npos) << prediction;
  EXPECT_NE(prediction.find(R"("value": true)"), std::string::npos) << prediction;
  EXPECT_NE(prediction.find(R"("matched_clauses": [0])"), std::string::npos) << prediction;
}

}  // namespace
}  // namespace tuvo::testing::rules_tasks_cli_test
