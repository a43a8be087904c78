/*
 * Tests the file helpers on a real directory: size-limited reads, atomic replacement and file
 * identity. Each fixture test works in its own directory, which is emptied before and removed
 * after. The atomic write tests look at the directory as well as the contents, since a leftover
 * temporary file would show there as an extra entry.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tuvo::platform::files_test {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel apart. A leftover directory from an earlier
    // process with the same id is removed first, because some tests count entries.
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
  // The limit is inclusive: five bytes fit a limit of 5, and a limit of 4 gives TooLarge, not a
  // shortened read.
  EXPECT_EQ(read_file_limited(p, 5).status, ReadStatus::Ok);
  EXPECT_EQ(read_file_limited(p, 5).bytes.size(), 5u);
  EXPECT_EQ(read_file_limited(p, 4).status, ReadStatus::TooLarge);
  ReadResult missing = read_file_limited((dir_ / "nope").string(), 5);
  EXPECT_EQ(missing.status, ReadStatus::Failed);
  EXPECT_EQ(missing.error, "No such file or directory");
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  std::string p = (dir_ / "x.bin").string();
  // The old text is longer on purpose. Overwriting in place without truncating would leave "new
  // contents that are longer".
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
  // None of these paths ends in a name that a file could be given, so they are refused with a
  // message of the helper's own and not a system error.
  for (const char* p : {"", "/", "a/..", "."}) {
    auto r = atomic_write_file(p, std::string_view("x"));
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message, "missing file name");
  }
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsWithSystemText) {
  // The missing parent directory is not created; the caller gets the system's error text.
  auto r = atomic_write_file((dir_ / "no" / "x").string(), std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST_F(FilesTest, AtomicWriteFollowsLinkChainsAndDanglingLinks) {
  // link-a -> link-b -> sub/target: the target is replaced, both links stay.
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "target") << "old";
  // This target is relative and must be resolved against the link's own directory, not the working
  // directory. The next link is absolute, so the chain covers both kinds.
  fs::create_symlink("sub/target", dir_ / "link-b");
  fs::create_symlink(dir_ / "link-b", dir_ / "link-a");
  ASSERT_TRUE(atomic_write_file((dir_ / "link-a").string(), std::string_view("new")).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link-a"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link-b"));
  EXPECT_EQ(*read_text_file((dir_ / "sub" / "target").string()), "new");
  // A single entry means that no temporary file stayed behind next to the real target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 1);

  // A link to a file not there yet creates the file it names.
  fs::create_symlink("later", dir_ / "dangling");
  ASSERT_TRUE(atomic_write_file((dir_ / "dangling").string(), std::string_view("x")).has_value());
  EXPECT_EQ(*read_text_file((dir_ / "later").string()), "x");

  // A loop of links is an error, and nothing is written.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  auto loop = atomic_write_file((dir_ / "loop-a").string(), std::string_view("x"));
  ASSERT_FALSE(loop.has_value());
  // This is the system's text for ELOOP, so following links has to end with an error and not run
  // forever.
  EXPECT_EQ(loop.error().message, "Too many levels of symbolic links");
}

TEST_F(FilesTest, SameFileComparesDeviceAndInode) {
  std::ofstream(dir_ / "a") << "a";
  // Both files hold the same text, so a comparison by content would wrongly call them the same.
  std::ofstream(dir_ / "b") << "a";
  fs::create_hard_link(dir_ / "a", dir_ / "hard");
  EXPECT_TRUE(same_file((dir_ / "a").string(), (dir_ / "hard").string()));
  EXPECT_TRUE(same_file((dir_ / "a").string(), (dir_ / "." / "a").string()));
  EXPECT_FALSE(same_file((dir_ / "a").string(), (dir_ / "b").string()));
  // A path that cannot be looked up counts as a different file, not as an error.
  EXPECT_FALSE(same_file((dir_ / "a").string(), (dir_ / "missing").string()));
}

TEST(AtomicTempName, NameCarriesPidAndCounter) {
  // The process id separates writers in different processes, and the counter separates writes
  // within one.
  EXPECT_EQ(atomic_temp_name("x.bin", 7), "x.bin.tuvo-" + std::to_string(::getpid()) + "-7.tmp");
}

}  // namespace
}  // namespace tuvo::platform::files_test
