/*
 * Runs `tuvo version` bare and with extra words, and checks that both succeed with the same form
 * of banner and nothing on standard error.
 */
#include <gtest/gtest.h>

#include "cli/cli_run.hpp"

namespace tuvo::testing::version_test {
namespace {

TEST(VersionCommand, PrintsBannerAndIgnoresFurtherWords) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"version", "extra", "--x"}}) {
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Tuvo 4.1.0 (", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline is also the last character, so the banner is one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tuvo::testing::version_test
