// `tuvo run` of a program that extracts a document: the printed result, and a file far over
// the size limit refused at once with a bounded read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing::document_cli_test {
namespace {

struct DocumentCli : ::testing::Test {
  std::string dir = make_temp_dir("document");
  std::string tubc = dir + "/extract.tubc";
  void SetUp() override {
    CliResult assembled = run_tuvo(
        {"asm", std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/dataset/document_extract.tusm",
         "-o", tubc});
    ASSERT_EQ(assembled.status, 0) << assembled.err;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  }
};

TEST_F(DocumentCli, PrintsChunksWithPositionsAndHeadings) {
  CliResult run = run_tuvo({"run", tubc, "--", write("a.md", "# A\ntext\n## B\nmore\n# C\n"),
                            "markdown"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"format\": markdown, \"sha256\": "
            "9083a335abe89361cb7a47336148e82c34bb640a9156fd1330aff4a1cc8224cf, \"chunks\": ["
            "{\"text\": # A\n, \"start_line\": 1, \"end_line\": 1, \"start_byte\": 0, "
            "\"end_byte\": 4, \"heading_path\": [A]}, "
            "{\"text\": text\n, \"start_line\": 2, \"end_line\": 2, \"start_byte\": 4, "
            "\"end_byte\": 9, \"heading_path\": [A]}, "
            "{\"text\": ## B\n, \"start_line\": 3, \"end_line\": 3, \"start_byte\": 9, "
            "\"end_byte\": 14, \"heading_path\": [A, B]}, "
            "{\"text\": more\n, \"start_line\": 4, \"end_line\": 4, \"start_byte\": 14, "
            "\"end_byte\": 19, \"heading_path\": [A, B]}, "
            "{\"text\": # C\n, \"start_line\": 5, \"end_line\": 5, \"start_byte\": 19, "
            "\"end_byte\": 23, \"heading_path\": [C]}], \"status\": exact_text}\n");
}

TEST_F(DocumentCli, FarTooLargeFileIsRefusedWithABoundedRead) {
  // 200 MB, sparse: nothing is written, and reading it all would take far more than the
  // memory bound below.
  const std::string path = dir + "/big.txt";
  {
    std::ofstream f(path, std::ios::binary);
  }
  std::filesystem::resize_file(path, 200000000);
  CliResult run = run_tuvo({"run", tubc, "--", path, "text"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("TUVO_ERR_LIMIT"), std::string::npos) << run.err;
#if !defined(TUVO_SANITIZED)
  // The sanitizers' shadow memory alone passes the bound, so only the plain build checks it.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024);  // kilobytes
#endif
}

}  // namespace
}  // namespace tuvo::testing::document_cli_test
