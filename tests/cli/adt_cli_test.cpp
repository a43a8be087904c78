// `tuvo asm` then `tuvo run` on programs that build algebraic data values, branch on their tags
// and read their fields: exact output on success and the error report of refused operands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::adt_cli_test {
namespace {

CliResult asm_and_run(const std::string& name) {
  const std::string dir = make_temp_dir("adt");
  const std::string tubc = dir + "/program.tubc";
  CliResult assembled =
      run_tuvo({"asm", std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/adt/" + name, "-o", tubc});
  EXPECT_EQ(assembled.status, 0) << assembled.err;
  CliResult run = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  return run;
}

TEST(AdtCli, TagsConvertAndCaseBranches) {
  CliResult r = asm_and_run("tags.tusm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "adt(variant=2){\"first\", 10}\nadt(variant=0){}\nadt(variant=4294967295){10}\n10\n");
}

TEST(AdtCli, RefusedOperands) {
  struct Case {
    const char* file;
    const char* report;
  } cases[] = {
      {"get_fieldless.tusm",
       "error[validation/TUVO_ERR_INVALID_PARAMETERS]: TUVO_ERR_INVALID_PARAMETERS (operation "
       "ADT_GET) (instruction 1, opcode ADT_GET)"},
      {"case_number.tusm",
       "error[type/TUVO_ERR_TYPE]: TUVO_ERR_TYPE (operation ADT_CASE) (instruction 1, opcode "
       "ADT_CASE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CliResult r = asm_and_run(c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tuvo::testing::adt_cli_test
