#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tuvo::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tuvo-files-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, ReadLimitedRefusesOneByteOverTheLimit) {
  std::string p = (dir_ / "f").string();
  std::ofstream(p) << "12345";
  EXPECT_EQ(read_file_limited(p, 5).status, ReadStatus::Ok);
  EXPECT_EQ(read_file_limited(p, 5).bytes.size(), 5u);
  EXPECT_EQ(read_file_limited(p, 4).status, ReadStatus::TooLarge);
  ReadResult missing = read_file_limited((dir_ / "nope").string(), 5);
  EXPECT_EQ(missing.status, ReadStatus::Failed);
  EXPECT_EQ(missing.error, "No such file or directory");
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  std::string p = (dir_ / "x.bin").string();
  std::ofstream(p) << "old contents that are longer";
  ASSERT_TRUE(atomic_write_file(p, std::string_view("new")).has_value());
  EXPECT_EQ(*read_text_file(p), "new");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, AtomicWriteNeedsAFileName) {
  for (const char* p : {"", "/", "a/..", "."}) {
    auto r = atomic_write_file(p, std::string_view("x"));
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message, "missing file name");
  }
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsWithSystemText) {
  auto r = atomic_write_file((dir_ / "no" / "x").string(), std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST(AtomicTempName, NameCarriesPidAndCounter) {
  EXPECT_EQ(atomic_temp_name("x.bin", 7), "x.bin.tuvo-" + std::to_string(::getpid()) + "-7.tmp");
}

}  // namespace
}  // namespace tuvo::platform
