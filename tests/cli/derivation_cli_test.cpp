// `tuvo asm` then `tuvo run` on a program that marks a value as evidence and then as an
// assumption and prints its provenance: the exact map and line texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::derivation_cli_test {
namespace {

// Assembles a fixture program into a temporary directory, runs the resulting bytecode in a second
// command and compares the whole standard output with fixed text. The first status is checked
// fatally because the run needs the file that step writes. The directory can be removed before the
// remaining checks, since they use only the captured result.
TEST(DerivationCli, EvidenceAssumptionAndTheirReports) {
  const std::string dir = make_temp_dir("derivation");
  const std::string tubc = dir + "/program.tubc";
  CliResult assembled = run_tuvo(
      {"asm", std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/prob/evidence.tusm", "-o", tubc});
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  CliResult r = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // The ids tie the reports together: the assumption is [0, 2] and its inputs list [0, 1], the
  // evidence record. The line form shows only how many inputs there are, hence inputs=1.
  EXPECT_EQ(r.out,
            "{\"id\": [0, 1], \"revision\": 0, \"kind\": evidence, \"operation\": evidence, "
            "\"inputs\": [], \"source\": {\"label\": sensor, \"function\": <main>, \"line\": 2}, "
            "\"exactness\": exact, \"details\": {\"summary\": root}, \"outcome\": success, "
            "\"status\": exact, \"reason\": none}\n"
            "evidence evidence id=[0,1] revision=0 exactness=exact outcome=success reason=none "
            "label=sensor inputs=0\n"
            "assumption assume id=[0,2] revision=0 exactness=approximate outcome=success "
            "reason=none label=model inputs=1\n"
            "{\"id\": [0, 2], \"revision\": 0, \"kind\": assumption, \"operation\": assume, "
            "\"inputs\": [[0, 1]], \"source\": {\"label\": model, \"function\": <main>, \"line\": "
            "7}, \"exactness\": approximate, \"details\": {\"summary\": root}, \"outcome\": "
            "success, \"status\": modeled, \"reason\": none}\n");
}

}  // namespace
}  // namespace tuvo::testing::derivation_cli_test
